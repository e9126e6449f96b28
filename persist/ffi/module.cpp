// The `morva_persist` extension module: the exported init entry, the module definition and
// `register`, which puts the module's whole surface onto any module object (three classes, two
// constants, nine exception classes and `reset_engine`, in that order, each also appended to
// `__all__`). Classes and exception classes are process-wide and shared by every module object;
// the constants, `__all__` and the function object are made anew per module object.
#include "persist/ffi/module.hpp"

#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "base/python/module.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "persist/ffi/drift/scoring_factor_stream.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/ffi/reconsider_guard_class.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <unistd.h>

namespace morva::persist::ffi {

namespace {

using python::fail;
using python::Outcome;
using python::Ref;

// The trace schema versions that trace-batch parsing accepts.
constexpr std::array<std::string_view, 4> SUPPORTED_SCHEMA_VERSIONS = {"2.7.0", "2.7.9", "2.7.legacy",
                                                                       "3.0.0"};

constexpr const char* MODULE_DOC =
    "Standalone entry point of the persistence engine package.\n"
    "Module initialisation delegates to register(), so this standalone package and a combined\n"
    "server package that re-exports the engine expose the identical surface from a single\n"
    "source of truth.";

constexpr const char* RESET_ENGINE_DOC =
    "reset_engine()\n--\n\n"
    "Close the process-wide engine without needing a handle. A caller that dropped its last\n"
    "Engine handle without calling close() leaves the process-singleton engine pinned, so the next\n"
    "Engine(...) with another configuration would raise EngineConfigMismatch for ever;\n"
    "reset_engine() works on the process-wide slot directly, needs no handle and is a no-op when\n"
    "no engine exists.";

Outcome reset_engine_body(PyObject* /*module*/) {
  std::shared_ptr<EngineCell> dropped;
  {
    const python::GilRelease released;
    dropped = engine_singleton().close_and_take();
    release_taken(std::move(dropped));  // after the slot's lock, before the interpreter lock
  }
  return python::none();
}

PyMethodDef g_reset_engine_def = python::noargs_method<&reset_engine_body>("reset_engine", RESET_ENGINE_DOC);

using TypeGetter = std::expected<PyTypeObject*, python::Failure> (*)();

std::expected<void, python::Failure> add_class(PyObject* module, std::string_view name, TypeGetter get) {
  auto type = get();
  MORVA_TRY(type);
  return python::add_attribute(module, name, Ref::borrow(reinterpret_cast<PyObject*>(*type)));
}

std::expected<void, python::Failure> add_exception(PyObject* module, std::string_view name,
                                                   ClassResult (*get)()) {
  auto cls = get();
  if (!cls) return fail(std::move(cls.error()));
  return python::add_attribute(module, name, Ref::borrow(*cls));
}

std::expected<void, python::Failure> add_reset_engine(PyObject* module) {
  Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return fail(python::fetch_pending_error());
  Ref function = Ref::steal(PyCFunction_NewEx(&g_reset_engine_def, module, module_name.get()));
  if (!function) return fail(python::fetch_pending_error());
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return fail(python::fetch_pending_error());
  if (!PyUnicode_Check(name.get())) return fail(python::downcast_error(name.get(), "PyString"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) return fail(python::fetch_pending_error());
  return python::add_attribute(module, std::string_view(text, static_cast<std::size_t>(size)),
                               std::move(function));
}

}  // namespace

std::expected<void, python::Failure> register_module(PyObject* module) {
  using python::add_attribute;
  if (auto r = add_class(module, "Engine", &engine_type); !r) return r;
  if (auto r = add_class(module, "ScoringFactorStream", &scoring_factor_stream_type); !r) return r;
  if (auto r = add_class(module, "ReconsiderDosGuard", &reconsider_guard_type); !r) return r;

  Outcome version = python::make_str(morva::VERSION);
  MORVA_TRY(version);
  if (auto r = add_attribute(module, "__version__", std::move(*version)); !r) return r;

  Ref versions = Ref::steal(PyList_New(0));
  if (!versions) return fail(python::fetch_pending_error());
  for (std::string_view text : SUPPORTED_SCHEMA_VERSIONS) {
    Outcome item = python::make_str(text);
    MORVA_TRY(item);
    if (PyList_Append(versions.get(), item->get()) != 0) return fail(python::fetch_pending_error());
  }
  if (auto r = add_attribute(module, "SUPPORTED_SCHEMA_VERSIONS", std::move(versions)); !r) return r;

  if (auto r = add_exception(module, "LensQueryError", &lens_query_error_class); !r) return r;
  if (auto r = add_exception(module, "PersistError", &persist_error_class); !r) return r;
  if (auto r = add_exception(module, "NotFound", &not_found_class); !r) return r;
  if (auto r = add_exception(module, "Conflict", &conflict_class); !r) return r;
  if (auto r = add_exception(module, "Transient", &transient_class); !r) return r;
  if (auto r = add_exception(module, "Permanent", &permanent_class); !r) return r;
  if (auto r = add_exception(module, "EngineConfigMismatch", &engine_config_mismatch_class); !r) return r;
  if (auto r = add_exception(module, "EngineClosed", &engine_closed_class); !r) return r;
  if (auto r = add_exception(module, "EngineUsedAcrossFork", &engine_used_across_fork_class); !r) return r;

  return add_reset_engine(module);
}

namespace {

Outcome exec_body(PyObject* module) {
  if (module == nullptr) return fail(python::fetch_pending_error());
  MORVA_TRY(python::require_module(module));
  MORVA_TRY(python::watch_interpreter_exit());
  MORVA_TRY(python::install_python_logging());
  MORVA_TRY(register_module(module));
  return python::none();
}

int exec_module(PyObject* module) noexcept {
  PyObject* result = python::guarded_noargs_entry(&exec_body, module);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "morva_persist", MODULE_DOC, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace morva::persist::ffi

PyMODINIT_FUNC PyInit_morva_persist() { return PyModuleDef_Init(&morva::persist::ffi::g_definition); }
