// The JSON columns the SQLite store writes itself (json::write_compact), read back.
//
// Invariants: parse_stored_json(text) gives exactly what json::parse_text(text) gives, value or
// error, for every text. A text in the form the store writes (no blanks, member names in
// strictly ascending byte order, strings without escapes, integers of at most 18 digits, at most
// 32 levels deep) is built straight from the text, without the general reader's tree pass; any
// other text (an older row, a hand-made one, a damaged one) goes through json::parse_text, so a
// damaged column fails in its words. Input already UTF-8, as for json::parse_text.
// Not here: the columns themselves (sqlite_key_rows.cpp), the JSON that Postgres hands back.
#pragma once

#include "base/json/json.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::store {

[[nodiscard]] std::expected<json::Value, json::ReadError> parse_stored_json(std::string_view text);

// The value of a text in the written form above; none for any other text.
[[nodiscard]] std::optional<json::Value> read_written_json(std::string_view text);

// A list of texts as one statement parameter, for `json_each(?)`.
[[nodiscard]] std::string json_text_list(std::span<const std::string> values);

}  // namespace morva::persist::store
