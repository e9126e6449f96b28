// The `Engine` methods over trust grants, node goals, trace erasure, the trace-event page and the
// PQC sweep: each binds its arguments, runs the alive check, decodes its arguments (the method's
// own message prefix), runs one operation of persist/engine/grants through engine_call.hpp, and
// converts the result. Directory errors become their kind token (federation_error_to_py); the
// erasures and the page raise the store error's whole text, classed by its cause, logging nothing.
#include "base/time.hpp"
#include "persist/engine/grants/node_goals.hpp"
#include "persist/engine/grants/pqc_sweep_on_demand.hpp"
#include "persist/engine/grants/trace_erasure.hpp"
#include "persist/engine/grants/trace_event_pages.hpp"
#include "persist/engine/grants/trust_grants.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/grants/trace_event_values.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/groups/goal.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace grant_ops = engine::grants;
using call::Decoded;
using call::text_method;
using call::value_error;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;

// A store failure of the erasures and the page: its whole text, classed by its cause (a server
// gone Transient, a damaged store Permanent), no log line.
Outcome store_failure(const store::StoreError& error) {
  return python::fail(persist::ffi::mapped_error_to_py(persist::ffi::map_fountain_error(error)));
}

// A new dict, its items added in order; the first failure is the result.
class DictBuilder {
 public:
  DictBuilder() {
    Ref dict = Ref::steal(PyDict_New());
    if (dict)
      result_ = std::move(dict);
    else
      result_ = python::fail(python::fetch_pending_error());
  }
  DictBuilder& add(const char* key, Outcome value) {
    if (!result_) return *this;
    if (!value) {
      result_ = std::move(value);
    } else if (PyDict_SetItemString(result_->get(), key, value->get()) != 0) {
      result_ = python::fail(python::fetch_pending_error());
    }
    return *this;
  }
  Outcome done() { return std::move(result_); }

 private:
  Outcome result_;
};

std::string erasure_time(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_offset); }

// ---- trust grants ----

// ---- what the methods of this file raise ----

constexpr std::string_view GRANT_WRITE =
    "ValueError: a trust grant or goal that does not read (the reader's text), \"retired_at is not valid "
    "RFC3339: ...\"; \"federation_invalid_argument: ...\", \"federation_signature_invalid: ...\", "
    "\"federation_conflict: ...\"";
constexpr std::string_view ERASURE_FAILURE =
    "TransientBackendError / PermanentBackendError: the store failed during the erasure (its message)";
constexpr std::string_view PAGE_REFUSAL = "ValueError: a filter that does not read (the reader's text)";

constexpr std::string_view GRANT_RAISES =
    python::raises_lines<call::RAISES_TYPE, GRANT_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view NO_PQC_KEY_REFUSAL =
    "ValueError: \"no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path ...)\"";
constexpr std::string_view PQC_SWEEP_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, NO_PQC_KEY_REFUSAL, ERASURE_FAILURE,
                         call::RAISES_STATE>;
constexpr std::string_view SWEEP_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, ERASURE_FAILURE, call::RAISES_STATE>;
constexpr std::string_view PAGE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, PAGE_REFUSAL, ERASURE_FAILURE,
                         call::RAISES_STATE>;

constexpr python::Parameter GRANT_TRUST_ARGS[] = {
    {"trust_grant_json", "str", "", "the trust grant, JSON object text"}};
constexpr python::Method GRANT_TRUST{.class_name = "Engine",
                                     .name = "federation_grant_trust",
                                     .parameters = GRANT_TRUST_ARGS,
                                     .returns = "None",
                                     .summary =
                                         "Record (or replace) one key's trust grant; the grantor must be "
                                         "this node's key or a pinned steward, in force.",
                                     .raises_doc = GRANT_RAISES};
constexpr python::Parameter REVOKE_TRUST_ARGS[] = {
    {"key", "str", "", "key id whose grant ends"},
    {"revoked_by", "str", "", "key id of the revoker, recorded with the revocation"}};
constexpr python::Method REVOKE_TRUST{.class_name = "Engine",
                                      .name = "federation_revoke_trust",
                                      .parameters = REVOKE_TRUST_ARGS,
                                      .returns = "None",
                                      .summary =
                                          "End a key's active grant now; the revoker (this node's key, a "
                                          "pinned steward or the grantor, in force) is recorded.",
                                      .raises_doc = GRANT_RAISES};
constexpr python::Parameter LOOKUP_ARGS[] = {{"key", "str", "", "key id whose grant is wanted"}};
constexpr python::Method LOOKUP{.class_name = "Engine",
                                .name = "federation_lookup_trust",
                                .parameters = LOOKUP_ARGS,
                                .returns = "str | None",
                                .summary = "The key's grant as TrustRow JSON (expired ones too), or None.",
                                .raises_doc = GRANT_RAISES};

Outcome grant_trust_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(
      GRANT_TRUST, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto grant =
            call::decode<records::TrustGrant>(t["trust_grant_json"], records::TRUST_GRANT_DECODE_PREFIX);
        if (!grant) return python::fail(std::move(grant.error()));
        return call::run(engine, [grant = std::move(*grant)](const engine::EngineHandles& h) mutable {
          return grant_ops::federation_grant_trust(h, std::move(grant));
        });
      });
}

Outcome revoke_trust_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(REVOKE_TRUST, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run(engine, [key = std::string(t["key"]),
                              by = std::string(t["revoked_by"])](const engine::EngineHandles& h) {
      return grant_ops::federation_revoke_trust(h, key, by);
    });
  });
}

Outcome lookup_trust_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(LOOKUP, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run(engine, [key = std::string(t["key"])](const engine::EngineHandles& h) {
      return grant_ops::federation_lookup_trust(h.backend, key);
    });
  });
}

// ---- node goals ----

constexpr python::Parameter PUT_GOAL_ARGS[] = {{"goal_json", "str", "", "the node goal, JSON object text"}};
constexpr python::Method PUT_GOAL{
    .class_name = "Engine",
    .name = "morvanode_put_goal_json",
    .parameters = PUT_GOAL_ARGS,
    .returns = "None",
    .summary =
        "Store one node goal; the same goal again is a no-op, other content under its goal_id a conflict.",
    .raises_doc = GRANT_RAISES};
constexpr python::Parameter GET_GOAL_ARGS[] = {{"goal_id", "str", "", "id of the goal"}};
constexpr python::Method GET_GOAL{.class_name = "Engine",
                                  .name = "morvanode_get_goal_json",
                                  .parameters = GET_GOAL_ARGS,
                                  .returns = "str | None",
                                  .summary = "The goal as JSON, or None.",
                                  .raises_doc = GRANT_RAISES};
constexpr python::Parameter LIST_GOALS_ARGS[] = {
    {"goals_filter_json", "str", "", "the filter, JSON object text"}};
constexpr python::Method LIST_GOALS{
    .class_name = "Engine",
    .name = "morvanode_list_goals_json",
    .parameters = LIST_GOALS_ARGS,
    .returns = "str",
    .summary = "The goals the filter admits as a JSON array, by declared_at, then goal_id.",
    .raises_doc = GRANT_RAISES};
constexpr python::Parameter RETIRE_GOAL_ARGS[] = {
    {"goal_id", "str", "", "id of the goal"},
    {"retired_at_rfc3339", "str", "", "RFC 3339 time of the retirement"}};
constexpr python::Method RETIRE_GOAL{.class_name = "Engine",
                                     .name = "morvanode_retire_goal_json",
                                     .parameters = RETIRE_GOAL_ARGS,
                                     .returns = "None",
                                     .summary = "Retire a goal; the first retirement time stays.",
                                     .raises_doc = GRANT_RAISES};

Outcome put_goal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(
      PUT_GOAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto goal = call::decode<records::Goal>(t["goal_json"], records::GOAL_DECODE_PREFIX);
        if (!goal) return python::fail(std::move(goal.error()));
        return call::run(engine, [goal = std::move(*goal)](const engine::EngineHandles& h) mutable {
          return grant_ops::put_goal(h.backend, std::move(goal));
        });
      });
}

Outcome get_goal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(GET_GOAL, self, args, nargs, kwnames,
                     [](const PyEngine& engine, const auto& t) -> Outcome {
                       auto id = records::parse_goal_id(t["goal_id"]);
                       if (!id) return value_error(id.error().message());
                       return call::run(engine, [id = *id](const engine::EngineHandles& h) {
                         return grant_ops::morvanode_get_goal_json(h.backend, id);
                       });
                     });
}

Outcome list_goals_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(
      LIST_GOALS, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto filter = records::parse_goals_filter(t["goals_filter_json"]);
        if (!filter) return value_error(filter.error().message());
        return call::run(engine, [filter = std::move(*filter)](const engine::EngineHandles& h) mutable {
          return grant_ops::morvanode_list_goals_json(h.backend, std::move(filter));
        });
      });
}

Outcome retire_goal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(
      RETIRE_GOAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto id = records::parse_goal_id(t["goal_id"]);
        if (!id) return value_error(id.error().message());
        auto at = parse_rfc3339(t["retired_at_rfc3339"], Rfc3339Reading::strict);
        if (!at) return value_error(fmt::format("retired_at is not valid RFC3339: {}", at.error().message()));
        return call::run(engine, [id = *id, at = *at](const engine::EngineHandles& h) {
          return grant_ops::morvanode_retire_goal_json(h.backend, id, at);
        });
      });
}

// ---- the post-quantum sweep ----

constexpr python::Parameter SWEEP_ARGS[] = {
    {"batch_size", "int", "1000", "the most rows completed per federation table"}};
constexpr python::Method SWEEP{.class_name = "Engine",
                               .name = "run_pqc_sweep",
                               .parameters = SWEEP_ARGS,
                               .returns = "int",
                               .summary =
                                   "Complete up to batch_size pending rows per federation table with the "
                                   "local post-quantum key; returns the counts.",
                               .raises_doc = PQC_SWEEP_RAISES};
constexpr std::int64_t DEFAULT_BATCH = 1000;

Outcome sweep_counts(const engine::PqcSweepTableCounts& c) {
  return DictBuilder()
      .add("scanned", call::as_u64(c.scanned))
      .add("signed", call::as_u64(c.signed_rows))
      .add("failed", call::as_u64(c.failed))
      .done();
}

Outcome run_pqc_sweep_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(SWEEP, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  std::int64_t batch = DEFAULT_BATCH;
  if (slots->given("batch_size")) {
    auto given = slots->get<&python::extract_i64_arg>("batch_size");
    if (!given) return python::fail(std::move(given.error()));
    batch = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto report = call::bridged(
      **engine, [batch](const engine::EngineHandles& h) { return grant_ops::run_pqc_sweep(h, batch); });
  if (!report) return python::fail(std::move(report.error()));
  if (!*report) return value_error(std::move(report->error()));
  const engine::PqcSweepReport& r = **report;
  return DictBuilder()
      .add("scanned", call::as_u64(r.scanned))
      .add("signed", call::as_u64(r.signed_rows))
      .add("failed", call::as_u64(r.failed))
      .add("by_table", DictBuilder()
                           .add("federation_keys", sweep_counts(r.federation_keys))
                           .add("federation_attestations", sweep_counts(r.federation_attestations))
                           .add("federation_revocations", sweep_counts(r.federation_revocations))
                           .done())
      .done();
}

// ---- trace erasure and the page ----

constexpr python::Parameter PER_KEY_ARGS[] = {
    {"agent_id_hash", "str", "", "the agent's id hash, as its traces carry it"},
    {"signature_key_id", "str", "", "key id the erased traces were signed with"},
    {"include_federation_key", "bool", "False", "True: also erase that key's directory rows"}};
constexpr python::Method PER_KEY{
    .class_name = "Engine",
    .name = "delete_traces_for_agent",
    .parameters = PER_KEY_ARGS,
    .returns = "int",
    .summary =
        "Erase the agent's traces signed with one key (and on request that key's directory rows) in one "
        "transaction; returns the counts and deleted_at.",
    .raises_doc = SWEEP_RAISES};
constexpr python::Parameter WHOLE_ARGS[] = {
    {"agent_id_hash", "str", "", "the agent's id hash, as its traces carry it"}};
constexpr python::Method WHOLE{.class_name = "Engine",
                               .name = "delete_traces_for_agent_id_hash",
                               .parameters = WHOLE_ARGS,
                               .returns = "str",
                               .summary =
                                   "Erase every trace of the agent, tombstone its detections and record the "
                                   "erasure; returns the counts and erased_at.",
                               .raises_doc = SWEEP_RAISES};
constexpr python::Parameter PAGE_ARGS[] = {
    {"after_event_id", "int", "0", "the cursor: only events with a larger id; 0: from the first"},
    {"limit", "int", "1000", "the most events to return"},
    {"agent_id_hash", "str | None", "None", "only this agent's events; None: every agent's"}};
constexpr python::Method PAGE{
    .class_name = "Engine",
    .name = "fetch_trace_events_page",
    .parameters = PAGE_ARGS,
    .returns = "list[dict[str, Any]]",
    .summary = "Up to limit stored trace events after the cursor, ascending, as dicts.",
    .raises_doc = PAGE_RAISES};

Outcome per_key_erasure_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto texts = call::Texts::bind(PER_KEY, args, nargs, kwnames);
  if (!texts) return python::fail(std::move(texts.error()));
  bool include_key = false;
  if (texts->given("include_federation_key")) {
    auto flag = texts->get<&python::extract_bool_arg>("include_federation_key");
    if (!flag) return python::fail(std::move(flag.error()));
    include_key = *flag;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto report = call::bridged(**engine, [agent = std::string((*texts)["agent_id_hash"]),
                                         key = std::string((*texts)["signature_key_id"]),
                                         include_key](const engine::EngineHandles& h) {
    return grant_ops::delete_traces_for_agent(h.backend, agent, key, include_key);
  });
  if (!report) return python::fail(std::move(report.error()));
  if (!*report) return store_failure(report->error());
  const grant_ops::PerKeyErasureReport& r = **report;
  return DictBuilder()
      .add("trace_events_deleted", call::as_u64(r.trace_events_deleted))
      .add("trace_llm_calls_deleted", call::as_u64(r.trace_llm_calls_deleted))
      .add("federation_keys_deleted", call::as_u64(r.federation_keys_deleted))
      .add("federation_attestations_deleted", call::as_u64(r.federation_attestations_deleted))
      .add("federation_revocations_deleted", call::as_u64(r.federation_revocations_deleted))
      .add("deleted_at", call::as_str(erasure_time(r.deleted_at)))
      .done();
}

Outcome whole_erasure_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(WHOLE, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
    auto report =
        call::bridged(engine, [agent = std::string(t["agent_id_hash"])](const engine::EngineHandles& h) {
          return grant_ops::delete_traces_for_agent_id_hash(h.backend, agent);
        });
    if (!report) return python::fail(std::move(report.error()));
    if (!*report) return store_failure(report->error());
    const grant_ops::TraceErasureReport& r = **report;
    return DictBuilder()
        .add("trace_events", call::as_u64(r.trace_events))
        .add("trace_llm_calls", call::as_u64(r.trace_llm_calls))
        .add("detection_events_tombstoned", call::as_u64(r.detection_events_tombstoned))
        .add("erased_at", call::as_str(erasure_time(r.erased_at)))
        .done();
  });
}

Outcome page_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(PAGE, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  std::int64_t after = 0;
  std::int64_t limit = 1000;
  for (auto [name, out] : {std::pair{"after_event_id", &after}, std::pair{"limit", &limit}}) {
    if (!slots->given(name)) continue;
    auto value = slots->get<&python::extract_i64_arg>(name);
    if (!value) return python::fail(std::move(value.error()));
    *out = *value;
  }
  auto agent = slots->get<&call::optional_text>("agent_id_hash");
  if (!agent) return python::fail(std::move(agent.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto page =
      call::bridged(**engine, [after, limit, agent = std::move(*agent)](const engine::EngineHandles& h) {
        std::optional<std::string_view> filter;
        if (agent) filter = *agent;
        return grant_ops::fetch_trace_events_page(h.backend, after, limit, filter);
      });
  if (!page) return python::fail(std::move(page.error()));
  if (!*page) return store_failure(page->error());
  return trace_event_rows_to_py(std::move(**page));
}

}  // namespace

std::vector<PyMethodDef> grant_goal_erasure_methods() {
  return {
      python::fastcall_method<&grant_trust_body>(GRANT_TRUST),
      python::fastcall_method<&revoke_trust_body>(REVOKE_TRUST),
      python::fastcall_method<&lookup_trust_body>(LOOKUP),
      python::fastcall_method<&put_goal_body>(PUT_GOAL),
      python::fastcall_method<&get_goal_body>(GET_GOAL),
      python::fastcall_method<&list_goals_body>(LIST_GOALS),
      python::fastcall_method<&retire_goal_body>(RETIRE_GOAL),
      python::fastcall_method<&run_pqc_sweep_body>(SWEEP),
      python::fastcall_method<&per_key_erasure_body>(PER_KEY),
      python::fastcall_method<&page_body>(PAGE),
      python::fastcall_method<&whole_erasure_body>(WHOLE),
  };
}

}  // namespace morva::persist::ffi
