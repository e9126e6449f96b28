// Structured log events of the keyring: one spdlog logger per target ("morva_keyring::storage",
// ...), the message followed by its named fields as key=value.
//
// Invariants: a target's logger is created once, on first use, with the sinks of spdlog's
// default logger at that moment, and registered under the target name so that a host can
// reconfigure it. Secrets are never passed as fields.
// Not here: sink or level configuration (the host's business).
#pragma once

#include "base/log.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace morva::keyring {

using log::log_event;
using log::LogField;
using log::LogLevel;

// The logger of `target`, created on first use (tests attach capture sinks to it).
inline std::shared_ptr<spdlog::logger> keyring_logger(std::string_view target) {
  return log::target_logger(target);
}

// The targets the keyring logs under.
inline constexpr std::string_view LOG_KEYRING = "morva_keyring";
inline constexpr std::string_view LOG_STORAGE = "morva_keyring::storage";
inline constexpr std::string_view LOG_SOFTWARE = "morva_keyring::software";
inline constexpr std::string_view LOG_PQC = "morva_keyring::pqc";
inline constexpr std::string_view LOG_FACTORY = "morva_keyring::platform::factory";

}  // namespace morva::keyring
