// Mesh loggers are the shared per-target loggers of base/log.
#include "mesh-core/log.hpp"

#include "base/log.hpp"

namespace morva::mesh {

spdlog::logger& mesh_logger(std::string_view target) { return *log::target_logger(target); }

}  // namespace morva::mesh
