// Fuzz target: what a peer sends the AV layer: a sealed chunk, a key package, a commit and a
// Welcome. Properties: a chunk that reads re-encodes to the same bytes; a key package that reads
// re-encodes to the same bytes; no commit or Welcome of unknown origin is accepted.
#include "edge/av/av_frame.hpp"
#include "edge/av/mls/group.hpp"
#include "fuzz/fuzz_check.hpp"

using morva::fuzz::check;
namespace av = morva::edge::av;
namespace mls = morva::edge::av::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView input(data, size);
  if (auto chunk = av::sealed_from_bytes(input)) {
    check(chunk->to_bytes() == morva::Bytes(input.begin(), input.end()),
          "chunk does not survive its wire form");
  }
  if (auto package = mls::decode_key_package(input)) {
    check(mls::encode_key_package(*package) == morva::Bytes(input.begin(), input.end()),
          "key package does not survive its wire form");
  }
  // One small group per process: its members' signatures cannot be forged by the input.
  static auto group = [] {
    auto self = mls::new_member_identity("fuzz-self");
    mls::Key32 id{};
    return mls::Group::create(id, std::move(self.value())).value();
  }();
  const std::uint64_t epoch = group.epoch();
  check(!group.process_commit(input).has_value(), "forged commit accepted");
  check(group.epoch() == epoch, "a refused commit moved the group");
  auto joiner = mls::new_member_identity("fuzz-joiner");
  // A Welcome must be sealed to the joiner's fresh keys, which the input cannot know.
  check(!mls::Group::join(std::move(joiner.value()), input).has_value(), "forged Welcome accepted");
  return 0;
}
