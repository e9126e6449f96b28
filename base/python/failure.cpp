// Python error values: lazy descriptions raised late, made errors fetched from the interpreter,
// and the pool of references given up by threads that did not hold the interpreter lock.
// Everything that touches an object here runs with the interpreter lock held, except
// `release_later`, which only queues.
#include "base/python/failure.hpp"

#include "base/fork_pause.hpp"
#include "base/python/exception_class.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

namespace morva::python {

namespace {

fork_pause::ProcessMutex g_released_mutex{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
std::vector<PyObject*> g_released;  // guarded by g_released_mutex

template <PyObject** Builtin>
std::expected<PyObject*, Fault> builtin_class() {
  return *Builtin;
}

// The interpreter's text of an object (its `str`); empty when that fails.
std::string text_of(PyObject* object) {
  if (object == nullptr) return {};
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void release_later(PyObject* object) {
  if (object == nullptr) return;
  const std::lock_guard lock(g_released_mutex);
  g_released.push_back(object);
}

void drain_released_references() {
  std::vector<PyObject*> pending;
  {
    const std::lock_guard lock(g_released_mutex);
    if (g_released.empty()) return;
    pending.swap(g_released);
  }
  for (PyObject* object : pending) Py_DECREF(object);
}

PyErrorValue PyErrorValue::lazy(ExceptionTypeGetter type, std::string message) {
  PyErrorValue error;
  error.lazy_type_ = type;
  error.message_ = std::move(message);
  return error;
}

PyErrorValue PyErrorValue::type_error(std::string message) {
  return lazy(&builtin_class<&PyExc_TypeError>, std::move(message));
}
PyErrorValue PyErrorValue::value_error(std::string message) {
  return lazy(&builtin_class<&PyExc_ValueError>, std::move(message));
}
PyErrorValue PyErrorValue::runtime_error(std::string message) {
  return lazy(&builtin_class<&PyExc_RuntimeError>, std::move(message));
}
PyErrorValue PyErrorValue::overflow_error(std::string message) {
  return lazy(&builtin_class<&PyExc_OverflowError>, std::move(message));
}
PyErrorValue PyErrorValue::system_error(std::string message) {
  return lazy(&builtin_class<&PyExc_SystemError>, std::move(message));
}

PyErrorValue PyErrorValue::made(Ref type, Ref value, Ref traceback) {
  PyErrorValue error;
  error.type_ = std::move(type);
  error.value_ = std::move(value);
  error.traceback_ = std::move(traceback);
  return error;
}

PyErrorValue PyErrorValue::with_note(std::string note) && {
  note_ = std::move(note);
  return std::move(*this);
}

PyErrorValue PyErrorValue::with_token(std::string token, std::string detail) && {
  token_.emplace(std::move(token), std::move(detail));
  return std::move(*this);
}

namespace {

void set_text_attribute(PyObject* value, const char* name, const std::string& text) {
  Ref object = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (object) PyObject_SetAttrString(value, name, object.get());
}

// Adds `note` to the pending exception and sets its token and detail; a failure to add them
// leaves the exception as it was.
void annotate_pending(const std::string& note,
                      const std::optional<std::pair<std::string, std::string>>& token) {
  if (note.empty() && !token) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && token) {
    set_text_attribute(value, "token", token->first);
    set_text_attribute(value, "detail", token->second);
  }
  if (value != nullptr && !note.empty()) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    Ref name = Ref::steal(PyUnicode_FromString("add_note"));
    if (text && name) {
      if (PyObject* added = PyObject_CallMethodObjArgs(value, name.get(), text.get(), nullptr))
        Py_DECREF(added);
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

std::optional<Fault> PyErrorValue::restore() && {
  if (lazy_type_ == nullptr) {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    annotate_pending(note_, token_);
    return std::nullopt;
  }
  auto type = lazy_type_();
  if (!type) return std::move(type.error());
  if (!PyExceptionClass_Check(*type)) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return std::nullopt;
  }
  Ref message =
      Ref::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
  if (!message) return std::nullopt;  // the encoding error is pending instead
  PyErr_SetObject(*type, message.get());
  annotate_pending(note_, token_);
  return std::nullopt;
}

std::expected<PyErrorValue, Fault> PyErrorValue::materialize() && {
  if (lazy_type_ == nullptr && value_) return std::move(*this);
  if (auto fault = std::move(*this).restore()) return std::unexpected(std::move(*fault));
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return made(Ref::steal(type), Ref::steal(value), Ref::steal(traceback));
}

TakenError take_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

Failure fetch_pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return PyErrorValue::system_error("attempted to fetch exception but none was set");
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);

  auto fault_class = internal_fault_class();
  if (fault_class && PyErr_GivenExceptionMatches(type, *fault_class)) {
    Fault fault{text_of(value)};
    std::fputs(
        "morva: an internal fault raised inside Python code is carried on as a fault; its traceback:\n",
        stderr);
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    return fault;
  }
  return PyErrorValue::made(Ref::steal(type), Ref::steal(value), Ref::steal(traceback));
}

Outcome none() { return Ref::borrow(Py_None); }

Outcome make_str(std::string_view text) {
  Ref object = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!object) return fail(fetch_pending_error());
  return object;
}

}  // namespace morva::python
