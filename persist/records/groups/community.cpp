// Declarations of the community record, its wrapper and the roster entries.
#include "persist/records/groups/community.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

namespace {
// The three roster-entry types share one shape and so one field list.
template <class T>
constexpr auto roster_fields() {
  return std::tuple{
      required("key_id", &T::key_id),
      required("joined_at", &T::joined_at),
      defaulted("role", &T::role),
  };
}
}  // namespace

template <>
struct morva::json::Record<rec::FamilyMember> {
  static constexpr std::string_view name = "FamilyMember";
  static constexpr auto fields = roster_fields<rec::FamilyMember>();
};
template <>
struct morva::json::Record<rec::CommunityMember> {
  static constexpr std::string_view name = "CommunityMember";
  static constexpr auto fields = roster_fields<rec::CommunityMember>();
};
template <>
struct morva::json::Record<rec::RosterMember> {
  static constexpr std::string_view name = "RosterMember";
  static constexpr auto fields = roster_fields<rec::RosterMember>();
};

template <>
struct morva::json::Record<rec::Community> {
  using T = rec::Community;
  static constexpr std::string_view name = "Community";
  static constexpr auto fields = std::tuple{
      required("community_key_id", &T::community_key_id),
      required("community_name", &T::community_name),
      required("members", &T::members),
      required("founded_at", &T::founded_at),
      required("consensus_protocol", &T::consensus_protocol),
      defaulted("policy_blob", &T::policy_blob),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::SignedCommunity> {
  static constexpr std::string_view name = "SignedCommunity";
  static constexpr auto fields = std::tuple{required("community", &rec::SignedCommunity::community)};
};

template struct morva::json::Codecs<rec::FamilyMember>;
template struct morva::json::Codecs<std::vector<rec::FamilyMember>>;
template struct morva::json::Codecs<rec::CommunityMember>;
template struct morva::json::Codecs<std::vector<rec::CommunityMember>>;
template struct morva::json::Codecs<rec::RosterMember>;
template struct morva::json::Codecs<rec::Community>;
template struct morva::json::Codecs<std::vector<rec::Community>>;
template struct morva::json::Codecs<rec::SignedCommunity>;
