// Declarations of the organisation and membership records and their wrappers.
#include "persist/records/groups/organization.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::Organization> {
  using T = rec::Organization;
  static constexpr std::string_view name = "Organization";
  static constexpr auto fields = std::tuple{
      required("attestation_id", &T::attestation_id),
      required("org_id", &T::org_id),
      required("name", &T::name),
      required("org_type", &T::org_type),
      defaulted("parent_org_id", &T::parent_org_id),
      defaulted("partner_id", &T::partner_id),
      required("status", &T::status),
      required("asserted_at", &T::asserted_at),
      defaulted("valid_until", &T::valid_until),
      required("attesting_key_id", &T::attesting_key_id),
      required("signed_envelope", &T::signed_envelope),
      required("ed25519_signature_base64", &T::ed25519_signature_base64),
      defaulted("mldsa65_signature_base64", &T::mldsa65_signature_base64),
      defaulted("withdrawn_at", &T::withdrawn_at),
      defaulted("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::OrgMembership> {
  using T = rec::OrgMembership;
  static constexpr std::string_view name = "OrgMembership";
  static constexpr auto fields = std::tuple{
      required("attestation_id", &T::attestation_id),
      required("user_id", &T::user_id),
      required("org_id", &T::org_id),
      required("role", &T::role),
      required("status", &T::status),
      required("asserted_at", &T::asserted_at),
      defaulted("valid_until", &T::valid_until),
      required("attesting_key_id", &T::attesting_key_id),
      required("signed_envelope", &T::signed_envelope),
      required("ed25519_signature_base64", &T::ed25519_signature_base64),
      defaulted("mldsa65_signature_base64", &T::mldsa65_signature_base64),
      defaulted("withdrawn_at", &T::withdrawn_at),
      defaulted("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::SignedOrganization> {
  static constexpr std::string_view name = "SignedOrganization";
  static constexpr auto fields = std::tuple{required("organization", &rec::SignedOrganization::organization)};
};

template <>
struct morva::json::Record<rec::SignedOrgMembership> {
  static constexpr std::string_view name = "SignedOrgMembership";
  static constexpr auto fields =
      std::tuple{required("org_membership", &rec::SignedOrgMembership::org_membership)};
};

template struct morva::json::Codecs<rec::Organization>;
template struct morva::json::Codecs<std::vector<rec::Organization>>;
template struct morva::json::Codecs<rec::OrgMembership>;
template struct morva::json::Codecs<std::vector<rec::OrgMembership>>;
template struct morva::json::Codecs<rec::SignedOrganization>;
template struct morva::json::Codecs<rec::SignedOrgMembership>;
