// Fuzz target: a replication frame as a transport delivers it.
// Properties: a frame that reads has the magic and a version of 1 or 2, and its message is the
// payload after the five header bytes, byte for byte.
#include "edge/transport/https_replication_frame.hpp"
#include "fuzz/fuzz_check.hpp"

using morva::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView payload(data, size);
  auto frame = morva::edge::read_replication_frame(payload);
  if (!frame) return 0;
  check(size >= 5 && data[0] == 'M' && data[1] == 'R' && data[2] == 'P' && data[3] == 'L',
        "magic not checked");
  check(frame->version == 1 || frame->version == 2, "unknown version accepted");
  check(frame->message.data() == data + 5 && frame->message.size() == size - 5, "message is not the rest");
  return 0;
}
