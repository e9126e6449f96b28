#include "edge/av/av_frame.hpp"
#include "edge/av/relay_node.hpp"

#include <gtest/gtest.h>

namespace morva::edge::av {
namespace {

AvKey key(std::uint8_t v) {
  AvKey k{};
  k.fill(v);
  return k;
}

ByteView id_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

const ChunkHeader HEADER{key(5), 3, 9, CODEC_OPAQUE, {0, 0, 0}};

TEST(AvFrames, SealOpenAndWireForm) {
  const Bytes plain{1, 2, 3};
  auto chunk = seal_av_chunk(plain, key(1), id_bytes("link"), 4, key(2), HEADER);
  ASSERT_TRUE(chunk);
  const Bytes wire = chunk->to_bytes();
  EXPECT_EQ(wire.size(), plain.size() + 32 + 52);
  EXPECT_EQ(open_av_chunk(wire, key(1), id_bytes("link"), 4, key(2)), plain);

  // The split path gives the same wire.
  auto inner = seal_av_inner(plain, key(2), HEADER);
  auto outer = seal_av_outer(inner_sealed_from_parts(*inner, HEADER), key(1), id_bytes("link"), 4);
  EXPECT_EQ(outer->to_bytes(), wire);

  ChunkHeader next = HEADER;
  next.chunk_seq = 10;
  auto empty = seal_av_chunk({}, key(1), id_bytes("l"), 0, key(2), next);
  EXPECT_EQ(empty->to_bytes().size(), 84u);
  EXPECT_EQ(open_av_chunk(empty->to_bytes(), key(1), id_bytes("l"), 0, key(2)), Bytes{});

  // Every header byte is authenticated: codec and layer (read by relays) as much as the rest.
  for (std::size_t at : {0u, 39u, 47u, 48u, 49u, 50u, 51u}) {
    Bytes changed = wire;
    changed[at] ^= 1;
    auto opened = open_av_chunk(changed, key(1), id_bytes("link"), 4, key(2));
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().kind(), AvFrameError::Kind::OuterAead) << at;
  }
  // An inner layer moved under another header is refused by the inner layer too.
  ChunkHeader other = HEADER;
  other.codec_id = CODEC_AV1_SVC;
  auto moved = seal_av_outer(inner_sealed_from_parts(*inner, other), key(1), id_bytes("link"), 4);
  EXPECT_EQ(open_av_chunk(moved->to_bytes(), key(1), id_bytes("link"), 4, key(2)).error().kind(),
            AvFrameError::Kind::InnerAead);
  EXPECT_EQ(open_av_chunk(wire, key(1), id_bytes("link"), 5, key(2)).error().kind(),
            AvFrameError::Kind::OuterAead);

  EXPECT_EQ(open_av_chunk(Bytes(51, 0), key(1), id_bytes("l"), 0, key(2)).error().message(),
            "sealed wire too short: got 51 bytes, need at least 52");
  auto bare = open_av_chunk(Bytes(52, 0), key(1), id_bytes("l"), 0, key(2));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message().rfind("outer AEAD failed: Aes256Gcm { operation: \"decrypt\"", 0), 0u)
      << bare.error().message();
  const Bytes hundred(100, 1);
  const SealedAvChunk sized =
      SealedAvChunk::from_parts(ChunkHeader{key(0), 0x0102030405060708ull, 0, 1, {}}, hundred);
  const Bytes sized_wire = sized.to_bytes();
  EXPECT_EQ(sized_wire.size(), 152u);
  EXPECT_EQ(sized_wire[32], 1);
  EXPECT_EQ(sized_wire[39], 8);
}

// The inner nonce is (stream, epoch, sequence) under the epoch key: sealing other bytes under one
// that was used, or under an earlier one, would let the two ciphertexts' XOR show the plaintexts'.
TEST(AvFrames, InnerNonceIsNeverUsedForOtherBytes) {
  const AvKey dek = key(40);
  const ChunkHeader at5{key(41), 2, 5, CODEC_OPAQUE, {}};
  const auto with = [](ChunkHeader h, auto change) {
    change(h);
    return h;
  };
  ASSERT_TRUE(seal_av_inner(Bytes{'a'}, dek, at5));
  auto again = seal_av_inner(Bytes{'a'}, dek, at5);  // the same bytes again: the same chunk
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seal_av_inner(Bytes{'a'}, dek, at5));
  struct Case {
    const char* name;
    Bytes plaintext;
    AvKey dek;
    ChunkHeader header;
    bool sealed;
  };
  const std::vector<Case> cases{
      {"other plaintext, same nonce", Bytes{'b'}, dek, at5, false},
      {"other header bytes, same nonce", Bytes{'a'}, dek, with(at5, [](auto& h) { h.codec_id = 1; }), false},
      {"an earlier sequence", Bytes{'a'}, dek, with(at5, [](auto& h) { h.chunk_seq = 4; }), false},
      {"the next sequence", Bytes{'b'}, dek, with(at5, [](auto& h) { h.chunk_seq = 6; }), true},
      {"another epoch", Bytes{'b'}, dek,
       with(at5,
            [](auto& h) {
              h.epoch = 3;
              h.chunk_seq = 0;
            }),
       true},
      {"another stream", Bytes{'b'}, dek, with(at5, [](auto& h) { h.stream_id = key(42); }), true},
      {"another key", Bytes{'b'}, key(43), at5, true},
  };
  for (const auto& c : cases) {
    auto inner = seal_av_inner(c.plaintext, c.dek, c.header);
    EXPECT_EQ(inner.has_value(), c.sealed) << c.name;
    if (!c.sealed && !inner) {
      EXPECT_EQ(inner.error().kind(), AvFrameError::Kind::NonceReused) << c.name;
      EXPECT_EQ(inner.error().message(), "inner nonce reuse refused: chunk " +
                                             std::to_string(c.header.chunk_seq) +
                                             " of epoch 2 was sealed under this key before")
          << c.name;
    }
  }
  // The one-buffer path keeps the same ledger.
  auto chunk =
      seal_av_chunk(Bytes{'c'}, key(44), id_bytes("l"), 0, dek, with(at5, [](auto& h) { h.chunk_seq = 6; }));
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind(), AvFrameError::Kind::NonceReused);
}

TEST(AvRelay, RostersPoliciesAndCounters) {
  RelayNode relay(nullptr, {});
  const StreamId stream = key(7);
  const InnerSealed chunk =
      inner_sealed_from_parts(Bytes(20, 3), ChunkHeader{stream, 1, 1, CODEC_AV1_SVC, {1, 0, 0}});

  auto none = relay.forward(stream, chunk);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "stream " + stream_id_debug(stream) + " has no subscriber roster");
  EXPECT_EQ(stream_id_debug(key(1)).rfind("StreamId([1, 1, ", 0), 0u);

  ASSERT_TRUE(relay.subscribe(stream, "A", key(1), {255, 255, 255}));
  ASSERT_TRUE(relay.subscribe(stream, "B", key(2), {0, 0, 0}));
  // A's key on another stream: that link's counter starts at 0 too, so its nonces would repeat.
  const StreamId other_stream = key(8);
  auto elsewhere = relay.subscribe(other_stream, "A", key(1), {255, 255, 255});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), RelayError::Kind::TransitKeyReused);
  ASSERT_TRUE(relay.subscribe(other_stream, "A", key(11), {255, 255, 255}));
  ASSERT_TRUE(relay.unsubscribe(other_stream, "A"));
  auto first = relay.forward(stream, chunk);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].first, "A");
  // A opens it with its key id as link id and counter 0; the next forward uses counter 1.
  const InnerSealed opaque =
      inner_sealed_from_parts(Bytes(20, 3), ChunkHeader{stream, 1, 2, CODEC_OPAQUE, {}});
  ASSERT_TRUE(relay.set_policy(stream, "A", {0, 0, 0}));
  auto second = relay.forward(stream, opaque);
  ASSERT_EQ(second->size(), 2u);
  for (const auto& [who, sealed] : *second) {
    const std::uint64_t expected_seq = who == "A" ? 1 : 0;
    auto inner =
        crypto::aes256gcm_open(who == "A" ? key(1) : key(2), outer_nonce(id_bytes(who), expected_seq),
                               sealed.ciphertext(), header_bytes(sealed.header));
    EXPECT_TRUE(inner) << who;
  }

  // A re-subscription restarts the counter, so it must bring a key this link never used.
  for (const AvKey& old : {key(1), key(9)}) {
    if (old == key(9)) {
      ASSERT_TRUE(relay.unsubscribe(stream, "A"));
    }
    auto reused = relay.subscribe(stream, "A", old, {255, 255, 255});
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().kind(), RelayError::Kind::TransitKeyReused);
    if (old == key(1)) {
      ASSERT_TRUE(relay.subscribe(stream, "A", key(9), {255, 255, 255}));
    }
  }
  ASSERT_TRUE(relay.subscribe(stream, "A", key(10), {255, 255, 255}));
  auto third = relay.forward(stream, opaque);
  for (const auto& [who, sealed] : *third) {
    if (who != "A") continue;
    EXPECT_TRUE(crypto::aes256gcm_open(key(10), outer_nonce(id_bytes("A"), 0), sealed.ciphertext(),
                                       header_bytes(sealed.header)));
  }

  EXPECT_EQ(relay.set_policy(stream, "C", {}).error().kind(), RelayError::Kind::NotSubscribed);
  EXPECT_EQ(relay.unsubscribe(stream, "C").error().message(),
            "subscriber C not subscribed to stream " + stream_id_debug(stream));
  ASSERT_TRUE(relay.unsubscribe(stream, "A"));
  ASSERT_TRUE(relay.unsubscribe(stream, "B"));
  EXPECT_EQ(relay.forward(stream, opaque).error().kind(), RelayError::Kind::NoRoster);
}

}  // namespace
}  // namespace morva::edge::av
