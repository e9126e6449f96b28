// The argument conversions and result deliveries the method frames share, and the report of a
// fault caught at the binding boundary.
#include "persist/ffi/engine_call.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/ffi/exceptions.hpp"

#include <fmt/format.h>

namespace morva::persist::ffi::call {

Decoded<Texts> Texts::bind(const python::Method& method, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  auto arguments = python::Arguments::bind(method, args, nargs, kwnames);
  MORVA_TRY(arguments);
  return read(*arguments);
}

Decoded<Texts> Texts::read(const python::Arguments& arguments) {
  Texts out(arguments);
  for (const python::Parameter& parameter : arguments.method().parameters) {
    if (parameter.type != "str") break;
    auto text = arguments.get<&python::extract_string_arg>(parameter.name);
    MORVA_TRY(text);
    out.texts_[out.count_++] = *text;
  }
  return out;
}

std::string_view Texts::operator[](std::string_view name) const {
  const std::size_t index = arguments_.method().index_of(name);
  if (index >= count_) arguments_.method().misused(fmt::format("'{}' is not one of its leading texts", name));
  return texts_[index];
}

void Texts::expect_count(std::size_t count) const {
  if (count != count_) arguments_.method().misused(fmt::format("{} leading texts, not {}", count_, count));
}

OwnedTexts::OwnedTexts(const Texts& texts) : method_(&texts.arguments().method()) {
  for (const python::Parameter& parameter : method_->parameters) {
    if (texts_.size() == texts.count_) break;
    texts_.emplace_back(texts[parameter.name]);
  }
}

std::string_view OwnedTexts::operator[](std::string_view name) const {
  const std::size_t index = method_->index_of(name);
  if (index >= texts_.size()) method_->misused(fmt::format("'{}' is not one of its leading texts", name));
  return texts_[index];
}

Decoded<std::string> text(PyObject* object, std::string_view name) {
  auto view = python::extract_string_arg(object, name);
  MORVA_TRY(view);
  return std::string(*view);
}

Decoded<std::optional<std::string>> optional_text(PyObject* object, std::string_view name) {
  auto view = python::extract_optional_string_arg(object, name);
  MORVA_TRY(view);
  if (!*view) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**view));
}

Decoded<double> float_value(PyObject* object, std::string_view name) {
  return python::extract_float_arg(object, name);
}

Decoded<std::optional<double>> optional_float(PyObject* object, std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<double>();
  auto value = float_value(object, name);
  MORVA_TRY(value);
  return std::optional<double>(*value);
}

Decoded<Timestamp> instant(std::string_view text, std::string_view label, Rfc3339Reading reading) {
  auto parsed = parse_rfc3339(text, reading);
  if (!parsed)
    return python::fail(
        python::PyErrorValue::value_error(fmt::format("{}: {}", label, parsed.error().message())));
  return *parsed;
}

Failure decode_error(std::string_view prefix, const json::ReadError& error) {
  // A refusal (a ValueError): the text stays the sentence, the token says what kind of fault it is.
  std::string text = fmt::format("{}{}", prefix, error.text());
  std::string detail = text;
  return python::PyErrorValue::lazy(&refused_class, std::move(text))
      .with_token("json_decode", std::move(detail));
}

Decoded<json::Value> decode_value(std::string_view text, std::string_view prefix) {
  auto read = json::parse_text(text);
  if (!read) return std::unexpected(decode_error(prefix, read.error()));
  return std::move(*read);
}

Outcome value_error(std::string message) {
  return python::fail(python::PyErrorValue::value_error(std::move(message)));
}

Outcome as_none() { return python::none(); }

Outcome as_bool(bool value) { return python::Ref::borrow(value ? Py_True : Py_False); }

Outcome as_str(const std::string& text) { return python::make_str(text); }

Outcome as_optional_str(const std::optional<std::string>& text) {
  if (!text) return python::none();
  return python::make_str(*text);
}

Outcome as_u32(std::uint32_t value) { return as_u64(value); }

Outcome as_u64(std::uint64_t value) {
  python::Ref number = python::Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!number) return python::fail(python::fetch_pending_error());
  return number;
}

Outcome as_bytes(ByteView bytes) {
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

Outcome deliver(Result<std::optional<std::string>> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  return as_optional_str(*result);
}

Outcome log_panic(std::string message) {
  log::log_event(ERROR_LOG_TARGET, log::LogLevel::Error, "binding boundary caught a panic",
                 {{"panic", message}});
  return python::fail(python::PyErrorValue::lazy(&lens_query_error_class, "cpp_panic: " + message));
}

}  // namespace morva::persist::ffi::call
