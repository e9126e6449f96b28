// The replication frame as it travels through a transport: "MRPL", a version byte, then the
// message's compact JSON to the end of the payload. Framing picks the version from the
// message's record kind (1 for the ten trust kinds, 2 for the three later ones); reading checks
// the magic and the version and hands back the JSON text unread.
//
// Invariants: a frame is exactly 5 + n bytes for n bytes of JSON; a read frame's version agrees
// with nothing but its own byte (the JSON is the replication layer's to judge). Pure.
#pragma once

#include "base/bytes.hpp"
#include "edge/edge_error.hpp"
#include "edge/wire/replication.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva::edge {

inline constexpr std::string_view REPLICATION_FRAME_MAGIC = "MRPL";

// The frame of `message` under the version its kind calls for.
[[nodiscard]] Bytes encode_replication_frame(const wire::ReplicationMessage& message);

struct ReplicationFrameView {
  std::uint8_t version = 0;
  ByteView message;  // the JSON text, borrowed from the payload
};

// Errors (`Malformed`): "replication frame too short: {} bytes", "replication frame magic
// mismatch", "unsupported replication frame version {}".
[[nodiscard]] std::expected<ReplicationFrameView, TransportError> read_replication_frame(ByteView payload);

}  // namespace morva::edge
