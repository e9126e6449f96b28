// The `Engine` methods over trace, task and LLM-call reads: arguments bound and converted, the
// alive check, the JSON arguments decoded (a refusal is ValueError "<Record> JSON decode: {}",
// before any read), then the read on the engine's runtime with the interpreter lock released.
#include "base/try.hpp"
#include "persist/engine/analytics/llm_calls.hpp"
#include "persist/engine/analytics/task_listing.hpp"
#include "persist/engine/analytics/trace_reads.hpp"
#include "persist/ffi/analytics/analytics_read_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <array>
#include <optional>
#include <string>

namespace morva::persist::ffi {
namespace {

using call::bind;
using call::filter_and_caller;
using call::FILTER_CALLER_PARAMS;
using call::optional_text;
using call::Outcome;
using call::paged;
using call::PAGED_FILTER_PARAMS;
using call::run_read;
using call::text;
using python::Signature;

constexpr std::string_view ONE_TRACE_PARAMS[] = {"trace_id", "caller_occurrence_key_id"};

constexpr Signature LIST_SUMMARIES{"Engine", "list_trace_summaries", PAGED_FILTER_PARAMS, 1};
constexpr Signature GET_SUMMARY{"Engine", "get_trace_summary", ONE_TRACE_PARAMS, 1};
constexpr Signature GET_DETAIL{"Engine", "get_trace_detail", ONE_TRACE_PARAMS, 1};
constexpr Signature LIST_TASKS{"Engine", "list_tasks", PAGED_FILTER_PARAMS, 4};
constexpr Signature LIST_CALLS{"Engine", "list_llm_calls", PAGED_FILTER_PARAMS, 4};
constexpr Signature COSTS{"Engine", "aggregate_llm_costs", FILTER_CALLER_PARAMS, 1};

constexpr const char* LIST_SUMMARIES_DOC =
    "list_trace_summaries($self, filter_json, cursor_json=None, limit=100, "
    "caller_occurrence_key_id=None)\n--\n\n"
    "One page of trace summaries, newest first. Returns JSON-encoded `TraceListPage`.";
constexpr const char* GET_SUMMARY_DOC =
    "get_trace_summary($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
    "Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`.";
constexpr const char* GET_DETAIL_DOC =
    "get_trace_detail($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
    "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\nor `None`.";
constexpr const char* LIST_TASKS_DOC =
    "list_tasks($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
    "Page through tasks, each task carrying its component trace\nsummaries. Returns JSON-encoded "
    "`TaskListPage`.\n\n"
    "`task_class` filtering is server-side, by the same rule that labels each task.\nCursor-paged; no "
    "OFFSET/LIMIT.";
constexpr const char* LIST_CALLS_DOC =
    "list_llm_calls($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
    "One page of LLM calls, newest first. Returns JSON-encoded `LlmCallListPage`.";
constexpr const char* COSTS_DOC =
    "aggregate_llm_costs($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
    "LLM-call cost roll-up by model, agent and domain, with totals. Returns JSON-encoded `LlmCostAggregate`.";

Outcome list_summaries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<records::TraceFilter, records::TraceCursor>(
      LIST_SUMMARIES, "TraceFilter JSON decode: ", "TraceCursor JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& f, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_trace_summaries(h, f, c, l, who);
      });
}

Outcome list_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<records::TaskFilter, records::TaskCursor>(
      LIST_TASKS, "TaskFilter JSON decode: ", "TaskCursor JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& f, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_tasks(h, f, c, l, who);
      });
}

Outcome list_calls(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<records::LlmCallFilter, records::LlmCallCursor>(
      LIST_CALLS, "LlmCallFilter JSON decode: ", "LlmCallCursor JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& f, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_llm_calls(h, f, c, l, who);
      });
}

template <class Read>
Outcome one_trace(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, Read read) {
  auto bound = bind<2>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto trace_id = text((*bound)[0], "trace_id");
  MORVA_TRY(trace_id);
  auto caller = optional_text((*bound)[1], "caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run_read(**engine, [&](const engine::EngineHandles& h) {
    return read(h, std::string_view(*trace_id), *caller);
  });
}

Outcome get_summary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_trace(GET_SUMMARY, self, args, nargs, kwnames,
                   [](const auto& h, std::string_view id, const auto& c) {
                     return engine::analytics::get_trace_summary(h, id, c);
                   });
}

Outcome get_detail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_trace(GET_DETAIL, self, args, nargs, kwnames,
                   [](const auto& h, std::string_view id, const auto& c) {
                     return engine::analytics::get_trace_detail(h, id, c);
                   });
}

Outcome aggregate_costs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_and_caller<records::LlmCallFilter>(
      COSTS, "LlmCallFilter JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& filter, const auto& caller) {
        return engine::analytics::aggregate_llm_costs(h, filter, caller);
      });
}

}  // namespace

std::vector<PyMethodDef> analytics_trace_methods() {
  return {
      python::fastcall_method<&list_summaries>("list_trace_summaries", LIST_SUMMARIES_DOC),
      python::fastcall_method<&get_summary>("get_trace_summary", GET_SUMMARY_DOC),
      python::fastcall_method<&get_detail>("get_trace_detail", GET_DETAIL_DOC),
      python::fastcall_method<&list_tasks>("list_tasks", LIST_TASKS_DOC),
      python::fastcall_method<&list_calls>("list_llm_calls", LIST_CALLS_DOC),
      python::fastcall_method<&aggregate_costs>("aggregate_llm_costs", COSTS_DOC),
  };
}

}  // namespace morva::persist::ffi
