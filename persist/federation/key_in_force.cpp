// The validity-window and revocation rule of a signing key.
#include "persist/federation/key_in_force.hpp"

#include "base/try.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"

#include <algorithm>

namespace morva::persist::federation {
namespace {

// The window is half-open: a key with valid_from 100 and valid_until 200 passes at 100 and at 199
// and fails at 200. A key without valid_until does not expire.
bool within_window(const records::KeyRecord& key, Timestamp now) {
  return key.valid_from <= now && !(key.valid_until && *key.valid_until <= now);
}

// A revocation effective exactly at `now` already counts, a later one does not yet, and an empty
// list gives false.
bool any_in_effect(std::span<const records::Revocation> revocations, Timestamp now) {
  return std::any_of(revocations.begin(), revocations.end(),
                     [&](const records::Revocation& r) { return r.effective_at <= now; });
}

}  // namespace

Result<bool> key_in_force(const FederationDirectory& directory, const records::KeyRecord& key,
                          Timestamp now) {
  // The window comes first, so a key outside it costs no revocation read and cannot surface that
  // read's error.
  if (!within_window(key, now)) return false;
  auto revoked = key_revoked(directory, key.key_id, now);
  if (!revoked) return revoked;
  return !*revoked;
}

Result<bool> key_revoked(const FederationDirectory& directory, std::string_view key_id, Timestamp now) {
  auto revocations = directory.revocations_for(key_id);
  MORVA_TRY(revocations);
  return any_in_effect(*revocations, now);
}

Result<SigningKey> signing_key_in_force(const FederationDirectory& directory, std::string_view key_id,
                                        Timestamp now) {
  auto rows = directory.signing_rows(key_id);
  MORVA_TRY(rows);
  return signing_key_in_force(std::move(rows->key), rows->revocations, now);
}

Result<SigningKey> signing_key_in_force(std::optional<records::KeyRecord> key,
                                        const Result<std::vector<records::Revocation>>& revocations,
                                        Timestamp now) {
  // Starts as unknown with no key, so an absent row is a value and not an error; callers must look
  // at standing.
  SigningKey out;
  if (!key) return out;
  bool in_force = within_window(*key, now);
  if (in_force) {
    MORVA_TRY(revocations);
    in_force = !any_in_effect(*revocations, now);
  }
  out.standing = in_force ? SigningKey::Standing::in_force : SigningKey::Standing::not_in_force;
  // Moved last because the rule reads the row, and handed over for a key not in force too.
  out.key = std::move(key);
  return out;
}

}  // namespace morva::persist::federation
