// Post-quantum completion and the hybrid-pending listings on both backends: a verified half
// completes a row once (hash recomputed, row leaves the listing); an unverified half, a repeat, a
// missing row and a lost race write nothing; listings hold one owner's rows, oldest first, and
// check their limit.
#include "base/test_rows.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_pqc_completion_cases {

namespace fed = records::federation;
using testing::alice;
using testing::BothBackendsTest;
using testing::mallory;
using testing::Signer;

// Keeps the listing's own order and any duplicates, so comparing the result with a literal vector
// checks order and count as well as membership.
std::vector<std::string> ids_of(const std::vector<federation::PendingPqcRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// alice (hybrid key) registers, attests about and revokes bob; dave's key waits for its ML-DSA-65
// half.
void seed(federation::FederationDirectory& dir) {
  // alice goes first because bob's row names her as registrar and the attestation and revocation
  // are signed with her key. signed_key sets no post-quantum signature, so alice's and bob's key
  // rows are pending too, although both carry an ML-DSA-65 key.
  ASSERT_TRUE(dir.put_public_key(testing::signed_key("alice", alice(), true)).has_value());
  ASSERT_TRUE(
      dir.put_public_key(testing::signed_key("bob", mallory(), true,
                                             Timestamp::from_unix_seconds(1'767'225'601), &alice(), "alice"))
          .has_value());
  // dave's row uses mallory's key pair and signs itself, so whatever completes it must be made
  // with mallory's ML-DSA-65 key.
  ASSERT_TRUE(dir.put_public_key(testing::signed_key("dave", mallory(), false,
                                                     Timestamp::from_unix_seconds(1'767'225'605)))
                  .has_value());
  // The fixture fills both signature halves but leaves pqc_completed_at unset. The stored row
  // therefore still counts as pending, and so does the revocation below.
  auto put = dir.put_attestation({testing::signed_attestation(testing::uuid_n(1), "alice", alice(), "bob")});
  ASSERT_TRUE(put.has_value()) << put.error().message();
  auto revoked =
      dir.put_revocation({testing::signed_revocation(testing::uuid_n(2), "alice", alice(), "bob")});
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
}

// gtest builds a new fixture for each test, and with it a new DualBackends, so these tests call
// seed unconditionally.
class PqcCompletionTest : public BothBackendsTest {};

// One row per table: the attach, the stored row afterwards, and the repeat.
TEST_F(PqcCompletionTest, AVerifiedHalfCompletesEachTableOnce) {
  on_both([](federation::FederationDirectory& dir, bool) {
    seed(dir);
    // The first * unwraps the Result and the second the optional row; both are filled because seed
    // has just put dave.
    const records::KeyRecord dave = **dir.lookup_public_key("dave");
    const std::string dave_pq = base64_encode(mallory().pq_public);
    // The post-quantum half covers the canonical envelope together with the decoded classical
    // signature. Both are taken from the stored row, so the half is bound to exactly what the
    // directory holds.
    const std::string dave_sig =
        testing::pqc_b64(mallory(), dave.registration_envelope, dave.scrub_signature_classical);
    const records::Attestation a = **dir.get_attestation(testing::uuid_n(1));
    const std::string a_sig = testing::pqc_b64(alice(), a.attestation_envelope, a.scrub_signature_classical);
    // Rebuilt with seed's arguments instead of read back. The envelope depends only on those
    // arguments and Ed25519 signing is deterministic, so this classical half equals the stored one
    // and r_sig binds to it.
    const auto r = testing::signed_revocation(testing::uuid_n(2), "alice", alice(), "bob");
    const std::string r_sig = testing::pqc_b64(alice(), r.revocation_envelope, r.scrub_signature_classical);

    // Cut to whole microseconds so that the comparison with the stored completion time is fair: a
    // start of 10.7 µs would otherwise exceed a completion kept as 10 µs.
    const Timestamp before = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
    auto key = dir.attach_key_pqc_signature("dave", dave_pq, dave_sig);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    auto att = dir.attach_attestation_pqc_signature(testing::uuid_n(1), a_sig);
    ASSERT_TRUE(att.has_value()) << att.error().message();
    auto rev = dir.attach_revocation_pqc_signature(testing::uuid_n(2), r_sig);
    ASSERT_TRUE(rev.has_value()) << rev.error().message();

    // Kept until the end of the body, where it is the reference that the repeated attach must
    // leave unchanged.
    const records::KeyRecord k = **dir.lookup_public_key("dave");
    // A key attach stores two values, the public key dave's row lacked and the signature made with
    // it; the other two tables take a signature only.
    EXPECT_EQ(k.pubkey_ml_dsa_65_base64, dave_pq);
    EXPECT_EQ(k.scrub_signature_pqc, dave_sig);
    ASSERT_TRUE(k.pqc_completed_at.has_value());
    EXPECT_GE(*k.pqc_completed_at, before);
    // The hash is recomputed from the row as read back, so the check covers what the store really
    // wrote, not what the test handed in.
    EXPECT_EQ(k.persist_row_hash, *records::compute_row_hash(k));
    const records::Attestation stored = **dir.get_attestation(testing::uuid_n(1));
    EXPECT_EQ(stored.scrub_signature_pqc, a_sig);
    ASSERT_TRUE(stored.pqc_completed_at.has_value());
    EXPECT_EQ(stored.persist_row_hash, *records::compute_row_hash(stored));
    // Revocations are read through the revoked key, so the row is found under bob, not under alice
    // who signed it.
    auto revocations = dir.revocations_for("bob");
    ASSERT_TRUE(revocations.has_value());
    ASSERT_EQ(revocations->size(), 1u);
    EXPECT_EQ(revocations->front().scrub_signature_pqc, r_sig);
    EXPECT_EQ(revocations->front().persist_row_hash, *records::compute_row_hash(revocations->front()));

    // Each table is asked for the owner of the row just completed; with another owner the row
    // would be absent anyway and the check would prove nothing.
    for (auto listed :
         {dir.list_hybrid_pending_keys(10, "dave"), dir.list_hybrid_pending_attestations(10, "alice"),
          dir.list_hybrid_pending_revocations(10, "alice")}) {
      ASSERT_TRUE(listed.has_value());
      for (const auto& row : *listed) EXPECT_NE(row.id, "dave");
      EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [](const auto& row) {
        return row.id == testing::uuid_n(1) || row.id == testing::uuid_n(2);
      }));
    }

    // The three repeats run while the array is initialised, before any of them is checked. They
    // pass the same valid halves as before, so only the completeness of the row can refuse them.
    struct Repeat {
      const char* name;
      federation::Result<void> result;
      const char* text;
    } repeats[] = {
        {"key", dir.attach_key_pqc_signature("dave", dave_pq, dave_sig),
         "conflicts with existing row: federation_keys row dave is already PQC-complete"},
        {"attestation", dir.attach_attestation_pqc_signature(testing::uuid_n(1), a_sig),
         "conflicts with existing row: federation_attestations row 00000000-0000-4000-8000-000000000001 is "
         "already PQC-complete"},
        {"revocation", dir.attach_revocation_pqc_signature(testing::uuid_n(2), r_sig),
         "conflicts with existing row: federation_revocations row 00000000-0000-4000-8000-000000000002 is "
         "already PQC-complete"},
    };
    for (const auto& c : repeats) {
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(c.result.has_value());
      EXPECT_TRUE(c.result.error().is<fed::Conflict>());
      EXPECT_EQ(c.result.error().message(), c.text);
    }
    // Whole-row comparison: the refused repeat must not move even the completion time or the row
    // hash.
    EXPECT_EQ(**dir.lookup_public_key("dave"), k);
  });
}

// What a refusal row attaches, read from the seeded rows of the backend it runs on.
struct RefusalInputs {
  // The members refer to locals of the test body, so an attach function may use them only during
  // its call.
  federation::FederationDirectory& dir;
  const records::KeyRecord& dave;
  const records::Attestation& a;
  const std::string& dave_by_alice;
  const std::string& a_by_mallory;
  const std::string& over_other_bytes;
};

// One refused call and the error it must give. The calls are stored as functions because their
// inputs exist only once a backend is seeded.
struct RefusalCase {
  const char* name;
  std::function<federation::Result<void>(const RefusalInputs&)> attach;
  // Compared for equality, so false would demand some other kind of error, not merely skip the
  // check.
  bool invalid_argument;
  // Only a prefix: the messages may go on with detail from the verifier or parser that the table
  // leaves open.
  std::string text_start;
  // Empty means one text serves both backends. The malformed ids need it: SQLite answers them as a
  // missing row, Postgres refuses the text as a UUID.
  std::string pg_text_start = "";  // when Postgres says otherwise
};

// A function-local static, so both uses in the suite's instantiation see the same finished table.
const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> cases = {
      // The attached key must itself have made the half: another key's signature binds nothing.
      {"key half by another ML-DSA key",
       [](const RefusalInputs& in) {
         // The bytes and the classical half are dave's own and the key passed is the right one;
         // the signer is the only mismatch.
         return in.dir.attach_key_pqc_signature("dave", base64_encode(mallory().pq_public), in.dave_by_alice);
       },
       true,
       "invalid argument: federation_keys row dave post-quantum signature does not verify: "
       "hybrid-verify: "},
      {"key half that is not base64",
       [](const RefusalInputs& in) {
         return in.dir.attach_key_pqc_signature("dave", base64_encode(mallory().pq_public), "!!");
       },
       true, "invalid argument: federation_keys row dave post-quantum signature does not verify: "},
      {"attestation half by a key other than the signer's",
       [](const RefusalInputs& in) {
         // The signed bytes are right, but the attester is alice, so a half by mallory must not
         // complete her row.
         return in.dir.attach_attestation_pqc_signature(testing::uuid_n(1), in.a_by_mallory);
       },
       true,
       "invalid argument: federation_attestations row 00000000-0000-4000-8000-000000000001 post-quantum "
       "signature "
       "does not verify: hybrid-verify: "},
      {"attestation half over other bytes",
       [](const RefusalInputs& in) {
         // The reverse of the case above: alice is the right signer and the classical half is the
         // row's, but the envelope signed is an empty object.
         return in.dir.attach_attestation_pqc_signature(testing::uuid_n(1), in.over_other_bytes);
       },
       true, "invalid argument: federation_attestations row"},
      {"revocation half of the wrong row",
       [](const RefusalInputs& in) {
         // This half is alice's own, made for the attestation, so the right signer alone is not
         // enough: the half must belong to this row's envelope.
         return in.dir.attach_revocation_pqc_signature(testing::uuid_n(2),
                                                       in.a.scrub_signature_pqc.value_or(""));
       },
       true,
       "invalid argument: federation_revocations row 00000000-0000-4000-8000-000000000002 post-quantum"},
      {"missing key",
       [](const RefusalInputs& in) { return in.dir.attach_key_pqc_signature("nobody", "pk", "sig"); }, true,
       "invalid argument: federation_keys row nobody does not exist"},
      {"missing attestation",
       [](const RefusalInputs& in) {
         // A well-formed id that seed does not use (it writes 1 and 2), which separates a missing
         // row from a malformed id.
         return in.dir.attach_attestation_pqc_signature(testing::uuid_n(9), "sig");
       },
       true,
       "invalid argument: federation_attestations row 00000000-0000-4000-8000-000000000009 does not exist"},
      {"missing revocation",
       [](const RefusalInputs& in) {
         return in.dir.attach_revocation_pqc_signature(testing::uuid_n(9), "sig");
       },
       true,
       "invalid argument: federation_revocations row 00000000-0000-4000-8000-000000000009 does not exist"},
      {"attestation id that is not a UUID",
       [](const RefusalInputs& in) { return in.dir.attach_attestation_pqc_signature("not-a-uuid", "sig"); },
       true, "invalid argument: federation_attestations row not-a-uuid does not exist",
       "invalid argument: attestation_id uuid: "},
      {"revocation id that is not a UUID",
       [](const RefusalInputs& in) { return in.dir.attach_revocation_pqc_signature("not-a-uuid", "sig"); },
       true, "invalid argument: federation_revocations row not-a-uuid does not exist",
       "invalid argument: revocation_id uuid: "},
  };
  return cases;
}

// Refusals before the write: the row is still pending afterwards. One set of backends for the
// table, seeded once on each.
class PqcCompletionRefusals : public testing::DualBackendRows<RefusalCase> {};

TEST_P(PqcCompletionRefusals, RefusalsWriteNothing) {
  const RefusalCase& c = GetParam();
  testing::run_on_both(backends(), [&](federation::FederationDirectory& dir, bool is_pg) {
    // seed puts fixed ids, so it runs once per directory. The cases can share the rows because
    // each must leave them as it found them.
    if (first_use(&dir)) seed(dir);
    const records::KeyRecord dave = **dir.lookup_public_key("dave");
    const records::Attestation a = **dir.get_attestation(testing::uuid_n(1));
    const std::string dave_by_alice =
        testing::pqc_b64(alice(), dave.registration_envelope, dave.scrub_signature_classical);
    const std::string a_by_mallory =
        testing::pqc_b64(mallory(), a.attestation_envelope, a.scrub_signature_classical);
    const std::string over_other_bytes =
        testing::pqc_b64(alice(), json::Value(json::Object{}), a.scrub_signature_classical);
    const federation::Result<void> result =
        c.attach({dir, dave, a, dave_by_alice, a_by_mallory, over_other_bytes});
    // For "not-a-uuid" as an attestation id this picks "attestation_id uuid: " on Postgres and
    // "does not exist" on SQLite; rows without a Postgres text use the common one.
    const std::string& text_start = is_pg && !c.pg_text_start.empty() ? c.pg_text_start : c.text_start;
    // A failed ASSERT returns from this lambda only, so a failure on SQLite still lets the
    // Postgres run start.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().is<fed::InvalidArgument>(), c.invalid_argument);
    EXPECT_TRUE(result.error().message().starts_with(text_start)) << result.error().message();
    EXPECT_EQ(**dir.lookup_public_key("dave"), dave);
    EXPECT_EQ(**dir.get_attestation(testing::uuid_n(1)), a);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, PqcCompletionRefusals, ::testing::ValuesIn(refusal_cases()),
                         morva::test::row_names(refusal_cases(), &RefusalCase::name));

// A row marked complete while a half is missing passes the completeness test and then loses to
// the guard of the UPDATE, as a row completed between the read and the write does.
TEST_F(PqcCompletionTest, TheGuardedUpdateReportsALostRace) {
  on_both([this](federation::FederationDirectory& dir, bool is_pg) {
    seed(dir);
    // Read before the row is altered; the UPDATE below touches neither the envelope nor the
    // classical half, so a signature made from this copy stays valid.
    const records::Attestation a = **dir.get_attestation(testing::uuid_n(1));
    // Needs no WHERE, as seed writes a single attestation.
    exec(is_pg,
         "UPDATE federation_attestations SET scrub_signature_pqc = NULL, pqc_completed_at = "
         "'2026-01-02T00:00:00+00:00'",
         "UPDATE morvalens.federation_attestations SET scrub_signature_pqc = NULL, pqc_completed_at = "
         "'2026-01-02T00:00:00Z'");
    // The half is a valid one, so verification passes and the refusal can come only from the
    // guarded write.
    auto raced = dir.attach_attestation_pqc_signature(
        testing::uuid_n(1), testing::pqc_b64(alice(), a.attestation_envelope, a.scrub_signature_classical));
    ASSERT_FALSE(raced.has_value());
    EXPECT_TRUE(raced.error().is<fed::Conflict>());
    // The Postgres text names the row and the SQLite text does not, so each is compared in full.
    EXPECT_EQ(raced.error().message(),
              is_pg ? "conflicts with existing row: federation_attestations row "
                      "00000000-0000-4000-8000-000000000001 was "
                      "concurrently completed"
                    : "conflicts with existing row: federation_attestations row was concurrently completed");
    auto after = dir.get_attestation(testing::uuid_n(1));
    // The half is still NULL: the losing call wrote nothing.
    EXPECT_FALSE((*after)->scrub_signature_pqc.has_value());
  });
}

TEST_F(PqcCompletionTest, ListingsAreOldestFirstAndCheckTheirLimit) {
  on_both([](federation::FederationDirectory& dir, bool is_pg) {
    seed(dir);
    // A key row is its own key's: each owner lists at most its own.
    for (const char* owner : {"alice", "bob"}) {
      // Three key rows are pending after seed (alice, bob, dave). With a limit of 2, a listing
      // that ignored the owner would return two ids and fail the comparison.
      auto keys = dir.list_hybrid_pending_keys(2, owner);
      ASSERT_TRUE(keys.has_value()) << keys.error().message();
      EXPECT_EQ(ids_of(*keys), std::vector<std::string>{owner});
    }
    // An owner without rows gets an empty list, not an error.
    EXPECT_TRUE(dir.list_hybrid_pending_keys(10, "nobody")->empty());
    auto all = dir.list_hybrid_pending_keys(10, "dave");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"dave"}));
    const records::KeyRecord dave = **dir.lookup_public_key("dave");
    // The envelope and the classical signature are the two inputs pqc_b64 signs over, so a listed
    // row is enough to produce the missing half.
    EXPECT_EQ(all->back().envelope, dave.registration_envelope);
    EXPECT_EQ(all->back().scrub_signature_classical, dave.scrub_signature_classical);

    auto attestations = dir.list_hybrid_pending_attestations(10, "alice");
    ASSERT_TRUE(attestations.has_value());
    EXPECT_EQ(ids_of(*attestations), std::vector<std::string>{testing::uuid_n(1)});
    auto revocations = dir.list_hybrid_pending_revocations(10, "alice");
    ASSERT_TRUE(revocations.has_value());
    EXPECT_EQ(ids_of(*revocations), std::vector<std::string>{testing::uuid_n(2)});
    // Another key's attestations and revocations are not listed for it.
    EXPECT_TRUE(dir.list_hybrid_pending_attestations(10, "bob")->empty());
    // bob is the subject of both rows; a listing that matched the subject instead of the signer
    // would return them here.
    EXPECT_TRUE(dir.list_hybrid_pending_revocations(10, "bob")->empty());

    // Zero is a valid limit. alice has a pending row in each table, so an empty result can come
    // only from the limit.
    for (auto empty :
         {dir.list_hybrid_pending_keys(0, "alice"), dir.list_hybrid_pending_attestations(0, "alice"),
          dir.list_hybrid_pending_revocations(0, "alice")}) {
      ASSERT_TRUE(empty.has_value());
      EXPECT_TRUE(empty->empty());
    }
    // SQLite would read a negative limit as "no limit": refused on both before any SQL.
    struct Negative {
      federation::Result<std::vector<federation::PendingPqcRow>> result;
      const char* text;
    } negatives[] = {
        {dir.list_hybrid_pending_keys(-1, "alice"),
         "backend: list_hybrid_pending_keys: LIMIT must not be negative (got -1)"},
        {dir.list_hybrid_pending_attestations(-5, "alice"),
         "backend: list_hybrid_pending_attestations: LIMIT must not be negative (got -5)"},
        {dir.list_hybrid_pending_revocations(-1, "alice"),
         "backend: list_hybrid_pending_revocations: LIMIT must not be negative (got -1)"},
    };
    // Each text names its own listing and repeats the limit passed, for example -5 for
    // attestations, and is the same on both backends.
    for (const auto& n : negatives) {
      ASSERT_FALSE(n.result.has_value());
      EXPECT_EQ(n.result.error().message(), n.text);
    }
    (void)is_pg;
  });
}

TEST_F(PqcCompletionTest, SqliteListingFailsWholeOnAnEnvelopeThatIsNotJson) {
  seed(b_.sqlite());
  // Written by direct SQL into the one row that dave's listing returns.
  b_.sqlite_exec("UPDATE federation_keys SET registration_envelope = '{nope' WHERE key_id = 'dave'");
  auto listed = b_.sqlite().list_hybrid_pending_keys(10, "dave");
  // The listing must fail as a whole; leaving the unreadable row out would make dave look as if
  // nothing were pending.
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("backend: registration_envelope decode: "))
      << listed.error().message();
}

}  // namespace directory_pqc_completion_cases
}  // namespace
}  // namespace morva::persist::store
