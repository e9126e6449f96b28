// Declarations of the occurrence and membership removal records and their wrappers.
#include "persist/records/keys/membership_revocation.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::omit_when_default;
using morva::json::required;

// The member names here are the JSON contract, and the tuple's order decides the written order.
// The two times are both required, so input with only revoked_at is refused rather than given an
// effective_at copied from it.
template <>
struct morva::json::Record<rec::IdentityOccurrenceRevocation> {
  using T = rec::IdentityOccurrenceRevocation;
  // This name can reach callers in read errors, as "expected struct LocationProof with 8 elements"
  // does for the location proof.
  static constexpr std::string_view name = "IdentityOccurrenceRevocation";
  static constexpr auto fields = std::tuple{
      required("identity_key_id", &T::identity_key_id),
      required("occurrence_key_id", &T::occurrence_key_id),
      required("revoked_at", &T::revoked_at),
      required("effective_at", &T::effective_at),
      defaulted("reason", &T::reason),
      defaulted("witness_set", &T::witness_set, omit_when_default),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

// Has the same shape as the occurrence record, but the times and the removed member go by other
// names, so the JSON of one does not read as the other.
template <>
struct morva::json::Record<rec::FamilyMembershipRevocation> {
  using T = rec::FamilyMembershipRevocation;
  static constexpr std::string_view name = "FamilyMembershipRevocation";
  static constexpr auto fields = std::tuple{
      required("family_key_id", &T::family_key_id),
      required("removed_identity_key_id", &T::removed_identity_key_id),
      required("removed_at", &T::removed_at),
      required("effective_at", &T::effective_at),
      defaulted("reason", &T::reason),
      defaulted("witness_set", &T::witness_set, omit_when_default),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

// Differs from the family record only in its first member. That member is required, so a family
// removal read as a community removal fails for want of community_key_id.
template <>
struct morva::json::Record<rec::CommunityMembershipRevocation> {
  using T = rec::CommunityMembershipRevocation;
  static constexpr std::string_view name = "CommunityMembershipRevocation";
  static constexpr auto fields = std::tuple{
      required("community_key_id", &T::community_key_id),
      required("removed_identity_key_id", &T::removed_identity_key_id),
      required("removed_at", &T::removed_at),
      required("effective_at", &T::effective_at),
      defaulted("reason", &T::reason),
      defaulted("witness_set", &T::witness_set, omit_when_default),
      required("persist_row_hash", &T::persist_row_hash),
  };
};

// The three wrappers use the same member name, "revocation", so the outer object does not tell
// which kind it holds. The caller picks the type, and the required members of the inner record
// then decide whether the text fits.
template <>
struct morva::json::Record<rec::SignedIdentityOccurrenceRevocation> {
  static constexpr std::string_view name = "SignedIdentityOccurrenceRevocation";
  static constexpr auto fields =
      std::tuple{required("revocation", &rec::SignedIdentityOccurrenceRevocation::revocation)};
};
template <>
struct morva::json::Record<rec::SignedFamilyMembershipRevocation> {
  static constexpr std::string_view name = "SignedFamilyMembershipRevocation";
  static constexpr auto fields =
      std::tuple{required("revocation", &rec::SignedFamilyMembershipRevocation::revocation)};
};
template <>
struct morva::json::Record<rec::SignedCommunityMembershipRevocation> {
  static constexpr std::string_view name = "SignedCommunityMembershipRevocation";
  static constexpr auto fields =
      std::tuple{required("revocation", &rec::SignedCommunityMembershipRevocation::revocation)};
};

// These definitions match the extern template declarations in the header one for one. A type
// declared there but not instantiated here would leave its users without a definition at link
// time, so a new record needs both lines.
template struct morva::json::Codecs<rec::IdentityOccurrenceRevocation>;
template struct morva::json::Codecs<rec::FamilyMembershipRevocation>;
template struct morva::json::Codecs<rec::CommunityMembershipRevocation>;
// The list forms are separate types and need their own instantiations; those of the single records
// do not cover them.
template struct morva::json::Codecs<std::vector<rec::IdentityOccurrenceRevocation>>;
template struct morva::json::Codecs<std::vector<rec::FamilyMembershipRevocation>>;
template struct morva::json::Codecs<std::vector<rec::CommunityMembershipRevocation>>;
// These need both the wrapper's Record and that of the record inside it, so they come after all of
// the specialisations.
template struct morva::json::Codecs<rec::SignedIdentityOccurrenceRevocation>;
template struct morva::json::Codecs<rec::SignedFamilyMembershipRevocation>;
template struct morva::json::Codecs<rec::SignedCommunityMembershipRevocation>;
