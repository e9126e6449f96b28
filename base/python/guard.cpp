// The shared tail of every entry guard: turning an outcome into the interpreter's result or
// pending exception, and the last-resort abort when even that fails.
#include "base/python/guard.hpp"

#include "base/python/exception_class.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace morva::python::detail {

namespace {

constexpr const char* BOUNDARY_MESSAGE = "uncaught panic at ffi boundary";

// Raises the internal-fault exception; a class that cannot be made is beyond repair.
void raise_fault(const Fault& fault) {
  auto fault_class = internal_fault_class();
  if (!fault_class) abort_at_boundary();
  const std::string& text = fault.message ? *fault.message : std::string(GENERIC_FAULT_MESSAGE);
  Ref message =
      Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) abort_at_boundary();
  PyErr_SetObject(*fault_class, message.get());
}

}  // namespace

void abort_at_boundary() noexcept {
  std::fputs(BOUNDARY_MESSAGE, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

Outcome fault_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return fail(Fault{"out of memory"});
  } catch (const std::exception& e) {
    return fail(Fault{e.what()});
  } catch (...) {
    return fail(Fault{});
  }
}

PyObject* deliver(Outcome outcome) {
  if (outcome) return outcome->release();
  Failure& failure = outcome.error();
  if (auto* error = std::get_if<PyErrorValue>(&failure)) {
    if (auto fault = std::move(*error).restore()) raise_fault(*fault);
    return nullptr;
  }
  raise_fault(std::get<Fault>(failure));
  return nullptr;
}

}  // namespace morva::python::detail

namespace morva::python {

PyObject* getter_entry(PyObject* self, void* closure) noexcept {
  const auto body = reinterpret_cast<GetterBody>(closure);
  return guarded_noargs_entry(body, self);
}

int method_flags(const Method& method) { return method.kind == MethodKind::static_method ? METH_STATIC : 0; }

}  // namespace morva::python
