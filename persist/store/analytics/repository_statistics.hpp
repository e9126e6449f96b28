// Repository statistics of a window's traces (totals, score distributions with nearest-rank
// quantiles, conscience, action and fragility shares, per-domain averages) and the result-cache
// keys of the cached analytics reads.
//
// Invariants: pure; every division by a count of 0 gives 0; the distributions drop non-finite
// values, the per-domain averages do not. A cache key covers the operation tag, the exact filter
// (window to the millisecond), the caller's identity and memberships, and the window's buckets.
// Not here: the per-trace query, the cache itself.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/analytics/analytics_records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

using Digest32 = std::array<std::uint8_t, 32>;

// One trace of the window; each field absent when no event of the trace supplies it.
struct RepositoryTraceRow {
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_id_hash;
  std::optional<double> plausibility;
  std::optional<double> alignment;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<bool> fragility_flag;
  std::optional<std::string> fragility_phase;
};

// Mean, population standard deviation and nearest-rank p50/p95 of `values` (sorted in place).
[[nodiscard]] ScoreDistribution score_distribution(std::vector<double> values);

[[nodiscard]] RepositoryStatistics compute_repository_statistics(const records::TimeWindow& period,
                                                                 std::span<const RepositoryTraceRow> rows,
                                                                 std::int64_t evaluated_at_unix_ms,
                                                                 bool cache_hit);

struct ResultCacheKey {
  Digest32 digest{};
  std::int64_t window_start_bucket = 0;
  std::int64_t window_end_bucket = 0;
  friend bool operator==(const ResultCacheKey&, const ResultCacheKey&) = default;
};

// The caller's identity and memberships (null: no caller), lists hashed in ascending order.
[[nodiscard]] Digest32 caller_scope_digest(const records::WriterMemberships* caller);
[[nodiscard]] inline Digest32 caller_scope_cache_digest(const records::WriterMemberships* caller) {
  return caller_scope_digest(caller);
}
// The byte forms the cache keys' digests are made of: a u64 in little-endian order, a text's
// bytes as they are, and a text after its u64 length.
void put_cache_key_u64(Bytes& out, std::uint64_t v);
void put_cache_key_text(Bytes& out, std::string_view text);
void put_cache_key_sized_text(Bytes& out, std::string_view text);
[[nodiscard]] ResultCacheKey cache_key_digest(std::string_view operation_tag, const Digest32& filter_digest,
                                              const Digest32& scope_digest, std::int64_t window_start_ms,
                                              std::int64_t window_end_ms, Duration bucket);
[[nodiscard]] Digest32 repository_filter_digest(const records::RepositoryFilter& filter);
[[nodiscard]] ResultCacheKey repository_statistics_cache_key(const records::RepositoryFilter& filter,
                                                             const records::WriterMemberships* caller,
                                                             Duration bucket);

}  // namespace morva::persist::store
