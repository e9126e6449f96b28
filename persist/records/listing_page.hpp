// The shared shape of the paged listings: every listing cursor is one version-1 record of three
// members (version, the last item's ordering timestamp, its identifier; only the member names
// differ per cursor type), and every page is {items, next_cursor} where next_cursor names the last
// item only when the page is full.
//
// Invariants: a cursor made here always has version "v1". A page holds a cursor exactly when it
// holds `limit` items (and limit > 0), so a full last page is followed by one empty page.
// Not here: the cursor and page records themselves (declared beside their item records), the
// listing queries, the version check of a cursor that comes back in.
#pragma once

#include "base/time.hpp"
#include "persist/records/keys/key_record.hpp"  // CURSOR_VERSION_V1

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::persist::records {

// Builds any version-1 cursor type whose members are, in order, the version text, the last
// timestamp and the last identifier. Consumes `last_id`; cannot fail.
template <class Cursor>
[[nodiscard]] Cursor new_cursor_v1(Timestamp last_at, std::string last_id) {
  return Cursor{std::string(CURSOR_VERSION_V1), last_at, std::move(last_id)};
}

// Makes the page of a listing that asked for `limit` items and fetched `rows` (at most `limit`,
// already in listing order). `at` and `id` name the item members the cursor is taken from.
template <class Page, class Item>
[[nodiscard]] Page make_list_page(std::vector<Item> rows, std::size_t limit, Timestamp Item::* at,
                                  std::string Item::* id) {
  using Cursor = typename decltype(Page::next_cursor)::value_type;
  Page page{};
  if (!rows.empty() && rows.size() == limit) {
    page.next_cursor = new_cursor_v1<Cursor>(rows.back().*at, rows.back().*id);
  }
  page.items = std::move(rows);
  return page;
}

// The error text a listing reports when its page cannot be written:
// "RevocationListPage encode: {cause}".
[[nodiscard]] std::string page_encode_message(std::string_view page_type, std::string_view cause);

}  // namespace morva::persist::records
