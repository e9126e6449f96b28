// Texts of ReadScopeError. The message and reason texts are interface: callers log and count
// them, so they are kept byte for byte.
#include "persist/records/read_scope_error.hpp"

#include "base/text_forms.hpp"

namespace morva::persist::records {

// The label is appended as it stands in the InvalidCohortScope text; the other five texts are
// fixed and ignore it.
std::string ReadScopeError::message() const {
  switch (kind_) {
    case Kind::WrongIdentity:
      return "caller identity does not match emitter identity for self-scoped row";
    case Kind::NoFamilyMembership:
      return "caller's identity is not a member of any family containing the emitter's identity";
    case Kind::NoCommunityMembership:
      return "caller's identity is not a member of any community containing the emitter's identity";
    case Kind::BoundaryAuthFailed:
      return "occurrence_key_id could not be resolved to an admission";
    case Kind::UnauthenticatedSuppressedCohort:
      return "unauthenticated caller cannot read structurally-invisible cohort scopes";
    case Kind::InvalidCohortScope:
      return "cohort_scope label is not in the closed VUQ vocabulary: " + label_;
  }
  // The switch covers every enumerator and has no default, so this is reached only if kind_ holds
  // a value outside the enum; the result is then an empty text.
  return {};
}

std::string ReadScopeError::diagnostic() const {
  switch (kind_) {
    case Kind::WrongIdentity:
      return "WrongIdentity";
    case Kind::NoFamilyMembership:
      return "NoFamilyMembership";
    case Kind::NoCommunityMembership:
      return "NoCommunityMembership";
    case Kind::BoundaryAuthFailed:
      return "BoundaryAuthFailed";
    case Kind::UnauthenticatedSuppressedCohort:
      return "UnauthenticatedSuppressedCohort";
    case Kind::InvalidCohortScope:
      // Unlike message(), this shows the label in its quoted debug form, so a label of anonymous
      // appears as InvalidCohortScope("anonymous").
      return "InvalidCohortScope(" + text::debug_str(label_) + ")";
  }
  return {};
}

// The views point at string literals, so they stay valid after the error object is gone.
std::string_view ReadScopeError::reason_token() const {
  switch (kind_) {
    case Kind::WrongIdentity:
      return "scope_wrong_identity";
    case Kind::NoFamilyMembership:
      return "scope_no_family_membership";
    case Kind::NoCommunityMembership:
      return "scope_no_community_membership";
    case Kind::BoundaryAuthFailed:
      return "scope_boundary_auth_failed";
    case Kind::UnauthenticatedSuppressedCohort:
      return "scope_unauthenticated_suppressed_cohort";
    case Kind::InvalidCohortScope:
      // The label is left out on purpose of counting: whatever text was refused, callers see one
      // token, and there are six tokens in all.
      return "scope_invalid_cohort_scope";
  }
  return {};
}

}  // namespace morva::persist::records
