// Reading a time a SQLite row decoder finds stored as text: the instant, or a message that names
// the table, the column and the damaged text. A stored time that does not read is the
// operation's error; it never reads as the current time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace morva::persist::store {

// "{table}.{column} \"{text}\" does not read as RFC 3339: {parser message}" on failure.
[[nodiscard]] std::expected<Timestamp, std::string> sqlite_parse_stored_time(
    std::string_view text, std::string_view table, std::string_view column,
    Rfc3339Reading reading = Rfc3339Reading::lenient);

}  // namespace morva::persist::store
