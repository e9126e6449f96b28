// JSON declarations of the task and LLM-call filters, and the small rules beside them.
#include "persist/records/traces/trace_filters.hpp"

#include "base/json/record.hpp"
#include "persist/records/keys/key_record.hpp"  // CURSOR_VERSION_V1

#include <array>
#include <utility>

namespace records = morva::persist::records;
using records::LlmCallFilter;
using records::TaskFilter;

template <>
struct morva::json::Record<TaskFilter> {
  using T = TaskFilter;
  static constexpr std::string_view name = "TaskFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // The order here is also the order of the array form and of the names listed in the
  // unknown-member error. Moving an entry changes what [null,"h",null,"d","other"] means.
  static constexpr auto fields = std::tuple{
      optional("time_window", &T::time_window), optional("agent_id_hash", &T::agent_id_hash),
      optional("agent_name", &T::agent_name),   optional("deployment_domain", &T::deployment_domain),
      optional("task_class", &T::task_class),
  };
};

template <>
struct morva::json::Record<LlmCallFilter> {
  using T = LlmCallFilter;
  static constexpr std::string_view name = "LlmCallFilter";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // In the array form status is position 5, and trace_id and thought_id follow it.
  static constexpr auto fields = std::tuple{
      optional("time_window", &T::time_window),
      optional("agent_id_hash", &T::agent_id_hash),
      optional("agent_name", &T::agent_name),
      optional("deployment_domain", &T::deployment_domain),
      optional("model", &T::model),
      optional("status", &T::status),
      optional("trace_id", &T::trace_id),
      optional("thought_id", &T::thought_id),
  };
};

// The header declares these instantiations extern, so other sources link to the ones made here.
// They must come after the Record specialisations they are built from.
template struct morva::json::Codecs<TaskFilter>;
template struct morva::json::Codecs<LlmCallFilter>;

namespace morva::persist::records {

TaskClass task_class_of(std::string_view task_id) {
  // The longer discord, cli and api prefixes end in an underscore, so "real_user_api" alone does
  // not match and falls through to other.
  constexpr std::array<std::pair<std::string_view, TaskClass>, 5> kPrefixes{{
      {"qa_", TaskClass::qa_eval},
      {"qa-eval", TaskClass::qa_eval},
      {"real_user_discord_", TaskClass::real_user_discord},
      {"real_user_cli_", TaskClass::real_user_cli},
      {"real_user_api_", TaskClass::real_user_api},
  }};
  for (const auto& [prefix, cls] : kPrefixes) {
    if (task_id.starts_with(prefix)) return cls;
  }
  // Runs after the prefixes and before "discord_": "qa_wakeup" stays qa_eval, while
  // "discord_wakeup_1" becomes wakeup_ritual. Swapping this with the next test would change the
  // second result.
  if (task_id.find("wakeup") != std::string_view::npos) return TaskClass::wakeup_ritual;
  if (task_id.starts_with("discord_")) return TaskClass::discord;
  return TaskClass::other;
}

// The version is checked first, so a cursor that is wrong in both respects reports its version.
std::expected<void, QueryError> check_llm_call_cursor(const LlmCallCursor& cursor, StoreBackend backend) {
  const bool sqlite = backend == StoreBackend::sqlite;
  if (cursor.version != CURSOR_VERSION_V1) {
    return std::unexpected(QueryError(
        QueryError::InvalidCursor{"LlmCallCursor version " + cursor.version +
                                  (sqlite ? " unsupported; v1 only" : " unsupported; v0.5.5 ships v1")}));
  }
  // The index is unsigned 32-bit in the cursor, so the upper half of its range is refused for
  // Postgres; SQLite accepts it up to 4294967295.
  if (!sqlite && cursor.last_attempt_index > 2147483647u) {
    return std::unexpected(QueryError(QueryError::InvalidCursor{
        "last_attempt_index " + std::to_string(cursor.last_attempt_index) + " out of i32 range"}));
  }
  return {};
}

std::expected<DeviationMetric, QueryError> deviation_metric_from_argument(std::string_view metric) {
  // The added quotes count in the reader's columns: a wrong ten-letter name is reported at column
  // 12.
  const std::string quoted = "\"" + std::string(metric) + "\"";
  auto read = json::read_text<DeviationMetric>(quoted);
  if (!read)
    return std::unexpected(QueryError::invalid_argument("DeviationMetric decode: " + read.error().text()));
  return *read;
}

}  // namespace morva::persist::records
