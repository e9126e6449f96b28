// Aggregation records: the statement's defaulted n_eff, the provenance's base64 payload, the
// written record, and admission in check order with real hybrid signatures.
#include "persist/records/blobs/aggregation.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/aggregation_meta.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace aggregation_cases {

namespace json = morva::json;
namespace rt = morva::persist::records::testing;
using morva::Bytes;
using morva::persist::records::admit_aggregation_meta;
using morva::persist::records::aggregation_record_of;
using morva::persist::records::AggregationMetaV1;
using morva::persist::records::AggregationMetaVerifyInputsV1;
using morva::persist::records::AggregationRecordV1;
using morva::persist::records::check_aggregation_fits_store;
using morva::persist::records::composite_corpus_kind;
using morva::persist::records::decode_agg_json;
using morva::persist::records::FountainManifestV1;
using morva::persist::records::testing::error_of;
using morva::verify::testing::HybridSigner;

// Leaves out n_eff and lists content_id before version, so the object form is read by member name.
// AB01 is only two bytes, which the reader accepts because it checks kinds and widths; the 32-byte
// rule belongs to admission.
constexpr std::string_view kStatement =
    R"({"content_id":"c1","version":2,"corpus_kind":"k","tier":3,"aggregation_algorithm_id":"mean-v1",)"
    R"("source_count":10,"member_commitment_hex":"AB01","noise_floor_descriptor":"nf",)"
    R"("sig_ed25519_b64":"RUQ=","sig_ml_dsa_65_b64":""})";

// Reads one statement in three ways: as an object without n_eff, as an array, and back from its
// own written text. The three must compare equal.
TEST(AggregationMetaVerifyInputs, NeffDefaultsToZeroOnlyWhenAbsent) {
  const auto statement = json::read_text<AggregationMetaVerifyInputsV1>(kStatement);
  ASSERT_TRUE(statement) << statement.error().text();
  EXPECT_EQ(statement->n_eff, 0u);
  EXPECT_EQ(statement->member_commitment_hex, "AB01");  // kept as given
  EXPECT_TRUE(statement->sig_ml_dsa_65_b64.empty());

  // The array form is positional in the struct's member order, version first, and all 11 places
  // are filled. The seventh element is n_eff, written out as 0, which is why it equals the object
  // that omitted it.
  const auto array = json::read_text<AggregationMetaVerifyInputsV1>(
      R"([2,"c1","k",3,"mean-v1",10,0,"AB01","nf","RUQ=",""])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *statement);
  EXPECT_EQ(json::read_text<AggregationMetaVerifyInputsV1>(json::write_compact(*statement)).value(),
            *statement);

  // Position 1 is just behind the opening brace, so the new member comes first and needs its
  // trailing comma.
  std::string with_neff(kStatement);
  with_neff.insert(1, R"("n_eff":5,)");
  EXPECT_EQ(json::read_text<AggregationMetaVerifyInputsV1>(with_neff).value().n_eff, 5u);
}

struct AggregationMetaVerifyInputsRefusalCase {
  std::string input;
  const char* text;
};

// The expected columns count characters of these exact inputs, so any edit of kStatement that
// moves a member also moves them.
const std::vector<AggregationMetaVerifyInputsRefusalCase>& aggregation_meta_verify_inputs_refusal_cases() {
  // With the insertion the text starts {"n_eff":null and the null ends at column 13, the column
  // reported. A null is refused although an absent member would read as 0.
  std::string null_neff(kStatement);
  null_neff.insert(1, R"("n_eff":null,)");
  std::string big_version(kStatement);
  // The 11 characters replaced are "version":2 with its quotes. The new value 4294967296 is 2^32,
  // one more than a u32 holds, and its last digit stands at column 39.
  big_version.replace(big_version.find(R"("version":2)"), 11, R"("version":4294967296)");
  // Built on the first call and kept, so later calls return the same rows. The two short arrays
  // show how the default counts: with six elements the absent seventh, n_eff, is defaulted and the
  // first one really missing is member_commitment_hex at index 7, hence "invalid length 7"; with
  // five elements source_count at index 5 is missing, hence "invalid length 5".
  static const std::vector<AggregationMetaVerifyInputsRefusalCase> cases = {
      {null_neff, "invalid type: unit value, expected u32 at line 1 column 13"},
      {big_version, "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"([2,"c1","k",3,"mean-v1",10])",
       "invalid length 7, expected struct AggregationMetaVerifyInputsV1 with 11 elements at line 1 column "
       "27"},
      {R"([2,"c1","k",3,"mean-v1"])",
       "invalid length 5, expected struct AggregationMetaVerifyInputsV1 with 11 elements at line 1 column "
       "24"},
      {R"({"version":2,"content_id":"c1","corpus_kind":"k","tier":3,"aggregation_algorithm_id":"a",)"
       R"("source_count":1,"member_commitment_hex":"00","noise_floor_descriptor":"nf","sig_ed25519_b64":""})",
       "missing field `sig_ml_dsa_65_b64` at line 1 column 186"},
      {"null", "invalid type: unit value, expected struct AggregationMetaVerifyInputsV1 at line 1 column 4"},
  };
  return cases;
}

class AggregationMetaVerifyInputsRefusal
    : public ::testing::TestWithParam<AggregationMetaVerifyInputsRefusalCase> {};

// Compares the whole refusal text, position included, so a change of wording or of the point where
// the reader stops fails the row.
TEST_P(AggregationMetaVerifyInputsRefusal, Refusals) {
  const AggregationMetaVerifyInputsRefusalCase& c = GetParam();
  EXPECT_EQ(error_of<AggregationMetaVerifyInputsV1>(c.input), c.text) << c.input;
}

// These rows have no name member, so the input text is what row_names gets to tell them apart.
INSTANTIATE_TEST_SUITE_P(Rows, AggregationMetaVerifyInputsRefusal,
                         ::testing::ValuesIn(aggregation_meta_verify_inputs_refusal_cases()),
                         morva::test::row_names(aggregation_meta_verify_inputs_refusal_cases(),
                                                &AggregationMetaVerifyInputsRefusalCase::input));

// 64 hex digits, that is 32 bytes: ab followed by 31 zero bytes. Lower case on purpose, since the
// fixture pairs it with an upper-case spelling.
const std::string kCommitment = "ab" + std::string(62, '0');

// Pastes both arguments into the JSON unescaped, so meta_b64 must not contain a quote or backslash
// and statement must be a complete JSON value. The text before the payload is of fixed length: the
// payload's first character is at column 202, which the columns of the payload table rely on.
std::string provenance(std::string_view meta_b64, std::string_view statement = kStatement) {
  return R"({"aggregate_content_id":"agg-1","source_corpus_kind":"trace","aggregation_level":1,"fan_in":5,)"
         R"("member_commitment":")" +
         kCommitment + R"(","aggregation_meta":")" + std::string(meta_b64) + R"(","verification":)" +
         std::string(statement) + "}";
}

// The expected text is a prefix of the message, not all of it, because the unknown-member refusal
// goes on to list the known names.
struct AggregationProvenancePayloadCase {
  const char* name;
  std::string input;
  std::string expected;
};

// A payload refusal is placed at the closing quote of the base64 string: AQI fills columns 202 to
// 204, so its quote is at 205, and a payload of four characters gives 206. Symbols are reported as
// character codes, 45 for the minus sign and 82 for R. AR== is refused because R stands for 010001
// and its low four bits, which belong to no byte, are not zero; AQ== would give the single byte 1.
const std::vector<AggregationProvenancePayloadCase>& aggregation_provenance_payload_cases() {
  // The last row carries the prefix "invalid argument: " and the others do not: an unknown member
  // is an InvalidArgument, while a payload that does not read is Malformed and shows its text
  // bare.
  static const std::vector<AggregationProvenancePayloadCase> cases = {
      {"three symbols", provenance("AQI"), "decode agg_json: Invalid padding at line 1 column 205"},
      {"two symbols", provenance("AQ"), "decode agg_json: Invalid padding at line 1 column 204"},
      {"the URL-safe alphabet", provenance("-_8="),
       "decode agg_json: Invalid symbol 45, offset 0. at line 1 column 206"},
      {"trailing bits set", provenance("AR=="),
       "decode agg_json: Invalid last symbol 82, offset 1. at line 1 column 206"},
      {"no source corpus kind", R"({"aggregate_content_id":"a"})",
       "decode agg_json: missing field `source_corpus_kind` at line 1 column 28"},
      // A host's argument: a member the record does not name is refused, not dropped.
      {"a member it does not name", R"({"aggregate_content_id":"a","levl":2})",
       "invalid argument: decode agg_json: unknown field `levl`, expected one of "},
  };
  return cases;
}

class AggregationProvenancePayload : public ::testing::TestWithParam<AggregationProvenancePayloadCase> {};

// Every row must be an input that fails to decode, since error() is read without testing the
// result first.
TEST_P(AggregationProvenancePayload, ProvenancePayloadIsStrictBase64) {
  const AggregationProvenancePayloadCase& c = GetParam();
  EXPECT_TRUE(decode_agg_json(c.input).error().message().starts_with(c.expected))
      << decode_agg_json(c.input).error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, AggregationProvenancePayload,
                         ::testing::ValuesIn(aggregation_provenance_payload_cases()),
                         morva::test::row_names(aggregation_provenance_payload_cases(),
                                                &AggregationProvenancePayloadCase::name));

// The accepted side of the payload rules, followed by the record made from the provenance, the
// column limits and the composite's corpus kind.
TEST(Aggregation, ProvenancePayloadIsStrictBase64) {
  // AQID is four symbols without padding and decodes to the bytes 1, 2, 3. The empty string is
  // valid too and gives no bytes.
  const auto meta = decode_agg_json(provenance("AQID"));
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->aggregation_meta, (Bytes{1, 2, 3}));
  EXPECT_EQ(decode_agg_json(provenance("")).value().aggregation_meta, Bytes{});

  // The time is passed through as given, negative values included. The written text has no
  // verification member, because the statement is checked but not stored.
  const AggregationRecordV1 record = aggregation_record_of(*meta, -5);
  EXPECT_EQ(
      json::write_compact(record),
      R"({"aggregate_content_id":"agg-1","source_corpus_kind":"trace","aggregation_level":1,"fan_in":5,)"
      R"("member_commitment":")" +
          kCommitment + R"(","aggregation_meta":"AQID","aggregated_at_unix_ms":-5})");
  // An empty payload is still written as an empty string; the member is not left out.
  EXPECT_NE(json::write_compact(aggregation_record_of(decode_agg_json(provenance("")).value(), 0))
                .find(R"("aggregation_meta":"")"),
            std::string::npos);
  EXPECT_TRUE(rt::round_trips(record));

  // Works on a copy so that the meta decoded above stays as it was. The edits add up: fan_in stays
  // too large when aggregation_level is changed.
  AggregationMetaV1 big = *meta;
  EXPECT_TRUE(check_aggregation_fits_store(big).has_value());
  // This is 2^63, one more than the largest signed 64-bit value, so it is the smallest fan_in that
  // must be refused.
  big.fan_in = 9223372036854775808u;
  EXPECT_EQ(check_aggregation_fits_store(big).error().message(), "invalid argument: fan_in exceeds i64");
  // Both members are now out of range and the refusal names aggregation_level, which fixes the
  // order of the two checks.
  big.aggregation_level = UINT64_MAX;
  EXPECT_EQ(check_aggregation_fits_store(big).error().message(),
            "invalid argument: aggregation_level exceeds i64");
  // The prefix is added even when the kind already has it, so a composite of composites shows its
  // depth.
  EXPECT_EQ(composite_corpus_kind("aggregate:trace"), "aggregate:aggregate:trace");
}

// A provenance and its composite manifest, signed by `aggregator` unless a case says otherwise.
struct Fixture {
  AggregationMetaV1 meta;
  // Only content_id and the two envelope keys are filled in by fixture(); the rest keeps its
  // defaults.
  FountainManifestV1 composite;
};

// Signs the statement as it stands and writes both halves back into it. A later change to a signed
// member makes the signatures stale. The commitment must be 32 bytes of hex here, because value()
// throws otherwise; cases that spoil it therefore edit after signing and do not sign again.
void sign(AggregationMetaV1& meta, const HybridSigner& aggregator) {
  const auto& v = meta.verification;
  // The members are positional. The last four are all taken from u32 values, so swapping two of
  // them would compile and sign a different statement.
  const morva::verify::SignedAggregationMeta form{
      v.content_id,
      v.corpus_kind,
      v.aggregation_algorithm_id,
      v.noise_floor_descriptor,
      morva::hex_decode_array<32>(v.member_commitment_hex).value(),
      v.version,
      v.tier,
      v.source_count,
      v.n_eff};
  const auto pair = aggregator.sign(morva::verify::aggregation_meta_preimage(form));
  meta.verification.sig_ed25519_b64 = morva::base64_encode(pair.classical);
  meta.verification.sig_ml_dsa_65_b64 = morva::base64_encode(pair.pqc);
}

// Builds a pair that passes every admission check, so that a case's edit is the only reason for
// its refusal.
Fixture fixture(const HybridSigner& aggregator) {
  Fixture f;
  f.meta.aggregate_content_id = "agg-1";
  f.meta.source_corpus_kind = "trace";
  f.meta.aggregation_level = 1;
  f.meta.fan_in = 5;
  f.meta.member_commitment = "AB" + std::string(62, '0');  // upper case agrees with the statement's lower
  // In member order: version 2, tier 1, source_count 5 and n_eff 3. The dominance gate holds
  // because twice 3 is 6, not less than 5. The signature texts stay empty until sign() fills them,
  // so this line must come before that call.
  f.meta.verification = {2, "agg-1", "aggregate:trace", 1, "mean-v1", 5, 3, kCommitment, "laplace:1", "", ""};
  sign(f.meta, aggregator);
  f.composite.content_id = "agg-1";
  // Admission takes the keys from the composite's envelope, so both must belong to the signer that
  // signed the statement.
  f.composite.envelope = json::Object{{"pubkey_ed25519", morva::base64_encode(aggregator.ed_public)},
                                      {"pubkey_ml_dsa_65", morva::base64_encode(aggregator.pq_public)}};
  return f;
}

// The aggregator of the admission table and another key, from fixed seeds; made once.
const HybridSigner& table_aggregator() {
  static const HybridSigner signer("aggregator", 0x31);
  return signer;
}
const HybridSigner& other_signer() {
  static const HybridSigner signer("other", 0x32);
  return signer;
}
// For cases that change a signed member but are meant to get past the signature check. The
// "statement changed" row leaves it out to show the refusal that follows.
void resign(Fixture& f) { sign(f.meta, table_aggregator()); }

struct AdmissionCase {
  const char* name;
  // Applied to a freshly signed fixture just before admission.
  std::function<void(Fixture&)> edit;
  // Either "ok", a bare token, or "token: text" when the wording is to be fixed as well.
  std::string expected;
};

// The rows follow the checks in order: commitments agree, keys and signatures decode, the
// commitment is 32 bytes, the signature verifies, the gate holds. An absent Ed25519 key is
// missing_pubkey, but an absent ML-DSA-65 key, like an empty ML-DSA-65 half, is hybrid_required;
// text that is present but not base64 is invalid.
const std::vector<AdmissionCase>& admission_cases() {
  static const std::vector<AdmissionCase> cases = {
      {"admitted", [](Fixture&) {}, "ok"},
      {"commitments differ", [](Fixture& f) { f.meta.member_commitment = "ac" + std::string(62, '0'); },
       "aggregation_meta_member_commitment: aggregation_meta verify: stored member_commitment != signed "
       "\u00a719.7.1 "
       "commitment"},
      {"commitment lengths differ", [](Fixture& f) { f.meta.member_commitment += "0"; },
       "aggregation_meta_member_commitment"},
      {"no ed25519 key", [](Fixture& f) { f.composite.envelope.as_object().erase("pubkey_ed25519"); },
       "aggregation_meta_missing_pubkey: aggregation_meta verify: composite manifest envelope missing "
       "aggregator "
       "pubkey_ed25519"},
      {"no ml-dsa key", [](Fixture& f) { f.composite.envelope.as_object().erase("pubkey_ml_dsa_65"); },
       "aggregation_meta_hybrid_required: aggregation_meta \u00a719.7.1 bound-hybrid verify failed "
       "(PQC-mandatory)"},
      {"ed25519 key not base64",
       [](Fixture& f) { f.composite.envelope.as_object().insert_or_assign("pubkey_ed25519", "A"); },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input (pubkey_ed25519 "
       "base64)"},
      {"ed25519 half not base64", [](Fixture& f) { f.meta.verification.sig_ed25519_b64 = "x"; },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input (sig_ed25519 "
       "base64)"},
      {"key not base64",
       [](Fixture& f) { f.composite.envelope.as_object().insert_or_assign("pubkey_ml_dsa_65", "A"); },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input (pubkey_ml_dsa_65 "
       "base64)"},
      {"empty ml-dsa half", [](Fixture& f) { f.meta.verification.sig_ml_dsa_65_b64.clear(); },
       "aggregation_meta_hybrid_required"},
      {"ml-dsa half not base64", [](Fixture& f) { f.meta.verification.sig_ml_dsa_65_b64 = "x"; },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input (sig_ml_dsa_65 "
       "base64)"},
      {"commitment not hex",
       [](Fixture& f) {
         // Both sides get the same text so that the earlier comparison passes and the hex decoding
         // is reached. No new signature is needed, as this refusal comes before verification.
         f.meta.verification.member_commitment_hex = "zz";
         f.meta.member_commitment = "zz";
       },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input "
       "(member_commitment_hex not hex)"},
      {"commitment of odd length",
       [](Fixture& f) {
         // Three valid hex digits make no whole number of bytes, and that gets the same detail as
         // a non-hex digit.
         f.meta.verification.member_commitment_hex = "abc";
         f.meta.member_commitment = "abc";
       },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input "
       "(member_commitment_hex not hex)"},
      {"commitment not 32 bytes",
       [](Fixture& f) {
         // Valid hex for one byte, so it passes the hex check and is refused for its length, with
         // a detail of its own.
         f.meta.verification.member_commitment_hex = "ab";
         f.meta.member_commitment = "ab";
       },
       "aggregation_meta_invalid: aggregation_meta verify: malformed verification input "
       "(member_commitment_hex not 32 "
       "bytes)"},
      {"statement changed", [](Fixture& f) { f.meta.verification.tier = 2; },
       "aggregation_meta_hybrid_required"},
      {"signed by another key", [](Fixture& f) { sign(f.meta, other_signer()); },
       "aggregation_meta_hybrid_required"},
      {"n_eff half passes",
       [](Fixture& f) {
         // Exactly on the boundary: n_eff stays 3 and half of 6 is 3, which passes.
         f.meta.verification.source_count = 6;
         resign(f);
       },
       "ok"},
      {"n_eff below half",
       [](Fixture& f) {
         // Half of 5 is 2.5 and 2 lies below it. The row also shows that the half is not rounded
         // down, because 2 against a rounded 2 would pass.
         f.meta.verification.n_eff = 2;
         resign(f);
       },
       "aggregation_meta_dominated: aggregation_meta \u00a719.7.1.2 dominance gate: effective source count "
       "below the "
       "noise-floor ratio (n_eff too low, or a version-1 tier with no signed n_eff)"},
      {"version 1",
       [](Fixture& f) {
         // n_eff 3 of 5 would satisfy the ratio, so the version alone causes this refusal.
         f.meta.verification.version = 1;
         resign(f);
       },
       "aggregation_meta_dominated"},
      {"no sources",
       [](Fixture& f) {
         // Any n_eff is at least half of 0, so the ratio would let this through; zero sources need
         // their own check.
         f.meta.verification.source_count = 0;
         resign(f);
       },
       "aggregation_meta_dominated"},
  };
  return cases;
}

class AggregationAdmission : public ::testing::TestWithParam<AdmissionCase> {};

// Each case builds its own fixture, so an edit cannot leak into another row.
TEST_P(AggregationAdmission, AdmissionChecksInOrder) {
  const AdmissionCase& c = GetParam();
  Fixture f = fixture(table_aggregator());
  c.edit(f);
  const auto r = admit_aggregation_meta(f.meta, f.composite);
  // The token alone where the case names only the kind; otherwise "token: text".
  std::string got = "ok";
  // A refusal in a row that expects "ok" ends up here as its token, so the failure output names
  // the check that refused.
  if (!r)
    got = c.expected.find(':') == std::string::npos
              ? std::string(r.error().token())
              : std::string(r.error().token()) + ": " + r.error().text();
  EXPECT_EQ(got, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, AggregationAdmission, ::testing::ValuesIn(admission_cases()),
                         morva::test::row_names(admission_cases(), &AdmissionCase::name));

}  // namespace aggregation_cases
}  // namespace
