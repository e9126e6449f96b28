// The SQLite decoders' time columns on literal rows: a good time reads as its instant, a NULL
// optional time as none, and a damaged one (text that is no RFC 3339 instant, SQLite's own
// CURRENT_TIMESTAMP form) fails naming its table, column and select-list position.
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include "base/test_rows.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_community_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_occurrence_rows.hpp"
#include "persist/store/sqlite/sqlite_revocation_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {
namespace sqlite_stored_time_cases {

// Runs two tables of cases through parameterized tests, then checks a leap second alone. The
// decoder table pairs a SELECT of literals with the row decoder under test; the test splices a
// good, a damaged or a NULL time into that SELECT, steps it on an in-memory database and compares
// the decoded time or the error text. The parse table calls sqlite_parse_stored_time directly,
// without a database. GOOD and the damaged times carry their own SQL quotes because they are
// pasted into the statement as they stand.
constexpr std::string_view GOOD = "'2026-01-02T03:04:05+00:00'";

// The decoded record's time under test, or the decoder's error text.
using Decode = std::function<std::expected<std::optional<Timestamp>, std::string>(const SqliteStatement&)>;

// Wraps a row decoder and a pointer to the record's time member into one Decode, so that decoders
// returning different record types fit in one table. A required Timestamp and an optional one both
// convert to optional<Timestamp>; an empty optional stays empty, which the NULL check relies on.
// Of an error only the message is kept.
template <class F, class Field>
Decode decoder(F f, Field field) {
  return [f, field](const SqliteStatement& stmt) -> std::expected<std::optional<Timestamp>, std::string> {
    auto r = f(stmt);
    if (!r) return std::unexpected(r.error().message);
    return std::optional<Timestamp>((*r).*field);
  };
}

// One decoder with the row it is fed. Only the spliced time varies between runs, so the row's
// other values must be ones the decoder accepts, or the good run fails too.
struct Case {
  const char* name;
  std::string select;  // "{}" stands for the time column under test
  Decode decode;
  const char* column;  // "table.column"
  // Written by hand and compared as a number within the error text. For the key row it is 6:
  // valid_from is the seventh column, counted from 0.
  int position;
  bool optional = false;  // the time may be NULL
};

// Starts right after the value of effective_at, so the text before it must end with that value:
// GOOD where another column is under test, {} where effective_at itself is.
const std::string REVOCATION_TAIL =
    " AS effective_at, 'r' AS reason, '[]' AS witness_set, 'h' AS persist_row_hash";

const std::vector<Case>& decoder_cases() {
  // These rows are fmt format strings: the single {} takes the time, while '{{}}' comes out as the
  // literal '{}', an empty JSON object. Undoubled braces there would count as a further
  // placeholder and formatting would fail.
  const std::string key_row =
      "SELECT 'k' AS key_id, 'pk' AS pubkey_ed25519_base64, NULL AS pubkey_ml_dsa_65_base64, 'hybrid' AS "
      "algorithm, "
      "'node' AS identity_type, 'ref' AS identity_ref, {} AS valid_from, NULL AS valid_until, "
      "'{{}}' AS registration_envelope, x'00' AS original_content_hash, 's' AS scrub_signature_classical, "
      "NULL AS scrub_signature_pqc, 'k' AS scrub_key_id, '2026-01-02T03:04:05Z' AS scrub_timestamp, "
      "NULL AS pqc_completed_at, 'h' AS persist_row_hash";
  const std::string revocation_row =
      "SELECT 'id' AS revocation_id, 'a' AS revoked_key_id, 'b' AS revoking_key_id, NULL AS reason, "
      "'2026-01-02T03:04:05Z' AS revoked_at, {} AS effective_at, '{{}}' AS revocation_envelope, "
      "x'00' AS original_content_hash, 's' AS scrub_signature_classical, NULL AS scrub_signature_pqc, "
      "'b' AS scrub_key_id, '2026-01-02T03:04:05Z' AS scrub_timestamp, NULL AS pqc_completed_at, "
      "'eu' AS observed_region, 'h' AS persist_row_hash";
  const std::string attestation_row =
      "SELECT 'id' AS attestation_id, 'a' AS attesting_key_id, 'b' AS attested_key_id, 't' AS "
      "attestation_type, "
      "NULL AS weight, '2026-01-02T03:04:05Z' AS asserted_at, {} AS expires_at, '{{}}' AS "
      "attestation_envelope, "
      "x'00' AS original_content_hash, 's' AS scrub_signature_classical, NULL AS scrub_signature_pqc, "
      "'a' AS scrub_key_id, '2026-01-02T03:04:05Z' AS scrub_timestamp, NULL AS pqc_completed_at, "
      "'h' AS persist_row_hash, '[]' AS subject_key_ids, NULL AS withdraws_admission_rule, "
      "'self' AS cohort_scope, 'local' AS tier, NULL AS promoted_at";
  // Built on the first call and returned by reference, so the values and the names given to
  // INSTANTIATE_TEST_SUITE_P come from the same rows in the same order.
  static const std::vector<Case> cases = {
      {"key", key_row, decoder(sqlite_row_to_key_record, &records::KeyRecord::valid_from),
       "federation_keys.valid_from", 6},
      {"revocation", revocation_row, decoder(sqlite_row_to_revocation, &records::Revocation::effective_at),
       "federation_revocations.effective_at", 5},
      {"attestation", attestation_row, decoder(sqlite_row_to_attestation, &records::Attestation::expires_at),
       "federation_attestations.expires_at", 6, true},
      {"occurrence",
       "SELECT 'i' AS identity_key_id, 'o' AS occurrence_key_id, 'phone' AS device_class, "
       "NULL AS hardware_attestation, '2026-01-02T03:04:05Z' AS asserted_at, {} AS valid_until, "
       "'h' AS persist_row_hash, NULL AS pubkey_x25519_base64, NULL AS pubkey_ml_kem_768_base64",
       decoder(sqlite_row_to_identity_occurrence, &records::IdentityOccurrence::valid_until),
       "federation_identity_occurrences.valid_until", 5, true},
      {"family",
       "SELECT 1 AS version, 'f' AS family_key_id, 'n' AS family_name, '[]' AS members, {} AS founded_at, "
       "'p' AS consensus_protocol, 0 AS consensus_protocol_entrenched, 'h' AS persist_row_hash",
       decoder(sqlite_row_to_family, &records::Family::founded_at), "federation_families.founded_at", 3},
      {"community",
       "SELECT 'c' AS community_key_id, 'n' AS community_name, '[]' AS members, {} AS founded_at, "
       "'p' AS consensus_protocol, NULL AS policy_blob, 'h' AS persist_row_hash",
       decoder(sqlite_row_to_community, &records::Community::founded_at), "federation_communities.founded_at",
       3},
      {"family revocation",
       "SELECT 'f' AS family_key_id, 'm' AS removed_identity_key_id, {} AS removed_at, " + std::string(GOOD) +
           REVOCATION_TAIL,
       decoder(sqlite_row_to_family_membership_revocation, &records::FamilyMembershipRevocation::removed_at),
       "federation_family_membership_revocations.removed_at", 2},
      {"community revocation",
       "SELECT 'c' AS community_key_id, 'm' AS removed_identity_key_id, " + std::string(GOOD) +
           " AS removed_at, {}" + REVOCATION_TAIL,
       decoder(sqlite_row_to_community_membership_revocation,
               &records::CommunityMembershipRevocation::effective_at),
       "federation_community_membership_revocations.effective_at", 3},
      {"occurrence revocation",
       "SELECT 'i' AS identity_key_id, 'o' AS occurrence_key_id, {} AS revoked_at, " + std::string(GOOD) +
           REVOCATION_TAIL,
       decoder(sqlite_row_to_identity_occurrence_revocation,
               &records::IdentityOccurrenceRevocation::revoked_at),
       "federation_identity_occurrence_revocations.revoked_at", 2},
  };
  return cases;
}

class SqliteStoredTimeDecoders : public ::testing::TestWithParam<Case> {};

TEST_P(SqliteStoredTimeDecoders, RefuseDamagedTimes) {
  const Case& c = GetParam();
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // The instant GOOD spells, 2026-01-02T03:04:05Z, given in unix seconds so that the expected
  // value does not pass through the parser being tested.
  const Timestamp good = Timestamp::from_unix(1'767'323'045, 0).value();
  // The select is known only at run time, hence fmt::runtime. The row must be stepped to before
  // decoding. The result owns its time or its error string, so it outlives the statement, which
  // ends with the lambda.
  auto run = [&](std::string_view time) {
    auto stmt = db->prepare(fmt::format(fmt::runtime(c.select), time));
    EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
    EXPECT_TRUE(stmt->step().value_or(false));
    return c.decode(*stmt);
  };
  auto ok = run(GOOD);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, std::optional<Timestamp>(good));
  for (std::string_view damaged : {"'not a time'", "'2026-01-02 03:04:05'", "''"}) {
    auto refused = run(damaged);
    ASSERT_FALSE(refused.has_value()) << damaged;
    // The SQL quotes are cut off, since the message shows the stored text and not the literal:
    // 'not a time' in the key row gives index 6, then federation_keys.valid_from "not a time" does
    // not read. Only the start is compared, which leaves the parser's own message free to change.
    const std::string expected =
        fmt::format("Conversion error from type Text at index: {}, {} \"{}\" does not read", c.position,
                    c.column, damaged.substr(1, damaged.size() - 2));
    EXPECT_TRUE(refused.error().starts_with(expected)) << refused.error();
  }
  if (!c.optional) return;
  // An optional time may be NULL.
  auto none = run("NULL");
  // Two levels are checked: the decode succeeded, and the optional inside it is empty. A decoder
  // that refused NULL would fail here, one that made up a time on the next line.
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteStoredTimeDecoders, ::testing::ValuesIn(decoder_cases()),
                         morva::test::row_names(decoder_cases(), &Case::name));

// The one reading of a stored time: RFC 3339 with T, t or a blank between date and time, an
// offset that is Z, z or a sign (also U+2212) with hh:mm; anything else is refused (never now).
struct ParseCase {
  std::string text;
  // An empty instant means that the text must be refused.
  std::optional<std::pair<std::int64_t, std::uint32_t>> instant;  // unix seconds, nanoseconds
};

constexpr std::int64_t BASE = 1'893'553'445;  // 2030-01-02T03:04:05Z

const std::vector<ParseCase>& parse_cases() {
  const std::int64_t base = BASE;
  // Offsets are subtracted: 03:04:05+02:00 is 01:04:05Z, so base - 7200, and 05:04:05 with a minus
  // sign and 02:00 is 07:04:05Z, four hours after base. 00:30:00+01:00 falls on the day before, at
  // 23:30:00Z: back 11045 seconds to midnight, then 1800 more. Digits past the ninth are cut, not
  // rounded, so .123456789987 gives 123456789 nanoseconds. The U+2212 literal is split in two
  // because a hex escape would otherwise take in the digits 02 that follow it.
  static const std::vector<ParseCase> cases = {
      {"2030-01-02T03:04:05Z", std::pair{base, 0u}},
      {"2030-01-02t03:04:05z", std::pair{base, 0u}},
      {"2030-01-02 03:04:05+00:00", std::pair{base, 0u}},
      {"2030-01-02T03:04:05+02:00", std::pair{base - 7200, 0u}},
      {"2030-01-02T05:04:05\xE2\x88\x92"
       "02:00",
       std::pair{base + 4 * 3600, 0u}},  // U+2212 as the sign
      {"2030-01-02T00:30:00+01:00", std::pair{base - (3 * 3600 + 4 * 60 + 5) - 1800, 0u}},
      {"2030-01-02T03:04:05.123456789987Z", std::pair{base, 123'456'789u}},
      {"2030-01-02T03:04:05.5Z", std::pair{base, 500'000'000u}},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02 03:04:05", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2030-01-02T24:00:00Z", std::nullopt},
      {"2030-01-02T03:04:05+24:00", std::nullopt},
      {"2030-01-02T03:04:05+0200", std::nullopt},
      {"2030-01-02T03:04:05Z ", std::nullopt},
      {"", std::nullopt},
      {"2030-01-02", std::nullopt},
  };
  return cases;
}

class SqliteStoredTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SqliteStoredTimeParse, ParseRule) {
  const ParseCase& c = GetParam();
  // The names "t" and "c" give the prefix "t.c " expected of a refusal. The reading is left at its
  // strict default, the one the column reads use.
  auto t = sqlite_parse_stored_time(c.text, "t", "c");
  if (!c.instant) {
    EXPECT_FALSE(t.has_value());
    // EXPECT_FALSE does not end the test, so error() is guarded: it may be called only when there
    // is no value.
    if (!t) {
      EXPECT_TRUE(t.error().message.starts_with("t.c ")) << t.error().message;
    }
    return;
  }
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->unix_seconds(), c.instant->first);
  EXPECT_EQ(t->subsec_nanos(), c.instant->second);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteStoredTimeParse, ::testing::ValuesIn(parse_cases()),
                         morva::test::row_names(parse_cases(), &ParseCase::text));

TEST(SqliteStoredTime, LeapSecond) {
  // A leap second reads, after second 59 of its minute.
  auto leap = sqlite_parse_stored_time("2030-06-30T23:59:60Z", "t", "c");
  // The comparison is strict, so a parser that folded second 60 into 59 would give two equal
  // instants and fail.
  auto before = sqlite_parse_stored_time("2030-06-30T23:59:59Z", "t", "c");
  ASSERT_TRUE(leap.has_value() && before.has_value());
  EXPECT_LT(*before, *leap);
}

}  // namespace sqlite_stored_time_cases
}  // namespace
}  // namespace morva::persist::store
