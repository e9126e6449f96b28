// The argument records of the engine's analytics reads: the time window, the trace,
// corpus-shape and repository filters, the two detection-event filters and the paging cursors of
// the trace-summary and task listings, with the checks those listings make on their page size
// and cursor version before they touch the store.
//
// Invariants: the readers check JSON kinds only (any text is taken; a window whose `since` is not
// before its `until` reads and selects nothing). Of these records only the cursors are written:
// compact, all three members, the time in the Z form.
// Not here: turning a filter into statements (the store's condition builders), the caller's scope
// restriction, the listing pages.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/query_error.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/store_backend.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

// The store a listing runs on, where the two word their refusals differently.
// StoreBackend: persist/records/store_backend.hpp

// Selects the events whose time ts satisfies since <= ts < until.
struct TimeWindow {
  Timestamp since;
  Timestamp until;

  // The checked construction for operations that take the two instants separately: the window
  // when `since` is strictly before `until`, else "TimeWindow: since ({}) must be < until ({})"
  // with both instants in display form. The JSON reader does not apply it.
  [[nodiscard]] static std::expected<TimeWindow, QueryError> checked(Timestamp since, Timestamp until);
  [[nodiscard]] bool contains(Timestamp ts) const { return since <= ts && ts < until; }
  bool operator==(const TimeWindow&) const = default;
};

// Every member optional; the given ones are combined with AND. The array form needs all nine.
struct TraceFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<TraceLevel> trace_level;
  std::optional<bool> signature_verified;
  std::optional<std::string> schema_version;
  std::optional<std::string> cognitive_state;
  bool operator==(const TraceFilter&) const = default;
};

struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  bool operator==(const CorpusShapeFilter&) const = default;
};

// Only `window` is required; the others default when absent or past the end of the array form,
// and refuse null. A non-empty list restricts to its members.
struct RepositoryFilter {
  TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<TaskClass> task_classes;  // applies to whole traces
  bool fragility_only = false;          // traces with an IDMA_RESULT flagging fragility
  bool operator==(const RepositoryFilter&) const = default;
};

// The filter of Engine.get_detection_events ("EventFilter" in the method documentation).
struct EventFilterJson {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<Timestamp> since;  // inclusive
  bool operator==(const EventFilterJson&) const = default;
};

inline constexpr std::uint64_t EDGE_EVENT_DEFAULT_LIMIT = 1000;

// The filter of Engine.get_edge_detection_events ("EdgeEventFilter"). Its keys differ from the
// event members they test: peer_key_id tests subject_key_id, event_type tests detector_kind,
// recorded_after tests observed_at (strictly after).
struct EdgeEventFilterJson {
  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> event_type;
  std::optional<Timestamp> recorded_after;
  std::optional<std::uint64_t> limit;  // messages name "usize"

  [[nodiscard]] std::uint64_t effective_limit() const { return limit.value_or(EDGE_EVENT_DEFAULT_LIMIT); }
  bool operator==(const EdgeEventFilterJson&) const = default;
};

// Paging position of Engine.list_trace_summaries: the start time and id of the last trace of the
// previous page. Any version text reads; the listing accepts "v1" only. A listing builds the next
// one with new_cursor_v1 (listing_page.hpp).
struct TraceCursor {
  std::string version;
  Timestamp last_started_at;
  std::string last_trace_id;

  [[nodiscard]] bool is_v1() const;
  bool operator==(const TraceCursor&) const = default;
};

// Paging position of Engine.list_tasks: the earliest event time and id of the last task.
struct TaskCursor {
  std::string version;
  Timestamp last_earliest_at;
  std::string last_task_id;

  [[nodiscard]] bool is_v1() const;
  bool operator==(const TaskCursor&) const = default;
};

inline constexpr std::int64_t LISTING_LIMIT_MAX = 10000;

// The argument checks of Engine.list_trace_summaries, page size first: "limit must be in
// 1..=10000, got {}", then "cursor version {} not supported (expected v1)".
[[nodiscard]] std::expected<void, QueryError> check_trace_listing(std::int64_t limit,
                                                                  const std::optional<TraceCursor>& cursor);

// The argument checks of Engine.list_tasks, page size first: "limit must be in [1, 10000], got
// {}", then "TaskCursor version {} unsupported; v1 only" (SQLite) or "TaskCursor version {}
// unsupported; v0.5.5 ships v1" (Postgres).
[[nodiscard]] std::expected<void, QueryError> check_task_listing(std::int64_t limit,
                                                                 const std::optional<TaskCursor>& cursor,
                                                                 StoreBackend backend);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::TimeWindow>;
extern template struct morva::json::Codecs<morva::persist::records::TraceFilter>;
extern template struct morva::json::Codecs<morva::persist::records::CorpusShapeFilter>;
extern template struct morva::json::Codecs<morva::persist::records::RepositoryFilter>;
extern template struct morva::json::Codecs<morva::persist::records::EventFilterJson>;
extern template struct morva::json::Codecs<morva::persist::records::EdgeEventFilterJson>;
extern template struct morva::json::Codecs<morva::persist::records::TraceCursor>;
extern template struct morva::json::Codecs<morva::persist::records::TaskCursor>;
