// The `Engine` methods over trust grants, node goals, trace erasure, the trace-event page and the
// PQC sweep: each binds its arguments, runs the alive check, decodes its arguments (the method's
// own message prefix), runs one operation of persist/engine/grants through engine_call.hpp, and
// converts the result. Directory errors become their kind token (federation_error_to_py); the
// erasures and the page raise RuntimeError with the store error's whole text, logging nothing.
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
using python::Signature;

// A store failure of the erasures and the page: RuntimeError with its whole text, no log line.
Outcome store_failure(const store::StoreError& error) {
  return python::fail(PyErrorValue::runtime_error(error.message()));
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

constexpr std::string_view TRUST_GRANT_PARAMS[] = {"trust_grant_json"};
constexpr std::string_view TRUST_REVOKE_PARAMS[] = {"key", "revoked_by"};
constexpr std::string_view LOOKUP_PARAMS[] = {"key"};
constexpr Signature GRANT_TRUST{"Engine", "federation_grant_trust", TRUST_GRANT_PARAMS, 1};
constexpr Signature REVOKE_TRUST{"Engine", "federation_revoke_trust", TRUST_REVOKE_PARAMS, 2};
constexpr Signature LOOKUP{"Engine", "federation_lookup_trust", LOOKUP_PARAMS, 1};

Outcome grant_trust_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(
      GRANT_TRUST, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto grant = call::decode<records::TrustGrant>(t[0], records::TRUST_GRANT_DECODE_PREFIX);
        if (!grant) return python::fail(std::move(grant.error()));
        return call::run(engine, [grant = std::move(*grant)](const engine::EngineHandles& h) mutable {
          return grant_ops::grant_trust(h, std::move(grant));
        });
      });
}

Outcome revoke_trust_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<2>(REVOKE_TRUST, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run(engine,
                     [key = std::string(t[0]), by = std::string(t[1])](const engine::EngineHandles& h) {
                       return grant_ops::revoke_trust(h, key, by);
                     });
  });
}

Outcome lookup_trust_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(LOOKUP, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run(engine, [key = std::string(t[0])](const engine::EngineHandles& h) {
      return grant_ops::lookup_trust_json(h.backend, key);
    });
  });
}

// ---- node goals ----

constexpr std::string_view PUT_GOAL_PARAMS[] = {"goal_json"};
constexpr std::string_view GOAL_ID_PARAMS[] = {"goal_id"};
constexpr std::string_view LIST_GOALS_PARAMS[] = {"goals_filter_json"};
constexpr std::string_view RETIRE_PARAMS[] = {"goal_id", "retired_at_rfc3339"};
constexpr Signature PUT_GOAL{"Engine", "morvanode_put_goal_json", PUT_GOAL_PARAMS, 1};
constexpr Signature GET_GOAL{"Engine", "morvanode_get_goal_json", GOAL_ID_PARAMS, 1};
constexpr Signature LIST_GOALS{"Engine", "morvanode_list_goals_json", LIST_GOALS_PARAMS, 1};
constexpr Signature RETIRE_GOAL{"Engine", "morvanode_retire_goal_json", RETIRE_PARAMS, 2};

Outcome put_goal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(
      PUT_GOAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto goal = call::decode<records::Goal>(t[0], records::GOAL_DECODE_PREFIX);
        if (!goal) return python::fail(std::move(goal.error()));
        return call::run(engine, [goal = std::move(*goal)](const engine::EngineHandles& h) mutable {
          return grant_ops::put_goal(h.backend, std::move(goal));
        });
      });
}

Outcome get_goal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(GET_GOAL, self, args, nargs, kwnames,
                        [](const PyEngine& engine, const auto& t) -> Outcome {
                          auto id = records::parse_goal_id(t[0]);
                          if (!id) return value_error(std::move(id.error()));
                          return call::run(engine, [id = *id](const engine::EngineHandles& h) {
                            return grant_ops::get_goal_json(h.backend, id);
                          });
                        });
}

Outcome list_goals_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(
      LIST_GOALS, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto filter = records::parse_goals_filter(t[0]);
        if (!filter) return value_error(std::move(filter.error()));
        return call::run(engine, [filter = std::move(*filter)](const engine::EngineHandles& h) mutable {
          return grant_ops::list_goals_json(h.backend, std::move(filter));
        });
      });
}

Outcome retire_goal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<2>(
      RETIRE_GOAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto id = records::parse_goal_id(t[0]);
        if (!id) return value_error(std::move(id.error()));
        auto at = parse_rfc3339(t[1], Rfc3339Reading::strict);
        if (!at) return value_error(fmt::format("retired_at is not valid RFC3339: {}", at.error().message()));
        return call::run(engine, [id = *id, at = *at](const engine::EngineHandles& h) {
          return grant_ops::retire_goal(h.backend, id, at);
        });
      });
}

// ---- the post-quantum sweep ----

constexpr std::string_view SWEEP_PARAMS[] = {"batch_size"};
constexpr Signature SWEEP{"Engine", "run_pqc_sweep", SWEEP_PARAMS, 0};
constexpr std::int64_t DEFAULT_BATCH = 1000;

Outcome sweep_counts(const engine::PqcSweepTableCounts& c) {
  return DictBuilder()
      .add("scanned", call::as_u64(c.scanned))
      .add("signed", call::as_u64(c.signed_rows))
      .add("failed", call::as_u64(c.failed))
      .done();
}

Outcome run_pqc_sweep_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<1>(SWEEP, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  std::int64_t batch = DEFAULT_BATCH;
  if ((*slots)[0] != nullptr) {
    auto given = python::extract_i64_arg((*slots)[0], SWEEP_PARAMS[0]);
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

constexpr std::string_view PER_KEY_PARAMS[] = {"agent_id_hash", "signature_key_id", "include_federation_key"};
constexpr std::string_view WHOLE_PARAMS[] = {"agent_id_hash"};
constexpr std::string_view PAGE_PARAMS[] = {"after_event_id", "limit", "agent_id_hash"};
constexpr Signature PER_KEY{"Engine", "delete_traces_for_agent", PER_KEY_PARAMS, 2};
constexpr Signature WHOLE{"Engine", "delete_traces_for_agent_id_hash", WHOLE_PARAMS, 1};
constexpr Signature PAGE{"Engine", "fetch_trace_events_page", PAGE_PARAMS, 0};

Outcome per_key_erasure_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<3>(PER_KEY, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<2>(PER_KEY, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  bool include_key = false;
  if ((*slots)[2] != nullptr) {
    auto flag = python::extract_bool_arg((*slots)[2], PER_KEY_PARAMS[2]);
    if (!flag) return python::fail(std::move(flag.error()));
    include_key = *flag;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto report = call::bridged(**engine, [agent = std::string((*texts)[0]), key = std::string((*texts)[1]),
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
  return text_method<1>(
      WHOLE, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) -> Outcome {
        auto report = call::bridged(engine, [agent = std::string(t[0])](const engine::EngineHandles& h) {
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
  auto slots = call::bind<3>(PAGE, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  std::int64_t after = 0;
  std::int64_t limit = 1000;
  for (std::size_t i = 0; i < 2; ++i) {
    if ((*slots)[i] == nullptr) continue;
    auto value = python::extract_i64_arg((*slots)[i], PAGE_PARAMS[i]);
    if (!value) return python::fail(std::move(value.error()));
    (i == 0 ? after : limit) = *value;
  }
  auto agent = call::optional_text((*slots)[2], PAGE_PARAMS[2]);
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
      python::fastcall_method<&grant_trust_body>(
          "federation_grant_trust",
          "federation_grant_trust($self, trust_grant_json)\n--\n\nRecord (or replace) one key's trust grant; "
          "the "
          "grantor must be this node's key or a pinned steward, in force."),
      python::fastcall_method<&revoke_trust_body>(
          "federation_revoke_trust",
          "federation_revoke_trust($self, key, revoked_by)\n--\n\nEnd a key's active grant now; the revoker "
          "(this "
          "node's key, a pinned steward or the grantor, in force) is recorded."),
      python::fastcall_method<&lookup_trust_body>("federation_lookup_trust",
                                                  "federation_lookup_trust($self, key)\n--\n\nThe key's "
                                                  "grant as TrustRow JSON (expired ones too), or None."),
      python::fastcall_method<&put_goal_body>("morvanode_put_goal_json",
                                              "morvanode_put_goal_json($self, goal_json)\n--\n\nStore one "
                                              "node goal; the same goal again is a no-op, "
                                              "other content under its goal_id a conflict."),
      python::fastcall_method<&get_goal_body>(
          "morvanode_get_goal_json",
          "morvanode_get_goal_json($self, goal_id)\n--\n\nThe goal as JSON, or None."),
      python::fastcall_method<&list_goals_body>(
          "morvanode_list_goals_json",
          "morvanode_list_goals_json($self, goals_filter_json)\n--\n\nThe goals the filter admits as a JSON "
          "array, "
          "by declared_at, then goal_id."),
      python::fastcall_method<&retire_goal_body>(
          "morvanode_retire_goal_json",
          "morvanode_retire_goal_json($self, goal_id, retired_at_rfc3339)\n--\n\nRetire a goal; the first "
          "retirement time stays."),
      python::fastcall_method<&run_pqc_sweep_body>("run_pqc_sweep",
                                                   "run_pqc_sweep($self, batch_size=1000)\n--\n\nComplete up "
                                                   "to batch_size pending rows per federation table "
                                                   "with the local post-quantum key; returns the counts."),
      python::fastcall_method<&per_key_erasure_body>(
          "delete_traces_for_agent",
          "delete_traces_for_agent($self, agent_id_hash, signature_key_id, "
          "include_federation_key=False)\n--\n\n"
          "Erase the agent's traces signed with one key (and on request that key's directory rows) in one "
          "transaction; returns the counts and deleted_at."),
      python::fastcall_method<&page_body>("fetch_trace_events_page",
                                          "fetch_trace_events_page($self, after_event_id=0, limit=1000, "
                                          "agent_id_hash=None)\n--\n\nUp to limit "
                                          "stored trace events after the cursor, ascending, as dicts."),
      python::fastcall_method<&whole_erasure_body>(
          "delete_traces_for_agent_id_hash",
          "delete_traces_for_agent_id_hash($self, agent_id_hash)\n--\n\nErase every trace of the agent, "
          "tombstone "
          "its detections and record the erasure; returns the counts and erased_at."),
  };
}

}  // namespace morva::persist::ffi
