// How native code reports to the interpreter. A body returns either a result object or a
// `Failure`: a Python exception (`PyErrorValue`, made from a pending interpreter error or
// described lazily as an exception type and a message) or a `Fault` (an internal failure that no
// error value describes; it becomes the internal-fault exception at the entry guard).
//
// Lazily described errors hold no Python object, so operations may build them while the
// interpreter lock is released. Made errors hold references and must be dropped with the lock.
#pragma once

#include "base/python/ref.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace morva::python {

// An internal failure. `message` is empty when the failure carried no text.
struct Fault {
  std::optional<std::string> message;
};

// Resolves an exception class at raise time, with the interpreter lock held. A class that cannot
// be created is a fault.
using ExceptionTypeGetter = std::expected<PyObject*, Fault> (*)();

class PyErrorValue {
 public:
  // An exception of the class `type` gives at raise time, with `message` as its one argument.
  [[nodiscard]] static PyErrorValue lazy(ExceptionTypeGetter type, std::string message);

  [[nodiscard]] static PyErrorValue type_error(std::string message);
  [[nodiscard]] static PyErrorValue value_error(std::string message);
  [[nodiscard]] static PyErrorValue runtime_error(std::string message);
  [[nodiscard]] static PyErrorValue overflow_error(std::string message);
  [[nodiscard]] static PyErrorValue system_error(std::string message);

  // Takes over an already normalised exception (type, value, traceback may be null).
  [[nodiscard]] static PyErrorValue made(Ref type, Ref value, Ref traceback);

  // The same error with `note` added to the exception's notes when it is raised (what a
  // traceback prints under the message; the message itself stays as it is). Empty: no note.
  [[nodiscard]] PyErrorValue with_note(std::string note) &&;

  // The same error with the attributes `token` (the stable kind token a host compares) and
  // `detail` (what happened, without the advice) set on the exception when it is raised.
  [[nodiscard]] PyErrorValue with_token(std::string token, std::string detail) &&;

  PyErrorValue(PyErrorValue&&) noexcept = default;
  PyErrorValue& operator=(PyErrorValue&&) noexcept = default;

  // Sets the error as the interpreter's pending exception. Lock held. A lazily described type
  // that is not an exception class raises `TypeError` "exceptions must derive from BaseException"
  // instead; a type that cannot be created is returned as the fault.
  [[nodiscard]] std::optional<Fault> restore() &&;

  // Makes a lazily described error concrete (normalised, with a value object). Lock held.
  [[nodiscard]] std::expected<PyErrorValue, Fault> materialize() &&;

  // The exception's value object, when the error is made; null otherwise.
  [[nodiscard]] PyObject* value() const { return value_.get(); }

 private:
  PyErrorValue() = default;

  ExceptionTypeGetter lazy_type_ = nullptr;
  std::string message_;
  std::string note_;
  std::optional<std::pair<std::string, std::string>> token_;  // (token, detail)
  Ref type_;
  Ref value_;
  Ref traceback_;
};

using Failure = std::variant<PyErrorValue, Fault>;

// A body's result: a new reference (null only for "no value", the end of an iteration) or a
// failure.
using Outcome = std::expected<Ref, Failure>;

[[nodiscard]] inline std::unexpected<Failure> fail(PyErrorValue error) {
  return std::unexpected<Failure>(std::in_place, std::move(error));
}
[[nodiscard]] inline std::unexpected<Failure> fail(Fault fault) {
  return std::unexpected<Failure>(std::in_place, std::move(fault));
}
[[nodiscard]] inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected<Failure>(std::move(failure));
}

// Takes the interpreter's pending error. None pending: `SystemError` "attempted to fetch
// exception but none was set". A pending internal-fault exception (raised by a nested entry that
// faulted) is not an ordinary error: a notice and its traceback are printed and it is carried on
// as a fault. Lock held.
[[nodiscard]] Failure fetch_pending_error();

// The pending error taken from the interpreter and normalised, its traceback set on its value;
// every member empty when none was pending. Lock held.
struct TakenError {
  Ref type;
  Ref value;
  Ref traceback;
};
[[nodiscard]] TakenError take_pending();

// `Outcome` holding `None`.
[[nodiscard]] Outcome none();

// Makes a `str` from UTF-8 text; a failure is the fetched interpreter error.
[[nodiscard]] Outcome make_str(std::string_view text);

}  // namespace morva::python
