// The `morva_persist` extension module: the exported init entry, the module definition and
// `register`, which puts the module's whole surface onto any module object (three classes, two
// constants, the exception classes of exceptions.hpp and `reset_engine`, in that order, each also appended to
// `__all__`). Classes and exception classes are process-wide and shared by every module object;
// the constants, `__all__` and the function object are made anew per module object.
#include "persist/ffi/module.hpp"

#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/module.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "persist/ffi/drift/scoring_factor_stream.hpp"
#include "persist/ffi/engine_call.hpp"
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
    "The node's store: one Engine over SQLite or PostgreSQL keeps signed traces, the federation directory, "
    "blobs and the outbound queue.\n"
    "This standalone entry point of the engine package delegates its initialisation to register(), so\n"
    "this standalone package and a combined server package that re-exports the engine expose the\n"
    "identical surface from a single source of truth.";

constexpr python::Method RESET_ENGINE{
    .class_name = "",
    .name = "reset_engine",
    .parameters = {},
    .returns = "None",
    .summary =
        "Close the process-wide engine without needing a handle. A caller that dropped its last\n"
        "Engine handle without calling close() leaves the process-singleton engine pinned, so the next\n"
        "Engine(...) with another configuration would raise EngineConfigMismatch for ever;\n"
        "reset_engine() works on the process-wide slot directly, needs no handle and is a no-op when\n"
        "no engine exists.",
    .raises_doc = "nothing: closing an absent engine is no error",
    .kind = python::MethodKind::function,
};

Outcome reset_engine_body(PyObject* /*module*/) {
  std::shared_ptr<EngineCell> dropped;
  {
    const python::GilRelease released;
    dropped = engine_singleton().close_and_take();
    release_taken(std::move(dropped));  // after the slot's lock, before the interpreter lock
  }
  return python::none();
}

PyMethodDef g_reset_engine_def = python::noargs_method<&reset_engine_body>(RESET_ENGINE);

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

}  // namespace

std::expected<void, python::Failure> register_module(PyObject* module) {
  using python::add_attribute;
  if (auto r = add_class(module, "Engine", &engine_type); !r) return r;
  if (auto r = add_class(module, "ScoringFactorStream", &scoring_factor_stream_type); !r) return r;
  if (auto r = add_class(module, "ReconsiderDosGuard", &reconsider_guard_type); !r) return r;

  Outcome version = python::make_str(morva::BUILD);
  MORVA_TRY(version);
  if (auto r = add_attribute(module, "__version__", std::move(*version)); !r) return r;

  if (auto r = python::add_text_list(module, "SUPPORTED_SCHEMA_VERSIONS", SUPPORTED_SCHEMA_VERSIONS); !r)
    return r;

  call::install_argument_refusal();
  for (const ExceptionKind& kind : exception_kinds()) {
    if (kind.module != "morva_persist") continue;
    if (auto r = add_exception(module, kind.name, kind.get); !r) return r;
  }

  return python::add_function(module, &g_reset_engine_def);
}

}  // namespace morva::persist::ffi

PyMODINIT_FUNC PyInit_morva_persist() {
  return morva::python::init_module<&morva::persist::ffi::register_module>("morva_persist",
                                                                           morva::persist::ffi::MODULE_DOC);
}
