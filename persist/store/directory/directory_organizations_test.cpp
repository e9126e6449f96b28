// Organisations and memberships on both backends: the admission checks of a put (signature,
// binding, authority, skew, payment identifiers), repeats and conflicts, the grant chain from a
// root steward, the listings, and anti-entropy paging over ties.
#include "base/test_rows.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/store/directory/directory_organizations_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_organizations_cases {

using records::Organization;
using records::OrgMembership;
using testing::DualBackends;
using testing::HybridSigner;

const HybridSigner& root() {
  static const HybridSigner s("root-key", 3);
  return s;
}
const HybridSigner& admin() {
  static const HybridSigner s("admin-key", 5);
  return s;
}
const HybridSigner& stranger() {
  static const HybridSigner s("stranger-key", 9);
  return s;
}

const Timestamp T0 = Timestamp::from_unix_seconds(1'760'000'000);

json::Object org_envelope(const Organization& o) {
  json::Object e{{"attestation_id", o.attestation_id},
                 {"org_id", o.org_id},
                 {"name", o.name},
                 {"org_type", o.org_type},
                 {"status", o.status},
                 {"asserted_at", to_rfc3339(o.asserted_at)},
                 {"attesting_key_id", o.attesting_key_id}};
  if (o.parent_org_id) e.insert_or_assign("parent_org_id", *o.parent_org_id);
  if (o.withdrawn_at) e.insert_or_assign("withdrawn_at", to_rfc3339(*o.withdrawn_at));
  return e;
}

// An organisation stated by `attester` and signed by `signer` over an envelope naming every column.
Organization organization(std::string id, const HybridSigner& attester,
                          const HybridSigner* signer = nullptr) {
  Organization o;
  o.attestation_id = std::move(id);
  o.org_id = "org-1";
  o.name = "Acme";
  o.org_type = "partner";
  o.parent_org_id = "org-0";
  o.status = "active";
  o.asserted_at = T0;
  o.attesting_key_id = attester.id;
  o.persist_row_hash = "made-up";
  o.signed_envelope = json::Value(org_envelope(o));
  testing::sign_row(o, signer != nullptr ? *signer : attester);
  return o;
}

OrgMembership membership(std::string id, std::string user, std::string role, const HybridSigner& attester) {
  OrgMembership m;
  m.attestation_id = std::move(id);
  m.user_id = std::move(user);
  m.org_id = "org-1";
  m.role = std::move(role);
  m.status = "active";
  m.asserted_at = T0;
  m.attesting_key_id = attester.id;
  m.signed_envelope = json::Value(json::Object{{"attestation_id", m.attestation_id},
                                               {"user_id", m.user_id},
                                               {"org_id", m.org_id},
                                               {"role", m.role},
                                               {"status", m.status},
                                               {"asserted_at", to_rfc3339(m.asserted_at)},
                                               {"attesting_key_id", m.attesting_key_id}});
  testing::sign_row(m, attester);
  return m;
}

const std::vector<verify::ThresholdMember>& key_directory() {
  static const std::vector<verify::ThresholdMember> keys = {root().entry(), admin().entry()};
  return keys;
}
const std::vector<std::string> ROOTS = {"root-key"};

std::string put(const federation::FederationDirectory& d, Organization o) {
  auto done = d.put_organization({std::move(o)}, key_directory(), ROOTS);
  return done ? "ok" : done.error().message();
}
std::string put(const federation::FederationDirectory& d, OrgMembership m) {
  auto done = d.put_org_membership({std::move(m)}, key_directory(), ROOTS);
  return done ? "ok" : done.error().message();
}

// Runs `body` on SQLite, then on Postgres; the three signers are registered on a backend
// `fresh(&backend)` says has none yet.
void on_both_registered(
    DualBackends& b, const std::function<void(federation::FederationDirectory&)>& body,
    const std::function<bool(const void*)>& fresh = [](const void*) { return true; }) {
  if (fresh(&b.sqlite()))
    for (const HybridSigner* s : {&root(), &admin(), &stranger()}) testing::register_signer(b, nullptr, *s);
  {
    SCOPED_TRACE("sqlite");
    body(b.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  if (fresh(pg))
    for (const HybridSigner* s : {&root(), &admin(), &stranger()}) testing::register_signer(b, pg, *s);
  SCOPED_TRACE("postgres");
  body(*pg);
}

class OrganizationsTest : public ::testing::Test {
 protected:
  void on_both(const std::function<void(federation::FederationDirectory&)>& body) {
    on_both_registered(b_, body);
  }
  DualBackends b_;
};

const std::string SIGNATURE = "scrub-signature verification failed: organization: ";

struct OrganizationPut {
  const char* name;
  std::function<Organization()> make;
  std::string expected_prefix;
};

const std::vector<OrganizationPut>& organization_puts() {
  static const std::vector<OrganizationPut> cases = {
      {"signed by a root steward", [] { return organization("o-1", root()); }, "ok"},
      {"signer without a grant", [] { return organization("o-2", admin()); },
       "operational-data authority not established: actor admin-key lacks OrgAdmin in org org-1 (reason: "
       "NoQualifyingGrant)"},
      {"root named, stranger signed", [] { return organization("o-3", root(), &stranger()); },
       SIGNATURE + "hybrid-verify: "},
      {"Ed25519 half only",
       [] {
         auto o = organization("o-4", root());
         o.mldsa65_signature_base64.reset();
         return o;
       },
       SIGNATURE + "hybrid-verify: "},
      {"column changed after signing",
       [] {
         auto o = organization("o-5", root());
         o.name = "Other";
         return o;
       },
       SIGNATURE + "signed_envelope member `name` is \"Acme\" but the row's name is \"Other\""},
      {"optional column left out of the envelope",
       [] {
         auto o = organization("o-6", root());
         o.partner_id = "p-1";
         return o;
       },
       SIGNATURE + "signed_envelope does not carry `partner_id` but the row's partner_id is \"p-1\""},
      {"attester not registered",
       [] {
         HybridSigner ghost("ghost-key", 11);
         return organization("o-7", ghost);
       },
       SIGNATURE + "attesting_key_id ghost-key is not registered"},
      {"asserted 301 s ahead",
       [] {
         auto o = organization("o-8", root());
         o.asserted_at = Timestamp::now().checked_add(Duration::from_secs(301)).value();
         return o;
       },
       "clock-skew violation: "},
      {"payment identifier in a member name",
       [] {
         auto o = organization("o-9", root());
         o.signed_envelope = json::Value(org_envelope(o));
         o.signed_envelope.as_object().insert_or_assign("billing", json::Value(json::Object{{"cus_123", 1}}));
         testing::sign_row(o, root());
         return o;
       },
       "operational envelope carries a payment-processor identifier"},
  };
  return cases;
}

// One set of backends for the table, the signers registered once on each; every row puts a
// record of its own.
class OrganizationPuts : public testing::DualBackendRows<OrganizationPut> {};

TEST_P(OrganizationPuts, PutOrganizationAdmitsOnlySignedBoundAuthorisedRows) {
  const OrganizationPut& c = GetParam();
  on_both_registered(
      backends(),
      [&](federation::FederationDirectory& d) {
        const std::string outcome = put(d, c.make());
        EXPECT_TRUE(outcome.starts_with(c.expected_prefix)) << outcome;
      },
      &first_use);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrganizationPuts, ::testing::ValuesIn(organization_puts()),
                         morva::test::row_names(organization_puts(), &OrganizationPut::name));

// Every record of the table put in turn: only o-1 is stored; a repeat and a conflict.
TEST_F(OrganizationsTest, OnlyTheAdmittedOrganizationIsStored) {
  on_both([](federation::FederationDirectory& d) {
    for (const OrganizationPut& c : organization_puts()) (void)put(d, c.make());

    // Only o-1 was stored, with the recomputed hash.
    auto stored = d.list_organizations_for("org-1");
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    ASSERT_EQ(stored->size(), 1u);
    Organization expected = organization("o-1", root());
    expected.persist_row_hash = *records::compute_row_hash(expected);
    EXPECT_EQ(stored->front(), expected);

    // A repeat writes nothing and succeeds; another record under the same id is a conflict.
    EXPECT_EQ(put(d, organization("o-1", root())), "ok");
    auto other = organization("o-1", root());
    other.status = "suspended";
    other.signed_envelope = json::Value(org_envelope(other));
    testing::sign_row(other, root());
    EXPECT_EQ(put(d, other),
              "conflicts with existing row: organization attestation_id o-1 already exists with "
              "different content");
    EXPECT_TRUE(d.list_organizations_for("org-9")->empty());
  });
}

TEST_F(OrganizationsTest, GrantsChainFromARootSteward) {
  on_both([](federation::FederationDirectory& d) {
    // admin-key holds nothing yet; a root steward grants it org_admin, after which it may write.
    EXPECT_TRUE(put(d, membership("m-2", "user-7", "viewer", admin())).find("NoQualifyingGrant") !=
                std::string::npos);
    ASSERT_EQ(put(d, membership("m-1", "admin-key", "org_admin", root())), "ok");
    EXPECT_EQ(put(d, membership("m-2", "user-7", "viewer", admin())), "ok");
    EXPECT_EQ(put(d, organization("o-1", admin())), "ok");
    // A viewer grants nothing, and its signed grant cannot be stored as an admin grant.
    EXPECT_TRUE(put(d, membership("m-3", "user-8", "viewer", stranger())).find("NoQualifyingGrant") !=
                std::string::npos);
    auto forged = membership("m-4", "user-7", "viewer", admin());
    forged.role = "org_admin";
    EXPECT_TRUE(
        put(d, forged).starts_with("scrub-signature verification failed: org_membership: signed_envelope "
                                   "member `role`"));

    // A repeat is a no-op; another grant under a stored id is a conflict.
    EXPECT_EQ(put(d, membership("m-1", "admin-key", "org_admin", root())), "ok");
    EXPECT_EQ(put(d, membership("m-1", "admin-key", "viewer", root())),
              "conflicts with existing row: org_membership attestation_id m-1 already exists with different "
              "content");

    auto rows = d.list_org_memberships_for("org-1");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].attestation_id, "m-1");
    EXPECT_EQ((*rows)[1].attestation_id, "m-2");
    EXPECT_EQ((*rows)[1].persist_row_hash, *records::compute_row_hash((*rows)[1]));
    EXPECT_TRUE(d.list_org_memberships_for("org-9")->empty());
  });
}

TEST_F(OrganizationsTest, RacingPutsOfOneIdStoreOneRow) {
  on_both([](federation::FederationDirectory& d) {
    constexpr int WRITERS = 4;
    std::vector<Organization> rows;
    for (int i = 0; i < WRITERS; ++i) {
      Organization o = organization("o-race", root());
      o.name = fmt::format("Acme {}", i);
      o.signed_envelope = json::Value(org_envelope(o));
      testing::sign_row(o, root());
      rows.push_back(std::move(o));
    }
    std::atomic<int> admitted{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i) {
      writers.emplace_back([&, i] {
        auto done = d.put_organization({rows[i]}, key_directory(), ROOTS);
        if (done) ++admitted;
        if (!done && done.error().kind_token() == "federation_conflict") ++conflicts;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(conflicts.load(), WRITERS - 1);
    EXPECT_EQ(d.list_organizations_for("org-1")->size(), 1u);
  });
}

// ---- paging ----

// Rows are written straight into the tables: paging does not depend on how rows arrived.
struct PageRow {
  std::string id;
  int second;  // asserted at T_PAGE + second
};
const Timestamp T_PAGE = Timestamp::from_unix_seconds(1'767'225'600);  // 2026-01-01T00:00:00Z

template <class Row>
std::vector<std::pair<Timestamp, std::string>> keys_of(const std::vector<Row>& rows) {
  std::vector<std::pair<Timestamp, std::string>> out;
  for (const Row& r : rows) out.emplace_back(r.asserted_at, r.attestation_id);
  return out;
}

// Pages through a listing with the last row's (asserted_at, attestation_id) as the cursor.
template <class List>
auto page_all(List list, std::uint32_t limit) {
  using Rows = typename decltype(list(std::nullopt, limit))::value_type;
  Rows all;
  std::optional<federation::ListingCursor> after;
  for (;;) {
    auto page = list(after, limit);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    if (!page || page->empty()) return all;
    EXPECT_LE(page->size(), limit);
    after = federation::ListingCursor{page->back().asserted_at, page->back().attestation_id};
    for (auto& r : *page) all.push_back(std::move(r));
  }
}

TEST_F(OrganizationsTest, FiveThousandRowsWithSharedInstantsPageWithoutLossOrRepeat) {
  constexpr int ROWS = 5000;
  constexpr int PER_INSTANT = 50;
  // ids are a permutation of 0..4999 (7919 is prime to 5000), so id order differs from insert order.
  const std::string sqlite_fill = fmt::format(
      "WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n < {0}) "
      "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, status, asserted_at, "
      "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) "
      "SELECT printf('att-%05d', (n * 7919) % {1}), 'org-p', 'n', 't', 'active', "
      "printf('2026-01-01T00:%02d:%02d+00:00', (n / {2}) / 60, (n / {2}) % 60), 'k', '{{}}', 's', 'h' FROM g",
      ROWS - 1, ROWS, PER_INSTANT);
  const std::string pg_fill = fmt::format(
      "INSERT INTO morvalens.federation_organizations (attestation_id, org_id, name, org_type, status, "
      "asserted_at, "
      "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) "
      "SELECT 'att-' || lpad(((n * 7919) % {0})::text, 5, '0'), 'org-p', 'n', 't', 'active', "
      "timestamptz '2026-01-01T00:00:00Z' + (n / {1}) * interval '1 second', 'k', '{{}}', 's', 'h' "
      "FROM generate_series(0, {2}) AS n",
      ROWS, PER_INSTANT, ROWS - 1);

  std::vector<std::pair<Timestamp, std::string>> expected;
  for (int n = 0; n < ROWS; ++n) {
    expected.emplace_back(T_PAGE.checked_add(Duration::from_secs(n / PER_INSTANT)).value(),
                          fmt::format("att-{:05d}", (n * 7919) % ROWS));
  }
  std::sort(expected.begin(), expected.end());

  auto check = [&](federation::FederationDirectory& d) {
    auto list = [&d](std::optional<federation::ListingCursor> after, std::uint32_t limit) {
      return d.list_organizations_since(std::move(after), limit);
    };
    const auto rows = page_all(list, 7);
    EXPECT_EQ(keys_of(rows), expected);
    // A bare instant resumes after the whole tie group the page ended inside.
    auto first = d.list_organizations_since(std::nullopt, 7);
    ASSERT_TRUE(first.has_value());
    auto after_instant =
        d.list_organizations_since(federation::ListingCursor{first->back().asserted_at, {}}, 1);
    ASSERT_TRUE(after_instant.has_value());
    ASSERT_EQ(after_instant->size(), 1u);
    EXPECT_EQ(keys_of(*after_instant).front(), expected[PER_INSTANT]);
  };
  b_.sqlite_exec(sqlite_fill);
  {
    SCOPED_TRACE("sqlite");
    check(b_.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(b_, pg);
  b_.pg_exec(pg_fill);
  SCOPED_TRACE("postgres");
  check(*pg);
}

// Three rows at one instant and one later, in each of the four paged tables.
const std::string SQLITE_PAGE_FILL =
    "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, status, asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES "
    "('c', 'o', 'n', 't', 's', '2026-01-01T00:00:00+00:00', 'k', '{}', 's', 'h'), "
    "('a', 'o', 'n', 't', 's', '2026-01-01T00:00:00+00:00', 'k', '{}', 's', 'h'), "
    "('b', 'o', 'n', 't', 's', '2026-01-01T00:00:00+00:00', 'k', '{}', 's', 'h'), "
    "('0', 'o', 'n', 't', 's', '2026-01-01T00:00:01.5+00:00', 'k', '{}', 's', 'h');"
    "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) SELECT attestation_id, "
    "'u', "
    "'o', 'viewer', 's', asserted_at, 'k', '{}', 's', 'h' FROM federation_organizations;"
    "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
    "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
    "issued_at, "
    "expires_at, asserted_at, signed_envelope, persist_row_hash) SELECT attestation_id, 'l', 'p', 'o', "
    "'t', 'A1', "
    "0, 1, 2, 's', 1, asserted_at, asserted_at, asserted_at, '{}', 'h' FROM federation_organizations;";
const std::vector<std::string> PG_PAGE_FILL = {
    "INSERT INTO morvalens.federation_organizations (attestation_id, org_id, name, org_type, status, "
    "asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES "
    "('c', 'o', 'n', 't', 's', '2026-01-01T00:00:00Z', 'k', '{}', 's', 'h'), "
    "('a', 'o', 'n', 't', 's', '2026-01-01T00:00:00Z', 'k', '{}', 's', 'h'), "
    "('b', 'o', 'n', 't', 's', '2026-01-01T00:00:00Z', 'k', '{}', 's', 'h'), "
    "('0', 'o', 'n', 't', 's', '2026-01-01T00:00:01.5Z', 'k', '{}', 's', 'h')",
    "INSERT INTO morvalens.federation_org_memberships (attestation_id, user_id, org_id, role, status, "
    "asserted_at, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) SELECT attestation_id, "
    "'u', "
    "'o', 'viewer', 's', asserted_at, 'k', '{}', 's', 'h' FROM morvalens.federation_organizations",
    "INSERT INTO morvalens.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
    "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, "
    "revision, issued_at, expires_at, asserted_at, signed_envelope, persist_row_hash) SELECT "
    "attestation_id, 'l', "
    "'p', 'o', 't', 'A1', false, 1, 2, 's', 1, asserted_at, asserted_at, asserted_at, '{}', 'h' FROM "
    "morvalens.federation_organizations"};

using PageKeys = std::vector<std::pair<Timestamp, std::string>>;

federation::Result<PageKeys> page_keys(auto rows) {
  MORVA_TRY(rows);
  return keys_of(*rows);
}

struct PagedListing {
  const char* name;
  std::function<federation::Result<PageKeys>(federation::FederationDirectory&,
                                             std::optional<federation::ListingCursor>, std::uint32_t)>
      list;
};

const std::vector<PagedListing>& paged_listings() {
  static const std::vector<PagedListing> cases = {
      {"organizations", [](auto& d, auto a, auto l) { return page_keys(d.list_organizations_since(a, l)); }},
      {"memberships", [](auto& d, auto a, auto l) { return page_keys(d.list_org_memberships_since(a, l)); }},
      {"partner records",
       [](auto& d, auto a, auto l) { return page_keys(d.list_partner_records_since(a, l)); }},
      {"signed partner records",
       [](auto& d, auto a, auto l) -> federation::Result<PageKeys> {
         auto rows = d.list_signed_partner_records_since(a, l);
         MORVA_TRY(rows);
         PageKeys out;
         for (const auto& r : *rows)
           out.emplace_back(r.partner_record.asserted_at, r.partner_record.attestation_id);
         return out;
       }},
  };
  return cases;
}

// One set of backends for the table, the rows written once on each (the listings only read).
class OrganizationPagedListings : public testing::DualBackendRows<PagedListing> {};

TEST_P(OrganizationPagedListings, EveryPagedListingResumesAfterTheCompoundCursor) {
  using Keys = PageKeys;
  const auto check = [&](federation::FederationDirectory& d) {
    const auto list = [&](std::optional<federation::ListingCursor> after, std::uint32_t limit) {
      return GetParam().list(d, after, limit);
    };
    const Timestamp t0 = T_PAGE;
    const Timestamp t1 = T_PAGE.checked_add(Duration::from_millis(1500)).value();
    EXPECT_EQ(*list(std::nullopt, 10), (Keys{{t0, "a"}, {t0, "b"}, {t0, "c"}, {t1, "0"}}));
    EXPECT_EQ(*list(std::nullopt, 2), (Keys{{t0, "a"}, {t0, "b"}}));
    EXPECT_EQ(*list(federation::ListingCursor{t0, "b"}, 10), (Keys{{t0, "c"}, {t1, "0"}}));
    EXPECT_EQ(*list(federation::ListingCursor{t0, std::nullopt}, 10), (Keys{{t1, "0"}}));
    EXPECT_TRUE(list(federation::ListingCursor{t1, "0"}, 10)->empty());
    EXPECT_TRUE(list(std::nullopt, 0)->empty());
  };
  DualBackends& b = backends();
  if (first_use(&b.sqlite())) b.sqlite_exec(SQLITE_PAGE_FILL);
  {
    SCOPED_TRACE("sqlite");
    check(b.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  if (first_use(pg))
    for (const std::string& statement : PG_PAGE_FILL) b.pg_exec(statement);
  SCOPED_TRACE("postgres");
  check(*pg);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrganizationPagedListings, ::testing::ValuesIn(paged_listings()),
                         morva::test::row_names(paged_listings(), &PagedListing::name));

}  // namespace directory_organizations_cases
}  // namespace
}  // namespace morva::persist::store
