/*
 * Contributes an empty method list, so it registers nothing itself.
 */
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> crypto_utility_methods() { return {}; }

}  // namespace morva::persist::ffi
