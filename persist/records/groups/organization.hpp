// Organisation and organisation-membership records (rows of federation_organizations and
// federation_org_memberships) and their signed wrappers.
//
// Invariants: declaration order is the written member order and the array-form order. Optional
// members are left out when none; persist_row_hash defaults to the empty text when absent and is
// always written, also when empty. Readers test none of org_type, status or role.
// Not here: the admission checks (clock skew, payment identifiers, org-admin authority).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {

struct Organization {
  std::string attestation_id;
  std::string org_id;
  std::string name;
  std::string org_type;
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  std::string status;
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;  // any JSON value, null included
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Timestamp> withdrawn_at;
  std::string persist_row_hash;

  friend bool operator==(const Organization&, const Organization&) = default;
};

struct OrgMembership {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;
  std::string status;
  Timestamp asserted_at;
  std::optional<Timestamp> valid_until;
  std::string attesting_key_id;
  json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<Timestamp> withdrawn_at;
  std::string persist_row_hash;

  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;
};

// Only read; the signature halves travel inside the wrapped record.
struct SignedOrganization {
  Organization organization;
  friend bool operator==(const SignedOrganization&, const SignedOrganization&) = default;
};
struct SignedOrgMembership {
  OrgMembership org_membership;
  friend bool operator==(const SignedOrgMembership&, const SignedOrgMembership&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::Organization>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::Organization>>;
extern template struct morva::json::Codecs<morva::persist::records::OrgMembership>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::OrgMembership>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedOrganization>;
extern template struct morva::json::Codecs<morva::persist::records::SignedOrgMembership>;
