// The argument conversions and result deliveries the method frames share, and the report of a
// fault caught at the binding boundary.
#include "persist/ffi/engine_call.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/ffi/exceptions.hpp"

#include <fmt/format.h>

namespace morva::persist::ffi::call {

// Converts between Python-facing values and the engine's own types for the method frames. On the
// way in, texts become timestamps or JSON values, and a text that does not read becomes a Failure
// carrying a Python exception. On the way out, the deliver overloads check a federation result for
// its error first and pass a success to the as_ functions, which build the Python object. The
// refusal builders make the exceptions for both directions.
Decoded<Timestamp> instant(std::string_view text, std::string_view label, Rfc3339Reading reading) {
  auto parsed = parse_rfc3339(text, reading);
  if (!parsed)
    return python::fail(
        python::PyErrorValue::value_error(fmt::format("{}: {}", label, parsed.error().message())));
  return *parsed;
}

Failure argument_refusal(std::string detail) {
  return mapped_error_to_py(refusal(ErrorClass::Refused, INVALID_ARGUMENT_TOKEN, std::move(detail)));
}

// Must run before python::argument_refused is relied on, since negative_refused below reaches
// argument_refusal only through this hook.
void install_argument_refusal() { python::set_argument_refusal(&argument_refusal); }

// With name "limit" and value "-1" the detail reads "limit must not be negative (got -1)".
Failure negative_refused(std::string_view name, std::string_view value) {
  return python::argument_refused(fmt::format("{} must not be negative (got {})", name, value));
}

Failure decode_error(std::string_view prefix, const json::ReadError& error) {
  // A member the argument's record does not read is a caller's mistake like a wrong number.
  if (json::is_unknown_member(error)) return argument_refusal(fmt::format("{}{}", prefix, error.text()));
  // A refusal (a ValueError): the text stays the sentence, the token says what kind of fault it is.
  std::string text = fmt::format("{}{}", prefix, error.text());
  // Copied before the next statement moves text into the exception; the detail needs the same
  // sentence.
  std::string detail = text;
  return python::PyErrorValue::lazy(&refused_class, std::move(text))
      .with_token("json_decode", std::move(detail));
}

Decoded<json::Value> decode_value(std::string_view text, std::string_view prefix) {
  auto read = json::parse_text(text);
  if (!read) return std::unexpected(decode_error(prefix, read.error()));
  return std::move(*read);
}

Failure refused_text(std::string text, std::string_view token) {
  std::string detail = text;
  return python::PyErrorValue::lazy(&refused_class, std::move(text))
      .with_token(std::string(token), std::move(detail));
}

// get_if yields null for any other payload kind, which then falls through to the plain ValueError.
Outcome filter_refused(const records::federation::Error& error) {
  if (const auto* invalid = std::get_if<records::federation::InvalidArgument>(&error.payload()))
    return python::fail(argument_refusal(invalid->text));
  return value_error(error.message());
}

Outcome value_error(std::string message) {
  return python::fail(python::PyErrorValue::value_error(std::move(message)));
}

Outcome as_none() { return python::none(); }

// Py_True and Py_False are shared singletons this code holds no reference to, so they are
// borrowed; stealing would give up a reference it never owned.
Outcome as_bool(bool value) { return python::Ref::borrow(value ? Py_True : Py_False); }

Outcome as_str(const std::string& text) { return python::make_str(text); }

Outcome as_optional_str(const std::optional<std::string>& text) {
  if (!text) return python::none();
  return python::make_str(*text);
}

Outcome as_u32(std::uint32_t value) { return as_u64(value); }

Outcome as_u64(std::uint64_t value) {
  // The call returns a new reference, which steal takes over; null means Python has set an error,
  // fetched on the next line.
  python::Ref number = python::Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!number) return python::fail(python::fetch_pending_error());
  return number;
}

Outcome as_bytes(ByteView bytes) {
  // Python copies the bytes, so the view need only last for this call, and the explicit size keeps
  // embedded zero bytes.
  python::Ref value = python::Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  if (!value) return python::fail(python::fetch_pending_error());
  return value;
}

Outcome deliver(Result<void> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  return python::none();
}

Outcome deliver(Result<std::string> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  return python::make_str(*result);
}

Outcome deliver(Result<bool> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  return as_bool(*result);
}

Outcome deliver(Result<std::uint64_t> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  return as_u64(*result);
}

// Two layers: an error raises, while a success holding no string becomes None.
Outcome deliver(Result<std::optional<std::string>> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  return as_optional_str(*result);
}

// The log gets the bare message and the exception the prefixed one: "boom" is raised as
// "cpp_panic: boom".
Outcome log_panic(std::string message) {
  log::log_event(ERROR_LOG_TARGET, log::LogLevel::Error, "binding boundary caught a panic",
                 {{"panic", message}});
  return python::fail(python::PyErrorValue::lazy(&lens_query_error_class, "cpp_panic: " + message));
}

}  // namespace morva::persist::ffi::call
