// The hourly scoring-factor rollup of trace events: whether its table exists, the lazy refresh
// that refolds the hours from one before the last watermark, and the per-agent sums of the hour
// buckets whose start lies in a window.
//
// Invariants: the rollup holds counts, never rates, so buckets add up over any window; rows of
// the scopes "self" and "family" (and rows without a scope) are never written; a refresh replaces
// the rows it rebuilds and moves the watermark in one transaction, or changes nothing. On
// Postgres one session refreshes at a time and the others skip instead of waiting.
// Not here: the scoring-factor aggregates themselves, which read the raw events (their gap,
// identity and unsafe-action figures do not exist in the rollup).
#pragma once

#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/store/analytics/analytics_records.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

// The advisory lock of the Postgres refresh: the eight ASCII bytes "rmorvlup", big-endian.
inline constexpr std::int64_t FACTOR_ROLLUP_LOCK_KEY = 0x726d6f72'766c7570;

[[nodiscard]] std::expected<bool, QueryError> factor_rollup_present(const SqliteBackend& backend);
[[nodiscard]] std::expected<bool, QueryError> factor_rollup_present(const PostgresBackend& backend);

[[nodiscard]] std::expected<void, QueryError> refresh_factor_rollup(const SqliteBackend& backend);
[[nodiscard]] std::expected<void, QueryError> refresh_factor_rollup(const PostgresBackend& backend);

// The refresh's reads of trace_events, which the events' time index serves (a refresh reads the
// events from its bound on, not the table): the upsert of the buckets from the bound (?1 / $1) on,
// or of every bucket when there is none yet, and the watermark advance to the newest event time
// (kept when the table is empty; on Postgres the server's time when there is none at all).
[[nodiscard]] std::string sqlite_factor_rollup_upsert_sql(bool bounded);
[[nodiscard]] std::string pg_factor_rollup_upsert_sql(bool bounded);
inline constexpr std::string_view SQLITE_ROLLUP_WATERMARK_SQL =
    "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = COALESCE((SELECT MAX(ts) FROM "
    "trace_events), last_refreshed_ts) WHERE id = 1";
inline constexpr std::string_view PG_ROLLUP_WATERMARK_SQL =
    "UPDATE morvalens.trace_events_factor_rollup_meta SET last_refreshed_ts = COALESCE((SELECT MAX(ts) FROM "
    "morvalens.trace_events), last_refreshed_ts, NOW()) WHERE id = TRUE";

// One aggregate per entry of `agent_id_hashes` (non-empty), in its order: the trace, override
// and audit sums of the agent's public buckets starting in [since, until); a repeated or unknown
// agent gets zeros. The other fields keep their neutral values.
[[nodiscard]] std::expected<std::vector<ScoringFactorAggregate>, QueryError> factor_rollup_batch(
    const SqliteBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window);
[[nodiscard]] std::expected<std::vector<ScoringFactorAggregate>, QueryError> factor_rollup_batch(
    const PostgresBackend& backend, std::span<const std::string> agent_id_hashes,
    const records::TimeWindow& window);

}  // namespace morva::persist::store
