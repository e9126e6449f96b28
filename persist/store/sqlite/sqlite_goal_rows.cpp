// sqlite_row_to_goal: reads the id, the times and the scope first, then the alignment and the
// texts, so the first failing column is always the same one.
#include "persist/store/sqlite/sqlite_goal_rows.hpp"

#include "base/json/record.hpp"
#include "base/uuid.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/meta_goal.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace morva::persist::store {
namespace {

// These are zero-based places in GOAL_COLUMNS. Values are found by column name, so the numbers
// serve only the error reports, and inserting or moving a column in that list means renumbering
// them here.
constexpr int GOAL_ID_POSITION = 0;
constexpr int DECLARED_AT_POSITION = 2;
constexpr int SCOPE_KIND_POSITION = 4;
constexpr int SCOPE_COHORT_ID_POSITION = 5;
constexpr int META_DIMENSION_POSITION = 6;
constexpr int META_DELIBERATION_POSITION = 8;
constexpr int RETIRED_AT_POSITION = 9;

// Turns the two scope columns into one of three alternatives, and returns none only when the
// reader already holds a failure.
std::optional<records::GoalScope> scope_of(SqliteRowReader& r, std::string_view kind,
                                           std::optional<std::string> cohort_id) {
  // After a failed read the kind is not a stored value, so judging it would report an unknown
  // scope_kind for a row whose real trouble lies elsewhere.
  if (r.failed()) return std::nullopt;
  // Only a cohort scope looks at the cohort id; for the other two kinds a stored id is dropped
  // without an error.
  if (kind == "single_declarer") return records::goal_scope::SingleDeclarer{};
  if (kind == "federation") return records::goal_scope::Federation{};
  if (kind != "cohort") {
    r.fail(sqlite_conversion_error(SCOPE_KIND_POSITION, fmt::format("unknown scope_kind: {}", kind)));
    return std::nullopt;
  }
  if (!cohort_id) {
    r.fail(sqlite_conversion_error(SCOPE_COHORT_ID_POSITION,
                                   "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"));
    return std::nullopt;
  }
  return records::goal_scope::Cohort{std::move(*cohort_id)};
}

}  // namespace

std::expected<records::Goal, SqliteError> sqlite_row_to_goal(const SqliteStatement& stmt) {
  SqliteRowReader r(stmt, "goals");
  records::Goal goal;
  const std::string id_text = r.text("goal_id");
  // Parsing runs only on text that was really read, so a failed read is not reported a second time
  // as a malformed id.
  if (!r.failed()) {
    auto id = Uuid::parse_any_form(id_text);
    if (id)
      goal.goal_id = *id;
    else
      r.fail(sqlite_conversion_error(GOAL_ID_POSITION, "goal_id: " + id.error().message()));
  }
  goal.declared_at = r.time("declared_at", DECLARED_AT_POSITION);

  const std::string kind = r.text("scope_kind");
  auto cohort_id = r.optional_text("scope_cohort_id");
  // An empty result needs no branch of its own: scope_of has recorded the failure in the reader,
  // and finish reports it at the end.
  if (auto scope = scope_of(r, kind, std::move(cohort_id))) goal.scope = std::move(*scope);

  const std::string dimension_text = r.text("meta_dimension");
  if (!r.failed()) {
    auto dimension = records::from_text_form<records::M1Dimension>(dimension_text);
    if (dimension)
      goal.meta_goal_alignment.dimension = *dimension;
    else
      r.fail(err_unknown_meta_dimension(dimension_text));
  }
  goal.meta_goal_alignment.rationale = r.text("meta_rationale");

  // NULL, the empty text and the JSON null are no reference; any other text must be one.
  auto deliberation_text = r.optional_text("meta_deliberation");
  if (deliberation_text && !deliberation_text->empty()) {
    // Reading into an optional is what lets the JSON null through as "no reference". The empty
    // text is not JSON at all, which is why it is filtered out before this point.
    auto deliberation = json::read_text<std::optional<records::DeliberationRef>>(*deliberation_text);
    if (deliberation)
      goal.meta_goal_alignment.deliberation_ref = std::move(*deliberation);
    else
      r.fail(sqlite_conversion_error(META_DELIBERATION_POSITION, deliberation.error().text()));
  }
  goal.retired_at = r.optional_time("retired_at", RETIRED_AT_POSITION);
  goal.declared_by_key_id = r.text("declared_by_key_id");
  goal.goal_text = r.text("goal_text");
  // The goal may be half filled here; finish hands it out only when no step above has recorded a
  // failure.
  return r.finish(std::move(goal));
}

SqliteError err_unknown_meta_dimension(std::string_view stored) {
  return sqlite_conversion_error(META_DIMENSION_POSITION, fmt::format("unknown meta_dimension: {}", stored));
}

}  // namespace morva::persist::store
