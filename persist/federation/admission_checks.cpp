// The four graph checks of admission, written once against the directory interface.
//
// Invariants: each check reads the clock at most once and uses that reading for every expiry
// test; listings come newest first from the directory and are walked in that order; a failed
// read is returned as is. The walk marks a key visited when it is queued, so the first
// (breadth-first, newest-row-first) path to a key fixes its scopes and sub-delegation flag.
// Not here: caching (nothing is kept between calls), refusal texts.
#include "persist/federation/admission_checks.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

namespace morva::persist::federation {
namespace {

constexpr std::string_view DELEGATES_TO = "delegates_to";
constexpr std::string_view WITNESS_PREFIX = "age_assurance:";
constexpr std::string_view SELF_DECLARED_PREFIX = "age_self_declared:";
constexpr std::string_view USER_ROLE = "user";

bool is_expired(const records::Attestation& row, Timestamp now) {
  return row.expires_at.has_value() && *row.expires_at <= now;
}

bool is_withdrawal(const records::Attestation& row) {
  return row.attestation_type == "withdraws" || row.attestation_type == "recants";
}

Result<bool> has_user_role(const FederationDirectory& directory, std::string_view key_id) {
  auto key = directory.lookup_public_key(key_id);
  if (!key) return std::unexpected(key.error());
  return key->has_value() && records::csv_contains((*key)->identity_type, USER_ROLE);
}

struct WalkEntry {
  std::string key_id;
  std::size_t depth = 0;
  std::optional<std::set<std::string>> scopes;  // none for the issuer
  bool sub_delegation = false;
};

}  // namespace

std::string_view age_band_text(AgeBand band) {
  switch (band) {
    case AgeBand::minor: return "minor";
    case AgeBand::adult: return "adult";
    case AgeBand::unknown: break;
  }
  return "unknown";
}

Result<AgeBand> age_band(const FederationDirectory& directory, std::string_view key_id, Timestamp now) {
  auto rows = directory.list_attestations_for(key_id);
  if (!rows) return std::unexpected(rows.error());

  bool self_declared_minor = false;
  for (const records::Attestation& row : *rows) {
    if (is_expired(row, now)) continue;
    const std::string_view type = row.attestation_type;
    if (type.starts_with(WITNESS_PREFIX)) {
      const auto band = records::age_band_flags(type);
      if (!band) continue;  // a witness naming no band, or both, never decides
      return *band == records::AgeBand::minor ? AgeBand::minor : AgeBand::adult;
    }
    // Self-declaration only ratchets down: a declared adult proves nothing.
    if (type.starts_with(SELF_DECLARED_PREFIX) && records::age_band_flags(type) == records::AgeBand::minor)
      self_declared_minor = true;
  }
  return self_declared_minor ? AgeBand::minor : AgeBand::unknown;
}

Result<bool> is_steward_bound(const FederationDirectory& directory, std::string_view key_id, Timestamp now) {
  auto band = age_band(directory, key_id, now);
  if (!band) return std::unexpected(band.error());

  // A minor is bound only through a delegation, never by its own role or identity.
  if (*band != AgeBand::minor) {
    auto own = has_user_role(directory, key_id);
    if (!own) return own;
    if (*own) return true;

    auto occurrence = directory.lookup_identity_for_occurrence(key_id);
    if (!occurrence) return std::unexpected(occurrence.error());
    if (occurrence->has_value()) {
      auto identity = has_user_role(directory, (*occurrence)->identity_key_id);
      if (!identity) return identity;
      if (*identity) return true;
    }
  }

  auto rows = directory.list_attestations_for(key_id);
  if (!rows) return std::unexpected(rows.error());
  for (const records::Attestation& row : *rows) {
    if (row.attestation_type != DELEGATES_TO || is_expired(row, now)) continue;
    const std::string& granter = row.attesting_key_id;
    auto granter_is_user = has_user_role(directory, granter);
    if (!granter_is_user) return granter_is_user;
    if (!*granter_is_user) continue;
    auto granter_rows = directory.list_attestations_by(granter);
    if (!granter_rows) return std::unexpected(granter_rows.error());
    if (records::any_recant_or_withdraw_for(*granter_rows, key_id)) continue;
    return true;
  }
  return false;
}

Result<bool> reaches_any_under_scope(const FederationDirectory& directory, std::string_view issuer,
                                     std::string_view scope, std::size_t max_depth, const KeyIdSet& targets,
                                     bool enforce_attenuation, Timestamp now) {
  if (max_depth == 0) return false;
  const std::size_t cap = std::min(max_depth, MAX_DELEGATION_DEPTH);

  std::deque<WalkEntry> queue;
  queue.push_back(WalkEntry{std::string(issuer), 0, std::nullopt, false});
  KeyIdSet visited{std::string(issuer)};

  while (!queue.empty()) {
    const WalkEntry entry = std::move(queue.front());
    queue.pop_front();
    if (entry.depth >= cap) continue;
    // From the second hop on, authority passes only along edges that allowed sub-delegation.
    if (enforce_attenuation && entry.scopes && !entry.sub_delegation) continue;

    auto rows = directory.list_attestations_by(entry.key_id);
    if (!rows) return std::unexpected(rows.error());

    KeyIdSet withdrawn;
    for (const records::Attestation& row : *rows)
      if (is_withdrawal(row)) withdrawn.insert(row.attested_key_id);

    for (const records::Attestation& row : *rows) {
      if (row.attestation_type != DELEGATES_TO) continue;
      if (!records::envelope_scope_contains(row.attestation_envelope, scope)) continue;
      // An expired or withdrawn delegation grants nothing any more.
      if (is_expired(row, now) || withdrawn.contains(row.attested_key_id)) continue;
      std::set<std::string> row_scopes = records::delegation_scope_from_envelope(row.attestation_envelope);
      if (enforce_attenuation && entry.scopes && !std::includes(entry.scopes->begin(), entry.scopes->end(),
                                                                row_scopes.begin(), row_scopes.end()))
        continue;
      if (targets.contains(row.attested_key_id)) return true;
      if (visited.contains(row.attested_key_id)) continue;
      if (entry.depth + 1 >= cap) continue;
      visited.insert(row.attested_key_id);
      queue.push_back(WalkEntry{row.attested_key_id, entry.depth + 1, std::move(row_scopes),
                                records::envelope_sub_delegation(row.attestation_envelope)});
    }
  }
  return false;
}

Result<bool> reaches_any_under_consent_revocation(const FederationDirectory& directory, std::string_view issuer,
                                                  const KeyIdSet& targets, std::size_t max_depth, Timestamp now) {
  return reaches_any_under_scope(directory, issuer, CONSENT_REVOCATION_SCOPE, max_depth, targets,
                                 /*enforce_attenuation=*/false, now);
}

}  // namespace morva::persist::federation
