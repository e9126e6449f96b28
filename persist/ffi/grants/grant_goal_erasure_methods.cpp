// The `Engine` methods over trust grants, node goals, trace erasure, the trace-event page and the
// PQC sweep: each binds its arguments, runs the alive check, decodes its arguments (the method's
// own message prefix), runs one operation of persist/engine/grants through engine_call.hpp, and
// converts the result. Directory errors become their kind token (federation_error_to_py); the
// erasures and the page raise the store error's whole text, classed by its cause, logging nothing.
#include "base/python/declare.hpp"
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
    "RFC3339: ...\"; \"federation_invalid_argument\", \"federation_signature_invalid\", "
    "\"federation_conflict\"";
constexpr std::string_view ERASURE_FAILURE =
    "TransientBackendError / PermanentBackendError: the store failed during the erasure (its message)";
constexpr std::string_view PAGE_REFUSAL =
    "Refused (ValueError): \"invalid_argument\" for a negative after_event_id or limit (the detail names "
    "it)";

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

constexpr python::Signature GRANT_TRUST{
    python::Method{.class_name = "Engine",
                   .name = "federation_grant_trust",
                   .returns = "None",
                   .summary =
                       "Record (or replace) one key's trust grant; the grantor must be this node's key or a "
                       "pinned steward, in force.",
                   .raises_doc = GRANT_RAISES},
    python::arg<call::JsonRecord<records::TrustGrant, records::TRUST_GRANT_DECODE_PREFIX>>(
        "trust_grant_json", "the trust grant, JSON object text")};
constexpr python::Signature REVOKE_TRUST{
    python::Method{.class_name = "Engine",
                   .name = "federation_revoke_trust",
                   .returns = "None",
                   .summary =
                       "End a key's active grant now; the revoker (this node's key, a pinned steward or the "
                       "grantor, in force) is recorded.",
                   .raises_doc = GRANT_RAISES},
    python::arg<python::Text>("key", "key id whose grant ends"),
    python::arg<python::Text>("revoked_by", "key id of the revoker, recorded with the revocation")};
constexpr python::Signature LOOKUP{
    python::Method{.class_name = "Engine",
                   .name = "federation_lookup_trust",
                   .returns = "str | None",
                   .summary = "The key's grant as TrustRow JSON (expired ones too), or None.",
                   .raises_doc = GRANT_RAISES},
    python::arg<python::Text>("key", "key id whose grant is wanted")};

Outcome grant_trust(const PyEngine& engine, records::TrustGrant grant) {
  return call::run(engine, [grant = std::move(grant)](const engine::EngineHandles& h) mutable {
    return grant_ops::federation_grant_trust(h, std::move(grant));
  });
}

Outcome revoke_trust(const PyEngine& engine, std::string key, std::string revoked_by) {
  return call::run(engine,
                   [key = std::move(key), by = std::move(revoked_by)](const engine::EngineHandles& h) {
                     return grant_ops::federation_revoke_trust(h, key, by);
                   });
}

Outcome lookup_trust(const PyEngine& engine, std::string key) {
  return call::run(engine, [key = std::move(key)](const engine::EngineHandles& h) {
    return grant_ops::federation_lookup_trust(h.backend, key);
  });
}

// ---- node goals ----

constexpr python::Signature PUT_GOAL{
    python::Method{.class_name = "Engine",
                   .name = "morvanode_put_goal_json",
                   .returns = "None",
                   .summary =
                       "Store one node goal; the same goal again is a no-op, other content under its goal_id "
                       "a conflict.",
                   .raises_doc = GRANT_RAISES},
    python::arg<call::JsonRecord<records::Goal, records::GOAL_DECODE_PREFIX>>(
        "goal_json", "the node goal, JSON object text")};
constexpr python::Signature GET_GOAL{python::Method{.class_name = "Engine",
                                                    .name = "morvanode_get_goal_json",
                                                    .returns = "str | None",
                                                    .summary = "The goal as JSON, or None.",
                                                    .raises_doc = GRANT_RAISES},
                                     python::arg<python::Str>("goal_id", "id of the goal")};
constexpr python::Signature LIST_GOALS{
    python::Method{.class_name = "Engine",
                   .name = "morvanode_list_goals_json",
                   .returns = "str",
                   .summary = "The goals the filter admits as a JSON array, by declared_at, then goal_id.",
                   .raises_doc = GRANT_RAISES},
    python::arg<python::Str>("goals_filter_json", "the filter, JSON object text")};
constexpr python::Signature RETIRE_GOAL{
    python::Method{.class_name = "Engine",
                   .name = "morvanode_retire_goal_json",
                   .returns = "None",
                   .summary = "Retire a goal; the first retirement time stays.",
                   .raises_doc = GRANT_RAISES},
    python::arg<python::Str>("goal_id", "id of the goal"),
    python::arg<python::Str>("retired_at_rfc3339", "RFC 3339 time of the retirement")};

Outcome put_goal(const PyEngine& engine, records::Goal goal) {
  return call::run(engine, [goal = std::move(goal)](const engine::EngineHandles& h) mutable {
    return grant_ops::put_goal(h.backend, std::move(goal));
  });
}

Outcome get_goal(const PyEngine& engine, std::string_view goal_id) {
  auto id = records::parse_goal_id(goal_id);
  if (!id) return value_error(id.error().message());
  return call::run(engine, [id = *id](const engine::EngineHandles& h) {
    return grant_ops::morvanode_get_goal_json(h.backend, id);
  });
}

Outcome list_goals(const PyEngine& engine, std::string_view json) {
  auto filter = records::parse_goals_filter(json);
  if (!filter) return call::filter_refused(filter.error());
  return call::run(engine, [filter = std::move(*filter)](const engine::EngineHandles& h) mutable {
    return grant_ops::morvanode_list_goals_json(h.backend, std::move(filter));
  });
}

Outcome retire_goal(const PyEngine& engine, std::string_view goal_id, std::string_view retired_at) {
  auto id = records::parse_goal_id(goal_id);
  if (!id) return value_error(id.error().message());
  auto at = parse_rfc3339(retired_at, Rfc3339Reading::strict);
  if (!at) return value_error(fmt::format("retired_at is not valid RFC3339: {}", at.error().message()));
  return call::run(engine, [id = *id, at = *at](const engine::EngineHandles& h) {
    return grant_ops::morvanode_retire_goal_json(h.backend, id, at);
  });
}

// ---- the post-quantum sweep ----

constexpr python::Signature SWEEP{
    python::Method{.class_name = "Engine",
                   .name = "run_pqc_sweep",
                   .returns = "dict[str, Any]",
                   .summary = "Complete up to batch_size pending rows per federation table with the local "
                              "post-quantum key; returns the counts.",
                   .raises_doc = PQC_SWEEP_RAISES},
    python::arg<call::Count64>("batch_size", "the most rows completed per federation table", "1000")};

Outcome sweep_counts(const engine::PqcSweepTableCounts& c) {
  return DictBuilder()
      .add("scanned", call::as_u64(c.scanned))
      .add("signed", call::as_u64(c.signed_rows))
      .add("failed", call::as_u64(c.failed))
      .done();
}

Outcome run_pqc_sweep(const PyEngine& engine, std::int64_t batch) {
  auto report = call::bridged(
      engine, [batch](const engine::EngineHandles& h) { return grant_ops::run_pqc_sweep(h, batch); });
  if (!report) return python::fail(std::move(report.error()));
  if (!*report) return python::fail(call::refused_text(std::move(report->error()), "invalid_argument"));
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

constexpr python::Signature PER_KEY{
    python::Method{.class_name = "Engine",
                   .name = "delete_traces_for_agent",
                   .returns = "dict[str, Any]",
                   .summary =
                       "Erase the agent's traces signed with one key (and on request that key's directory "
                       "rows) in one transaction; returns the counts and deleted_at.",
                   .raises_doc = SWEEP_RAISES},
    python::arg<python::Text>("agent_id_hash", "the agent's id hash, as its traces carry it"),
    python::arg<python::Text>("signature_key_id", "key id the erased traces were signed with"),
    python::arg<python::Bool>("include_federation_key", "True: also erase that key's directory rows",
                              "False")};
constexpr python::Signature WHOLE{
    python::Method{.class_name = "Engine",
                   .name = "delete_traces_for_agent_id_hash",
                   .returns = "dict[str, Any]",
                   .summary =
                       "Erase every trace of the agent, tombstone its detections and record the erasure; "
                       "returns the counts and erased_at.",
                   .raises_doc = SWEEP_RAISES},
    python::arg<python::Text>("agent_id_hash", "the agent's id hash, as its traces carry it")};
constexpr python::Signature PAGE{
    python::Method{.class_name = "Engine",
                   .name = "fetch_trace_events_page",
                   .returns = "list[dict[str, Any]]",
                   .summary = "Up to limit stored trace events after the cursor, ascending, as dicts.",
                   .raises_doc = PAGE_RAISES},
    python::arg<call::Count64>("after_event_id",
                               "the cursor: only events with a larger id; 0: from the first", "0"),
    python::arg<call::Count64>("limit", "the most events to return", "1000"),
    python::arg<python::OptionalText>("agent_id_hash", "only this agent's events; None: every agent's",
                                      "None")};

Outcome per_key_erasure(const PyEngine& engine, std::string agent, std::string key, bool include_key) {
  auto report = call::bridged(
      engine, [agent = std::move(agent), key = std::move(key), include_key](const engine::EngineHandles& h) {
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

Outcome whole_erasure(const PyEngine& engine, std::string agent) {
  auto report = call::bridged(engine, [agent = std::move(agent)](const engine::EngineHandles& h) {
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
}

Outcome page(const PyEngine& engine, std::int64_t after, std::int64_t limit,
             std::optional<std::string> agent) {
  auto page = call::bridged(engine, [after, limit, agent = std::move(agent)](const engine::EngineHandles& h) {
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
      python::def<GRANT_TRUST, &grant_trust>(), python::def<REVOKE_TRUST, &revoke_trust>(),
      python::def<LOOKUP, &lookup_trust>(),     python::def<PUT_GOAL, &put_goal>(),
      python::def<GET_GOAL, &get_goal>(),       python::def<LIST_GOALS, &list_goals>(),
      python::def<RETIRE_GOAL, &retire_goal>(), python::def<SWEEP, &run_pqc_sweep>(),
      python::def<PER_KEY, &per_key_erasure>(), python::def<PAGE, &page>(),
      python::def<WHOLE, &whole_erasure>(),
  };
}

}  // namespace morva::persist::ffi
