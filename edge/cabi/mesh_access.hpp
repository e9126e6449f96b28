// What the link, routing and blackhole exports share: the running edge's mesh transport, the
// 16-byte mesh identifiers, and the time texts of the node's tables.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "mesh-core/packet.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace morva::mesh {
class MeshNode;
}

namespace morva::edge {
class MeshTransport;
}

namespace morva::edge::cabi {

// The edge's mesh transport, the edge itself released; Unsupported when it runs without one.
// NotInitialized without a running edge.
[[nodiscard]] std::shared_ptr<MeshTransport> mesh_from_slot();

// The 16 bytes of a mesh identifier argument; any other length is InvalidArgument.
[[nodiscard]] mesh::Hash16 hash16(const Bytes& bytes);

// RFC 3339 in UTC with the "+00:00" offset, the fraction only when not zero.
[[nodiscard]] std::string time_text(Timestamp t);

// A node-clock time (milliseconds since the node's start) as wall-clock text: now plus the
// signed distance from the node's uptime. A result outside the representable range fails the
// call (status code 2).
[[nodiscard]] std::string node_clock_text(mesh::MeshNode& node, std::uint64_t at_ms);

}  // namespace morva::edge::cabi
