// crate_version, close, the context-manager pair and engine.
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/module.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/shared_instance.hpp"

#include <array>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::Ref;

Outcome crate_version_body(PyObject* /*self*/) { return python::make_str(morva::VERSION); }

// Refuses every later call and gives the lease back; transports, listeners and workers run
// until the object goes.
void close_edge(const PyEdgeValue& edge) {
  edge.closed->store(true);
  if (!edge.shared_instance) return;
  const python::GilRelease released;
  edge.shared_instance->take_and_release(SharedInstanceCleanup::Caller::Close);
}

Outcome close_body(PyObject* self) {
  auto edge = edge_of_any(self);
  MORVA_TRY(edge);
  close_edge(**edge);
  return python::none();
}

Outcome edge_enter_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  return Ref::borrow(self);
}

constexpr std::array<std::string_view, 3> EDGE_EXIT_PARAMS = {"_exc_type", "_exc_value", "_traceback"};
constexpr python::Signature EDGE_EXIT_SIGNATURE{"Edge", "__exit__", EDGE_EXIT_PARAMS, 0};

Outcome edge_exit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> slot{};
  MORVA_TRY(python::bind_fastcall(EDGE_EXIT_SIGNATURE, args, nargs, kwnames, slot));
  auto edge = edge_of_any(self);
  MORVA_TRY(edge);
  close_edge(**edge);
  return python::none();
}

Outcome engine_body(PyObject* self) {
  auto edge = edge_of_any(self);
  MORVA_TRY(edge);
  return Ref::borrow((*edge)->engine.get());
}

constexpr const char* CRATE_VERSION_DOC =
    "crate_version()\n--\n\nThe library's version, the same as the module's __version__.";
constexpr const char* CLOSE_DOC =
    "close($self)\n--\n\nGives back the shared-instance lease this edge holds, if any; idempotent. Every "
    "later call but close, __exit__ and engine raises EngineClosed; the transports keep serving inbound "
    "messages until the object is released.";
constexpr const char* EDGE_ENTER_DOC = "__enter__($self)\n--\n\nThe edge itself.";
constexpr const char* EDGE_EXIT_DOC =
    "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\nCalls close(); an exception "
    "of the with block propagates.";
constexpr const char* ENGINE_DOC = "engine($self)\n--\n\nThe Engine object given to init_edge_runtime().";

}  // namespace

std::vector<PyMethodDef> edge_lifecycle_methods() {
  return {
      python::noargs_method<&crate_version_body>("crate_version", CRATE_VERSION_DOC, METH_STATIC),
      python::noargs_method<&close_body>("close", CLOSE_DOC),
      python::noargs_method<&edge_enter_body>("__enter__", EDGE_ENTER_DOC),
      python::fastcall_method<&edge_exit_body>("__exit__", EDGE_EXIT_DOC),
      python::noargs_method<&engine_body>("engine", ENGINE_DOC),
  };
}

}  // namespace morva::edge::ffi
