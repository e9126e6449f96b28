#include "persist/engine/drift/trace_counts.hpp"

#include "persist/engine/drift/override_rates.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::persist::engine::drift {
namespace {

using store::testing::DualBackends;

std::vector<std::pair<bool, EngineHandles>> engines(DualBackends& b) {
  std::vector<std::pair<bool, EngineHandles>> out;
  EngineHandles sqlite;
  sqlite.backend = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite());
  out.emplace_back(false, std::move(sqlite));
  if (auto* pg = b.postgres()) {
    EngineHandles handles;
    handles.backend = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg);
    out.emplace_back(true, std::move(handles));
  }
  return out;
}

// One conscience event per trace of agent `agent`, its override member as the JSON text given.
void conscience_events(DualBackends& b, bool pg,
                       const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string values;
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
TEST(TraceCounts, AnOverrideFlagOfAnotherTypeCountsAsNone) {
  DualBackends b;
  for (auto& [pg, engine] : engines(b)) {
    SCOPED_TRACE(pg ? "postgres" : "sqlite");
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
}

TEST(OverrideRates, EventsWithoutAnAgentBelongToNoAgent) {
  DualBackends b;
  for (auto& [pg, engine] : engines(b)) {
    SCOPED_TRACE(pg ? "postgres" : "sqlite");
    conscience_events(b, pg, {{"a", "true"}, {"a", "false"}, {"NULL", "true"}, {"NULL", "\"yes\""}});
    records::TimeWindow window{*parse_rfc3339("2026-01-01T00:00:00Z"),
                               *parse_rfc3339("2026-02-01T00:00:00Z")};
    auto rows = conscience_override_rates(engine, "medical", window, std::nullopt);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].agent_id_hash, "a");
    EXPECT_EQ((*rows)[0].trace_count, 2);
    EXPECT_DOUBLE_EQ((*rows)[0].domain_avg_rate, 0.5);
  }
}

}  // namespace
}  // namespace morva::persist::engine::drift
