// The `Engine` methods over detection events, edge detection events and calibration bundles:
// argument conversion, the alive check, the JSON decoding of the argument, then one operation of
// persist/engine/detection on the engine's runtime with the interpreter lock released. A refused
// signature is logged and raised as ValueError with its token; a store error goes through
// derived_error_to_py; results are compact JSON text.
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/engine/detection/calibration_bundles.hpp"
#include "persist/engine/detection/detection_events.hpp"
#include "persist/engine/detection/edge_detection_events.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"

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

// The one text argument (or None where `optional`), then the alive check.
struct Args {
  std::optional<std::string> text;
  const PyEngine* engine = nullptr;
};

Decoded<Args> args_of(const python::Method& signature, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, bool optional) {
  auto slots = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(slots);
  Args out;
  if (optional) {
    auto text = slots->get<&call::optional_text>(signature.parameters.front().name);
    MORVA_TRY(text);
    out.text = std::move(*text);
  } else {
    auto text = slots->get<&call::text>(signature.parameters.front().name);
    MORVA_TRY(text);
    out.text = std::move(*text);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  out.engine = *engine;
  return out;
}

template <class T>
Decoded<T> decoded(std::expected<T, records::TraceRowError> read) {
  if (!read) return std::unexpected(python::Failure(PyErrorValue::value_error(read.error().detail())));
  return std::move(*read);
}

Outcome refused(std::string_view operation, const SignedPutError& error) {
  if (const auto* refusal = std::get_if<VerifyRefusal>(&error)) {
    if (refusal->token != "hybrid_verify_strict_required")
      log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn,
                     fmt::format("{}: hybrid verify rejected", operation),
                     {{"error", refusal->text}, {"kind", refusal->token}});
    return python::fail(PyErrorValue::value_error(refusal->token));
  }
  return python::fail(derived_error_to_py(std::get<store::DerivedError>(error)));
}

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
constexpr std::string_view DETECTION_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DETECTION_READ, DERIVED_FAILURE,
                         call::RAISES_STATE>;

constexpr python::Parameter PUT_EVENT_ARGS[] = {
    {"event_json", "str", "", "the signed detection event, JSON object text"}};
constexpr python::Method PUT_EVENT{
    .class_name = "Engine",
    .name = "put_detection_event",
    .parameters = PUT_EVENT_ARGS,
    .returns = "None",
    .summary =
        "Admit a signed DetectionEvent (JSON): its hybrid signature is verified against the directory key "
        "and\ncanonical_bytes must be the signed form of its members; a repeat with the same bytes is a "
        "no-op.",
    .raises_doc = DETECTION_WRITE_RAISES};
constexpr python::Parameter PUT_EDGE_ARGS[] = {
    {"event_json", "str", "", "the edge detection event, JSON object text"}};
constexpr python::Method PUT_EDGE{
    .class_name = "Engine",
    .name = "put_edge_detection_event",
    .parameters = PUT_EDGE_ARGS,
    .returns = "None",
    .summary =
        "Store an EdgeDetectionEvent (JSON) once under its detection_id; signature_verified is the engine's "
        "own\ncheck of the signature, whatever the event says.",
    .raises_doc = DETECTION_WRITE_RAISES};
constexpr python::Parameter GET_EVENTS_ARGS[] = {{"filter_json", "str | None", "",
                                                  "the event filter, JSON object text {trace_id, detector, "
                                                  "since}, each null or absent for no restriction"}};
constexpr python::Method GET_EVENTS{
    .class_name = "Engine",
    .name = "get_detection_events",
    .parameters = GET_EVENTS_ARGS,
    .returns = "str",
    .summary =
        "filter_json: a JSON-encoded EventFilter {trace_id, detector, since}, any of them null or absent, or "
        "None.\nReturns a JSON array string of DetectionEvent objects ordered by ts DESC (at most 1000).",
    .raises_doc = DETECTION_READ_RAISES};
constexpr python::Parameter GET_EDGE_ARGS[] = {
    {"filter_json", "str | None", "",
     "the edge event filter, JSON object text {tenant_id, peer_key_id, event_type, recorded_after, limit}"}};
constexpr python::Method GET_EDGE{
    .class_name = "Engine",
    .name = "get_edge_detection_events",
    .parameters = GET_EDGE_ARGS,
    .returns = "str",
    .summary =
        "filter_json: a JSON-encoded EdgeEventFilter {tenant_id, peer_key_id, event_type, recorded_after, "
        "limit}\nor None. Returns a JSON array string of EdgeDetectionEvent objects.",
    .raises_doc = DETECTION_READ_RAISES};
constexpr python::Parameter PUT_BUNDLE_ARGS[] = {
    {"bundle_json", "str", "", "the signed calibration bundle, JSON object text"}};
constexpr python::Method PUT_BUNDLE{
    .class_name = "Engine",
    .name = "put_calibration_bundle",
    .parameters = PUT_BUNDLE_ARGS,
    .returns = "None",
    .summary = "Admit a signed CalibrationBundle (JSON); a current one becomes the only current bundle.",
    .raises_doc = DETECTION_WRITE_RAISES};
constexpr python::Parameter BY_VERSION_ARGS[] = {{"version", "int", "", "the bundle version wanted"}};
constexpr python::Method BY_VERSION{.class_name = "Engine",
                                    .name = "get_calibration_bundle_by_version",
                                    .parameters = BY_VERSION_ARGS,
                                    .returns = "None",
                                    .summary = "The CalibrationBundle of that version as JSON text, or None.",
                                    .raises_doc = DETECTION_READ_RAISES};

Outcome put_event_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = args_of(PUT_EVENT, self, args, nargs, kwnames, false);
  if (!a) return python::fail(std::move(a.error()));
  auto event = decoded(records::decode_detection_event_json(*a->text));
  if (!event) return python::fail(std::move(event.error()));
  return run_put(*a->engine, "put_detection_event", [&event](const engine::EngineHandles& h) {
    return engine::detection::put_detection_event(h.backend, *event);
  });
}

Outcome put_edge_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = args_of(PUT_EDGE, self, args, nargs, kwnames, false);
  if (!a) return python::fail(std::move(a.error()));
  auto event = decoded(records::decode_edge_detection_event_json(*a->text));
  if (!event) return python::fail(std::move(event.error()));
  return run_put(*a->engine, "put_edge_detection_event", [&event](const engine::EngineHandles& h) {
    auto stored = engine::detection::put_edge_detection_event(h.backend, *event);
    if (!stored) return SignedPutResult<void>(std::unexpected(SignedPutError(std::move(stored.error()))));
    return SignedPutResult<void>();
  });
}

Outcome get_events_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = args_of(GET_EVENTS, self, args, nargs, kwnames, true);
  if (!a) return python::fail(std::move(a.error()));
  records::EventFilterJson filter;
  if (a->text) {
    auto read = decoded(records::decode_event_filter_json(*a->text));
    if (!read) return python::fail(std::move(read.error()));
    filter = std::move(*read);
  }
  return run_detection_read(
      *a->engine,
      [&filter](const engine::EngineHandles& h) {
        return engine::detection::get_detection_events(h.backend, filter);
      },
      [](const std::vector<records::DetectionEvent>& events) {
        return python::make_str(json::write_compact(events));
      });
}

Outcome get_edge_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = args_of(GET_EDGE, self, args, nargs, kwnames, true);
  if (!a) return python::fail(std::move(a.error()));
  records::EdgeEventFilterJson filter;
  if (a->text) {
    auto read = decoded(records::decode_edge_event_filter_json(*a->text));
    if (!read) return python::fail(std::move(read.error()));
    filter = std::move(*read);
  }
  return run_detection_read(
      *a->engine,
      [&filter](const engine::EngineHandles& h) {
        return engine::detection::get_edge_detection_events(h.backend, filter);
      },
      [](const std::vector<records::EdgeDetectionEvent>& events) {
        return python::make_str(json::write_compact(events));
      });
}

Outcome put_bundle_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = args_of(PUT_BUNDLE, self, args, nargs, kwnames, false);
  if (!a) return python::fail(std::move(a.error()));
  auto bundle = decoded(records::decode_calibration_bundle_json(*a->text));
  if (!bundle) return python::fail(std::move(bundle.error()));
  return run_put(*a->engine, "put_calibration_bundle", [&bundle](const engine::EngineHandles& h) {
    return engine::detection::put_calibration_bundle(h.backend, *bundle);
  });
}

Outcome bundle_text(const std::optional<records::CalibrationBundle>& bundle) {
  if (!bundle) return python::none();
  return python::make_str(json::write_compact(*bundle));
}

Outcome current_bundle_body(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_detection_read(
      **engine,
      [](const engine::EngineHandles& h) {
        return engine::detection::get_current_calibration_bundle(h.backend);
      },
      bundle_text);
}

Outcome by_version_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(BY_VERSION, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto version = slots->get<&python::extract_i32_arg>("version");
  if (!version) return python::fail(std::move(version.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_detection_read(
      **engine,
      [v = *version](const engine::EngineHandles& h) {
        return engine::detection::get_calibration_bundle_by_version(h.backend, v);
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

std::vector<PyMethodDef> detection_methods() {
  return {
      python::fastcall_method<&put_event_body>(PUT_EVENT),
      python::fastcall_method<&put_edge_body>(PUT_EDGE),
      python::fastcall_method<&get_events_body>(GET_EVENTS),
      python::fastcall_method<&get_edge_body>(GET_EDGE),
      python::fastcall_method<&put_bundle_body>(PUT_BUNDLE),
      python::noargs_method<&current_bundle_body>(GET_CURRENT_CALIBRATION_BUNDLE_METHOD),
      python::fastcall_method<&by_version_body>(BY_VERSION),
  };
}

}  // namespace morva::persist::ffi
