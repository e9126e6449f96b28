// The community record (one row of federation_communities), its signed wrapper and the three
// roster-entry types (FamilyMember, CommunityMember, RosterMember: one shape, three names that
// their reading errors carry).
//
// Invariants: declaration order is the written member order and the array-form order. role and
// policy_blob are left out when none; members is always written as an array; persist_row_hash
// is required (no default) and always written. Readers test neither consensus_protocol nor role.
// Not here: the store's checks (canonical protocol, registered keys, location proofs).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

struct FamilyMember {
  std::string key_id;  // an identity key, not an occurrence key
  Timestamp joined_at;
  std::optional<std::string> role;  // "founder", "member" in use; free text
  friend bool operator==(const FamilyMember&, const FamilyMember&) = default;
};
struct CommunityMember {
  std::string key_id;
  Timestamp joined_at;
  std::optional<std::string> role;
  friend bool operator==(const CommunityMember&, const CommunityMember&) = default;
};
struct RosterMember {
  std::string key_id;
  Timestamp joined_at;
  std::optional<std::string> role;
  friend bool operator==(const RosterMember&, const RosterMember&) = default;
};

struct Community {
  std::string community_key_id;
  std::string community_name;
  std::vector<CommunityMember> members;
  Timestamp founded_at;
  std::string consensus_protocol;
  std::optional<json::Value> policy_blob;  // free JSON; null reads as none
  std::string persist_row_hash;
  friend bool operator==(const Community&, const Community&) = default;
};

// {"community": Community} or [Community]; only read.
struct SignedCommunity {
  Community community;
  friend bool operator==(const SignedCommunity&, const SignedCommunity&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::FamilyMember>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::FamilyMember>>;
extern template struct morva::json::Codecs<morva::persist::records::CommunityMember>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::CommunityMember>>;
extern template struct morva::json::Codecs<morva::persist::records::RosterMember>;
extern template struct morva::json::Codecs<morva::persist::records::Community>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::Community>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedCommunity>;
