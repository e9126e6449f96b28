// The exception-class cells of the two modules and their one declaration; the factory and the
// first-use rule are the binding layer's (`python::ExceptionCell`).
#include "persist/ffi/exceptions.hpp"

#include "base/fork_pause.hpp"
#include "base/python/exception_class.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace morva::persist::ffi {

namespace {

// These texts are what Python's help() shows. The cells below are given the bare pointers, so the
// texts have to be literals or something else that lives as long as the module.
constexpr const char* PERSIST_ERROR_DOC =
    "Base of the engine's exceptions. args[0] and str() are the failure's kind token (also the\n"
    "attribute `token`); `detail` says what happened, and the exception's note (PEP 678, printed\n"
    "under every traceback) what happened and what to do. The subclass says whether a retry can help.";
constexpr const char* NOT_FOUND_DOC =
    "What the call names does not exist: a retry of the same call will not help.";
constexpr const char* CONFLICT_DOC =
    "The call conflicts with what is stored: read the stored value back, or write under a new id.";
constexpr const char* TRANSIENT_DOC =
    "A failure that a retry of the same call may mend (a server gone, a cut).";
constexpr const char* PERMANENT_DOC =
    "A failure that no retry mends until someone acts on what the note names (a full disk, a\n"
    "damaged store, an unsupported setting).";
constexpr const char* CONFIG_MISMATCH_DOC =
    "An Engine(...) whose settings differ from the engine this process already runs: close() that\n"
    "one first, or construct with its settings; the note names the setting that differs.";
constexpr const char* CLOSED_DOC = "The engine was closed: construct a new Engine to go on.";
constexpr const char* FORK_DOC =
    "An engine used in a forked child: the child calls close() on the inherited handle, then\n"
    "constructs an Engine of its own.";
constexpr const char* LENS_DOC =
    "An analytics or capsule failure; args[0] is its text, `token` its kind token where it has one.";
constexpr const char* REFUSED_DOC =
    "The call's input or the state it meets refuses it (also a ValueError): the same call never\n"
    "succeeds; mend what the note names.";
constexpr const char* SETUP_DOC =
    "The engine could not be set up (also a RuntimeError): the note names what failed (the backend,\n"
    "the keyring, a key's seed file); mend it and construct again.";
constexpr const char* IN_USE_DOC =
    "close() while consumers are registered (also a RuntimeError, as this refusal has always been):\n"
    "each consumer deregisters first, or close(force=True) closes anyway.";
constexpr const char* TRANSIENT_BACKEND_DOC =
    "A backend failure a retry may mend (also a RuntimeError and a Transient); the note names its cause.";
constexpr const char* PERMANENT_BACKEND_DOC =
    "A backend failure no retry mends until someone acts (also a RuntimeError and a Permanent); the\n"
    "note names its cause.";
constexpr const char* EDGE_ERROR_DOC =
    "Base of the edge's failures (also a RuntimeError). args[0] and str() are the call's text\n"
    "(\"send_opaque_event: persist error: ...\"); `token` is the failure's kind (\"persist\",\n"
    "\"unreachable\", \"timeout\", ...), `detail` the edge's message, and the note what to do.";
constexpr const char* EDGE_TRANSIENT_DOC =
    "An edge failure a retry may mend (also a morva_persist.Transient): a peer unreachable, the\n"
    "engine's backend gone.";
constexpr const char* EDGE_PERMANENT_DOC =
    "An edge failure no retry mends until someone acts (also a morva_persist.Permanent).";
constexpr const char* EDGE_REFUSED_DOC =
    "The edge or its peer refuses the call as made (a configuration, a scope, a key not\n"
    "registered): mend what the note names.";
constexpr const char* EDGE_INPUT_REFUSED_DOC =
    "The edge refuses the call's input (also a morva_persist.Refused and a ValueError): the same call\n"
    "never succeeds; mend what the note names.";
constexpr const char* EDGE_TIMEOUT_DOC =
    "The call's time ran out (also a TimeoutError): a retry may succeed.";

using python::ExceptionCell;

// A cell takes the qualified name, a function for the first base, a function or null for a second
// one, and the doc. Bases are given as functions, not as class objects, because these globals are
// constructed before there need be an interpreter. The last argument, true, is passed only for
// PersistError, LensQueryError and EdgeError, the cells with no base among the classes declared
// here.
ExceptionCell g_persist_error("morva_persist.PersistError", &python::exception_class, nullptr,
                              PERSIST_ERROR_DOC, true);
ExceptionCell g_not_found("morva_persist.NotFound", &persist_error_class, nullptr, NOT_FOUND_DOC);
ExceptionCell g_conflict("morva_persist.Conflict", &persist_error_class, nullptr, CONFLICT_DOC);
ExceptionCell g_transient("morva_persist.Transient", &persist_error_class, nullptr, TRANSIENT_DOC);
ExceptionCell g_permanent("morva_persist.Permanent", &persist_error_class, nullptr, PERMANENT_DOC);
ExceptionCell g_engine_config_mismatch("morva_persist.EngineConfigMismatch", &persist_error_class, nullptr,
                                       CONFIG_MISMATCH_DOC);
ExceptionCell g_engine_closed("morva_persist.EngineClosed", &persist_error_class, nullptr, CLOSED_DOC);
ExceptionCell g_engine_used_across_fork("morva_persist.EngineUsedAcrossFork", &persist_error_class, nullptr,
                                        FORK_DOC);
// Derives from Exception and not from PersistError, so a handler for PersistError does not catch
// it.
ExceptionCell g_lens_query_error("morva_persist.LensQueryError", &python::exception_class, nullptr, LENS_DOC,
                                 true);
// PyExc_ValueError is a variable that the interpreter fills in when it starts, so it is read
// inside a function and not while the globals are constructed. The reference returned is borrowed.
std::expected<PyObject*, python::Fault> value_error_class() { return PyExc_ValueError; }
// With two bases, both "except PersistError" and "except ValueError" catch it. Dropping the second
// would break hosts that catch the built-in class.
ExceptionCell g_refused("morva_persist.Refused", &persist_error_class, &value_error_class, REFUSED_DOC);
ExceptionCell g_engine_setup_error("morva_persist.EngineSetupError", &persist_error_class,
                                   &python::runtime_error_class, SETUP_DOC);
ExceptionCell g_engine_in_use("morva_persist.EngineInUse", &persist_error_class, &python::runtime_error_class,
                              IN_USE_DOC);
// RuntimeError is the first base here and Transient the second, the reverse of EngineSetupError
// above, where PersistError comes first. PersistError is still reached, through Transient, so a
// handler for any of the three catches this class. The order decides Python's method lookup.
ExceptionCell g_transient_backend("morva_persist.TransientBackendError", &python::runtime_error_class,
                                  &transient_class, TRANSIENT_BACKEND_DOC);
ExceptionCell g_permanent_backend("morva_persist.PermanentBackendError", &python::runtime_error_class,
                                  &permanent_class, PERMANENT_BACKEND_DOC);

// The same arrangement as value_error_class. TimeoutError is a subclass of OSError, so a handler
// for OSError catches EdgeTimeout too.
std::expected<PyObject*, python::Fault> timeout_error_class() { return PyExc_TimeoutError; }
ExceptionCell g_edge_error("morva_edge.EdgeError", &python::runtime_error_class, nullptr, EDGE_ERROR_DOC,
                           true);
// Joins the two modules: it is an EdgeError, hence a RuntimeError, and also a
// morva_persist.Transient, so one retry handler serves both modules.
ExceptionCell g_edge_transient("morva_edge.EdgeTransient", &edge_error_class, &transient_class,
                               EDGE_TRANSIENT_DOC);
ExceptionCell g_edge_permanent("morva_edge.EdgePermanent", &edge_error_class, &permanent_class,
                               EDGE_PERMANENT_DOC);
// Has no base from morva_persist, so "except morva_persist.Refused" does not catch it; only its
// subclass EdgeInputRefused is caught that way.
ExceptionCell g_edge_refused("morva_edge.EdgeRefused", &edge_error_class, nullptr, EDGE_REFUSED_DOC);
// Also a morva_persist.Refused (so a ValueError): one class catches a caller's mistake in both modules.
ExceptionCell g_edge_input_refused("morva_edge.EdgeInputRefused", &edge_refused_class, &refused_class,
                                   EDGE_INPUT_REFUSED_DOC);
// Not a Transient, although a retry may succeed: a handler for Transient does not catch it, and
// the table below gives it a meaning of its own.
ExceptionCell g_edge_timeout("morva_edge.EdgeTimeout", &edge_error_class, &timeout_error_class,
                             EDGE_TIMEOUT_DOC);

using R = RetryMeaning;
// One row for each cell above. The size is written out: a row too many does not compile, but a row
// too few does and leaves an entry with a null function, so the number must change together with
// the rows. A new class needs its cell, its accessor and its row here, with the name equal to the
// part after the dot in the cell's name.
constexpr std::array<ExceptionKind, 20> KINDS = {{
    {"morva_persist", "LensQueryError", &lens_query_error_class, R::refused},
    {"morva_persist", "PersistError", &persist_error_class, R::base},
    {"morva_persist", "NotFound", &not_found_class, R::refused},
    {"morva_persist", "Conflict", &conflict_class, R::refused},
    {"morva_persist", "Transient", &transient_class, R::retry},
    {"morva_persist", "Permanent", &permanent_class, R::act_first},
    {"morva_persist", "EngineConfigMismatch", &engine_config_mismatch_class, R::refused},
    {"morva_persist", "EngineClosed", &engine_closed_class, R::closed},
    {"morva_persist", "EngineUsedAcrossFork", &engine_used_across_fork_class, R::fork},
    {"morva_persist", "Refused", &refused_class, R::refused},
    {"morva_persist", "EngineSetupError", &engine_setup_error_class, R::setup},
    {"morva_persist", "EngineInUse", &engine_in_use_class, R::refused},
    {"morva_persist", "TransientBackendError", &transient_backend_class, R::retry},
    {"morva_persist", "PermanentBackendError", &permanent_backend_class, R::act_first},
    {"morva_edge", "EdgeError", &edge_error_class, R::base},
    {"morva_edge", "EdgeTransient", &edge_transient_class, R::retry},
    {"morva_edge", "EdgePermanent", &edge_permanent_class, R::act_first},
    {"morva_edge", "EdgeRefused", &edge_refused_class, R::refused},
    {"morva_edge", "EdgeTimeout", &edge_timeout_class, R::timeout},
    {"morva_edge", "EdgeInputRefused", &edge_input_refused_class, R::refused},
}};

}  // namespace

// The cells are private to this file, so these accessors are the way to a class, and the cells use
// them for their bases as well. Asking for EdgeInputRefused, for example, leads through
// edge_refused_class to edge_error_class, and through refused_class to persist_error_class. The
// bases must never form a circle. A result may hold a Fault in place of a class, so callers have
// to check it.
ClassResult persist_error_class() { return g_persist_error.get(); }
ClassResult not_found_class() { return g_not_found.get(); }
ClassResult conflict_class() { return g_conflict.get(); }
ClassResult transient_class() { return g_transient.get(); }
ClassResult permanent_class() { return g_permanent.get(); }
ClassResult engine_config_mismatch_class() { return g_engine_config_mismatch.get(); }
ClassResult engine_closed_class() { return g_engine_closed.get(); }
ClassResult engine_used_across_fork_class() { return g_engine_used_across_fork.get(); }
ClassResult lens_query_error_class() { return g_lens_query_error.get(); }
ClassResult refused_class() { return g_refused.get(); }
ClassResult engine_setup_error_class() { return g_engine_setup_error.get(); }
ClassResult engine_in_use_class() { return g_engine_in_use.get(); }
ClassResult transient_backend_class() { return g_transient_backend.get(); }
ClassResult permanent_backend_class() { return g_permanent_backend.get(); }
ClassResult edge_error_class() { return g_edge_error.get(); }
ClassResult edge_transient_class() { return g_edge_transient.get(); }
ClassResult edge_permanent_class() { return g_edge_permanent.get(); }
ClassResult edge_refused_class() { return g_edge_refused.get(); }
ClassResult edge_timeout_class() { return g_edge_timeout.get(); }
ClassResult edge_input_refused_class() { return g_edge_input_refused.get(); }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a meaning is added. The names are literals, so the views stay valid.
std::string_view retry_meaning_name(RetryMeaning meaning) {
  switch (meaning) {
    case R::base:
      return "base";
    case R::retry:
      return "retry";
    case R::act_first:
      return "act_first";
    case R::refused:
      return "refused";
    case R::closed:
      return "closed";
    case R::fork:
      return "fork";
    case R::setup:
      return "setup";
    // Leaves the switch for the return at the end, which gives the function a value on every path;
    // a number outside the enumeration would also read "timeout".
    case R::timeout:
      break;
  }
  return "timeout";
}

// A view of a constant table, so it needs no lock and stays valid for the whole program.
std::span<const ExceptionKind> exception_kinds() { return KINDS; }

namespace {
// Guards g_walks. The two functions below hold it only to search, append or copy, and neither runs
// a walk under it; a walk called there that added another would wait on its own lock.
fork_pause::ProcessMutex g_walks_lock{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
// Kept in the order of first addition, without duplicates; nothing here removes an entry.
std::vector<TokenWalk> g_walks;
}  // namespace

// Adding a walk that is already in the list does nothing, so a module set up more than once may
// call this again. The search and the append share one lock; apart, two threads could both miss
// the walk and both add it.
void add_token_walk(TokenWalk walk) {
  std::scoped_lock lock(g_walks_lock);
  if (std::find(g_walks.begin(), g_walks.end(), walk) == g_walks.end()) g_walks.push_back(walk);
}

// Returns a copy, made before the lock is released, so the caller can go through it and run the
// walks while other threads add more. A walk added later is not in a copy already taken.
std::vector<TokenWalk> token_walks() {
  std::scoped_lock lock(g_walks_lock);
  return g_walks;
}

}  // namespace morva::persist::ffi
