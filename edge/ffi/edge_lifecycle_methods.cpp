// crate_version, close, the context-manager pair and engine.
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/module.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/shared_instance.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <string_view>

namespace morva::edge::ffi {

namespace call = persist::ffi::call;

namespace {

using python::Outcome;
using python::Ref;

Outcome crate_version_body(PyObject* /*self*/) { return python::make_str(morva::BUILD); }

// Refuses every later call, closes the listeners (no peer reaches the edge once this returns),
// stops the outbound workers and gives the lease back; the runtimes go with the object.
void close_edge(const PyEdgeValue& edge) {
  edge.closed->store(true);
  const python::GilRelease released;
  if (edge.edge) edge.edge->stop_listening();
  if (edge.shutdown) edge.shutdown->set(true);
  if (edge.shared_instance) edge.shared_instance->take_and_release(SharedInstanceCleanup::Caller::Close);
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

// ---- what the methods of this file raise ----

constexpr std::string_view EDGE_LIFECYCLE_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Signature EDGE_EXIT{
    python::Method{.class_name = "Edge",
                   .name = "__exit__",
                   .returns = "None",
                   .summary = "Calls close(); an exception of the with block propagates.",
                   .raises_doc = EDGE_LIFECYCLE_RAISES},
    python::EXIT_TYPE, python::EXIT_VALUE, python::EXIT_TRACEBACK};

// A closed edge still answers __exit__, so self is checked here rather than by the binding.
Outcome edge_exit(PyObject* self, PyObject* /*exc_type*/, PyObject* /*exc_value*/, PyObject* /*traceback*/) {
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

}  // namespace

constexpr python::Method CRATE_VERSION_METHOD{
    .class_name = "Edge",
    .name = "crate_version",
    .parameters = {},
    .returns = "str",
    .summary = "The library's version, the same as the module's __version__.",
    .raises_doc = EDGE_LIFECYCLE_RAISES,
    .kind = python::MethodKind::static_method};
constexpr python::Method CLOSE_METHOD{
    .class_name = "Edge",
    .name = "close",
    .parameters = {},
    .returns = "None",
    .summary =
        "Stops the edge's listeners (once it returns no HTTPS or mesh connection is accepted) and its "
        "outbound workers, and gives back the shared-instance lease this edge holds, if any; idempotent. "
        "Every later call but close, __exit__ and engine raises EngineClosed.",
    .raises_doc = EDGE_LIFECYCLE_RAISES};
constexpr python::Method ENTER_METHOD{.class_name = "Edge",
                                      .name = "__enter__",
                                      .parameters = {},
                                      .returns = "Edge",
                                      .summary = "The edge itself.",
                                      .raises_doc = EDGE_LIFECYCLE_RAISES};
constexpr python::Method ENGINE_METHOD{.class_name = "Edge",
                                       .name = "engine",
                                       .parameters = {},
                                       .returns = "Engine",
                                       .summary = "The Engine object given to init_edge_runtime().",
                                       .raises_doc = EDGE_LIFECYCLE_RAISES};

std::vector<PyMethodDef> edge_lifecycle_methods() {
  return {
      python::noargs_method<&crate_version_body>(CRATE_VERSION_METHOD),
      python::noargs_method<&close_body>(CLOSE_METHOD),
      python::noargs_method<&edge_enter_body>(ENTER_METHOD),
      python::def<EDGE_EXIT, &edge_exit>(),
      python::noargs_method<&engine_body>(ENGINE_METHOD),
  };
}

}  // namespace morva::edge::ffi
