// Structured logging for every layer: one spdlog logger per target ("morva_keyring::storage",
// "mesh_core::link", ...), sharing the sinks of the process's default logger, and log events
// whose named fields follow the message as key=value.
//
// Invariants: a target's logger is created once, on first use, with the default logger's sinks
// and level at that moment, and registered under the target name so a host can reconfigure it.
// Secrets are never passed as fields.
// Not here: sink or level configuration (the host's business).
#pragma once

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

namespace morva::log {

enum class LogLevel { Debug, Info, Warn, Error };

// One named field, its value already in text form.
struct LogField {
  LogField(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, const char* text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, const std::string& text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, const std::filesystem::path& path)
      : name(field_name), value(path.string()) {}
  LogField(std::string_view field_name, bool flag) : name(field_name), value(flag ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogField(std::string_view field_name, T number)
      : name(field_name), value(std::to_string(number)) {}

  std::string_view name;
  std::string value;
};

// The logger of `target`, created on first use; safe from any thread.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// Emits `message` with `fields` at `level` under `target`. Thread-safe.
void log_event(std::string_view target, LogLevel level, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace morva::log
