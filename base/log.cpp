// Log events over spdlog: lazy per-target loggers and key=value field rendering.
#include "base/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace morva::log {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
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

}  // namespace

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  static std::mutex creation;
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(creation);
  if (auto existing = spdlog::get(name)) return existing;
  auto defaults = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, defaults->sinks().begin(), defaults->sinks().end());
  logger->set_level(defaults->level());
  spdlog::register_logger(logger);
  return logger;
}

void log_event(std::string_view target, LogLevel level, std::string_view message,
               std::initializer_list<LogField> fields) {
  auto logger = target_logger(target);
  const auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  std::string line(message);
  for (const LogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  logger->log(spd_level, "{}", line);
}

}  // namespace morva::log
