// The wholeness-witness corpus on both backends with really signed witnesses: admission, the
// eight-row window and its ranking, repeated keys, the integer widths on the way in and out, a
// put that fails half-way leaving nothing, and the equivocation check over the stored rows.
#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/test_support.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_witnesses_cases {

using records::WitnessCorpusRow;
using testing::DualBackends;
using verify::testing::HybridSigner;

// Runs each test body on SQLite first and then on Postgres, through on_both, and compares what the
// two directories store, list and refuse. A body builds a witness, has put sign and store it, then
// reads the corpus back with keys and last_epoch. These three helpers turn results and errors
// alike into text, so one string comparison covers both outcomes. The two table-driven suites
// share their backends between rows, so each row must leave the corpus as the next one expects it.
// The signing identity is built once, on first use, and shared by all the tests.
const HybridSigner& producer() {
  static const HybridSigner signer("producer", 23);
  return signer;
}

// The root is one byte repeated, so 0x11 reads back as a hex text of 64 ones. The namespaces are
// deliberately out of sorted order: the listing must keep them as written, while the equivocation
// record sorts them. The leaf count is the largest u32, so a narrower or signed 32-bit path would
// show.
verify::WholenessWitness witness(std::uint64_t epoch, std::uint64_t observed, std::uint8_t root_byte = 0x11,
                                 std::string peer = "peer-1") {
  verify::WholenessWitness w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed;
  w.claim_namespaces = {"corpus", "archive"};
  w.merkle_root.fill(root_byte);
  w.leaf_count = 4'294'967'295u;
  return w;
}

// Puts `w` signed by the producer; "ok" or the error's token and message.
std::string put(federation::FederationDirectory& dir, const verify::WholenessWitness& w,
                bool with_ml_dsa = true) {
  // The signature is made over the preimage of exactly this witness, so a changed field is signed
  // again and a refusal comes from the rule under test, not from a stale signature.
  const auto pair = producer().sign(verify::wholeness_witness_preimage(w));
  const std::string ed_sig = base64_encode(pair.classical);
  const std::string pq_sig = base64_encode(pair.pqc);
  const std::string ed_key = base64_encode(producer().ed_public);
  const std::string pq_key = base64_encode(producer().pq_public);
  // Without ML-DSA only the signature is left out; the post-quantum key and its id are still
  // passed.
  auto done = dir.put_wholeness_witness(w, ed_sig,
                                        with_ml_dsa ? std::optional<std::string_view>(pq_sig) : std::nullopt,
                                        "pq-key-1", ed_key, pq_key, std::nullopt);
  return done ? "ok" : std::string(done.error().kind_token()) + ": " + done.error().message();
}

// "epoch/observed" of each stored row, in listing order.
std::vector<std::string> keys(const federation::FederationDirectory& dir, std::string_view peer = "peer-1") {
  auto listed = dir.list_wholeness_witnesses_for_peer(peer);
  // A failed listing becomes a single element holding the message, so it can't pass for an empty
  // corpus, and the damage tests can compare it like any other listing.
  if (!listed) return {listed.error().message()};
  std::vector<std::string> out;
  for (const auto& row : *listed)
    out.push_back(std::to_string(row.epoch_id) + "/" + std::to_string(row.observed_at_unix_ms));
  return out;
}

std::string last_epoch(const federation::FederationDirectory& dir, std::string_view peer = "peer-1") {
  auto last = dir.last_witness_epoch_for_peer(peer);
  if (!last) return last.error().message();
  // The outer result is the read, the inner optional is whether the peer has a witness: "none"
  // means a good read that found nothing.
  return *last ? std::to_string(**last) : "none";
}

// The body gets a null Postgres pointer in the SQLite half and uses it to choose its SQL. A fatal
// assertion inside the body leaves only that body, so the Postgres half still runs after a SQLite
// failure.
void on_both(DualBackends& b,
             const std::function<void(federation::FederationDirectory&, PostgresBackend*)>& body) {
  {
    // The inner block ends this trace before the Postgres half begins, so a failure is labelled
    // with one backend only.
    SCOPED_TRACE("sqlite");
    body(b.sqlite(), nullptr);
  }
  PostgresBackend* pg = b.postgres();
  if (pg == nullptr) {
    // A configured DSN without a backend is a failure; only a missing DSN is a skip. Both macros
    // return from this function, not from the test that called it.
    ASSERT_TRUE(testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
    GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  }
  SCOPED_TRACE("postgres");
  body(*pg, pg);
}

// One fixture statement on whichever backend the body runs on.
void exec(DualBackends& b, PostgresBackend* pg, const std::string& sqlite_sql, const std::string& pg_sql) {
  if (pg == nullptr)
    b.sqlite_exec(sqlite_sql);
  else
    b.pg_exec(pg_sql);
}

TEST(WitnessCorpus, KeepsTheEightNewestPerPeer) {
  DualBackends b;
  on_both(b, [&](federation::FederationDirectory& dir, PostgresBackend*) {
    EXPECT_EQ(keys(dir), std::vector<std::string>{});
    EXPECT_EQ(last_epoch(dir), "none");

    ASSERT_EQ(put(dir, witness(1, 100)), "ok");
    // The same key again, even with another root, is dropped and succeeds.
    ASSERT_EQ(put(dir, witness(1, 100, 0x22)), "ok");
    auto listed = dir.list_wholeness_witnesses_for_peer("peer-1");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    const WitnessCorpusRow& row = (*listed)[0];
    // Ones, not twos: the first root stays and the repeated put with 0x22 changed nothing.
    EXPECT_EQ(row.merkle_root, std::string(64, '1'));
    EXPECT_EQ(row.claim_namespaces, (std::vector<std::string>{"corpus", "archive"}));
    EXPECT_EQ(row.leaf_count, 4'294'967'295u);
    EXPECT_EQ(row.witness_version, 1u);
    EXPECT_EQ(row.pqc_key_id, "pq-key-1");
    EXPECT_FALSE(row.signature.empty());
    EXPECT_FALSE(row.signature_ml_dsa_65.empty());

    // This fills the window exactly, from 1/100 to 8/800, with nothing to prune yet.
    for (std::uint64_t i = 2; i <= 8; ++i) ASSERT_EQ(put(dir, witness(i, i * 100)), "ok");
    // Two rows observed at one instant rank by epoch.
    ASSERT_EQ(put(dir, witness(0, 800)), "ok");
    // Observation time ranks first and epoch only breaks ties: 0/800 comes after 8/800 but before
    // 7/700. As the ninth row it pushes out 1/100.
    EXPECT_EQ(keys(dir), (std::vector<std::string>{"8/800", "0/800", "7/700", "6/600", "5/500", "4/400",
                                                   "3/300", "2/200"}));
    // Older than the eight newest: inserted and pruned in the same call.
    ASSERT_EQ(put(dir, witness(9, 50)), "ok");
    ASSERT_EQ(put(dir, witness(9, 900)), "ok");
    // 9/900 enters at the top and 2/200 drops off the end; 9/50 left no trace.
    EXPECT_EQ(keys(dir), (std::vector<std::string>{"9/900", "8/800", "0/800", "7/700", "6/600", "5/500",
                                                   "4/400", "3/300"}));
    EXPECT_EQ(last_epoch(dir), "9");
    // Another peer has a window of its own.
    ASSERT_EQ(put(dir, witness(3, 10, 0x11, "peer-2")), "ok");
    EXPECT_EQ(keys(dir, "peer-2"), std::vector<std::string>{"3/10"});
    // The peer-2 row was observed at 10, before all of peer-1's, so a window shared between peers
    // would have dropped it or counted it here.
    EXPECT_EQ(keys(dir).size(), 8u);
  });
}

// The expected text is a prefix of the outcome, since the test compares with starts_with.
struct WitnessRefusalCase {
  const char* name;
  verify::WholenessWitness w;
  bool with_ml_dsa;
  std::string expected;
};

// Each row breaks one rule, except the third, which breaks two to fix their order. I64_MAX + 1 is
// 9223372036854775808: it fits the witness's unsigned field but not a signed 64-bit column. The
// classical-only row has small numbers, so only the missing signature can refuse it.
const std::vector<WitnessRefusalCase>& witness_refusal_cases() {
  static const std::vector<WitnessRefusalCase> cases = {
      {"classical only", witness(1, 1), false,
       "witness_admit_hybrid_required: wholeness witness admission rejected: wholeness witness "
       "classical-only"},
      {"epoch past the column", witness(I64_MAX + 1, 1), true,
       "federation_backend: backend: witness epoch_id exceeds i64"},
      {"both past it: epoch first", witness(I64_MAX + 1, I64_MAX + 1), true,
       "federation_backend: backend: witness epoch_id exceeds i64"},
      {"observation past the column", witness(1, I64_MAX + 1), true,
       "federation_backend: backend: witness observed_at_unix_ms exceeds i64"},
  };
  return cases;
}

// One set of backends for the table: no row of it stores anything.
class WitnessCorpusRefusals : public testing::DualBackendRows<WitnessRefusalCase> {};

TEST_P(WitnessCorpusRefusals, AdmissionAndWidthsComeBeforeTheTable) {
  const WitnessRefusalCase& c = GetParam();
  on_both(backends(), [&](federation::FederationDirectory& dir, PostgresBackend*) {
    const std::string outcome = put(dir, c.w, c.with_ml_dsa);
    EXPECT_TRUE(outcome.starts_with(c.expected)) << c.name << ": " << outcome;
    // An empty listing shows the refusal came before any insert, and it is also what lets the next
    // row reuse these backends.
    EXPECT_EQ(keys(dir), std::vector<std::string>{});
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, WitnessCorpusRefusals, ::testing::ValuesIn(witness_refusal_cases()),
                         morva::test::row_names(witness_refusal_cases(), &WitnessRefusalCase::name));

TEST(WitnessCorpus, TheWidestValuesAreStoredAndRead) {
  DualBackends b;
  on_both(b, [&](federation::FederationDirectory& dir, PostgresBackend*) {
    // The largest accepted value, one below the refused rows, in both columns at once.
    ASSERT_EQ(put(dir, witness(I64_MAX, I64_MAX)), "ok");
    EXPECT_EQ(keys(dir), std::vector<std::string>{std::to_string(I64_MAX) + "/" + std::to_string(I64_MAX)});
    EXPECT_EQ(last_epoch(dir), std::to_string(I64_MAX));
  });
}

// The set text is the assignment placed after SET and also names the row. The other two are what
// keys and last_epoch must then return.
struct DamagedWitnessCase {
  std::string set;
  std::string listing;
  std::string last;
};

// Each value is outside its field's range: negatives for the u64 columns, 2^32 for the u32 and
// 2^16 for the u16. Only a bad epoch spoils last_epoch; with the other columns damaged it still
// answers "1".
const std::vector<DamagedWitnessCase>& damaged_witness_cases() {
  static const std::vector<DamagedWitnessCase> cases = {
      {"epoch_id = -1", "backend: witness epoch_id out of u64 range",
       "backend: witness epoch_id out of u64 range"},
      {"leaf_count = 4294967296", "backend: witness leaf_count out of u32 range", "1"},
      {"observed_at_unix_ms = -5", "backend: witness observed_at out of u64 range", "1"},
      {"witness_version = 65536", "backend: witness_version out of u16 range", "1"},
  };
  return cases;
}

// One set of backends for the table, one witness written once on each; each row damages one
// column and puts it back.
class WitnessCorpusDamaged : public testing::DualBackendRows<DamagedWitnessCase> {};

TEST_P(WitnessCorpusDamaged, StoredValuesPastTheirWidthAreErrors) {
  const DamagedWitnessCase& c = GetParam();
  DualBackends& b = backends();
  on_both(b, [&](federation::FederationDirectory& dir, PostgresBackend* pg) {
    // The witness is put once per directory; later rows find it already there, restored by the row
    // before.
    if (first_use(&dir)) {
      ASSERT_EQ(put(dir, witness(1, 100)), "ok");
    }
    const std::string table = pg ? "morvalens.wholeness_witness_corpus" : "wholeness_witness_corpus";
    // All four columns are reset whichever one was damaged. The leaf count becomes 1 rather than
    // its first value, which is enough because the rows only need it in range.
    const std::string restore =
        "UPDATE " + table +
        " SET epoch_id = 1, leaf_count = 1, observed_at_unix_ms = 100, witness_version = 1";
    exec(b, pg, "UPDATE " + table + " SET " + c.set, "UPDATE " + table + " SET " + c.set);
    EXPECT_EQ(keys(dir), std::vector<std::string>{c.listing});
    EXPECT_EQ(last_epoch(dir), c.last);
    // The checks above are non-fatal, so this runs even when they fail and the damage doesn't
    // reach the next row.
    exec(b, pg, restore, restore);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, WitnessCorpusDamaged, ::testing::ValuesIn(damaged_witness_cases()),
                         morva::test::row_names(damaged_witness_cases(), &DamagedWitnessCase::set));

TEST(WitnessCorpus, DamagedStoredRowsAreErrors) {
  DualBackends b;
  on_both(b, [&](federation::FederationDirectory& dir, PostgresBackend* pg) {
    ASSERT_EQ(put(dir, witness(1, 100)), "ok");
    if (pg == nullptr) {
      // A bare word is not JSON at all, so parsing itself fails.
      b.sqlite_exec("UPDATE wholeness_witness_corpus SET claim_namespaces = 'corpus'");
      EXPECT_EQ(keys(dir),
                std::vector<std::string>{
                    "backend: list_wholeness_witnesses_for_peer: wholeness_witness_corpus.claim_namespaces "
                    "\"corpus\" does not read: expected value at line 1 column 1"});
    } else {
      // This is well-formed JSON of the wrong shape, so the error comes from expecting a sequence.
      b.pg_exec("UPDATE morvalens.wholeness_witness_corpus SET claim_namespaces = '{\"a\": 1}'");
      EXPECT_EQ(keys(dir), std::vector<std::string>{
                               "backend: deserialize claim_namespaces: invalid type: expected a sequence"});
    }
  });
}

TEST(WitnessCorpus, AFailedPruneLeavesTheCorpusAsItWas) {
  DualBackends b;
  on_both(b, [&](federation::FederationDirectory& dir, PostgresBackend* pg) {
    // Eight rows fill the window, so the next put has to delete one and meets the trigger.
    for (std::uint64_t i = 1; i <= 8; ++i) ASSERT_EQ(put(dir, witness(i, i * 100)), "ok");
    if (pg == nullptr) {
      // RAISE(ABORT) undoes only the failing DELETE and leaves an open transaction standing, so
      // the insert disappears only if the put rolls back as a whole.
      b.sqlite_exec(
          "CREATE TRIGGER refuse_prune BEFORE DELETE ON wholeness_witness_corpus BEGIN SELECT RAISE(ABORT, "
          "'no "
          "prune'); END");
    } else {
      b.pg_exec(
          "CREATE FUNCTION morvalens.refuse_prune() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
          "EXCEPTION "
          "'no prune'; END $$");
      // A row-level trigger fires only when a row is really about to be deleted.
      b.pg_exec(
          "CREATE TRIGGER refuse_prune BEFORE DELETE ON morvalens.wholeness_witness_corpus FOR EACH ROW "
          "EXECUTE "
          "FUNCTION morvalens.refuse_prune()");
    }
    const std::vector<std::string> before = keys(dir);
    // Storing 9/900 would prune 1/100. Postgres names the prune step in its message, SQLite the
    // whole operation.
    EXPECT_EQ(put(dir, witness(9, 900)),
              pg ? "federation_backend: backend: prune wholeness_witness_corpus: no prune"
                 : "federation_backend: backend: put_wholeness_witness: no prune");
    EXPECT_EQ(keys(dir), before);  // the insert went with the prune
    exec(b, pg, "DROP TRIGGER refuse_prune",
         "DROP TRIGGER refuse_prune ON morvalens.wholeness_witness_corpus");
    // The same witness goes in once the trigger is gone, so the failed attempt left nothing that
    // blocks a retry.
    ASSERT_EQ(put(dir, witness(9, 900)), "ok");
    EXPECT_EQ(keys(dir).front(), "9/900");
  });
}

TEST(WitnessCorpus, EquivocationOverStoredRowsIsRecordedOnce) {
  DualBackends b;
  on_both(b, [&](federation::FederationDirectory& dir, PostgresBackend*) {
    // Same peer and epoch but different roots and observation times, so both rows are kept and
    // they contradict each other.
    ASSERT_EQ(put(dir, witness(4, 100, 0x22)), "ok");
    ASSERT_EQ(put(dir, witness(4, 200, 0x11)), "ok");
    const Timestamp at = Timestamp::from_unix_seconds(1'767'225'600);
    // The second pass must report the same pair again without adding a second event.
    for (int pass = 0; pass < 2; ++pass) {
      auto found = dir.detect_witness_equivocation("peer-1", at);
      ASSERT_TRUE(found.has_value()) << found.error().message();
      const auto* pairs = std::get_if<verify::WitnessComparison::Equivocating>(&found->result);
      ASSERT_NE(pairs, nullptr);
      ASSERT_EQ(pairs->records.size(), 1u);
      EXPECT_EQ(pairs->records[0].claim_namespaces, (std::vector<std::string>{"archive", "corpus"}));
    }
    auto events = dir.list_hard_case_events("witness_equivocation", std::nullopt);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    ASSERT_EQ(events->size(), 1u);
    // The id holds the peer, the epoch and both roots, the lower root first although it was
    // observed later. It has no time in it, so repeated detection arrives at the same id.
    EXPECT_EQ((*events)[0].event_id,
              "witness_equivocation:peer-1:4:" + std::string(64, '1') + ":" + std::string(64, '2'));
    EXPECT_EQ((*events)[0].emitted_at, at);
  });
}

}  // namespace directory_witnesses_cases
}  // namespace
}  // namespace morva::persist::store
