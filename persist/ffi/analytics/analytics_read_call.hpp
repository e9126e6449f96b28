// The end of an analytics read's Engine method: the read's JSON text (or None), the admission
// failure with its full text (admission_failure_to_py), a read error through read_error_to_py (logged, kind
// token only); and the JSON record arguments the trace and listing method groups read (a filter, a
// cursor), decoded after the alive check.
#pragma once

#include "base/python/declare.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::ffi::call {

[[nodiscard]] Outcome deliver_read(engine::analytics::ReadResult<std::string> result);
[[nodiscard]] Outcome deliver_read(engine::analytics::ReadResult<std::optional<std::string>> result);

// Runs `body(handles)` with the interpreter lock released, then delivers its read result.
template <class Body>
[[nodiscard]] Outcome run_read(const PyEngine& engine, Body body) {
  auto result = bridged(engine, std::move(body));
  if (!result) return python::fail(std::move(result.error()));
  return deliver_read(std::move(*result));
}

// A `str` of JSON read as a T; a refusal is ValueError "{Prefix}{reader's text}".
template <class T, const std::string_view& Prefix>
struct JsonRecord {
  using value = std::string_view;
  static constexpr std::string_view stub = "str";
  static Decoded<value> convert(PyObject* object, std::string_view name) {
    return python::extract_string_arg(object, name);
  }
  static Decoded<T> decode(value text) { return call::decode<T>(text, Prefix); }
};

// The same, None (or omitted) read as none.
template <class T, const std::string_view& Prefix>
struct OptionalJsonRecord {
  using value = std::optional<std::string_view>;
  static constexpr std::string_view stub = "str | None";
  static Decoded<value> convert(PyObject* object, std::string_view name) {
    return python::OptionalStr::convert(object, name);
  }
  static constexpr value omitted(std::string_view text) { return python::OptionalStr::omitted(text); }
  static Decoded<std::optional<T>> decode(value text) {
    if (!text) return std::optional<T>();
    auto record = call::decode<T>(*text, Prefix);
    MORVA_TRY(record);
    return std::optional<T>(std::move(*record));
  }
};

// The caller a read runs for: optional, or required (although None still reads as no caller).
inline constexpr auto OPTIONAL_CALLER = python::arg<python::OptionalText>(
    "caller_occurrence_key_id",
    "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
    "unauthenticated, public cohorts only",
    "None");
inline constexpr auto CALLER =
    python::arg<python::OptionalText>(
        "caller_occurrence_key_id",
        "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows")
        .typed("str");

}  // namespace morva::persist::ffi::call
