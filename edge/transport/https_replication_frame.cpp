// Replication frames: the version rule and the header check.
#include "edge/transport/https_replication_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::edge {

// Writes a replication message as a versioned frame and, on the way in, checks the frame's fixed
// header without parsing the JSON behind it.
Bytes encode_replication_frame(const wire::ReplicationMessage& message) {
  return message.to_frame(wire::frame_version(message.kind()));
}

std::expected<ReplicationFrameView, TransportError> read_replication_frame(ByteView payload) {
  // Must come first: the magic comparison and payload[4] below read these five bytes without a
  // bounds check.
  if (payload.size() < 5)
    return std::unexpected(
        TransportError::malformed(fmt::format("replication frame too short: {} bytes", payload.size())));
  if (!std::equal(REPLICATION_FRAME_MAGIC.begin(), REPLICATION_FRAME_MAGIC.end(), payload.begin()))
    return std::unexpected(TransportError::malformed("replication frame magic mismatch"));
  const std::uint8_t version = payload[4];
  if (version != 1 && version != 2)
    return std::unexpected(
        TransportError::malformed(fmt::format("unsupported replication frame version {}", version)));
  // A payload of exactly five bytes gives an empty message, not an error.
  return ReplicationFrameView{version, payload.subspan(5)};
}

}  // namespace morva::edge
