// The trust columns of keys on both backends: the grant's own rules and the missing-row refusal,
// a grant replaced whole, revocation ending only live grants, the lookup and the filtered,
// ordered listing; a damaged stored time is an error naming its column.
#include "base/test_rows.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_trust_columns_cases {

namespace fed = records::federation;
using records::PeerIdentityType;
using records::TrustFilter;
using records::TrustGrant;
using records::TrustRelationship;
using testing::BothBackendsTest;
using testing::DualBackends;

// FAR and PAST lie on either side of the present: a grant ending at FAR counts as live, while one
// ending at PAST has already ended, so the default listing drops it and a revocation leaves its
// end alone.
const Timestamp FAR = Timestamp::from_unix_seconds(4'102'444'800);  // 2100-01-01
const Timestamp PAST = Timestamp::from_unix_seconds(946'684'800);   // 2000-01-01

// Sets only the key and the grantor. The rest keeps TrustGrant's defaults, which the replacement
// test reads back as a direct relationship with no domains and no expiry.
TrustGrant grant(std::string key, std::string by = "root") {
  TrustGrant g;
  g.key = std::move(key);
  g.trusted_by = std::move(by);
  return g;
}
// A registry grant must carry at least one domain, so the refused table passes an empty list here
// on purpose. Leaving out `expires` gives a grant with no end, like k4 in the listing.
TrustGrant registry(std::string key, std::vector<std::string> domains,
                    std::optional<Timestamp> expires = std::nullopt) {
  TrustGrant g = grant(std::move(key));
  g.trust_type = PeerIdentityType::partnered;
  g.trust_relationship = TrustRelationship::registry;
  g.trust_domains = std::move(domains);
  g.expires_at = expires;
  return g;
}

// Keeps the ids in the order the listing returned them, so a single comparison checks both the
// selection and the order. A failed listing records a test failure and comes back as an empty
// list.
std::vector<std::string> keys_of(const federation::Result<std::vector<records::TrustRow>>& rows) {
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.key);
  return out;
}

// Trust is stored in columns of federation_keys, so a key needs its row before it can be granted
// anything. The id "nobody" is left out here because the tests use it as the key without a row.
void add_trust_keys(DualBackends& b, bool is_pg) {
  for (const char* id : {"root", "k1", "k2", "k3", "k4"}) {
    if (is_pg) {
      testing::insert_fixture_key(*b.postgres(), id);
    } else {
      testing::insert_fixture_key(b.sqlite(), id);
    }
  }
}

class TrustColumnsTest : public BothBackendsTest {
 protected:
  void seed(federation::FederationDirectory& dir, bool is_pg) {
    add_trust_keys(b_, is_pg);
    (void)dir;
  }
};

// `text` is the message without the "invalid argument: " prefix, which the test puts in front;
// `name` labels the row in the test's output.
struct RefusedGrant {
  const char* name;
  TrustGrant grant;
  std::string text;
};

// Built once on the first call and returned by reference, so the parameterised suite and the test
// that tries each grant in turn work from the same cases.
const std::vector<RefusedGrant>& refused_grants() {
  static const std::vector<RefusedGrant> cases = [] {
    // An empty list is not the same as no list: grant() leaves trust_domains unset, which a direct
    // grant needs, and this sets it to a list with nothing in it.
    TrustGrant direct_with_empty_list = grant("k1");
    direct_with_empty_list.trust_domains = std::vector<std::string>{};
    // The first row leaves both key and grantor empty and expects the message about the key, which
    // fixes the order of those two checks. The last row has well-formed fields and is refused only
    // because its key has no row.
    return std::vector<RefusedGrant>{
        {"empty key first", grant("", ""), "grant.key must be non-empty"},
        {"empty grantor", grant("k1", ""), "grant.trusted_by must be non-empty"},
        {"self-trust", grant("k1", "k1"),
         "grant.trusted_by must differ from grant.key (no self-trust); got k1"},
        {"registry without domains", registry("k1", {}),
         "Registry-relationship grants require a non-empty trust_domains list"},
        {"direct with an empty list", direct_with_empty_list,
         "Direct-relationship grants must have trust_domains=None"},
        {"unregistered key", grant("nobody"),
         "federation_keys row nobody does not exist — call put_public_key first"},
    };
  }();
  return cases;
}

// One set of backends for the table, the keys written once on each; every grant is refused.
class TrustColumnsRefusedGrants : public testing::BothBackendsRows<RefusedGrant> {};

TEST_P(TrustColumnsRefusedGrants, GrantsAreCheckedBeforeTheDatabase) {
  const RefusedGrant& c = GetParam();
  on_both([&](federation::FederationDirectory& dir, bool is_pg) {
    // The backends are shared by all rows of the table, so the keys go in only the first time each
    // directory is seen; a second row would otherwise insert the same ids again.
    if (first_use(&dir)) add_trust_keys(backends(), is_pg);
    auto r = dir.grant_trust(c.grant);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<fed::InvalidArgument>());
    // The whole message is compared, not a part of it, so a change to the prefix or to the wording
    // fails the row.
    EXPECT_EQ(r.error().message(), "invalid argument: " + c.text);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustColumnsRefusedGrants, ::testing::ValuesIn(refused_grants()),
                         morva::test::row_names(refused_grants(), &RefusedGrant::name));

// Every grant of the table tried in turn: none was written; revocations are checked as well.
TEST_F(TrustColumnsTest, RefusedGrantsWriteNothingAndRevocationsAreChecked) {
  on_both([this](federation::FederationDirectory& dir, bool is_pg) {
    seed(dir, is_pg);
    // The results are dropped because the parameterised test checks them; what matters here is the
    // state left behind.
    for (const RefusedGrant& c : refused_grants()) (void)dir.grant_trust(c.grant);
    // k1 is the one key in the table that has a row, so the lookup itself succeeds. The outer
    // result says whether the read worked, the inner optional whether there is a grant.
    auto none = dir.lookup_trust("k1");
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->has_value()) << "a refused grant writes nothing";

    // Each row leaves one argument empty. In the first, "x" has no key row either, yet the answer
    // is about the empty key.
    for (auto [key, by, text] : {std::tuple{"", "x", "key must be non-empty"},
                                 std::tuple{"k1", "", "revoked_by must be non-empty"}}) {
      auto r = dir.revoke_trust(key, by);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), std::string("invalid argument: ") + text);
    }
  });
}

TEST_F(TrustColumnsTest, AGrantIsReplacedWholeAndRevocationEndsOnlyLiveGrants) {
  on_both([this](federation::FederationDirectory& dir, bool is_pg) {
    seed(dir, is_pg);
    // A lower bound with room for a stored time that loses its fraction: at 100.7 seconds this
    // gives 99, so a grant time kept as 100 still passes.
    const Timestamp before = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 1);
    ASSERT_TRUE(dir.grant_trust(registry("k1", {"a.example", "b.example"}, FAR)).has_value());
    auto first = dir.lookup_trust("k1");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->trust_type, PeerIdentityType::partnered);
    EXPECT_EQ((*first)->trust_relationship, TrustRelationship::registry);
    EXPECT_EQ((*first)->trust_domains, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ((*first)->trusted_by, "root");
    EXPECT_EQ((*first)->expires_at, FAR);
    EXPECT_GE((*first)->trusted_at, before);

    // A direct grant without expiry clears the domains and the expiry.
    ASSERT_TRUE(dir.grant_trust(grant("k1")).has_value());
    // One dereference opens the result and one the optional. The value is copied out because the
    // result is a temporary.
    auto second = **dir.lookup_trust("k1");
    EXPECT_EQ(second.trust_relationship, TrustRelationship::direct);
    EXPECT_FALSE(second.trust_domains.has_value());
    EXPECT_FALSE(second.expires_at.has_value());
    // Equality is allowed because both grants can fall within one tick of the clock.
    EXPECT_GE(second.trusted_at, (*first)->trusted_at);

    // Revocation: a live grant ends now; an expired one keeps its end; no grant, no row: no-op.
    ASSERT_TRUE(dir.grant_trust(registry("k2", {"a.example"}, PAST)).has_value());
    // Revoking "nobody" succeeds although granting to it is refused: there is nothing to end, so
    // the call has nothing to report.
    for (const char* key : {"k1", "k2", "k3", "nobody"})
      ASSERT_TRUE(dir.revoke_trust(key, "root").has_value()) << key;
    // Together with `before` this brackets the revocation. The second grant to k1 had no expiry,
    // so an end inside the bracket can only come from revoke_trust.
    const Timestamp after = Timestamp::now();
    auto k1 = **dir.lookup_trust("k1");
    ASSERT_TRUE(k1.expires_at.has_value());
    EXPECT_GE(*k1.expires_at, before);
    EXPECT_LE(*k1.expires_at, after);
    EXPECT_EQ((**dir.lookup_trust("k2")).expires_at, PAST);
    // k3 has a key row but was given no grant, and revoking it must not make one appear.
    EXPECT_FALSE(dir.lookup_trust("k3")->has_value());
  });
}

// Four grants (one expired, one anonymous) at one grant time.
void add_listed_grants(DualBackends& b, federation::FederationDirectory& dir, bool is_pg) {
  add_trust_keys(b, is_pg);
  TrustGrant anonymous = grant("k3");
  anonymous.trust_type = PeerIdentityType::anonymous;
  // k1 holds "B.example" with a capital so that a filter on "b.example" must find k4 alone. k2 has
  // ended, so it shows up only when expired grants are asked for.
  for (const TrustGrant& g : {registry("k1", {"a.example", "B.example"}, FAR),
                              registry("k2", {"a.example"}, PAST), anonymous, registry("k4", {"b.example"})})
    ASSERT_TRUE(dir.grant_trust(g).has_value());
  // One grant time for all, so the order falls to key_id descending.
  testing::exec_on(b, is_pg, "UPDATE federation_keys SET trusted_at = '2026-01-01T00:00:00+00:00'",
                   "UPDATE morvalens.federation_keys SET trusted_at = '2026-01-01T00:00:00Z'");
}

// Lets a table row set just the fields it tests inside an initializer; the others keep their
// defaults, under which expired grants are left out.
TrustFilter filter(const std::function<void(TrustFilter&)>& set) {
  TrustFilter f;
  set(f);
  return f;
}

// `keys` is the expected answer in order, highest key_id first, since the grant times are made
// equal.
struct ListingFilter {
  const char* name;
  TrustFilter filter;
  std::vector<std::string> keys;
};

const std::vector<ListingFilter>& listing_filters() {
  // Traced for the relationship filter: k1, k2 and k4 are registry grants, k2 has expired, so k4
  // and k1 remain.
  static const std::vector<ListingFilter> cases = {
      {"live grants, key_id descending", TrustFilter{}, {"k4", "k3", "k1"}},
      {"expired ones too",
       filter([](TrustFilter& f) { f.include_expired = true; }),
       {"k4", "k3", "k2", "k1"}},
      {"by type", filter([](TrustFilter& f) { f.trust_type = PeerIdentityType::anonymous; }), {"k3"}},
      {"by relationship",
       filter([](TrustFilter& f) { f.trust_relationship = TrustRelationship::registry; }),
       {"k4", "k1"}},
      {"domain matched exactly, with case", filter([](TrustFilter& f) { f.domain = "b.example"; }), {"k4"}},
      {"every filter",
       filter([](TrustFilter& f) {
         // The conditions must all hold at once: k3 is anonymous and direct, k4 has only
         // "b.example", and k2 stays in because expired grants are included.
         f.include_expired = true;
         f.trust_type = PeerIdentityType::partnered;
         f.trust_relationship = TrustRelationship::registry;
         f.domain = "a.example";
       }),
       {"k2", "k1"}},
  };
  return cases;
}

// One set of backends for the table, the grants written once on each (the rows only read).
class TrustColumnsListing : public testing::BothBackendsRows<ListingFilter> {};

TEST_P(TrustColumnsListing, TheListingFiltersAndOrders) {
  const ListingFilter& c = GetParam();
  on_both([&](federation::FederationDirectory& dir, bool is_pg) {
    // The rows only read, so one set of grants per directory serves the whole table.
    if (first_use(&dir)) add_listed_grants(backends(), dir, is_pg);
    EXPECT_EQ(keys_of(dir.list_trusted_keys(c.filter)), c.keys);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustColumnsListing, ::testing::ValuesIn(listing_filters()),
                         morva::test::row_names(listing_filters(), &ListingFilter::name));

TEST_F(TrustColumnsTest, SqliteDamagedGrantTimeIsAnErrorNamingTheColumn) {
  seed(b_.sqlite(), false);
  ASSERT_TRUE(b_.sqlite().grant_trust(grant("k1")).has_value());
  // The grant is made properly first and only its time is then overwritten, so the error can come
  // from no other column.
  b_.sqlite_exec("UPDATE federation_keys SET trusted_at = 'yesterday' WHERE key_id = 'k1'");
  auto looked = b_.sqlite().lookup_trust("k1");
  ASSERT_FALSE(looked.has_value());
  // The fault lies in the stored data and not in the caller's argument, hence a backend error
  // where the refused grants give InvalidArgument.
  EXPECT_TRUE(looked.error().is<fed::Backend>());
  EXPECT_NE(looked.error().message().find("lookup_trust: "), std::string::npos) << looked.error().message();
  EXPECT_NE(looked.error().message().find("federation_keys.trusted_at"), std::string::npos)
      << looked.error().message();
  // One unreadable row fails the whole listing; it is not skipped, which would hide a grant from
  // the caller.
  auto listed = b_.sqlite().list_trusted_keys(TrustFilter{});
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().message().find("federation_keys.trusted_at"), std::string::npos)
      << listed.error().message();
}

}  // namespace directory_trust_columns_cases
}  // namespace
}  // namespace morva::persist::store
