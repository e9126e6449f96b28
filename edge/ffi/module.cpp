// The `morva_edge` extension module: the exported init entry, the module definition and
// `register`, which puts the edge's surface onto any module object in a fixed order. Class
// objects are process-wide; the constants and function objects are made anew per module object.
#include "edge/ffi/module.hpp"

#include "base/python/guard.hpp"
#include "base/python/log_bridge.hpp"
#include "base/python/module.hpp"
#include "base/python/ref.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "edge/ffi/init_edge_runtime.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morva::edge::ffi {

namespace {

using python::fail;
using python::Outcome;
using python::Ref;

constexpr std::array<std::string_view, 1> SUPPORTED_SCHEMA_VERSIONS = {"1.0.0"};

constexpr const char* MODULE_DOC =
    "Standalone entry point of the edge package.\n"
    "Module initialisation delegates to register(), so this standalone package and a sibling native\n"
    "library that calls register() on its own module expose the identical surface.";

struct IntConstant {
  std::string_view name;
  long value;
};
constexpr std::array<IntConstant, 5> INT_CONSTANTS = {{
    {"CODEC_AV1_SVC", 1},
    {"CODEC_JPEG_XS", 2},
    {"CODEC_MDC", 3},
    {"CODEC_OPAQUE", 255},
    {"MLS_CIPHERSUITE_XWING_ID", 77},
}};

std::expected<void, python::Failure> add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return fail(python::fetch_pending_error());
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return fail(python::fetch_pending_error());
  return python::add_attribute(module, def->ml_name, std::move(function));
}

// Adds the class under its short name; a class not built yet (null) is left out.
using TypeAccessor = TypeResult (*)();

std::expected<void, python::Failure> add_class(PyObject* module, TypeAccessor accessor) {
  TypeResult type = accessor();
  MORVA_TRY(type);
  if (*type == nullptr) return {};
  auto* object = reinterpret_cast<PyObject*>(*type);
  Ref name = Ref::steal(PyObject_GetAttrString(object, "__name__"));
  if (!name) return fail(python::fetch_pending_error());
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) return fail(python::fetch_pending_error());
  return python::add_attribute(module, text, Ref::borrow(object));
}

// The module functions live as long as the process.
std::vector<PyMethodDef>& av_functions() {
  static std::vector<PyMethodDef> defs = av_function_defs();
  return defs;
}

}  // namespace

std::expected<void, python::Failure> register_module(PyObject* module) {
  using python::add_attribute;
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

  for (TypeAccessor type :
       {&edge_type, &durable_handle_type, &subscription_handle_type, &verified_feed_subscription_type,
        &network_event_subscription_type, &replication_handle_type})
    if (auto r = add_class(module, type); !r) return r;

  if (auto r = add_function(module, init_edge_runtime_def()); !r) return r;
  PyMethodDef* plan = nullptr;
  for (PyMethodDef& def : av_functions()) {
    if (std::string_view(def.ml_name) == "plan_layered_by_policy") {
      plan = &def;
      continue;
    }
    if (auto r = add_function(module, &def); !r) return r;
  }

  for (const IntConstant& constant : INT_CONSTANTS) {
    Ref value = Ref::steal(PyLong_FromLong(constant.value));
    if (!value) return fail(python::fetch_pending_error());
    if (auto r = add_attribute(module, constant.name, std::move(value)); !r) return r;
  }
  if (plan != nullptr)
    if (auto r = add_function(module, plan); !r) return r;
  for (TypeAccessor type :
       {&av_session_type, &relay_node_type, &store_and_forward_type, &lora_channel_handle_type})
    if (auto r = add_class(module, type); !r) return r;
  return {};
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
    PyModuleDef_HEAD_INIT, "morva_edge", MODULE_DOC, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace morva::edge::ffi

PyMODINIT_FUNC PyInit_morva_edge() { return PyModuleDef_Init(&morva::edge::ffi::g_definition); }
