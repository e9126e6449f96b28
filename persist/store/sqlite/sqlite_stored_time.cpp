// sqlite_parse_stored_time: the one wording of a damaged stored time.
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include "base/text_forms.hpp"

namespace morva::persist::store {

std::expected<Timestamp, std::string> sqlite_parse_stored_time(std::string_view text, std::string_view table,
                                                                std::string_view column, Rfc3339Reading reading) {
  auto parsed = parse_rfc3339(text, reading);
  if (parsed) return *parsed;
  return std::unexpected(fmt::format("{}.{} {} does not read as RFC 3339: {}", table, column, text::debug_str(text),
                                     parsed.error().message()));
}

}  // namespace morva::persist::store
