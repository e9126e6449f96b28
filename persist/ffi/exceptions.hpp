// The exception classes of the two modules, declared once (`exception_kinds`): each class with
// its module, its name and what it tells a host about retrying. Each is made once per process on
// first use (by module registration or by the first raise, whichever comes first) with the
// qualified name "<module>.<Name>" and a docstring that says what a retry can do; the roots
// (`PersistError`, `LensQueryError`, `morva_edge.EdgeError`) declare the attributes `token` (the
// kind token, also `args[0]`) and `detail` (what happened), which raised instances fill; what to
// do is the exception's note.
//
// The getters fit `python::PyErrorValue::lazy`, so an operation can describe one of these
// exceptions without the interpreter lock; the class is resolved when the error is raised.
#pragma once

#include "base/python/failure.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// A refusal of the call's input or of the state it meets: bases PersistError and ValueError, as
// refusals have always been ValueErrors.
[[nodiscard]] ClassResult refused_class();
// Bases PersistError and RuntimeError: what the constructor raises when the engine cannot be set
// up (the async runtime, the backend open, the keyring or a local key's seed), so that `except
// PersistError` and `except RuntimeError` both catch it.
[[nodiscard]] ClassResult engine_setup_error_class();
// Bases PersistError and RuntimeError: close() refused while consumers are registered.
[[nodiscard]] ClassResult engine_in_use_class();
// A backend failure: a RuntimeError, as the backend kinds have always been raised, that is also
// Transient (retrying may succeed) or Permanent (it will not until someone acts, e.g. frees disk
// space).
[[nodiscard]] ClassResult transient_backend_class();  // bases RuntimeError, Transient
[[nodiscard]] ClassResult permanent_backend_class();  // bases RuntimeError, Permanent

// The edge module's classes: all RuntimeErrors, as the edge's failures have always been.
[[nodiscard]] ClassResult edge_error_class();      // base RuntimeError
[[nodiscard]] ClassResult edge_transient_class();  // bases EdgeError, Transient
[[nodiscard]] ClassResult edge_permanent_class();  // bases EdgeError, Permanent
[[nodiscard]] ClassResult edge_refused_class();    // base EdgeError
[[nodiscard]] ClassResult edge_timeout_class();    // bases EdgeError, TimeoutError
// Bases EdgeRefused and ValueError: an edge call's input refused where a ValueError was raised.
[[nodiscard]] ClassResult edge_input_refused_class();

// What a class tells a host about retrying the call that raised it.
enum class RetryMeaning {
  base,       // a root: its subclasses say
  retry,      // retrying may succeed (a Transient)
  act_first,  // it will not succeed until someone acts on the note (a Permanent)
  refused,    // the call as made never succeeds: mend what the note names
  closed,     // the engine is closed: open a new one
  fork,       // used across fork(): the child opens its own engine
  setup,      // the engine could not be set up: mend what the note names and construct again
  timeout,    // the time ran out (a TimeoutError): retrying may succeed
};
// "base", "retry", "act_first", "refused", "closed", "fork", "setup", "timeout".
[[nodiscard]] std::string_view retry_meaning_name(RetryMeaning meaning);

struct ExceptionKind {
  std::string_view module;  // "morva_persist" or "morva_edge"
  std::string_view name;
  ClassResult (*get)();
  RetryMeaning retry;
};
// Every exception class of the two modules, each module's in the order it registers them.
[[nodiscard]] std::span<const ExceptionKind> exception_kinds();

// One kind token as a module raises it: the module, the token and the exception it is raised as
// (described lazily, as its converter describes it).
struct RaisedToken {
  std::string_view module;
  std::string token;
  python::PyErrorValue error;
};
// A walk over every token a module's converters raise, made from their declarations (the error
// enumerations and token tables the converters use). Each module adds its own when it is set up;
// the test hooks walk them all.
using TokenWalk = std::vector<RaisedToken> (*)();
void add_token_walk(TokenWalk walk);
[[nodiscard]] std::vector<TokenWalk> token_walks();

}  // namespace morva::persist::ffi
