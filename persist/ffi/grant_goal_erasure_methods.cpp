// The `Engine` methods over trust grants, node goals, trace erasure and the PQC sweep.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> grant_goal_erasure_methods() { return {}; }

}  // namespace morva::persist::ffi
