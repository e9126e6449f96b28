// JSON declarations of the analytics argument records and the listing argument checks. The record machinery
// derives every reader and the cursor writers.
#include "persist/records/analytics/analytics_filters.hpp"

#include "base/json/record.hpp"
#include "base/text_forms.hpp"
#include "persist/records/keys/key_record.hpp"  // CURSOR_VERSION_V1, shared by every listing cursor

namespace records = morva::persist::records;
using records::CorpusShapeFilter;
using records::EdgeEventFilterJson;
using records::EventFilterJson;
using records::RepositoryFilter;
using records::TaskCursor;
using records::TimeWindow;
using records::TraceCursor;
using records::TraceFilter;

template <>
struct morva::json::Record<TimeWindow> {
  static constexpr std::string_view name = "TimeWindow";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("since", &TimeWindow::since),
      required("until", &TimeWindow::until),
  };
};

template <>
struct morva::json::Record<TraceFilter> {
  using T = TraceFilter;
  static constexpr std::string_view name = "TraceFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      optional("time_window", &T::time_window),
      optional("agent_id_hash", &T::agent_id_hash),
      optional("agent_name", &T::agent_name),
      optional("deployment_domain", &T::deployment_domain),
      optional("deployment_type", &T::deployment_type),
      optional("trace_level", &T::trace_level),
      optional("signature_verified", &T::signature_verified),
      optional("schema_version", &T::schema_version),
      optional("cognitive_state", &T::cognitive_state),
  };
};

template <>
struct morva::json::Record<CorpusShapeFilter> {
  using T = CorpusShapeFilter;
  static constexpr std::string_view name = "CorpusShapeFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("time_window", &T::time_window),
      optional("agent_id_hash", &T::agent_id_hash),
      optional("agent_name", &T::agent_name),
      optional("deployment_domain", &T::deployment_domain),
  };
};

template <>
struct morva::json::Record<RepositoryFilter> {
  using T = RepositoryFilter;
  static constexpr std::string_view name = "RepositoryFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("window", &T::window),
      defaulted("agent_id_hashes", &T::agent_id_hashes),
      defaulted("deployment_domains", &T::deployment_domains),
      defaulted("cohort_scope_in", &T::cohort_scope_in),
      defaulted("task_classes", &T::task_classes),
      defaulted("fragility_only", &T::fragility_only, false),
  };
};

template <>
struct morva::json::Record<EventFilterJson> {
  using T = EventFilterJson;
  static constexpr std::string_view name = "EventFilterJson";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      optional("trace_id", &T::trace_id),
      optional("detector", &T::detector),
      optional("since", &T::since),
  };
};

template <>
struct morva::json::Record<EdgeEventFilterJson> {
  using T = EdgeEventFilterJson;
  static constexpr std::string_view name = "EdgeEventFilterJson";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      optional("tenant_id", &T::tenant_id),   optional("peer_key_id", &T::peer_key_id),
      optional("event_type", &T::event_type), optional("recorded_after", &T::recorded_after),
      optional<Usize>("limit", &T::limit),
  };
};

template <>
struct morva::json::Record<TraceCursor> {
  static constexpr std::string_view name = "TraceCursor";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("version", &TraceCursor::version),
      required("last_started_at", &TraceCursor::last_started_at),
      required("last_trace_id", &TraceCursor::last_trace_id),
  };
};

template <>
struct morva::json::Record<TaskCursor> {
  static constexpr std::string_view name = "TaskCursor";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      required("version", &TaskCursor::version),
      required("last_earliest_at", &TaskCursor::last_earliest_at),
      required("last_task_id", &TaskCursor::last_task_id),
  };
};

template struct morva::json::Codecs<TimeWindow>;
template struct morva::json::Codecs<TraceFilter>;
template struct morva::json::Codecs<CorpusShapeFilter>;
template struct morva::json::Codecs<RepositoryFilter>;
template struct morva::json::Codecs<EventFilterJson>;
template struct morva::json::Codecs<EdgeEventFilterJson>;
template struct morva::json::Codecs<TraceCursor>;
template struct morva::json::Codecs<TaskCursor>;

namespace morva::persist::records {

std::expected<TimeWindow, QueryError> TimeWindow::checked(Timestamp since, Timestamp until) {
  if (since < until) return TimeWindow{since, until};
  return std::unexpected(QueryError::invalid_argument("TimeWindow: since (" + text::display_utc(since) +
                                                      ") must be < until (" + text::display_utc(until) +
                                                      ")"));
}

bool TraceCursor::is_v1() const { return version == CURSOR_VERSION_V1; }

bool TaskCursor::is_v1() const { return version == CURSOR_VERSION_V1; }

namespace {
bool limit_in_range(std::int64_t limit) { return limit >= 1 && limit <= LISTING_LIMIT_MAX; }
}  // namespace

std::expected<void, QueryError> check_trace_listing(std::int64_t limit,
                                                    const std::optional<TraceCursor>& cursor) {
  if (!limit_in_range(limit)) {
    return std::unexpected(
        QueryError::invalid_argument("limit must be in 1..=10000, got " + std::to_string(limit)));
  }
  if (cursor && !cursor->is_v1()) {
    return std::unexpected(QueryError(
        QueryError::InvalidCursor{"cursor version " + cursor->version + " not supported (expected v1)"}));
  }
  return {};
}

std::expected<void, QueryError> check_task_listing(std::int64_t limit,
                                                   const std::optional<TaskCursor>& cursor,
                                                   StoreBackend backend) {
  if (!limit_in_range(limit)) {
    return std::unexpected(
        QueryError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit)));
  }
  if (cursor && !cursor->is_v1()) {
    const char* tail =
        backend == StoreBackend::sqlite ? " unsupported; v1 only" : " unsupported; v0.5.5 ships v1";
    return std::unexpected(
        QueryError(QueryError::InvalidCursor{"TaskCursor version " + cursor->version + tail}));
  }
  return {};
}

}  // namespace morva::persist::records
