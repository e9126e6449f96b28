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
#include "persist/ffi/analytics/analytics_read_call.hpp"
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
using call::JsonRecord;
using call::OptionalJsonRecord;
using engine::EngineHandles;
using python::Outcome;
using records::TimeWindow;
using records::TraceFilter;

// Turns either alternative of the failure into a Python error. `get_if` takes the address and
// gives null when another alternative is held, so an admission refusal is tested without throwing.
// The `std::get` after it relies on `QueryError` being what remains, and a further alternative in
// the variant would make it throw `std::bad_variant_access`.
python::PyErrorValue read_failure_to_py(const engine::analytics::ReadFailure& failure) {
  if (const auto* refused = std::get_if<engine::analytics::AdmissionFailure>(&failure))
    return admission_failure_to_py(*refused);
  return read_error_to_py(std::get<store::QueryError>(failure));
}

// Converter for the three counting reads. `PyLong_FromLongLong` returns a new reference, which
// `Ref::steal` takes over without another increment. Null means that Python could not make the
// integer and has an exception pending, and that exception is moved into the returned failure.
Outcome as_i64(std::int64_t value) {
  python::Ref number = python::Ref::steal(PyLong_FromLongLong(value));
  if (!number) return python::fail(python::fetch_pending_error());
  return number;
}

// Runs `read(handles)` with the interpreter lock released and converts its value.
template <class Read, class Convert>
Outcome run_drift_read(const PyEngine& engine, Read read, Convert convert) {
  // The result has two layers. The outer one tells whether the call got through `bridged` at all,
  // and the inner one is what the read itself returned. `read` is moved in here, so it must not be
  // used again below.
  auto result = call::bridged(engine, std::move(read));
  // An outer failure is handed on as it stands, while the inner one on the next line first needs
  // `read_failure_to_py`. The outer test has to come first, because `*result` is only valid once
  // it has passed.
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(read_failure_to_py(result->error()));
  // The first `*` opens the outer layer and the second the read's value. Conversion belongs here
  // and not inside `read`, since the converters create Python objects and need the interpreter
  // lock that is released while the read runs.
  return convert(**result);
}

// Each prefix is a template argument of the decoder, so the same record type can report under
// different names. A `TimeWindow` that does not decode gives "TimeWindow decode: ..." through
// `Window` but "baseline TimeWindow decode: ..." through `Baseline`, which tells the caller which
// of two windows was bad. A changed prefix must be changed in `DRIFT_DECODE` too, as the
// documentation text is written out by hand.
constexpr std::string_view TRACE_FILTER = "TraceFilter decode: ";
constexpr std::string_view WINDOW = "TimeWindow decode: ";
constexpr std::string_view BASELINE = "baseline TimeWindow decode: ";
constexpr std::string_view COMPARISON = "comparison TimeWindow decode: ";
constexpr std::string_view AGENTS = "agent_id_hashes decode: ";
using Filter = JsonRecord<TraceFilter, TRACE_FILTER>;
using Window = JsonRecord<TimeWindow, WINDOW>;
using Baseline = OptionalJsonRecord<TimeWindow, BASELINE>;
using Agents = JsonRecord<std::vector<std::string>, AGENTS>;

// ---- what the methods of this file raise ----

constexpr std::string_view DRIFT_DECODE =
    "ValueError: \"TraceFilter decode: ...\", \"TimeWindow decode: ...\", \"baseline TimeWindow decode: "
    "...\", "
    "\"comparison TimeWindow decode: ...\", \"agent_id_hashes decode: ...\"; a caller the analytics "
    "admission "
    "refuses (its message)";

// One text shared by the ten signatures below. It therefore lists the decode prefixes of the whole
// group, and `count_traces`, for example, documents the window prefixes although it takes only a
// filter.
constexpr std::string_view DRIFT_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DRIFT_DECODE, call::RAISES_READ_REFUSAL,
                         call::RAISES_READ_BACKEND, call::RAISES_ADMISSION_BACKEND, call::RAISES_STATE>;

// Shared by the three counts and the audit chain, so their argument name, decoder and help text
// stay the same.
constexpr auto FILTER_ARG = python::arg<Filter>("filter_json", "the trace filter, JSON object text");

// The arguments of a signature are listed in the order of its handler's parameters after `engine`.
// Here the decoded filter comes first and the caller second, as in `count`.
constexpr python::Signature COUNT_TRACES{
    python::Method{.class_name = "Engine",
                   .name = "count_traces",
                   .returns = "int",
                   .summary = "Granular: count distinct trace_id matching filter.",
                   .raises_doc = DRIFT_RAISES},
    FILTER_ARG, call::OPTIONAL_CALLER};
constexpr python::Signature COUNT_OVERRIDES{
    python::Method{.class_name = "Engine",
                   .name = "count_overrides",
                   .returns = "int",
                   .summary = "Granular: count traces where conscience overrode the action.",
                   .raises_doc = DRIFT_RAISES},
    FILTER_ARG, call::OPTIONAL_CALLER};
// The result is one below the number of distinct names: matching events that carry the names A, B
// and C give 2, and events that all carry A give 0.
constexpr python::Signature COUNT_IDENTITY{
    python::Method{.class_name = "Engine",
                   .name = "count_identity_changes",
                   .returns = "int",
                   .summary = "Granular: distinct agent names among the matching events, less one.",
                   .raises_doc = DRIFT_RAISES},
    FILTER_ARG, call::OPTIONAL_CALLER};
constexpr python::Signature AUDIT_CHAIN{
    python::Method{
        .class_name = "Engine",
        .name = "aggregate_audit_chain",
        .returns = "str",
        .summary = "Granular: audit-chain aggregate.\n\nReturns the JSON-encoded AuditChainAggregate.",
        .raises_doc = DRIFT_RAISES},
    FILTER_ARG, call::OPTIONAL_CALLER};
// Uses `CALLER` where the counts use `OPTIONAL_CALLER`, as do the override rates and the temporal
// drift. The handlers behind both still receive a `std::optional<std::string>` and pass it on to
// the read unchanged.
constexpr python::Signature HASH_GAPS{
    python::Method{
        .class_name = "Engine",
        .name = "hash_chain_gaps",
        .returns = "str",
        .summary =
            "The breaks in one agent's audit sequence within a window, as a JSON array of HashChainGap.",
        .raises_doc = DRIFT_RAISES},
    python::arg<python::Text>("agent_id_hash", "the agent's id hash"),
    python::arg<Window>("window_json", "the time window, JSON object text"), call::CALLER};
constexpr python::Signature OVERRIDE_RATES{
    python::Method{.class_name = "Engine",
                   .name = "conscience_override_rates",
                   .returns = "str",
                   .summary = "Per-agent conscience-override rates within a deployment domain, as a JSON "
                              "array of OverrideRateRow.",
                   .raises_doc = DRIFT_RAISES},
    python::arg<python::Text>("deployment_domain", "the deployment domain"),
    python::arg<Window>("window_json", "the time window, JSON object text"), call::CALLER};
// Both windows are required here, so the baseline is bound with `JsonRecord` and not with the
// optional `Baseline` alias. Both decode to `TimeWindow`, so the compiler would not notice if they
// were swapped: baseline must stay before comparison here, in the handler and in the call of the
// read.
constexpr python::Signature TEMPORAL_DRIFT{
    python::Method{
        .class_name = "Engine",
        .name = "temporal_drift",
        .returns = "str",
        .summary = "One agent's score drift between two windows, as a JSON array of TemporalDriftRow.",
        .raises_doc = DRIFT_RAISES},
    python::arg<python::Text>("agent_id_hash", "the agent's id hash"),
    python::arg<JsonRecord<TimeWindow, BASELINE>>("baseline_json",
                                                  "the baseline time window, JSON object text"),
    python::arg<JsonRecord<TimeWindow, COMPARISON>>("comparison_json",
                                                    "the compared time window, JSON object text"),
    call::CALLER};
// Leaving out the baseline window or passing None reaches the handler as an empty optional, which
// goes to the read as it is.
constexpr python::Signature SCORING{
    python::Method{.class_name = "Engine",
                   .name = "aggregate_scoring_factors",
                   .returns = "str",
                   .summary = "One agent's scoring-factor aggregate as JSON.",
                   .raises_doc = DRIFT_RAISES},
    python::arg<python::Text>("agent_id_hash", "the agent's id hash"),
    python::arg<Window>("window_json", "the time window, JSON object text"),
    python::arg<Baseline>("baseline_window_json",
                          "a baseline time window to compare with, JSON object text; None: none", "None"),
    call::OPTIONAL_CALLER};
// The agents arrive as one JSON text and not as a Python list. A text that is not an array of
// strings fails with the "agent_id_hashes decode: " prefix before any read is started.
constexpr python::Signature SCORING_BATCH{
    python::Method{
        .class_name = "Engine",
        .name = "aggregate_scoring_factors_batch",
        .returns = "str",
        .summary = "The scoring-factor aggregates of a list of agents, as a JSON array in list order.",
        .raises_doc = DRIFT_RAISES},
    python::arg<Agents>("agent_id_hashes_json", "the agents' id hashes, a JSON array of texts"),
    python::arg<Window>("window_json", "the time window, JSON object text"),
    python::arg<Baseline>("baseline_window_json",
                          "a baseline time window to compare with, JSON object text; None: none", "None"),
    call::OPTIONAL_CALLER};
constexpr python::Signature SCORING_STREAM{
    python::Method{.class_name = "Engine",
                   .name = "aggregate_scoring_factors_stream",
                   .returns = "str",
                   .summary = "The scoring-factor aggregates of a list of agents as a ScoringFactorStream.",
                   .raises_doc = DRIFT_RAISES},
    python::arg<Agents>("agent_id_hashes_json", "the agents' id hashes, a JSON array of texts"),
    python::arg<Window>("window_json", "the time window, JSON object text"),
    python::arg<Baseline>("baseline_window_json",
                          "a baseline time window to compare with, JSON object text; None: none", "None"),
    call::OPTIONAL_CALLER};

// One body for three Python methods. `What` is fixed at compile time, so each instantiation has
// its own address for the method table. The lambda captures `filter` and `caller` by reference,
// which holds because they are this function's own copies and live until `run_drift_read` has
// returned.
template <drift::TraceCount What>
Outcome count(const PyEngine& engine, TraceFilter filter, std::optional<std::string> caller) {
  return run_drift_read(
      engine, [&](const EngineHandles& h) { return drift::count_trace_rows(h, What, filter, caller); },
      as_i64);
}

Outcome audit_chain(const PyEngine& engine, TraceFilter filter, std::optional<std::string> caller) {
  return run_drift_read(
      engine, [&](const EngineHandles& h) { return drift::aggregate_audit_chain(h, filter, caller); },
      as_json<store::AuditChainAggregate>);
}

// Agent and window were already decoded by the signature, so the failures left to report here come
// from the call or the read. The rows are written as one JSON array text.
Outcome hash_gaps(const PyEngine& engine, std::string agent, TimeWindow window,
                  std::optional<std::string> caller) {
  return run_drift_read(
      engine, [&](const EngineHandles& h) { return drift::hash_chain_gaps(h, agent, window, caller); },
      as_json<std::vector<store::HashChainGap>>);
}

Outcome override_rates(const PyEngine& engine, std::string domain, TimeWindow window,
                       std::optional<std::string> caller) {
  return run_drift_read(
      engine,
      [&](const EngineHandles& h) { return drift::conscience_override_rates(h, domain, window, caller); },
      as_json<std::vector<store::OverrideRateRow>>);
}

// `baseline` and `comparison` have the same type and are told apart by position alone, all the way
// into `drift::temporal_drift`.
Outcome temporal_drift(const PyEngine& engine, std::string agent, TimeWindow baseline, TimeWindow comparison,
                       std::optional<std::string> caller) {
  return run_drift_read(
      engine,
      [&](const EngineHandles& h) { return drift::temporal_drift(h, agent, baseline, comparison, caller); },
      as_json<std::vector<store::TemporalDriftRow>>);
}

// The read of every aggregate of the agents, in list order.
auto scoring_read(const std::vector<std::string>& agents, const TimeWindow& window,
                  const std::optional<TimeWindow>& baseline, const std::optional<std::string>& caller) {
  // Captures by reference, and the parameters are references themselves, so the closure refers to
  // the objects of the calling function. Those must outlive the closure: call it within the
  // statement that builds it, as the three callers do, and do not store it or hand it to work that
  // goes on after the return.
  return [&](const EngineHandles& h) {
    return drift::aggregate_scoring_factors(h, agents, window, baseline, caller);
  };
}

Outcome scoring(const PyEngine& engine, std::string agent, TimeWindow window,
                std::optional<TimeWindow> baseline, std::optional<std::string> caller) {
  // A single agent is read as a list of one, so all three scoring methods share one read. The
  // vector is a named local because the closure keeps a reference to it.
  const std::vector<std::string> agents{std::move(agent)};
  // `front()` needs a list that is not empty. It relies on a successful read giving an aggregate
  // for the one agent asked for, and a read changed to leave agents out would break this.
  return run_drift_read(
      engine, scoring_read(agents, window, baseline, caller),
      [](const std::vector<store::ScoringFactorAggregate>& list) { return as_json(list.front()); });
}

Outcome scoring_batch(const PyEngine& engine, std::vector<std::string> agents, TimeWindow window,
                      std::optional<TimeWindow> baseline, std::optional<std::string> caller) {
  return run_drift_read(engine, scoring_read(agents, window, baseline, caller),
                        as_json<std::vector<store::ScoringFactorAggregate>>);
}

// The read is the same as for the batch and is complete before the stream object exists. Stepping
// through the stream later touches neither the engine nor the store, and a failed read is raised
// by this call and not during the iteration.
Outcome scoring_stream(const PyEngine& engine, std::vector<std::string> agents, TimeWindow window,
                       std::optional<TimeWindow> baseline, std::optional<std::string> caller) {
  return run_drift_read(engine, scoring_read(agents, window, baseline, caller),
                        [](const std::vector<store::ScoringFactorAggregate>& list) {
                          auto walked = drift::walk_scoring_stream(list);
                          // The fields are set by position: item texts, summary text, cursor. The
                          // cursor starts at 0, the first item. The summary is turned into text
                          // once, here, so the stream object holds nothing but finished strings
                          // and its position.
                          return new_scoring_factor_stream_object(ScoringFactorStreamValue{
                              std::move(walked.items), json::write_compact(walked.summary), 0});
                        });
}

}  // namespace

// Pairs each signature with its handler. The vector ends with the last method and has no null
// entry, which CPython needs at the end of a `PyMethodDef` array, so whoever hands these entries
// to Python has to add it. A new method needs both a signature above and a line here.
std::vector<PyMethodDef> drift_scoring_methods() {
  return {
      python::def<COUNT_TRACES, &count<drift::TraceCount::traces>>(),
      python::def<COUNT_OVERRIDES, &count<drift::TraceCount::overrides>>(),
      python::def<COUNT_IDENTITY, &count<drift::TraceCount::identity_changes>>(),
      python::def<AUDIT_CHAIN, &audit_chain>(),
      python::def<HASH_GAPS, &hash_gaps>(),
      python::def<OVERRIDE_RATES, &override_rates>(),
      python::def<TEMPORAL_DRIFT, &temporal_drift>(),
      python::def<SCORING, &scoring>(),
      python::def<SCORING_BATCH, &scoring_batch>(),
      python::def<SCORING_STREAM, &scoring_stream>(),
  };
}

}  // namespace morva::persist::ffi
