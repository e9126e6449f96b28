// The node's tables keep milliseconds since its transport started; node_clock_text turns one into
// a wall-clock text, failing rather than clamping a time outside the representable range.
#include "edge/cabi/mesh_access.hpp"

#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "mesh-std/driver/mesh_node.hpp"

#include <algorithm>
#include <limits>

namespace morva::edge::cabi {

// Gives the link, routing and blackhole exports their shared steps. A missing mesh or an
// identifier of the wrong length ends the call by throwing CallError, so a caller that gets a
// value back needs no check of its own.
std::shared_ptr<MeshTransport> mesh_from_slot() {
  std::shared_ptr<MeshTransport> mesh = edge_from_slot()->mesh_transport();
  if (!mesh) throw CallError{FfiError::Unsupported};
  return mesh;
}

mesh::Hash16 hash16(const Bytes& bytes) {
  if (bytes.size() != 16) throw CallError{FfiError::InvalidArgument};
  mesh::Hash16 h{};
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

std::string time_text(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_offset); }

// An uptime of 10000 and an at_ms of 4000 give now minus 6000 ms; an at_ms of 12000 gives now plus
// 2000 ms.
std::string node_clock_text(mesh::MeshNode& node, std::uint64_t at_ms) {
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // With both values capped at the signed 64-bit maximum, and the smaller then subtracted from the
  // larger, the distance neither wraps nor exceeds that maximum.
  const std::uint64_t uptime = std::min(node.transport_uptime_ms(), cap);
  const Timestamp now = Timestamp::now();
  const std::uint64_t at = std::min(at_ms, cap);
  const std::optional<Timestamp> wall = at >= uptime ? now.checked_add(Duration::from_millis(at - uptime))
                                                     : now.checked_sub(Duration::from_millis(uptime - at));
  if (!wall) throw UnexpectedError{"node clock time out of the representable date range"};
  return time_text(*wall);
}

}  // namespace morva::edge::cabi
