// Process-wide exception classes created on first use through the interpreter's exception-class
// factory, and the internal-fault exception that carries a `Fault` into Python.
//
// A cell is filled once, under the interpreter lock, and kept for the life of the process; every
// module object made later gets the same class object. Cells are never reset.
#pragma once

#include "base/python/failure.hpp"

#include <expected>

namespace morva::python {

class ExceptionCell {
 public:
  // `qualified_name` is "module.Name"; `base` (and `second_base`, when given) resolve the base
  // classes at creation time. `doc` (may be null) is the class's docstring; a class that
  // `declares_token` has the class attributes `token` and `detail` (both "") that its raised
  // instances override.
  constexpr ExceptionCell(const char* qualified_name, ExceptionTypeGetter base,
                          ExceptionTypeGetter second_base = nullptr, const char* doc = nullptr,
                          bool declares_token = false)
      : qualified_name_(qualified_name),
        base_(base),
        second_base_(second_base),
        doc_(doc),
        declares_token_(declares_token) {}

  // The class (borrowed), created on the first call. A failure of the factory is the fault
  // "Failed to initialize new exception type." followed by the interpreter's error. Lock held.
  [[nodiscard]] std::expected<PyObject*, Fault> get();

 private:
  const char* qualified_name_;
  ExceptionTypeGetter base_;
  ExceptionTypeGetter second_base_;
  const char* doc_;
  bool declares_token_;
  PyObject* class_ = nullptr;  // owned for the life of the process
};

// Base getters for the interpreter's own classes.
[[nodiscard]] std::expected<PyObject*, Fault> base_exception_class();
[[nodiscard]] std::expected<PyObject*, Fault> exception_class();
[[nodiscard]] std::expected<PyObject*, Fault> runtime_error_class();

// The internal-fault exception "morva.InternalFault": derives directly from `BaseException`, so
// a handler for `Exception` does not catch it; its one argument is the fault's message.
[[nodiscard]] std::expected<PyObject*, Fault> internal_fault_class();

// The message used for a fault that carried no text.
inline constexpr const char* GENERIC_FAULT_MESSAGE = "internal fault without a message";

}  // namespace morva::python
