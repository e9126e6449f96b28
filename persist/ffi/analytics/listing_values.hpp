// The Python face of the listings and analytics value forms: a page (or any record the engine
// hands back as JSON) becomes one `str` of its compact JSON, never encoded further; a window
// built from two bounds that are not in order becomes `ValueError` "read_invalid_argument".
//
// Invariants: the page text is exactly the record writer's; the cursor inside it is a nested
// object the caller may pass back verbatim as `cursor_json`. Lock held for every call here.
// Not here: the listing operations, the reading of `cursor_json`, the other read-error kinds.
#pragma once

#include "base/json/json.hpp"
#include "base/python/failure.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"

#include <expected>
#include <string_view>

namespace morva::persist::ffi {

// The kind token the analytics reads raise (as `ValueError`) for a malformed argument.
inline constexpr std::string_view READ_INVALID_ARGUMENT = "read_invalid_argument";

// `str` holding the page's compact JSON text, e.g. {"items":[],"next_cursor":null}.
template <class Page>
[[nodiscard]] python::Outcome page_json_to_py(const Page& page) {
  return python::make_str(json::write_compact(page));
}

// The window [since, until), or `ValueError` "read_invalid_argument" when since is not strictly
// earlier than until, logged as a "read error" with the window's refusal text.
[[nodiscard]] std::expected<persist::records::TimeWindow, python::Failure> time_window_from_bounds_or_raise(
    Timestamp since, Timestamp until);

}  // namespace morva::persist::ffi
