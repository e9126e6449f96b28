// Node goals (one row of goals: a declaring key's stated intent, its scope and its alignment with
// one M-1 dimension) and the filter of the goal listing in its wire form and its checked form.
//
// Invariants: declaration order is the written member order and the array-form order; retired_at
// is left out when none, so a goal given retired_at null hashes like one without it. goal_id is
// read in any standard UUID form and written lower-case hyphenated. A goal cannot read without
// meta_goal_alignment. The wire filter carries the dimension as free text; to_goals_filter
// refuses any spelling but the seven, exactly. The record has no persist_row_hash member.
// Not here: the store's normalised text and row hash, the conflict and foreign-key checks,
// retirement, the listing query.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/groups/meta_goal.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct Goal {
  Uuid goal_id;  // made by the caller (time-ordered) before the insert
  std::string declared_by_key_id;
  Timestamp declared_at;
  std::string goal_text;  // verbatim
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<Timestamp> retired_at;  // none while live
  friend bool operator==(const Goal&, const Goal&) = default;
};

// The filter as it arrives; every member may be absent (object form, or an array of up to five).
struct GoalsFilterWire {
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;  // compared as text; an unknown kind matches nothing
  std::optional<std::string> cohort_id;
  bool include_retired = false;
  friend bool operator==(const GoalsFilterWire&, const GoalsFilterWire&) = default;
};

// The listing's filter: none means no restriction.
struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<M1Dimension> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;
  friend bool operator==(const GoalsFilter&, const GoalsFilter&) = default;
};

// Engine.morvanode_put_goal_json refuses an unreadable goal with this prefix and the reader's
// message.
inline constexpr std::string_view GOAL_DECODE_PREFIX = "Goal JSON decode: ";

// "unknown m1_dimension: {}" (the given text) unless it is one of the seven spellings.
[[nodiscard]] std::expected<GoalsFilter, federation::Error> to_goals_filter(GoalsFilterWire wire);

// Reads a goals_filter_json argument and checks it: "GoalsFilter JSON decode: {reader message}"
// or the message of to_goals_filter.
[[nodiscard]] std::expected<GoalsFilter, federation::Error> parse_goals_filter(std::string_view text);

// The goal_id argument of the get and retire methods, in any standard UUID form:
// "goal_id is not a valid UUID: {parser message}" otherwise.
[[nodiscard]] std::expected<Uuid, federation::Error> parse_goal_id(std::string_view text);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::Goal>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::Goal>>;
extern template struct morva::json::Codecs<morva::persist::records::GoalsFilterWire>;
