#include "base/test_rows.hpp"
#include "edge/av/av_frame.hpp"
#include "edge/av/relay_node.hpp"

#include <gtest/gtest.h>

#include <vector>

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

// Whether the outer layer of `sealed` opens under `transit_key` for link `who` at `link_seq`.
bool opens_outer(const SealedAvChunk& sealed, const AvKey& transit_key, std::string_view who,
                 std::uint64_t link_seq) {
  const ByteView after_head = ByteView(sealed.wire).subspan(SEALED_HEADER_LEN);
  return crypto::aes256gcm_open(transit_key, after_head.first<AV_NONCE_LEN>(),
                                after_head.subspan(AV_NONCE_LEN),
                                outer_associated_data(sealed.header, id_bytes(who), link_seq))
      .has_value();
}

TEST(AvFrames, SealOpenAndWireForm) {
  const Bytes plain{1, 2, 3};
  auto chunk = seal_av_chunk(plain, key(1), id_bytes("link"), 4, key(2), HEADER);
  ASSERT_TRUE(chunk);
  const Bytes wire = chunk->to_bytes();
  EXPECT_EQ(wire.size(), plain.size() + 52 + 2 * (12 + 16));  // header, then nonce and tag per layer
  EXPECT_EQ(open_av_chunk(wire, key(1), id_bytes("link"), 4, key(2)), plain);

  // The split path gives a chunk of the same form.
  auto inner = seal_av_inner(plain, key(2), HEADER);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size(), plain.size() + 28);
  auto outer = seal_av_outer(inner_sealed_from_parts(*inner, HEADER), key(1), id_bytes("link"), 4);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->to_bytes().size(), wire.size());
  EXPECT_EQ(open_av_chunk(outer->to_bytes(), key(1), id_bytes("link"), 4, key(2)), plain);

  ChunkHeader next = HEADER;
  next.chunk_seq = 10;
  auto empty = seal_av_chunk({}, key(1), id_bytes("l"), 0, key(2), next);
  EXPECT_EQ(empty->to_bytes().size(), 108u);
  EXPECT_EQ(open_av_chunk(empty->to_bytes(), key(1), id_bytes("l"), 0, key(2)), Bytes{});

  // An inner layer moved under another header is refused by the inner layer too.
  ChunkHeader other = HEADER;
  other.codec_id = CODEC_AV1_SVC;
  auto moved = seal_av_outer(inner_sealed_from_parts(*inner, other), key(1), id_bytes("link"), 4);
  EXPECT_EQ(open_av_chunk(moved->to_bytes(), key(1), id_bytes("link"), 4, key(2)).error().kind(),
            AvFrameError::Kind::InnerAead);
  // The outer layer is bound to its link and counter.
  EXPECT_EQ(open_av_chunk(wire, key(1), id_bytes("link"), 5, key(2)).error().kind(),
            AvFrameError::Kind::OuterAead);
  EXPECT_EQ(open_av_chunk(wire, key(1), id_bytes("link2"), 4, key(2)).error().kind(),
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

// A byte offset into the chunk of SealOpenAndWireForm's first seal.
struct WireOffset {
  const char* name;
  std::size_t at;
};

Bytes sealed_wire() {
  auto chunk = seal_av_chunk(Bytes{1, 2, 3}, key(1), id_bytes("link"), 4, key(2), HEADER);
  EXPECT_TRUE(chunk);
  return chunk ? chunk->to_bytes() : Bytes{};
}

// Every header byte is authenticated: codec and layer (read by relays) as much as the rest.
const std::vector<WireOffset>& header_bytes() {
  static const std::vector<WireOffset> rows = {{"byte 0", 0},   {"byte 39", 39}, {"byte 47", 47},
                                               {"byte 48", 48}, {"byte 49", 49}, {"byte 50", 50},
                                               {"byte 51", 51}};
  return rows;
}

class AvFramesHeaderByte : public ::testing::TestWithParam<WireOffset> {};

TEST_P(AvFramesHeaderByte, ChangedIsRefusedByTheOuterLayer) {
  Bytes changed = sealed_wire();
  ASSERT_GT(changed.size(), GetParam().at);
  changed[GetParam().at] ^= 1;
  auto opened = open_av_chunk(changed, key(1), id_bytes("link"), 4, key(2));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), AvFrameError::Kind::OuterAead);
}

INSTANTIATE_TEST_SUITE_P(Rows, AvFramesHeaderByte, ::testing::ValuesIn(header_bytes()),
                         morva::test::row_names(header_bytes(), &WireOffset::name));

// A chunk cut to its first `at` bytes.
const std::vector<WireOffset>& cut_lengths() {
  static const std::vector<WireOffset> rows = {
      {"52 bytes", 52}, {"63 bytes", 63}, {"64 bytes", 64}, {"80 bytes", 80}, {"91 bytes", 91}};
  return rows;
}

class AvFramesCut : public ::testing::TestWithParam<WireOffset> {};

TEST_P(AvFramesCut, IsRefused) {
  const Bytes wire = sealed_wire();
  auto cut = open_av_chunk(ByteView(wire).first(std::min(GetParam().at, wire.size())), key(1),
                           id_bytes("link"), 4, key(2));
  ASSERT_FALSE(cut);
}

INSTANTIATE_TEST_SUITE_P(Rows, AvFramesCut, ::testing::ValuesIn(cut_lengths()),
                         morva::test::row_names(cut_lengths(), &WireOffset::name));

// Each seal draws its nonces fresh, so the same key with the same stream, epoch and sequence (a
// sender restarted mid-epoch) or the same transit key, link and counter (two relays, or two
// chunks sealed at one counter) never puts two plaintexts under one nonce; the same bytes sealed
// again are a new valid chunk, never a refusal.
// The stream key and the header of chunk 5 that the nonce checks seal under.
const AvKey& nonce_dek() {
  static const AvKey dek = key(40);
  return dek;
}

const ChunkHeader& nonce_header() {
  static const ChunkHeader at5{key(41), 2, 5, CODEC_OPAQUE, {}};
  return at5;
}

Bytes inner_nonce_of(const Bytes& inner) { return Bytes(inner.begin(), inner.begin() + 12); }

Bytes outer_nonce_of(const SealedAvChunk& chunk) {
  return Bytes(chunk.wire.begin() + 52, chunk.wire.begin() + 64);
}

struct FreshNonceCase {
  const char* name;
  Bytes first, second;
};

const std::vector<FreshNonceCase>& fresh_nonce_cases() {
  static const std::vector<FreshNonceCase> cases{
      {"the same bytes again", Bytes{'a'}, Bytes{'a'}},
      {"other bytes at one sequence", Bytes{'a'}, Bytes{'b'}},
  };
  return cases;
}

class AvFramesFreshNonces : public ::testing::TestWithParam<FreshNonceCase> {};

TEST_P(AvFramesFreshNonces, EverySealDrawsFreshNonces) {
  const FreshNonceCase& c = GetParam();
  const AvKey& dek = nonce_dek();
  const ChunkHeader& at5 = nonce_header();
  auto one = seal_av_inner(c.first, dek, at5);
  auto two = seal_av_inner(c.second, dek, at5);
  ASSERT_TRUE(one && two) << c.name;
  EXPECT_NE(inner_nonce_of(*one), inner_nonce_of(*two)) << c.name;
  // Two chunks at one transit key, link and counter.
  auto outer_one = seal_av_outer(inner_sealed_from_parts(*one, at5), key(44), id_bytes("l"), 0);
  auto outer_two = seal_av_outer(inner_sealed_from_parts(*two, at5), key(44), id_bytes("l"), 0);
  ASSERT_TRUE(outer_one && outer_two) << c.name;
  EXPECT_NE(outer_nonce_of(*outer_one), outer_nonce_of(*outer_two)) << c.name;
  EXPECT_EQ(open_av_chunk(outer_one->wire, key(44), id_bytes("l"), 0, dek), c.first) << c.name;
  EXPECT_EQ(open_av_chunk(outer_two->wire, key(44), id_bytes("l"), 0, dek), c.second) << c.name;
  auto whole_one = seal_av_chunk(c.first, key(44), id_bytes("l"), 0, dek, at5);
  auto whole_two = seal_av_chunk(c.second, key(44), id_bytes("l"), 0, dek, at5);
  ASSERT_TRUE(whole_one && whole_two) << c.name;
  EXPECT_NE(outer_nonce_of(*whole_one), outer_nonce_of(*whole_two)) << c.name;
  EXPECT_NE(Bytes(whole_one->wire.begin() + 64, whole_one->wire.begin() + 76),
            Bytes(whole_two->wire.begin() + 64, whole_two->wire.begin() + 76))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, AvFramesFreshNonces, ::testing::ValuesIn(fresh_nonce_cases()),
                         morva::test::row_names(fresh_nonce_cases(), &FreshNonceCase::name));

TEST(AvFrames, NoSealIsRemembered) {
  const AvKey& dek = nonce_dek();
  const ChunkHeader& at5 = nonce_header();
  ASSERT_TRUE(seal_av_inner(Bytes{'c'}, dek, at5));
  // An earlier sequence than one sealed before is sealed too: nothing is remembered.
  ChunkHeader at4 = at5;
  at4.chunk_seq = 4;
  EXPECT_TRUE(seal_av_inner(Bytes{'c'}, dek, at4));

  // Two relays (a relay restarted) with one subscriber's transit key: their first chunks differ.
  const InnerSealed chunk = inner_sealed_from_parts(*seal_av_inner(Bytes{'d'}, dek, at5), at5);
  std::vector<Bytes> nonces;
  for (int i = 0; i < 2; ++i) {
    RelayNode relay(nullptr, {});
    ASSERT_TRUE(relay.subscribe(at5.stream_id, "A", key(45), {255, 255, 255}));
    auto sent = relay.forward(at5.stream_id, chunk);
    ASSERT_TRUE(sent && sent->size() == 1);
    EXPECT_EQ(open_av_chunk((*sent)[0].second.wire, key(45), id_bytes("A"), 0, dek), Bytes{'d'});
    nonces.push_back(outer_nonce_of((*sent)[0].second));
  }
  EXPECT_NE(nonces[0], nonces[1]);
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
    EXPECT_TRUE(opens_outer(sealed, who == "A" ? key(1) : key(2), who, expected_seq)) << who;
    EXPECT_FALSE(opens_outer(sealed, who == "A" ? key(1) : key(2), who, expected_seq + 1)) << who;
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
    EXPECT_TRUE(opens_outer(sealed, key(10), "A", 0));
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
