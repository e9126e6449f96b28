// The settle and done-callback functions the loop calls, and the future's settlement: the value
// or exception is made under the interpreter lock and handed to call_soon_threadsafe; an exiting
// interpreter or a closed loop drops it, since nobody awaits it any more.
#include "edge/ffi/loop_future.hpp"

#include "base/python/exception_class.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"

#include <utility>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::Ref;

constexpr const char* CANCEL_CAPSULE = "morva_edge.loop_future.on_cancel";

// settle(future, value, is_error): sets the result or exception unless the future is done.
PyObject* settle_entry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "settle takes three arguments");
    return nullptr;
  }
  PyObject* future = args[0];
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done == 1) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[2]) == 1 ? "set_exception" : "set_result";
  return PyObject_CallMethod(future, method, "O", args[1]);
}

// The done callback: calls the step's cancel function when the future was cancelled.
PyObject* on_done_entry(PyObject* capsule, PyObject* future) noexcept {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) {
    auto* on_cancel = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, CANCEL_CAPSULE));
    if (on_cancel == nullptr) return nullptr;
    try {
      (*on_cancel)();
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "subscription cancel failed");
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

void drop_cancel_capsule(PyObject* capsule) noexcept {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, CANCEL_CAPSULE));
}

PyMethodDef g_settle_def{"settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settle_entry)),
                         METH_FASTCALL, nullptr};
PyMethodDef g_on_done_def{"on_done", &on_done_entry, METH_O, nullptr};

// Made once, kept for the life of the process. Lock held.
std::expected<PyObject*, python::Failure> settle_function() {
  static PyObject* function = nullptr;
  if (function == nullptr) {
    function = PyCFunction_New(&g_settle_def, nullptr);
    if (function == nullptr) return std::unexpected(python::fetch_pending_error());
  }
  return function;
}

std::expected<PyObject*, python::Fault> stop_async_iteration_class() { return PyExc_StopAsyncIteration; }

}  // namespace

std::expected<Ref, python::Fault> exception_object(python::Failure failure) {
  python::PyErrorValue error =
      std::holds_alternative<python::PyErrorValue>(failure)
          ? std::move(std::get<python::PyErrorValue>(failure))
          : python::PyErrorValue::lazy(
                &python::internal_fault_class,
                std::get<python::Fault>(failure).message.value_or(python::GENERIC_FAULT_MESSAGE));
  auto made = std::move(error).materialize();
  MORVA_TRY(made);
  return Ref::borrow(made->value());
}

std::expected<std::shared_ptr<LoopFuture>, python::Failure> LoopFuture::create(
    std::function<void()> on_cancel) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return std::unexpected(python::fetch_pending_error());
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return std::unexpected(python::fetch_pending_error());
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return std::unexpected(python::fetch_pending_error());

  auto* held = new std::function<void()>(std::move(on_cancel));
  Ref capsule = Ref::steal(PyCapsule_New(held, CANCEL_CAPSULE, &drop_cancel_capsule));
  if (!capsule) {
    delete held;
    return std::unexpected(python::fetch_pending_error());
  }
  Ref callback = Ref::steal(PyCFunction_New(&g_on_done_def, capsule.get()));
  if (!callback) return std::unexpected(python::fetch_pending_error());
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return std::unexpected(python::fetch_pending_error());
  return std::shared_ptr<LoopFuture>(new LoopFuture(std::move(loop), std::move(future)));
}

LoopFuture::~LoopFuture() {
  python::release_later(loop_);
  python::release_later(future_);
}

Ref LoopFuture::future() const { return Ref::borrow(future_); }

void LoopFuture::settle(const std::function<Outcome()>& make) {
  const python::GilAcquire gil;
  if (!gil.held()) return;  // the interpreter is exiting: nobody awaits the future any more
  Outcome made = make();
  Ref value;
  bool is_error = false;
  if (made) {
    value = std::move(*made);
  } else {
    auto exception = exception_object(std::move(made.error()));
    if (!exception) {
      // Not even the internal-fault class could be made: nothing better to hand over.
      exception = exception_object(python::PyErrorValue::runtime_error(
          exception.error().message.value_or(python::GENERIC_FAULT_MESSAGE)));
      if (!exception) return;
    }
    value = std::move(*exception);
    is_error = true;
  }
  auto settle = settle_function();
  if (!settle) {
    PyErr_Clear();
    return;
  }
  Ref scheduled = Ref::steal(PyObject_CallMethod(loop_, "call_soon_threadsafe", "OOOO", *settle, future_,
                                                 value.get(), is_error ? Py_True : Py_False));
  if (!scheduled) PyErr_Clear();  // the loop has closed: nobody is waiting any more
}

// The end of a subscription as the future's exception.
python::PyErrorValue stop_async_iteration() {
  return python::PyErrorValue::lazy(&stop_async_iteration_class, "");
}

}  // namespace morva::edge::ffi
