// The `Engine` methods over trace counts, audit chains, override rates, drift and scoring factors:
// each binds its arguments, runs the alive check, decodes its JSON arguments (the method's own
// message prefix) and runs one read of persist/engine/drift through engine_call.hpp. A refused
// admission is a ValueError with its whole text; a read's QueryError goes through
// read_error_to_py (logged, raised by its kind token).
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/drift/chain_gaps.hpp"
#include "persist/engine/drift/override_rates.hpp"
#include "persist/engine/drift/score_reads.hpp"
#include "persist/engine/drift/trace_counts.hpp"
#include "persist/ffi/drift/scoring_factor_stream.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/error_mapping.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace drift = engine::drift;
using call::as_json;
using call::decode;
using call::Decoded;
using engine::EngineHandles;
using python::Outcome;
using records::TimeWindow;
using records::TraceFilter;

python::PyErrorValue read_failure_to_py(const engine::analytics::ReadFailure& failure) {
  if (const auto* refused = std::get_if<engine::analytics::AdmissionFailure>(&failure))
    return admission_failure_to_py(*refused);
  return read_error_to_py(std::get<store::QueryError>(failure));
}

Outcome as_i64(std::int64_t value) {
  python::Ref number = python::Ref::steal(PyLong_FromLongLong(value));
  if (!number) return python::fail(python::fetch_pending_error());
  return number;
}

// Runs `read(handles)` with the interpreter lock released and converts its value.
template <class Read, class Convert>
Outcome run_drift_read(const PyEngine& engine, Read read, Convert convert) {
  auto result = call::bridged(engine, std::move(read));
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(read_failure_to_py(result->error()));
  return convert(**result);
}

// ---- what the methods of this file raise ----

constexpr std::string_view DRIFT_DECODE =
    "ValueError: \"TraceFilter decode: ...\", \"TimeWindow decode: ...\", \"baseline TimeWindow decode: "
    "...\", "
    "\"comparison TimeWindow decode: ...\", \"agent_id_hashes decode: ...\"; a caller the analytics "
    "admission "
    "refuses (its message)";

constexpr std::string_view DRIFT_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DRIFT_DECODE, call::RAISES_READ_REFUSAL,
                         call::RAISES_READ_BACKEND, call::RAISES_ADMISSION_BACKEND, call::RAISES_STATE>;

constexpr python::Parameter COUNT_TRACES_ARGS[] = {
    {"filter_json", "str", "", "the trace filter, JSON object text"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method COUNT_TRACES{.class_name = "Engine",
                                      .name = "count_traces",
                                      .parameters = COUNT_TRACES_ARGS,
                                      .returns = "int",
                                      .summary = "Granular: count distinct trace_id matching filter.",
                                      .raises_doc = DRIFT_RAISES};
constexpr python::Parameter COUNT_OVERRIDES_ARGS[] = {
    {"filter_json", "str", "", "the trace filter, JSON object text"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method COUNT_OVERRIDES{
    .class_name = "Engine",
    .name = "count_overrides",
    .parameters = COUNT_OVERRIDES_ARGS,
    .returns = "int",
    .summary = "Granular: count traces where conscience overrode the action.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter COUNT_IDENTITY_ARGS[] = {
    {"filter_json", "str", "", "the trace filter, JSON object text"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method COUNT_IDENTITY{
    .class_name = "Engine",
    .name = "count_identity_changes",
    .parameters = COUNT_IDENTITY_ARGS,
    .returns = "int",
    .summary = "Granular: distinct agent names among the matching events, less one.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter AUDIT_CHAIN_ARGS[] = {
    {"filter_json", "str", "", "the trace filter, JSON object text"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method AUDIT_CHAIN{
    .class_name = "Engine",
    .name = "aggregate_audit_chain",
    .parameters = AUDIT_CHAIN_ARGS,
    .returns = "str",
    .summary = "Granular: audit-chain aggregate.\n\nReturns the JSON-encoded AuditChainAggregate.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter HASH_GAPS_ARGS[] = {
    {"agent_id_hash", "str", "", "the agent's id hash"},
    {"window_json", "str", "", "the time window, JSON object text"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method HASH_GAPS{
    .class_name = "Engine",
    .name = "hash_chain_gaps",
    .parameters = HASH_GAPS_ARGS,
    .returns = "str",
    .summary = "The breaks in one agent's audit sequence within a window, as a JSON array of HashChainGap.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter OVERRIDE_RATES_ARGS[] = {
    {"deployment_domain", "str", "", "the deployment domain"},
    {"window_json", "str", "", "the time window, JSON object text"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method OVERRIDE_RATES{
    .class_name = "Engine",
    .name = "conscience_override_rates",
    .parameters = OVERRIDE_RATES_ARGS,
    .returns = "str",
    .summary =
        "Per-agent conscience-override rates within a deployment domain, as a JSON array of OverrideRateRow.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter TEMPORAL_DRIFT_ARGS[] = {
    {"agent_id_hash", "str", "", "the agent's id hash"},
    {"baseline_json", "str", "", "the baseline time window, JSON object text"},
    {"comparison_json", "str", "", "the compared time window, JSON object text"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method TEMPORAL_DRIFT{
    .class_name = "Engine",
    .name = "temporal_drift",
    .parameters = TEMPORAL_DRIFT_ARGS,
    .returns = "str",
    .summary = "One agent's score drift between two windows, as a JSON array of TemporalDriftRow.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter SCORING_ARGS[] = {
    {"agent_id_hash", "str", "", "the agent's id hash"},
    {"window_json", "str", "", "the time window, JSON object text"},
    {"baseline_window_json", "str | None", "None",
     "a baseline time window to compare with, JSON object text; None: none"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method SCORING{.class_name = "Engine",
                                 .name = "aggregate_scoring_factors",
                                 .parameters = SCORING_ARGS,
                                 .returns = "str",
                                 .summary = "One agent's scoring-factor aggregate as JSON.",
                                 .raises_doc = DRIFT_RAISES};
constexpr python::Parameter SCORING_BATCH_ARGS[] = {
    {"agent_id_hashes_json", "str", "", "the agents' id hashes, a JSON array of texts"},
    {"window_json", "str", "", "the time window, JSON object text"},
    {"baseline_window_json", "str | None", "None",
     "a baseline time window to compare with, JSON object text; None: none"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method SCORING_BATCH{
    .class_name = "Engine",
    .name = "aggregate_scoring_factors_batch",
    .parameters = SCORING_BATCH_ARGS,
    .returns = "str",
    .summary = "The scoring-factor aggregates of a list of agents, as a JSON array in list order.",
    .raises_doc = DRIFT_RAISES};
constexpr python::Parameter SCORING_STREAM_ARGS[] = {
    {"agent_id_hashes_json", "str", "", "the agents' id hashes, a JSON array of texts"},
    {"window_json", "str", "", "the time window, JSON object text"},
    {"baseline_window_json", "str | None", "None",
     "a baseline time window to compare with, JSON object text; None: none"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method SCORING_STREAM{
    .class_name = "Engine",
    .name = "aggregate_scoring_factors_stream",
    .parameters = SCORING_STREAM_ARGS,
    .returns = "str",
    .summary = "The scoring-factor aggregates of a list of agents as a ScoringFactorStream.",
    .raises_doc = DRIFT_RAISES};

// (filter_json, caller): binding, alive check, then the filter.
struct FilterArgs {
  const PyEngine* engine = nullptr;
  TraceFilter filter;
  std::optional<std::string> caller;
};
Decoded<FilterArgs> filter_args(const python::Method& s, PyObject* self, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(s, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto text = slots->get<&call::text>("filter_json");
  MORVA_TRY(text);
  auto caller = slots->get<&call::optional_text>("caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto filter = decode<TraceFilter>(*text, "TraceFilter decode: ");
  MORVA_TRY(filter);
  return FilterArgs{*engine, std::move(*filter), std::move(*caller)};
}

template <const python::Method& S, drift::TraceCount What>
Outcome count_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = filter_args(S, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(
      *a->engine,
      [&](const EngineHandles& h) { return drift::count_trace_rows(h, What, a->filter, a->caller); }, as_i64);
}

Outcome audit_chain_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = filter_args(AUDIT_CHAIN, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(
      *a->engine,
      [&](const EngineHandles& h) { return drift::aggregate_audit_chain(h, a->filter, a->caller); },
      as_json<store::AuditChainAggregate>);
}

// (text, window_json, caller), all required: binding, alive check, then the window.
struct WindowArgs {
  const PyEngine* engine = nullptr;
  std::string text;
  TimeWindow window;
  std::optional<std::string> caller;
};
Decoded<WindowArgs> window_args(const python::Method& s, PyObject* self, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(s, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto first = slots->get<&call::text>(s.parameters.front().name);
  MORVA_TRY(first);
  auto window_text = slots->get<&call::text>("window_json");
  MORVA_TRY(window_text);
  auto caller = slots->get<&call::optional_text>("caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto window = decode<TimeWindow>(*window_text, "TimeWindow decode: ");
  MORVA_TRY(window);
  return WindowArgs{*engine, std::move(*first), std::move(*window), std::move(*caller)};
}

Outcome hash_gaps_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = window_args(HASH_GAPS, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(
      *a->engine,
      [&](const EngineHandles& h) { return drift::hash_chain_gaps(h, a->text, a->window, a->caller); },
      as_json<std::vector<store::HashChainGap>>);
}

Outcome override_rates_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = window_args(OVERRIDE_RATES, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(
      *a->engine,
      [&](const EngineHandles& h) {
        return drift::conscience_override_rates(h, a->text, a->window, a->caller);
      },
      as_json<std::vector<store::OverrideRateRow>>);
}

Outcome temporal_drift_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(TEMPORAL_DRIFT, args, nargs, kwnames);
  if (!bound) return python::fail(std::move(bound.error()));
  auto agent = bound->get<&call::text>("agent_id_hash");
  if (!agent) return python::fail(std::move(agent.error()));
  auto baseline_text = bound->get<&python::extract_string_arg>("baseline_json");
  if (!baseline_text) return python::fail(std::move(baseline_text.error()));
  auto comparison_text = bound->get<&python::extract_string_arg>("comparison_json");
  if (!comparison_text) return python::fail(std::move(comparison_text.error()));
  // Declared str, but None is taken as no caller.
  auto caller = bound->get<&call::optional_text>("caller_occurrence_key_id");
  if (!caller) return python::fail(std::move(caller.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto baseline = decode<TimeWindow>(*baseline_text, "baseline TimeWindow decode: ");
  if (!baseline) return python::fail(std::move(baseline.error()));
  auto comparison = decode<TimeWindow>(*comparison_text, "comparison TimeWindow decode: ");
  if (!comparison) return python::fail(std::move(comparison.error()));
  return run_drift_read(
      **engine,
      [&](const EngineHandles& h) {
        return drift::temporal_drift(h, *agent, *baseline, *comparison, *caller);
      },
      as_json<std::vector<store::TemporalDriftRow>>);
}

// (agents, window_json, baseline_window_json=None, caller=None): binding, alive check, then the
// agent list (when `single` is false), the window and the baseline, in this order.
struct ScoringArgs {
  const PyEngine* engine = nullptr;
  std::vector<std::string> agents;
  TimeWindow window;
  std::optional<TimeWindow> baseline;
  std::optional<std::string> caller;
};
Decoded<ScoringArgs> scoring_args(const python::Method& s, bool single, PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(s, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto first = slots->get<&call::text>(s.parameters.front().name);
  MORVA_TRY(first);
  auto window_text = slots->get<&call::text>("window_json");
  MORVA_TRY(window_text);
  auto baseline_text = slots->get<&call::optional_text>("baseline_window_json");
  MORVA_TRY(baseline_text);
  auto caller = slots->get<&call::optional_text>("caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  ScoringArgs out{*engine, {}, {}, {}, std::move(*caller)};
  if (single) {
    out.agents.push_back(std::move(*first));
  } else {
    auto agents = decode<std::vector<std::string>>(*first, "agent_id_hashes decode: ");
    MORVA_TRY(agents);
    out.agents = std::move(*agents);
  }
  auto window = decode<TimeWindow>(*window_text, "TimeWindow decode: ");
  MORVA_TRY(window);
  out.window = std::move(*window);
  if (*baseline_text) {
    auto baseline = decode<TimeWindow>(**baseline_text, "baseline TimeWindow decode: ");
    MORVA_TRY(baseline);
    out.baseline = std::move(*baseline);
  }
  return out;
}

auto scoring_read(const ScoringArgs& a) {
  return [&a](const EngineHandles& h) {
    return drift::aggregate_scoring_factors(h, a.agents, a.window, a.baseline, a.caller);
  };
}

Outcome scoring_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = scoring_args(SCORING, true, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(
      *a->engine, scoring_read(*a),
      [](const std::vector<store::ScoringFactorAggregate>& list) { return as_json(list.front()); });
}

Outcome scoring_batch_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = scoring_args(SCORING_BATCH, false, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(*a->engine, scoring_read(*a), as_json<std::vector<store::ScoringFactorAggregate>>);
}

Outcome scoring_stream_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = scoring_args(SCORING_STREAM, false, self, args, nargs, kwnames);
  if (!a) return python::fail(std::move(a.error()));
  return run_drift_read(
      *a->engine, scoring_read(*a), [](const std::vector<store::ScoringFactorAggregate>& list) {
        auto walked = drift::walk_scoring_stream(list);
        return new_scoring_factor_stream_object(
            ScoringFactorStreamValue{std::move(walked.items), json::write_compact(walked.summary), 0});
      });
}

}  // namespace

std::vector<PyMethodDef> drift_scoring_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&count_body<COUNT_TRACES, drift::TraceCount::traces>>(COUNT_TRACES),
      fastcall_method<&count_body<COUNT_OVERRIDES, drift::TraceCount::overrides>>(COUNT_OVERRIDES),
      fastcall_method<&count_body<COUNT_IDENTITY, drift::TraceCount::identity_changes>>(COUNT_IDENTITY),
      fastcall_method<&audit_chain_body>(AUDIT_CHAIN),
      fastcall_method<&hash_gaps_body>(HASH_GAPS),
      fastcall_method<&override_rates_body>(OVERRIDE_RATES),
      fastcall_method<&temporal_drift_body>(TEMPORAL_DRIFT),
      fastcall_method<&scoring_body>(SCORING),
      fastcall_method<&scoring_batch_body>(SCORING_BATCH),
      fastcall_method<&scoring_stream_body>(SCORING_STREAM),
  };
}

}  // namespace morva::persist::ffi
