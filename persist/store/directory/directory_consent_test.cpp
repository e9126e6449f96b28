// Consent revocations on both backends: which rows count (rule numbers, the dimension prefix in
// exact case, both tiers), newest first with an inclusive `since`, damaged SQLite rows, and one
// deadline pass over stored rows.
#include "base/test_rows.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_consent_cases {

using testing::DualBackends;

struct Side {
  DualBackends& b;
  PostgresBackend* pg;  // null on the SQLite side
  federation::FederationDirectory& dir;

  void exec(const std::string& sql) const {
    if (pg)
      b.pg_exec(sql);
    else
      b.sqlite_exec(sql);
  }
  std::string table(std::string_view name) const { return (pg ? "morvalens." : "") + std::string(name); }

  // One attestation row; `n` makes its uuid and content hash and orders nothing (asserted_at does).
  void attest(int n, std::string by, std::string about, std::string type, std::string dimension,
              std::string asserted_at, std::string rule = "NULL", std::string tier = "federation",
              json::Object signs = {}) const {
    signs.insert_or_assign("dimension", json::Value(dimension));
    const std::string envelope = json::write_compact(json::Value(std::move(signs)));
    exec(fmt::format(
        "INSERT INTO {} (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, "
        "persist_row_hash, withdraws_admission_rule, tier) VALUES ('00000000-0000-4000-8000-{:012}', '{}', "
        "'{}', "
        "'{}', '{}', '{}', {}, 'sig', '{}', '{}', 'h', {}, '{}')",
        table("federation_attestations"), n, by, about, type, asserted_at, envelope,
        pg ? fmt::format("'\\x{:02x}'", n) : fmt::format("x'{:02x}'", n), by, asserted_at, rule, tier));
  }
  void key(const std::string& key_id) const {
    if (pg)
      testing::insert_fixture_key(*pg, key_id);
    else
      testing::insert_fixture_key(b.sqlite(), key_id);
  }
};

void on_both(DualBackends& b, const std::function<void(const Side&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    body(Side{b, nullptr, b.sqlite()});
  }
  PostgresBackend* pg = b.postgres();
  if (pg == nullptr) {
    ASSERT_TRUE(testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
    GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  }
  SCOPED_TRACE("postgres");
  body(Side{b, pg, *pg});
}

std::vector<std::string> ids(const federation::Result<std::vector<records::Attestation>>& listed) {
  if (!listed) return {listed.error().message()};
  std::vector<std::string> out;
  for (const auto& a : *listed) out.push_back(a.attestation_id.substr(a.attestation_id.size() - 2));
  return out;
}

std::string day(int n) { return fmt::format("2026-01-{:02}T00:00:00+00:00", n); }

TEST(ConsentRevocations, WhichRowsCountNewestFirst) {
  DualBackends b;
  on_both(b, [](const Side& s) {
    for (const char* k : {"subj", "tgt"}) s.key(k);
    s.attest(1, "subj", "tgt", "withdraws", "anything", day(1), "1");
    s.attest(2, "subj", "tgt", "withdraws", "anything", day(2), "2");
    s.attest(3, "subj", "tgt", "withdraws", "anything", day(3), "3");
    s.attest(4, "subj", "tgt", "withdraws", "anything", day(4), "4");
    s.attest(5, "subj", "tgt", "consent", "consent:state:revoked:all", day(5));
    s.attest(6, "subj", "tgt", "consent", "consent:state:revoked", day(6), "NULL", "local");
    s.attest(7, "subj", "tgt", "consent", "Consent:State:REVOKED", day(7));  // case differs: not a revocation
    s.attest(8, "subj", "tgt", "consent", "consent:state:granted", day(8));
    s.attest(9, "subj", "tgt", "consent", "xconsent:state:revoked", day(9));
    s.attest(10, "subj", "tgt", "consent", "consent:state:revoke", day(10));

    EXPECT_EQ(ids(s.dir.list_consent_revocations(std::nullopt)),
              (std::vector<std::string>{"06", "05", "04", "03", "02"}));
    const Timestamp since = *parse_rfc3339(day(4));
    EXPECT_EQ(ids(s.dir.list_consent_revocations(since)), (std::vector<std::string>{"06", "05", "04"}));
    EXPECT_EQ(ids(s.dir.list_consent_revocations(*parse_rfc3339(day(11)))), std::vector<std::string>{});

    auto listed = s.dir.list_consent_revocations(since);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)[0].tier, "local");
    EXPECT_EQ((*listed)[2].withdraws_admission_rule, 4);
    EXPECT_EQ((*listed)[2].asserted_at, since);
  });
}

struct DamagedRowCase {
  const char* column;
  std::string sql;
  std::string message;
};

const std::vector<DamagedRowCase>& damaged_row_cases() {
  static const std::vector<DamagedRowCase> cases = [] {
    const std::string prefix = "backend: list_consent_revocations: federation_attestations.";
    return std::vector<DamagedRowCase>{
        {"asserted_at",
         "UPDATE federation_attestations SET asserted_at = 'yesterday' WHERE attestation_type = 'withdraws'",
         prefix + "asserted_at \"yesterday\" does not read as RFC 3339: "},
        {"promoted_at",
         "UPDATE federation_attestations SET asserted_at = '" + day(1) +
             "', promoted_at = '2026-13-01' WHERE "
             "attestation_type = 'withdraws'",
         prefix + "promoted_at \"2026-13-01\" does not read as RFC 3339: "},
        // A row whose envelope does not read might be a revocation: it fails the listing.
        {"attestation_envelope",
         "UPDATE federation_attestations SET promoted_at = NULL; UPDATE federation_attestations SET "
         "attestation_envelope = '{\"dimension\":' WHERE attestation_type = 'scores'",
         prefix + "attestation_envelope \"{\\\"dimension\\\":\" does not read: "},
    };
  }();
  return cases;
}

// Each row on a fresh SQLite store holding one revocation and one other row.
class ConsentRevocationsDamaged : public ::testing::TestWithParam<DamagedRowCase> {};

TEST_P(ConsentRevocationsDamaged, DamagedSqliteRowsNameTheirColumn) {
  const DamagedRowCase& c = GetParam();
  DualBackends b;
  Side s{b, nullptr, b.sqlite()};
  for (const char* k : {"subj", "tgt"}) s.key(k);
  s.attest(1, "subj", "tgt", "withdraws", "anything", day(1), "2");
  s.attest(2, "subj", "tgt", "scores", "other", day(2));
  b.sqlite_exec(c.sql);
  auto listed = b.sqlite().list_consent_revocations(std::nullopt);
  ASSERT_FALSE(listed.has_value()) << c.sql;
  EXPECT_TRUE(listed.error().message().starts_with(c.message)) << listed.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, ConsentRevocationsDamaged, ::testing::ValuesIn(damaged_row_cases()),
                         morva::test::row_names(damaged_row_cases(), &DamagedRowCase::column));

TEST(ConsentRevocations, OneDeadlinePassOverStoredRows) {
  DualBackends b;
  on_both(b, [](const Side& s) {
    for (const char* k : {"subj", "tgt", "mallory"}) s.key(k);
    s.attest(1, "tgt", "tgt", "consent", "consent:deletion_sla:1", day(1));
    s.attest(2, "mallory", "tgt", "consent", "consent:deletion_complete", day(4));  // not the target's word
    s.attest(3, "subj", "tgt", "withdraws", "anything", day(2), "2", "local");
    const Timestamp now = *parse_rfc3339(day(5));
    auto report = s.dir.check_consent_sla(now, Duration::from_secs(86'400));
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(*report, (federation::ConsentSlaReport{1, 1, 1}));
    auto cases = s.dir.list_hard_case_events(std::nullopt, std::nullopt);
    ASSERT_TRUE(cases.has_value()) << cases.error().message();
    std::vector<std::string> case_ids;
    for (const auto& c : *cases) case_ids.push_back(c.event_id);
    EXPECT_EQ(case_ids, (std::vector<std::string>{"consent_sla_breach:tgt:1767312000",
                                                  "consent_revocation_promotion_overdue:tgt:1767312000"}));
  });
}

// What a record's owner did not sign decides no consent: two states no signed time orders are
// never ordered by the dates a relay gave their rows (the one granting least governs), an
// unsigned one orders before every signed one, and a revocation whose subject or time its owner
// did not sign raises no breach about anyone; a deletion done at a time nobody signed cannot show
// it came after the revocation.
TEST(ConsentRevocations, WhatTheOwnerDidNotSignDecidesNoConsent) {
  DualBackends b;
  on_both(b, [](const Side& s) {
    for (const char* k : {"subj", "tgt", "two", "three", "sla", "v", "w"}) s.key(k);
    const auto about = [](const char* subject) {
      return json::Object{{"attested_key_id", json::Value(subject)}};
    };
    const auto signed_at = [](const char* subject, const std::string& at) {
      return json::Object{{"attested_key_id", json::Value(subject)}, {"asserted_at", json::Value(at)}};
    };
    const std::string early = "2001-01-01T00:00:00+00:00", late = "2030-01-01T00:00:00+00:00";
    // Untimed grant and revocation, the relay's dates either way round.
    s.attest(1, "subj", "tgt", "consent", "consent:state:granted", late, "NULL", "federation", about("tgt"));
    s.attest(2, "subj", "tgt", "consent", "consent:state:revoked", early, "NULL", "federation", about("tgt"));
    s.attest(3, "subj", "two", "consent", "consent:state:revoked", late, "NULL", "federation", about("two"));
    s.attest(4, "subj", "two", "consent", "consent:state:granted", early, "NULL", "federation", about("two"));
    // A signed revocation, then an untimed grant the relay dated after it.
    s.attest(5, "subj", "three", "consent", "consent:state:revoked", day(3), "NULL", "federation",
             signed_at("three", day(3)));
    s.attest(6, "subj", "three", "consent", "consent:state:granted", late, "NULL", "federation",
             about("three"));
    const Timestamp at = *parse_rfc3339(day(20));
    for (const char* target : {"tgt", "two", "three"}) {
      SCOPED_TRACE(target);
      auto state = s.dir.consent_state(target, "subj", at);
      ASSERT_TRUE(state.has_value()) << state.error().message();
      EXPECT_EQ(*state, std::optional(federation::ConsentState::Revoked));
    }
    // The signed grant after the signed revocation still governs.
    s.attest(7, "subj", "three", "consent", "consent:state:granted", day(4), "NULL", "federation",
             signed_at("three", day(4)));
    EXPECT_EQ(*s.dir.consent_state("three", "subj", at), std::optional(federation::ConsentState::Granted));

    // The deletion promise of "sla": one day.
    s.attest(10, "sla", "sla", "consent", "consent:deletion_sla:1", day(1));
    // Revocations about it: one naming no subject its owner signed (an older form about v, handed
    // over about sla), one at no signed time; neither is due.
    s.attest(11, "v", "sla", "consent", "consent:state:revoked", day(2));
    s.attest(12, "w", "sla", "consent", "consent:state:revoked", day(2), "NULL", "federation", about("sla"));
    const Timestamp now = *parse_rfc3339(day(9));
    auto quiet = s.dir.check_consent_sla(now, Duration::from_secs(86'400));
    ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
    EXPECT_EQ(quiet->sla_breaches, 0u);
    // One signed whole, with a deletion report at a time nobody signed dated after it: due.
    s.attest(13, "subj", "sla", "consent", "consent:state:revoked", day(2), "NULL", "federation",
             signed_at("sla", day(2)));
    s.attest(14, "sla", "sla", "consent", "consent:deletion_complete", day(5));
    auto due = s.dir.check_consent_sla(now, Duration::from_secs(86'400));
    ASSERT_TRUE(due.has_value()) << due.error().message();
    EXPECT_EQ(due->sla_breaches, 1u);
    // Done at a time its owner signed, after the revocation: kept.
    s.attest(15, "sla", "sla", "consent", "consent:deletion_complete", day(6), "NULL", "federation",
             signed_at("sla", day(6)));
    auto kept = s.dir.check_consent_sla(now, Duration::from_secs(86'400));
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_EQ(kept->sla_breaches, 0u);
  });
}

}  // namespace directory_consent_cases
}  // namespace
}  // namespace morva::persist::store
