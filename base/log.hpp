// Structured logging for every layer: one spdlog logger per target ("morva_keyring::storage",
// "mesh_core::link", ...), and log events whose named fields follow the message as key=value.
//
// Every logger is built here, with one sink that hands each record to the process's log backend:
// standard error (level from MORVA_LOG) until a host installs its own, as the Python modules do
// (records then go to Python's `logging`). Never standard output.
//
// Invariants: a target's logger is created once, on first use, at the backend's level for that
// target; the level is checked natively (spdlog's `should_log`) before a record is formatted or
// reaches the backend, and `refresh_levels` re-reads it when the host changes its configuration.
// Secrets are never passed as fields.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
namespace details {
struct log_msg;
}
}  // namespace spdlog

namespace morva::log {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// One named field, its value already in text form.
struct LogField {
  LogField(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, const char* text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, const std::string& text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, const std::filesystem::path& path)
      : name(field_name), value(path.string()) {}
  LogField(std::string_view field_name, bool flag) : name(field_name), value(flag ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogField(std::string_view field_name, T number) : name(field_name), value(std::to_string(number)) {}

  std::string_view name;
  std::string value;
};

// The logger of `target`, created on first use; safe from any thread.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target);

// Emits `message` with `fields` at `level` under `target`. Thread-safe.
void log_event(std::string_view target, LogLevel level, std::string_view message,
               std::initializer_list<LogField> fields = {});
// The same with fields gathered at run time.
void log_event(std::string_view target, LogLevel level, std::string_view message,
               std::span<const LogField> fields);

// ---- what a peer does wrong, and what changes state ----

// A peer chooses how often it errs, never how much this node writes. Per kind and source, the
// first event is let through, the next ones within the window counted, and the first one after
// the window let through with that count. A kind holds a bounded number of sources at once; more
// share the source "others", which also takes the counts of the sources it let go of.
class Summariser {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Summariser(std::chrono::seconds window, std::size_t sources_per_kind, Clock clock);

  // The events of (kind, source) counted and not let through since the last one let through, or
  // nothing when this one is only counted. Thread-safe.
  [[nodiscard]] std::optional<std::uint64_t> admit(std::string_view kind, std::string_view source);

 private:
  struct Counted {
    std::chrono::steady_clock::time_point let_through;
    std::uint64_t unlogged = 0;
  };
  std::chrono::seconds window_;
  std::size_t sources_per_kind_;
  Clock clock_;
  std::mutex mutex_;  // guards kinds_
  std::map<std::string, std::map<std::string, Counted, std::less<>>, std::less<>> kinds_;
};

// Logs `message` summarised (a minute per kind and source) with `source` and, after a quiet
// spell, `repeated` (the events not written since). For what peers do wrong: logged at INFO, the
// count kept in metrics where there are some; WARNING only when this node must act.
void log_summarised(std::string_view target, LogLevel level, std::string_view kind, std::string_view source,
                    std::string_view message, std::initializer_list<LogField> fields = {});

// A condition that holds or fails over time (a store reachable): logged once per change, a
// WARNING when it starts failing (the message says what to do) and an INFO when it holds again;
// the failures between are DEBUG.
class StateChange {
 public:
  explicit StateChange(std::string_view target) : target_(target) {}
  void failing(std::string_view message, std::initializer_list<LogField> fields = {});
  void holding(std::string_view message, std::initializer_list<LogField> fields = {});
  [[nodiscard]] bool is_failing() const { return failing_.load(); }

 private:
  std::string target_;
  std::atomic<bool> failing_{false};
};

// ---- backends ----

// spdlog's levels, in its order (trace 0 ... critical 5, off 6).
enum class Severity { Trace, Debug, Info, Warn, Error, Critical, Off };

// One record that passed its logger's level.
struct LogRecord {
  std::string_view target;
  Severity severity;
  std::string_view text;  // the line as rendered: the message, then " key=value" per field
  // Fields of a structured event (`log_event`); for a line formatted by the caller, the
  // key=value words of its text (`fields_in_text`).
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  const spdlog::details::log_msg& raw;
};

// Where records go. Installed once and kept for the life of the process.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  // The lowest severity a logger of `target` lets through (Off: none). Any thread.
  virtual Severity threshold(std::string_view target) = 0;
  // One record; called on the logging thread, after the logger's level check.
  virtual void write(const LogRecord& record) = 0;
  // The host's configuration changed: called before the loggers' levels are read again.
  virtual void levels_changed() {}
};

// A level's name as MORVA_LOG gives it (trace, debug, info, warn or warning, error, critical,
// off); nothing for any other text.
std::optional<Severity> severity_named(std::string_view name);

// The standard-error backend (the default): level MORVA_LOG when it names one, else spdlog's
// level (info unless a program changed it).
LogBackend& stderr_backend();

// Makes `backend` the destination of every logger, existing and future, and reads their levels
// from it. A second install replaces the first; the backend must outlive the process's logging.
void install_backend(LogBackend& backend);

// Re-reads every logger's level from the current backend (the host changed its configuration).
void refresh_levels();

// The key=value words of a formatted line (a key is a letter or '_' then letters, digits or '_';
// the value runs to the next space), in order.
std::vector<std::pair<std::string_view, std::string_view>> fields_in_text(std::string_view text);

}  // namespace morva::log
