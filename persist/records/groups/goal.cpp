// Declarations of the goal and the wire filter, and the checks of the filter and goal ids.
#include "persist/records/groups/goal.hpp"

#include "base/json/record.hpp"
#include "persist/records/uuid_member.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::Goal> {
  using T = rec::Goal;
  static constexpr std::string_view name = "Goal";
  static constexpr auto fields = std::tuple{
      required<rec::UuidText>("goal_id", &T::goal_id),
      required("declared_by_key_id", &T::declared_by_key_id),
      required("declared_at", &T::declared_at),
      required("goal_text", &T::goal_text),
      required("scope", &T::scope),
      required("meta_goal_alignment", &T::meta_goal_alignment),
      defaulted("retired_at", &T::retired_at),
  };
};

template <>
struct morva::json::Record<rec::GoalsFilterWire> {
  using T = rec::GoalsFilterWire;
  static constexpr std::string_view name = "GoalsFilterWire";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      defaulted("declared_by_key_id", &T::declared_by_key_id),
      defaulted("m1_dimension", &T::m1_dimension),
      defaulted("scope_kind", &T::scope_kind),
      defaulted("cohort_id", &T::cohort_id),
      defaulted("include_retired", &T::include_retired),
  };
};

template struct morva::json::Codecs<rec::Goal>;
template struct morva::json::Codecs<std::vector<rec::Goal>>;
template struct morva::json::Codecs<rec::GoalsFilterWire>;

namespace morva::persist::records {

std::expected<GoalsFilter, federation::Error> to_goals_filter(GoalsFilterWire wire) {
  GoalsFilter filter;
  if (wire.m1_dimension) {
    filter.m1_dimension = from_text_form<M1Dimension>(*wire.m1_dimension);
    if (!filter.m1_dimension)
      return std::unexpected(federation::malformed("unknown m1_dimension: " + *wire.m1_dimension));
  }
  filter.declared_by_key_id = std::move(wire.declared_by_key_id);
  filter.scope_kind = std::move(wire.scope_kind);
  filter.cohort_id = std::move(wire.cohort_id);
  filter.include_retired = wire.include_retired;
  return filter;
}

std::expected<GoalsFilter, federation::Error> parse_goals_filter(std::string_view text) {
  // The listing's filter is an object only: the record reader's array form is refused here.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && text[first] == '[')
    return std::unexpected(
        federation::malformed("GoalsFilter JSON decode: invalid type: sequence, expected a JSON object"));
  auto wire = json::read_text<GoalsFilterWire>(text);
  if (!wire && json::is_unknown_member(wire.error()))
    return std::unexpected(federation::invalid_argument("GoalsFilter JSON decode: " + wire.error().text()));
  if (!wire) return std::unexpected(federation::malformed("GoalsFilter JSON decode: " + wire.error().text()));
  return to_goals_filter(std::move(*wire));
}

std::expected<Uuid, federation::Error> parse_goal_id(std::string_view text) {
  auto id = Uuid::parse_any_form(text);
  if (!id)
    return std::unexpected(federation::malformed("goal_id is not a valid UUID: " + id.error().message()));
  return *id;
}

}  // namespace morva::persist::records
