// Blob-holding rules: chunk sets checked in order into rows, live stream chunks, stream seals,
// the digest check, the holds_bytes forms and the eviction report.
#include "persist/federation/blobs.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {

using records::decode_put_blob_chunks_json;
using Kind = BlobError::Kind;
namespace body_kind = records::decoded_body;

// SHA-256 of "he" and of "llo".
constexpr std::string_view HE = "372f7e2fd2d01ce2a1d71dc072acbba4c6fd25a1087cd7f153f4ec0ce37e1ede";
// Both digests are written in lower case, the form the expected error messages print. The two
// preimages are 2 and 3 bytes long, which is where the sizes 2 and 3 and the total of 5 in the
// chunk set cases come from.
constexpr std::string_view LLO = "13d896353557f29e6c8aac4bde65c743f4206df820ff8328ae567f924189d339";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold. Digits pass through unchanged, so the result names the same digest.
std::string upper(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
// Splices ready-made JSON fragments, so the caller supplies the commas between items. The total is
// written as given and never worked out from the entries, which lets a case declare 6 over entries
// that add up to 5.
std::string payload(std::string_view entries, std::string_view chunks, std::uint64_t total = 5) {
  return R"({"manifest":{"v":1,"total_size":)" + std::to_string(total) + R"(,"chunks":[)" +
         std::string(entries) + R"(]},"chunks":[)" + std::string(chunks) + "]}";
}
std::string entry(std::string_view sha, std::uint64_t size) {
  return R"({"sha":")" + std::string(sha) + R"(","size":)" + std::to_string(size) + "}";
}
// The digest is the sender's claim and is not compared with the bytes here, so a case can pair HE
// with other content to reach the hash check.
std::string inline_chunk(std::string_view sha, std::string_view base64) {
  return R"({"sha":")" + std::string(sha) + R"(","body":{"inline":")" + std::string(base64) + R"("}})";
}
// The size arrives as text and goes in without quotes, so it is read as a JSON number. That
// carries values past the signed 64-bit range, such as 9223372036854775808, into the decoder
// unchanged.
std::string external_chunk(std::string_view sha, std::string_view uri, std::string_view size) {
  return R"({"sha":")" + std::string(sha) + R"(","body":{"external":{"uri":")" + std::string(uri) +
         R"(","size_bytes":)" + std::string(size) + "}}}";
}
// Variables at namespace scope in one source file are initialised in order of definition, so these
// two strings must stay above the case tables and the suite instantiations that read them.
const std::string ENTRIES = entry(HE, 2) + "," + entry(LLO, 3);
const std::string CHUNKS = inline_chunk(HE, "aGU=") + "," + inline_chunk(LLO, "bGxv");

BlobAddress address(std::string_view hex) { return records::decode_blob_address(hex).value(); }

// Uses EXPECT because the ASSERT macros need a function returning void. After a failed decode the
// caller gets an empty upload instead of an error, so the test records the failure and carries on
// without reading a missing value.
records::ChunkedBlobUpload upload_of(const std::string& json) {
  auto upload = decode_put_blob_chunks_json(json);
  EXPECT_TRUE(upload.has_value()) << (upload ? "" : upload.error().message());
  return upload.value_or(records::ChunkedBlobUpload{});
}

TEST(BlobChunkSet, RowsForEachChunkThenTheManifest) {
  // Entry digests in upper case name the same chunks; an external chunk's size is its own.
  const auto upload = upload_of(payload(
      entry(upper(HE), 2) + "," + entry(LLO, 3) + "," + entry(HE, 0) + "," + entry(LLO, 0),
      CHUNKS + "," + external_chunk(HE, "s3://", "7") + "," + external_chunk(LLO, "S3://b/k", "9"), 5));
  // The declared total of 5 is 2 + 3 + 0 + 0 over the manifest entries. The external bodies' own
  // sizes, 7 and 9, take no part in that sum, and the zero entries beside them are accepted.
  auto rows = validate_put_blob_chunks(upload.manifest, upload.chunks, 1 << 20);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Four chunk rows in manifest order, then the manifest's own row. A digest that occurs twice
  // still gets a row for each occurrence.
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0], (BlobRow{address(HE), "inline", to_bytes("he"), std::nullopt, 2}));
  EXPECT_EQ((*rows)[1], (BlobRow{address(LLO), "inline", to_bytes("llo"), std::nullopt, 3}));
  EXPECT_EQ((*rows)[2], (BlobRow{address(HE), "s3", std::nullopt, "s3://", 7}));
  EXPECT_EQ((*rows)[3], (BlobRow{address(LLO), "external_url", std::nullopt, "S3://b/k", 9}));
  // The manifest is hashed as compact JSON with its keys in sorted order and its digests in lower
  // case. The first entry came in as upper case and still appears here in lower case; any change
  // to this text changes the manifest's address.
  const std::string text = R"({"chunks":[{"sha":")" + std::string(HE) + R"(","size":2},{"sha":")" +
                           std::string(LLO) + R"(","size":3},{"sha":")" + std::string(HE) +
                           R"(","size":0},{"sha":")" + std::string(LLO) +
                           R"(","size":0}],"total_size":5,"v":1})";
  // The size of a manifest row is the total of its chunks, 5, and not the length of the stored
  // text.
  EXPECT_EQ((*rows)[4],
            (BlobRow{crypto::sha256(to_bytes(text)), "chunk_dag", to_bytes(text), std::nullopt, 5}));
}

// One refused upload. Each input must decode cleanly, so that the refusal comes from
// validate_put_blob_chunks and not from the JSON decoder.
struct ChunkSetRefusal {
  const char* name;
  std::string input;
  std::uint64_t cap;
  Kind kind;
  // Left without the "invalid argument: " prefix, which the test puts in front when the kind is
  // InvalidArgument.
  std::string text;
};

// Each case passes the checks ahead of the one it names. In "size", the claimed 3 and 2 still add
// up to 5, so the sum check passes and chunk[0] fails on its 2 real bytes. In "inline cap", the
// cap of 2 admits the 2-byte chunk and refuses the 3-byte one, so the cap itself is allowed. In
// "external size", the value is 2^63, one more than a signed 64-bit integer can hold.
const std::vector<ChunkSetRefusal>& chunk_set_refusals() {
  // Built once and returned by reference, so the parameter values and the row names are read from
  // the same table and stay in step.
  static const std::vector<ChunkSetRefusal> cases = [] {
    const std::string prefix = "put_blob_chunks: ";
    return std::vector<ChunkSetRefusal>{
        // The sum is checked before anything else, even a missing body.
        {"sum", payload(ENTRIES, inline_chunk(LLO, "bGxv"), 6), 1 << 20, Kind::InvalidArgument,
         "chunk_dag manifest total_size 6 != sum of chunk sizes 5"},
        {"count", payload(ENTRIES, inline_chunk(HE, "aGU=")), 1 << 20, Kind::InvalidArgument,
         prefix + "1 chunk bodies supplied but manifest names 2 chunks"},
        // The right bodies in the wrong order fail on the claimed digest, not on the hash.
        {"position", payload(ENTRIES, inline_chunk(LLO, "bGxv") + "," + inline_chunk(HE, "aGU=")), 1 << 20,
         Kind::InvalidArgument,
         prefix + "chunk[0] sha " + std::string(LLO) + " does not match manifest entry " + std::string(HE)},
        {"inline cap", payload(ENTRIES, CHUNKS), 2, Kind::InlineSizeExceeded,
         "inline blob size 3 exceeds deployment cap 2 bytes; use BlobBody::External for larger payloads"},
        {"hash", payload(ENTRIES, inline_chunk(HE, "aGk=") + "," + inline_chunk(LLO, "bGxv")), 1 << 20,
         Kind::HashMismatch,
         "blob hash mismatch: expected sha256=" + std::string(HE) +
             ", computed=8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4"},
        {"size", payload(entry(HE, 3) + "," + entry(LLO, 2), CHUNKS), 1 << 20, Kind::InvalidArgument,
         prefix + "chunk[0] is 2 bytes but manifest size is 3"},
        {"external size",
         payload(ENTRIES,
                 external_chunk(HE, "s3://b/k", "9223372036854775808") + "," + inline_chunk(LLO, "bGxv")),
         1 << 20, Kind::InvalidArgument, prefix + "chunk size_bytes exceeds i64"},
        // Every chunk fits; the manifest text (201 bytes) does not, and is checked after them.
        {"manifest cap", payload(ENTRIES, CHUNKS), 100, Kind::InlineSizeExceeded,
         "inline blob size 201 exceeds deployment cap 100 bytes; use BlobBody::External for larger payloads"},
    };
  }();
  return cases;
}

class BlobChunkSetRefusals : public ::testing::TestWithParam<ChunkSetRefusal> {};

// Compares the kind as well as the whole message, so moving a check ahead of another shows up as a
// different refusal.
TEST_P(BlobChunkSetRefusals, RefusalsInCheckOrder) {
  const ChunkSetRefusal& c = GetParam();
  const auto upload = upload_of(c.input);
  const auto r = validate_put_blob_chunks(upload.manifest, upload.chunks, c.cap);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), c.kind);
  EXPECT_EQ(r.error().message(), c.kind == Kind::InvalidArgument ? "invalid argument: " + c.text : c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobChunkSetRefusals, ::testing::ValuesIn(chunk_set_refusals()),
                         morva::test::row_names(chunk_set_refusals(), &ChunkSetRefusal::name));

TEST(BlobChunkSet, NestedManifestIsRefusedNotRead) {
  auto upload = upload_of(payload(ENTRIES, CHUNKS));
  // The body is swapped after decoding while the claimed digest stays LLO. The entry for chunk[1]
  // therefore still matches, and what is left to refuse is the kind of the body.
  upload.chunks[1].body = body_kind::ChunkDag{upload.manifest};
  const auto r = validate_put_blob_chunks(upload.manifest, upload.chunks, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      "invalid argument: put_blob_chunks: chunk[1] is itself a ChunkDag — one-level DAG only (no nesting)");
}

TEST(BlobStreamChunk, InlineOnlyAddressedByItsBytes) {
  // No digest is passed in: the row's address is computed from the bytes. Two bytes under a cap of
  // 2 also show that a chunk exactly at the cap is accepted.
  auto row = validate_put_blob_chunk(body_kind::Inline{to_bytes("he")}, 2);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (BlobRow{address(HE), "inline", to_bytes("he"), std::nullopt, 2}));
}

// Here the message is the complete text, "invalid argument: " included, unlike the text field of
// ChunkSetRefusal.
struct StreamChunkRefusal {
  const char* name;
  records::DecodedBlobBody body;
  std::string message;
};

// All cases run under a cap of 2. The inline body of 3 bytes goes over it, whereas the external
// body declares 1 byte and would fit, so that one is refused for its kind and not for its size.
const std::vector<StreamChunkRefusal>& stream_chunk_refusals() {
  static const std::vector<StreamChunkRefusal> cases = {
      {"inline over the cap", body_kind::Inline{to_bytes("llo")},
       "inline blob size 3 exceeds deployment cap 2 bytes; use BlobBody::External for larger payloads"},
      {"external", body_kind::External{{"s3://b/k", 1, std::nullopt}},
       "invalid argument: put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA "
       "is "
       "computed from its inline bytes (Cut C1a)"},
      {"chunk dag", body_kind::ChunkDag{},
       "invalid argument: put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk"},
  };
  return cases;
}

class BlobStreamChunkRefusals : public ::testing::TestWithParam<StreamChunkRefusal> {};

TEST_P(BlobStreamChunkRefusals, InlineOnlyAddressedByItsBytes) {
  const StreamChunkRefusal& c = GetParam();
  EXPECT_EQ(validate_put_blob_chunk(c.body, 2).error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobStreamChunkRefusals, ::testing::ValuesIn(stream_chunk_refusals()),
                         morva::test::row_names(stream_chunk_refusals(), &StreamChunkRefusal::name));

TEST(BlobStreamSeal, ManifestOfTheChunksInStreamOrder) {
  // The order is the reverse of the other tests. Sealing receives addresses and sizes but no
  // bytes, so the 5 given for HE is taken as it stands; the total is 3 + 5 = 8.
  const std::vector<std::pair<BlobAddress, std::uint64_t>> two = {{address(LLO), 3}, {address(HE), 5}};
  auto sealed = seal_stream_manifest("s1", two, 1 << 20);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->manifest.v, 1u);
  EXPECT_EQ(sealed->manifest.total_size, 8u);
  // The entries keep the order in which the chunks were passed. Sorting them by digest would give
  // another text and so another address for the sealed stream.
  const std::string text = R"({"chunks":[{"sha":")" + std::string(LLO) + R"(","size":3},{"sha":")" +
                           std::string(HE) + R"(","size":5}],"total_size":8,"v":1})";
  EXPECT_EQ(sealed->row,
            (BlobRow{crypto::sha256(to_bytes(text)), "chunk_dag", to_bytes(text), std::nullopt, 8}));

  // 4294967295 is 2^32 - 1, the largest chunk size the manifest accepts; the refusal table below
  // holds the next value up.
  const std::vector<std::pair<BlobAddress, std::uint64_t>> largest = {{address(HE), 4294967295u}};
  auto one = seal_stream_manifest("s1", largest, 1 << 20);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // The row must carry the size in a type wider than a signed 32-bit integer, or this total would
  // come out negative.
  EXPECT_EQ(one->row.size_bytes, 4294967295);
}

struct StreamSealRefusal {
  const char* name;
  std::vector<std::pair<BlobAddress, std::uint64_t>> chunks;
  std::uint64_t cap;
  std::string message;
};

// An empty stream is refused by name, using the id "s1" that the test passes in. 4294967296 is
// 2^32, one past the u32 limit, and comes second in its list, so the check has to reach beyond the
// first chunk. In the last case the cap of 100 applies to the 201 bytes of manifest text, not to
// the chunk total of 8.
const std::vector<StreamSealRefusal>& stream_seal_refusals() {
  static const std::vector<StreamSealRefusal> cases = {
      {"no chunks", {}, 1 << 20, "invalid argument: stream s1 has no chunks"},
      {"a chunk beyond u32",
       {{address(HE), 2}, {address(HE), 4294967296u}},
       1 << 20,
       "invalid argument: seal_stream: chunk size 4294967296 does not fit u32 (one-chunk cap)"},
      {"a manifest over the cap",
       {{address(LLO), 3}, {address(HE), 5}},
       100,
       "inline blob size 201 exceeds deployment cap 100 bytes; use BlobBody::External for larger payloads"},
  };
  return cases;
}

class BlobStreamSealRefusals : public ::testing::TestWithParam<StreamSealRefusal> {};

TEST_P(BlobStreamSealRefusals, ManifestOfTheChunksInStreamOrder) {
  const StreamSealRefusal& c = GetParam();
  EXPECT_EQ(seal_stream_manifest("s1", c.chunks, c.cap).error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobStreamSealRefusals, ::testing::ValuesIn(stream_seal_refusals()),
                         morva::test::row_names(stream_seal_refusals(), &StreamSealRefusal::name));

TEST(BlobHoldingForms, DigestCheckDimensionEvidenceAndReport) {
  EXPECT_TRUE(check_chunk_sha(address(HE), to_bytes("he")).has_value());
  // The address is decoded from upper case, yet the message prints it in lower case, because the
  // text is made from the digest bytes. The claimed digest comes first and the computed one
  // second.
  const auto wrong = check_chunk_sha(address(upper(HE)), to_bytes("llo"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind_token(), "blob_hash_mismatch");
  EXPECT_EQ(wrong.error().message(),
            "blob hash mismatch: expected sha256=" + std::string(HE) + ", computed=" + std::string(LLO));

  BlobAddress digest{};
  // The fifth byte is set so that the next check can tell where the dimension stops: four bytes
  // give "abcdef01", and an "ff" after it would mean that a fifth was used.
  digest[0] = 0xAB, digest[1] = 0xCD, digest[2] = 0xEF, digest[3] = 0x01, digest[4] = 0xFF;
  EXPECT_EQ(holds_bytes_dimension(digest), "holds_bytes:sha256:abcdef01");
  // The evidence carries the whole digest, unlike the dimension. This is what tells apart two
  // blobs whose first four bytes agree.
  EXPECT_EQ(json::write_compact(holds_bytes_evidence(digest)),
            R"({"evidence_refs":[")" + hex_encode(digest) + R"("],"kind":"holds_bytes"})");

  // The last count is the largest unsigned 64-bit value, so the writer must not pass it through a
  // signed integer or a double.
  EXPECT_EQ(write_evict_actor_report_json({3, 2, 18446744073709551615u}),
            R"({"blobs_evicted":3,"withdraws_emitted":2,"withdraws_failed":18446744073709551615})");
}

// A take-back ends the claim it names: its id, and the type and blob it signs; an older one that
// signs no blob ends the claim of its id and type.
TEST(BlobHoldingForms, ATakeBackEndsOnlyTheClaimOfTheBlobItSigns) {
  const BlobAddress a = address(HE);
  // A different blob with the same dimension: it takes the first four bytes of HE and keeps the
  // rest of LLO. A comparison by type alone would confuse it with `a`.
  BlobAddress shares_type = address(LLO);
  std::copy_n(a.begin(), 4, shares_type.begin());
  const std::string id = "00000000-0000-4000-8000-000000000001";
  const std::string type = holds_bytes_dimension(a);
  const json::Value body = holder_take_back_body(id, type, holds_bytes_evidence(a));
  EXPECT_EQ(json::write_compact(body), R"({"evidence_refs":[")" + std::string(HE) +
                                           R"("],"kind":"withdraws","references_attestation_id":")" + id +
                                           R"(","references_attestation_type":")" + type + R"("})");
  // A claim naming its blob in upper case, or beside a text that is no digest, is taken back
  // under the blob's one written form.
  const json::Value shouted(
      json::Object{{"evidence_refs",
                    json::Value(json::Array{json::Value(upper(HE)), json::Value("not-hex"), json::Value(3)})},
                   {"kind", json::Value("holds_bytes")}});
  // Of the three references in the claim, the upper-case digest is rewritten in lower case, while
  // the text that is no digest and the number 3 are dropped. What remains is the same single
  // reference as in `body`.
  EXPECT_EQ(json::write_compact(holder_take_back_body(id, type, shouted)), json::write_compact(body));
  // Only a holder claim's take-back names blobs.
  EXPECT_EQ(json::write_compact(holder_take_back_body(id, "delegates_to", holds_bytes_evidence(a))),
            R"({"kind":"withdraws","references_attestation_id":")" + id +
                R"(","references_attestation_type":"delegates_to"})");
  // Works on a copy, so `body` stays intact for the later cases. An existing member is replaced
  // and a missing one would be added.
  const auto with = [&](std::string_view name, json::Value value) {
    json::Value changed = body;
    changed.as_object().insert_or_assign(name, std::move(value));
    return changed;
  };
  const auto without = [&](std::string_view name) {
    json::Value changed = body;
    changed.as_object().erase(name);
    return changed;
  };
  const std::string other_id = "00000000-0000-4000-8000-000000000002";
  // One pairing of a take-back with a claim. The claim's type is not stored, since the loop
  // derives it from `blob`.
  struct Case {
    const char* name;
    json::Value take_back;
    std::string claim_id;
    BlobAddress blob;
    bool taken_in_first;  // this node took the claim in before the take-back
    bool ends;
  };
  // A missing, non-text or different type ends nothing, even when the id matches. With references
  // that name the blob, a matching id is enough, and under another id the claim must have been
  // taken in first. References that do not name the blob, or are no list, end nothing. An id that
  // is no text counts as no match, so the order decides. For example, `body` against other_id and
  // `a` gives false when the claim came after and true when it came before.
  const Case cases[] = {
      {"its claim", body, id, a, false, true},
      {"its claim, the blob in upper case",
       with("evidence_refs", json::Value(json::Array{json::Value(upper(HE))})), id, a, false, true},
      {"another blob of its type under its id", body, id, shares_type, true, false},
      {"its blob under another id, taken in after it", body, other_id, a, false, false},
      {"its blob under another id, taken in before it", body, other_id, a, true, true},
      {"another blob of its type under another id, taken in before it", body, other_id, shares_type, true,
       false},
      {"another type", with("references_attestation_type", json::Value("holds_bytes:sha256:00000000")), id, a,
       true, false},
      {"a type that is no text", with("references_attestation_type", json::Value(7)), id, a, true, false},
      {"refs that are no list", with("evidence_refs", json::Value(HE)), id, a, true, false},
      {"an id that is no text", with("references_attestation_id", json::Value(1)), id, a, false, false},
      {"an id that is no text, taken in before it", with("references_attestation_id", json::Value(1)), id, a,
       true, true},
      {"no id", without("references_attestation_id"), id, a, false, false},
      {"no type, its id and blob", without("references_attestation_type"), id, a, true, false},
      {"no kind", without("kind"), id, a, false, true},
      // One that signs no blob (as earlier builds emitted) ends the claim of its id and the claims of
      // its type this node took in before it, whatever ids a relay gave them.
      {"an older take-back, its id, taken in after it", without("evidence_refs"), id, shares_type, false,
       true},
      {"an older take-back under another id, taken in before it", without("evidence_refs"), other_id, a, true,
       true},
      {"an older take-back under another id, taken in after it", without("evidence_refs"), other_id, a, false,
       false},
      {"an older take-back of another type",
       json::Value(json::Object{{"kind", json::Value("withdraws")},
                                {"references_attestation_id", json::Value(id)},
                                {"references_attestation_type", json::Value("holds_bytes:sha256:00000000")}}),
       id, a, true, false},
      {"the bare form: its id alone, which orders nothing",
       json::Value(json::Object{{"references_attestation_id", json::Value(id)}}), id, a, false, false},
      {"the bare form under another id",
       json::Value(json::Object{{"references_attestation_id", json::Value(id)}}), other_id, a, true, false},
      {"not an object", json::Value(json::Array{body}), id, a, true, false},
  };
  // The name is streamed into the failure text because all cases share one expectation and would
  // otherwise look alike in the output.
  for (const Case& c : cases)
    EXPECT_EQ(
        takes_back_claim(c.take_back, c.claim_id, holds_bytes_dimension(c.blob), c.blob, c.taken_in_first),
        c.ends)
        << c.name;
  // Only a holder claim's take-back that signs its blobs ends a claim by this node's order.
  EXPECT_TRUE(is_holder_take_back(body));
  // Removing the references moves the take-back from one predicate to the other: `body` satisfies
  // the first and not the second, and the stripped copy does the reverse.
  EXPECT_FALSE(is_holder_take_back(without("evidence_refs")));
  EXPECT_TRUE(is_older_holder_take_back(without("evidence_refs")));
  EXPECT_FALSE(is_older_holder_take_back(body));
  EXPECT_FALSE(is_older_holder_take_back(with("references_attestation_type", json::Value("delegates_to"))));
  // The references are still present here, so the type alone rules it out.
  EXPECT_FALSE(is_holder_take_back(with("references_attestation_type", json::Value("delegates_to"))));
  // A withdraws row's "kind" member decides nothing: it ends a claim, so it orders what follows.
  EXPECT_TRUE(is_holder_take_back(with("kind", json::Value("recants"))));
  EXPECT_TRUE(is_holder_take_back(without("kind")));
}

// The id a holder claim is kept under when the id it came under is another's: one per holder and
// signed content, a version 8 UUID that no drawn id is.
TEST(HolderClaimId, OnePerHolderAndContent) {
  // Two contents of equal length that differ in value, so a different id cannot be put down to the
  // length.
  const Bytes content(32, 0x11);
  const Bytes other_content(32, 0x12);
  const std::string id = holder_claim_id("holder", content);
  // Repeating the call must give the same id, so nothing random or taken from the clock may enter
  // it. The two checks after it show that the holder and the content each change the result.
  EXPECT_EQ(id, holder_claim_id("holder", content));
  EXPECT_NE(id, holder_claim_id("other holder", content));
  EXPECT_NE(id, holder_claim_id("holder", other_content));
  EXPECT_TRUE(is_derived_claim_id(id));
  // Recognition must not depend on the case of the hex digits.
  EXPECT_TRUE(is_derived_claim_id(upper(id)));
  // The third group starts with 4, the version digit of a random UUID, so this id does not count
  // as derived.
  EXPECT_FALSE(is_derived_claim_id("00000000-0000-4000-8000-000000000002"));
  // Malformed text gives a plain false, so a caller need not check the format first.
  EXPECT_FALSE(is_derived_claim_id("not-a-uuid"));
}

}  // namespace
}  // namespace morva::persist::federation
