// The admission itself and the page check every listing runs after it (limit, then cursor). An
// occurrence's revocation is looked up only once the key is vouched for.
#include "persist/engine/analytics/caller_admission.hpp"

#include "base/try.hpp"
#include "persist/engine/analytics/read_statements.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/read_scope_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace morva::persist::engine::analytics {
namespace {

// Every directory lookup in the admission reports its error through here. The flag beside the
// message is true only for a Backend error, so that kind stays distinguishable after the error has
// become text.
ReadFailure lookup_failed(const federation::Error& error) {
  return AdmissionFailure{
      fmt::format("caller admission resolution failed: admission resolution failed: {}", error.message()),
      error.is<records::federation::Backend>()};
}

// An empty key never matches, so an empty entry among the own keys cannot vouch for an empty
// caller.
bool is_own(std::span<const std::string> own_keys, const std::string& key) {
  return !key.empty() && std::ranges::find(own_keys, key) != own_keys.end();
}

}  // namespace

ReadResult<CallerScope> resolve_caller_admission(const federation::FederationDirectory& directory,
                                                 std::span<const std::string> own_keys,
                                                 const std::optional<std::string>& caller, Timestamp now) {
  // Only an absent caller takes this exit, with a default scope and no lookups; an empty string is
  // still a caller and must be vouched for.
  if (!caller) return CallerScope{};
  const std::string& key = *caller;
  auto occurrence = directory.lookup_identity_for_occurrence(key);
  if (!occurrence) return std::unexpected(lookup_failed(occurrence.error()));
  // With own keys {A, B}, caller D passes if its occurrence names identity A, and is refused if it
  // names C or if D has no occurrence.
  const bool vouched =
      is_own(own_keys, key) || (*occurrence && is_own(own_keys, (*occurrence)->identity_key_id));
  if (!vouched) {
    return std::unexpected(query_failure(store::QueryError(store::QueryError::ScopeRefused{
        records::ReadScopeError(records::ReadScopeError::Kind::BoundaryAuthFailed)})));
  }
  // Revocation does not refuse the caller. It leaves the key standing as its own identity, so D
  // loses the memberships of A and gets those listed under D.
  std::string identity = key;
  if (*occurrence) {
    auto revocations = directory.list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
    if (!revocations) return std::unexpected(lookup_failed(revocations.error()));
    // The list covers the whole identity, so revocations of sibling occurrences are skipped by
    // key. The bound is inclusive: effective at 100 counts when now is 100, but not at 99.
    const bool revoked =
        std::ranges::any_of(*revocations, [&](const records::IdentityOccurrenceRevocation& r) {
          return r.occurrence_key_id == key && r.effective_at <= now;
        });
    if (!revoked) identity = (*occurrence)->identity_key_id;
  }
  auto families = directory.list_families_for_member_active(identity);
  if (!families) return std::unexpected(lookup_failed(families.error()));
  auto communities = directory.list_communities_for_member_active(identity);
  if (!communities) return std::unexpected(lookup_failed(communities.error()));
  // The identity is moved only after both membership lookups have used it.
  return CallerScope{
      records::WriterMemberships::from_groups(key, std::move(identity), *families, *communities)};
}

ReadResult<CallerScope> resolve_caller_admission(const EngineHandles& handles,
                                                 const std::optional<std::string>& caller) {
  const std::vector<std::string> own = {handles.self_key_id, handles.signing_key_id};
  return resolve_caller_admission(directory_of(handles.backend), own, caller, Timestamp::now());
}

ReadResult<CallerScope> admit_page(const EngineHandles& handles, const std::optional<std::string>& caller,
                                   std::int64_t limit, std::string_view limit_form,
                                   const std::optional<std::string>& cursor_refusal) {
  // Admission goes first, so a refused caller gets that refusal even when the limit or cursor is
  // also bad.
  auto scope = resolve_caller_admission(handles, caller);
  MORVA_TRY(scope);
  if (auto ok = check_page_limit(limit, limit_form); !ok)
    return std::unexpected(query_failure(std::move(ok.error())));
  if (cursor_refusal)
    return std::unexpected(query_failure(QueryError(QueryError::InvalidCursor{*cursor_refusal})));
  return scope;
}

}  // namespace morva::persist::engine::analytics
