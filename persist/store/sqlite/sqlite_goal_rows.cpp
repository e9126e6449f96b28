// sqlite_row_to_goal: reads the columns in select order, so the first failing column is always
// the same one.
#include "persist/store/sqlite/sqlite_goal_rows.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/json/json.hpp"
#include "base/uuid.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/meta_goal.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

namespace morva::persist::store {
namespace {

constexpr std::string_view TABLE = "goals";
constexpr int GOAL_ID_POSITION = 0;
constexpr int DECLARED_AT_POSITION = 2;
constexpr int SCOPE_KIND_POSITION = 4;
constexpr int META_DIMENSION_POSITION = 6;
constexpr int META_DELIBERATION_POSITION = 8;
constexpr int RETIRED_AT_POSITION = 9;

std::expected<Timestamp, SqliteError> stored_time(std::string_view text, std::string_view column,
                                                  int position) {
  return sqlite_stored_time(text, {TABLE, column, position});
}

std::expected<records::GoalScope, SqliteError> scope_of(std::string_view kind,
                                                        std::optional<std::string> cohort_id) {
  if (kind == "single_declarer") return records::goal_scope::SingleDeclarer{};
  if (kind == "federation") return records::goal_scope::Federation{};
  if (kind != "cohort")
    return std::unexpected(
        sqlite_conversion_error(SCOPE_KIND_POSITION, fmt::format("unknown scope_kind: {}", kind)));
  if (!cohort_id) {
    return std::unexpected(sqlite_conversion_error(
        SCOPE_KIND_POSITION, "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"));
  }
  return records::goal_scope::Cohort{std::move(*cohort_id)};
}

}  // namespace

std::expected<records::Goal, SqliteError> sqlite_row_to_goal(const SqliteStatement& stmt) {
  records::Goal goal;
  auto id_text = sqlite_read<std::string>(stmt, "goal_id");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto id = Uuid::parse_any_form(*id_text);
  if (!id) return std::unexpected(sqlite_conversion_error(GOAL_ID_POSITION, "goal_id: " + id.error()));
  goal.goal_id = *id;

  auto declared_by = sqlite_read<std::string>(stmt, "declared_by_key_id");
  if (!declared_by) return std::unexpected(std::move(declared_by.error()));
  goal.declared_by_key_id = std::move(*declared_by);

  auto declared_at_text = sqlite_read<std::string>(stmt, "declared_at");
  if (!declared_at_text) return std::unexpected(std::move(declared_at_text.error()));
  auto declared_at = stored_time(*declared_at_text, "declared_at", DECLARED_AT_POSITION);
  if (!declared_at) return std::unexpected(std::move(declared_at.error()));
  goal.declared_at = *declared_at;

  auto text = sqlite_read<std::string>(stmt, "goal_text");
  if (!text) return std::unexpected(std::move(text.error()));
  goal.goal_text = std::move(*text);

  auto kind = sqlite_read<std::string>(stmt, "scope_kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto cohort_id = sqlite_read<std::optional<std::string>>(stmt, "scope_cohort_id");
  if (!cohort_id) return std::unexpected(std::move(cohort_id.error()));
  auto scope = scope_of(*kind, std::move(*cohort_id));
  if (!scope) return std::unexpected(std::move(scope.error()));
  goal.scope = std::move(*scope);

  auto dimension_text = sqlite_read<std::string>(stmt, "meta_dimension");
  if (!dimension_text) return std::unexpected(std::move(dimension_text.error()));
  auto dimension = records::from_text_form<records::M1Dimension>(*dimension_text);
  if (!dimension) {
    return std::unexpected(sqlite_conversion_error(
        META_DIMENSION_POSITION, fmt::format("unknown meta_dimension: {}", *dimension_text)));
  }
  goal.meta_goal_alignment.dimension = *dimension;

  auto rationale = sqlite_read<std::string>(stmt, "meta_rationale");
  if (!rationale) return std::unexpected(std::move(rationale.error()));
  goal.meta_goal_alignment.rationale = std::move(*rationale);

  auto deliberation_text = sqlite_read<std::optional<std::string>>(stmt, "meta_deliberation");
  if (!deliberation_text) return std::unexpected(std::move(deliberation_text.error()));
  if (*deliberation_text) {
    auto deliberation = json::read_text<records::DeliberationRef>(**deliberation_text);
    if (!deliberation)
      return std::unexpected(
          sqlite_conversion_error(META_DELIBERATION_POSITION, deliberation.error().text()));
    goal.meta_goal_alignment.deliberation_ref = std::move(*deliberation);
  }

  auto retired_text = sqlite_read<std::optional<std::string>>(stmt, "retired_at");
  if (!retired_text) return std::unexpected(std::move(retired_text.error()));
  if (*retired_text) {
    auto retired = stored_time(**retired_text, "retired_at", RETIRED_AT_POSITION);
    if (!retired) return std::unexpected(std::move(retired.error()));
    goal.retired_at = *retired;
  }
  return goal;
}

}  // namespace morva::persist::store
