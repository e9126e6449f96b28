// The groups of `Engine` methods. Each group is defined beside its bindings; the class's table
// is their concatenation in this order.
#pragma once

#include <vector>

#include "base/python/class_type.hpp"

namespace morva::persist::ffi {

[[nodiscard]] std::vector<PyMethodDef> lifecycle_methods();       // engine_lifecycle_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> key_signing_methods();     // key_signing_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> crypto_utility_methods();  // crypto_utility_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> key_grant_methods();       // key_grant_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> attestation_methods();     // attestation_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> cohort_methods();          // cohort_methods.cpp

// The getters (properties) of the class.
[[nodiscard]] std::vector<PyGetSetDef> engine_getters();  // engine_lifecycle_methods.cpp

}  // namespace morva::persist::ffi
