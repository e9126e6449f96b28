/*
 * Runs both erasure calls on SQLite and on Postgres and checks what goes, what stays and what is
 * reported. three_agents writes the small data set that the first table and the two single tests
 * share, and their expected counts follow from it. Raw reads the tables back under a SQLite and a
 * Postgres name, so a result does not rest on the report alone. A second table sends thousands of
 * events through both erasures and through retention. Each test body makes its own DualBackends,
 * because an erasure uses up the rows it is given.
 */
#include "persist/engine/grants/trace_erasure.hpp"

#include "base/test_rows.hpp"
#include "persist/engine/grants/grants_test_support.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/records/attestations/attestation_body.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::engine::grants {
namespace {

using testing::DualBackends;
using testing::Raw;

// The suffix of each name is the trace the detection belongs to, so the conditions below can pick
// out a detection by its id even after a tombstone has cleared its trace_id.
const std::string D_A1 = "00000000-0000-4000-8000-000000000001";
const std::string D_A2 = "00000000-0000-4000-8000-000000000002";
const std::string D_SHARED = "00000000-0000-4000-8000-000000000003";
const std::string D_B1 = "00000000-0000-4000-8000-000000000004";
const std::string D_C1 = "00000000-0000-4000-8000-000000000005";

// Agent A: trace a1 under two keys, a2, and "shared", which agent B's events also use; C apart.
// Each trace has an LLM call (a1 two) and a detection; A's a2 detection was tombstoned before.
void three_agents(const Raw& raw) {
  // Trace a1 is the case where the two forms differ: erasing A by kA1 leaves t2 of kA2 in it, so
  // its calls stay, while erasing all of A empties it. Changing a row here changes the counts in
  // erasure_cases and the audit text further down.
  raw.event("A", "kA1", "a1", "t1");
  raw.event("A", "kA2", "a1", "t2");
  raw.event("A", "kA1", "a2", "t3");
  raw.event("A", "kA1", "shared", "t4");
  raw.event("B", "kB", "b1", "t5");
  raw.event("B", "kB", "shared", "t6");
  raw.event("C", "kC", "c1", "t7");
  // a1 is listed twice on purpose: with two calls on one trace, a count of emptied traces (2 for
  // the whole erasure) cannot pass for a count of deleted calls (3).
  for (const char* trace : {"a1", "a1", "a2", "shared", "b1", "c1"}) raw.llm_call(trace);
  raw.detection(D_A1, "a1");
  // The third argument is an erasure time that lies before the test's own call, which makes this
  // row an old tombstone. Its trace_id is still filled in, so a second tombstoning of the row
  // would show.
  raw.detection(D_A2, "a2", "2025-01-01T00:00:00+00:00");
  raw.detection(D_SHARED, "shared");
  raw.detection(D_B1, "b1");
  raw.detection(D_C1, "c1");
}

// SQL conditions, one per table, that select the rows an erasure must leave alone. They are put
// into the query as text, so each has to be valid on both backends; "1 = 1" keeps the whole table.
struct Kept {
  std::string events, llm_calls, detections;  // rows that must come out byte-identical
};

// Reads the kept rows of the three tables, each ordered by its id column so that two snapshots can
// be compared directly. Comparing whole rows also catches a row that survives but was altered,
// which a count would miss.
std::vector<std::vector<std::string>> snapshot(const Raw& raw, const Kept& kept) {
  return {raw.rows("trace_events", "morvalens.trace_events", kept.events, "event_id"),
          raw.rows("trace_llm_calls", "morvalens.trace_llm_calls", kept.llm_calls, "call_id"),
          raw.rows("morvalens_derived_detection_events", "morvalens_derived.detection_events",
                   kept.detections, "detection_id")};
}

// One form of erasure with its expected outcome. `kept` and the two `_gone` conditions are checked
// separately: the first shows that nothing else was touched, the others that the target rows
// really left the tables.
struct ErasureCase {
  const char* name;
  // Returns three numbers in the order of `counts`. Both forms have to give exactly three, since
  // the repeat call is compared with three zeros.
  std::function<std::vector<std::uint64_t>(const BackendDispatch&)> erase;  // the counts
  std::vector<std::uint64_t> counts;
  Kept kept;
  std::string events_gone, llm_calls_gone;
};

const std::vector<ErasureCase>& erasure_cases() {
  static const std::vector<ErasureCase> cases = {
      {"whole erasure: every key of A; a shared trace keeps its call and detection",
       [](const BackendDispatch& b) {
         // 4 events are t1 to t4. They leave a1 and a2 empty, which gives 2 + 1 = 3 calls;
         // "shared" still holds B's t6 and keeps its call. Of the detections only the one on a1 is
         // newly tombstoned, as the one on a2 was already.
         auto r = delete_traces_for_agent_id_hash(b, "A");
         // The ASSERT macros need a function returning void, so the lambda uses EXPECT and returns
         // an empty vector on failure, which matches no expected counts.
         EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
         return r ? std::vector<std::uint64_t>{r->trace_events, r->trace_llm_calls,
                                               r->detection_events_tombstoned}
                  : std::vector<std::uint64_t>{};
       },
       {4, 3, 1},
       {"agent_id_hash <> 'A'", "trace_id NOT IN ('a1', 'a2')", "detection_id <> '" + D_A1 + "'"},
       "agent_id_hash = 'A'",
       "trace_id IN ('a1', 'a2')"},
      {"per key: A's other key keeps trace a1 and its calls; detections stay",
       [](const BackendDispatch& b) {
         // 3 events are t1, t3 and t4. Only a2 ends up empty, hence 1 call: a1 keeps t2 under kA2,
         // and "shared" keeps t6. The last count is 0 because the key row was not asked for.
         auto r = delete_traces_for_agent(b, "A", "kA1", false);
         EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
         return r ? std::vector<std::uint64_t>{r->trace_events_deleted, r->trace_llm_calls_deleted,
                                               r->federation_keys_deleted}
                  : std::vector<std::uint64_t>{};
       },
       {3, 1, 0},
       {"NOT (agent_id_hash = 'A' AND signing_key_id = 'kA1')", "trace_id <> 'a2'", "1 = 1"},
       "agent_id_hash = 'A' AND signing_key_id = 'kA1'",
       "trace_id = 'a2'"},
  };
  return cases;
}

// Each row on backends of its own, as each erases from the same three agents.
class TraceErasureRows : public ::testing::TestWithParam<ErasureCase> {};

TEST_P(TraceErasureRows, RemovesExactlyTheErasedRowsOfOneAgentAmongThree) {
  const ErasureCase& c = GetParam();
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    three_agents(raw);
    // Has to be taken before the erasure, as it is the only record of what the kept rows looked
    // like.
    const auto before = snapshot(raw, c.kept);
    EXPECT_EQ(c.erase(raw.backend()), c.counts);
    EXPECT_EQ(snapshot(raw, c.kept), before);
    EXPECT_EQ(raw.count("trace_events", "morvalens.trace_events", c.events_gone), 0);
    EXPECT_EQ(raw.count("trace_llm_calls", "morvalens.trace_llm_calls", c.llm_calls_gone), 0);
    // A repeat finds nothing.
    EXPECT_EQ(c.erase(raw.backend()), (std::vector<std::uint64_t>{0, 0, 0}));
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceErasureRows, ::testing::ValuesIn(erasure_cases()),
                         morva::test::row_names(erasure_cases(), &ErasureCase::name));

// Follows one whole erasure into the rows it writes: the tombstone, the audit row and the time
// shared by report and rows. Then it checks that calls which find nothing add no audit row.
TEST(TraceErasure, WholeErasureTombstonesAndAuditsOnce) {
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    three_agents(raw);
    auto report = delete_traces_for_agent_id_hash(raw.backend(), "A");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // The tombstone clears the three link columns and stamps the erasure time.
    const std::string stamp =
        raw.pg != nullptr ? "erased_at IS NOT NULL"
                          : "erased_at = '" + to_rfc3339(report->erased_at, Rfc3339Form::utc_offset) + "'";
    // The detection is looked up by its id, since trace_id is one of the columns that must now be
    // null. On SQLite the stored time is compared as text with the report's time in UTC offset
    // form; on Postgres it only has to be set.
    EXPECT_EQ(raw.count("morvalens_derived_detection_events", "morvalens_derived.detection_events",
                        "detection_id = '" + D_A1 +
                            "' AND trace_id IS NULL AND body_sha256 IS NULL AND "
                            "canonical_bytes IS NULL AND " +
                            stamp),
              1);
    // The earlier tombstone keeps its time and its trace id.
    EXPECT_EQ(raw.count("morvalens_derived_detection_events", "morvalens_derived.detection_events",
                        "detection_id = '" + D_A2 + "' AND trace_id = 'a2'"),
              1);
    // std::nullopt leaves the second argument of the list call unset; the kind alone narrows the
    // list to erasure audits.
    auto audits = directory_of(raw.backend()).list_hard_case_events(TRACE_ERASURE_KIND, std::nullopt);
    ASSERT_TRUE(audits.has_value());
    ASSERT_EQ(audits->size(), 1u);
    const records::HardCaseEvent& audit = audits->front();
    EXPECT_EQ(audit.event_id.size(), 36u);
    // The target column carries the agent's id hash here, not a signing key, and the subject
    // column stays empty.
    EXPECT_EQ(audit.target_key_id, std::optional<std::string>("A"));
    EXPECT_EQ(audit.subject_key_id, std::nullopt);
    EXPECT_EQ(
        json::write_compact(audit.detail),
        R"({"agent_id_hash":"A","detection_events_tombstoned":1,"trace_events":4,"trace_llm_calls":3})");
    // Compared in microseconds, so the audit row must carry the very time in the report and not a
    // second reading of the clock.
    EXPECT_EQ(audit.emitted_at.unix_micros(), report->erased_at.unix_micros());
    // An agent with nothing stored, and the repeat: zero counts and no further audit row.
    for (const char* agent : {"A", "nobody", ""}) {
      // "A" is the repeat after a finished erasure. The empty string is an ordinary id that
      // matches no event; if it were taken as "no filter", B's and C's rows would give non-zero
      // counts.
      auto again = delete_traces_for_agent_id_hash(raw.backend(), agent);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->trace_events + again->trace_llm_calls + again->detection_events_tombstoned, 0u)
          << agent;
    }
    auto after = directory_of(raw.backend()).list_hard_case_events(TRACE_ERASURE_KIND, std::nullopt);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 1u);
  });
}

// Covers the directory part of the per-key form: whose key row may go, which rows naming the key
// go with it, and what a refused delete leaves behind. The calls build on each other, so their
// order matters.
TEST(TraceErasure, PerKeyErasureTakesOnlyTheAgentsOwnKeyRowAndRollsBackWhole) {
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    three_agents(raw);
    raw.agent_key("kA1", "A");
    raw.agent_key("kA2", "A");
    raw.agent_key("kB", "B");
    // kA1 is attested by kB and revoked by itself; kB's own attestation of kB names it nowhere.
    raw.attestation("22222222-2222-4222-8222-000000000001", "kB", "kA1");
    // A control row: it shares its attesting key with the row above, so a delete that matched on
    // the wrong key would take it too and the count of 1 below would fail.
    raw.attestation("22222222-2222-4222-8222-000000000002", "kB", "kB");
    raw.revocation("33333333-3333-4333-8333-000000000001", "kA1", "kA1");
    // Another table still names kA2, so the database refuses to delete its row.
    raw.exec(
        "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
        "observed_at, evidence, severity, signature, signing_key_id, persist_row_hash) VALUES "
        "('11111111-1111-4111-8111-111111111111', 'tn', 'd', 'kA2', '2026-01-01T00:00:00+00:00', '{}', "
        "'warn', "
        "'s', 'kA2', 'h')",
        "INSERT INTO morvalens.edge_detection_events (detection_id, tenant_id, detector_kind, "
        "subject_key_id, "
        "observed_at, evidence, severity, signature, signing_key_id, persist_row_hash) VALUES "
        "('11111111-1111-4111-8111-111111111111', 'tn', 'excessive_recursion', 'kA2', now(), '{}', 'warn', "
        "'s', 'kA2', 'h')",
        {});
    // Counts the directory rows of one key, so 1 means present and 0 means deleted.
    auto keys = [&](const std::string& key) {
      return raw.count("federation_keys", "morvalens.federation_keys", "key_id = '" + key + "'");
    };
    // B's key is not an agent key of A: the traces go, the row stays.
    auto other = delete_traces_for_agent(raw.backend(), "A", "kB", true);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_EQ(other->federation_keys_deleted, 0u);
    EXPECT_EQ(keys("kB"), 1);
    auto own = delete_traces_for_agent(raw.backend(), "A", "kA1", true);
    ASSERT_TRUE(own.has_value()) << own.error().message();
    EXPECT_EQ(own->trace_events_deleted, 3u);
    EXPECT_EQ(own->federation_keys_deleted, 1u);
    // Of kB's two attestations only the one about kA1 goes. The revocation names kA1 on both sides
    // and is still counted once.
    EXPECT_EQ(own->federation_attestations_deleted, 1u);
    EXPECT_EQ(own->federation_revocations_deleted, 1u);
    EXPECT_EQ(
        raw.count("federation_attestations", "morvalens.federation_attestations", "attested_key_id = 'kB'"),
        1);
    EXPECT_EQ(keys("kA1"), 0);
    // With kA1's events gone, t2 is the last event in a1. This call would therefore delete t2 and
    // both calls of a1, and then fail on the key row that edge_detection_events still refers to.
    auto refused = delete_traces_for_agent(raw.backend(), "A", "kA2", true);
    ASSERT_FALSE(refused.has_value());
    // Postgres names the step that failed, while SQLite has one text for the whole transaction;
    // only the prefix is fixed, as the rest is the database's own wording.
    EXPECT_TRUE(refused.error().message().starts_with(raw.pg != nullptr ? "backend: delete federation_keys: "
                                                                        : "backend: dsar tx: "))
        << refused.error().message();
    // Nothing of the failed call stays deleted.
    EXPECT_EQ(keys("kA2"), 1);
    EXPECT_EQ(raw.count("trace_events", "morvalens.trace_events", "signing_key_id = 'kA2'"), 1);
    EXPECT_EQ(raw.count("trace_llm_calls", "morvalens.trace_llm_calls", "trace_id = 'a1'"), 2);
  });
}

// A bulk write over one agent's 2,000 events (and 20 of another agent's): the events it removed
// and the other agent's events it keeps.
struct BulkWriteCase {
  const char* name;
  // Returns how many of the 2,000 events went. It takes the Raw, not just the backend, because
  // retention needs the table name of the backend in use.
  std::function<std::uint64_t(const Raw&)> write;
  std::int64_t kept;
};

const std::vector<BulkWriteCase>& bulk_write_cases() {
  static const std::vector<BulkWriteCase> cases = {
      {"erasure by agent key",
       [](const Raw& raw) -> std::uint64_t {
         auto r = delete_traces_for_agent(raw.backend(), "big", "kBig", false);
         EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
         if (r) {
           // Both erasure forms expect the same 200 calls, since kBig signed all of this agent's
           // events and neither form leaves any in its traces.
           EXPECT_EQ(r->trace_llm_calls_deleted, 200u);
         }
         return r ? r->trace_events_deleted : 0;
       },
       20},
      {"erasure by agent id hash",
       [](const Raw& raw) -> std::uint64_t {
         auto r = delete_traces_for_agent_id_hash(raw.backend(), "big");
         EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
         if (r) {
           EXPECT_EQ(r->trace_llm_calls, 200u);
         }
         return r ? r->trace_events : 0;
       },
       20},
      {"retention of trace events",
       [](const Raw& raw) -> std::uint64_t {
         const std::string table = raw.pg != nullptr ? "morvalens.trace_events" : "trace_events";
         EXPECT_TRUE(
             maintenance::set_retention(raw.backend(), table, {86'400, "ts", std::nullopt, std::nullopt, 60})
                 .has_value());
         auto reports = maintenance::run_retention(raw.backend(), *parse_rfc3339("2026-03-01T12:00:00Z"));
         EXPECT_TRUE(reports.has_value()) << (reports ? "" : reports.error().message());
         // Retention goes by time and not by agent, so it also removes the other agent's 20
         // events: 2,020 - 20 = 2,000, the number the shared check expects. That is also why this
         // row keeps 0. A report list of any other size gives 0 and fails the check.
         return reports && reports->size() == 1 ? (*reports)[0].rows_deleted - 20 : 0;
       },
       0},
  };
  return cases;
}

class BulkWrites : public ::testing::TestWithParam<BulkWriteCase> {};

TEST_P(BulkWrites, ThousandsOfRowsGoInOneCallOnBothBackends) {
  const BulkWriteCase& c = GetParam();
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    raw.many_events("big", "kBig", 2000);
    // A second agent in the same table, so that a bulk delete which lost its filter shows up in
    // the kept count.
    raw.many_events("kept", "kKept", 20);
    EXPECT_EQ(c.write(raw), 2000u);
    // Well past the statement journal's 120 KiB in memory, and the page cache's 2 MB.
    if (raw.pg == nullptr) {
      EXPECT_GT(raw.freed_bytes(), 2 * 1024 * 1024);
    }
    EXPECT_EQ(raw.count("trace_events", "morvalens.trace_events", "agent_id_hash = 'big'"), 0);
    EXPECT_EQ(raw.count("trace_events", "morvalens.trace_events", "agent_id_hash = 'kept'"), c.kept);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkWrites, ::testing::ValuesIn(bulk_write_cases()),
                         morva::test::row_names(bulk_write_cases(), &BulkWriteCase::name));

}  // namespace
}  // namespace morva::persist::engine::grants
