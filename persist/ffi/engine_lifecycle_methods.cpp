#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> lifecycle_methods() { return {}; }

std::vector<PyGetSetDef> engine_getters() { return {}; }
}  // namespace morva::persist::ffi
