// The one report of a stored row a read leaves out because it does not decode. A damaged row
// fails only itself: the listing or read goes on without it, and the log line (target
// ROW_REPORT_TARGET, level warn) names the read, the row's key and the decoder's text, which
// names the table and column, so the row can be found and mended.
#pragma once

#include <string_view>

namespace morva::persist::store {

inline constexpr std::string_view ROW_REPORT_TARGET = "morva_persist::engine::analytics";

// A stored row left out of `read`'s result; `row_key` names it (trace id, queue id, event id, ...).
void report_skipped_row(std::string_view read, std::string_view row_key, std::string_view error);

}  // namespace morva::persist::store
