// Declarations of the meta-goal alignment and the deliberation reference.
#include "persist/records/groups/meta_goal.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::DeliberationRef> {
  using T = rec::DeliberationRef;
  static constexpr std::string_view name = "DeliberationRef";
  static constexpr auto fields = std::tuple{
      required("artifact_type", &T::artifact_type),
      required("artifact_id", &T::artifact_id),
  };
};

template <>
struct morva::json::Record<rec::MetaGoalAlignment> {
  using T = rec::MetaGoalAlignment;
  static constexpr std::string_view name = "MetaGoalAlignment";
  // The order here is also the array form's order: ["wonder","why"] reads as dimension, then
  // rationale. deliberation_ref is defaulted, so that array may stop after two elements.
  static constexpr auto fields = std::tuple{
      required("dimension", &T::dimension),
      required("rationale", &T::rationale),
      defaulted("deliberation_ref", &T::deliberation_ref),
  };
};

// The header declares these instantiations extern, so other units link against the ones made here.
// They must follow the Record specialisations they are built from.
template struct morva::json::Codecs<rec::DeliberationRef>;
template struct morva::json::Codecs<rec::MetaGoalAlignment>;
