// pg_row_to_goal: reads the columns in select order, so the first failing column is always the
// same one.
#include "persist/store/postgres/pg_goal_rows.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/meta_goal.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;

}  // namespace

federation::Result<records::Goal> pg_row_to_goal(PgRow row) {
  records::Goal goal;
  auto id_text = pg_dir_get<std::string>(row, "goal_id");
  MORVA_TRY(id_text);
  auto id = Uuid::parse_any_form(*id_text);
  if (!id)
    return std::unexpected(fed::backend(fmt::format("decode column goal_id: {}", id.error().message())));
  goal.goal_id = *id;

  auto declared_by = pg_dir_get<std::string>(row, "declared_by_key_id");
  MORVA_TRY(declared_by);
  goal.declared_by_key_id = std::move(*declared_by);
  auto declared_at = pg_dir_get<Timestamp>(row, "declared_at");
  MORVA_TRY(declared_at);
  goal.declared_at = *declared_at;
  auto text = pg_dir_get<std::string>(row, "goal_text");
  MORVA_TRY(text);
  goal.goal_text = std::move(*text);

  auto kind = pg_dir_get<std::string>(row, "scope_kind");
  MORVA_TRY(kind);
  auto cohort_id = pg_dir_get<std::optional<std::string>>(row, "scope_cohort_id");
  MORVA_TRY(cohort_id);
  if (*kind == "single_declarer") {
    goal.scope = records::goal_scope::SingleDeclarer{};
  } else if (*kind == "federation") {
    goal.scope = records::goal_scope::Federation{};
  } else if (*kind != "cohort") {
    return std::unexpected(fed::backend(fmt::format("unknown scope_kind: {}", *kind)));
  } else if (!*cohort_id) {
    return std::unexpected(fed::backend("scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"));
  } else {
    goal.scope = records::goal_scope::Cohort{std::move(**cohort_id)};
  }

  auto dimension_text = pg_dir_get<std::string>(row, "meta_dimension");
  MORVA_TRY(dimension_text);
  auto dimension = records::from_text_form<records::M1Dimension>(*dimension_text);
  if (!dimension)
    return std::unexpected(fed::backend(fmt::format("unknown meta_dimension: {}", *dimension_text)));
  goal.meta_goal_alignment.dimension = *dimension;
  auto rationale = pg_dir_get<std::string>(row, "meta_rationale");
  MORVA_TRY(rationale);
  goal.meta_goal_alignment.rationale = std::move(*rationale);
  auto deliberation = pg_dir_get<std::optional<json::Value>>(row, "meta_deliberation");
  MORVA_TRY(deliberation);
  // A stored JSON null is no reference, like SQL NULL.
  if (*deliberation && !(*deliberation)->is_null()) {
    auto ref = json::read_value<records::DeliberationRef>(**deliberation);
    if (!ref) return std::unexpected(fed::backend("deliberation_ref decode: " + ref.error().text()));
    goal.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }

  auto retired = pg_dir_get<std::optional<Timestamp>>(row, "retired_at");
  MORVA_TRY(retired);
  goal.retired_at = *retired;
  return goal;
}

}  // namespace morva::persist::store
