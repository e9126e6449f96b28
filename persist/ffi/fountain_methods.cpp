// The `Engine` methods over fountain content and aggregation.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> fountain_methods() { return {}; }

}  // namespace morva::persist::ffi
