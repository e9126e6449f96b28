// The logger of the driver's own sources ("mesh_std::driver"); not a public header.
#pragma once

#include "mesh-core/log.hpp"

#include <spdlog/logger.h>

namespace morva::mesh {

inline spdlog::logger& driver_log() {
  static spdlog::logger& logger = mesh_logger("mesh_std::driver");
  return logger;
}

}  // namespace morva::mesh
