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

using call::JsonRecord;
using call::OptionalJsonRecord;
using call::Outcome;
using call::run_read;

// Passed as template arguments to the JSON argument types, so each refusal starts with the name of
// the record that did not decode. TRACE_DECODE repeats the same six texts for the documentation
// and has to follow any change made here.
constexpr std::string_view TRACE_FILTER = "TraceFilter JSON decode: ";
constexpr std::string_view TRACE_CURSOR = "TraceCursor JSON decode: ";
constexpr std::string_view TASK_FILTER = "TaskFilter JSON decode: ";
constexpr std::string_view TASK_CURSOR = "TaskCursor JSON decode: ";
constexpr std::string_view CALL_FILTER = "LlmCallFilter JSON decode: ";
constexpr std::string_view CALL_CURSOR = "LlmCallCursor JSON decode: ";

// ---- what the methods of this file raise ----

constexpr std::string_view TRACE_DECODE =
    "ValueError: \"TraceFilter JSON decode: ...\", \"TraceCursor JSON decode: ...\", \"TaskFilter JSON "
    "decode: "
    "...\", \"TaskCursor JSON decode: ...\", \"LlmCallFilter JSON decode: ...\", \"LlmCallCursor JSON "
    "decode: "
    "...\"";

// Joined at compile time from the shared error texts and this group's decode errors. All the
// signatures below use it, so get_trace_summary, which takes no JSON, still documents the decode
// refusals.
constexpr std::string_view TRACE_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, TRACE_DECODE, call::RAISES_READ_REFUSAL,
                         call::RAISES_READ_BACKEND, call::RAISES_ADMISSION_BACKEND, call::RAISES_STATE>;

// Only the filter is required; cursor, limit and caller have defaults, so the shortest call reads
// the first page of 100 summaries with no caller. The arguments keep the parameter order of
// list_summaries.
constexpr python::Signature LIST_SUMMARIES{
    python::Method{
        .class_name = "Engine",
        .name = "list_trace_summaries",
        .returns = "str",
        .summary = "One page of trace summaries, newest first. Returns JSON-encoded `TraceListPage`.",
        .raises_doc = TRACE_READ_RAISES},
    python::arg<JsonRecord<records::TraceFilter, TRACE_FILTER>>("filter_json",
                                                                "the trace filter, JSON object text"),
    python::arg<OptionalJsonRecord<records::TraceCursor, TRACE_CURSOR>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page", "None"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000", "100"), call::OPTIONAL_CALLER};
// The declared return admits None, because a trace that is not found is an answer and not an
// error. The id is passed on as plain text, with no format check in this group.
constexpr python::Signature GET_SUMMARY{
    python::Method{.class_name = "Engine",
                   .name = "get_trace_summary",
                   .returns = "str | None",
                   .summary = "Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`.",
                   .raises_doc = TRACE_READ_RAISES},
    python::arg<python::Str>("trace_id", "id of the trace"), call::OPTIONAL_CALLER};
constexpr python::Signature GET_DETAIL{
    python::Method{.class_name = "Engine",
                   .name = "get_trace_detail",
                   .returns = "str | None",
                   .summary = "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\nor `None`.",
                   .raises_doc = TRACE_READ_RAISES},
    python::arg<python::Str>("trace_id", "id of the trace"), call::OPTIONAL_CALLER};
// Here the cursor, limit and caller must all be passed, in contrast to list_trace_summaries. The
// first page is asked for with an explicit None as cursor.
constexpr python::Signature LIST_TASKS{
    python::Method{
        .class_name = "Engine",
        .name = "list_tasks",
        .returns = "str",
        .summary =
            "Page through tasks, each task carrying its component trace\nsummaries. Returns JSON-encoded "
            "`TaskListPage`.\n\n`task_class` filtering is server-side, by the same rule that labels each "
            "task.\nCursor-paged; no OFFSET/LIMIT.",
        .raises_doc = TRACE_READ_RAISES},
    python::arg<JsonRecord<records::TaskFilter, TASK_FILTER>>("filter_json",
                                                              "the task filter, JSON object text"),
    python::arg<OptionalJsonRecord<records::TaskCursor, TASK_CURSOR>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000"), call::CALLER};
// Takes the same filter record as aggregate_llm_costs, so one filter text can be used to list
// calls and to total their costs.
constexpr python::Signature LIST_CALLS{
    python::Method{.class_name = "Engine",
                   .name = "list_llm_calls",
                   .returns = "str",
                   .summary = "One page of LLM calls, newest first. Returns JSON-encoded `LlmCallListPage`.",
                   .raises_doc = TRACE_READ_RAISES},
    python::arg<JsonRecord<records::LlmCallFilter, CALL_FILTER>>("filter_json",
                                                                 "the LLM-call filter, JSON object text"),
    python::arg<OptionalJsonRecord<records::LlmCallCursor, CALL_CURSOR>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000"), call::CALLER};
// No cursor and no limit, since the result is one aggregate and not a page. A malformed filter is
// reported with the same "LlmCallFilter JSON decode: " prefix as in list_llm_calls.
constexpr python::Signature COSTS{
    python::Method{.class_name = "Engine",
                   .name = "aggregate_llm_costs",
                   .returns = "str",
                   .summary = "LLM-call cost roll-up by model, agent and domain, with totals. Returns "
                              "JSON-encoded `LlmCostAggregate`.",
                   .raises_doc = TRACE_READ_RAISES},
    python::arg<JsonRecord<records::LlmCallFilter, CALL_FILTER>>("filter_json",
                                                                 "the LLM-call filter, JSON object text"),
    call::OPTIONAL_CALLER};

// The filter and the cursor arrive decoded, so a malformed argument never gets this far. The
// lambda refers to the parameters of this function, which is sound only because run_read hands
// back a finished result.
Outcome list_summaries(const PyEngine& engine, records::TraceFilter filter,
                       std::optional<records::TraceCursor> cursor, std::int64_t limit,
                       std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_trace_summaries(h, filter, cursor, limit, caller);
  });
}

// The cursor is a TaskCursor and not the trace cursor, though each task carries trace summaries:
// paging advances by tasks.
Outcome list_tasks(const PyEngine& engine, records::TaskFilter filter,
                   std::optional<records::TaskCursor> cursor, std::int64_t limit,
                   std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_tasks(h, filter, cursor, limit, caller);
  });
}

// An absent cursor is handed on as an empty optional, leaving the meaning of "first page" to the
// read itself.
Outcome list_calls(const PyEngine& engine, records::LlmCallFilter filter,
                   std::optional<records::LlmCallCursor> cursor, std::int64_t limit,
                   std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_llm_calls(h, filter, cursor, limit, caller);
  });
}

// The read yields an optional text, and that type selects the deliver_read overload which can
// return None; the listings go through the overload for plain strings. The trace id is a view and
// has to stay valid for the whole read.
Outcome get_summary(const PyEngine& engine, std::string_view trace_id, std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::get_trace_summary(h, trace_id, caller);
  });
}

// Same shape as get_summary, including the None result; only the read differs, returning the
// reconstructed trace in place of its summary.
Outcome get_detail(const PyEngine& engine, std::string_view trace_id, std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::get_trace_detail(h, trace_id, caller);
  });
}

// With neither cursor nor limit to pass on, the filter and the caller are all that bounds the rows
// that are added up.
Outcome aggregate_costs(const PyEngine& engine, records::LlmCallFilter filter,
                        std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::aggregate_llm_costs(h, filter, caller);
  });
}

}  // namespace

// The pairing is by template argument, so exchanging the functions of two entries with alike
// parameters, such as get_summary and get_detail, would still compile and publish each under the
// other's name. The order of the entries carries no meaning, as Python finds methods by name.
std::vector<PyMethodDef> analytics_trace_methods() {
  return {
      python::def<LIST_SUMMARIES, &list_summaries>(), python::def<GET_SUMMARY, &get_summary>(),
      python::def<GET_DETAIL, &get_detail>(),         python::def<LIST_TASKS, &list_tasks>(),
      python::def<LIST_CALLS, &list_calls>(),         python::def<COSTS, &aggregate_costs>(),
  };
}

}  // namespace morva::persist::ffi
