// The sweeper schedule and the null scrubber's warning.
#include "persist/store/background_helpers.hpp"

#include "base/log.hpp"

namespace morva::persist::store {

// Turns optional settings into a sweeper's loop interval, with nullopt meaning that none starts,
// and logs one warning for a batch at a non-generic trace level.
std::optional<std::chrono::nanoseconds> sweeper_interval(const std::optional<SweeperSettings>& settings) {
  if (!settings || settings->storage_budget_bytes == NO_STORAGE_BUDGET) return std::nullopt;
  // The explicit type lets the floor in seconds compare with nanoseconds. Without the floor, a
  // zero interval would leave a loop no pause.
  return std::max<std::chrono::nanoseconds>(settings->interval, std::chrono::seconds(1));
}

void null_scrub_notice(records::TraceLevel level) {
  if (level == records::TraceLevel::generic) return;
  log::log_event(
      "morva_persist::scrub", log::LogLevel::Warn,
      "NullScrubber used at non-GENERIC trace level — content not scrubbed; pass Engine(scrubber=...), a "
      "callable that takes the batch dict and returns (scrubbed batch, count of fields changed)",
      {{"trace_level", level == records::TraceLevel::detailed ? "detailed" : "full_traces"}});
}

}  // namespace morva::persist::store
