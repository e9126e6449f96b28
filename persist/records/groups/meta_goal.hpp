// The meta-goal alignment every node goal carries, and the deliberation it points at.
//
// Invariants: dimension is matched exactly (lower-case texts); deliberation_ref is left out when
// none.
// Not here: the goal record itself.
#pragma once

#include "base/json/json.hpp"
#include "persist/records/enums.hpp"

#include <optional>
#include <string>

namespace morva::persist::records {

struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;
  friend bool operator==(const DeliberationRef&, const DeliberationRef&) = default;
};

struct MetaGoalAlignment {
  M1Dimension dimension = M1Dimension::sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;
  friend bool operator==(const MetaGoalAlignment&, const MetaGoalAlignment&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::DeliberationRef>;
extern template struct morva::json::Codecs<morva::persist::records::MetaGoalAlignment>;
