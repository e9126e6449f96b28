// Fuzz target: what a peer sends the AV layer: a sealed chunk and every group message in its TLS
// presentation (commits, private messages, Welcomes, group infos, key packages), the ratchet tree
// and group secrets carried inside a Welcome. Properties: whatever decodes re-encodes to the same
// bytes; a group that did not make the input never accepts it as a commit or as application
// data and stays in its epoch; a Welcome made by nobody never admits a joiner.
#include "edge/av/av_frame.hpp"
#include "edge/av/mls/group.hpp"
#include "fuzz/fuzz_check.hpp"

#include <algorithm>

using morva::fuzz::check;
namespace av = morva::edge::av;
namespace mls = morva::edge::av::mls;

namespace {

struct Pair {
  mls::Group creator;
  mls::Group member;
};

// Two members, so that commits and private messages are checked against a real sender's keys.
Pair make_pair() {
  auto b = mls::mint_member("fuzz-b").value();
  const mls::KeyPackage package = b.package;
  mls::Group a = mls::Group::create(mls::mint_member("fuzz-a").value()).value();
  auto added = a.commit({package}, {}).value();
  auto welcome = std::get<mls::Welcome>(mls::decode_message(*added.welcome).value().body);
  return Pair{std::move(a), mls::Group::join(std::move(b), welcome).value()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView input(data, size);
  const morva::Bytes bytes(input.begin(), input.end());
  if (auto chunk = av::sealed_from_bytes(input)) {
    check(chunk->to_bytes() == bytes, "chunk does not survive its wire form");
  }
  // The open path reads the nonces and both layers' lengths out of the received bytes.
  const av::AvKey fixed_key{};
  check(!av::open_av_chunk(input, fixed_key, input.first(std::min<std::size_t>(size, 4)), 0, fixed_key),
        "forged chunk opened");
  if (auto kp = mls::decode_key_package(input)) {
    check(mls::encode_key_package(*kp) == bytes, "key package does not survive its wire form");
  }
  if (auto info = mls::decode_group_info(input)) {
    check(mls::encode_group_info(*info) == bytes, "group info does not survive its wire form");
  }
  if (auto tree = mls::decode_ratchet_tree(input)) {
    check(mls::encode_ratchet_tree(*tree) == bytes, "ratchet tree does not survive its wire form");
  }
  if (auto secrets = mls::decode_group_secrets(input)) {
    check(mls::encode_group_secrets(*secrets) == bytes, "group secrets do not survive their wire form");
  }
  auto message = mls::decode_message(input);
  if (!message) return 0;
  check(mls::encode_message(*message) == bytes, "message does not survive its wire form");

  static Pair pair = make_pair();
  const std::uint64_t epoch = pair.member.epoch();
  check(!pair.member.process_commit(*message).has_value(), "forged commit accepted");
  check(!pair.member.open_application(*message).has_value(), "forged application message accepted");
  check(pair.member.epoch() == epoch, "a refused commit moved the group");
  if (const auto* welcome = std::get_if<mls::Welcome>(&message->body)) {
    static auto joiner = mls::mint_member("fuzz-joiner").value();
    check(!mls::Group::join(joiner, *welcome).has_value(), "forged Welcome accepted");
  }
  return 0;
}
