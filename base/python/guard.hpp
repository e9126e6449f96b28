// Entry guards: every native function the interpreter calls runs its body under one of these, so
// that only a result or a raised Python exception ever goes back. A `Failure` is raised; a C++
// exception escaping the body is a fault and becomes the internal-fault exception; anything that
// goes wrong outside that region (raising itself failing) reports "uncaught panic at ffi boundary"
// and aborts the process instead of unwinding through the interpreter.
//
// Entries are tiny templates over their body; the three guard shapes share one implementation.
// The guards neither take nor release the interpreter lock: CPython calls entries with it held,
// and a body that runs a long operation releases it itself (`GilRelease`).
#pragma once

#include "base/fork_pause.hpp"
#include "base/python/failure.hpp"
#include "base/python/interpreter_exit.hpp"
#include "base/python/method.hpp"
#include "base/try.hpp"

#include <exception>

namespace morva::python {

// Releases the interpreter lock for a scope and takes it back (then releases the references
// given up meanwhile). Must not be nested on one thread. A host thread that comes back once the
// interpreter's exit has begun never takes the lock again: the interpreter would end it by a
// forced unwind, which aborts the process in this destructor. It is parked instead, until the
// process ends (see interpreter_exit.hpp).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    if (!detail::begin_return()) detail::park_for_exit();
    PyEval_RestoreThread(state_);
    detail::end_return();
    drain_released_references();
  }

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock on any thread (a runtime worker included) for a scope, unless the
// interpreter has begun to exit: then `held()` is false and the scope must not touch Python. A
// thread inside a call of the host's (holding fork_pause::Active) lets go of it meanwhile: a
// forking thread holds the lock while it waits for the library's threads.
class GilAcquire {
 public:
  GilAcquire() : outside_(), held_(detail::enter_native()) {
    if (!held_) return;
    state_ = PyGILState_Ensure();
    drain_released_references();
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  ~GilAcquire() {
    if (!held_) return;
    // A finalising interpreter ends a thread that waits for its lock; this thread then unwinds
    // here without the lock, and releasing it would be fatal.
    if (detail::holds_current_state(PyGILState_GetThisThreadState())) PyGILState_Release(state_);
    detail::leave_native();
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  fork_pause::Outside outside_;  // first: let go of before the wait, taken back after the release
  bool held_;
  PyGILState_STATE state_{};
};

namespace detail {

// Raises a failed outcome, returns the result otherwise. Outside the caught region.
PyObject* deliver(Outcome outcome);
Outcome fault_from_current_exception();
[[noreturn]] void abort_at_boundary() noexcept;

template <class Body>
PyObject* run_guarded(Body&& body) noexcept {
  try {
    drain_released_references();
    Outcome outcome = [&]() -> Outcome {
      try {
        return body();
      } catch (...) {
        return fault_from_current_exception();
      }
    }();
    return deliver(std::move(outcome));
  } catch (...) {
    abort_at_boundary();
  }
}

}  // namespace detail

using FastcallBody = Outcome (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoargsBody = Outcome (*)(PyObject* self);
using CtorBody = Outcome (*)(PyTypeObject* subtype, PyObject* args, PyObject* kwargs);
using GetterBody = Outcome (*)(PyObject* self);
using LenBody = std::expected<Py_ssize_t, Failure> (*)(PyObject* self);

inline PyObject* guarded_fastcall_entry(FastcallBody body, PyObject* self, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return detail::run_guarded([&] { return body(self, args, nargs, kwnames); });
}

inline PyObject* guarded_noargs_entry(NoargsBody body, PyObject* self) noexcept {
  return detail::run_guarded([&] { return body(self); });
}

inline PyObject* guarded_ctor_entry(CtorBody body, PyTypeObject* subtype, PyObject* args,
                                    PyObject* kwargs) noexcept {
  return detail::run_guarded([&] { return body(subtype, args, kwargs); });
}

// One entry function per body, as the method tables need plain function pointers.
template <FastcallBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return guarded_fastcall_entry(Body, self, args, nargs, kwnames);
}

template <NoargsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*ignored*/) noexcept {
  return guarded_noargs_entry(Body, self);
}

template <NoargsBody Body>
PyObject* unary_slot_entry(PyObject* self) noexcept {
  return guarded_noargs_entry(Body, self);
}

template <CtorBody Body>
PyObject* ctor_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
  return guarded_ctor_entry(Body, subtype, args, kwargs);
}

// Getter entries take their body from the definition's closure.
PyObject* getter_entry(PyObject* self, void* closure) noexcept;

template <LenBody Body>
Py_ssize_t len_slot_entry(PyObject* self) noexcept {
  Py_ssize_t length = -1;
  PyObject* marker = detail::run_guarded([&]() -> Outcome {
    auto result = Body(self);
    MORVA_TRY(result);
    length = *result;
    return Ref::borrow(Py_None);
  });
  if (marker == nullptr) return -1;
  Py_DECREF(marker);
  return length;
}

// Method-table rows of an entry (method.hpp): its name, docstring and, for a static method,
// METH_STATIC. A class method adds METH_CLASS through `extra_flags`.
[[nodiscard]] int method_flags(const Method& method);

template <FastcallBody Body>
PyMethodDef fastcall_method(const Method& method, int extra_flags = 0) {
  return {method.name.data(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Body>)),
          METH_FASTCALL | METH_KEYWORDS | method_flags(method) | extra_flags, lasting_docstring(method)};
}

// Rows named and documented by hand: the test module's hooks, which read their argument vector as
// it comes.
template <FastcallBody Body>
PyMethodDef fastcall_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <NoargsBody Body>
PyMethodDef noargs_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Body>)), METH_NOARGS,
          doc};
}

template <NoargsBody Body>
PyMethodDef noargs_method(const Method& method, int extra_flags = 0) {
  return {method.name.data(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Body>)),
          METH_NOARGS | method_flags(method) | extra_flags, lasting_docstring(method)};
}

inline PyGetSetDef getter(const Property& property, GetterBody body) {
  return {property.name.data(), &getter_entry, nullptr, lasting_docstring(property),
          reinterpret_cast<void*>(body)};
}

}  // namespace morva::python
