// Per-target loggers over the default logger's sinks.
#include "mesh-core/log.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace morva::mesh {

spdlog::logger& mesh_logger(std::string_view target) {
  static std::mutex mutex;
  const std::string name(target);
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return *existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  spdlog::register_logger(logger);
  return *logger;
}

}  // namespace morva::mesh
