/*
 * Supplies an empty list of method rows for the group.
 */
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> key_signing_methods() { return {}; }

}  // namespace morva::persist::ffi
