// The module's nine exception classes, and the two classes of backend failures. Each is made once per process
// on first use (by module registration or by the first raise, whichever comes first) with the qualified name
// "morva_persist.<Name>", no docstring and no attributes of its own. `LensQueryError` stands
// outside the `PersistError` tree.
//
// The getters fit `python::PyErrorValue::lazy`, so an operation can describe one of these
// exceptions without the interpreter lock; the class is resolved when the error is raised.
#pragma once

#include "base/python/failure.hpp"

#include <expected>

namespace morva::persist::ffi {

using ClassResult = std::expected<PyObject*, python::Fault>;

[[nodiscard]] ClassResult persist_error_class();            // base Exception
[[nodiscard]] ClassResult not_found_class();                // base PersistError
[[nodiscard]] ClassResult conflict_class();                 // base PersistError
[[nodiscard]] ClassResult transient_class();                // base PersistError
[[nodiscard]] ClassResult permanent_class();                // base PersistError
[[nodiscard]] ClassResult engine_config_mismatch_class();   // base PersistError
[[nodiscard]] ClassResult engine_closed_class();            // base PersistError
[[nodiscard]] ClassResult engine_used_across_fork_class();  // base PersistError
[[nodiscard]] ClassResult lens_query_error_class();         // base Exception
// "morva_persist.EngineSetupError", bases PersistError and RuntimeError: what the constructor
// raises when the engine cannot be set up (the async runtime, the backend open, the keyring or a
// local key's seed), so that `except PersistError` and `except RuntimeError` both catch it. Not a
// module attribute: the module's names are the nine classes above.
[[nodiscard]] ClassResult engine_setup_error_class();

// A backend failure: a RuntimeError, as the backend kinds have always been raised, that is also
// Transient (retrying may succeed) or Permanent (it will not until someone acts, e.g. frees disk
// space). Not on the module: hosts catch them as RuntimeError, Transient or Permanent.
[[nodiscard]] ClassResult transient_backend_class();  // bases RuntimeError, Transient
[[nodiscard]] ClassResult permanent_backend_class();  // bases RuntimeError, Permanent

}  // namespace morva::persist::ffi
