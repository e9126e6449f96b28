// What the analytics API does with its two small value forms beyond reading them: the checked
// construction of a `TimeWindow` from two bounds, the window as Unix milliseconds (the result
// caches' key form), and `DeviationMetric`, the metric a drift or divergence is measured along.
//
// Invariants: a window from `time_window_from_bounds` has since < until (equal instants are
// refused). `DeviationMetric` is the one five-name metric enumeration (`ScoringFactor`), so rows
// and arguments that name a metric share a single reader and writer: the name as a JSON string,
// read from that string or from {"<name>": null}, case-sensitive.
// Not here: the `TimeWindow` record and its codec (analytics_filters.hpp), the aggregates.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::records {

using DeviationMetric = ScoringFactor;

// The window [since, until) when since is strictly earlier than until; otherwise the message
// "TimeWindow: since ({}) must be < until ({})" with both instants in display form, which the
// analytics reads report as their invalid-argument refusal.
[[nodiscard]] std::expected<TimeWindow, QueryError> time_window_from_bounds(Timestamp since, Timestamp until);

// (since, until) as signed Unix milliseconds, sub-millisecond parts truncated toward the past.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> datetime_to_unix_millis(const TimeWindow& window);

// Reads a metric from JSON text; errors are the reader's (unknown variant listing the five names,
// invalid type, end of input).
[[nodiscard]] std::expected<DeviationMetric, json::ReadError> deviation_metric_from_json(
    std::string_view text);

}  // namespace morva::persist::records
