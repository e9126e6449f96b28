// The PostgreSQL bounds from the environment. A value that does not read refuses the open: a
// bound the operator set and the store silently dropped would be worse than none.
#include "persist/store/open/postgres_settings.hpp"

#include "base/text_forms.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morva::persist::store {
namespace {

// Seconds as written ("2", "0.5"), in milliseconds; none for anything else.
std::optional<std::chrono::milliseconds> seconds_value(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 86'400.0 * 365)
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

}  // namespace

std::expected<PostgresSettings, std::string> postgres_settings_from(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  PostgresSettings out;
  std::chrono::milliseconds connect = out.connect_timeout;
  const std::pair<std::string_view, std::chrono::milliseconds*> vars[] = {
      {"MORVA_PERSIST_PG_STATEMENT_TIMEOUT", &out.statement_timeout},
      {"MORVA_PERSIST_PG_COMMIT_TIMEOUT", &out.commit_timeout},
      {"MORVA_PERSIST_PG_CONNECT_TIMEOUT", &connect},
      {"MORVA_PERSIST_PG_CONNECTION_LIFETIME", &out.connection_lifetime},
  };
  for (const auto& [name, slot] : vars) {
    const std::optional<std::string> text = env(name);
    if (!text) continue;
    const auto value = seconds_value(*text);
    if (!value)
      return std::unexpected(
          fmt::format("{} must be a number of seconds, 0 or more (got {})", name, text::debug_str(*text)));
    *slot = *value;
  }
  out.connect_timeout = std::chrono::ceil<std::chrono::seconds>(connect);
  return out;
}

std::expected<PostgresSettings, std::string> postgres_settings_from_env() {
  return postgres_settings_from([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace morva::persist::store
