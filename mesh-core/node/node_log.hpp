// Logging vocabulary of the node core's source files (not a public header): its two loggers.
// Identifiers are rendered lazily through the transport's formatters.
#pragma once

#include "mesh-core/log.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <spdlog/logger.h>

namespace morva::mesh::node_log {

inline spdlog::logger& core() {
  static spdlog::logger& logger = mesh_logger("mesh_core::node");
  return logger;
}

inline spdlog::logger& links() {
  static spdlog::logger& logger = mesh_logger("mesh_core::node::link_management");
  return logger;
}

using transport_log::hex;
using transport_log::Hex;
using transport_log::Label;

inline Hex hex32(const Hash32& h) { return Hex{h}; }

// The name of a context byte ("Lrproof"), or "Unknown".
[[nodiscard]] const char* context_name(PacketContext context);

}  // namespace morva::mesh::node_log
