// Exception-class cells and the internal-fault class. Creation runs under the interpreter lock,
// which serialises first use; a failed creation caches nothing, so a later use tries again.
#include "base/python/exception_class.hpp"

#include "base/try.hpp"

#include <string>

namespace morva::python {

namespace {

ExceptionCell g_internal_fault("morva.InternalFault", &base_exception_class);

// The interpreter's pending error as text for a fault message, clearing it.
std::string take_pending_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    if (PyObject* str = PyObject_Str(value)) {
      Py_ssize_t size = 0;
      if (const char* data = PyUnicode_AsUTF8AndSize(str, &size))
        text.assign(data, static_cast<std::size_t>(size));
      Py_DECREF(str);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace

std::expected<PyObject*, Fault> ExceptionCell::get() {
  if (class_ != nullptr) return class_;
  auto base = base_();
  MORVA_TRY(base);
  PyObject* bases = *base;
  PyObject* pair = nullptr;
  if (second_base_ != nullptr) {
    auto second = second_base_();
    MORVA_TRY(second);
    pair = PyTuple_Pack(2, *base, *second);
    if (pair == nullptr)
      return std::unexpected(Fault{"Failed to initialize new exception type.: " + take_pending_text()});
    bases = pair;
  }
  PyObject* dict = nullptr;
  if (declares_token_) {
    dict = Py_BuildValue("{s:s,s:s}", "token", "", "detail", "");
    if (dict == nullptr) {
      Py_XDECREF(pair);
      return std::unexpected(Fault{"Failed to initialize new exception type.: " + take_pending_text()});
    }
  }
  PyObject* created = PyErr_NewExceptionWithDoc(qualified_name_, doc_, bases, dict);
  Py_XDECREF(pair);
  Py_XDECREF(dict);
  if (created == nullptr) {
    return std::unexpected(Fault{"Failed to initialize new exception type.: " + take_pending_text()});
  }
  class_ = created;
  return class_;
}

std::expected<PyObject*, Fault> base_exception_class() { return PyExc_BaseException; }
std::expected<PyObject*, Fault> exception_class() { return PyExc_Exception; }
std::expected<PyObject*, Fault> runtime_error_class() { return PyExc_RuntimeError; }

std::expected<PyObject*, Fault> internal_fault_class() { return g_internal_fault.get(); }

}  // namespace morva::python
