// The failure of every JSON read: the message and the line and column where it was detected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva::json {

struct ReadError {
  std::string message;     // e.g. "missing field `key_id`"
  std::size_t line = 0;    // from 1; 0 for a read of a value tree, which has no positions
  std::size_t column = 0;  // bytes of that line up to the position

  // "{message} at line {line} column {column}" (the message alone without a position): the text
  // callers put into their own errors.
  [[nodiscard]] std::string text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// A read refused for a member its record does not name (json::UnknownMembers::refused).
[[nodiscard]] inline bool is_unknown_member(const ReadError& error) {
  return error.message.starts_with("unknown field `");
}

}  // namespace morva::json
