/*
 * Pins the text that goes into a row hash, and the hash itself, for key records and attestations.
 * The tests parse a fixed JSON record, in some cases change one field, and then check either the
 * canonical text or the digest from compute_row_hash. The text comes from a local helper that
 * repeats the steps of row_hash_of_value up to the digest, so a change to those steps has to be
 * made in both places.
 */
#include "persist/records/attestations/row_hash.hpp"

#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morva::persist::records {
namespace {

// The text the hash is taken over: the value form without its top-level persist_row_hash.
template <class T>
std::string canonical_text(const T& record) {
  json::Value v = json::to_value(record);
  // There is no is_object check here, unlike in row_hash_of_value, so the helper fits only records
  // whose value form is a JSON object.
  v.as_object().erase("persist_row_hash");
  std::string out;
  json::write_canonical_json(out, v);
  return out;
}

// Base row for the attestation tests. It has two persist_row_hash members, "stale" at the top and
// "inner" in the envelope, so a test can tell which one was dropped. It has no weight, which the
// weight test relies on.
Attestation attestation() {
  return *json::read_text<Attestation>(
      R"({"attestation_id":"a","attesting_key_id":"k","attested_key_id":"k","attestation_type":"t",)"
      R"("asserted_at":"2026-01-02T03:04:05Z","attestation_envelope":{"n":1.50,"persist_row_hash":"inner"},)"
      R"("original_content_hash":"","scrub_signature_classical":"","scrub_key_id":"k",)"
      R"("scrub_timestamp":"2026-01-02T03:04:05Z","persist_row_hash":"stale"})");
}

TEST(RowHash, KnownKeyRecordHash) {
  const KeyRecord k = *json::read_text<KeyRecord>(
      R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
      R"("identity_ref":"h","valid_from":"2026-01-02T03:04:05Z","registration_envelope":{"b":1,"a":2},)"
      R"("original_content_hash":"00","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
      R"("scrub_timestamp":"2026-01-02T03:04:05.120Z","persist_row_hash":"anything"})");
  // The input lists its members in another order, and sorting also reaches into the envelope,
  // where b, a becomes a, b. The input has no roles, yet the text carries an empty array for it.
  EXPECT_EQ(
      canonical_text(k),
      R"({"algorithm":"hybrid","identity_ref":"h","identity_type":"agent","key_id":"k1",)"
      R"("original_content_hash":"00","pubkey_ed25519_base64":"AAAA","registration_envelope":{"a":2,"b":1},)"
      R"("roles":[],"scrub_key_id":"k1","scrub_signature_classical":"sig",)"
      R"("scrub_timestamp":"2026-01-02T03:04:05.120Z","valid_from":"2026-01-02T03:04:05Z"})");
  // SHA-256 of the text above, computed independently.
  EXPECT_EQ(*compute_row_hash(k), "dd7b67a573af0dbc0d3b9277b7f088d129d03a35ee7a6ed989dd3ed13557b114");
}

TEST(RowHash, OnlyTheTopLevelHashMemberIsDropped) {
  Attestation a = attestation();
  const std::string text = canonical_text(a);
  EXPECT_NE(text.find(R"("attestation_envelope":{"n":1.50,"persist_row_hash":"inner"},"attestation_id")"),
            std::string::npos);
  EXPECT_EQ(text.find("stale"), std::string::npos);
  const std::string h = *compute_row_hash(a);
  // The envelope's member is content like any other, so a new value there must give a new hash.
  a.attestation_envelope.as_object().insert_or_assign("persist_row_hash", "other");
  EXPECT_NE(*compute_row_hash(a), h);
  // Held number text reaches the hash: 1.50 and 1.5 differ.
  Attestation b = attestation();
  b.attestation_envelope.as_object().insert_or_assign("n", json::Value::number_text("1.5"));
  EXPECT_NE(*compute_row_hash(b), *compute_row_hash(attestation()));
}

TEST(RowHash, MemberOrderIsByBytes) {
  const std::string text = canonical_text(attestation());
  // The quotes and the colon tie the match to a whole member name, so a value or a longer name is
  // not found instead.
  const auto pos = [&](std::string_view m) { return text.find("\"" + std::string(m) + "\":"); };
  // The first differing byte decides: 'k' before 's', then 's' before 't', then 'e' before 'i'.
  EXPECT_LT(pos("scrub_key_id"), pos("scrub_signature_classical"));
  EXPECT_LT(pos("scrub_signature_classical"), pos("scrub_timestamp"));
  EXPECT_LT(pos("attestation_envelope"), pos("attestation_id"));
}

TEST(RowHash, WeightAndTimestampTexts) {
  struct Case {
    std::optional<double> weight;
    const char* expected;
  };
  // 1.0 keeps its ".0", and exponents are written without zero padding. NaN has no JSON number
  // form, but the weight is set, so the member stays and reads null.
  const Case weights[] = {{1.0, R"("weight":1.0)"},
                          {0.25, R"("weight":0.25)"},
                          {1e16, R"("weight":1e+16)"},
                          {1e-6, R"("weight":1e-6)"},
                          {std::nan(""), R"("weight":null)"}};
  for (const Case& c : weights) {
    Attestation a = attestation();
    a.weight = c.weight;
    EXPECT_NE(canonical_text(a).find(c.expected), std::string::npos) << c.expected;
  }
  // An unset weight leaves the member out altogether, unlike the NaN case above.
  EXPECT_EQ(canonical_text(attestation()).find("weight"), std::string::npos);

  // The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 250'000'000 ns
  // is .250, 1'000 ns is .000001 and 7 ns needs all nine digits.
  const std::pair<std::uint32_t, const char*> fractions[] = {
      {0, R"("asserted_at":"2026-01-02T03:04:05Z")"},
      {250'000'000, R"("asserted_at":"2026-01-02T03:04:05.250Z")"},
      {1'000, R"("asserted_at":"2026-01-02T03:04:05.000001Z")"},
      {7, R"("asserted_at":"2026-01-02T03:04:05.000000007Z")"}};
  for (const auto& [nanos, expected] : fractions) {
    Attestation a = attestation();
    a.asserted_at = *Timestamp::from_unix(a.asserted_at.unix_seconds(), nanos);
    EXPECT_NE(canonical_text(a).find(expected), std::string::npos) << expected;
  }
}

TEST(RowHash, NonAsciiIsEscapedInTheHashedTextOnly) {
  Attestation a = attestation();
  // Covers a two-byte character, DEL (0x7F), which is escaped although it is ASCII, and U+1F600,
  // which lies beyond 16 bits and so becomes the surrogate pair d83d de00. The slash stays as it
  // is.
  a.attestation_type = "caf\xC3\xA9/\x7F\xF0\x9F\x98\x80";
  EXPECT_NE(canonical_text(a).find(R"("attestation_type":"caf\u00e9/\u007f\ud83d\ude00")"),
            std::string::npos);
  // write_compact leaves the same characters as raw bytes, so its output cannot stand in for the
  // hashed text.
  EXPECT_NE(json::write_compact(a).find("\"attestation_type\":\"caf\xC3\xA9/\x7F\xF0\x9F\x98\x80\""),
            std::string::npos);
}

TEST(RowHash, HashIsLowerCaseHexOfLength64AndStable) {
  const std::string h = *compute_row_hash(attestation());
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(row_hash_of_value(json::Value(json::Object{{"persist_row_hash", "x"}})),
            row_hash_of_value(json::Value(json::Object{})));
}

}  // namespace
}  // namespace morva::persist::records
