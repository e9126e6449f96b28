// The Python scrubber bridge: JSON out, the host's callable, JSON back, the three shape checks.
//
// The order of the steps is the contract's: the engine writes the batch's value before taking
// the lock; every Python failure is turned into text (and cleared) at the step where it
// happened, with that step's prefix; the received batch is replaced only after every check.
#include "persist/ffi/ingest/scrubber_bridge.hpp"

#include "base/json/json.hpp"
#include "base/python/guard.hpp"
#include "base/python/ref.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::ffi {

namespace {

using engine::ScrubError;
using python::Ref;
using ScrubResult = std::expected<std::uint64_t, ScrubError>;

// The text of the pending Python error, which is cleared. Lock held.
std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // PyErr_Fetch hands over owned references and clears the indicator. A null type means no error
  // was pending, and then the other two pointers are null as well.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "no exception set";
  // The fetched value may still be a bare message; normalising makes it an instance of its type,
  // so that str() gives the exception's own text.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref held_type = Ref::steal(type);
  Ref held_value = Ref::steal(value);
  Ref held_traceback = Ref::steal(traceback);
  Ref text = Ref::steal(PyObject_Str(held_value ? held_value.get() : held_type.get()));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size); utf8 != nullptr)
      return std::string(utf8, static_cast<std::size_t>(size));
  }
  // Reached when str() raised or its text has no UTF-8 form, as with a lone surrogate; that second
  // error must not stay set.
  PyErr_Clear();
  return "<exception text unavailable>";
}

// Must follow the failing call directly, while its error is pending: a Python call in between
// could replace or lose the text.
std::unexpected<ScrubError> external(std::string_view prefix) {
  return std::unexpected(ScrubError::external(std::string(prefix) + take_error_text()));
}

// Calls `callable(argument)`; null with the error pending on failure. Lock held.
Ref call_one(PyObject* callable, PyObject* argument) {
  Ref arguments = Ref::steal(PyTuple_Pack(1, argument));
  if (!arguments) return Ref();
  return Ref::steal(PyObject_Call(callable, arguments.get(), nullptr));
}

// The scrubbed batch object and its count, or the shape failure's text. Lock held.
std::expected<std::pair<PyObject*, std::uint64_t>, std::string> returned_shape(PyObject* returned) {
  if (!PyTuple_Check(returned)) {
    // A list returned by the host gives "'list' object is not a tuple"; if the type's name cannot
    // be read, the word "object" stands in for it.
    Ref type_name =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(returned)), "__name__"));
    std::string name = "object";
    if (type_name && PyUnicode_Check(type_name.get())) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(type_name.get(), &size); utf8 != nullptr)
        name.assign(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return std::unexpected("'" + name + "' object is not a tuple");
  }
  const Py_ssize_t length = PyTuple_Size(returned);
  if (length != 2) return std::unexpected("expected a tuple of 2 items, got " + std::to_string(length));
  PyObject* count = PyTuple_GetItem(returned, 1);
  // Takes an int or an object with __index__, so True counts as 1, while 2.0 is refused with a
  // TypeError.
  Ref index = Ref::steal(PyNumber_Index(count));
  if (!index) return std::unexpected(take_error_text());
  // A negative number or one above 2^64-1 raises OverflowError. The error value equals 2^64-1,
  // itself a valid count, so only the error indicator tells the two apart.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred() != nullptr) return std::unexpected(take_error_text());
  // The batch object is a borrowed reference, good only while the caller keeps `returned` alive.
  return std::pair{PyTuple_GetItem(returned, 0), static_cast<std::uint64_t>(value)};
}

}  // namespace

// The raw member takes over the new reference, which the destructor must give back.
PyScrubber::PyScrubber(PyObject* callable) : callable_(Ref::borrow(callable).release()) {}

PyScrubber::~PyScrubber() { python::release_later(callable_); }

ScrubResult PyScrubber::scrub(records::BatchEnvelope& batch) const {
  if (batch.trace_level == records::TraceLevel::generic) return 0;
  const json::Value value = records::batch_envelope_to_value(batch);

  records::BatchEnvelope scrubbed;
  std::uint64_t count = 0;
  {
    // Declared first in the block, so it is destroyed last: the `Ref` objects below drop their
    // references while the lock is still held.
    const python::GilAcquire held;
    if (!held.held()) return std::unexpected(ScrubError::external("interpreter is shutting down"));
    const std::string text = json::write_compact(value);
    Ref json_module = Ref::steal(PyImport_ImportModule("json"));
    if (!json_module) return external("import json: ");
    Ref loads = Ref::steal(PyObject_GetAttrString(json_module.get(), "loads"));
    Ref text_object =
        loads ? Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
              : Ref();
    Ref loaded = text_object ? call_one(loads.get(), text_object.get()) : Ref();
    if (!loaded) return external("json.loads: ");

    // The callable gets objects built from the JSON text, so what it changes in place cannot reach
    // `batch`.
    Ref returned = call_one(callable_, loaded.get());
    if (!returned) return external("scrubber call: ");
    auto shape = returned_shape(returned.get());
    if (!shape) return std::unexpected(ScrubError::external("scrubber return shape: " + shape.error()));
    count = shape->second;

    Ref dumps = Ref::steal(PyObject_GetAttrString(json_module.get(), "dumps"));
    // `shape->first` is borrowed from `returned`, which therefore has to outlive this call.
    Ref dumped = dumps ? call_one(dumps.get(), shape->first) : Ref();
    if (!dumped) return external("json.dumps: ");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(dumped.get()) ? PyUnicode_AsUTF8AndSize(dumped.get(), &size) : nullptr;
    if (utf8 == nullptr) {
      // With no exception pending, `external` could only add "no exception set", so this case has
      // its own text.
      if (PyErr_Occurred() == nullptr)
        return std::unexpected(ScrubError::external("dumps extract: json.dumps did not return a str"));
      return external("dumps extract: ");
    }
    // The view points into `dumped`, so parsing happens before that object is released.
    auto tree = json::parse_text(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!tree) return std::unexpected(ScrubError::internal(tree.error().text()));
    auto read = records::batch_envelope_from_value(*tree);
    if (!read) return std::unexpected(ScrubError::internal(read.error().detail()));
    scrubbed = std::move(*read);
  }

  // The checks compare engine values only, so they run after the lock is given back.
  if (scrubbed.trace_schema_version.text() != batch.trace_schema_version.text())
    return std::unexpected(ScrubError::external("scrubber altered trace_schema_version — rejected"));
  if (scrubbed.trace_level != batch.trace_level)
    return std::unexpected(ScrubError::external("scrubber altered trace_level — rejected"));
  if (scrubbed.events.size() != batch.events.size())
    return std::unexpected(ScrubError::external("scrubber altered events[] count — rejected"));
  batch = std::move(scrubbed);
  return count;
}

}  // namespace morva::persist::ffi
