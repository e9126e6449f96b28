// Loggers of the mesh core, one per target ("mesh_core::link", "mesh_core::destination", ...),
// sharing the sinks of the process's default logger. Named fields go after the message as
// key=value; callers format them.
// Not here: sinks and levels (the host configures spdlog).
#pragma once

#include <string_view>

namespace spdlog {
class logger;
}

namespace morva::mesh {

// The logger of `target`, created on first use; safe from any thread.
[[nodiscard]] spdlog::logger& mesh_logger(std::string_view target);

}  // namespace morva::mesh
