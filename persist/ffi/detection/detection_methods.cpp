// The `Engine` methods over detection events, edge detection events and calibration bundles:
// argument conversion, the alive check, the JSON decoding of the argument, then one operation of
// persist/engine/detection on the engine's runtime with the interpreter lock released. A refused
// signature is logged and raised as ValueError with its token; a store error goes through
// derived_error_to_py; results are compact JSON text.
#include "base/log.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/engine/detection/calibration_bundles.hpp"
#include "persist/engine/detection/detection_events.hpp"
#include "persist/engine/detection/edge_detection_events.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/error_mapping.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

using call::Decoded;
using engine::detection::DerivedResult;
using engine::detection::SignedPutError;
using engine::detection::SignedPutResult;
using engine::detection::VerifyRefusal;
using python::Outcome;
using python::PyErrorValue;

// Turns a decode result into one the Python layer can raise. The order of the two tests matters:
// an unknown field is also a failed read, so the general test placed first would swallow it. The
// choice rests on the wording of the decoder's message, so a change to "unknown field `" there
// would silently move such errors to the json_decode branch.
template <class T>
Decoded<T> decoded(std::expected<T, records::TraceRowError> read) {
  // A filter member the record does not read (json::UnknownMembers::refused) is the caller's mistake.
  if (!read && read.error().detail().find("unknown field `") != std::string::npos)
    return std::unexpected(call::argument_refusal(read.error().detail()));
  if (!read) return std::unexpected(call::refused_text(read.error().detail(), "json_decode"));
  return std::move(*read);
}

// Maps the two kinds of failed put to their Python error. A VerifyRefusal keeps its token, the
// part a caller can match on. Anything else is taken to be a store::DerivedError: std::get throws
// std::bad_variant_access for another alternative, so a new kind of SignedPutError needs its own
// branch before the last line.
Outcome refused(std::string_view operation, const SignedPutError& error) {
  if (const auto* verify = std::get_if<VerifyRefusal>(&error)) {
    // Raised to the caller, so not the operator's to act on.
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Debug,
                   fmt::format("{}: hybrid verify rejected", operation),
                   {{"error", verify->text}, {"kind", verify->token}});
    return python::fail(mapped_error_to_py(refusal(ErrorClass::Refused, verify->token, verify->text)));
  }
  return python::fail(derived_error_to_py(std::get<store::DerivedError>(error)));
}

// Runs a put and sorts its outcome from the outside in. The result is an expected within an
// expected: the outer error means that the bridged call itself failed and is already in a form to
// raise, the inner one is the operation's own SignedPutError. The inner one may be read only after
// the outer test has passed.
template <class Body>
Outcome run_put(const PyEngine& engine, std::string_view operation, Body body) {
  auto result = call::bridged(engine, std::move(body));
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return refused(operation, result->error());
  return python::none();
}

// A read's records as one compact JSON text (or None for an absent one).
template <class Body, class Write>
Outcome run_detection_read(const PyEngine& engine, Body body, Write write) {
  auto result = call::bridged(engine, std::move(body));
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(derived_error_to_py(result->error()));
  // The first star opens the bridged result, the second the operation's. write gets a reference
  // into result, so it must build its Python object before this returns. It runs after bridged
  // because making a Python str needs the interpreter lock, which the operation runs without.
  return write(**result);
}

// ---- what the methods of this file raise ----

constexpr std::string_view DETECTION_WRITE =
    "ValueError: \"DetectionEvent JSON decode: ...\" (or the bundle's) for a record that does not read; a "
    "verify refusal by its token (\"verify_unknown_key\", \"verify_hybrid_crypto\", ...); "
    "\"derived_conflict: ...\" for an id stored with other content, \"derived_invalid_argument: ...\"";
constexpr std::string_view DETECTION_READ =
    "ValueError: \"EventFilter JSON decode: ...\"; \"derived_invalid_argument: ...\", "
    "\"derived_calibration_version_not_found\"";
constexpr std::string_view DERIVED_FAILURE =
    "RuntimeError: \"derived_not_implemented\"; \"derived_backend\", the store failed (also Transient or "
    "Permanent, the note says why)";

constexpr std::string_view DETECTION_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, DETECTION_WRITE, DERIVED_FAILURE, call::RAISES_STATE>;
// One text serves all the reads, so it also lists errors that a given read does not raise.
// RAISES_INT is here and not in the write text because by_version is the one method below with an
// integer argument.
constexpr std::string_view DETECTION_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DETECTION_READ, DERIVED_FAILURE,
                         call::RAISES_STATE>;

// The arguments declared in a signature must agree in order and type with the handler that def
// pairs it with below: Str arrives as std::string_view, OptionalStr as
// std::optional<std::string_view> and I32 as std::int32_t. Changing one side means changing the
// other.
constexpr python::Signature PUT_EVENT{
    python::Method{
        .class_name = "Engine",
        .name = "put_detection_event",
        .returns = "None",
        .summary =
            "Admit a signed DetectionEvent (JSON): its hybrid signature is verified against the directory "
            "key "
            "and\ncanonical_bytes must be the signed form of its members; a repeat with the same bytes is a "
            "no-op.",
        .raises_doc = DETECTION_WRITE_RAISES},
    python::arg<python::Str>("event_json", "the signed detection event, JSON object text")};
constexpr python::Signature PUT_EDGE{
    python::Method{.class_name = "Engine",
                   .name = "put_edge_detection_event",
                   .returns = "None",
                   .summary = "Store an EdgeDetectionEvent (JSON) once under its detection_id; "
                              "signature_verified is the engine's "
                              "own\ncheck of the signature, whatever the event says.",
                   .raises_doc = DETECTION_WRITE_RAISES},
    python::arg<python::Str>("event_json", "the edge detection event, JSON object text")};
constexpr python::Signature GET_EVENTS{
    python::Method{
        .class_name = "Engine",
        .name = "get_detection_events",
        .returns = "str",
        .summary =
            "filter_json: a JSON-encoded EventFilter {trace_id, detector, since}, any of them null or "
            "absent, or "
            "None.\nReturns a JSON array string of DetectionEvent objects ordered by ts DESC (at most 1000).",
        .raises_doc = DETECTION_READ_RAISES},
    python::arg<python::OptionalStr>("filter_json",
                                     "the event filter, JSON object text {trace_id, detector, since}, each "
                                     "null or absent for no restriction")};
constexpr python::Signature GET_EDGE{
    python::Method{.class_name = "Engine",
                   .name = "get_edge_detection_events",
                   .returns = "str",
                   .summary = "filter_json: a JSON-encoded EdgeEventFilter {tenant_id, peer_key_id, "
                              "event_type, recorded_after, "
                              "limit}\nor None. Returns a JSON array string of EdgeDetectionEvent objects.",
                   .raises_doc = DETECTION_READ_RAISES},
    python::arg<python::OptionalStr>("filter_json",
                                     "the edge event filter, JSON object text {tenant_id, peer_key_id, "
                                     "event_type, recorded_after, limit}")};
constexpr python::Signature PUT_BUNDLE{
    python::Method{
        .class_name = "Engine",
        .name = "put_calibration_bundle",
        .returns = "None",
        .summary = "Admit a signed CalibrationBundle (JSON); a current one becomes the only current bundle.",
        .raises_doc = DETECTION_WRITE_RAISES},
    python::arg<python::Str>("bundle_json", "the signed calibration bundle, JSON object text")};
constexpr python::Signature BY_VERSION{
    python::Method{.class_name = "Engine",
                   .name = "get_calibration_bundle_by_version",
                   .returns = "None",
                   .summary = "The CalibrationBundle of that version as JSON text, or None.",
                   .raises_doc = DETECTION_READ_RAISES},
    python::arg<python::I32>("version", "the bundle version wanted")};

// Decoding comes first, so text that does not read is refused before the operation starts. event
// lives in this frame and the body refers to it, which holds because run_put returns only with the
// outcome in hand. The operation's result passes through unchanged, so a failed signature reaches
// refused with its token.
Outcome put_event(const PyEngine& engine, std::string_view event_json) {
  auto event = decoded(records::decode_detection_event_json(event_json));
  if (!event) return python::fail(std::move(event.error()));
  return run_put(engine, "put_detection_event", [&event](const engine::EngineHandles& h) {
    return engine::detection::put_detection_event(h.backend, *event);
  });
}

Outcome put_edge(const PyEngine& engine, std::string_view event_json) {
  auto event = decoded(records::decode_edge_detection_event_json(event_json));
  if (!event) return python::fail(std::move(event.error()));
  return run_put(engine, "put_edge_detection_event", [&event](const engine::EngineHandles& h) {
    // This operation's error is a store error and not a verify refusal, so it is wrapped by hand
    // to fit run_put. A failure here therefore takes the last line of refused, and a success
    // carries no value on.
    auto stored = engine::detection::put_edge_detection_event(h.backend, *event);
    if (!stored) return SignedPutResult<void>(std::unexpected(SignedPutError(std::move(stored.error()))));
    return SignedPutResult<void>();
  });
}

Outcome get_events(const PyEngine& engine, std::optional<std::string_view> filter_json) {
  // A default filter stands for None and reaches the same engine call as a decoded one. An empty
  // string is not None: it goes to the decoder like other text, and a decode failure returns
  // before the store is read.
  records::EventFilterJson filter;
  if (filter_json) {
    auto read = decoded(records::decode_event_filter_json(*filter_json));
    if (!read) return python::fail(std::move(read.error()));
    filter = std::move(*read);
  }
  return run_detection_read(
      engine,
      [&filter](const engine::EngineHandles& h) {
        return engine::detection::get_detection_events(h.backend, filter);
      },
      [](const std::vector<records::DetectionEvent>& events) {
        // No matching event gives the text [] and not None, so a caller can parse the result
        // without a check.
        return python::make_str(json::write_compact(events));
      });
}

Outcome get_edge(const PyEngine& engine, std::optional<std::string_view> filter_json) {
  records::EdgeEventFilterJson filter;
  if (filter_json) {
    auto read = decoded(records::decode_edge_event_filter_json(*filter_json));
    if (!read) return python::fail(std::move(read.error()));
    filter = std::move(*read);
  }
  return run_detection_read(
      engine,
      [&filter](const engine::EngineHandles& h) {
        return engine::detection::get_edge_detection_events(h.backend, filter);
      },
      [](const std::vector<records::EdgeDetectionEvent>& events) {
        return python::make_str(json::write_compact(events));
      });
}

Outcome put_bundle(const PyEngine& engine, std::string_view bundle_json) {
  auto bundle = decoded(records::decode_calibration_bundle_json(bundle_json));
  if (!bundle) return python::fail(std::move(bundle.error()));
  return run_put(engine, "put_calibration_bundle", [&bundle](const engine::EngineHandles& h) {
    return engine::detection::put_calibration_bundle(h.backend, *bundle);
  });
}

// The write step shared by both bundle reads. An absent bundle is a normal answer and becomes
// None; a store error has already been turned into a Python error by run_detection_read.
Outcome bundle_text(const std::optional<records::CalibrationBundle>& bundle) {
  if (!bundle) return python::none();
  return python::make_str(json::write_compact(*bundle));
}

// Takes the raw self because it is registered through noargs_method, while the handlers registered
// through def receive a PyEngine. It therefore has to make the alive check itself, before the
// engine is used.
Outcome current_bundle(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_detection_read(
      **engine,
      [](const engine::EngineHandles& h) {
        return engine::detection::get_current_calibration_bundle(h.backend);
      },
      bundle_text);
}

// version is captured by value, so the body refers to nothing in this frame. The number goes to
// the engine as given.
Outcome by_version(const PyEngine& engine, std::int32_t version) {
  return run_detection_read(
      engine,
      [version](const engine::EngineHandles& h) {
        return engine::detection::get_calibration_bundle_by_version(h.backend, version);
      },
      bundle_text);
}

}  // namespace

constexpr python::Method GET_CURRENT_CALIBRATION_BUNDLE_METHOD{
    .class_name = "Engine",
    .name = "get_current_calibration_bundle",
    .parameters = {},
    .returns = "str | None",
    .summary = "The current CalibrationBundle as JSON text, or None.",
    .raises_doc = DETECTION_READ_RAISES};

// Pairs each signature with its handler at compile time, yet a swap between handlers with the same
// argument types would still build: put_event and put_edge both take one string. CPython method
// tables end with a zeroed entry and this list has none, so the code that builds the table has to
// supply it. The table must also live as long as the type, because method objects point into it.
std::vector<PyMethodDef> detection_methods() {
  return {
      python::def<PUT_EVENT, &put_event>(),
      python::def<PUT_EDGE, &put_edge>(),
      python::def<GET_EVENTS, &get_events>(),
      python::def<GET_EDGE, &get_edge>(),
      python::def<PUT_BUNDLE, &put_bundle>(),
      python::noargs_method<&current_bundle>(GET_CURRENT_CALIBRATION_BUNDLE_METHOD),
      python::def<BY_VERSION, &by_version>(),
  };
}

}  // namespace morva::persist::ffi
