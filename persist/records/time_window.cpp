// Checked windows, their millisecond form and the metric reader. The window check itself lives
// with the record (`TimeWindow::checked`) so both entry points refuse with the same text.
#include "persist/records/time_window.hpp"

namespace morva::persist::records {

std::expected<TimeWindow, QueryError> time_window_from_bounds(Timestamp since, Timestamp until) {
  return TimeWindow::checked(since, until);
}

std::pair<std::int64_t, std::int64_t> datetime_to_unix_millis(const TimeWindow& window) {
  // unix_millis floors: whole seconds (negative before the epoch) plus truncated nanoseconds.
  return {window.since.unix_millis(), window.until.unix_millis()};
}

std::expected<DeviationMetric, json::ReadError> deviation_metric_from_json(std::string_view text) {
  return json::read_text<DeviationMetric>(text);
}

}  // namespace morva::persist::records
