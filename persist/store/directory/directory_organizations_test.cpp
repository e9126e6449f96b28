// Organisations and memberships on both backends: the admission checks of a put (signature,
// binding, authority, skew, payment identifiers), repeats and conflicts, the grant chain from a
// root steward, the listings, and anti-entropy paging over ties.
#include "persist/store/directory/directory_organizations.hpp"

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
using testing::sqlite_plan;

// A function-local static, so the signer is built once, on first use, and the registration, the
// key directory and the rows all refer to the same keys. Its id is the one entry of ROOTS, so its
// rows need no stored grant.
const HybridSigner& root() {
  static const HybridSigner s("root-key", 3);
  return s;
}
// Listed in key_directory() but not in ROOTS: its signatures can be verified, yet its right to
// write has to come from a stored org_admin membership.
const HybridSigner& admin() {
  static const HybridSigner s("admin-key", 5);
  return s;
}
// Registered on the backends but left out of both key_directory() and ROOTS, so it can sign a row
// without having any standing in org-1.
const HybridSigner& stranger() {
  static const HybridSigner s("stranger-key", 9);
  return s;
}

// The fixed assertion time of the put tests (2025-10-09T08:53:20Z). Rows built twice from the same
// arguments must match for the repeat checks, so the clock is not read here.
const Timestamp T0 = Timestamp::from_unix_seconds(1'760'000'000);

// Copies the column values as they are at the call. A test that changes a column and wants the row
// to pass the signature check has to build the envelope again and sign again; the tests that want
// a mismatch leave out exactly that step.
json::Object org_envelope(const Organization& o) {
  json::Object e{{"attestation_id", o.attestation_id},
                 {"org_id", o.org_id},
                 {"name", o.name},
                 {"org_type", o.org_type},
                 {"status", o.status},
                 {"asserted_at", to_rfc3339(o.asserted_at)},
                 {"attesting_key_id", o.attesting_key_id}};
  // An unset optional column is left out of the envelope instead of being written as null.
  // partner_id is never copied here, so a row that sets it needs the member added by hand.
  if (o.parent_org_id) e.insert_or_assign("parent_org_id", *o.parent_org_id);
  if (o.withdrawn_at) e.insert_or_assign("withdrawn_at", to_rfc3339(*o.withdrawn_at));
  return e;
}

// An organisation stated by `attester` and signed by `signer` over an envelope naming every column.
Organization organization(std::string id, const HybridSigner& attester,
                          const HybridSigner* signer = nullptr) {
  // The columns come first, then the envelope that copies them, then the signature.
  // attesting_key_id follows `attester` even when `signer` is somebody else, which is how a row
  // that names one key and is signed by another is made.
  Organization o;
  o.attestation_id = std::move(id);
  o.org_id = "org-1";
  o.name = "Acme";
  o.org_type = "partner";
  o.parent_org_id = "org-0";
  o.status = "active";
  o.asserted_at = T0;
  o.attesting_key_id = attester.id;
  // A placeholder a put must not keep: the stored row is later expected to carry the hash from
  // compute_row_hash.
  o.persist_row_hash = "made-up";
  o.signed_envelope = json::Value(org_envelope(o));
  testing::sign_row(o, signer != nullptr ? *signer : attester);
  return o;
}

// The envelope names each column set here, so a membership passes the binding check until a test
// edits a column afterwards. All memberships are in org-1 and asserted at T0; only id, user, role
// and attester vary.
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

// The keys handed to every put next to ROOTS. It stays the same through the grant test, so when
// admin-key goes from refused to accepted, the stored membership is what changed.
const std::vector<verify::ThresholdMember>& key_directory() {
  static const std::vector<verify::ThresholdMember> keys = {root().entry(), admin().entry()};
  return keys;
}
// Where a chain of grants may start. With one root, a row attested by another key needs a
// membership that leads back to root-key.
const std::vector<std::string> ROOTS = {"root-key"};

// Folds the result into one string, "ok" or the error text, so a table row can state success and
// failure in the same field. The row is taken by value because the put consumes it; a caller that
// passes a named row keeps its own copy.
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
  // `fresh` is asked once for each backend, just before its signers are registered. Tests that
  // share backends across table rows pass first_use here; the default suits a fixture that has its
  // own backends.
  if (fresh(&b.sqlite()))
    for (const HybridSigner* s : {&root(), &admin(), &stranger()}) testing::register_signer(b, nullptr, *s);
  {
    // The inner block ends this trace before the Postgres half, so a failure there is not labelled
    // with both backend names.
    SCOPED_TRACE("sqlite");
    body(b.sqlite());
  }
  // Placed after the SQLite half, so those checks have already run when there is no Postgres
  // backend to go on with.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  if (fresh(pg))
    for (const HybridSigner* s : {&root(), &admin(), &stranger()}) testing::register_signer(b, pg, *s);
  SCOPED_TRACE("postgres");
  body(*pg);
}

// GoogleTest builds a new fixture object for each TEST_F, so `b_` belongs to one test and on_both
// can rely on the default `fresh`.
class OrganizationsTest : public ::testing::Test {
 protected:
  void on_both(const std::function<void(federation::FederationDirectory&)>& body) {
    on_both_registered(b_, body);
  }
  DualBackends b_;
};

const std::string SIGNATURE = "scrub-signature verification failed: organization: ";

// `make` is a function, so the row is built while the test runs, which matters for the case that
// reads the clock. `expected_prefix` is matched against the start of what put() returns, so the
// tail of a message, such as the detail after "hybrid-verify: ", is left open.
struct OrganizationPut {
  const char* name;
  std::function<Organization()> make;
  std::string expected_prefix;
};

// Each refused case starts from a row that would otherwise be in order and spoils one thing, so
// the expected text shows which check stopped it. The ids differ because the cases share a
// database, where a reused id would bring in the conflict check.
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
         // The row is fully signed first and then loses one of its two signatures. The one that
         // remains is genuine, so the refusal shows that one half does not stand in for both.
         auto o = organization("o-4", root());
         o.mldsa65_signature_base64.reset();
         return o;
       },
       SIGNATURE + "hybrid-verify: "},
      {"column changed after signing",
       [] {
         // The signature still matches the envelope, which says "Acme"; only the column differs.
         // This is caught by comparing envelope members with columns, not by the signature itself.
         auto o = organization("o-5", root());
         o.name = "Other";
         return o;
       },
       SIGNATURE + "signed_envelope member `name` is \"Acme\" but the row's name is \"Other\""},
      {"optional column left out of the envelope",
       [] {
         // The envelope was built before partner_id was set and has no such member. A column
         // holding a value the signer never stated is refused, not passed over.
         auto o = organization("o-6", root());
         o.partner_id = "p-1";
         return o;
       },
       SIGNATURE + "signed_envelope does not carry `partner_id` but the row's partner_id is \"p-1\""},
      {"attester not registered",
       [] {
         // Signed correctly by its own key, but on_both_registered registers only root, admin and
         // stranger, so the lookup of the attesting key fails and the message names that key.
         HybridSigner ghost("ghost-key", 11);
         return organization("o-7", ghost);
       },
       SIGNATURE + "attesting_key_id ghost-key is not registered"},
      {"asserted 301 s ahead",
       [] {
         auto o = organization("o-8", root());
         // Computed when `make` runs, right before the put, so nearly all of the 301 s is left
         // when the row is judged. The envelope still says T0, yet a clock-skew message is
         // expected, so that check has to answer before the comparison of envelope and columns.
         o.asserted_at = Timestamp::now().checked_add(Duration::from_secs(301)).value();
         return o;
       },
       "clock-skew violation: "},
      {"payment identifier in a member name",
       [] {
         auto o = organization("o-9", root());
         o.signed_envelope = json::Value(org_envelope(o));
         // The identifier is the name of a nested member, `billing.cus_123`, and its value is a
         // plain 1. A scan of values alone, or of top-level names alone, would miss it.
         o.signed_envelope.as_object().insert_or_assign("billing", json::Value(json::Object{{"cus_123", 1}}));
         // Signed again over the changed envelope; otherwise the signature check would refuse the
         // row and the identifier rule would not be reached.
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
        // Built anew for each backend, so the time-dependent case gets a current clock reading on
        // Postgres too.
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
    // The outcomes are dropped because OrganizationPuts already checks them. All of these rows
    // name org-1, so a refused one that was stored after all would show up in the listing below.
    for (const OrganizationPut& c : organization_puts()) (void)put(d, c.make());

    // Only o-1 was stored, with the recomputed hash.
    auto stored = d.list_organizations_for("org-1");
    // An ASSERT returns from the lambda only, so a failure here ends the checks for this backend
    // and on_both still goes on to the next one.
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    ASSERT_EQ(stored->size(), 1u);
    // Built again instead of kept from the put. This works because organization() gives the same
    // row for the same arguments; the hash is the one column that has to be replaced.
    Organization expected = organization("o-1", root());
    expected.persist_row_hash = *records::compute_row_hash(expected);
    EXPECT_EQ(stored->front(), expected);

    // A repeat writes nothing and succeeds; another record under the same id is a conflict.
    EXPECT_EQ(put(d, organization("o-1", root())), "ok");
    auto other = organization("o-1", root());
    // A real difference needs all three steps: the column, a new envelope and a new signature.
    // Without the last two the put would stop at the signature check and the stored row would
    // never be compared.
    other.status = "suspended";
    other.signed_envelope = json::Value(org_envelope(other));
    testing::sign_row(other, root());
    // The text joins the Conflict prefix to the message of the insert helper, with the label
    // "organization" and the id "o-1" filled in.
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
    // root-key is in ROOTS, so this grant needs no earlier one. It has to be stored before the
    // next two puts, whose authority rests on it.
    ASSERT_EQ(put(d, membership("m-1", "admin-key", "org_admin", root())), "ok");
    // The same row that was refused above now goes through with the same keys and roots, so
    // authority is read from the stored memberships at the time of the put.
    EXPECT_EQ(put(d, membership("m-2", "user-7", "viewer", admin())), "ok");
    EXPECT_EQ(put(d, organization("o-1", admin())), "ok");
    // A viewer grants nothing, and its signed grant cannot be stored as an admin grant.
    EXPECT_TRUE(put(d, membership("m-3", "user-8", "viewer", stranger())).find("NoQualifyingGrant") !=
                std::string::npos);
    // By now admin-key may write in org-1, so missing authority cannot be the reason for the
    // refusal. What stops the row is its envelope, which still says "viewer" while the column says
    // "org_admin".
    auto forged = membership("m-4", "user-7", "viewer", admin());
    forged.role = "org_admin";
    EXPECT_TRUE(
        put(d, forged).starts_with("scrub-signature verification failed: org_membership: signed_envelope "
                                   "member `role`"));

    // A repeat is a no-op; another grant under a stored id is a conflict.
    EXPECT_EQ(put(d, membership("m-1", "admin-key", "org_admin", root())), "ok");
    // Root signs this row properly, so it reaches the insert. The id is taken by a row with
    // another role, and the stored org_admin grant stays as it was instead of being replaced.
    EXPECT_EQ(put(d, membership("m-1", "admin-key", "viewer", root())),
              "conflicts with existing row: org_membership attestation_id m-1 already exists with different "
              "content");

    auto rows = d.list_org_memberships_for("org-1");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // Two rows after all these puts: the refused m-3 and m-4 left nothing behind, and the repeat
    // and the conflict on m-1 added nothing.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].attestation_id, "m-1");
    EXPECT_EQ((*rows)[1].attestation_id, "m-2");
    // Recomputing over a row that already carries its hash must give that same hash, which holds
    // only if persist_row_hash is not an input to the hash.
    EXPECT_EQ((*rows)[1].persist_row_hash, *records::compute_row_hash((*rows)[1]));
    EXPECT_TRUE(d.list_org_memberships_for("org-9")->empty());
  });
}

TEST_F(OrganizationsTest, RacingPutsOfOneIdStoreOneRow) {
  on_both([](federation::FederationDirectory& d) {
    constexpr int WRITERS = 4;
    std::vector<Organization> rows;
    // Names "Acme 0" to "Acme 3" give four different records under one id, so each loser meets
    // other content. Identical rows would turn the losers into successful repeats and break both
    // counts. Signing happens here, before any thread starts, so that the threads do little
    // besides the put.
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
      // `i` is captured by value because the loop changes it while the threads run. The rest can
      // be captured by reference, since the threads are joined before those locals go out of
      // scope.
      writers.emplace_back([&, i] {
        auto done = d.put_organization({rows[i]}, key_directory(), ROOTS);
        if (done) ++admitted;
        // Only a conflict is counted. A put that fails for another reason, such as a locked
        // database, raises neither counter, and the conflict total then falls short of three.
        if (!done && done.error().kind_token() == "federation_conflict") ++conflicts;
      });
    }
    // The counters are final only after every writer has been joined.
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
// The SQL fills write this instant as a literal, so changing the constant means changing their
// text as well.
const Timestamp T_PAGE = Timestamp::from_unix_seconds(1'767'225'600);  // 2026-01-01T00:00:00Z

// Reduces rows to the pair the pages are ordered by. std::pair compares the time first and the id
// second, so sorting such pairs gives the order a page must have.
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
  // Ends on an empty page, not on a short one, so the last rows are followed by one more call.
  // 5000 rows at a limit of 7 take 714 full pages, one page of 2 and an empty one: 716 calls.
  for (;;) {
    auto page = list(after, limit);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    // A failed page also ends the loop, after the expectation above has recorded the error; the
    // caller then gets the rows read so far.
    if (!page || page->empty()) return all;
    EXPECT_LE(page->size(), limit);
    // Taken before the next loop moves the rows out of the page; afterwards the last row's id
    // could no longer be relied on.
    after = federation::ListingCursor{page->back().asserted_at, page->back().attestation_id};
    for (auto& r : *page) all.push_back(std::move(r));
  }
}

TEST_F(OrganizationsTest, FiveThousandRowsWithSharedInstantsPageWithoutLossOrRepeat) {
  // 5000 rows at 50 to an instant make 100 instants. 50 is not a multiple of 7, so pages of 7 end
  // inside groups of equal time: the eighth page holds the last row of the first instant and six
  // of the second.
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
  // The same rows as the SQLite fill. n = 1 gives att-02919 at second 0 and n = 50 gives att-00950
  // at second 1. generate_series includes its upper bound, hence ROWS - 1, and the doubled braces
  // come out of fmt as a plain {}.
  const std::string pg_fill = fmt::format(
      "INSERT INTO morvalens.federation_organizations (attestation_id, org_id, name, org_type, status, "
      "asserted_at, "
      "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) "
      "SELECT 'att-' || lpad(((n * 7919) % {0})::text, 5, '0'), 'org-p', 'n', 't', 'active', "
      "timestamptz '2026-01-01T00:00:00Z' + (n / {1}) * interval '1 second', 'k', '{{}}', 's', 'h' "
      "FROM generate_series(0, {2}) AS n",
      ROWS, PER_INSTANT, ROWS - 1);

  // Worked out from the formula the fills use, not read back from a database, so it is independent
  // of the query under test. A change to the id or time formula has to be made in all three
  // places.
  std::vector<std::pair<Timestamp, std::string>> expected;
  for (int n = 0; n < ROWS; ++n) {
    expected.emplace_back(T_PAGE.checked_add(Duration::from_secs(n / PER_INSTANT)).value(),
                          fmt::format("att-{:05d}", (n * 7919) % ROWS));
  }
  // The ids are padded to five digits, so their order as text is also their order as numbers.
  std::sort(expected.begin(), expected.end());

  auto check = [&](federation::FederationDirectory& d) {
    auto list = [&d](std::optional<federation::ListingCursor> after, std::uint32_t limit) {
      return d.list_organizations_since(std::move(after), limit);
    };
    const auto rows = page_all(list, 7);
    // Comparing the whole sequence catches a lost row, a repeated one and a wrong order alike.
    EXPECT_EQ(keys_of(rows), expected);
    // A bare instant resumes after the whole tie group the page ended inside.
    auto first = d.list_organizations_since(std::nullopt, 7);
    ASSERT_TRUE(first.has_value());
    // The first page ends on the 7th of the 50 rows at second 0. With no id in the cursor, the
    // other 43 are passed over and the next row is expected[50], the first of second 1.
    auto after_instant =
        d.list_organizations_since(federation::ListingCursor{first->back().asserted_at, {}}, 1);
    ASSERT_TRUE(after_instant.has_value());
    ASSERT_EQ(after_instant->size(), 1u);
    EXPECT_EQ(keys_of(*after_instant).front(), expected[PER_INSTANT]);
  };
  // on_both is not used here because each backend needs its own fill statement, and rows written
  // by SQL need no registered signers.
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
    "('0', 'o', 'n', 't', 's', '2026-01-01T00:00:01.500+00:00', 'k', '{}', 's', 'h');"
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
// Run one by one and in this order, since the last two copy from the organisations. The ids go in
// as c, a, b, so insertion order is not the answer, and the latest row has the smallest id, '0',
// so sorting by id alone gives a wrong order too.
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

// Turns any listing's result into keys and hands a failure on unchanged, so the cases below can
// share one return type although their row types differ.
federation::Result<PageKeys> page_keys(auto rows) {
  MORVA_TRY(rows);
  return keys_of(*rows);
}

// Hides the row type behind a function that returns keys only, which lets one test body run over
// all four listings.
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
         // These rows hold the key one level down, in partner_record, so keys_of cannot read them
         // and the pairs are collected by hand.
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
    // Matches the 00:00:01.5 of the fills, so the later row has a fractional second while the
    // three tied rows have whole ones.
    const Timestamp t1 = T_PAGE.checked_add(Duration::from_millis(1500)).value();
    EXPECT_EQ(*list(std::nullopt, 10), (Keys{{t0, "a"}, {t0, "b"}, {t0, "c"}, {t1, "0"}}));
    EXPECT_EQ(*list(std::nullopt, 2), (Keys{{t0, "a"}, {t0, "b"}}));
    // Row "0" must still come although its id sorts before "b", because its time is later. A
    // filter that also demanded a greater id from later rows would lose it.
    EXPECT_EQ(*list(federation::ListingCursor{t0, "b"}, 10), (Keys{{t0, "c"}, {t1, "0"}}));
    // Without an id the cursor stands after the whole instant, so a, b and c are all passed over.
    EXPECT_EQ(*list(federation::ListingCursor{t0, std::nullopt}, 10), (Keys{{t1, "0"}}));
    // A cursor on the last row gives an empty page, not an error, which is what tells a paging
    // loop to stop.
    EXPECT_TRUE(list(federation::ListingCursor{t1, "0"}, 10)->empty());
    // A limit of zero means no rows; it is not read as "no limit".
    EXPECT_TRUE(list(std::nullopt, 0)->empty());
  };
  DualBackends& b = backends();
  // The cases of this table share the backends, and a second fill would insert the same
  // attestation_ids again.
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

// ---- pages through the (asserted_at, attestation_id) index ----

constexpr const char* PAGED_TABLES[] = {"federation_organizations", "federation_org_memberships",
                                        "federation_partner_records"};

// `instants[n]` is the asserted_at of the n-th row written; ids are a permutation of the row
// numbers, so neither id nor time order is the order rows were written in. The rows go into the
// organisations and are copied into the other two tables, with the times in the text form a put
// writes.
void fill_paged_tables(DualBackends& b, bool pg, const std::vector<Timestamp>& instants) {
  const std::string schema = pg ? "morvalens." : "";
  std::vector<std::string> sql;
  // Earlier table rows have used the same backends and the same ids, so the three tables are
  // emptied before each fill.
  for (const char* table : PAGED_TABLES) sql.push_back(fmt::format("DELETE FROM {}{}", schema, table));
  const std::size_t n = instants.size();
  // Each INSERT holds at most 500 rows, which bounds the length of a statement: 600 instants make
  // two of them, 22,000 make 44.
  for (std::size_t at = 0; at < n; at += 500) {
    std::vector<std::string> values;
    for (std::size_t i = at; i < std::min(n, at + 500); ++i) {
      // The same functions that turn a cursor into a parameter in sqlite_page and pg_page. On
      // SQLite the column is compared as text, so stored times and cursor must share one format.
      const std::string when = pg ? pg_timestamp_text(instants[i]) : sqlite_time_text(instants[i]);
      // 7919 is prime, so the ids are distinct as long as the row count is not a multiple of it.
      // With 600 rows, i = 1 becomes att-00119. expected_keys repeats this formula and has to stay
      // in step with it.
      values.push_back(fmt::format("('att-{:05d}', 'o', 'n', 't', 's', '{}', 'k', '{{}}', 's', 'h')",
                                   (i * 7919) % n, when));
    }
    sql.push_back(fmt::format(
        "INSERT INTO {}federation_organizations (attestation_id, org_id, name, org_type, status, "
        "asserted_at, "
        "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) VALUES {}",
        schema, fmt::join(values, ", ")));
  }
  // Has to come after the organisation inserts, because it copies their ids and times; all three
  // tables then share one list of expected keys.
  sql.push_back(fmt::format(
      "INSERT INTO {0}federation_org_memberships (attestation_id, user_id, org_id, role, status, "
      "asserted_at, "
      "attesting_key_id, signed_envelope, ed25519_signature_base64, persist_row_hash) SELECT attestation_id, "
      "'u', 'o', 'viewer', 's', asserted_at, 'k', '{{}}', 's', 'h' FROM {0}federation_organizations",
      schema));
  sql.push_back(fmt::format(
      "INSERT INTO {0}federation_partner_records (attestation_id, license_id, partner_id, org_id, "
      "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, "
      "revision, issued_at, expires_at, asserted_at, signed_envelope, persist_row_hash) SELECT "
      "attestation_id, 'l', 'p', 'o', 't', 'A1', {1}, 1, 2, 's', 1, asserted_at, asserted_at, asserted_at, "
      "'{{}}', 'h' FROM {0}federation_organizations",
      schema, pg ? "false" : "0"));
  // Refreshes the planner's statistics after the bulk load, so the plans examined further down are
  // chosen for the rows that are really there.
  sql.emplace_back("ANALYZE");
  // SQLite gets the whole list as one script joined by semicolons, while Postgres gets one
  // statement per call.
  if (!pg) return b.sqlite_exec(fmt::format("{}", fmt::join(sql, ";")));
  for (const std::string& statement : sql) b.pg_exec(statement);
}

PageKeys expected_keys(const std::vector<Timestamp>& instants) {
  PageKeys keys;
  for (std::size_t i = 0; i < instants.size(); ++i)
    keys.emplace_back(instants[i], fmt::format("att-{:05d}", (i * 7919) % instants.size()));
  // The keys are made in the order the rows were written; sorting by time and then id gives the
  // order the listings must return.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The pages of a whole listing, each resumed after the last row of the one before.
federation::Result<std::vector<PageKeys>> pages_of(const PagedListing& listing,
                                                   federation::FederationDirectory& d, std::uint32_t limit) {
  // Pages are kept apart instead of joined, so a test can compare where each one ends as well as
  // what it holds.
  std::vector<PageKeys> pages;
  std::optional<federation::ListingCursor> after;
  for (;;) {
    auto page = listing.list(d, after, limit);
    MORVA_TRY(page);
    // The closing empty page is not added, which matches slices(): it yields no empty slice
    // either.
    if (page->empty()) return pages;
    // Read before the page is moved into the result on the next step.
    after = federation::ListingCursor{page->back().first, page->back().second};
    pages.push_back(std::move(*page));
  }
}

// Cuts the ordered keys where the pages should end; the last slice may be short. 600 keys at a
// limit of 7 give 85 slices of 7 and one of 5. The limit is the loop's step and so has to be above
// zero.
std::vector<PageKeys> slices(const PageKeys& keys, std::size_t limit) {
  std::vector<PageKeys> out;
  for (std::size_t at = 0; at < keys.size(); at += limit)
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(at),
                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + limit)));
  return out;
}

struct PageFill {
  const char* name;
  // The instants of the rows on one backend (Postgres keeps microseconds).
  std::vector<Timestamp> (*instants)(bool pg);
};

// An offset from T_PAGE in nanoseconds, added in 64-bit integers. The sum is about 1.77e18, well
// below the limit of about 9.22e18.
Timestamp page_at(std::int64_t nanos) {
  return Timestamp::from_unix_nanos(T_PAGE.unix_seconds() * 1'000'000'000 + nanos);
}

const std::vector<PageFill>& page_fills() {
  static const std::vector<PageFill> fills = {
      {"one instant", [](bool) { return std::vector<Timestamp>(600, T_PAGE); }},
      {"distinct instants",
       [](bool) {
         // The times run backwards: the first row written is at 600 ms and the last at 1 ms, so a
         // listing in insertion order would come out exactly reversed.
         std::vector<Timestamp> out;
         for (int i = 0; i < 600; ++i) out.push_back(page_at((600 - i) * 1'000'000LL));
         return out;
       }},
      // Whole seconds beside fractions of 3, 6 and 9 digits within one second: every form of
      // the stored text, whose order as text has to be the order in time.
      {"a mix of one second's forms",
       [](bool pg) {
         // In the stored text the offset's '+' sorts before '.' and before the digits, so a
         // shorter form comes ahead of its longer neighbours: 00:00:00+00:00, then
         // 00:00:00.001+00:00, then 00:00:00.001001+00:00. Values one microsecond apart or on
         // either side of a full second test those borders.
         std::vector<std::int64_t> nanos = {0,           1'000,         10'000,        1'000'000,
                                            1'001'000,   500'000'000,   999'999'000,   1'000'000'000,
                                            999'000'000, 1'000'001'000, 2'000'000'000, 1'500'000'000};
         // Values finer than a microsecond go to SQLite only. Postgres would round them, and the
         // rows read back would no longer equal the expected keys.
         if (!pg) nanos.insert(nanos.end(), {1, 1'000'000'001, 1'999'999'999, 20});
         // The index formula spreads the rows unevenly over the values. For i = 8 it gives 64 + 1
         // = 65, which picks entry 1 of SQLite's 16 values and entry 5 of Postgres's 12.
         std::vector<Timestamp> out;
         // Groups of unequal sizes, up to 160 rows at one instant.
         for (std::size_t i = 0; i < 600; ++i) out.push_back(page_at(nanos[(i * i + i / 7) % nanos.size()]));
         return out;
       }},
  };
  return fills;
}

// The backends are shared but the data is not: each case refills the tables for itself, so
// first_use plays no part here.
class OrganizationPagesOverTies : public testing::DualBackendRows<PageFill> {};

// Every row once, in order, on the same page boundaries as slicing the ordered rows, for each
// listing and limit; a cursor of an instant alone resumes after every row of that instant.
TEST_P(OrganizationPagesOverTies, EveryRowIsListedOnceInOrderOnTheSamePages) {
  // `pg` has to match the backend passed with it, since it selects the instants, the SQL dialect
  // and the time format of the fill.
  const auto check = [&](federation::FederationDirectory& d, bool pg) {
    const std::vector<Timestamp> instants = GetParam().instants(pg);
    fill_paged_tables(backends(), pg, instants);
    const PageKeys expected = expected_keys(instants);
    for (const PagedListing& listing : paged_listings()) {
      SCOPED_TRACE(listing.name);
      // A limit of 1 makes every row a cursor once, so each position inside a tie is resumed from.
      // 4000 is more than the 600 rows and must give a single page.
      for (const std::uint32_t limit : {1u, 7u, 64u, 4000u}) {
        SCOPED_TRACE(limit);
        auto pages = pages_of(listing, d, limit);
        ASSERT_TRUE(pages.has_value()) << pages.error().message();
        EXPECT_EQ(*pages, slices(expected, limit));
      }
      // Every instant of the mix; every 20th of the distinct ones.
      std::vector<Timestamp> cursors;
      for (const auto& key : expected)
        if (cursors.empty() || cursors.back() != key.first) cursors.push_back(key.first);
      // The keys are sorted, so equal instants are neighbours and the loop above keeps one of
      // each. 600 distinct instants are sampled down to 30 cursors; the mix has 16 at most and
      // uses them all.
      const std::size_t stride = cursors.size() > 40 ? 20 : 1;
      for (std::size_t i = 0; i < cursors.size(); i += stride) {
        const Timestamp t = cursors[i];
        // The limit exceeds the row count, so one page holds everything after the instant. For the
        // last instant the expected list is empty.
        auto later = listing.list(d, federation::ListingCursor{t, std::nullopt}, 4000);
        ASSERT_TRUE(later.has_value()) << later.error().message();
        PageKeys want;
        for (const auto& key : expected)
          if (key.first > t) want.push_back(key);
        EXPECT_EQ(*later, want) << to_rfc3339(t);
      }
    }
  };
  DualBackends& b = backends();
  {
    SCOPED_TRACE("sqlite");
    check(b.sqlite(), false);
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  check(*pg, true);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrganizationPagesOverTies, ::testing::ValuesIn(page_fills()),
                         morva::test::row_names(page_fills(), &PageFill::name));

// EXPLAIN plans the statement with its parameters bound but does not run it. GoogleTest's ASSERT
// macros need a void function, so failures are recorded with EXPECT and an empty plan is returned,
// which then also fails the caller's search for the index name.
std::string pg_plan(PostgresBackend& backend, const std::string& sql, std::span<const PgParam> params) {
  auto conn = backend.pool_get();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  auto r = (*conn)->execute("EXPLAIN " + sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  std::string plan;
  for (int i = 0; i < r->rows(); ++i) plan += fmt::format("{}\n", r->text(i, 0));
  return plan;
}

// Deep in a long run of one instant, no page statement walks the rows before its cursor or
// sorts: each is a seek on the (asserted_at, attestation_id) index, on the id too.
TEST(OrganizationPageStatements, EachIsASeekOnTheAssertionIndex) {
  DualBackends b;
  // 20,000 rows share one instant and 2,000 follow at steps of a millisecond. With so long a tie,
  // a seek on the time alone would have to read through thousands of rows to reach the cursor's
  // id.
  std::vector<Timestamp> instants(20'000, T_PAGE);
  for (int i = 0; i < 2'000; ++i) instants.push_back(page_at((i + 1) * 1'000'000LL));
  fill_paged_tables(b, false, instants);
  for (const char* table : PAGED_TABLES) {
    SCOPED_TRACE(table);
    const SincePageSql sql = sqlite_since_page_sql(table);
    const std::string index = fmt::format("USING INDEX {}_by_assertion", table);
    for (const std::string* statement : {&sql.first, &sql.after_row, &sql.after_instant}) {
      const std::string plan = sqlite_plan(b.sqlite(), *statement);
      EXPECT_NE(plan.find(index), std::string::npos) << plan;
      // SQLite's plan mentions a temporary B-tree when it has to sort; without one, the order
      // comes from the index itself.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
    // Both columns have to be in the seek term. With asserted_at alone the search would start at
    // the first of the 20,000 tied rows.
    EXPECT_NE(sqlite_plan(b.sqlite(), sql.after_row).find("(asserted_at,attestation_id)>(?,?)"),
              std::string::npos);
    // SQLite writes SEARCH for a lookup that starts at a key and SCAN for a walk through the whole
    // index. The first page is not held to this, because it rightly begins at the start of the
    // index.
    EXPECT_NE(sqlite_plan(b.sqlite(), sql.after_instant).find("SEARCH"), std::string::npos);
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  fill_paged_tables(b, true, instants);
  const PgParam at = PgParam::text(pg_timestamp_text(T_PAGE));
  // Deep inside the tie: 15,000 ids sort before it and at most 2,000 of those belong to later
  // instants, so at least 13,000 rows of the same instant lie ahead of the cursor.
  const PgParam id = PgParam::text("att-15000");
  const PgParam limit = PgParam::text("100");
  for (const char* table : PAGED_TABLES) {
    SCOPED_TRACE(table);
    const SincePageSql sql = pg_since_page_sql(table);
    const std::string index = fmt::format("Index Scan using {}_by_assertion", table);
    // The three arrays follow the parameter order given at SincePageSql, and the values are sent
    // as text just as pg_page sends them.
    const PgParam first[] = {limit};
    const PgParam after_row[] = {at, id, limit};
    const PgParam after_instant[] = {at, limit};
    const std::string plans[] = {pg_plan(*pg, sql.first, first), pg_plan(*pg, sql.after_row, after_row),
                                 pg_plan(*pg, sql.after_instant, after_instant)};
    for (const std::string& plan : plans) {
      EXPECT_NE(plan.find(index), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
      // A Filter line would mean that rows are fetched through the index and then thrown away,
      // which is the walk over earlier rows that the cursor is there to avoid.
      EXPECT_EQ(plan.find("Filter"), std::string::npos) << plan;
    }
    // The row comparison has to be the index condition itself, so that Postgres enters the index
    // at the cursor's time and id together.
    EXPECT_NE(plans[1].find("Index Cond: (ROW(asserted_at, attestation_id) > ROW("), std::string::npos)
        << plans[1];
    EXPECT_NE(plans[2].find("Index Cond: (asserted_at > "), std::string::npos) << plans[2];
  }
}

}  // namespace directory_organizations_cases
}  // namespace
}  // namespace morva::persist::store
