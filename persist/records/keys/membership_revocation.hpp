// The three removal records of the directory: an identity's occurrence revoked, and a member
// removed from a family or from a community. Each has its signed one-member wrapper.
//
// Invariants: declaration order is the written member order; `reason` is omitted when absent and
// `witness_set` when empty, so a record that left them out hashes like one that gave the empty
// value. `effective_at` is when the removal takes effect (it may lie in the future).
// Not here: the store's rules (hard cases, key epochs), the roster reads that honour them.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

struct IdentityOccurrenceRevocation {
  std::string identity_key_id;
  std::string occurrence_key_id;
  Timestamp revoked_at;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
  friend bool operator==(const IdentityOccurrenceRevocation&, const IdentityOccurrenceRevocation&) = default;
};

struct FamilyMembershipRevocation {
  std::string family_key_id;
  std::string removed_identity_key_id;
  Timestamp removed_at;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
  friend bool operator==(const FamilyMembershipRevocation&, const FamilyMembershipRevocation&) = default;
};

struct CommunityMembershipRevocation {
  std::string community_key_id;
  std::string removed_identity_key_id;
  Timestamp removed_at;
  Timestamp effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;
  friend bool operator==(const CommunityMembershipRevocation&,
                         const CommunityMembershipRevocation&) = default;
};

// {"revocation": ...} wrappers, the transfer forms of the three writes.
struct SignedIdentityOccurrenceRevocation {
  IdentityOccurrenceRevocation revocation;
  friend bool operator==(const SignedIdentityOccurrenceRevocation&,
                         const SignedIdentityOccurrenceRevocation&) = default;
};
struct SignedFamilyMembershipRevocation {
  FamilyMembershipRevocation revocation;
  friend bool operator==(const SignedFamilyMembershipRevocation&,
                         const SignedFamilyMembershipRevocation&) = default;
};
struct SignedCommunityMembershipRevocation {
  CommunityMembershipRevocation revocation;
  friend bool operator==(const SignedCommunityMembershipRevocation&,
                         const SignedCommunityMembershipRevocation&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::IdentityOccurrenceRevocation>;
extern template struct morva::json::Codecs<morva::persist::records::FamilyMembershipRevocation>;
extern template struct morva::json::Codecs<morva::persist::records::CommunityMembershipRevocation>;
extern template struct morva::json::Codecs<
    std::vector<morva::persist::records::IdentityOccurrenceRevocation>>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::FamilyMembershipRevocation>>;
extern template struct morva::json::Codecs<
    std::vector<morva::persist::records::CommunityMembershipRevocation>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedIdentityOccurrenceRevocation>;
extern template struct morva::json::Codecs<morva::persist::records::SignedFamilyMembershipRevocation>;
extern template struct morva::json::Codecs<morva::persist::records::SignedCommunityMembershipRevocation>;
