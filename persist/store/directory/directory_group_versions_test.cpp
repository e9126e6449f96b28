// Versioned groups on both backends: supersedes of every cohort with their history, chain and
// point-in-time reads, the refusals, stored damage named by table and column, and two supersedes
// of one version racing.
#include "base/test_rows.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_group_versions_cases {

using federation::Result;
using records::CohortKind;
using records::Community;
using records::Family;
using records::GroupVersion;
using testing::DualBackends;
namespace fed = records::federation;

const Timestamp T0 = Timestamp::from_unix_millis(1'700'000'000'250);

Family family(std::vector<std::string> members, std::string protocol = "quorum:2/3") {
  Family f{"grp", "household", {}, T0, std::move(protocol), true, "caller-hash"};
  for (auto& m : members) f.members.push_back({std::move(m), T0, std::string("founder")});
  return f;
}

Community community(std::vector<std::string> members, std::string protocol = "quorum:2/3") {
  Community c{"grp",
              "club",
              {},
              T0,
              std::move(protocol),
              json::Value(json::Object{{"tier", json::Value("a")}}),
              "caller-hash"};
  for (auto& m : members) c.members.push_back({std::move(m), T0, std::nullopt});
  return c;
}

// One cohort's live group as the three typed operations see it.
struct CohortCase {
  CohortKind cohort;
  std::function<Result<void>(federation::FederationDirectory&, std::vector<std::string>)> put;
  std::function<Result<std::uint32_t>(federation::FederationDirectory&, std::vector<std::string>, std::string,
                                      std::optional<json::Value>)>
      supersede;
  // The record as stored (hash recomputed), as JSON.
  std::function<json::Value(std::vector<std::string>, std::string)> stored;
};

template <class Record>
json::Value stored_form(Record record) {
  record.persist_row_hash = *records::compute_row_hash(record);
  return json::to_value(record);
}

std::vector<CohortCase> make_cohort_cases() {
  auto put_family = [](federation::FederationDirectory& d, std::vector<std::string> m) {
    return d.put_family(family(std::move(m)));
  };
  auto put_community = [](federation::FederationDirectory& d, std::vector<std::string> m) {
    return d.put_community(community(std::move(m)));
  };
  return {
      {CohortKind::family, put_family,
       [](auto& d, auto m, auto p, auto a) {
         return d.supersede_family(family(std::move(m), std::move(p)), std::move(a));
       },
       [](auto m, auto p) { return stored_form(family(std::move(m), std::move(p))); }},
      {CohortKind::community, put_community,
       [](auto& d, auto m, auto p, auto a) {
         return d.supersede_community(community(std::move(m), std::move(p)), std::move(a));
       },
       [](auto m, auto p) { return stored_form(community(std::move(m), std::move(p))); }},
      {CohortKind::affiliations, put_community,
       [](auto& d, auto m, auto p, auto a) {
         return d.supersede_affiliations(community(std::move(m), std::move(p)), std::move(a));
       },
       [](auto m, auto p) { return stored_form(community(std::move(m), std::move(p))); }},
  };
}

using BackendBody = std::function<void(federation::FederationDirectory&, bool postgres)>;

// Runs `body` on SQLite, then on Postgres when a test cluster is configured; the group key is
// registered on each, and `seed` run there, when `fresh(&backend)` says it has none yet.
void on_both(
    DualBackends& b, const BackendBody& body,
    const std::function<bool(const void*)>& fresh = [](const void*) { return true; },
    const BackendBody& seed = nullptr) {
  const auto prepare = [&](auto& backend, bool postgres) {
    if (!fresh(&backend)) return;
    testing::insert_fixture_key(backend, "grp");
    if (seed) seed(backend, postgres);
  };
  {
    SCOPED_TRACE("sqlite");
    prepare(b.sqlite(), false);
    body(b.sqlite(), false);
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  prepare(*pg, true);
  body(*pg, true);
}

class GroupVersionsTest : public ::testing::Test {
 protected:
  void on_both(const std::function<void(federation::FederationDirectory&, bool postgres)>& body) {
    directory_group_versions_cases::on_both(b_, body);
  }
  DualBackends b_;
};

const std::vector<CohortCase>& cohort_cases() {
  static const std::vector<CohortCase> cases = make_cohort_cases();
  return cases;
}

// Each cohort on backends of its own, as each builds the chain of the one group key.
class GroupVersionsPerCohort : public ::testing::TestWithParam<CohortCase> {};

TEST_P(GroupVersionsPerCohort, EachCohortKeepsItsChainAndReadsAnyVersion) {
  const CohortCase& c = GetParam();
  DualBackends fresh;
  directory_group_versions_cases::on_both(fresh, [&](federation::FederationDirectory& dir, bool) {
    ASSERT_TRUE(c.put(dir, {"a", "b", "c"}).has_value());
    const json::Value authorization(json::Object{{"change_envelope", json::Value("e")}});
    const Timestamp before = Timestamp::now();
    auto second = c.supersede(dir, {"a", "b"}, "majority", authorization);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, 2u);
    // The same content again is still a new version.
    auto third = c.supersede(dir, {"a", "b"}, "majority", std::nullopt);
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_EQ(*third, 3u);
    const Timestamp after = Timestamp::now();

    auto chain = dir.list_group_versions(c.cohort, "grp");
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    ASSERT_EQ(chain->size(), 3u);
    const GroupVersion& v1 = (*chain)[0];
    EXPECT_EQ(v1.version, 1u);
    EXPECT_EQ(v1.cohort, c.cohort);
    EXPECT_EQ(v1.group_key_id, "grp");
    EXPECT_EQ(v1.snapshot, c.stored({"a", "b", "c"}, "quorum:2/3"));
    EXPECT_EQ(v1.authorization, authorization);  // kept on the version it ended
    ASSERT_TRUE(v1.superseded_at.has_value());
    EXPECT_TRUE(*v1.superseded_at >= before && *v1.superseded_at <= after);
    EXPECT_FALSE(v1.is_current);
    EXPECT_EQ((*chain)[1].version, 2u);
    EXPECT_EQ((*chain)[1].snapshot, c.stored({"a", "b"}, "majority"));
    EXPECT_FALSE((*chain)[1].authorization.has_value());
    EXPECT_FALSE((*chain)[1].is_current);
    const GroupVersion& live = (*chain)[2];
    EXPECT_EQ(live.version, 3u);
    EXPECT_EQ(live.snapshot, c.stored({"a", "b"}, "majority"));  // the caller's hash was replaced
    EXPECT_FALSE(live.superseded_at.has_value());
    EXPECT_FALSE(live.authorization.has_value());
    EXPECT_TRUE(live.is_current);
    EXPECT_EQ(json::write_compact(live), json::write_compact(*dir.group_at(c.cohort, "grp", 3).value()));

    auto history = dir.group_history(c.cohort, "grp");
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(*history, *chain);
    EXPECT_EQ(dir.group_at(c.cohort, "grp", 1).value(), v1);
    EXPECT_FALSE(dir.group_at(c.cohort, "grp", 0).value().has_value());
    EXPECT_FALSE(dir.group_at(c.cohort, "grp", 4).value().has_value());
    auto unknown = dir.list_group_versions(c.cohort, "nobody");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE(unknown->empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, GroupVersionsPerCohort, ::testing::ValuesIn(cohort_cases()),
                         morva::test::row_names(cohort_cases(), [](const CohortCase& c) {
                           return std::string(records::cohort_kind_text(c.cohort));
                         }));

TEST_F(GroupVersionsTest, CommunityAndAffiliationsSupersedesFormOneChain) {
  on_both([](federation::FederationDirectory& dir, bool) {
    ASSERT_TRUE(dir.put_community(community({"a"})).has_value());
    ASSERT_EQ(dir.supersede_community(community({"a", "b"}), std::nullopt).value(), 2u);
    ASSERT_EQ(dir.supersede_affiliations(community({"b"}), std::nullopt).value(), 3u);
    for (CohortKind cohort : {CohortKind::community, CohortKind::affiliations}) {
      auto chain = dir.group_history(cohort, "grp");
      ASSERT_TRUE(chain.has_value()) << chain.error().message();
      std::vector<std::uint32_t> versions;
      for (const auto& v : *chain) versions.push_back(v.version);
      EXPECT_EQ(versions, (std::vector<std::uint32_t>{1, 2, 3}));
      EXPECT_EQ(chain->back().cohort, cohort);
    }
  });
}

struct VersionRefusal {
  const char* name;
  std::function<Result<std::uint32_t>(federation::FederationDirectory&)> call;
  std::string message;  // the whole Display text, or its start when it ends in "…"
  std::optional<std::string> postgres_message = std::nullopt;  // when Postgres words it otherwise
};

const std::vector<VersionRefusal>& version_refusals() {
  static const std::vector<VersionRefusal> cases = {
      {"self cohort",
       [](federation::FederationDirectory& dir) {
         return dir.supersede_group_row(CohortKind::self, json::to_value(family({"x"})), std::nullopt);
       },
       "invalid argument: supersede: the `self` cohort is not versioned (manage occurrences via "
       "put_identity_occurrence / put_identity_occurrence_revocation)",
       "invalid argument: supersede: the `self` cohort is not versioned"},
      {"not a family",
       [](federation::FederationDirectory& dir) {
         return dir.supersede_group_row(CohortKind::family, json::Value("x"), std::nullopt);
       },
       "invalid argument: supersede family snapshot decode: …"},
      {"not a community",
       [](federation::FederationDirectory& dir) {
         return dir.supersede_group_row(CohortKind::community, json::to_value(family({"x"})), std::nullopt);
       },
       "invalid argument: supersede community snapshot decode: …"},
      {"unknown group",
       [](federation::FederationDirectory& dir) {
         Family other = family({"x"});
         other.family_key_id = "nobody";
         return dir.supersede_family(other, std::nullopt);
       },
       "invalid argument: supersede: unknown family group (nothing to supersede)",
       "invalid argument: supersede: unknown family group nobody (nothing to supersede)"},
      {"quorum:3/2",
       [](federation::FederationDirectory& dir) {
         return dir.supersede_family(family({"x"}, "quorum:3/2"), std::nullopt);
       },
       "consensus_protocol \"quorum:3/2\" does not parse into a canonical shape (founder_only / "
       "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)"},
      {"lifting the entrenchment",
       [](federation::FederationDirectory& dir) {
         Family lifted = family({"a", "b"});
         lifted.consensus_protocol_entrenched = false;
         return dir.supersede_family(lifted, std::nullopt);
       },
       "invalid argument: supersede: family grp has an entrenched consensus_protocol; a supersede must "
       "not lift consensus_protocol_entrenched"},
      {"stale quorum authorization",
       [](federation::FederationDirectory& dir) {
         const json::Value stale = *json::parse_text(
             R"({"change_envelope":{"supersedes":{"prior_member_key_ids":["b"],"prior_consensus_protocol":"quorum:2/3"}}})");
         return dir.supersede_family(family({"x"}), stale);
       },
       "conflicts with existing row: supersede: the change envelope supersedes another roster or protocol "
       "than the live group's (the group changed after the quorum was verified)"},
  };
  return cases;
}

// The family every refusal finds: version 1 of "grp" with member a.
void put_family_a(federation::FederationDirectory& dir, bool) {
  ASSERT_TRUE(dir.put_family(family({"a"})).has_value());
}

// One set of backends for the table, the family written once on each; every row is refused and
// writes nothing.
class GroupVersionRefusals : public testing::DualBackendRows<VersionRefusal> {};

TEST_P(GroupVersionRefusals, RefusalsWriteNothing) {
  const VersionRefusal& c = GetParam();
  on_both(
      backends(),
      [&](federation::FederationDirectory& dir, bool postgres) {
        const std::string& message = postgres && c.postgres_message ? *c.postgres_message : c.message;
        auto result = c.call(dir);
        ASSERT_FALSE(result.has_value());
        const std::string shown = result.error().message();
        if (message.ends_with("…")) {
          EXPECT_TRUE(shown.starts_with(message.substr(0, message.size() - 3))) << shown;
        } else {
          EXPECT_EQ(shown, message);
        }
        auto chain = dir.list_group_versions(CohortKind::family, "grp");
        ASSERT_TRUE(chain.has_value());
        ASSERT_EQ(chain->size(), 1u);
        EXPECT_EQ(chain->front().snapshot, stored_form(family({"a"})));
      },
      &first_use, put_family_a);
}

INSTANTIATE_TEST_SUITE_P(Rows, GroupVersionRefusals, ::testing::ValuesIn(version_refusals()),
                         morva::test::row_names(version_refusals(), &VersionRefusal::name));

TEST_F(GroupVersionsTest, TheSelfCohortHasNoVersions) {
  on_both([](federation::FederationDirectory& dir, bool) {
    put_family_a(dir, false);
    auto self = dir.group_at(CohortKind::self, "grp", 1);
    ASSERT_FALSE(self.has_value());
    EXPECT_EQ(self.error().message(),
              "invalid argument: list_group_versions: the `self` cohort is not versioned");
  });
}

TEST_F(GroupVersionsTest, AVersionTheColumnCannotHoldIsRefused) {
  on_both([&](federation::FederationDirectory& dir, bool postgres) {
    ASSERT_TRUE(dir.put_family(family({"a"})).has_value());
    const std::string set_last = std::string("UPDATE ") + (postgres ? "morvalens." : "") +
                                 "federation_families SET version = 2147483647";
    if (postgres)
      b_.pg_exec(set_last);
    else
      b_.sqlite_exec(set_last);
    auto refused = dir.supersede_family(family({"b"}), std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().ends_with(
        "federation_families.version 2147483647 is the last version the column holds"))
        << refused.error().message();
    auto chain = dir.list_group_versions(CohortKind::family, "grp");
    ASSERT_TRUE(chain.has_value());
    ASSERT_EQ(chain->size(), 1u);
    EXPECT_EQ(chain->front().version, 2147483647u);
  });
}

struct DamagedVersionValue {
  const char* name;
  const char* sql;
  const char* message;
};

const std::vector<DamagedVersionValue>& damaged_sqlite_values() {
  static const std::vector<DamagedVersionValue> cases = {
      {"snapshot", "UPDATE federation_group_versions SET snapshot = '{not json'",
       "backend: list_group_versions: federation_group_versions.snapshot is not JSON: "},
      {"authorization", "UPDATE federation_group_versions SET change_authorization = 'nope'",
       "backend: list_group_versions: federation_group_versions.change_authorization is not JSON: "},
      {"superseded_at", "UPDATE federation_group_versions SET superseded_at = 'yesterday'",
       "backend: list_group_versions: federation_group_versions.superseded_at is not RFC 3339: "},
      {"history version", "UPDATE federation_group_versions SET version = 0",
       "backend: list_group_versions: federation_group_versions.version is not a version: 0"},
      {"live founded_at", "UPDATE federation_families SET founded_at = 'soon'",
       "backend: list_group_versions: federation_families.founded_at is not RFC 3339: "},
  };
  return cases;
}

// Each row on a database of its own, damaged its own way.
class GroupVersionsDamagedOnSqlite : public ::testing::TestWithParam<DamagedVersionValue> {};

TEST_P(GroupVersionsDamagedOnSqlite, DamagedStoredValuesFailTheListWithTableAndColumn) {
  const DamagedVersionValue& c = GetParam();
  DualBackends b;
  testing::insert_fixture_key(b.sqlite(), "grp");
  ASSERT_TRUE(b.sqlite().put_family(family({"a"})).has_value());
  ASSERT_TRUE(b.sqlite().supersede_family(family({"b"}), json::Value(json::Object{})).has_value());
  // The checks on the JSON columns are lifted so that damage from outside the store can be made.
  b.sqlite_exec(std::string("PRAGMA ignore_check_constraints = ON; ") + c.sql);
  auto listed = b.sqlite().list_group_versions(CohortKind::family, "grp");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with(c.message)) << listed.error().message();
  if (std::string_view(c.name) == "live founded_at") {
    auto superseded = b.sqlite().supersede_family(family({"c"}), std::nullopt);
    ASSERT_FALSE(superseded.has_value());
    EXPECT_TRUE(superseded.error().message().starts_with(
        "backend: supersede family: federation_families.founded_at is not RFC 3339: "))
        << superseded.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GroupVersionsDamagedOnSqlite, ::testing::ValuesIn(damaged_sqlite_values()),
                         morva::test::row_names(damaged_sqlite_values(), &DamagedVersionValue::name));

TEST_F(GroupVersionsTest, DamagedStoredVersionFailsThePostgresList) {
  MORVA_PG_BACKEND_OR_SKIP(b_, pg);
  testing::insert_fixture_key(*pg, "grp");
  ASSERT_TRUE(pg->put_family(family({"a"})).has_value());
  ASSERT_TRUE(pg->supersede_family(family({"b"}), std::nullopt).has_value());
  b_.pg_exec("UPDATE morvalens.federation_group_versions SET version = -1");
  auto listed = pg->list_group_versions(CohortKind::family, "grp");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(
      listed.error().message(),
      "backend: list_group_versions: federation_group_versions: column version holds -1, not a version");
}

// A registered key with the signer's real public keys (the fixture key has none).
void register_signer(DualBackends& b, bool postgres, const verify::testing::HybridSigner& signer) {
  const std::string ed = base64_encode(signer.ed_public);
  const std::string pq = base64_encode(signer.pq_public);
  if (postgres) {
    const PgParam params[] = {PgParam::text(signer.id), PgParam::text(ed), PgParam::text(pq)};
    b.pg_exec(
        "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
        "algorithm, identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, $2, $3, "
        "'hybrid', 'user', 'ref', '2024-01-01T00:00:00Z', '{}', '\\x00', 'sig', $1, '2024-01-01T00:00:00Z', "
        "'h')",
        params);
    return;
  }
  b.sqlite_exec(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('" +
      signer.id + "', '" + ed + "', '" + pq +
      "', 'hybrid', 'user', 'ref', '2024-01-01T00:00:00+00:00', '{}', zeroblob(32), 'sig', '" + signer.id +
      "', '2024-01-01T00:00:00+00:00', 'h')");
}

// The whole road on each backend: a member's removal takes its vote and its seat in the
// denominator, the change is verified against the live roster, and the superseded version keeps
// the envelope and the cosignatures.
TEST(GroupVersionsQuorum, AQuorumOfTheActiveMembersSupersedesAFamily) {
  DualBackends b;
  const verify::testing::HybridSigner signers[] = {{"a", 1}, {"b", 2}, {"c", 3}};
  on_both(b, [&](federation::FederationDirectory& dir, bool postgres) {
    for (const auto& signer : signers) register_signer(b, postgres, signer);
    ASSERT_TRUE(dir.put_family(family({"a", "b", "c"})).has_value());
    const records::FamilyMembershipRevocation removal{"grp", "c", T0, T0, std::string("left"), {}, ""};
    ASSERT_TRUE(dir.put_family_membership_revocation(removal).has_value());

    auto change =
        dir.build_membership_change_envelope(CohortKind::family, "grp", {"a", "b"}, true, std::nullopt);
    ASSERT_TRUE(change.has_value()) << change.error().message();
    const Bytes bytes = *verify::jcs_canonical_bytes(*change);
    auto signed_by = [&](std::initializer_list<int> who) {
      std::vector<verify::ThresholdSignature> out;
      for (int i : who) out.push_back(signers[i].threshold_signature(bytes));
      return out;
    };
    Family next = family({"a", "b"}, "quorum:2/2");
    for (const auto& refused : {signed_by({0}), signed_by({0, 2})}) {
      auto result = dir.supersede_family_with_quorum(next, *change, refused);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(
          result.error().message(),
          "invalid argument: verify_membership_quorum: membership change not authorized: founder quorum not "
          "met: 1 valid distinct signatures, need 2");
    }
    const auto quorum = signed_by({0, 1});
    EXPECT_TRUE(dir.verify_membership_quorum(CohortKind::family, "grp", *change, quorum).has_value());
    auto written = dir.supersede_family_with_quorum(next, *change, quorum);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, 2u);

    auto ended = dir.group_at(CohortKind::family, "grp", 1);
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    ASSERT_TRUE((*ended)->authorization.has_value());
    EXPECT_EQ(*(*ended)->authorization->find("change_envelope"), *change);
    EXPECT_EQ(*(*ended)->authorization->find("quorum_signatures"), json::to_value(quorum));
    // The same envelope cannot be applied again: the group it supersedes is gone.
    auto replayed = dir.supersede_family_with_quorum(next, *change, quorum);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(replayed.error().message().starts_with("invalid argument: verify_membership_quorum: "))
        << replayed.error().message();
    EXPECT_EQ(dir.group_history(CohortKind::family, "grp")->size(), 2u);
  });
}

// Another writer's supersede of version 1 is under way (its history row written, not committed)
// when this one reads the same version: this one must fail and write nothing.
TEST(GroupVersionsRace, OfTwoSupersedesOfOneVersionOnlyOneCommitsOnPostgres) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  testing::insert_fixture_key(*pg, "grp");
  ASSERT_TRUE(pg->put_family(family({"a"})).has_value());
  auto other = pg->pool_get();
  ASSERT_TRUE(other.has_value());
  PgConn& writer = **other;
  ASSERT_TRUE(writer.execute_script(
      "BEGIN; INSERT INTO morvalens.federation_group_versions (cohort, group_key_id, version, snapshot, "
      "superseded_at, persist_row_hash) VALUES ('family', 'grp', 1, '{}', now(), 'h'); UPDATE "
      "morvalens.federation_families SET version = 2, family_name = 'winner'"));

  std::atomic<bool> done{false};
  Result<std::uint32_t> loser = 0u;
  std::thread racer([&] {
    loser = pg->supersede_family(family({"b"}), std::nullopt);
    done = true;
  });
  // Commit once the racer waits on the uncommitted history key.
  auto watcher = pg->pool_get();
  ASSERT_TRUE(watcher.has_value());
  for (int i = 0; i < 3000 && !done; ++i) {
    auto waiting = (*watcher)->execute(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
        "'Lock'");
    ASSERT_TRUE(waiting.has_value());
    if (waiting->text(0, 0) != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writer.execute_script("COMMIT"));
  racer.join();
  ASSERT_FALSE(loser.has_value());
  EXPECT_TRUE(loser.error().message().starts_with("backend: insert group version: "))
      << loser.error().message();
  auto chain = pg->list_group_versions(CohortKind::family, "grp");
  ASSERT_TRUE(chain.has_value());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(chain->back().version, 2u);
  EXPECT_EQ(chain->back().snapshot.find("family_name")->as_string(), "winner");
}

// The same race between two connections to one SQLite file: the racer's transaction begins by
// waiting for the other writer's lock, so it reads what that writer committed and supersedes it
// in turn; nothing of the other writer's is lost.
TEST(GroupVersionsRace, OfTwoSupersedesOfOneVersionTheSecondStartsFromTheFirstOnSqlite) {
  testing::TempDir dir;
  std::shared_ptr<SqliteBackend> backends[2];
  for (auto& backend : backends) {
    auto opened = SqliteBackend::open(dir.file("shared.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    backend = std::move(*opened);
  }
  {
    auto conn = backends[0]->lock();
    ASSERT_TRUE(sqlite_migrations_runner().run(*conn).has_value());
  }
  testing::insert_fixture_key(*backends[0], "grp");
  ASSERT_TRUE(backends[0]->put_family(family({"a"})).has_value());

  std::atomic<bool> racer_waits{false};
  std::atomic<bool> done{false};
  {
    auto conn = backends[1]->lock();
    sqlite3_busy_handler(
        conn->handle(),
        [](void* flag, int tries) {
          static_cast<std::atomic<bool>*>(flag)->store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return tries < 5000 ? 1 : 0;
        },
        &racer_waits);
  }
  auto writer = backends[0]->lock();
  ASSERT_TRUE(writer
                  ->execute_script(
                      "BEGIN IMMEDIATE; UPDATE federation_families SET version = 2, family_name = 'winner'; "
                      "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, "
                      "superseded_at, persist_row_hash) VALUES ('family', 'grp', 1, '{}', "
                      "'2024-01-01T00:00:00+00:00', 'h')")
                  .has_value());
  Result<std::uint32_t> loser = 0u;
  std::thread racer([&] {
    loser = backends[1]->supersede_family(family({"b"}), std::nullopt);
    done = true;
  });
  while (!racer_waits && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(writer->execute_script("COMMIT").has_value());
  {
    auto release = std::move(writer);
  }
  racer.join();
  ASSERT_TRUE(loser.has_value()) << loser.error().message();
  EXPECT_EQ(*loser, 3u);
  auto chain = backends[0]->list_group_versions(CohortKind::family, "grp");
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[1].version, 2u);
  EXPECT_EQ((*chain)[1].snapshot.find("family_name")->as_string(), "winner");
  EXPECT_EQ(chain->back().version, 3u);
}

}  // namespace directory_group_versions_cases
}  // namespace
}  // namespace morva::persist::store
