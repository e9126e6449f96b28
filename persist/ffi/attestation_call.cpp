#include "persist/ffi/attestation_call.hpp"

#include <fmt/format.h>

namespace morva::persist::ffi::attest_call {

std::expected<std::string, Failure> text(PyObject* object, std::string_view name) {
  auto view = python::extract_string_arg(object, name);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

std::expected<std::optional<std::string>, Failure> optional_text(PyObject* object, std::string_view name) {
  auto view = python::extract_optional_string_arg(object, name);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**view));
}

std::expected<Timestamp, Failure> instant(std::string_view text, std::string_view parameter,
                                          Rfc3339Reading reading) {
  auto parsed = parse_rfc3339(text, reading);
  if (!parsed)
    return python::fail(
        python::PyErrorValue::value_error(fmt::format("{} parse: {}", parameter, parsed.error().message())));
  return *parsed;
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
  return python::Ref::steal(PyBool_FromLong(*result ? 1 : 0));
}

Outcome deliver(Result<std::uint64_t> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  python::Ref value = python::Ref::steal(PyLong_FromUnsignedLongLong(*result));
  if (!value) return python::fail(python::fetch_pending_error());
  return value;
}

Outcome deliver(Result<std::optional<std::string>> result) {
  if (!result) return python::fail(federation_error_to_py(result.error()));
  if (!*result) return python::none();
  return python::make_str(**result);
}

}  // namespace morva::persist::ffi::attest_call
