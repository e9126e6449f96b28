// How long a PostgreSQL store waits on its server, and how long a pooled connection lives: the
// defaults, and the environment's overrides, read when the store is opened.
//
// MORVA_PERSIST_PG_STATEMENT_TIMEOUT, MORVA_PERSIST_PG_COMMIT_TIMEOUT,
// MORVA_PERSIST_PG_CONNECT_TIMEOUT and MORVA_PERSIST_PG_CONNECTION_LIFETIME each hold a number of
// seconds (a decimal fraction allowed; 0 turns that bound off).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

struct PostgresSettings {
  std::chrono::milliseconds statement_timeout{60'000};
  std::chrono::milliseconds commit_timeout{10'000};
  std::chrono::seconds connect_timeout{10};
  std::chrono::milliseconds connection_lifetime{60'000};
};

// The defaults with each variable that `env` holds applied. Error: "{variable} must be a number of
// seconds, 0 or more (got {value})"; the connect time-out rounds up to whole seconds (libpq's unit).
[[nodiscard]] std::expected<PostgresSettings, std::string> postgres_settings_from(
    const std::function<std::optional<std::string>(std::string_view)>& env);
// The same from the process's environment.
[[nodiscard]] std::expected<PostgresSettings, std::string> postgres_settings_from_env();

}  // namespace morva::persist::store
