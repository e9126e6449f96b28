// Module attribute additions with `__all__` bookkeeping.
#include "base/python/module.hpp"

#include "base/python/args.hpp"

#include <string>

namespace morva::python {

std::expected<void, Failure> add_attribute(PyObject* module, std::string_view name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) return fail(fetch_pending_error());
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return fail(fetch_pending_error());
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return fail(fetch_pending_error());
  }
  if (!PyList_Check(all.get())) return fail(downcast_error(all.get(), "list"));

  Ref name_object =
      Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!name_object) return fail(fetch_pending_error());
  if (PyList_Append(all.get(), name_object.get()) != 0) {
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

}  // namespace morva::python
