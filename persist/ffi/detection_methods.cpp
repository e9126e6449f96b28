// The `Engine` methods over detection events and calibration bundles.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> detection_methods() { return {}; }

}  // namespace morva::persist::ffi
