// Reading a replication message a peer sent: the frame's header, then the message's JSON, then
// the agreement of the frame's version with the message's kind. The writing side is the wire
// record's own (ReplicationMessage::to_frame).
//
// Invariants: a decoded message re-encodes to an equal message; byte arrays hold integers 0..255
// only; a digest is exactly 32 of them. Pure.
#pragma once

#include "base/bytes.hpp"
#include "edge/replication/replication_error.hpp"
#include "edge/wire/replication.hpp"

#include <expected>
#include <optional>
#include <string>

namespace morva::edge::replication {

// The message of one frame. Errors (`Malformed`) name what was wrong: the frame texts of the
// transport ("replication frame too short: {} bytes", ...), "replication message: {detail}", or
// "replication frame version {} does not match kind {}".
[[nodiscard]] std::expected<wire::ReplicationMessage, ReplicationError> decode_replication_frame(
    ByteView payload);

// The message from its compact JSON text alone. Errors (`Malformed`): "replication message:
// {detail}".
[[nodiscard]] std::expected<wire::ReplicationMessage, ReplicationError> decode_replication_message(
    ByteView json);

// The row hash a trust kind's envelope names itself by: its one member's "persist_row_hash"
// text as 32 bytes of hexadecimal (either letter case); nothing when the envelope has no such
// form. Only the hash is read: nothing else of the record is checked.
[[nodiscard]] std::optional<wire::Digest32> envelope_row_hash(ByteView envelope);

}  // namespace morva::edge::replication
