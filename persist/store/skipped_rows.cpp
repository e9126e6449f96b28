// The one log line; every read that leaves a row out calls it.
#include "persist/store/skipped_rows.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace morva::persist::store {

void report_skipped_row(std::string_view read, std::string_view row_key, std::string_view error) {
  log::log_event(ROW_REPORT_TARGET, log::LogLevel::Warn, "stored row skipped",
                 {{"read", read}, {"row", row_key}, {"error", error}});
}

std::string undecodable_row(std::string_view table, std::string_view row_key, std::string_view why) {
  return fmt::format("{} row {} does not read: {}", table, row_key, why);
}

}  // namespace morva::persist::store
