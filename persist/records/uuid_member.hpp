// The JSON codec of a UUID member: read from a JSON string in any of the four standard forms,
// written in the lower-case hyphenated form. Include only from a record's .cpp (it needs the
// reader); use as json::required<UuidText>("detection_id", &T::detection_id).
//
// Invariants: a malformed text fails after the string with "UUID parsing failed: " and the
// parser's description; a non-string fails as an invalid type expecting "a formatted UUID string".
#pragma once

#include "base/json/reader.hpp"
#include "base/uuid.hpp"

#include <string>
#include <string_view>

namespace morva::persist::records {

struct UuidText {
  [[nodiscard]] static bool read(json::Reader& in, Uuid& out) {
    const int c = in.peek();
    if (c == json::Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '"') return in.invalid_type("a formatted UUID string");
    std::string_view text;
    if (!in.string(text)) return false;
    auto parsed = Uuid::parse_any_form(text);
    if (!parsed) return in.fail_here("UUID parsing failed: " + parsed.error().message());
    out = *parsed;
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const Uuid& u) {
    s.string(u.to_string());
  }
};

}  // namespace morva::persist::records
