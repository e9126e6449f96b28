// The one report of a stored row a read leaves out because it does not decode. A damaged row
// fails only itself: the listing or read goes on without it, and the log line (target
// ROW_REPORT_TARGET, level warn) names the read, the row's key and the decoder's text, which
// names the table and column, so the row can be found and mended.
#pragma once

#include <string>
#include <string_view>

namespace morva::persist::store {

inline constexpr std::string_view ROW_REPORT_TARGET = "morva_persist::engine::analytics";

// A stored row left out of `read`'s result; `row_key` names it (trace id, queue id, event id, ...).
void report_skipped_row(std::string_view read, std::string_view row_key, std::string_view error);

// What a read answers for a stored row that does not decode: "{table} row {row_key} does not read:
// {why}". The words "does not read" class it as a damaged store, which no retry mends, wherever the
// failure is classified; the table and key say which row to mend.
[[nodiscard]] std::string undecodable_row(std::string_view table, std::string_view row_key,
                                          std::string_view why);

}  // namespace morva::persist::store
