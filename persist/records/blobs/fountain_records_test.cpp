// Fountain records: the manifest's signing form against hand-built canonical text, tier keep
// counts, the held view and the readers.
#include "persist/records/blobs/fountain_records.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {
namespace fountain_records_cases {

namespace json = morva::json;
namespace rt = morva::persist::records::testing;
using morva::Bytes;
using morva::Timestamp;
using morva::persist::records::decode_manifest_json;
using morva::persist::records::decode_symbols_json;
using morva::persist::records::fountain_manifest_signing_bytes;
using morva::persist::records::fountain_target_tier_from_python;
using morva::persist::records::fountain_tier_from_python;
using morva::persist::records::FountainHeldMeta;
using morva::persist::records::FountainManifestV1;
using morva::persist::records::FountainSymbolV1;
using morva::persist::records::FountainTier;
using morva::persist::records::symbols_kept;
using morva::verify::testing::HybridSigner;

// Checks the fountain records against values worked out by hand. A small manifest of two source
// symbols and one repair symbol is built from fixed bytes, hashed with this helper and, where
// needed, signed over its own signing form. The tests then compare the canonical text, the keep
// counts per tier, the held view's JSON and the readers' exact error texts. Reader cases run as
// table rows, while the decode functions get a test of their own because they add a prefix to the
// error.
std::string hash_of(const Bytes& bytes) { return morva::hex_encode(morva::crypto::sha256(bytes)); }

// Three symbols of two bytes, to agree with n_source + k_repair = 3 and symbol_size = 2 in
// unsigned_manifest.
const std::vector<Bytes> kSymbolBytes = {{1, 2}, {3, 4}, {5, 6}};

// n = 2, k = 1; the envelope carries the signer's keys unless told otherwise.
FountainManifestV1 unsigned_manifest(const HybridSigner& signer) {
  FountainManifestV1 m;
  m.content_id = "c1";
  m.corpus_kind = "trace";
  m.manifest_version = 1;
  m.n_source = 2;
  m.k_repair = 1;
  m.symbol_size = 2;
  // Two source symbols of two bytes give 4, so the content fills them without padding.
  m.original_content_length = 4;
  m.min_viable_symbols = 2;
  // Pushed in symbol order, since the position in symbol_hashes is the symbol's id.
  for (const Bytes& b : kSymbolBytes) m.symbol_hashes.push_back(hash_of(b));
  m.envelope = json::Object{{"pubkey_ed25519", morva::base64_encode(signer.ed_public)},
                            {"pubkey_ml_dsa_65", morva::base64_encode(signer.pq_public)},
                            {"cohort_scope", "community"}};
  m.pqc_key_id = "pq-1";
  return m;
}

// Call this after the signed members are final, because a later change to one of them leaves the
// signatures stale. Storing the two signatures afterwards is harmless: the signing form does not
// include them.
void sign(FountainManifestV1& m, const HybridSigner& signer) {
  const auto pair = signer.sign(fountain_manifest_signing_bytes(m));
  m.signature = morva::base64_encode(pair.classical);
  m.signature_ml_dsa_65 = morva::base64_encode(pair.pqc);
}

// The persist canonical form: byte-ordered members, ASCII only with lower-case escapes, numbers
// as held (RFC 8785 would write the raw UTF-8 and re-spell 1.50 and 1e400).
TEST(FountainRecords, SigningFormIsPersistCanonicalJsonOfTheFirstTenMembers) {
  FountainManifestV1 m;
  m.content_id = "c1";
  m.corpus_kind = "trace";
  m.manifest_version = 1;
  m.n_source = 2;
  m.k_repair = 1;
  m.symbol_size = 5;
  m.original_content_length = 10;
  m.min_viable_symbols = 1;
  m.symbol_hashes = {"aa", "bb", "cc"};
  // Members are given as b, a, n so that the expected a, b, n proves the sorting reaches into the
  // envelope. number_text holds the digits as text, which keeps the trailing zero of 1.50 and lets
  // 1e400 through although it is beyond a double.
  m.envelope = json::Object{
      {"b", json::Value::number_text("1.50")}, {"a", "\u00e9"}, {"n", json::Value::number_text("1e400")}};
  // Marker values for the three members outside the signing form; if one leaked in, the exact
  // comparison below would fail.
  m.signature = "ignored";
  m.signature_ml_dsa_65 = "ignored";
  m.pqc_key_id = "ignored";
  const Bytes bytes = fountain_manifest_signing_bytes(m);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"content_id":"c1","corpus_kind":"trace","envelope":{"a":"\u00e9","b":1.50,"n":1e400},)"
            R"("k_repair":1,"manifest_version":1,"min_viable_symbols":1,"n_source":2,)"
            R"("original_content_length":10,"symbol_hashes":["aa","bb","cc"],"symbol_size":5})");
}

TEST(FountainRecords, TierKeepCounts) {
  // Returns the keep counts in the order Full, T2, T3, T4, T5, so each row below reads from the
  // mildest tier to the harshest.
  const auto kept = [](std::uint32_t n, std::uint32_t k, std::uint32_t m) {
    FountainManifestV1 f;
    f.n_source = n;
    f.k_repair = k;
    f.min_viable_symbols = m;
    std::vector<std::uint64_t> out;
    for (FountainTier t :
         {FountainTier::Full, FountainTier::T2, FountainTier::T3, FountainTier::T4, FountainTier::T5})
      out.push_back(symbols_kept(t, f));
    return out;
  };
  // T3 lands between the source count and the threshold: 10 - (10 - 6)/2 = 8.
  EXPECT_EQ(kept(10, 5, 6), (std::vector<std::uint64_t>{15, 10, 8, 6, 0}));
  // With a gap of 1 the halving gives 0, so only the n - 1 cap brings T3 down to 0.
  EXPECT_EQ(kept(1, 0, 0), (std::vector<std::uint64_t>{1, 1, 0, 0, 0}));
  // With m equal to n, or above it in the next row, T3 and T4 both stay at n = 4.
  EXPECT_EQ(kept(4, 2, 4), (std::vector<std::uint64_t>{6, 4, 4, 4, 0}));
  EXPECT_EQ(kept(4, 2, 9), (std::vector<std::uint64_t>{6, 4, 4, 4, 0}));
  EXPECT_EQ(kept(10, 0, 9), (std::vector<std::uint64_t>{10, 10, 9, 9, 0}));
  // Both counts at the 32-bit maximum: the sum is right only if it is taken in 64 bits.
  EXPECT_EQ(kept(4294967295u, 4294967295u, 0).front(), 8589934590u);

  EXPECT_EQ(fountain_tier_from_python("t3").value(), FountainTier::T3);
  EXPECT_EQ(fountain_tier_from_python("T3").error().message(),
            "unknown fountain tier \"T3\" — one of full|t2|t3|t4|t5");
  // No target is a valid answer, whereas the word "floor" two checks down is refused as a
  // spelling.
  EXPECT_EQ(fountain_target_tier_from_python(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(fountain_target_tier_from_python("full").value(), FountainTier::Full);
  EXPECT_EQ(fountain_target_tier_from_python("floor").error().message(),
            "unknown target_tier \"floor\" — one of full|t2|t3|t4|t5 or null (floor)");
}

TEST(FountainRecords, HeldViewWrittenAndReadBack) {
  const HybridSigner signer("producer", 0x11);
  FountainManifestV1 m = unsigned_manifest(signer);
  // held_meta_of has no using-declaration above; argument-dependent lookup finds it through the
  // manifest's namespace. One symbol is held where two are needed, so the view shows 1 x 2 = 2
  // content bytes and recoverable false. The 120 milliseconds appear as .120.
  const FountainHeldMeta held = held_meta_of(m, 1, Timestamp::from_unix_millis(1767225600120));
  EXPECT_EQ(
      json::write_compact(held),
      R"({"content_id":"c1","corpus_kind":"trace","pqc_key_id":"pq-1","original_content_length":4,)"
      R"("n_source":2,"k_repair":1,"min_viable_symbols":2,"symbol_size":2,"held_symbols":1,"content_bytes":2,)"
      R"("cohort_scope":"community","recoverable":false,"admitted_at":"2026-01-01T00:00:00.120+00:00"})");
  EXPECT_TRUE(rt::round_trips(held));

  // A scope that is a number, not text, must count as absent. Holding 2 symbols now meets the
  // threshold of 2, so recoverable turns true.
  m.envelope = json::Object{{"cohort_scope", 5}};
  const FountainHeldMeta no_scope = held_meta_of(m, 2, Timestamp::from_unix_seconds(1767225600));
  EXPECT_FALSE(no_scope.cohort_scope.has_value());
  EXPECT_TRUE(no_scope.recoverable);
  // Checks that an absent scope is omitted, not written as null, and that a whole second is
  // written without a fraction.
  const std::string written = json::write_compact(std::vector<FountainHeldMeta>{no_scope});
  EXPECT_EQ(written.find("cohort_scope"), std::string::npos);
  EXPECT_NE(written.find(R"("admitted_at":"2026-01-01T00:00:00+00:00")"), std::string::npos);
  std::string with_null = json::write_compact(no_scope);
  // Puts an explicit null where the member would stand; it must read the same as a missing member.
  with_null.insert(with_null.find(R"("recoverable")"), R"("cohort_scope":null,)");
  EXPECT_EQ(json::read_text<FountainHeldMeta>(with_null).value(), no_scope);
}

const std::vector<rt::OutcomeCase>& reader_cases() {
  // Must be initialised before cases, whose last row is built from it.
  static const std::string head = R"({"content_id":"c","corpus_kind":"k","manifest_version":)";
  // The first row holds the top u8 value, 255, and an unknown member x that is skipped and not
  // written back. The version row lacks many required members, yet the range error at column 60,
  // the last digit of 70000, comes first because reading stops there.
  static const std::vector<rt::OutcomeCase> cases = {
      {"symbols", rt::read_outcome<std::vector<FountainSymbolV1>>,
       R"([{"content_id":"c1","symbol_id":4,"retention_priority":255,"symbol_bytes":[0,255],"x":1}])",
       R"(ok [{"content_id":"c1","symbol_id":4,"retention_priority":255,"symbol_bytes":[0,255]}])"},
      {"symbols empty", rt::read_outcome<std::vector<FountainSymbolV1>>, "[]", "ok []"},
      {"priority 256", rt::read_outcome<FountainSymbolV1>, R"(["c1",0,256,[]])",
       "invalid value: integer `256`, expected u8 at line 1 column 11"},
      {"bytes as base64", rt::read_outcome<FountainSymbolV1>, R"(["c1",0,1,"AQ=="])",
       "invalid type: string \"AQ==\", expected a sequence at line 1 column 16"},
      {"version 70000", rt::read_outcome<FountainManifestV1>, head + "70000}",
       "invalid value: integer `70000`, expected u16 at line 1 column 60"},
  };
  return cases;
}

class FountainRecordsReaders : public ::testing::TestWithParam<rt::OutcomeCase> {};

TEST_P(FountainRecordsReaders, Readers) {
  const rt::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainRecordsReaders, ::testing::ValuesIn(reader_cases()),
                         morva::test::row_names(reader_cases(), &rt::OutcomeCase::name));

TEST(FountainRecords, Readers) {
  const HybridSigner signer("producer", 0x11);
  FountainManifestV1 m = unsigned_manifest(signer);
  sign(m, signer);
  const std::string manifest_json = json::write_compact(m);
  EXPECT_EQ(decode_manifest_json(manifest_json).value(), m);
  // Cuts the text at the last member and closes the object again. This works only while pqc_key_id
  // is declared last in the record.
  const std::string no_pqc_key = manifest_json.substr(0, manifest_json.find(R"(,"pqc_key_id")")) + "}";
  // Compares the first 50 characters only, as the column that follows depends on the length of the
  // encoded keys and signatures.
  EXPECT_EQ(decode_manifest_json(no_pqc_key).error().message().substr(0, 50),
            "decode manifest_json: missing field `pqc_key_id` a");
  EXPECT_EQ(decode_symbols_json("{}").error().message(),
            "decode symbols_json: invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace fountain_records_cases
}  // namespace
