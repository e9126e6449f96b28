// Live streams on both backends: appends only at the stream's end and only by its producer,
// sealing into a manifest, proofs over the chunk index, and tree heads admitted by the root,
// signature and producer gates, kept with their exact time.
#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/blobs/blobs_test_support.hpp"
#include "persist/engine/blobs/stream_append.hpp"
#include "persist/engine/blobs/stream_heads.hpp"
#include "persist/engine/blobs/stream_proofs.hpp"
#include "persist/engine/blobs/stream_seal.hpp"
#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/bulk_rows_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::engine::blobs {
namespace {

using store::PostgresBackend;
using store::SqliteBackend;
using testing::DualBackends;
using testing::scalar;
using testing::Signer;
using testing::table;
using verify::Hash32;

// Rebuilds a leaf hash by hand so the expected proofs do not depend on the code under test. The
// input is the byte 0x00 followed by the chunk's SHA-256, not the chunk's bytes, so a leaf takes
// two rounds of hashing.
Hash32 leaf(const Bytes& chunk) {
  Bytes in{0x00};
  const auto h = crypto::sha256(chunk);
  in.insert(in.end(), h.begin(), h.end());
  return crypto::sha256(in);
}
// The 0x01 prefix keeps an inner node from ever having the same hash input as a leaf. The order of
// the children counts: node(l, r) and node(r, l) differ.
Hash32 node(const Hash32& l, const Hash32& r) {
  Bytes in{0x01};
  in.insert(in.end(), l.begin(), l.end());
  in.insert(in.end(), r.begin(), r.end());
  return crypto::sha256(in);
}

// The stream id goes into the SQL text unescaped, so callers may pass only names without a quote.
// An unknown stream counts as 0.
template <class Backend>
std::int64_t chunk_rows(const Backend& backend, std::string_view stream) {
  return scalar(backend, fmt::format("SELECT COUNT(*) FROM {} WHERE stream_id = '{}'",
                                     table(backend, "federation_stream_chunks"), stream));
}

// The cases run in order on one store and build on the rows before them, so moving one can change
// its answer. Seq 6 is first refused to "q" and then taken by "p", which shows that a refusal does
// not use up the seq.
TEST(StreamAppend, AStreamGrowsOnlyAtItsEndAndOnlyByItsProducer) {
  DualBackends b;
  struct Case {
    std::string name;
    // In order: stream, seq, bytes, epoch, producer. A sixth value, given only in the epoch test
    // below, caps the chunks of one epoch.
    ChunkAppend append;
    std::string expected;  // kind token, empty when appended
  };
  // The bounds are those of a signed 64-bit column: 2^63 - 1 is stored and 2^63 is refused. The
  // largest seq must stay the last accepted case of "s", since nothing can follow it. No "u" case
  // succeeds, so seq 0 stays free there and each one fails for its own reason. The oversized chunk
  // is one byte above 1,048,576.
  const std::vector<Case> cases = {
      {"first chunk binds the producer", {"s", 0, to_bytes("a"), 0, "p"}, ""},
      {"a gap is fine", {"s", 5, to_bytes("b"), 0, "p"}, ""},
      {"the same seq again", {"s", 5, to_bytes("b"), 0, "p"}, "blob_invalid_argument"},
      {"below the last seq", {"s", 3, to_bytes("c"), 0, "p"}, "blob_invalid_argument"},
      {"another producer", {"s", 6, to_bytes("c"), 0, "q"}, "blob_invalid_argument"},
      {"the same bytes at the next seq", {"s", 6, to_bytes("a"), 0, "p"}, ""},
      {"another stream starts anywhere", {"t", 2, to_bytes("a"), 0, "q"}, ""},
      {"the largest seq", {"s", 9'223'372'036'854'775'807ull, Bytes{}, 0, "p"}, ""},
      {"seq beyond the column",
       {"u", 9'223'372'036'854'775'808ull, Bytes{}, 0, "p"},
       "blob_invalid_argument"},
      {"epoch beyond the column",
       {"u", 0, Bytes{}, 9'223'372'036'854'775'808ull, "p"},
       "blob_invalid_argument"},
      {"no producer", {"u", 0, Bytes{}, 0, ""}, "blob_invalid_argument"},
      {"over the inline cap", {"u", 0, Bytes(1'048'577, 1), 0, "p"}, "blob_inline_size_exceeded"},
  };
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend*) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken before each append because the stream's count grows through the table: an accepted
      // case must add exactly one row and a refused one none.
      const std::int64_t before = chunk_rows(backend, c.append.stream_id);
      auto appended = put_blob_chunk(backend, c.append);
      if (c.expected.empty()) {
        ASSERT_TRUE(appended.has_value()) << appended.error().message();
        // The answer is the plain SHA-256 of the bytes, the blob's address, and not the prefixed
        // leaf hash used in the proofs.
        EXPECT_EQ(*appended, crypto::sha256(c.append.bytes));
        EXPECT_EQ(chunk_rows(backend, c.append.stream_id), before + 1);
      } else {
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(appended.error().kind_token(), c.expected) << appended.error().message();
        EXPECT_EQ(chunk_rows(backend, c.append.stream_id), before);
      }
    }
    // "a", "b" and the empty chunk; the repeated bytes share one row.
    EXPECT_EQ(scalar(backend, "SELECT COUNT(*) FROM " + table(backend, "federation_blobs")), 3);
  });
}

TEST(StreamAppend, AFullEpochRefusesTheNextChunkAndLeavesNoBlobBehind) {
  DualBackends b;
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend*) {
    // Seq 0 and 1 fill epoch 7 up to its cap of 2, so the chunk after them is the first one over.
    for (std::uint64_t seq = 0; seq < 2; ++seq)
      ASSERT_TRUE(
          put_blob_chunk(backend, {"s", seq, to_bytes("x" + std::to_string(seq)), 7, "p", 2}).has_value());
    auto full = put_blob_chunk(backend, {"s", 2, to_bytes("fresh"), 7, "p", 2});
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind_token(), "blob_invalid_argument");
    // The kind token is shared with other refusals, such as a repeated seq, so the text is what
    // proves that the epoch cap was hit.
    EXPECT_NE(full.error().text().find("MAX_CHUNKS_PER_EPOCH"), std::string::npos);
    // A lookup has two layers: the outer value says the read worked, the inner one whether the
    // blob exists. Only a successful read that finds nothing shows that the refused append left no
    // bytes.
    auto gone = store::get_blob(backend, crypto::sha256(to_bytes("fresh")));
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    // The same seq and bytes pass under epoch 8: the cap counts per epoch, not per stream, and the
    // refusal left seq 2 free.
    EXPECT_TRUE(put_blob_chunk(backend, {"s", 2, to_bytes("fresh"), 8, "p", 2}).has_value());
  });
}

TEST(StreamSeal, TheManifestListsTheChunksInSeqOrder) {
  DualBackends b;
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend*) {
    // A stream without chunks has nothing to list, so sealing it is an error and not an empty
    // manifest.
    auto none = seal_stream(backend, "empty");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind_token(), "blob_invalid_argument");

    // The gaps in seq and the empty chunk are deliberate: the manifest must keep an entry of size
    // 0 and must not mistake a gap for a missing chunk.
    for (auto [seq, text] :
         std::vector<std::pair<std::uint64_t, std::string>>{{0, "aa"}, {5, ""}, {9, "ccc"}})
      ASSERT_TRUE(put_blob_chunk(backend, {"s", seq, to_bytes(text), 0, "p"}).has_value());
    // The total is 2 + 0 + 3 = 5. Entries carry a hash and a size but no seq, so their order alone
    // records the place of each chunk.
    const records::ChunkManifest expected{1,
                                          5,
                                          {{crypto::sha256(to_bytes("aa")), 2},
                                           {crypto::sha256(Bytes{}), 0},
                                           {crypto::sha256(to_bytes("ccc")), 3}}};
    auto first = seal_stream(backend, "s");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The seal answers with an address computed from the manifest's content, which is why the test
    // can work it out without reading the store.
    EXPECT_EQ(*first, records::manifest_address(expected));
    auto manifest = store::get_blob(backend, *first);
    ASSERT_TRUE(manifest.has_value() && *manifest);
    EXPECT_EQ(**manifest, records::DecodedBlobBody(records::decoded_body::ChunkDag{expected}));
    // With no new chunk the manifest is the same, so a second seal gives the same address instead
    // of failing on chunks already marked.
    auto again = seal_stream(backend, "s");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(scalar(backend, "SELECT COUNT(*) FROM " + table(backend, "federation_stream_chunks") +
                                  " WHERE sealed_at IS NULL"),
              0);

    // Sealing does not close a stream. A later chunk leads to a new manifest at a new address, and
    // the earlier one must stay readable for those who hold its address.
    ASSERT_TRUE(put_blob_chunk(backend, {"s", 10, to_bytes("d"), 0, "p"}).has_value());
    auto later = seal_stream(backend, "s");
    ASSERT_TRUE(later.has_value());
    EXPECT_NE(*later, *first);
    auto old = store::get_blob(backend, *first);
    ASSERT_TRUE(old.has_value() && *old);
  });
}

// `count` chunk rows of 1,000 bytes each for `stream`, written in one statement.
template <class Backend>
void fill_stream(const Backend& backend, PostgresBackend* pg, const char* stream, std::int64_t count) {
  const std::string fill = store::testing::stream_chunk_rows(count).on(pg != nullptr);
  // The branch is chosen at compile time because the two backends have different members: SQLite
  // prepares and steps a statement on its locked connection, Postgres runs it on a pooled one.
  if constexpr (std::is_same_v<Backend, SqliteBackend>) {
    // Lives only to the end of this block, so the lock is released before chunk_rows reads the
    // same backend. The statement is declared after it and is therefore destroyed first.
    auto conn = backend.lock();
    auto stmt = conn.db().prepare(fill);
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    ASSERT_TRUE(stmt->bind_text(1, stream).has_value());
    ASSERT_TRUE(stmt->step().has_value());
  } else {
    auto conn = pg->pool_get();
    ASSERT_TRUE(conn.has_value());
    const store::PgParam params[] = {store::PgParam::text(stream)};
    auto done = (*conn)->execute(fill, params);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // Confirms the fill before a seal relies on it. A failed ASSERT returns from this helper only,
  // so the calling test still runs on.
  ASSERT_EQ(chunk_rows(backend, stream), count);
}

// A stream whose sealed_at update passes the statement journal's spill (about 1.1 MB of rows)
// with its manifest still under the inline cap (about 870 KB): the seal reads its index in seq
// order and marks every chunk in the one transaction that stores the manifest. A stream whose
// manifest passes the cap (12,500 chunks, about 1.09 MB) is refused as such and left unsealed.
TEST(StreamSeal, AStreamOfTenThousandChunksSeals) {
  constexpr std::int64_t CHUNKS = 10'000;
  DualBackends b;
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    fill_stream(backend, pg, "big", CHUNKS);
    auto sealed = seal_stream(backend, "big");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    auto manifest = store::get_blob(backend, *sealed);
    ASSERT_TRUE(manifest.has_value() && *manifest);
    // A stored body is one of several alternatives; the pointer is null if the seal stored
    // something other than a chunk manifest.
    const auto* dag = std::get_if<records::decoded_body::ChunkDag>(&**manifest);
    ASSERT_NE(dag, nullptr);
    EXPECT_EQ(dag->manifest.chunks.size(), static_cast<std::size_t>(CHUNKS));
    EXPECT_EQ(dag->manifest.total_size, static_cast<std::uint64_t>(CHUNKS) * 1000);
    // The stream filter matters because "over" later puts unsealed rows into the same table.
    EXPECT_EQ(scalar(backend, "SELECT COUNT(*) FROM " + table(backend, "federation_stream_chunks") +
                                  " WHERE stream_id = 'big' AND sealed_at IS NULL"),
              0);

    fill_stream(backend, pg, "over", 12'500);
    auto refused = seal_stream(backend, "over");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind_token(), "blob_inline_size_exceeded");
    // The refusal must be all or nothing: a chunk marked as sealed without a stored manifest would
    // claim a seal that does not exist.
    EXPECT_EQ(scalar(backend, "SELECT COUNT(*) FROM " + table(backend, "federation_stream_chunks") +
                                  " WHERE stream_id = 'over' AND sealed_at IS NOT NULL"),
              0);
  });
}

// Five chunks at seq 0, 10, .., 40 of stream "s".
const std::vector<Bytes>& proof_chunks() {
  // Built once and shared, so the rows written to the store and the expected hashes come from the
  // same bytes.
  static const std::vector<Bytes> chunks = {to_bytes("h0"), to_bytes("h1"), to_bytes("h2"), to_bytes("h3"),
                                            to_bytes("h4")};
  return chunks;
}

// Seq runs in tens so that it differs from the leaf index: leaf 2 is the chunk at seq 20. A proof
// that took seq for the index would fail.
template <class Backend>
void put_proof_chunks(const Backend& backend) {
  const std::vector<Bytes>& chunks = proof_chunks();
  for (std::size_t i = 0; i < chunks.size(); ++i)
    ASSERT_TRUE(put_blob_chunk(backend, {"s", i * 10, chunks[i], 0, "p"}).has_value());
}

struct Inclusion {
  // The size is the number of leading leaves in the tree, which may be fewer than the stream now
  // holds.
  std::uint64_t index, size;
  // Listed from the leaf up; true means the sibling is on the right. No value means no proof is
  // expected, while an empty list is a valid proof: a tree of one leaf, whose root is the leaf
  // itself.
  std::optional<std::vector<std::pair<bool, Hash32>>> siblings;
  // Stays zero in the rows without a proof, where it is not compared.
  Hash32 root{};
};

const std::vector<Inclusion>& inclusions() {
  static const std::vector<Inclusion> cases = [] {
    const std::vector<Bytes>& chunks = proof_chunks();
    const Hash32 l0 = leaf(chunks[0]), l1 = leaf(chunks[1]), l2 = leaf(chunks[2]);
    // Three leaves split as node(node(l0, l1), l2). Leaf 2 therefore needs one sibling, on its
    // left, while leaf 0 needs l1 and then l2, both on its right. The last three rows ask for an
    // index equal to the size, for an empty tree, and for six leaves where five are stored.
    return std::vector<Inclusion>{
        {2, 3, {{{false, node(l0, l1)}}}, node(node(l0, l1), l2)},
        {0, 3, {{{true, l1}, {true, l2}}}, node(node(l0, l1), l2)},
        {0, 1, {{}}, l0},
        {3, 3, std::nullopt},
        {0, 0, std::nullopt},
        {0, 6, std::nullopt},
    };
  }();
  return cases;
}

// One set of backends for each table, the five chunks written once on each (the rows only read).
class StreamInclusionProofs : public store::testing::DualBackendRows<Inclusion> {};

TEST_P(StreamInclusionProofs, PathsFollowTheLeavesInSeqOrder) {
  const Inclusion& c = GetParam();
  const std::vector<Bytes>& chunks = proof_chunks();
  testing::on_each_backend(backends(), [&](const auto& backend, PostgresBackend*) {
    // The backends are shared by all rows of the table, and a second write would be refused
    // because seq 0 is already taken.
    if (first_use(&backend)) put_proof_chunks(backend);
    auto proof = stream_inclusion_proof(backend, "s", c.index, c.size);
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    ASSERT_EQ(proof->has_value(), c.siblings.has_value());
    // Leaves only the lambda, so the other backend is still checked.
    if (!c.siblings) return;
    EXPECT_EQ((*proof)->entry_index, c.index);
    EXPECT_EQ((*proof)->leaf_hash, leaf(chunks[c.index]));
    EXPECT_EQ((*proof)->siblings, *c.siblings);
    EXPECT_EQ((*proof)->root, c.root);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamInclusionProofs, ::testing::ValuesIn(inclusions()),
                         morva::test::row_names(inclusions(), [](const Inclusion& c) {
                           return fmt::format("leaf {} of {}", c.index, c.size);
                         }));

struct Consistency {
  std::uint64_t from, to;
  // "none" is a successful call without a proof, "blob_backend" a failed call, and "ok" a proof
  // that must equal the hashes, even if there are none.
  std::string expected;  // "none", "blob_backend" or "ok"
  std::vector<Hash32> hashes;
};

const std::vector<Consistency>& consistencies() {
  static const std::vector<Consistency> cases = [] {
    const std::vector<Bytes>& chunks = proof_chunks();
    const Hash32 l0 = leaf(chunks[0]), l1 = leaf(chunks[1]), l2 = leaf(chunks[2]), l3 = leaf(chunks[3]);
    // From 3 to 4, l2 and node(l0, l1) rebuild the old root, and l3 beside l2 gives the new one.
    // From 2 to 4 the old root is itself a subtree of the new tree, so node(l2, l3) is enough.
    // Equal sizes need no hash. Starting at 0 or going backwards is an error, but a target beyond
    // the five stored leaves only gives no proof.
    return std::vector<Consistency>{
        {3, 4, "ok", {l2, l3, node(l0, l1)}}, {2, 4, "ok", {node(l2, l3)}}, {4, 4, "ok", {}},
        {0, 3, "blob_backend", {}},           {5, 3, "blob_backend", {}},   {1, 6, "none", {}},
    };
  }();
  return cases;
}

class StreamConsistencyProofs : public store::testing::DualBackendRows<Consistency> {};

TEST_P(StreamConsistencyProofs, ConsistencyFollowsTheLeavesInSeqOrder) {
  const Consistency& c = GetParam();
  testing::on_each_backend(backends(), [&](const auto& backend, PostgresBackend*) {
    if (first_use(&backend)) put_proof_chunks(backend);
    auto proof = stream_consistency_proof(backend, "s", c.from, c.to);
    // Checked first, because the optional inside may only be read once the call has succeeded.
    if (c.expected == "blob_backend") {
      ASSERT_FALSE(proof.has_value());
      EXPECT_EQ(proof.error().kind_token(), "blob_backend");
      return;
    }
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    ASSERT_EQ(proof->has_value(), c.expected == "ok");
    if (*proof) {
      EXPECT_EQ((*proof)->proof_hashes, c.hashes);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamConsistencyProofs, ::testing::ValuesIn(consistencies()),
                         morva::test::row_names(consistencies(), [](const Consistency& c) {
                           return fmt::format("{} to {}", c.from, c.to);
                         }));

verify::SignedTreeHead head_of(const Signer& signer, std::string log_id, std::uint64_t size, Hash32 root,
                               Timestamp at, bool hybrid = true) {
  // The signature is left empty here, since the preimage is taken from the filled-in head and
  // signed afterwards. A change to a signed field needs a new signature.
  verify::SignedTreeHead head{std::move(log_id), size, root, at, {}, {}};
  head.signature = signer.sign(verify::stream_sth_preimage(head), hybrid);
  return head;
}

TEST(StreamHeads, OnlyTheProducersSignedHeadOverTheStoredChunksIsKept) {
  DualBackends b;
  const Signer producer("producer-1", 0x51);
  const Signer intruder("intruder-1", 0x52);
  const std::vector<Bytes> chunks = {to_bytes("c0"), to_bytes("c1"), to_bytes("c2")};
  const Hash32 root2 = node(leaf(chunks[0]), leaf(chunks[1]));
  // Three leaves split into two and one, so the root for size 2 is the left child of the root for
  // size 3.
  const Hash32 root3 = node(root2, leaf(chunks[2]));
  // Nanoseconds below the microsecond, which a TIMESTAMPTZ alone would lose.
  const Timestamp at = *Timestamp::from_unix(1'700'000'000, 123'456'789);
  // Kept as one value because the final comparison is with this very head, signature included.
  const verify::SignedTreeHead head3 = head_of(producer, "stream:s", 3, root3, at);
  struct Case {
    std::string name;
    // Called when its case runs. It captures the signers, roots and time above by reference, so
    // these must outlive the loop.
    std::function<verify::SignedTreeHead()> head;
    // The producer the caller names, which may differ from the key that signed; two cases turn on
    // that difference.
    std::string producer;
    std::string expected;
  };
  // Each refused case breaks one gate and leaves the others intact where it can. The intruder's
  // head is tried under both names: as "producer-1" the signature does not match the key, and as
  // "intruder-1" it does, but the stream belongs to another. "Stream:s" shows that the log prefix
  // is case-sensitive.
  const std::vector<Case> cases = {
      {"size 3", [&] { return head3; }, "producer-1", ""},
      {"size 2, after 3", [&] { return head_of(producer, "stream:s", 2, root2, at); }, "producer-1", ""},
      {"the same size and root, signed again", [&] { return head_of(producer, "stream:s", 3, root3, at); },
       "producer-1", ""},
      {"size 0 of an empty stream", [&] { return head_of(producer, "stream:e", 0, Hash32{}, at); },
       "producer-1", ""},
      {"more leaves than stored", [&] { return head_of(producer, "stream:s", 4, root3, at); }, "producer-1",
       "blob_invalid_argument"},
      {"a root the chunks do not give", [&] { return head_of(producer, "stream:s", 3, root2, at); },
       "producer-1", "blob_invalid_argument"},
      {"the Ed25519 half alone", [&] { return head_of(producer, "stream:s", 3, root3, at, false); },
       "producer-1", "blob_invalid_argument"},
      {"signed by one key, named as another", [&] { return head_of(intruder, "stream:s", 3, root3, at); },
       "producer-1", "blob_invalid_argument"},
      {"a valid head by a key that does not own the stream",
       [&] { return head_of(intruder, "stream:s", 3, root3, at); }, "intruder-1", "blob_invalid_argument"},
      {"not a stream log", [&] { return head_of(producer, "Stream:s", 3, root3, at); }, "producer-1",
       "blob_invalid_argument"},
  };
  testing::on_each_backend(b, [&](const auto& backend, PostgresBackend* pg) {
    // Both keys are registered, so the intruder's refusals cannot be put down to an unknown key.
    producer.register_on(b, pg);
    intruder.register_on(b, pg);
    // These appends also bind "s" to "producer-1", which the ownership case depends on.
    for (std::size_t i = 0; i < chunks.size(); ++i)
      ASSERT_TRUE(put_blob_chunk(backend, {"s", i, chunks[i], 0, "producer-1"}).has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto put = put_stream_sth(backend, c.head(), c.producer);
      if (c.expected.empty()) {
        EXPECT_TRUE(put.has_value()) << put.error().message();
      } else {
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error().kind_token(), c.expected) << put.error().message();
      }
    }
    // Four heads are accepted but three rows remain: sizes 3 and 2 of "s" and size 0 of "e". The
    // head signed again for the same size and root adds no row.
    EXPECT_EQ(scalar(backend, "SELECT COUNT(*) FROM " + table(backend, "federation_stream_sth")), 3);
    // Latest means the largest size, not the last one admitted: the size 2 head came in after the
    // size 3 one and must not replace it.
    auto latest = latest_stream_sth(backend, "s");
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ(**latest, head3);
    // The returned head still verifies: its time is the signed one, to the nanosecond.
    EXPECT_EQ((*latest)->timestamp, at);
    // A stream without a head is an empty answer and not an error.
    auto none = latest_stream_sth(backend, "unknown");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // The empty stream's first head bound it to its producer.
    auto foreign = put_blob_chunk(backend, {"e", 0, to_bytes("x"), 0, "intruder-1"});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind_token(), "blob_invalid_argument");
  });
}

}  // namespace
}  // namespace morva::persist::engine::blobs
