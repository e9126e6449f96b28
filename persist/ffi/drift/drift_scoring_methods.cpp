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
using call::FILTER_CALLER_PARAMS;
using engine::EngineHandles;
using python::Outcome;
using python::Signature;
using records::TimeWindow;
using records::TraceFilter;

python::PyErrorValue read_failure_to_py(const engine::analytics::ReadFailure& failure) {
  if (const auto* refused = std::get_if<engine::analytics::AdmissionFailure>(&failure))
    return python::PyErrorValue::value_error(refused->message);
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

#define MORVA_DRIFT_PARAMS(NAME, ...) constexpr std::string_view NAME##_PARAMS[] = {__VA_ARGS__}
#define MORVA_DRIFT_DOC(SIGNATURE, TEXT) SIGNATURE "\n--\n\n" TEXT

MORVA_DRIFT_PARAMS(GAPS, "agent_id_hash", "window_json", "caller_occurrence_key_id");
MORVA_DRIFT_PARAMS(RATES, "deployment_domain", "window_json", "caller_occurrence_key_id");
MORVA_DRIFT_PARAMS(DRIFT, "agent_id_hash", "baseline_json", "comparison_json", "caller_occurrence_key_id");
MORVA_DRIFT_PARAMS(SCORING, "agent_id_hash", "window_json", "baseline_window_json",
                   "caller_occurrence_key_id");
MORVA_DRIFT_PARAMS(BATCH, "agent_id_hashes_json", "window_json", "baseline_window_json",
                   "caller_occurrence_key_id");
#undef MORVA_DRIFT_PARAMS

constexpr Signature COUNT_TRACES{"Engine", "count_traces", FILTER_CALLER_PARAMS, 1};
constexpr Signature COUNT_OVERRIDES{"Engine", "count_overrides", FILTER_CALLER_PARAMS, 1};
constexpr Signature COUNT_IDENTITY{"Engine", "count_identity_changes", FILTER_CALLER_PARAMS, 1};
constexpr Signature AUDIT_CHAIN{"Engine", "aggregate_audit_chain", FILTER_CALLER_PARAMS, 1};
constexpr Signature HASH_GAPS{"Engine", "hash_chain_gaps", GAPS_PARAMS, 3};
constexpr Signature OVERRIDE_RATES{"Engine", "conscience_override_rates", RATES_PARAMS, 3};
constexpr Signature TEMPORAL_DRIFT{"Engine", "temporal_drift", DRIFT_PARAMS, 4};
constexpr Signature SCORING{"Engine", "aggregate_scoring_factors", SCORING_PARAMS, 2};
constexpr Signature SCORING_BATCH{"Engine", "aggregate_scoring_factors_batch", BATCH_PARAMS, 2};
constexpr Signature SCORING_STREAM{"Engine", "aggregate_scoring_factors_stream", BATCH_PARAMS, 2};

// (filter_json, caller): binding, alive check, then the filter.
struct FilterArgs {
  const PyEngine* engine = nullptr;
  TraceFilter filter;
  std::optional<std::string> caller;
};
Decoded<FilterArgs> filter_args(const Signature& s, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  auto slots = call::bind<2>(s, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto text = call::text((*slots)[0], "filter_json");
  MORVA_TRY(text);
  auto caller = call::optional_text((*slots)[1], "caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto filter = decode<TraceFilter>(*text, "TraceFilter decode: ");
  MORVA_TRY(filter);
  return FilterArgs{*engine, std::move(*filter), std::move(*caller)};
}

template <const Signature& S, drift::TraceCount What>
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
Decoded<WindowArgs> window_args(const Signature& s, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  auto slots = call::bind<3>(s, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto first = call::text((*slots)[0], s.parameters[0]);
  MORVA_TRY(first);
  auto window_text = call::text((*slots)[1], "window_json");
  MORVA_TRY(window_text);
  auto caller = call::optional_text((*slots)[2], "caller_occurrence_key_id");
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
  auto slots = call::bind<4>(TEMPORAL_DRIFT, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<3>(TEMPORAL_DRIFT, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  auto caller = call::optional_text((*slots)[3], "caller_occurrence_key_id");
  if (!caller) return python::fail(std::move(caller.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto baseline = decode<TimeWindow>((*texts)[1], "baseline TimeWindow decode: ");
  if (!baseline) return python::fail(std::move(baseline.error()));
  auto comparison = decode<TimeWindow>((*texts)[2], "comparison TimeWindow decode: ");
  if (!comparison) return python::fail(std::move(comparison.error()));
  const std::string agent((*texts)[0]);
  return run_drift_read(
      **engine,
      [&](const EngineHandles& h) {
        return drift::temporal_drift(h, agent, *baseline, *comparison, *caller);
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
Decoded<ScoringArgs> scoring_args(const Signature& s, bool single, PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<4>(s, args, nargs, kwnames);
  MORVA_TRY(slots);
  auto first = call::text((*slots)[0], s.parameters[0]);
  MORVA_TRY(first);
  auto window_text = call::text((*slots)[1], "window_json");
  MORVA_TRY(window_text);
  auto baseline_text = call::optional_text((*slots)[2], "baseline_window_json");
  MORVA_TRY(baseline_text);
  auto caller = call::optional_text((*slots)[3], "caller_occurrence_key_id");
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
      fastcall_method<&count_body<COUNT_TRACES, drift::TraceCount::traces>>(
          "count_traces", MORVA_DRIFT_DOC("count_traces($self, filter_json, caller_occurrence_key_id=None)",
                                          "Granular: count distinct trace_id matching filter.")),
      fastcall_method<&count_body<COUNT_OVERRIDES, drift::TraceCount::overrides>>(
          "count_overrides",
          MORVA_DRIFT_DOC("count_overrides($self, filter_json, caller_occurrence_key_id=None)",
                          "Granular: count traces where conscience overrode the action.")),
      fastcall_method<&count_body<COUNT_IDENTITY, drift::TraceCount::identity_changes>>(
          "count_identity_changes",
          MORVA_DRIFT_DOC("count_identity_changes($self, filter_json, caller_occurrence_key_id=None)",
                          "Granular: distinct agent names among the matching events, less one.")),
      fastcall_method<&audit_chain_body>(
          "aggregate_audit_chain",
          MORVA_DRIFT_DOC(
              "aggregate_audit_chain($self, filter_json, caller_occurrence_key_id=None)",
              "Granular: audit-chain aggregate.\n\nReturns the JSON-encoded AuditChainAggregate.")),
      fastcall_method<&hash_gaps_body>(
          "hash_chain_gaps",
          MORVA_DRIFT_DOC("hash_chain_gaps($self, agent_id_hash, window_json, caller_occurrence_key_id)",
                          "The breaks in one agent's audit sequence within a window, as a JSON array of "
                          "HashChainGap.")),
      fastcall_method<&override_rates_body>(
          "conscience_override_rates",
          MORVA_DRIFT_DOC(
              "conscience_override_rates($self, deployment_domain, window_json, "
              "caller_occurrence_key_id)",
              "Per-agent conscience-override rates within a deployment domain, as a JSON array of "
              "OverrideRateRow.")),
      fastcall_method<&temporal_drift_body>(
          "temporal_drift",
          MORVA_DRIFT_DOC(
              "temporal_drift($self, agent_id_hash, baseline_json, comparison_json, "
              "caller_occurrence_key_id)",
              "One agent's score drift between two windows, as a JSON array of TemporalDriftRow.")),
      fastcall_method<&scoring_body>(
          "aggregate_scoring_factors",
          MORVA_DRIFT_DOC(
              "aggregate_scoring_factors($self, agent_id_hash, window_json, baseline_window_json=None, "
              "caller_occurrence_key_id=None)",
              "One agent's scoring-factor aggregate as JSON.")),
      fastcall_method<&scoring_batch_body>(
          "aggregate_scoring_factors_batch",
          MORVA_DRIFT_DOC(
              "aggregate_scoring_factors_batch($self, agent_id_hashes_json, window_json, "
              "baseline_window_json=None, caller_occurrence_key_id=None)",
              "The scoring-factor aggregates of a list of agents, as a JSON array in list order.")),
      fastcall_method<&scoring_stream_body>(
          "aggregate_scoring_factors_stream",
          MORVA_DRIFT_DOC("aggregate_scoring_factors_stream($self, agent_id_hashes_json, window_json, "
                          "baseline_window_json=None, caller_occurrence_key_id=None)",
                          "The scoring-factor aggregates of a list of agents as a ScoringFactorStream.")),
  };
}
#undef MORVA_DRIFT_DOC

}  // namespace morva::persist::ffi
