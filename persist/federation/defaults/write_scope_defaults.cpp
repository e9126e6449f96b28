// Slot 72: the write-path cohort-scope gate, from slot 17 and the active rosters (slots 46, 47).
//
// Invariants: the five public scopes and unknown scope texts are decided without a read; the
// family and community scopes read the writer's identity, then its families and communities, in
// that order, before the gate runs. The memberships judged are the active ones: a member whose
// removal has taken effect no longer writes into that group, even while the stored roster still
// lists it. A failed read is returned unchanged and the gate does not run. Every refusal is
// logged once (the refusal counter's event, `target` "none" without a target) and returned as
// WriteScopeRefused.
// Not here: the gate's verdict table (records::write_scope_gate).
#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {

constexpr std::string_view LOG_TARGET = "morva_persist::federation";

// The identity behind a writer key: its occurrence's identity key, else the key itself.
Result<std::string> resolve_identity(const FederationDirectory& directory, std::string_view writer_key_id) {
  auto occurrence = directory.lookup_identity_for_occurrence(writer_key_id);
  MORVA_TRY(occurrence);
  if (occurrence->has_value()) return (*occurrence)->identity_key_id;
  return std::string(writer_key_id);
}

Result<records::WriterMemberships> resolve_memberships(const FederationDirectory& directory,
                                                       std::string_view writer_key_id) {
  auto identity = resolve_identity(directory, writer_key_id);
  MORVA_TRY(identity);
  auto families = directory.list_families_for_member_active(*identity);
  MORVA_TRY(families);
  auto communities = directory.list_communities_for_member_active(*identity);
  MORVA_TRY(communities);
  return records::WriterMemberships::from_groups(std::string(writer_key_id), std::move(*identity), *families,
                                                 *communities);
}

}  // namespace

Result<void> FederationDirectory::check_write_scope(std::string_view writer_key_id,
                                                    std::string_view write_path,
                                                    std::string_view cohort_scope,
                                                    std::optional<std::string_view> cohort_target_id) const {
  records::WriterMemberships writer{std::string(writer_key_id), std::string(writer_key_id), {}, {}};
  if (cohort_scope == "family" || cohort_scope == "community") {
    auto resolved = resolve_memberships(*this, writer_key_id);
    MORVA_TRY(resolved);
    writer = std::move(*resolved);
  } else if (cohort_scope == "self" && cohort_target_id) {
    // The gate lets a self row name the writer's identity; that needs the identity resolved.
    auto identity = resolve_identity(*this, writer_key_id);
    MORVA_TRY(identity);
    writer.identity_key_id = std::move(*identity);
  }

  const std::optional<std::string> target =
      cohort_target_id ? std::optional<std::string>(std::string(*cohort_target_id)) : std::nullopt;
  auto verdict = records::write_scope_gate(writer, cohort_scope, target);
  if (verdict) return {};

  log::log_event(LOG_TARGET, log::LogLevel::Warn, "morva-persist: write-path cohort_scope refused",
                 {{"metric", "persist_refused_write_scope_total"},
                  {"write_path", write_path},
                  {"scope", cohort_scope},
                  {"reason", verdict.error().reason_token()},
                  {"target", target ? std::string_view(*target) : std::string_view("none")}});
  return std::unexpected(records::federation::WriteScopeRefused{verdict.error()});
}

}  // namespace morva::persist::federation
