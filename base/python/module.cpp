// Module attribute additions with `__all__` bookkeeping, and the modules' shared exec step.
#include "base/python/module.hpp"

#include "base/fatal_report.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/interpreter_exit.hpp"
#include "base/python/log_bridge.hpp"
#include "base/try.hpp"

#include <string>

namespace morva::python {

// The name goes into `__all__` before the attribute is set, and a failed set does not take it out
// again. A name added twice is listed twice.
std::expected<void, Failure> add_attribute(PyObject* module, std::string_view name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is made up for here; another error from the lookup goes back to the
    // caller as it is. The pending AttributeError is cleared before further API calls run.
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) return fail(fetch_pending_error());
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return fail(fetch_pending_error());
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return fail(fetch_pending_error());
  }
  if (!PyList_Check(all.get())) return fail(downcast_error(all.get(), "list"));

  // The view need not end in a NUL, so the string is built from its length; the same object then
  // serves as list entry and attribute name.
  Ref name_object =
      Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!name_object) return fail(fetch_pending_error());
  if (PyList_Append(all.get(), name_object.get()) != 0) {
    // The fault returned below takes the place of the interpreter's own error, which must not stay
    // pending beside it.
    PyErr_Clear();
    return fail(Fault{"could not append __name__ to __all__"});
  }
  if (PyObject_SetAttr(module, name_object.get(), value.get()) != 0) return fail(fetch_pending_error());
  return {};
}

std::expected<void, Failure> require_module(PyObject* object) {
  if (PyModule_Check(object)) return {};
  return fail(downcast_error(object, "PyModule"));
}

std::expected<void, Failure> add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return fail(fetch_pending_error());
  // The module is passed twice over: as the `self` the C function receives, and by name as
  // `__module__`.
  Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return fail(fetch_pending_error());
  return add_attribute(module, def->ml_name, std::move(function));
}

std::expected<void, Failure> add_text_list(PyObject* module, std::string_view name,
                                           std::span<const std::string_view> texts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return fail(fetch_pending_error());
  for (std::string_view text : texts) {
    Outcome item = make_str(text);
    MORVA_TRY(item);
    // The append takes its own reference, so `item` can drop its one at the end of each pass.
    if (PyList_Append(list.get(), item->get()) != 0) return fail(fetch_pending_error());
  }
  return add_attribute(module, name, std::move(list));
}

namespace detail {

// Turns the guarded call's object result into the exec slot's convention: 0 for success, -1 for
// failure.
int exec_module(PyObject* module, RegisterModule register_module) noexcept {
  PyObject* result = run_guarded([module, register_module]() -> Outcome {
    if (module == nullptr) return fail(fetch_pending_error());
    MORVA_TRY(require_module(module));
    fatal::install_reporters();
    MORVA_TRY(watch_interpreter_exit());
    MORVA_TRY(install_python_logging());
    // Runs last, so a failure in any step above leaves the module without its own attributes.
    MORVA_TRY(register_module(module));
    return none();
  });
  if (result == nullptr) return -1;
  // The None returned on success only signals completion, and its reference is owned here.
  Py_DECREF(result);
  return 0;
}

}  // namespace detail

}  // namespace morva::python
