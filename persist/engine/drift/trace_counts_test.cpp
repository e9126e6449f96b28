/*
 * Checks the trace counts and the override rates against SQLite and Postgres with the same rows,
 * so a difference between the two dialects shows up as one failing parameter. Each test builds
 * engine handles over the fixture's backend, inserts conscience events through one shared helper,
 * then calls the engine function without a caller.
 */
#include "persist/engine/drift/trace_counts.hpp"

#include "persist/engine/drift/override_rates.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::persist::engine::drift {
namespace {

using store::testing::DualBackends;

// The engine's handles over one backend (not owned: the fixture keeps it).
EngineHandles engine_on(DualBackends& b, bool pg) {
  // The aliasing constructor with an empty owner gives a pointer that frees nothing, so the
  // handles must not outlive the fixture. The members left unset are not needed by these reads.
  EngineHandles handles;
  if (pg)
    handles.backend = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), b.postgres());
  else
    handles.backend = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite());
  return handles;
}

// One conscience event per trace of agent `agent`, its override member as the JSON text given.
void conscience_events(DualBackends& b, bool pg,
                       const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string values;
  // The index gives every row its own trace, t0, t1 and so on. The day is 1 + i % 9 so that it
  // stays one digit behind the fixed 0: row 8 falls on 09 and row 9 wraps to 01.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) values += ", ";
    values += fmt::format(
        "('t{0}', 'th', 'CONSCIENCE_RESULT', '2026-01-0{1}T00:00:00+00:00', {2}, 'generic', "
        "'{{\"action_was_overridden\": {3}}}', 'medical')",
        i, 1 + i % 9, rows[i].first == "NULL" ? "NULL" : "'" + rows[i].first + "'", rows[i].second);
  }
  const std::string sql = fmt::format(
      "INSERT INTO {} (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload, "
      "deployment_domain) VALUES {}",
      pg ? "morvalens.trace_events" : "trace_events", values);
  if (pg)
    b.pg_exec(sql);
  else
    b.sqlite_exec(sql);
}

// Agents write their own payloads: a flag of another type counts as no override and fails no
// caller's read, on either backend.
class TraceCountsOn : public store::testing::EachBackend {};

// Eight rows make eight traces, yet only the JSON true and the number 1 are overrides; the string
// "true" and the number 2 are not.
TEST_P(TraceCountsOn, AnOverrideFlagOfAnotherTypeCountsAsNone) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto engine = engine_on(b, pg);
  conscience_events(b, pg,
                    {{"a", "true"},
                     {"a", "1"},
                     {"a", "\"true\""},
                     {"a", "2"},
                     {"a", "\"maybe\""},
                     {"a", "null"},
                     {"a", "{}"},
                     {"a", "false"}});
  auto traces = count_trace_rows(engine, TraceCount::traces, {}, std::nullopt);
  ASSERT_TRUE(traces.has_value());
  EXPECT_EQ(*traces, 8);
  auto overrides = count_trace_rows(engine, TraceCount::overrides, {}, std::nullopt);
  ASSERT_TRUE(overrides.has_value());
  EXPECT_EQ(*overrides, 2);  // true and 1
}

INSTANTIATE_TEST_SUITE_P(Backends, TraceCountsOn, store::testing::each_backend(),
                         store::testing::backend_name);

class OverrideRatesOn : public store::testing::EachBackend {};

TEST_P(OverrideRatesOn, EventsWithoutAnAgentBelongToNoAgent) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const auto engine = engine_on(b, pg);
  conscience_events(b, pg, {{"a", "true"}, {"a", "false"}, {"NULL", "true"}, {"NULL", "\"yes\""}});
  // The first row is stamped exactly at the window's start, so a trace count of 2 also shows that
  // the lower bound is inclusive.
  records::TimeWindow window{*parse_rfc3339("2026-01-01T00:00:00Z"), *parse_rfc3339("2026-02-01T00:00:00Z")};
  auto rows = conscience_override_rates(engine, "medical", window, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].agent_id_hash, "a");
  EXPECT_EQ((*rows)[0].trace_count, 2);
  EXPECT_DOUBLE_EQ((*rows)[0].domain_avg_rate, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Backends, OverrideRatesOn, store::testing::each_backend(),
                         store::testing::backend_name);

}  // namespace
}  // namespace morva::persist::engine::drift
