/*
 * Runs the grant, revoke and lookup operations against both database backends, and the bare
 * authority check against an in-memory directory. The database tests share one set of fixture keys
 * and compare whole error texts, so a changed wording or a changed order of checks fails a row.
 * One table of grant attempts serves twice: once row by row for the answers, once as a whole for
 * what ends up stored. The revocation test is a sequence in which later steps depend on what
 * earlier ones ended. The steward cases need signed key rows and an anchor, which the fake
 * directory supplies.
 */
#include "persist/engine/grants/trust_grants.hpp"

#include "base/test_rows.hpp"
#include "persist/engine/grants/grants_test_support.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/records/attestations/attestation_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morva::persist::engine::grants {
namespace {

using records::TrustGrant;
using records::TrustRelationship;
using testing::DualBackends;
using testing::Raw;

constexpr const char* NODE = "node-key";

// The node's key, a registered key without standing, a key past its validity window, grantees.
void add_grant_keys(const Raw& raw) {
  // NODE, "peer" and the grantees stay in force, so a refusal of "peer" can only come from its
  // lack of standing. "ghost" and "nobody" in the tables are left out on purpose.
  for (const char* key : {NODE, "peer", "stale", "grantee", "grantee2"}) {
    if (raw.pg != nullptr)
      store::testing::insert_fixture_key(*raw.pg, key);
    else
      store::testing::insert_fixture_key(raw.b.sqlite(), key);
  }
  // The tests run at the current time, so an end in 2024 puts "stale" out of force while its row
  // still exists. The two statements differ in table name and timestamp form, one for each
  // backend.
  raw.exec("UPDATE federation_keys SET valid_until = '2024-06-01T00:00:00+00:00' WHERE key_id = 'stale'",
           "UPDATE morvalens.federation_keys SET valid_until = '2024-06-01T00:00:00Z' WHERE key_id = 'stale'",
           {});
}

// Naming NODE as the node's key is what lets its grants pass the own-key step; no steward is
// needed here.
EngineHandles node_handles(const Raw& raw) {
  EngineHandles handles;
  handles.backend = raw.backend();
  handles.signing_key_id = NODE;
  handles.self_key_id = NODE;
  return handles;
}

// For tests that make their own backends. The table test shares its backends between rows and
// writes the keys itself, once.
EngineHandles handles_with_keys(const Raw& raw) {
  add_grant_keys(raw);
  return node_handles(raw);
}

TrustGrant grant(std::string key, std::string by) {
  TrustGrant g;
  g.key = std::move(key);
  g.trusted_by = std::move(by);
  return g;
}

// Success becomes the empty text, so one comparison with the expected error covers both granted
// and refused rows.
std::string refusal(const Result<void>& r) { return r ? "" : r.error().message(); }

struct GrantorCase {
  const char* name;
  TrustGrant grant;
  std::string error;  // empty: granted
};

// The table is built on the first call and lives until the program ends. The suite's
// instantiation, its row names and the storage test therefore read the same rows.
const std::vector<GrantorCase>& grantor_cases() {
  static const std::vector<GrantorCase> cases = [] {
    // The grantor is the node itself, so authority cannot be the cause of this refusal: only the
    // missing domain list is left.
    TrustGrant registry = grant("grantee", NODE);
    registry.trust_relationship = TrustRelationship::registry;
    return std::vector<GrantorCase>{
        {"the node's own key", grant("grantee", NODE), ""},
        {"a key nobody registered", grant("grantee", "ghost"),
         "invalid argument: grant.trusted_by ghost may not grant trust: not a registered key in force"},
        {"a registered key without standing", grant("grantee", "peer"),
         "invalid argument: grant.trusted_by peer may not grant trust: neither this node's key nor a pinned "
         "steward"},
        {"a key past its validity window", grant("grantee", "stale"),
         "invalid argument: grant.trusted_by stale may not grant trust: not a registered key in force"},
        {"the grant's own rules come first: self-trust", grant(NODE, NODE),
         "invalid argument: grant.trusted_by must differ from grant.key (no self-trust); got node-key"},
        {"... and the domain rule", registry,
         "invalid argument: Registry-relationship grants require a non-empty trust_domains list"},
        {"an unregistered grantee", grant("nobody", NODE),
         "invalid argument: federation_keys row nobody does not exist — call put_public_key first"},
    };
  }();
  return cases;
}

// One set of backends for the table, the keys written once on each.
class TrustGrantorRows : public store::testing::DualBackendRows<GrantorCase> {};

TEST_P(TrustGrantorRows, GrantorMustBeInForceWithAuthority) {
  const GrantorCase& c = GetParam();
  testing::on_both(backends(), [&](const Raw& raw) {
    // The backends are shared by the rows, so the keys are written by the first row to reach each
    // one and found there by the later rows.
    if (first_use(raw.pg)) add_grant_keys(raw);  // raw.pg is null on SQLite
    const EngineHandles handles = node_handles(raw);
    EXPECT_EQ(refusal(federation_grant_trust(handles, c.grant)), c.error);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustGrantorRows, ::testing::ValuesIn(grantor_cases()),
                         morva::test::row_names(grantor_cases(), &GrantorCase::name));

// Every grant of the table tried in turn: only the node's was stored.
TEST(TrustGrants, OnlyTheGrantOfAKeyWithAuthorityIsStored) {
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    const EngineHandles handles = handles_with_keys(raw);
    // The answers are dropped because the table test checks them; what counts here is the state
    // left behind. One of the seven attempts succeeds.
    for (const GrantorCase& c : grantor_cases()) (void)federation_grant_trust(handles, c.grant);
    // Only the node's grant was stored.
    auto row = federation_lookup_trust(handles.backend, "grantee");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->has_value());
    EXPECT_NE((*row)->find(R"("trusted_by":"node-key")"), std::string::npos) << **row;
    // A registered key that is nobody's grantee gives success with no value, not an error.
    auto none = federation_lookup_trust(handles.backend, "peer");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  });
}

// Checks the answer to each revocation first, then the ended row, then the audit records of the
// whole sequence.
TEST(TrustGrants, RevokerMustHaveAuthorityAndIsRecorded) {
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    const EngineHandles handles = handles_with_keys(raw);
    const federation::FederationDirectory& directory = directory_of(handles.backend);
    ASSERT_EQ(refusal(federation_grant_trust(handles, grant("grantee", NODE))), "");
    // A grant made by a key without standing (an older row) can still be ended by its grantor.
    ASSERT_TRUE(directory.grant_trust(grant("grantee2", "peer")).has_value());

    struct Case {
      const char* name;
      const char* key;
      const char* revoked_by;
      std::string error;
    };
    // The order matters: the refused attempts come while the node's grant is still active, then
    // the node ends it, then the same call is repeated with nothing left to end.
    const std::vector<Case> cases = {
        {"a key without standing, not the grantor", "grantee", "peer",
         "invalid argument: revoked_by peer may not revoke the trust of grantee: neither this node's key nor "
         "a pinned "
         "steward"},
        {"an unregistered revoker", "grantee", "ghost",
         "invalid argument: revoked_by ghost may not revoke the trust of grantee: not a registered key in "
         "force"},
        {"an empty revoker keeps the directory's text", "grantee", "",
         "invalid argument: revoked_by must be non-empty"},
        {"the node", "grantee", NODE, ""},
        {"again: nothing left to end", "grantee", NODE, ""},
        {"the grantor of the grant", "grantee2", "peer", ""},
        {"a key without a grant", "stale", NODE, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(refusal(federation_revoke_trust(handles, c.key, c.revoked_by)), c.error);
    }
    auto ended = directory.lookup_trust("grantee");
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    // Ending a grant does not remove it from lookup; it is found again with an expiry set.
    EXPECT_TRUE((*ended)->expires_at.has_value());
    // One record per grant actually ended, naming the revoker and the grantor.
    auto records = directory.list_hard_case_events("trust_revocation", std::nullopt);
    ASSERT_TRUE(records.has_value());
    // Four of the seven calls succeed, but the repeated one and the one for "stale" end nothing,
    // so two records remain.
    ASSERT_EQ(records->size(), 2u);
    std::vector<std::string> seen;
    for (const auto& r : *records)
      seen.push_back(r.target_key_id.value_or("") + " by " + r.subject_key_id.value_or("") + " " +
                     json::write_compact(r.detail));
    // Sorting makes the comparison independent of the order in which a backend lists its records.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(grantee by node-key {"revoked_by":"node-key","trusted_by":"node-key"})",
                        R"(grantee2 by peer {"revoked_by":"peer","trusted_by":"peer"})",
                    }));
  });
}

struct GrantAuthorityCase {
  const char* name;
  const char* key;
  bool own;  // the node counts the key as its own
  bool may;
};

// "user" appears twice with only the ownership flag changed, so that pair shows that owning the
// key alone turns the answer from no to yes.
const std::vector<GrantAuthorityCase>& grant_authority_cases() {
  static const std::vector<GrantAuthorityCase> cases = {
      {"a pinned steward", "rooted", false, true},
      {"the steward role in its row alone", "claimant", false, false},
      {"a plain key", "user", false, false},
      {"the node's own key", "user", true, true},
      {"the node's id, but no key in force", "unregistered", true, false},
  };
  return cases;
}

class TrustGrantAuthority : public ::testing::TestWithParam<GrantAuthorityCase> {};

// "rooted" and "claimant" both carry the steward role, but the anchor holds only the key of
// "rooted". A role written in a row is therefore not enough. The row of "user" is tied to "rooted"
// by its last two arguments, yet its role is plain, so that tie gives it no authority either.
TEST_P(TrustGrantAuthority, AStewardHasAuthorityOnlyWhenRootedAtTheAnchor) {
  const GrantAuthorityCase& c = GetParam();
  federation::testing::HybridSigner rooted{"rooted", 0x41};
  federation::testing::HybridSigner claimant{"claimant", 0x42};
  federation::testing::HybridSigner user{"user", 0x43};
  federation::testing::FakeDirectory dir;
  using federation::testing::key_row;
  dir.keys.push_back(key_row(rooted, "rooted", "steward", rooted, "rooted"));
  dir.keys.push_back(key_row(claimant, "claimant", "steward", claimant, "claimant"));
  dir.keys.push_back(key_row(user, "user", "user", rooted, "rooted"));
  const std::vector<verify::Ed25519PublicKey> anchor{federation::testing::anchor_key(rooted)};
  // Claims "unregistered" as an own key although no row was added for it, so the expected refusal
  // must come from the in-force test.
  const OwnKeyTest own = [](std::string_view id) { return id == "user" || id == "unregistered"; };
  const OwnKeyTest none = [](std::string_view) { return false; };
  auto may = may_grant_trust(dir, c.own ? own : none, c.key, anchor, Timestamp::now());
  // Separates a failed check from a negative answer: an error stops the test here, while false is
  // compared below.
  ASSERT_TRUE(may.has_value()) << c.key;
  EXPECT_EQ(*may, c.may) << c.key;
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustGrantAuthority, ::testing::ValuesIn(grant_authority_cases()),
                         morva::test::row_names(grant_authority_cases(), &GrantAuthorityCase::name));

}  // namespace
}  // namespace morva::persist::engine::grants
