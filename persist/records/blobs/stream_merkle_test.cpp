// Stream trees and proofs against a small independent RFC 6962 reference, the root check, log
// ids, stored forms and receipt signing bytes.
#include "persist/records/blobs/stream_merkle.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

using verify::Hash32;

// Gives a repeatable hash that differs by index: chunk(0) is the SHA-256 of the text "chunk-0".
// The text is a named local so that the view into it stays valid during the call.
Hash32 chunk(int i) {
  const std::string text = "chunk-" + std::to_string(i);
  return crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// A shorter list is a prefix of a longer one, so chunks(3) equals the first three entries of
// chunks(13).
std::vector<Hash32> chunks(int n) {
  std::vector<Hash32> out;
  for (int i = 0; i < n; ++i) out.push_back(chunk(i));
  return out;
}

// The reference: RFC 6962 MTH and SUBPROOF, written recursively straight from the RFC.
Hash32 sha(std::uint8_t prefix, ByteView a, ByteView b = {}) {
  // Braces make a buffer holding the one byte `prefix`; parentheses would make a buffer of that
  // many bytes. The prefix 0x00 marks a leaf and 0x01 an inner node, which keeps a leaf's hash
  // from passing as a node's.
  Bytes input{prefix};
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  return crypto::sha256(input);
}
// Finds the largest power of two strictly below n, for n >= 2. With n = 13, k goes 1, 2, 4, 8 and
// stops because 16 is not below 13. With n = 8 it stops at 4, so a full tree splits into equal
// halves.
std::size_t split(std::size_t n) {
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}
Hash32 mth(std::span<const Hash32> d) {
  // Size 0 is 32 zero bytes, the value the stream tree gives for an empty log. RFC 6962 itself
  // uses the SHA-256 of the empty string here.
  if (d.empty()) return Hash32{};
  if (d.size() == 1) return sha(0x00, d[0]);
  // Three hashes split as 2 + 1, which gives node(node(a, b), c). Both parts are non-empty, so the
  // recursion ends at single leaves.
  const std::size_t k = split(d.size());
  const Hash32 l = mth(d.subspan(0, k)), r = mth(d.subspan(k));
  return sha(0x01, l, r);
}
// Needs 1 <= m <= d.size(); with m = 0 the recursion would never reach its m == n stop. `complete`
// stays true while the subtree still starts at the old tree's first leaf, so that its root is the
// old root the verifier already holds. From 3 to 4 leaves the result is leaf c, leaf d, node(a,
// b).
std::vector<Hash32> subproof(std::size_t m, std::span<const Hash32> d, bool complete) {
  const std::size_t n = d.size();
  // The old tree ends exactly here. Its root is left out if the verifier knows it already and is
  // supplied otherwise.
  if (m == n) return complete ? std::vector<Hash32>{} : std::vector<Hash32>{mth(d)};
  const std::size_t k = split(n);
  std::vector<Hash32> out;
  if (m <= k) {
    out = subproof(m, d.subspan(0, k), complete);
    // The old tree lies wholly in the left part, so the right part is new and one hash stands for
    // it. It is appended after the recursion because the proof lists hashes from the bottom up.
    out.push_back(mth(d.subspan(k)));
  } else {
    // The old tree covers the whole left part and m - k leaves of the right. Its root is no longer
    // the root of the part searched, hence false.
    out = subproof(m - k, d.subspan(k), false);
    out.push_back(mth(d.subspan(0, k)));
  }
  return out;
}

// One row per kind, in declaration order: the text and the token a host sees.
TEST(BlobErrors, TextsAndTokens) {
  // Rows must stand in the order of BlobError::Kind, because the loop below compares a row's index
  // with the kind's number.
  struct Case {
    const char* name;
    BlobError error;
    std::string message;
    std::string token;
  };
  const Case cases[] = {
      {"hash mismatch", BlobError::hash_mismatch("aa11", "bb22"),
       "blob hash mismatch: expected sha256=aa11, computed=bb22", "blob_hash_mismatch"},
      {"inline size", BlobError::inline_size_exceeded(70000, 65536),
       "inline blob size 70000 exceeds deployment cap 65536 bytes; use BlobBody::External for larger "
       "payloads",
       "blob_inline_size_exceeded"},
      {"invalid argument", BlobError::invalid_argument("empty blob"), "invalid argument: empty blob",
       "blob_invalid_argument"},
      {"emission failed", BlobError::attestation_emission_failed("no signer"),
       "attestation emission failed: no signer", "blob_attestation_emission_failed"},
      {"trust: score, key, threshold", BlobError::trust_below_threshold(0.25, "k1", 0.5),
       "trust score 0.25 for key_id=k1 is below threshold 0.5", "blob_trust_below_threshold"},
      {"known bad: database, score, threshold", BlobError::hash_matched_known_bad(0.9, 0.75, "csam-db"),
       R"(hash matched known-bad database HashDatabaseId("csam-db") (score 0.9 >= threshold 0.75))",
       "blob_hash_matched_known_bad"},
      {"range at the size", BlobError::range_not_satisfiable(10, 10),
       "range start 10 not satisfiable for blob of size 10", "blob_range_not_satisfiable"},
      {"external chunk", BlobError::range_spans_external_chunk("aa11"),
       "range spans an External chunk (sha256=aa11); persist cannot dereference it — fetch the chunk from "
       "its external ref directly",
       "blob_range_spans_external_chunk"},
      {"not granted: viewer, then blob", BlobError::not_granted("b1", "v1"),
       "viewer v1 holds no key_grant for blob b1", "blob_not_granted"},
      {"not held", BlobError::not_held("b1"), "blob b1 is not held by this substrate", "blob_not_held"},
      {"disk pressure: tier, then action", BlobError::disk_pressure_proxy_refused("serve", "stop"),
       "disk pressure (stop): refusing to serve federation-proxied content; local + family content is "
       "unaffected — fetch from another holder",
       "blob_disk_pressure_proxy_refused"},
      {"backend", BlobError::backend("disk full"), "backend: disk full", "blob_backend"},
      {"malformed: the text as is", BlobError::malformed("put_blob_json decode: missing field `sha256`"),
       "put_blob_json decode: missing field `sha256`", "blob_malformed"},

  };
  // Stops the build when a kind is inserted before Malformed without a row for it, or a row is
  // added without a kind.
  static_assert(std::size(cases) == static_cast<std::size_t>(BlobError::Kind::Malformed) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    EXPECT_EQ(c.error.kind_token(), c.token) << c.name;
  }
  // The viewer is the requesting peer's word: a line break, CR, ESC, U+2028 or NUL in it is shown escaped.
  EXPECT_EQ(
      BlobError::not_granted("b1", std::string("v\n1\r\x1b\xe2\x80\xa8", 8) + std::string(1, '\0')).message(),
      R"(viewer "v\n1\r\u{1b}\u{2028}\0" holds no key_grant for blob b1)");
}

// Every tree size over thirteen chunks, the empty one included.
const std::vector<std::uint64_t>& tree_sizes() {
  // Built once and returned by reference, so the parameter list and the row names are made from
  // the same vector.
  static const std::vector<std::uint64_t> sizes = [] {
    std::vector<std::uint64_t> all;
    for (std::uint64_t n = 0; n <= 13; ++n) all.push_back(n);
    return all;
  }();
  return sizes;
}

// The parameter is the size of the tree under test, taken as a prefix of the same thirteen chunks.
class StreamMerkleSizes : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StreamMerkleSizes, RootsAndConsistencyMatchTheReference) {
  const std::uint64_t n = GetParam();
  const auto all = chunks(13);
  auto tree = stream_merkle_tree(all, n);
  ASSERT_TRUE(tree);
  // The stream tree's root is compared with the reference over the same prefix. For n = 0 this is
  // the whole test, since the loop below does not run.
  EXPECT_EQ(*(*tree)->root(), mth(std::span(all).first(n)));
  // Starts at 1 because a from_size of 0 is refused, and includes m == n, where the proof is
  // empty. Over sizes 0 to 13 this makes 91 proofs.
  for (std::uint64_t m = 1; m <= n; ++m) {
    auto proof = stream_consistency_proof(all, m, n);
    // The first test is for an error, the second for an absent proof; either would make the access
    // below invalid.
    ASSERT_TRUE(proof && *proof);
    EXPECT_EQ((*proof)->proof_hashes, subproof(m, std::span(all).first(n), true)) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamMerkleSizes, ::testing::ValuesIn(tree_sizes()),
                         morva::test::row_names(tree_sizes(),
                                                [](std::uint64_t n) { return fmt::format("size {}", n); }));

// Three leaves give an uneven tree: a and b share a node, and c hangs directly under the root.
// Proofs for a and c therefore differ in length.
TEST(StreamMerkle, InclusionProofsOfThreeChunks) {
  const auto all = chunks(3);
  const Hash32 la = verify::leaf_hash(all[0]), lb = verify::leaf_hash(all[1]), lc = verify::leaf_hash(all[2]);
  const Hash32 root = verify::node_hash(verify::node_hash(la, lb), lc);

  auto p0 = stream_inclusion_proof(all, 0, 3);
  ASSERT_TRUE(p0 && *p0);
  EXPECT_EQ((*p0)->leaf_hash, la);
  // Siblings run from the leaf up to the root. True means that the sibling stands on the right: b
  // beside a, then c beside node(a, b).
  EXPECT_EQ((*p0)->siblings, (std::vector<std::pair<bool, Hash32>>{{true, lb}, {true, lc}}));
  EXPECT_EQ((*p0)->root, root);

  auto p2 = stream_inclusion_proof(all, 2, 3);
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((*p2)->entry_index, 2U);
  // A single step is enough for c, and its sibling is on the left, so the flag is false.
  EXPECT_EQ((*p2)->siblings, (std::vector<std::pair<bool, Hash32>>{{false, verify::node_hash(la, lb)}}));

  auto single = stream_inclusion_proof(all, 0, 1);
  ASSERT_TRUE(single && *single);
  EXPECT_TRUE((*single)->siblings.empty());
  EXPECT_EQ((*single)->root, (*single)->leaf_hash);
  // A leaf hash is a second hash over the chunk's hash with the 0x00 prefix, not the chunk's hash
  // itself.
  EXPECT_EQ((*single)->root, sha(0x00, all[0]));

  // Index 3 is just past the last leaf of a three-leaf tree, and the next row asks for four leaves
  // over three hashes. Both are successful calls with an empty optional, not errors.
  EXPECT_EQ(*stream_inclusion_proof(all, 3, 3), std::nullopt);
  EXPECT_EQ(*stream_inclusion_proof(all, 0, 4), std::nullopt);
}

TEST(StreamMerkle, ConsistencyEdges) {
  const auto all = chunks(4);
  // Equal sizes are a valid range: the roots must be the same, so no hashes are needed.
  auto same = stream_consistency_proof(all, 3, 3);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(json::write_compact(**same), R"({"old_tree_size":3,"new_tree_size":3,"proof_hashes":[]})");
  EXPECT_EQ(*stream_consistency_proof(all, 1, 5), std::nullopt);
  // Both pairs pass the hash count check, as four hashes cover a size of 3. They fail in the
  // tree's own range check, one below the range and one above it.
  for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {4, 3}}) {
    auto bad = stream_consistency_proof(all, from, to);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "backend: stream consistency_proof: invalid consistency-proof range: from=" +
                  std::to_string(from) + " to=" + std::to_string(to) + " (tree_size=3)");
  }
}

// `expected` holds "ok " plus the id, or the full error message, so one string covers both
// outcomes.
struct StreamMerkleLogIdCase {
  const char* log_id;
  std::string expected;
};

// The rows cover an id with a colon of its own, an empty id, a near miss at the colon's place, a
// difference in case, and a text shorter than the prefix.
const std::vector<StreamMerkleLogIdCase>& stream_merkle_log_id_cases() {
  static const std::vector<StreamMerkleLogIdCase> cases = {
      {"stream:a:b", "ok a:b"},
      {"stream:", "invalid argument: put_stream_sth: empty stream_id in log_id"},
      {"streams:x",
       R"(invalid argument: put_stream_sth: log_id "streams:x" is not a stream log (expected `stream:<id>`))"},
      {"Stream:x",
       R"(invalid argument: put_stream_sth: log_id "Stream:x" is not a stream log (expected `stream:<id>`))"},
      {"stream",
       R"(invalid argument: put_stream_sth: log_id "stream" is not a stream log (expected `stream:<id>`))"},
  };
  return cases;
}

class StreamMerkleLogId : public ::testing::TestWithParam<StreamMerkleLogIdCase> {};

TEST_P(StreamMerkleLogId, LogIds) {
  const StreamMerkleLogIdCase& c = GetParam();
  auto r = stream_id_from_log_id(c.log_id);
  EXPECT_EQ(r ? "ok " + *r : r.error().message(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamMerkleLogId, ::testing::ValuesIn(stream_merkle_log_id_cases()),
                         morva::test::row_names(stream_merkle_log_id_cases(),
                                                &StreamMerkleLogIdCase::log_id));

TEST(StreamMerkle, RootCheck) {
  const auto all = chunks(4);
  verify::SignedTreeHead head;
  head.log_id = "stream:s";
  EXPECT_TRUE(verify_sth_root_against_chunks(head, all));  // size 0, zero root
  // An empty log still has one fixed root, so another root is refused even at size 0.
  head.root_hash[0] = 1;
  EXPECT_FALSE(verify_sth_root_against_chunks(head, all));

  // Three of the four chunks: a head may lag behind the stored chunks.
  head.tree_size = 3;
  head.root_hash = mth(std::span(all).first(3));
  EXPECT_TRUE(verify_sth_root_against_chunks(head, all));

  // The root left over from size 3 does not matter, because the size is refused before a root is
  // computed.
  head.tree_size = 5;
  EXPECT_EQ(verify_sth_root_against_chunks(head, all).error().message(),
            "invalid argument: put_stream_sth: STH claims tree_size 5 but persist holds only 4 chunks for "
            "the stream");

  // A claimed root of 32 zero bytes appears as 64 zeros in hex. It is right for size 0 alone and
  // must not match a one-leaf tree.
  head.tree_size = 1;
  head.root_hash = Hash32{};
  EXPECT_EQ(verify_sth_root_against_chunks(head, all).error().message(),
            "invalid argument: put_stream_sth: root mismatch — STH claims " + std::string(64, '0') +
                " but persist's 1 chunks reproduce " + hex_encode(sha(0x00, all[0])) +
                " (anti-equivocation gate)");
}

TEST(StreamMerkle, StoredForms) {
  crypto::HybridSignature signature;
  signature.crypto_kind = {1, 2, 3, 4};
  signature.classical.signature = {9, 8};
  signature.pqc.public_key = {7};
  const Bytes stored = serialize_sth_signature(signature);
  // Pins the exact text, because rows already stored must stay readable. Byte strings are written
  // as arrays of numbers, and empty ones as [].
  EXPECT_EQ(
      std::string(stored.begin(), stored.end()),
      R"({"crypto_kind":[1,2,3,4],"classical":{"algorithm":"Ed25519","signature":[9,8],"public_key":[]},)"
      R"("pqc":{"algorithm":"MlDsa65","signature":[],"public_key":[7]},"mode":"HybridRequired"})");
  EXPECT_EQ(*deserialize_sth_signature(stored), signature);
  // An object cut off after its opening brace. Only the start of the message is compared, which
  // leaves the parser's own wording free to change.
  const std::string junk = "{";
  auto bad =
      deserialize_sth_signature(ByteView(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("backend: stream-sth signature deserialize: "))
      << bad.error().message();

  const Bytes empty = serialize_sth_witness_signatures({});
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "[]");
  // The witness has a non-empty hash list, so the round trip also covers the nested members.
  verify::WitnessSignature witness{"w1", signature, {2, Hash32{}, {Hash32{}}}};
  const std::vector<verify::WitnessSignature> list = {witness};
  EXPECT_EQ(*deserialize_sth_witness_signatures(serialize_sth_witness_signatures(list)), list);

  EXPECT_EQ(sth_root_from_column(Bytes(31, 0)).error().message(),
            "backend: stream-sth root_hash column expected 32 bytes, got 31");
  // Looking at the last byte shows that the copy reached the end of the array.
  EXPECT_EQ((*sth_root_from_column(Bytes(32, 5)))[31], 5);
}

// The two texts differ in length and the epoch has eight different bytes, so swapped texts or a
// reversed byte order would show up.
TEST(StreamMerkle, ReceiptSigningBytes) {
  DeliveryReceipt receipt;
  receipt.stream_id = "st";
  receipt.subscriber_key_id = "subkk";
  receipt.epoch = 0x0102030405060708ULL;
  receipt.k = 9;
  receipt.chunk_root.fill(0xAA);
  Bytes expected(RECEIPT_DOMAIN_TAG.begin(), RECEIPT_DOMAIN_TAG.end());
  // 23 bytes: length 5 and "subkk", length 2 and "st", then the epoch with its low byte 08 first.
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{5, 0,   0,   0, 's', 'u', 'b', 'k', 'k', 2, 0, 0,
                                                            0, 's', 't', 8, 7,   6,   5,   4,   3,   2, 1})
    expected.push_back(b);
  expected.insert(expected.end(), 32, 0xAA);
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
  // 81 fixed bytes plus 5 and 2 for the texts.
  EXPECT_EQ(expected.size(), 88U);
  EXPECT_EQ(receipt_signing_bytes(receipt), expected);
}

}  // namespace
}  // namespace morva::persist::records
