// Partner records on both backends: the quorum threshold taken from the steward roster, the
// binding of every column to the signed envelope, the stored threshold's range, anti-rollback
// (also under racing writers), attestation-id conflicts, the listings, and damaged stored rows.
#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/store/directory/directory_organizations_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_partner_records_cases {

using records::PartnerRecord;
using records::SignedPartnerRecord;
using testing::DualBackends;
using testing::HybridSigner;

// `n` counts from 1 to 3, so steward(1) is "s1". The signers are built once on the first call, and
// signatures and roster entries therefore come from the same keys throughout the run.
const HybridSigner& steward(int n) {
  static const HybridSigner s[] = {HybridSigner("s1", 21), HybridSigner("s2", 22), HybridSigner("s3", 23)};
  return s[n - 1];
}
// The roster that `put` hands over as the trusted set: the first `count` stewards. A count of 0
// gives an empty roster, which the quorum table uses as a case of its own.
std::vector<verify::ThresholdMember> stewards(int count) {
  std::vector<verify::ThresholdMember> out;
  for (int n = 1; n <= count; ++n) out.push_back(steward(n).entry());
  return out;
}

// 2025-10-09T08:53:20Z, the time that the expected messages below spell out. A new value here
// means changing those strings too.
const Timestamp T0 = Timestamp::from_unix_seconds(1'760'000'000);

// Copies the record's columns into the envelope, so it has to run after they are set.
// `persist_row_hash` is left out, and `capabilities_granted` exists only here, in sorted order
// because the store refuses an unsorted one.
json::Value envelope_of(const PartnerRecord& p) {
  json::Object e{{"attestation_id", p.attestation_id},
                 {"license_id", p.license_id},
                 {"partner_id", p.partner_id},
                 {"org_id", p.org_id},
                 {"license_type", p.license_type},
                 {"max_autonomy_tier", p.max_autonomy_tier},
                 {"requires_supervisor", p.requires_supervisor},
                 {"deployment_limit", p.deployment_limit},
                 {"offline_grace_hours", p.offline_grace_hours},
                 {"status", p.status},
                 {"revision", p.revision},
                 {"issued_at", to_rfc3339(p.issued_at)},
                 {"expires_at", to_rfc3339(p.expires_at)},
                 {"asserted_at", to_rfc3339(p.asserted_at)},
                 {"capabilities_granted", json::Array{json::Value("a"), json::Value("b")}}};
  // Written only when set. `record` leaves it unset, so its envelopes have no such member, and the
  // case that sets the column after signing depends on that.
  if (p.withdrawn_at) e.insert_or_assign("withdrawn_at", to_rfc3339(*p.withdrawn_at));
  return json::Value(std::move(e));
}

// Signs the canonical bytes of the envelope alone. Neither the columns nor the threshold are
// covered, so a column changed afterwards leaves the signatures valid. Old signatures are dropped
// first, which lets a case edit the envelope and sign again; naming a steward twice adds two
// signatures by one key.
void sign(SignedPartnerRecord& r, std::initializer_list<int> signers) {
  const Bytes canonical = *verify::jcs_canonical_bytes(r.partner_record.signed_envelope);
  r.steward_signatures.clear();
  for (int n : signers) r.steward_signatures.push_back(steward(n).threshold_signature(canonical));
}

// A record that is admitted as it stands with the default arguments: two signers meet the majority
// of the usual roster of three. Cases vary only the argument they are about.
SignedPartnerRecord record(std::string id, std::string license, std::uint64_t revision,
                           std::initializer_list<int> signers = {1, 2}, std::uint64_t threshold = 2) {
  SignedPartnerRecord r;
  PartnerRecord& p = r.partner_record;
  p.attestation_id = std::move(id);
  p.license_id = std::move(license);
  p.partner_id = "partner-1";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "A2";
  p.requires_supervisor = true;
  // Above 2147483647 but within 32 unsigned bits, so a backend that read the column back as a
  // signed 32-bit number would fail the listing comparison.
  p.deployment_limit = 4'000'000'000u;
  p.offline_grace_hours = 72;
  p.status = "active";
  p.revision = revision;
  p.issued_at = T0;
  // One day after T0, 2025-10-10T08:53:20Z, which is the signed value quoted by the changed-expiry
  // case.
  p.expires_at = T0.checked_add(Duration::from_secs(86'400)).value();
  p.asserted_at = T0;
  // A value the store must not keep: the listing test expects the computed row hash in its place.
  p.persist_row_hash = "made-up";
  // The order matters: columns first, then the envelope that copies them, then the signatures over
  // that envelope. A column set after this line would disagree with what was signed.
  p.signed_envelope = envelope_of(p);
  r.threshold = threshold;
  sign(r, signers);
  return r;
}

// Folds the result into one string, "ok" or the error's message, so that a test compares
// admissions and refusals in the same way. The default roster of three makes the majority 2.
std::string put(const federation::FederationDirectory& d, SignedPartnerRecord r, int roster = 3) {
  auto done = d.put_partner_record(std::move(r), stewards(roster));
  return done ? "ok" : done.error().message();
}

class PartnerRecordsTest : public ::testing::Test {
 protected:
  void on_both(const std::function<void(federation::FederationDirectory&)>& body) {
    {
      // The inner block ends this trace before the Postgres run starts, so a failure there is not
      // also labelled "sqlite".
      SCOPED_TRACE("sqlite");
      body(b_.sqlite());
    }
    MORVA_PG_BACKEND_OR_SKIP(b_, pg);
    SCOPED_TRACE("postgres");
    body(*pg);
  }
  // Belongs to the fixture, so it is built anew for each TEST_F. The damaged-rows test uses it
  // directly to run raw SQL.
  DualBackends b_;
};

// The fixed part of a quorum refusal; the cases append the counts, which are what tells them
// apart.
const std::string QUORUM =
    "operational-data authority not established: partner_record quorum: Integrity check "
    "error: partner_record steward quorum not met: ";
const std::string BINDING = "scrub-signature verification failed: partner_record: signed_envelope ";

// `r` with `change` made after it was signed.
SignedPartnerRecord changed(SignedPartnerRecord r, const std::function<void(PartnerRecord&)>& change) {
  // Only the columns move; envelope and signatures stay as they were. The quorum still holds, so
  // the refusal has to come from comparing the columns with the envelope.
  change(r.partner_record);
  return r;
}

// `make` is a function rather than a stored record because `put` consumes its argument and the row
// runs once per backend. `expected` is matched as a prefix of the outcome.
struct QuorumCase {
  const char* name;
  std::function<SignedPartnerRecord()> make;
  int roster;
  std::string expected;
};

// A static list behind a function, so the test values and their names are taken from the same rows
// in the same order.
const std::vector<QuorumCase>& quorum_cases() {
  // The count needed is the larger of the roster's majority and the record's own threshold. Three
  // stewards give 2, so a record asking for 0 or 1 still needs 2, while one asking for 3 needs 3.
  // An empty roster still asks for 1, which exceeds its size of 0.
  static const std::vector<QuorumCase> cases = {
      {"two of three, record threshold 0", [] { return record("p-1", "L1", 1, {1, 2}, 0); }, 3, "ok"},
      {"no signatures, record threshold 0", [] { return record("p-13", "L13", 1, {}, 0); }, 3,
       QUORUM + "insufficient distinct valid signatures: 0 < threshold 2"},
      {"one of three although the record asks for 1", [] { return record("p-2", "L2", 1, {1}, 1); }, 3,
       QUORUM + "insufficient distinct valid signatures: 1 < threshold 2"},
      {"empty roster", [] { return record("p-3", "L3", 1, {1, 2}, 0); }, 0,
       QUORUM + "threshold 1 exceeds the trusted-member-set size 0"},
      {"record threshold above the majority", [] { return record("p-4", "L4", 1, {1, 2}, 3); }, 3,
       QUORUM + "insufficient distinct valid signatures: 2 < threshold 3"},
      {"one steward twice", [] { return record("p-5", "L5", 1, {1, 1}, 2); }, 3,
       QUORUM + "insufficient distinct valid signatures: 1 < threshold 2"},
      {"threshold past the stored range", [] { return record("p-6", "L6", 1, {1, 2}, 2'147'483'648u); }, 3,
       "invalid argument: partner_record threshold 2147483648 exceeds the largest storable threshold "
       "2147483647"},
      {"revision changed after signing",
       [&] { return changed(record("p-7", "L7", 1), [](PartnerRecord& p) { p.revision = 9; }); }, 3,
       BINDING + "member `revision` is 1 but the row's revision is 9"},
      {"status changed after signing",
       [&] { return changed(record("p-8", "L8", 1), [](PartnerRecord& p) { p.status = "revoked"; }); }, 3,
       BINDING + "member `status` is \"active\" but the row's status is \"revoked\""},
      {"supervisor flag changed after signing",
       [&] {
         return changed(record("p-9", "L9", 1), [](PartnerRecord& p) { p.requires_supervisor = false; });
       },
       3, BINDING + "member `requires_supervisor` is true but the row's requires_supervisor is false"},
      {"expiry changed after signing",
       [&] { return changed(record("p-10", "L10", 1), [](PartnerRecord& p) { p.expires_at = T0; }); }, 3,
       BINDING + "member `expires_at` is \"2025-10-10T08:53:20Z\" but the row's expires_at is "
                 "2025-10-09T08:53:20Z"},
      {"withdrawal not in the envelope",
       [&] { return changed(record("p-11", "L11", 1), [](PartnerRecord& p) { p.withdrawn_at = T0; }); }, 3,
       BINDING + "does not carry `withdrawn_at` but the row's withdrawn_at is 2025-10-09T08:53:20Z"},
      {"unsorted set-valued array",
       [] {
         auto r = record("p-12", "L12", 1);
         // Replaces the sorted array written by `envelope_of` with the same two elements in
         // reverse order.
         r.partner_record.signed_envelope.as_object().insert_or_assign(
             "capabilities_granted", json::Value(json::Array{json::Value("b"), json::Value("a")}));
         // Signed again over the edited envelope; with the old signatures the record would no
         // longer carry a valid quorum, and the case would not show that order alone is refused.
         sign(r, {1, 2});
         return r;
       },
       3, "partner_record set-semantics array not sorted: "},
  };
  return cases;
}

// One set of backends for the table; every row puts a record of its own.
class PartnerRecordQuorum : public testing::DualBackendRows<QuorumCase> {};

TEST_P(PartnerRecordQuorum, QuorumComesFromTheRosterAndEveryColumnIsSigned) {
  const QuorumCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& d) {
    const std::string outcome = put(d, c.make(), c.roster);
    // A prefix match, because the unsorted-array message goes on with text that the table leaves
    // open.
    EXPECT_TRUE(outcome.starts_with(c.expected)) << outcome;
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, PartnerRecordQuorum, ::testing::ValuesIn(quorum_cases()),
                         morva::test::row_names(quorum_cases(), &QuorumCase::name));

TEST_F(PartnerRecordsTest, AThresholdPastTheStoredRangeStoresNothing) {
  on_both([](federation::FederationDirectory& d) {
    // 2147483648 is one more than the largest threshold that can be stored, 2^31 - 1.
    EXPECT_NE(put(d, record("p-6", "L6", 1, {1, 2}, 2'147'483'648u)), "ok");
    auto l6 = d.list_partner_records_for("L6");
    // A licence without rows lists as an empty success and not as an error, so emptiness here
    // shows that the refused put wrote nothing.
    ASSERT_TRUE(l6.has_value());
    EXPECT_TRUE(l6->empty());
  });
}

TEST_F(PartnerRecordsTest, RevisionsOnlyGrowAndListingsReturnWhatWasAdmitted) {
  on_both([](federation::FederationDirectory& d) {
    ASSERT_EQ(put(d, record("r-1", "L", 1)), "ok");
    // An identical record put again is refused too: the revision has to exceed the stored one, and
    // 1 does not exceed 1. There is no quiet success for a repeat.
    EXPECT_EQ(put(d, record("r-1", "L", 1)),
              "partner_record revision rollback for license_id \"L\": submitted revision 1 does not exceed "
              "existing 1");
    // A fresh attestation_id does not help; the revision is compared per licence.
    EXPECT_TRUE(put(d, record("r-2", "L", 1)).starts_with("partner_record revision rollback"));
    // Revisions compare as unsigned 64-bit numbers.
    ASSERT_EQ(put(d, record("r-3", "L", std::uint64_t{1} << 63, {1, 2, 3}, 3)), "ok");
    // The stored revision is 2^63. Read as a signed 64-bit number it would be negative, and 5
    // would wrongly count as newer.
    EXPECT_EQ(put(d, record("r-4", "L", 5)),
              "partner_record revision rollback for license_id \"L\": submitted revision 5 "
              "does not exceed existing 9223372036854775808");
    // Another licence may not take a stored attestation_id.
    EXPECT_EQ(put(d, record("r-1", "M", 1)),
              "conflicts with existing row: partner_record attestation_id r-1 already exists with different "
              "content");

    // Two rows, r-1 and r-3, in that order: the refused puts in between left nothing behind.
    auto bare = d.list_partner_records_for("L");
    ASSERT_TRUE(bare.has_value()) << bare.error().message();
    ASSERT_EQ(bare->size(), 2u);
    // Rebuilt from the same arguments, then given the computed hash instead of "made-up", since
    // that is the one difference expected between the record submitted and the row stored.
    auto expected_first = record("r-1", "L", 1);
    expected_first.partner_record.persist_row_hash =
        *records::compute_row_hash(expected_first.partner_record);
    EXPECT_EQ(bare->front(), expected_first.partner_record);
    EXPECT_EQ((*bare)[1].revision, std::uint64_t{1} << 63);

    // No starting point and a limit above the row count, so both admitted rows come back.
    auto signed_rows = d.list_signed_partner_records_since(std::nullopt, 10);
    ASSERT_TRUE(signed_rows.has_value()) << signed_rows.error().message();
    ASSERT_EQ(signed_rows->size(), 2u);
    EXPECT_EQ(signed_rows->front(), expected_first);
    // The stored threshold is the record's own 3, not the majority of 2 that the roster asked for.
    EXPECT_EQ((*signed_rows)[1].threshold, 3u);
    auto bare_since = d.list_partner_records_since(std::nullopt, 10);
    ASSERT_TRUE(bare_since.has_value());
    EXPECT_EQ((*bare_since)[0], (*signed_rows)[0].partner_record);
    EXPECT_EQ((*bare_since)[1], (*signed_rows)[1].partner_record);
  });
}

TEST_F(PartnerRecordsTest, RacingPutsOfOneRevisionStoreOne) {
  on_both([](federation::FederationDirectory& d) {
    constexpr int WRITERS = 4;
    std::vector<SignedPartnerRecord> records;
    // Separate attestation ids with one licence and one revision, so the losers can be refused
    // only by the revision rule and not as id conflicts. They are signed before the threads start.
    for (int i = 0; i < WRITERS; ++i) records.push_back(record(fmt::format("race-{}", i), "RACE", 7));
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i) {
      // `i` is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before these locals end.
      writers.emplace_back([&, i] {
        const std::string outcome = put(d, records[i]);
        if (outcome == "ok") ++admitted;
        // An outcome that is neither "ok" nor a rollback adds to neither counter, so an unexpected
        // error shows up as a refused count below 3.
        if (outcome.starts_with("partner_record revision rollback")) ++refused;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(refused.load(), WRITERS - 1);
    EXPECT_EQ(d.list_partner_records_for("RACE")->size(), 1u);
  });
}

TEST_F(PartnerRecordsTest, DamagedStoredValuesAreErrorsNamingTheColumn) {
  // Raw SQL goes round the checks of `put`. Each row has one damaged column and a licence of its
  // own, so a listing meets just one fault: a time that is no timestamp, a count of 2^32 (one past
  // the u32 range), and cut-off JSON.
  b_.sqlite_exec(
      "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
      "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
      "issued_at, "
      "expires_at, asserted_at, signed_envelope, persist_row_hash, threshold) VALUES "
      "('t', 'BAD-TIME', 'p', 'o', 't', 'A1', 0, 1, 2, 's', 1, 'yesterday', '2026-01-01T00:00:00+00:00', "
      "'2026-01-01T00:00:00+00:00', '{}', 'h', 0), "
      "('n', 'BAD-COUNT', 'p', 'o', 't', 'A1', 0, 4294967296, 2, 's', 1, '2026-01-01T00:00:00+00:00', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{}', 'h', 0), "
      "('j', 'BAD-JSON', 'p', 'o', 't', 'A1', 0, 1, 2, 's', 1, '2026-01-01T00:00:00+00:00', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{', 'h', 0)");
  // The index in these messages is the column's zero-based place in the select: `deployment_limit`
  // is 7, `issued_at` 11 and `signed_envelope` 14.
  const std::pair<const char*, std::string> sqlite_cases[] = {
      {"BAD-TIME",
       "backend: list_partner_records_for: Conversion error from type Text at index: 11, "
       "federation_partner_records.issued_at \"yesterday\" does not read as RFC 3339: "},
      {"BAD-COUNT",
       "backend: list_partner_records_for: Conversion error from type Text at index: 7, "
       "federation_partner_records.deployment_limit 4294967296 out of u32 range"},
      {"BAD-JSON",
       "backend: list_partner_records_for: Conversion error from type Text at index: 14, "
       "federation_partner_records.signed_envelope \"{\" does not read: "},
  };
  for (const auto& [license, expected] : sqlite_cases) {
    auto listed = b_.sqlite().list_partner_records_for(license);
    ASSERT_FALSE(listed.has_value()) << license;
    EXPECT_TRUE(listed.error().message().starts_with(expected)) << listed.error().message();
  }
  // Placed after the SQLite checks, so they have already run when Postgres is not available.
  MORVA_PG_BACKEND_OR_SKIP(b_, pg);
  // One row with two damaged columns, the count and the threshold, which serves both listings
  // below.
  b_.pg_exec(
      "INSERT INTO morvalens.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
      "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, "
      "revision, issued_at, expires_at, asserted_at, signed_envelope, persist_row_hash, threshold) VALUES "
      "('n', 'BAD-COUNT', 'p', 'o', 't', 'A1', false, 4294967296, 2, 's', 1, now(), now(), now(), '{}', 'h', "
      "-1)");
  auto listed = pg->list_partner_records_for("BAD-COUNT");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(),
            "backend: decode column deployment_limit: stored value 4294967296 is outside "
            "0..4294967295");
  // The same row now fails on its threshold, a value the bare listing above did not report; -1
  // lies below the stored range of 0 to 2147483647.
  auto signed_rows = pg->list_signed_partner_records_since(std::nullopt, 5);
  ASSERT_FALSE(signed_rows.has_value());
  EXPECT_EQ(signed_rows.error().message(),
            "backend: decode column threshold: stored value -1 is outside 0..2147483647");
}

}  // namespace directory_partner_records_cases
}  // namespace
}  // namespace morva::persist::store
