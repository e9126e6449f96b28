// `ReconsiderDosGuard`: the Python class around the reconsideration rate guard. Each instance owns
// one independent guard behind a mutex taken for every call (the interpreter lock stays held; the
// guard only works on in-memory maps). A call that failed while holding the mutex poisons it, and
// every later call raises `RuntimeError` "ReconsiderDosGuard mutex poisoned".
#pragma once

#include "base/python/class_type.hpp"
#include "morva-verify-core/reconsider_guard.hpp"

#include <expected>
#include <string>

namespace morva::persist::ffi {

// The class's type object (made on first use). Lock held.
[[nodiscard]] std::expected<PyTypeObject*, python::Failure> reconsider_guard_type();

// The JSON text of an admission result: {"admitted":true}, or {"admitted":false,"rejection":
// {"<Variant>":{...the variant's fields in declaration order...}}}.
[[nodiscard]] std::string admission_json(const std::expected<void, verify::FilingRejection>& result);

}  // namespace morva::persist::ffi
