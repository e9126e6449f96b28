// The `morva_edge` extension module: the exported init entry, the module definition and
// `register`, which puts the edge's surface onto any module object in a fixed order. Class
// objects are process-wide; the constants and function objects are made anew per module object.
#include "edge/ffi/module.hpp"

#include "base/python/module.hpp"
#include "base/python/ref.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/ffi/init_edge_runtime.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/exceptions.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morva::edge::ffi {

namespace {

using python::fail;
using python::Outcome;
using python::Ref;

// The array's size is part of its type, so a further version needs the count raised too. The
// Python attribute carries the same name.
constexpr std::array<std::string_view, 1> SUPPORTED_SCHEMA_VERSIONS = {"1.0.0"};

// Only PyInit_morva_edge passes this text on. register_module does not set a docstring, so another
// module that calls it keeps its own.
constexpr const char* MODULE_DOC =
    "The node's edge: init_edge_runtime() starts an Edge over a morva_persist.Engine that sends and\n"
    "receives signed envelopes to and from other nodes over the mesh and HTTPS (events, requests,\n"
    "durable sends, subscriptions, replication), with the audio/video group keys and mesh helpers.\n"
    "This standalone entry point of the edge package delegates its initialisation to register(), so\n"
    "this package and a sibling native library that calls register() on its own module expose the\n"
    "identical surface.";

struct IntConstant {
  std::string_view name;
  long value;
};
// The order here is the order in which the attributes are added. The count in the type has to grow
// with the list.
constexpr std::array<IntConstant, 5> INT_CONSTANTS = {{
    {"CODEC_AV1_SVC", 1},
    {"CODEC_JPEG_XS", 2},
    {"CODEC_MDC", 3},
    {"CODEC_OPAQUE", 255},
    {"MLS_CIPHERSUITE_XWING_ID", 77},
}};

// Adds the class under its short name; a class not built yet (null) is left out.
using TypeAccessor = TypeResult (*)();

// Asks the accessor for the class and stores it under the name the class itself reports, so no
// second list of names has to be kept in step with the definitions.
std::expected<void, python::Failure> add_class(PyObject* module, TypeAccessor accessor) {
  TypeResult type = accessor();
  MORVA_TRY(type);
  if (*type == nullptr) return {};
  auto* object = reinterpret_cast<PyObject*>(*type);
  // For a class defined with a dotted name, `__name__` is the part after the last dot:
  // "morva_edge.NetworkEventSubscription" is added as "NetworkEventSubscription".
  Ref name = Ref::steal(PyObject_GetAttrString(object, "__name__"));
  if (!name) return fail(python::fetch_pending_error());
  // The text lies in a buffer owned by the string object, so name must stay alive until
  // add_attribute has used it.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) return fail(python::fetch_pending_error());
  return python::add_attribute(module, text, Ref::borrow(object));
}

// The module functions live as long as the process.
std::vector<PyMethodDef>& av_functions() {
  // Python function objects keep a pointer to their PyMethodDef rather than a copy. The vector is
  // therefore built once, on the first registration, and must not grow or be reordered later,
  // since that could move the entries under live functions.
  static std::vector<PyMethodDef> defs = av_function_defs();
  return defs;
}

}  // namespace

// Each step returns at once on failure, so later steps may rely on the earlier ones. The order of
// the blocks is the order in which the names appear on the module; moving one changes that order.
std::expected<void, python::Failure> register_module(PyObject* module) {
  using python::add_attribute;
  Outcome version = python::make_str(morva::BUILD);
  MORVA_TRY(version);
  if (auto r = add_attribute(module, "__version__", std::move(*version)); !r) return r;

  if (auto r = python::add_text_list(module, "SUPPORTED_SCHEMA_VERSIONS", SUPPORTED_SCHEMA_VERSIONS); !r)
    return r;

  for (TypeAccessor type :
       {&edge_type, &durable_handle_type, &subscription_handle_type, &verified_feed_subscription_type,
        &network_event_subscription_type, &replication_handle_type})
    if (auto r = add_class(module, type); !r) return r;

  if (auto r = python::add_function(module, init_edge_runtime_def()); !r) return r;
  // plan_layered_by_policy is held back from the loop and added after the integer constants, to
  // keep its place in the fixed order. If the list has no function of that name, plan stays null
  // and nothing is added for it.
  PyMethodDef* plan = nullptr;
  for (PyMethodDef& def : av_functions()) {
    if (std::string_view(def.ml_name) == "plan_layered_by_policy") {
      plan = &def;
      continue;
    }
    if (auto r = python::add_function(module, &def); !r) return r;
  }

  for (const IntConstant& constant : INT_CONSTANTS) {
    Ref value = Ref::steal(PyLong_FromLong(constant.value));
    if (!value) return fail(python::fetch_pending_error());
    if (auto r = add_attribute(module, constant.name, std::move(value)); !r) return r;
  }
  if (plan != nullptr)
    if (auto r = python::add_function(module, plan); !r) return r;
  for (TypeAccessor type :
       {&av_session_type, &relay_node_type, &store_and_forward_type, &lora_channel_handle_type})
    if (auto r = add_class(module, type); !r) return r;
  // These two calls take no module, so they act outside the one being filled. They run again at
  // every registration that gets this far, and not at all when an earlier step failed.
  persist::ffi::add_token_walk(&edge_token_walk);
  persist::ffi::call::install_argument_refusal();
  for (const persist::ffi::ExceptionKind& kind : persist::ffi::exception_kinds()) {
    // The list also covers exceptions of other modules; only those declared for morva_edge become
    // attributes here.
    if (kind.module != "morva_edge") continue;
    // Fetching the class can itself fail, and that error is passed on as it is. The class is then
    // added through a borrowed reference, because its owner keeps it.
    auto cls = kind.get();
    if (!cls) return fail(std::move(cls.error()));
    if (auto r = add_attribute(module, kind.name, Ref::borrow(*cls)); !r) return r;
  }
  return {};
}

}  // namespace morva::edge::ffi

// The import system finds this function by its name, "PyInit_" followed by the module name, so the
// symbol and the string passed below must change together.
PyMODINIT_FUNC PyInit_morva_edge() {
  return morva::python::init_module<&morva::edge::ffi::register_module>("morva_edge",
                                                                        morva::edge::ffi::MODULE_DOC);
}
