// Group supersedes, history and the membership-change quorum, written once against the interface.
#include "persist/federation/federation_directory.hpp"

#include "persist/federation/directory_results.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "morva-verify-core/threshold.hpp"

namespace morva::persist::federation {

// The refusal travels as the error of the Result, not as an exception, and carries the operation's
// name so that a caller can tell which call was declined. The parameters stay unnamed because no
// argument is read: a malformed row gets the same answer as a valid one.
auto FederationDirectory::supersede_group_row(CohortKind, json::Value, std::optional<json::Value>) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_group_row"));
}
// An error rather than an empty vector, so that a caller cannot take the refusal for a group
// without versions.
auto FederationDirectory::list_group_versions(CohortKind, std::string_view) const -> Result<std::vector<GroupVersion>> {
  return std::unexpected(unsupported("list_group_versions"));
}
auto FederationDirectory::supersede_family(Family, std::optional<json::Value>) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_family"));
}
auto FederationDirectory::supersede_community(Community, std::optional<json::Value>) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_community"));
}
auto FederationDirectory::supersede_affiliations(Community, std::optional<json::Value>) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_affiliations"));
}
auto FederationDirectory::group_history(CohortKind, std::string_view) const -> Result<std::vector<GroupVersion>> {
  return std::unexpected(unsupported("group_history"));
}
// The return type separates three outcomes: an error, an empty optional and a found version. This
// body yields the error, so a caller must test the Result before it looks into the optional.
auto FederationDirectory::group_at(CohortKind, std::string_view, std::uint32_t) const -> Result<std::optional<GroupVersion>> {
  return std::unexpected(unsupported("group_at"));
}
// The kind, group, envelope and signatures are not examined. The answer is an error, so a caller
// that continues only on success never takes the quorum for met here.
auto FederationDirectory::verify_membership_quorum(CohortKind, std::string_view, const json::Value&, const std::vector<ThresholdSignature>&) const -> Result<void> {
  return std::unexpected(unsupported("verify_membership_quorum"));
}
auto FederationDirectory::group_consensus_context(CohortKind, std::string_view) const -> Result<json::Value> {
  return std::unexpected(unsupported("group_consensus_context"));
}
auto FederationDirectory::build_membership_change_envelope(CohortKind, std::string_view, const std::vector<std::string>&, bool, std::optional<std::string_view>) const -> Result<json::Value> {
  return std::unexpected(unsupported("build_membership_change_envelope"));
}
// The record is taken by value and dropped on return: a caller that moved its row in does not get
// it back with the refusal. The name in the text is a hand-written literal and has to follow the
// method if that is renamed.
auto FederationDirectory::supersede_family_with_quorum(Family, const json::Value&, const std::vector<ThresholdSignature>&) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_family_with_quorum"));
}
auto FederationDirectory::supersede_community_with_quorum(Community, const json::Value&, const std::vector<ThresholdSignature>&) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_community_with_quorum"));
}
auto FederationDirectory::supersede_affiliations_with_quorum(Community, const json::Value&, const std::vector<ThresholdSignature>&) const -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_affiliations_with_quorum"));
}

}  // namespace morva::persist::federation
