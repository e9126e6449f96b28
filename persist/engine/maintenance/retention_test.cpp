/*
 * Checks what the retention, archive and audit-prune passes must delete and what they must leave.
 * The target check is table-driven and needs no database. The other suites run once per backend: a
 * test takes the fixture's backends, asks whether this run is on Postgres, picks the table names
 * to match, fills rows through plain SQL or the row helpers, and hands the engine function a
 * non-owning dispatch. Results are then read from the returned report and, in the larger tests,
 * from the tables too, so a report that disagrees with the stored rows fails.
 */
#include "persist/engine/maintenance/retention.hpp"

#include "base/test_rows.hpp"
#include "persist/engine/maintenance/audit_prune.hpp"
#include "persist/engine/maintenance/umbrella.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morva::persist::engine::maintenance {
namespace {

using store::testing::DualBackends;

// One backend as the engine holds it (not owned: the fixture keeps it).
BackendDispatch dispatch_on(DualBackends& b, bool pg) {
  // Aliasing an empty shared_ptr gives a pointer with no control block, so destroying the dispatch
  // deletes nothing. The fixture must therefore outlive any dispatch made from it.
  if (pg) return std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), b.postgres());
  return std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite());
}

// Runs one statement outside the engine, which lets a test store rows that the engine's own
// functions would refuse to write.
void exec(DualBackends& b, bool pg, const std::string& sql) {
  if (pg)
    b.pg_exec(sql);
  else
    b.sqlite_exec(sql);
}

// One backend, table and column with the expected verdict. The views point at string literals, so
// the rows can be copied freely.
struct RetentionTargetCase {
  bool postgres;
  std::string_view table, column;
  bool ok;
};

// A function-local static is built on first use, so the instantiation below can call this twice
// during static initialisation and get the same rows, in the same order, for values and for names.
const std::vector<RetentionTargetCase>& retention_targets_cases() {
  static const std::vector<RetentionTargetCase> cases = {
      {false, "trace_events", "ts", true},
      {false, "edge_outbound_queue", "delivered_at", true},
      {false, "edge_outbound_queue", "enqueued_at", false},  // would reap pending rows
      {false, "federation_keys", "valid_until", false},
      {false, "retention_policies", "updated_at", false},
      {false, "morvalens_audit_log", "recorded_at", false},
      {false, "morvalens.trace_events", "ts", false},  // the Postgres name on SQLite
      {true, "morvalens.trace_events", "ts", true},
      {true, "trace_events", "ts", false},
      {true, "morvalens.trace_events", "ts; DROP TABLE x", false},
      {false, "Trace_events", "ts", false},
  };
  return cases;
}

class RetentionTargets : public ::testing::TestWithParam<RetentionTargetCase> {};

// The verdict depends on all three inputs: the same table and column can pass for one backend and
// fail for the other, and a managed table still fails with a column outside its list.
TEST_P(RetentionTargets, OnlyManagedTablesAndTheirTimeColumns) {
  const RetentionTargetCase& c = GetParam();
  auto got = check_retention_target(c.postgres, c.table, c.column);
  EXPECT_EQ(got.has_value(), c.ok) << c.table << "." << c.column;
  // A refusal must also be of the invalid-argument kind, so a failure for another reason does not
  // count as a pass.
  if (!got) {
    EXPECT_EQ(got.error().kind_token(), "maintenance_invalid_argument");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RetentionTargets, ::testing::ValuesIn(retention_targets_cases()),
                         morva::test::row_names(retention_targets_cases(), [](const RetentionTargetCase& c) {
                           // The backend is part of the label because table and column alone
                           // repeat: morvalens.trace_events with ts appears once refused on SQLite
                           // and once accepted on Postgres.
                           return std::string(c.postgres ? "postgres " : "sqlite ") + std::string(c.table) +
                                  " " + std::string(c.column);
                         }));

class RetentionOn : public store::testing::EachBackend {};

TEST_P(RetentionOn, NumbersBeyondTheStoredRangeAreRefusedAndNothingIsStored) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto backend = dispatch_on(b, pg);
  const std::string table = pg ? "morvalens.trace_events" : "trace_events";
  // 2^63 is 9223372036854775808, one more than a signed 64-bit column can hold, so it is the
  // smallest number that must be refused.
  const std::uint64_t too_big = std::uint64_t{1} << 63;
  // The oversized number moves through the policy, first as the minimum age, then as a pressure
  // size, then as the interval. The other values stay valid, so the refusal can only come from
  // that one field.
  for (const records::RetentionPolicy& policy :
       {records::RetentionPolicy{too_big, "ts", std::nullopt, std::nullopt, 60},
        records::RetentionPolicy{60, "ts", too_big, 1, 60},
        records::RetentionPolicy{60, "ts", std::nullopt, std::nullopt, too_big}}) {
    auto set = set_retention(backend, table, policy);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind_token(), "maintenance_invalid_argument");
  }
  auto listed = list_retention(backend);
  ASSERT_TRUE(listed.has_value());
  // An empty listing shows that the refusals came before any write, not after a row was stored.
  EXPECT_TRUE(listed->empty());
  // The largest accepted number, 9223372036854775807, must be stored and read back unchanged,
  // which pins the limit from both sides.
  ASSERT_TRUE(set_retention(backend, table, {too_big - 1, "ts", std::nullopt, std::nullopt, 60}).has_value());
  auto got = get_retention(backend, table);
  // The result has two layers: the outer one says the read worked, the inner one that a policy is
  // stored. Both must hold before the value is dereferenced.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->min_keep_secs, too_big - 1);  // the largest floor keeps everything
}

TEST_P(RetentionOn, ThePassComparesInstantsNotTexts) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto backend = dispatch_on(b, pg);
  const std::string table = pg ? "morvalens.trace_events" : "trace_events";
  // Old (written with Z), and newer than the cutoff though its text sorts below it (a blank
  // instead of the T).
  exec(b, pg,
       fmt::format("INSERT INTO {} (trace_id, thought_id, event_type, ts, trace_level, payload) VALUES "
                   "('old', 'a', 'E', '2026-01-01T00:00:00Z', 'generic', '{{}}'), ('new', 'b', 'E', "
                   "'2026-02-28 23:00:00+00:00', 'generic', '{{}}')",
                   table));
  // With 86,400 seconds and a pass at 2026-03-01T12:00Z the cutoff is 2026-02-28T12:00Z. The row
  // 'new' is 11 hours later than that, yet its blank sorts below the cutoff's T, so a text
  // comparison would delete two rows instead of one.
  ASSERT_TRUE(set_retention(backend, table, {86'400, "ts", std::nullopt, std::nullopt, 60}).has_value());
  auto reports = run_retention(backend, *parse_rfc3339("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(reports.has_value()) << reports.error().message();
  ASSERT_EQ(reports->size(), 1u);
  // The policy has no pressure sizes, so the pass sweeps it whatever the size of the database.
  EXPECT_TRUE((*reports)[0].swept);
  EXPECT_EQ((*reports)[0].rows_deleted, 1u);
}

TEST_P(RetentionOn, AStoredPolicyOutsideTheManagedTablesFailsThePass) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto backend = dispatch_on(b, pg);
  // The row goes in by SQL because set_retention refuses this table. The pass has to check stored
  // policies again and cannot rely on the check made when one is set.
  exec(
      b, pg,
      fmt::format("INSERT INTO {} (table_name, time_column, min_keep_secs, interval_secs, updated_at) VALUES "
                  "('federation_keys', 'valid_until', 0, 60, '2026-01-01T00:00:00+00:00')",
                  pg ? "morvalens.retention_policies" : "retention_policies"));
  // The real clock will do here, since the policy must be refused for its table, whatever the
  // time.
  auto reports = run_retention(backend, Timestamp::now());
  ASSERT_FALSE(reports.has_value());
  EXPECT_EQ(reports.error().kind_token(), "maintenance_invalid_argument");
}

// GoogleTest expands parameterised suites when it is initialised, so this also covers the
// RetentionOn test defined below it.
INSTANTIATE_TEST_SUITE_P(Backends, RetentionOn, store::testing::each_backend(), store::testing::backend_name);

// Every managed table of one pass at a size past SQLite's statement journal spill (120 KiB) and
// page cache (2 MB): old rows go, newer ones and the queue's unfinished rows stay.
TEST_P(RetentionOn, APassOverThousandsOfRowsInEachTableKeepsWhatItMust) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto backend = dispatch_on(b, pg);
  const std::string schema = pg ? "morvalens." : "";
  // Against the cutoff of 2026-02-28T12:00Z used below, the old time is 58 and a half days too
  // early and the new one 11 hours inside the kept period.
  const std::string old_time = "2026-01-01T00:00:00+00:00", new_time = "2026-02-28T23:00:00+00:00";
  b.exec_on(pg, store::testing::trace_event_rows(3000), {"old", "k", old_time});
  b.exec_on(pg, store::testing::llm_call_rows(3000), {"old", old_time});
  b.exec_on(pg, store::testing::trace_event_rows(30), {"new", "k", new_time});
  b.exec_on(pg, store::testing::llm_call_rows(30), {"new", new_time});
  // The keys q0 and q1 must exist before the queue rows that name them, because queue rows refer
  // to federation keys.
  b.exec_on(pg, store::testing::key_rows(2), {"q", ""});
  b.exec_on(pg, store::testing::queue_rows(5000), {"q0", "q1", "delivered", old_time});
  // The pending rows are given the same old time as the delivered ones, so a newer time cannot be
  // what saves them.
  b.exec_on(pg, store::testing::queue_rows(50, 5000), {"q0", "q1", "pending", old_time});
  for (const char* table : {"trace_events", "trace_llm_calls"})
    ASSERT_TRUE(
        set_retention(backend, schema + table, {86'400, "ts", std::nullopt, std::nullopt, 60}).has_value());
  // This policy is set last but reported first, because the pass goes by table name and not by the
  // order of setting.
  ASSERT_TRUE(set_retention(backend, schema + "edge_outbound_queue",
                            {86'400, "delivered_at", std::nullopt, std::nullopt, 60})
                  .has_value());

  auto reports = run_retention(backend, *parse_rfc3339("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(reports.has_value()) << reports.error().message();
  std::vector<std::pair<std::string, std::uint64_t>> deleted;
  for (const auto& r : *reports) deleted.emplace_back(r.table_name, r.rows_deleted);
  // The helper stores one call row for every ten asked for, so 3,000 old ones count as 300 here
  // and the 30 new ones leave 3 behind.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {{schema + "edge_outbound_queue", 5000},
                                                                       {schema + "trace_events", 3000},
                                                                       {schema + "trace_llm_calls", 300}};
  EXPECT_EQ(deleted, expected);
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + schema + "trace_events WHERE agent_id_hash = 'new'"),
            "30");
  // No filter is needed: a total of 3 means that the old calls are gone and the new ones are still
  // there.
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + schema + "trace_llm_calls"), "3");
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + schema + "edge_outbound_queue WHERE status = 'pending'"),
            "50");
}

class ArchiveOn : public store::testing::EachBackend {};

// A thousand expired keys beside a queue of 20,000 envelopes between two live keys: every expired
// key goes but the one an envelope still names. Each delete finds the rows naming its key by index;
// without one the pass read the whole queue once per key.
TEST_P(ArchiveOn, AThousandExpiredKeysGoBesideAFullQueueAndTheOneStillNamedStays) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const std::string schema = pg ? "morvalens." : "";
  // The live keys come first, since the 20,000 envelopes below name them as their two ends.
  b.exec_on(pg, store::testing::key_rows(2), {"live-", ""});
  b.exec_on(pg, store::testing::key_rows(1000), {"old-", "2020-06-01T00:00:00+00:00"});
  b.exec_on(pg, store::testing::queue_rows(20'000),
            {"live-0", "live-1", "delivered", "2026-01-01T00:00:00+00:00"});
  // This single envelope names the expired key old-7, which must make the pass keep that key
  // without failing on it.
  b.exec_on(pg, store::testing::queue_rows(1, 20'000),
            {"old-7", "live-1", "pending", "2026-01-01T00:00:00+00:00"});

  // The expiry dates lie years back because the default window is measured from the current time;
  // the call takes no time of its own.
  auto report = maintenance_archive_expired(dispatch_on(b, pg),
                                            store::ArchiveWindow{store::ArchiveWindow::SubstrateDefault{}});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Of the 1,000 expired keys 999 are counted: a key that is kept is neither an error nor part of
  // the count.
  EXPECT_EQ(report->per_module.at("federation_keys_expired"), 999u);
  EXPECT_EQ(
      b.text_on(pg, "SELECT string_agg(key_id, ',' ORDER BY key_id) FROM " + schema + "federation_keys"),
      "live-0,live-1,old-7");
  // 20,000 envelopes plus the one naming old-7: deleting keys must not take any queue row with it.
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + schema + "edge_outbound_queue"), "20001");
}

INSTANTIATE_TEST_SUITE_P(Backends, ArchiveOn, store::testing::each_backend(), store::testing::backend_name);

class AuditPruneOn : public store::testing::EachBackend {};

TEST_P(AuditPruneOn, ArchivesThePrefixInOneStepAndRefusesADamagedAnchor) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto backend = dispatch_on(b, pg);
  const std::string table = pg ? "morvalens.audit_log" : "morvalens_audit_log";
  // The sequence number also serves as the last digit of the entry id, so it must stay a single
  // digit. Two hex digits make a byte: 32 gives a 64-digit hash, 31 gives 62 digits and so a hash
  // one byte short.
  auto entry = [&](int seq, const char* at, int hash_bytes) {
    const std::string hash(static_cast<std::size_t>(hash_bytes) * 2, 'a');
    exec(b, pg,
         fmt::format(
             "INSERT INTO {} (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
             "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
             "persist_row_hash) VALUES ('00000000-0000-4000-8000-00000000000{}', {}, 't', 'a', "
             "'system_event', 'k', 's', '{{}}', {}, {}, '{}', 'sig', 'key', 'h')",
             table, seq, seq, pg ? "'\\x00'::bytea" : "x'00'",
             pg ? fmt::format("'\\x{}'::bytea", hash) : fmt::format("x'{}'", hash), at));
  };
  entry(1, "2026-01-01T00:00:00+00:00", 32);
  entry(2, "2026-01-02T00:00:00+00:00", 31);  // an anchor that is no hash
  entry(3, "2026-01-20T00:00:00+00:00", 32);
  auto before = parse_rfc3339("2026-01-10T00:00:00Z");
  // The time of 10 January covers entries 1 and 2, so entry 2 would be the newest one removed and
  // its hash the new anchor. At 31 bytes that hash must be refused, by name.
  auto damaged = maintenance_prune_audit_chain(backend, "t", *before);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find("entry_hash of entry 2"), std::string::npos)
      << damaged.error().message();
  // Nothing moved: the prune is one step.
  auto only_first = maintenance_prune_audit_chain(backend, "t", *parse_rfc3339("2026-01-01T12:00:00Z"));
  // Entry 1 is still there to be removed, which it would not be had the refused prune deleted part
  // of its range. Its own 32-byte hash is a valid anchor.
  ASSERT_TRUE(only_first.has_value()) << only_first.error().message();
  EXPECT_EQ(only_first->entries_removed, 1u);
  EXPECT_TRUE(only_first->new_anchor_id.has_value());
  // A tenant without entries is no error: nothing is removed, and no anchor is made.
  auto other_tenant = maintenance_prune_audit_chain(backend, "u", *before);
  ASSERT_TRUE(other_tenant.has_value());
  EXPECT_EQ(other_tenant->entries_removed, 0u);
  EXPECT_FALSE(other_tenant->new_anchor_id.has_value());
}

// A chain of 5,000 entries of which the first 4,000 are old enough: they go into one archive row
// and leave the chain in one step (past SQLite's statement journal spill and page cache); the
// newer entries and another tenant's chain stay.
TEST_P(AuditPruneOn, ThousandsOfEntriesGoIntoOneArchiveInOneStep) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const std::string table = pg ? "morvalens.audit_log" : "morvalens_audit_log";
  // Appends count entries for one tenant, recorded one second apart from midnight. The number n
  // starts at 0 and the sequence number is n + 1.
  auto chain = [&](const std::string& tenant, std::int64_t count) {
    const std::string columns =
        "INSERT INTO " + table +
        " (entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
        "prev_hash, entry_hash, recorded_at, signature, signing_key_id, persist_row_hash) SELECT ";
    // Ids are kept apart by the length of the tenant's name: entry 0 of "t" gets 100000 and entry
    // 0 of "uu" gets 200000. Tenants used here must differ in length and stay below 100,000
    // entries. The padding is about 600 characters per entry, roughly 3 MB for 5,000, and both
    // hashes are 32 bytes on either backend.
    b.exec_on(
        pg,
        store::testing::sqlite_series(count) + columns +
            "printf('00000000-0000-4000-8000-%012d', n + 100000 * length(?1)), n + 1, ?1, 'a', "
            "'system_event', 'k', 's', '{\"pad\":\"' || hex(randomblob(300)) || '\"}', randomblob(32), "
            "randomblob(32), strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01T00:00:00Z', '+' || n || ' seconds'), "
            "'sig', 'key', 'h' FROM g",
        columns +
            "('00000000-0000-4000-8000-' || lpad((n + 100000 * length($1))::text, 12, '0'))::uuid, n + 1, "
            "$1, 'a', 'system_event', 'k', 's', jsonb_build_object('pad', repeat(md5(n::text), 19)), "
            "decode(md5(n::text) || md5(n::text), 'hex'), decode(md5(n::text) || md5(n::text), 'hex'), "
            "'2026-01-01T00:00:00Z'::timestamptz + make_interval(secs => n), 'sig', 'key', 'h'" +
            store::testing::pg_series(count),
        {tenant});
  };
  chain("t", 5000);
  chain("uu", 500);
  // 01:06:40 is 4,000 seconds after the first entry, so n from 0 to 3,999 is older. Entry 4,001,
  // with n = 4,000, falls exactly on the limit and stays, as the bound is exclusive.
  auto pruned =
      maintenance_prune_audit_chain(dispatch_on(b, pg), "t", *parse_rfc3339("2026-01-01T01:06:40Z"));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(pruned->entries_removed, 4000u);
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) || '/' || min(sequence_number) FROM " + table +
                              " WHERE tenant_id = 't'"),
            "1000/4001");
  // These 500 entries all fall within the first 500 seconds and so before the limit; only the
  // tenant filter keeps them.
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table + " WHERE tenant_id = 'uu'"), "500");
  // The count stored in the archive row must agree with the number reported as removed.
  EXPECT_EQ(b.text_on(pg, std::string("SELECT rows_archived FROM ") +
                              (pg ? "morvalens.audit_archives" : "morvalens_audit_archives")),
            "4000");
}

INSTANTIATE_TEST_SUITE_P(Backends, AuditPruneOn, store::testing::each_backend(),
                         store::testing::backend_name);

}  // namespace
}  // namespace morva::persist::engine::maintenance
