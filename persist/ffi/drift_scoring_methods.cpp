// The `Engine` methods over drift, chain gaps, overrides and scoring factors.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> drift_scoring_methods() { return {}; }

}  // namespace morva::persist::ffi
