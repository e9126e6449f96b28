// Log events over spdlog: lazy per-target loggers, key=value field rendering, and the one sink
// every logger has, which hands records to the installed backend.
#include "base/log.hpp"

#include "base/ascii.hpp"
#include "base/fork_pause.hpp"
#include "base/text_forms.hpp"

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>

namespace morva::log {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The cast holds only while Severity keeps spdlog's numeric order; from_spdlog() relies on the
// same.
spdlog::level::level_enum to_spdlog(Severity severity) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(severity));
}

Severity from_spdlog(spdlog::level::level_enum level) {
  const int value = static_cast<int>(level);
  if (value < 0 || value > static_cast<int>(Severity::Off)) return Severity::Off;
  return static_cast<Severity>(value);
}

// The structured event being emitted on this thread, read by the sink (spdlog loggers are
// synchronous: the sink runs inside `logger->log`).
struct PendingEvent {
  std::span<const LogField> fields;
};
// Points at an event on emit()'s stack, and is null on a thread that is not emitting one; a line
// logged straight through spdlog finds it null.
thread_local const PendingEvent* t_event = nullptr;

struct Registry {
  fork_pause::ProcessMutex mutex{
      fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};  // guards `loggers`; never held while a backend runs
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::atomic<LogBackend*> backend{nullptr};
  std::atomic<std::uint64_t> generation{0};  // bumped by every refresh
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: threads may log during exit
  return *instance;
}

LogBackend& current_backend() {
  LogBackend* backend = registry().backend.load(std::memory_order_acquire);
  return backend != nullptr ? *backend : stderr_backend();
}

class DispatchSink final : public spdlog::sinks::sink {
 public:
  // Takes the pending event out of t_event while the backend runs, so that a line the backend
  // itself logs does not pick up this event's fields, and puts it back afterwards. The record only
  // borrows: its views point into `msg` and the event, so a backend that keeps anything past
  // write() must copy it.
  void log(const spdlog::details::log_msg& msg) override {
    const PendingEvent* event = std::exchange(t_event, nullptr);  // a nested record has its own
    const std::string_view text(msg.payload.data(), msg.payload.size());
    LogRecord record{std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     from_spdlog(msg.level),
                     text,
                     {},
                     msg};
    if (event != nullptr) {
      record.fields.reserve(event->fields.size());
      for (const LogField& field : event->fields) record.fields.emplace_back(field.name, field.value);
    } else {
      // A line logged without log_event() has no event behind it, so its fields are read back from
      // the text.
      record.fields = fields_in_text(text);
    }
    current_backend().write(record);
    t_event = event;
  }
  void flush() override {}
  // Formatting belongs to the backend.
  void set_pattern(const std::string& /*pattern*/) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}
};

std::shared_ptr<DispatchSink> dispatch_sink() {
  static auto sink = std::make_shared<DispatchSink>();
  return sink;
}

// Builds and registers the logger of a target, or returns the one another thread registered first.
// The threshold is asked for without the mutex, so it may be out of date by the time the logger
// joins the list; the generation, read before it and compared under the mutex, shows that. If
// refresh_levels() bumped it in between, the loop asks again. If the bump comes after the
// comparison, the refresh has to wait for the mutex and finds this logger in the list.
std::shared_ptr<spdlog::logger> make_logger(std::string_view target) {
  Registry& reg = registry();
  std::string name(target);
  for (;;) {
    const std::uint64_t generation = reg.generation.load();
    const Severity threshold = current_backend().threshold(target);  // may take a host lock: no lock held
    std::lock_guard lock(reg.mutex);
    // Looked up again under the mutex: two threads may both have missed it in target_logger(), and
    // spdlog throws when a name is registered twice.
    if (auto existing = spdlog::get(name)) return existing;
    if (generation != reg.generation.load()) continue;  // a refresh ran meanwhile: read again
    auto logger = std::make_shared<spdlog::logger>(name, dispatch_sink());
    logger->set_level(to_spdlog(threshold));
    spdlog::register_logger(logger);
    reg.loggers.push_back(logger);
    return logger;
  }
}

// spdlog's default logger (spdlog::info and friends) becomes one of ours, so nothing reaches
// standard output through it.
void take_default_logger() {
  static std::once_flag once;
  // Calls make_logger() and not target_logger(), which would enter this same call_once again and
  // never return.
  std::call_once(once, [] { spdlog::set_default_logger(make_logger("morva")); });
}

// Runs during static initialisation, so spdlog::info() reaches our sink even before a target
// logger is asked for.
const bool g_default_taken = (take_default_logger(), true);

class StderrBackend final : public LogBackend {
 public:
  StderrBackend() {
    // Read once, when the backend is built; a name severity_named() does not know leaves fixed_
    // empty, and threshold() falls back to the default logger's level.
    if (const char* text = std::getenv("MORVA_LOG"); text != nullptr) fixed_ = severity_named(text);
    // The sink's lock is spdlog's one for every console sink of the process.
    fork_pause::keep_usable_in_child(spdlog::details::console_mutex::mutex(),
                                     fork_pause::ProcessMutex::HELD_FOR_A_MOMENT);
  }
  Severity threshold(std::string_view /*target*/) override {
    if (fixed_) return *fixed_;
    return from_spdlog(spdlog::default_logger_raw()->level());
  }
  // The raw message already carries the rendered line as its payload, so the fields are not
  // written a second time.
  void write(const LogRecord& record) override { sink_.log(record.raw); }

 private:
  std::optional<Severity> fixed_;
  spdlog::sinks::stderr_sink_mt sink_;
};

}  // namespace

std::optional<Severity> severity_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Severity> NAMES[] = {
      {"trace", Severity::Trace},       {"debug", Severity::Debug},  {"info", Severity::Info},
      {"warn", Severity::Warn},         {"warning", Severity::Warn}, {"error", Severity::Error},
      {"critical", Severity::Critical}, {"off", Severity::Off}};
  for (const auto& [text, severity] : NAMES)
    if (text == name) return severity;
  return std::nullopt;
}

LogBackend& stderr_backend() {
  static auto* backend = new StderrBackend;  // never destroyed, like the registry
  return *backend;
}

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  take_default_logger();
  // The usual path, taken without the registry's mutex; a miss here is settled in make_logger().
  if (auto existing = spdlog::get(std::string(target))) return existing;
  return make_logger(target);
}

void install_backend(LogBackend& backend) {
  take_default_logger();
  // The release pairs with the acquire in current_backend(): a thread that sees the pointer also
  // sees the backend as built. The store comes before the refresh, which reads its levels from the
  // current backend.
  registry().backend.store(&backend, std::memory_order_release);
  refresh_levels();
}

void refresh_levels() {
  Registry& reg = registry();
  // Bumped before the list is copied. A logger being made meanwhile is then either in the copy or
  // sees the new number and reads its threshold again; the other order could leave it at the old
  // level.
  reg.generation.fetch_add(1);
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  {
    std::lock_guard lock(reg.mutex);
    // Copied so that the mutex is free while the backend is asked: threshold() may take a host's
    // lock, or log and so need a new logger.
    loggers = reg.loggers;
  }
  LogBackend& backend = current_backend();
  backend.levels_changed();
  for (const auto& logger : loggers) logger->set_level(to_spdlog(backend.threshold(logger->name())));
}

std::vector<std::pair<std::string_view, std::string_view>> fields_in_text(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  auto is_start = [](char c) { return is_ascii_alpha(c) || c == '_'; };
  auto is_part = [&](char c) { return is_start(c) || (c >= '0' && c <= '9'); };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    const std::size_t eq = word.find('=');
    // An '=' at the front means an empty key. Two spaces in a row give an empty word, which has no
    // '=' and is passed over before word[0] is read.
    if (eq != std::string_view::npos && eq > 0 && is_start(word[0])) {
      bool key = true;
      for (std::size_t i = 1; i < eq; ++i) key = key && is_part(word[i]);
      if (key) fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    at = end + 1;
  }
  return fields;
}

namespace {

void emit(spdlog::logger& logger, spdlog::level::level_enum spd_level, std::string_view message,
          std::span<const LogField> given) {
  // A value a peer chose (an id, a reason) cannot forge a line: one that would not print on one
  // line is shown in its debug form, in the line and in the record's fields alike.
  std::vector<LogField> escaped;
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::string shown = text::one_line(given[i].value);
    // An equal length is taken to mean that the value was left as it was; this needs the escaped
    // form to differ in length, as added quotes make it.
    if (shown.size() == given[i].value.size()) continue;
    // The whole list is copied at the first value that needs escaping, so the indexes still match
    // and an ordinary event is not copied.
    if (escaped.empty()) escaped.assign(given.begin(), given.end());
    escaped[i].value = std::move(shown);
  }
  const std::span<const LogField> fields = escaped.empty() ? given : std::span<const LogField>(escaped);
  std::string line(message);
  for (const LogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  const PendingEvent event{fields};
  // The event lives on this stack frame, which is enough because the sink runs before log()
  // returns. The outer pointer is put back for an emit() nested in a backend's write().
  const PendingEvent* outer = std::exchange(t_event, &event);
  // The line goes in as an argument, so braces in a message or a value are not read as a format.
  logger.log(spd_level, "{}", line);
  t_event = outer;
}

constexpr std::string_view OTHER_SOURCES = "others";

}  // namespace

void log_event(std::string_view target, LogLevel level, std::string_view message,
               std::initializer_list<LogField> fields) {
  auto logger = target_logger(target);
  const auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  emit(*logger, spd_level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void log_event(std::string_view target, LogLevel level, std::string_view message,
               std::span<const LogField> fields) {
  auto logger = target_logger(target);
  const auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  emit(*logger, spd_level, message, fields);
}

Summariser::Summariser(std::chrono::seconds window, std::size_t sources_per_kind, Clock clock)
    : window_(window),
      sources_per_kind_(std::max<std::size_t>(sources_per_kind, 1)),
      clock_(std::move(clock)) {}

// Looks up the source under its kind, making room or falling back to "others" when the kind is
// full, then lets the event through or counts it. With a limit of 3 and three busy sources, a
// fourth name is counted under "others", which comes on top of the limit: a kind holds at most 4
// entries.
std::optional<std::uint64_t> Summariser::admit(std::string_view kind, std::string_view source) {
  const auto now = clock_();
  std::scoped_lock lock(mutex_);
  auto kind_at = kinds_.find(kind);
  if (kind_at == kinds_.end()) kind_at = kinds_.emplace(std::string(kind), decltype(kind_at->second){}).first;
  auto& sources = kind_at->second;
  auto at = sources.find(source);
  if (at == sources.end()) {
    if (sources.size() >= sources_per_kind_) {
      // Sources quiet for a window make room; what they had not written yet goes to "others".
      std::uint64_t folded = 0;
      // Runs only when a new source meets a full kind. A source dropped here that returns later
      // starts afresh with a count of 0.
      std::erase_if(sources, [&](const auto& entry) {
        const bool quiet = entry.first != OTHER_SOURCES && now - entry.second.let_through >= window_;
        if (quiet) folded += entry.second.unlogged;
        return quiet;
      });
      // An "others" entry created here has a zero let_through, which the check below reads as not
      // yet let through, so its next event passes at once and reports the folded count.
      if (folded > 0) sources[std::string(OTHER_SOURCES)].unlogged += folded;
      if (sources.size() >= sources_per_kind_) source = OTHER_SOURCES;
    }
    at = sources.find(source);
    if (at == sources.end()) {
      sources.emplace(std::string(source), Counted{now, 0});
      return 0;
    }
  }
  Counted& counted = at->second;
  // The comparison is strict: with a window of 60 seconds, an event at 59 is counted and one at 60
  // is let through.
  if (counted.let_through != std::chrono::steady_clock::time_point{} && now - counted.let_through < window_) {
    ++counted.unlogged;
    return std::nullopt;
  }
  counted.let_through = now;
  return std::exchange(counted.unlogged, 0);
}

void log_summarised(std::string_view target, LogLevel level, std::string_view kind, std::string_view source,
                    std::string_view message, std::initializer_list<LogField> fields) {
  // A few sources of a kind have lines of their own in a minute; more share one.
  static auto* summariser =
      new Summariser(std::chrono::minutes(1), 4, [] { return std::chrono::steady_clock::now(); });
  auto logger = target_logger(target);
  const auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  // Asked only after the level check, so an event below the level neither opens a window nor adds
  // to a count.
  const std::optional<std::uint64_t> repeated = summariser->admit(kind, source);
  if (!repeated) return;
  std::vector<LogField> all(fields);
  // The caller's own source is written, even when admit() counted the event under "others".
  all.emplace_back("source", source);
  if (*repeated > 0) all.emplace_back("repeated", *repeated);
  emit(*logger, spd_level, message, all);
}

void StateChange::failing(std::string_view message, std::initializer_list<LogField> fields) {
  // The exchange lets exactly one of several threads failing at once see the change, so there is
  // one warning.
  const bool changed = !failing_.exchange(true);
  log_event(target_, changed ? LogLevel::Warn : LogLevel::Debug, message, fields);
}

void StateChange::holding(std::string_view message, std::initializer_list<LogField> fields) {
  if (failing_.exchange(false)) log_event(target_, LogLevel::Info, message, fields);
}

}  // namespace morva::log
