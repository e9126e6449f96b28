// What the `Engine` methods share beyond their declarations (base/python/declare.hpp, which binds,
// converts and runs the alive check): the lines of their Raises texts, the decoding of their JSON
// arguments, the Python values of their results, and the run of one engine body on the engine's
// runtime with the interpreter lock released, its federation error turned into the exception.
//
// Invariants: a body receives copies of the engine's handles (or its directory) and owned
// arguments, never Python objects. A directory error becomes its Python exception through
// federation_error_to_py.
// Not here: the bodies (persist/engine/...), the error kinds (error_mapping.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/declare.hpp"
#include "base/python/failure.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/records/analytics/analytics_filters.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morva::persist::ffi::call {

using python::Failure;
using python::Outcome;

template <class T>
using Decoded = std::expected<T, Failure>;

template <class T>
using Result = federation::Result<T>;

// The lines of the `Engine` methods' Raises texts. Each room joins the ones its methods meet
// (python::raises_lines), in this order: argument types, the room's decoding and refusals, the
// store's failures, then the engine's state.
inline constexpr std::string_view RAISES_TYPE = "TypeError: an argument of the wrong type";
inline constexpr std::string_view RAISES_INT =
    "morva_persist.Refused (ValueError): \"invalid_argument\", an integer argument outside its field or "
    "the range its argument names (\"<name> must not be negative (got -1)\", \"<name> must be at least "
    "<min> (got <value>)\", \"<name> must be at most <max> (got <value>)\")";
inline constexpr std::string_view RAISES_FLOAT =
    "morva_persist.Refused (ValueError): \"invalid_argument\", \"<name> must be a finite number (got NaN)\"";
inline constexpr std::string_view RAISES_STATE =
    "EngineClosed: the engine was closed\n"
    "EngineUsedAcrossFork: the engine was opened before this process forked";
// A backend failure of each family, raised with its token; its note says why.
inline constexpr std::string_view RAISES_FEDERATION_BACKEND =
    "Transient, Permanent (RuntimeError): \"federation_backend\", the store failed (the note says why)";
inline constexpr std::string_view RAISES_BLOB_BACKEND =
    "Transient, Permanent (RuntimeError): \"blob_backend\", the store failed (the note says why)";
inline constexpr std::string_view RAISES_READ_BACKEND =
    "Transient, Permanent (RuntimeError): \"read_backend\", the store failed (the note says why)";
// A caller admission the directory could not be read for: no refusal of the caller.
inline constexpr std::string_view RAISES_ADMISSION_BACKEND =
    "Transient, Permanent (RuntimeError): \"caller admission resolution failed: ...\" when the directory "
    "could not be read to admit the caller";
// The refusals of the analytics reads.
inline constexpr std::string_view RAISES_READ_REFUSAL =
    "ValueError: Refused \"invalid_argument\" for a page size outside 1 to 10000 (\"limit must be at "
    "least 1 (got 0)\", \"limit must be at most 10000 (got 10001)\"), \"read_invalid_argument: ...; mend "
    "the argument named\" (a window that ends before it starts), \"read_invalid_cursor: ...\", "
    "\"read_scope_refused\" for a caller key the engine does not hold";
// A fault inside an operation (a row that does not read, a broken invariant).
inline constexpr std::string_view RAISES_FAULT = "LensQueryError: a fault inside the operation";
// A directory refusal in general: the rooms name their own tokens before it.
inline constexpr std::string_view RAISES_FEDERATION_REFUSAL =
    "Refused (ValueError): a directory refusal, \"federation_<kind>\" (the detail and what to do in the "
    "note) for the kinds a "
    "caller can mend, the bare token otherwise";
// A method whose record reads from a JSON argument.
inline constexpr std::string_view RAISES_JSON =
    "ValueError: \"<argument> JSON decode: <where>\", \"<argument> decode: ...\" for a JSON argument that "
    "does not read";

// What the edge's methods raise; the edge rooms join these with their own lines.
inline constexpr std::string_view RAISES_EDGE_FORK =
    "EngineUsedAcrossFork: called in a process forked after the edge started";
inline constexpr std::string_view RAISES_EDGE_SEND =
    "RuntimeError: \"<method>: destination unreachable: ...\" (\"reject <refusal>: ...\" when the receiver "
    "refused: its token, the key and what to do; then EdgeRefused, or EdgeTransient for a refusal a later "
    "send can pass, its token the refusal's: unknown_key, replay_detected, ...), \"<method>: transport "
    "error: ...\", \"<method>: config error: no transport configured\", \"<method>: verify error: ...\"";
inline constexpr std::string_view RAISES_EDGE_DIRECTORY =
    "RuntimeError: \"<method>: ...\" when the directory read failed (an EdgeError classed by its cause)";

// ---- argument decoding ----

// ValueError "<label>: {}" (for example "now_iso parse" or "since RFC3339") for a text that is not
// an RFC 3339 date-time.
[[nodiscard]] Decoded<Timestamp> instant(std::string_view text, std::string_view label,
                                         Rfc3339Reading reading);

// ---- counts ----

// The one refusal of a caller's wrong value in both modules (python::argument_refused): Refused
// "invalid_argument", the detail its text ("<name> must not be negative (got <value>)", ...).
// Each module's registration installs it.
[[nodiscard]] Failure argument_refusal(std::string detail);
void install_argument_refusal();

// The refusal of a negative count, limit or cursor, as argument_refusal: "<name> must not be
// negative (got <value>)".
[[nodiscard]] Failure negative_refused(std::string_view name, std::string_view value);

// A count, limit or cursor a host passes: a negative int is the caller's mistake, refused before
// anything runs (the integer kinds of base/python refuse out of their range the same way).
using Count64 = python::Count64;
using CountU64 = python::U64;
// The same, None (or omitted) read as none.
using OptionalCountU64 = python::OrNone<CountU64>;
// The page size of a listing or analytics read: outside 1 to LISTING_LIMIT_MAX it is refused at the
// call like any other wrong number, before the caller's admission.
using PageSize = python::Ranged<std::int64_t, 1, records::LISTING_LIMIT_MAX>;

// ---- JSON arguments ----

// `ValueError` "{prefix}{reader's text}": the prefix carries its own separator ("X JSON decode: ").
[[nodiscard]] Failure decode_error(std::string_view prefix, const json::ReadError& error);

// One record of type T from the whole text (only white space after it).
template <class T>
[[nodiscard]] Decoded<T> decode(std::string_view text, std::string_view prefix) {
  auto read = json::read_text<T>(text);
  if (!read) return std::unexpected(decode_error(prefix, read.error()));
  return std::move(*read);
}

// The same for a host's argument in a record form peers also send (a roster entry): a member the
// record does not name, at any depth, is refused (json::read_argument_text), as decode_error says.
template <class T>
[[nodiscard]] Decoded<T> decode_argument(std::string_view text, std::string_view prefix) {
  auto read = json::read_argument_text<T>(text);
  if (!read) return std::unexpected(decode_error(prefix, read.error()));
  return std::move(*read);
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

// Any JSON value.
[[nodiscard]] Decoded<json::Value> decode_value(std::string_view text, std::string_view prefix);

// ---- Python values of the results ----

// `ValueError` with `message` as the method's result.
[[nodiscard]] Outcome value_error(std::string message);

// A filter text that does not read: a member it does not name (an invalid argument of its reader)
// is the one refusal of a caller's mistake, Refused "invalid_argument"; any other failure a
// ValueError with the error's text.
[[nodiscard]] Outcome filter_refused(const records::federation::Error& error);

// The same for a payload whose reader's error has kinds (a BlobError): its invalid argument (a
// member the payload does not name) is Refused "invalid_argument", any other a ValueError.
template <class E>
[[nodiscard]] Outcome payload_refused(const E& error) {
  if (error.kind() == E::Kind::InvalidArgument) return python::fail(argument_refusal(error.text()));
  return value_error(error.message());
}
// A refusal (`Refused`, a ValueError) whose text stays the sentence `text`, with `token` as its
// attribute `token` and the text as its detail.
[[nodiscard]] Failure refused_text(std::string text, std::string_view token);

[[nodiscard]] Outcome as_none();
[[nodiscard]] Outcome as_bool(bool value);
[[nodiscard]] Outcome as_str(const std::string& text);
[[nodiscard]] Outcome as_optional_str(const std::optional<std::string>& text);
[[nodiscard]] Outcome as_u32(std::uint32_t value);
[[nodiscard]] Outcome as_u64(std::uint64_t value);
[[nodiscard]] Outcome as_bytes(ByteView bytes);

// The value as compact JSON text.
template <class T>
[[nodiscard]] Outcome as_json(const T& value) {
  return python::make_str(json::write_compact(value));
}

// A federation result as its Python value, or its error as the exception.
[[nodiscard]] Outcome deliver(Result<void> result);
[[nodiscard]] Outcome deliver(Result<std::string> result);
[[nodiscard]] Outcome deliver(Result<bool> result);
[[nodiscard]] Outcome deliver(Result<std::uint64_t> result);
[[nodiscard]] Outcome deliver(Result<std::optional<std::string>> result);

// A blob body's result as `convert` of its value (None for a void result), or its BlobError as the
// exception.
template <class T, class Convert>
[[nodiscard]] Outcome deliver_blob(Decoded<std::expected<T, records::BlobError>> result, Convert&& convert) {
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(blob_error_to_py(result->error()));
  if constexpr (std::is_void_v<T>) {
    return python::none();
  } else {
    return std::forward<Convert>(convert)(std::move(**result));
  }
}

// ---- running the body ----

// Runs `body(handles)` on the engine's runtime with the interpreter lock released; a bridge fault
// is the failure, the body's own result is returned as it is.
template <class Body>
[[nodiscard]] auto bridged(const PyEngine& engine, Body body)
    -> Decoded<std::invoke_result_t<Body&, const engine::EngineHandles&>> {
  engine::EngineHandles handles = engine.handles;
  std::shared_ptr<Runtime> runtime = handles.runtime;
  auto outcome = run_blocking(std::move(runtime), [&handles, &body] { return body(handles); });
  if (!outcome) return python::fail(std::move(outcome.error()));
  return std::move(*outcome);
}

// `bridged`, then `deliver`.
template <class Body>
[[nodiscard]] Outcome run(const PyEngine& engine, Body body) {
  auto result = bridged(engine, std::move(body));
  if (!result) return python::fail(std::move(result.error()));
  return deliver(std::move(*result));
}

// Runs `op(directory)` against the engine's directory; a directory error becomes its exception, a
// success goes through `convert` (not called for an operation without a value).
template <class Op, class Convert>
[[nodiscard]] Outcome run_on_directory(const PyEngine& engine, Op&& op, Convert&& convert) {
  auto result = bridged(engine, [&](const engine::EngineHandles& handles) {
    return std::forward<Op>(op)(engine::directory_of(handles.backend));
  });
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(federation_error_to_py(result->error()));
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*result)>::value_type>) {
    return python::none();
  } else {
    return std::forward<Convert>(convert)(std::move(**result));
  }
}

// Runs `work`; a C++ exception escaping it is logged and raised as LensQueryError
// "cpp_panic: {what}" instead of crossing into the interpreter.
[[nodiscard]] Outcome log_panic(std::string message);
template <class Work>
[[nodiscard]] Outcome catching_panics(Work&& work) {
  std::string message;
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "(opaque panic payload)";
  }
  return log_panic(std::move(message));
}

}  // namespace morva::persist::ffi::call
