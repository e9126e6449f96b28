// Fuzz target: a replication frame as a peer sends it, read all the way to its message.
// Properties: a message that reads is re-framed and reads back to the same JSON; its frame
// version agrees with its kind.
#include "edge/replication/message_codec.hpp"
#include "edge/transport/https_replication_frame.hpp"
#include "fuzz/fuzz_check.hpp"

using morva::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView payload(data, size);
  auto message = morva::edge::replication::decode_replication_frame(payload);
  if (!message) return 0;
  check(size > 5 && data[4] == morva::edge::wire::frame_version(message->kind()), "version not checked");
  auto again =
      morva::edge::replication::decode_replication_frame(morva::edge::encode_replication_frame(*message));
  check(again.has_value() && again->to_writer() == message->to_writer(),
        "message does not survive its frame");
  return 0;
}
