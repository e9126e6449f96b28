// The single-row aggregate reads of the SQLite analytics operations, on a connection whose lock
// the caller holds: trace, override and identity-change counts, audit-chain totals and gaps,
// scrub and corpus-category counts, LLM-call cost totals and the one-trace summary. Each takes
// the filter's where text (sqlite_analytics_filters.hpp) and its values, prepares its statement
// for the call and steps one row.
//
// Invariants: every caller value is bound; only fixed text, the filter's where text and the
// scope fragment are spliced. A failure is QueryError::Backend "{context}: {SQLite text}", the
// context naming the operation's prepare or run step. Count maps hold only counts above 0.
// Not here: the filters themselves; the scoring-factor reads (scoring_factors.cpp); retention.
#pragma once

#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::store {

// The two error contexts of one read: its prepare step and its run step.
struct SqliteReadContext {
  std::string_view prepare;
  std::string_view run;
};

// The statements of the three counts, each over the where text of the scoped trace filter.
[[nodiscard]] std::string sqlite_count_traces_sql(std::string_view where);
[[nodiscard]] std::string sqlite_count_overrides_sql(std::string_view where);
[[nodiscard]] std::string sqlite_count_identity_changes_sql(std::string_view where);

// Column "n" of `sql` bound with `values`.
[[nodiscard]] std::expected<std::int64_t, QueryError> sqlite_query_count_n(
    SqliteDb& db, std::string_view sql, std::span<const SqliteValue> values,
    const SqliteReadContext& context);

struct AuditTotals {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  friend bool operator==(const AuditTotals&, const AuditTotals&) = default;
};
[[nodiscard]] std::expected<AuditTotals, QueryError> sqlite_query_audit_totals(
    SqliteDb& db, std::string_view where, std::span<const SqliteValue> values,
    const SqliteReadContext& context);
// Sequence numbers more than one above their predecessor, among the filtered rows that have one.
[[nodiscard]] std::expected<std::int64_t, QueryError> sqlite_query_gap_count(
    SqliteDb& db, std::string_view where, std::span<const SqliteValue> values,
    const SqliteReadContext& context);

struct ScrubTotals {
  std::int64_t total_scrubbed = 0;
  std::map<records::TraceLevel, std::int64_t> by_level;
  friend bool operator==(const ScrubTotals&, const ScrubTotals&) = default;
};
// Traces in [since, until) the caller may read, by their greatest level.
[[nodiscard]] std::expected<ScrubTotals, QueryError> sqlite_query_scrub_totals(
    SqliteDb& db, const records::TimeWindow& window, const records::WriterMemberships* caller,
    const SqliteReadContext& context);

using records::LlmCostTotals;
// `join` and `where` of the LLM-call filter.
[[nodiscard]] std::expected<LlmCostTotals, QueryError> sqlite_query_llm_cost_totals(
    SqliteDb& db, std::string_view join, std::string_view where, std::span<const SqliteValue> values,
    const SqliteReadContext& context);

struct CorpusCategoryCounts {
  std::int64_t total_traces = 0;
  std::map<records::TaskClass, std::int64_t> by_class;  // a trace may count in two classes
  friend bool operator==(const CorpusCategoryCounts&, const CorpusCategoryCounts&) = default;
};
[[nodiscard]] std::expected<CorpusCategoryCounts, QueryError> sqlite_query_corpus_category_counts(
    SqliteDb& db, std::string_view where, std::span<const SqliteValue> values,
    const SqliteReadContext& context);

// None when the trace has no event the caller may read.
[[nodiscard]] std::expected<std::optional<records::TraceSummary>, QueryError> sqlite_query_trace_summary(
    SqliteDb& db, std::string_view trace_id, const records::WriterMemberships* caller,
    const SqliteReadContext& context);

}  // namespace morva::persist::store
