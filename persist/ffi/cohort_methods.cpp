/*
 * Supplies an empty method table, so it adds no Python methods.
 */
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> cohort_methods() { return {}; }

}  // namespace morva::persist::ffi
