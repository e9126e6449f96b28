// The `Engine` methods over trace, task and LLM-call reads: arguments bound and converted, the
// alive check, the JSON arguments decoded (a refusal is ValueError "<Record> JSON decode: {}",
// before any read), then the read on the engine's runtime with the interpreter lock released.
#include "base/try.hpp"
#include "persist/engine/analytics/llm_calls.hpp"
#include "persist/engine/analytics/task_listing.hpp"
#include "persist/engine/analytics/trace_reads.hpp"
#include "persist/ffi/analytics/analytics_read_call.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <array>
#include <optional>
#include <string>

namespace morva::persist::ffi {
namespace {

using call::filter_and_caller;
using call::optional_text;
using call::Outcome;
using call::paged;
using call::run_read;
using call::text;

// ---- what the methods of this file raise ----

constexpr std::string_view TRACE_DECODE =
    "ValueError: \"TraceFilter JSON decode: ...\", \"TraceCursor JSON decode: ...\", \"TaskFilter JSON "
    "decode: "
    "...\", \"TaskCursor JSON decode: ...\", \"LlmCallFilter JSON decode: ...\", \"LlmCallCursor JSON "
    "decode: "
    "...\"";

constexpr std::string_view TRACE_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, TRACE_DECODE, call::RAISES_READ_REFUSAL,
                         call::RAISES_READ_BACKEND, call::RAISES_ADMISSION_BACKEND, call::RAISES_STATE>;

constexpr python::Parameter LIST_SUMMARIES_ARGS[] = {
    {"filter_json", "str", "", "the trace filter, JSON object text"},
    {"cursor_json", "str | None", "None",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "100", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method LIST_SUMMARIES{
    .class_name = "Engine",
    .name = "list_trace_summaries",
    .parameters = LIST_SUMMARIES_ARGS,
    .returns = "str",
    .summary = "One page of trace summaries, newest first. Returns JSON-encoded `TraceListPage`.",
    .raises_doc = TRACE_READ_RAISES};
constexpr python::Parameter GET_SUMMARY_ARGS[] = {
    {"trace_id", "str", "", "id of the trace"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method GET_SUMMARY{
    .class_name = "Engine",
    .name = "get_trace_summary",
    .parameters = GET_SUMMARY_ARGS,
    .returns = "str | None",
    .summary = "Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`.",
    .raises_doc = TRACE_READ_RAISES};
constexpr python::Parameter GET_DETAIL_ARGS[] = {
    {"trace_id", "str", "", "id of the trace"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method GET_DETAIL{
    .class_name = "Engine",
    .name = "get_trace_detail",
    .parameters = GET_DETAIL_ARGS,
    .returns = "str | None",
    .summary = "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\nor `None`.",
    .raises_doc = TRACE_READ_RAISES};
constexpr python::Parameter LIST_TASKS_ARGS[] = {
    {"filter_json", "str", "", "the task filter, JSON object text"},
    {"cursor_json", "str | None", "",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method LIST_TASKS{
    .class_name = "Engine",
    .name = "list_tasks",
    .parameters = LIST_TASKS_ARGS,
    .returns = "str",
    .summary =
        "Page through tasks, each task carrying its component trace\nsummaries. Returns JSON-encoded "
        "`TaskListPage`.\n\n`task_class` filtering is server-side, by the same rule that labels each "
        "task.\nCursor-paged; no OFFSET/LIMIT.",
    .raises_doc = TRACE_READ_RAISES};
constexpr python::Parameter LIST_CALLS_ARGS[] = {
    {"filter_json", "str", "", "the LLM-call filter, JSON object text"},
    {"cursor_json", "str | None", "",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method LIST_CALLS{
    .class_name = "Engine",
    .name = "list_llm_calls",
    .parameters = LIST_CALLS_ARGS,
    .returns = "str",
    .summary = "One page of LLM calls, newest first. Returns JSON-encoded `LlmCallListPage`.",
    .raises_doc = TRACE_READ_RAISES};
constexpr python::Parameter COSTS_ARGS[] = {
    {"filter_json", "str", "", "the LLM-call filter, JSON object text"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method COSTS{.class_name = "Engine",
                               .name = "aggregate_llm_costs",
                               .parameters = COSTS_ARGS,
                               .returns = "str",
                               .summary =
                                   "LLM-call cost roll-up by model, agent and domain, with totals. Returns "
                                   "JSON-encoded `LlmCostAggregate`.",
                               .raises_doc = TRACE_READ_RAISES};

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
Outcome one_trace(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, Read read) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto trace_id = bound->get<&text>("trace_id");
  MORVA_TRY(trace_id);
  auto caller = bound->get<&optional_text>("caller_occurrence_key_id");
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
      python::fastcall_method<&list_summaries>(LIST_SUMMARIES),
      python::fastcall_method<&get_summary>(GET_SUMMARY),
      python::fastcall_method<&get_detail>(GET_DETAIL),
      python::fastcall_method<&list_tasks>(LIST_TASKS),
      python::fastcall_method<&list_calls>(LIST_CALLS),
      python::fastcall_method<&aggregate_costs>(COSTS),
  };
}

}  // namespace morva::persist::ffi
