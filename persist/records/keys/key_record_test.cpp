/*
 * Pins the JSON forms of the key record, its signed wrapper and the listing filter, cursor and
 * page by comparing exact texts. Many checks go through read_outcome, which gives "ok " and the
 * value written back, or the error text with its position, so one comparison covers reader and
 * writer together. A single pending-key literal is the common starting record, and full_key()
 * extends it for the round trips. The row hash test rests on the same written form, and the page
 * test builds its pages through from_rows. Tables of rows feed the parameterised tests, whose
 * fixtures hold no state.
 */
#include "persist/records/keys/key_record.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

using testing::read_bytes_outcome;
using testing::read_outcome;

// A hybrid-pending key with no roles: only the required members.
constexpr std::string_view kPendingKey =
    R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
    R"("identity_ref":"h","valid_from":"2026-01-02T03:04:05Z","registration_envelope":{"b":1,"a":2},)"
    R"("original_content_hash":"00","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-01-02T03:04:05.120Z","persist_row_hash":""})";

// Starts from the pending key and fills each member that literal leaves out, so that all 18 JSON
// members are written. The array test depends on this, since it looks up every name in the written
// object. An optional member added to KeyRecord needs a value here too.
KeyRecord full_key() {
  KeyRecord k = *json::read_text<KeyRecord>(kPendingKey);
  k.pubkey_ml_dsa_65_base64 = "PQ==";
  k.valid_until = Timestamp::from_unix_seconds(1'900'000'000);
  k.scrub_signature_pqc = "pqsig";
  // The quarter second makes the round trip cover a fractional timestamp, while valid_until above
  // covers whole seconds.
  k.pqc_completed_at = Timestamp::from_unix_millis(1'800'000'000'250);
  k.roles = {"steward", "member"};
  k.attestation_evidence = json::Value(json::Object{{"hardware_type", "tpm"}});
  return k;
}

// The input has its envelope members as b, a and no roles; the output has them as a, b and ends
// with "roles":[]. The optional members that were absent stay absent instead of turning into null,
// which matters because the row hash is taken over this text.
TEST(KeyRecord, PendingKeyIsWrittenBackWithRolesAndWithoutAbsentMembers) {
  EXPECT_EQ(
      read_outcome<KeyRecord>(kPendingKey),
      R"(ok {"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
      R"("identity_ref":"h","valid_from":"2026-01-02T03:04:05Z","registration_envelope":{"a":2,"b":1},)"
      R"("original_content_hash":"00","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
      R"("scrub_timestamp":"2026-01-02T03:04:05.120Z","persist_row_hash":"","roles":[]})");
}

TEST(KeyRecord, FullKeyRoundTripsInObjectAndArrayForm) {
  const KeyRecord k = full_key();
  EXPECT_TRUE(testing::round_trips(k));
  // The array form: the object's values in declaration order.
  const json::Value v = json::to_value(k);
  // These names must follow the declaration order of KeyRecord, because the array form has no
  // names and the reader matches values by index. from_owner is left out since no JSON form
  // carries it.
  const char* keys[] = {"key_id",
                        "pubkey_ed25519_base64",
                        "pubkey_ml_dsa_65_base64",
                        "algorithm",
                        "identity_type",
                        "identity_ref",
                        "valid_from",
                        "valid_until",
                        "registration_envelope",
                        "original_content_hash",
                        "scrub_signature_classical",
                        "scrub_signature_pqc",
                        "scrub_key_id",
                        "scrub_timestamp",
                        "pqc_completed_at",
                        "persist_row_hash",
                        "roles",
                        "attestation_evidence"};
  json::Array arr;
  // Dereferencing the lookup requires each name to be present in the object, which holds because
  // full_key() sets every optional member.
  for (const char* key : keys) arr.push_back(*v.find(key));
  const auto back = json::read_text<KeyRecord>(json::write_compact(json::Value(arr)));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The comparison includes from_owner, which is false on both sides: full_key() never sets it and
  // the reader leaves the default. A record with from_owner set would not come back equal.
  EXPECT_EQ(*back, k);
  const std::string text = json::write_compact(k);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Comparing the expected result directly with k also fails on a read error, so no has_value()
  // check is needed first.
  EXPECT_EQ(json::read_bytes<KeyRecord>(ByteView(bytes, text.size())), k);
}

struct KeyRecordReadingEdgeCasesCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The table sits in a function with local statics, so it is built on first use and does not depend
// on the initialisation order of globals. The test values and the row names both come from this
// one vector.
const std::vector<KeyRecordReadingEdgeCasesCase>& key_record_reading_edge_cases_cases() {
  static const std::string head =
      R"({"key_id":"k","pubkey_ed25519_base64":"A","algorithm":"hybrid","identity_type":"agent",)"
      R"("identity_ref":"r","valid_from":"2026-06-23T03:16:34.499535577+00:00",)";
  // head and tail leave a gap between them for registration_envelope, and tail has no closing
  // brace, so a row can choose the envelope and append further members before closing the object.
  static const std::string tail =
      R"("original_content_hash":"h","scrub_signature_classical":"s","scrub_key_id":"k",)"
      R"("scrub_timestamp":"2026-01-02T03:04:05.120000000Z","persist_row_hash":"")";
  // The columns show when each error is raised. A duplicate is reported at column 22, the end of
  // the second name, before its value is read; a missing member only at the closing brace, column
  // 31. For ["k","A"] index 2 may be absent and is defaulted, then index 3 (algorithm) is
  // required, hence length 3 and not 2. In the first row .120000000 is written as .120, while
  // .499535577 keeps its nine digits.
  static const std::vector<KeyRecordReadingEdgeCasesCase> cases = {
      {"null envelope kept, null evidence dropped, offset converted",
       head + R"("registration_envelope":null,)" + tail + R"(,"attestation_evidence":null})",
       "ok " + head.substr(0, head.find("2026-06")) + R"(2026-06-23T03:16:34.499535577Z",)" +
           R"("registration_envelope":null,"original_content_hash":"h","scrub_signature_classical":"s",)"
           R"("scrub_key_id":"k","scrub_timestamp":"2026-01-02T03:04:05.120Z","persist_row_hash":"","roles":[]})"},
      {"duplicate key_id", R"({"key_id":"a","key_id":"b"})", "duplicate field `key_id` at line 1 column 22"},
      {"unknown member skipped, first missing named", R"({"trust_type":"x","key_id":"a"})",
       "missing field `pubkey_ed25519_base64` at line 1 column 31"},
      {"roles null", head + R"("registration_envelope":{},)" + tail + R"(,"roles":null})",
       "invalid type: unit value, expected a sequence at line 1 column 348"},
      {"not a record", "5", "invalid type: integer `5`, expected struct KeyRecord at line 1 column 1"},
      {"empty array", "[]",
       "invalid length 0, expected struct KeyRecord with 18 elements at line 1 column 2"},
      {"two elements: index 2 is defaulted", R"(["k","A"])",
       "invalid length 3, expected struct KeyRecord with 18 elements at line 1 column 9"},
  };
  return cases;
}

class KeyRecordReadingEdgeCases : public ::testing::TestWithParam<KeyRecordReadingEdgeCasesCase> {};

TEST_P(KeyRecordReadingEdgeCases, ReadingEdgeCases) {
  const KeyRecordReadingEdgeCasesCase& c = GetParam();
  EXPECT_EQ(read_outcome<KeyRecord>(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyRecordReadingEdgeCases,
                         ::testing::ValuesIn(key_record_reading_edge_cases_cases()),
                         morva::test::row_names(key_record_reading_edge_cases_cases(),
                                                &KeyRecordReadingEdgeCasesCase::name));

// Indexes 0 to 14 are not enough because index 15, persist_row_hash, is required. With sixteen
// values the reader fills in roles and attestation_evidence, the only two members that may be left
// off the end.
TEST(KeyRecord, ArrayFormLengths) {
  const std::string first15 =
      R"("k","A",null,"hybrid","agent","r","2026-01-02T03:04:05Z",null,{},"h","s",null,"k","2026-01-02T03:04:05Z",null)";
  EXPECT_EQ(read_outcome<KeyRecord>("[" + first15 + "]"),
            "invalid length 15, expected struct KeyRecord with 18 elements at line 1 column 111");
  const auto sixteen = json::read_text<KeyRecord>("[" + first15 + R"(,"h"])");
  ASSERT_TRUE(sixteen.has_value()) << sixteen.error().text();
  EXPECT_TRUE(sixteen->roles.empty());
  EXPECT_FALSE(sixteen->attestation_evidence.has_value());
  // With all 18 values read, the character after the next comma decides the error: a further value
  // gives "trailing characters", a closing bracket gives "trailing comma". Both stand at column
  // 124.
  EXPECT_EQ(read_outcome<KeyRecord>("[" + first15 + R"(,"h",[],null,1])"),
            "trailing characters at line 1 column 124");
  EXPECT_EQ(read_outcome<KeyRecord>("[" + first15 + R"(,"h",[],null,])"),
            "trailing comma at line 1 column 124");
}

TEST(KeyRecord, RowHashCoversTheWrittenFormOnly) {
  KeyRecord k = *json::read_text<KeyRecord>(kPendingKey);
  const std::string h = *compute_row_hash(k);
  // 64 characters is the length of a 32-byte digest in hex.
  EXPECT_EQ(h.size(), 64u);
  k.persist_row_hash = h;  // a record carrying its own hash hashes the same
  EXPECT_EQ(*compute_row_hash(k), h);
  // The same instant read with an offset and nine fraction digits is hashed in the Z form.
  KeyRecord offset =
      *json::read_text<KeyRecord>(std::string(kPendingKey)
                                      .replace(std::string(kPendingKey).find("2026-01-02T03:04:05.120Z"), 24,
                                               "2026-01-02T04:04:05.120000000+01:00"));
  // 04:04:05.120000000+01:00 is 03:04:05.120Z, so both records are written alike. The replaced
  // text is the 24 characters of scrub_timestamp; valid_from has no fraction and does not match
  // the search.
  EXPECT_EQ(*compute_row_hash(offset), h);
  // k still carries its own hash here, which was shown above to have no effect, so the changed
  // hash comes from roles alone.
  k.roles = {"steward"};
  EXPECT_NE(*compute_row_hash(k), h);
}

// The object form has an extra member to show that unknown names are skipped in the wrapper as
// well as in the record.
TEST(SignedKeyRecord, ObjectAndArrayFormsReadAlike) {
  const std::string obj = std::string(R"({"record":)") + std::string(kPendingKey) + R"(,"extra":1})";
  const std::string arr = "[" + std::string(kPendingKey) + "]";
  EXPECT_EQ(json::read_text<SignedKeyRecord>(obj), json::read_text<SignedKeyRecord>(arr));
  EXPECT_EQ(read_outcome<SignedKeyRecord>("{}"), "missing field `record` at line 1 column 2");
  EXPECT_EQ(read_outcome<SignedKeyRecord>("[]"),
            "invalid length 0, expected struct SignedKeyRecord with 1 element at line 1 column 2");
  EXPECT_EQ(read_outcome<SignedKeyRecord>(R"({"record":null})"),
            "invalid type: unit value, expected struct KeyRecord at line 1 column 14");
  // The list mixes both forms, and the "ok " prefix shows that each element was read.
  EXPECT_EQ(read_outcome<std::vector<SignedKeyRecord>>("[" + obj + "," + arr + "]").substr(0, 3), "ok ");
}

// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. Column 15 is the
// closing quote, counted in bytes, and the error comes before any missing member of the record
// could be reported.
TEST(KeyRecord, ListByteReaderRefusesBadUtf8) {
  const std::string bad = "[{\"key_id\":\"\xC3\x28\"}]";
  EXPECT_EQ(read_bytes_outcome<std::vector<KeyRecord>>(bad),
            "invalid unicode code point at line 1 column 15");
}

// Although every filter member is optional, the array form needs the first four positions, with
// null for no restriction; three values end in an error at the closing bracket. The booleans row
// shows that false is kept as a restriction of its own and is not dropped like an absent member.
const std::vector<testing::OutcomeCase>& federation_key_filter_forms_cases() {
  static const std::vector<testing::OutcomeCase> cases = {
      {"empty object restricts nothing", read_outcome<FederationKeyFilter>, "{}", "ok {}"},
      {"booleans", read_outcome<FederationKeyFilter>, R"({"revoked":false,"pqc_completed":true})",
       R"(ok {"revoked":false,"pqc_completed":true})"},
      {"array without cohort_scope", read_outcome<FederationKeyFilter>, R"([null,"hybrid",null,null])",
       R"(ok {"algorithm":"hybrid"})"},
      {"array of three", read_outcome<FederationKeyFilter>, "[null,null,null]",
       "invalid length 3, expected struct FederationKeyFilter with 5 elements at line 1 column 16"},
      {"boolean as text", read_outcome<FederationKeyFilter>, R"({"revoked":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
      {"not a record", read_outcome<FederationKeyFilter>, "true",
       "invalid type: boolean `true`, expected struct FederationKeyFilter at line 1 column 4"},
  };
  return cases;
}

class FederationKeyFilterForms : public ::testing::TestWithParam<testing::OutcomeCase> {};

TEST_P(FederationKeyFilterForms, Forms) {
  const testing::OutcomeCase& c = GetParam();
  // Each row brings its own reader function, so this body does not name the record type.
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FederationKeyFilterForms,
                         ::testing::ValuesIn(federation_key_filter_forms_cases()),
                         morva::test::row_names(federation_key_filter_forms_cases(),
                                                &testing::OutcomeCase::name));

// The input has its members out of order, a space in place of the T and an offset: 03:04:05+01:00
// is written as 02:04:05Z, in declaration order.
TEST(FederationKeyCursor, ReadsAnyVersionAndWritesInOrder) {
  EXPECT_EQ(read_outcome<FederationKeyCursor>(
                R"({"last_key_id":"k","version":"v2","last_valid_from":"2026-01-02 03:04:05+01:00"})"),
            R"(ok {"version":"v2","last_valid_from":"2026-01-02T02:04:05Z","last_key_id":"k"})");
  EXPECT_EQ(read_outcome<FederationKeyCursor>(R"({"version":"v1","last_valid_from":"2026-01-02T03:04:05Z"})"),
            "missing field `last_key_id` at line 1 column 57");
  EXPECT_EQ(read_outcome<FederationKeyCursor>(R"(["v1","2026-01-02T03:04:05Z"])"),
            "invalid length 2, expected struct FederationKeyCursor with 3 elements at line 1 column 29");
  // Reading succeeds for "v2", which leaves the refusal to the caller: it tests is_v1() and can
  // use the message checked below.
  const auto v2 = *json::read_text<FederationKeyCursor>(R"(["v2","2026-01-02T03:04:05Z","k"])");
  EXPECT_FALSE(v2.is_v1());
  EXPECT_EQ(v2.unsupported_version_message(), "FederationKeyCursor version v2 unsupported; v1 only");
}

// One row for a limit of 2 is a short page and ends the listing with a null cursor; two rows fill
// it and get a cursor.
TEST(FederationKeyListPage, CursorOnlyOnAFullPage) {
  KeyRecord a = *json::read_text<KeyRecord>(kPendingKey);
  KeyRecord b = a;
  b.key_id = "k0";
  const auto short_page = FederationKeyListPage::from_rows({a}, 2);
  // 19 is the length of "next_cursor":null} with its quotes and the closing brace, so only the end
  // of the text is compared.
  EXPECT_EQ(json::write_compact(short_page).substr(json::write_compact(short_page).size() - 19),
            R"("next_cursor":null})");
  const auto full = FederationKeyListPage::from_rows({a, b}, 2);
  const std::string text = json::write_compact(full);
  // The cursor names k0, the last row by position, although k1 is the greater id: from_rows relies
  // on the order it is given and does not sort.
  EXPECT_NE(
      text.find(
          R"("next_cursor":{"version":"v1","last_valid_from":"2026-01-02T03:04:05Z","last_key_id":"k0"})"),
      std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix check that items comes
  // first and keeps its row order.
  EXPECT_EQ(text.rfind(R"({"items":[{"key_id":"k1")", 0), 0u);
  EXPECT_TRUE(testing::round_trips(full));
}

}  // namespace
}  // namespace morva::persist::records
