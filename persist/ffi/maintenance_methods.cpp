// The `Engine` methods over maintenance and retention.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> maintenance_methods() { return {}; }

}  // namespace morva::persist::ffi
