// Scrub-upgrade adoption on both backends.
#include "persist/engine/keys/scrub_adoption.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "persist/federation/pinned_anchors.hpp"
#include "persist/federation/register.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/directory/directory_keys.hpp"
#include "persist/store/traces/key_lookup.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace morva::persist::engine::keys {
namespace {

namespace fed = records::federation;

// Swaps a self-signed key row for a copy that a granting authority signed. The longer
// adopt_scrub_upgrade vets the record and its signer, works out the row hash, and compares the
// record with the stored row before it hands over to the gated_write overload of the live backend.
// No connection is held between that read and the write, so the row may change in the meantime.
// The count of changed rows that gated_write returns therefore has the last word on success.
fed::Error invalid(std::string text) { return fed::Error(fed::InvalidArgument{std::move(text)}); }
fed::Error conflict(std::string text) { return fed::Error(fed::Conflict{std::move(text)}); }

// The parameters are those of the key insert (pg_key_params order); the condition re-checks that
// the row is still self-signed and still holds the record's Ed25519 key.
constexpr const char* PG_SCRUB_UPGRADE_SQL =
    "UPDATE morvalens.federation_keys SET pubkey_ml_dsa_65_base64 = $3, algorithm = $4, identity_type = $5, "
    "identity_ref = $6, valid_from = $7, valid_until = $8, registration_envelope = $9, original_content_hash "
    "= $10, "
    "scrub_signature_classical = $11, scrub_signature_pqc = $12, scrub_key_id = $13, scrub_timestamp = $14, "
    "pqc_completed_at = $15, persist_row_hash = $16, roles = $17, attestation_evidence = $18 "
    "WHERE key_id = $1 AND scrub_key_id = key_id AND pubkey_ed25519_base64 = $2";

using WriteResult = federation::Result<std::int64_t>;

WriteResult gated_write(const store::SqliteBackend& backend, const records::KeyRecord& record,
                        ByteView hash) {
  auto conn = backend.lock();
  auto changed = store::apply_scrub_upgrade(*conn, record, hash);
  // Only a failed statement is an error here. An update that matched no row comes back as 0, which
  // the caller must judge.
  if (!changed)
    return std::unexpected(
        fed::backend(fmt::format("adopt_scrub_upgrade {}: {}", record.key_id, changed.error().message)));
  return *changed;
}

WriteResult gated_write(const store::PostgresBackend& backend, const records::KeyRecord& record,
                        ByteView hash) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // The statement binds by position: $1 and $2 serve only the WHERE clause and $3 to $18 are
  // assigned, so a reordered pg_key_params would put values in the wrong columns.
  const auto params = store::pg_key_params(record, hash);
  auto done = (*conn)->execute(PG_SCRUB_UPGRADE_SQL, params);
  if (!done)
    return std::unexpected(
        fed::backend(fmt::format("adopt_scrub_upgrade {}: {}", record.key_id, done.error().message)));
  // The cast gives both overloads one return type, which the generic lambda passed to
  // visit_backend relies on.
  return static_cast<std::int64_t>(done->affected_rows());
}

}  // namespace

std::string_view scrub_upgrade_outcome_text(ScrubUpgradeOutcome outcome) {
  return outcome == ScrubUpgradeOutcome::Upgraded ? "upgraded" : "already_adopted";
}

federation::Result<ScrubUpgradeOutcome> adopt_scrub_upgrade(const EngineHandles& handles,
                                                            records::KeyRecord record) {
  // The clock is read once, so the registration gate and the authority check judge the signer at
  // the same instant.
  return adopt_scrub_upgrade(handles, std::move(record), federation::embedded_anchor(), Timestamp::now());
}

federation::Result<ScrubUpgradeOutcome> adopt_scrub_upgrade(const EngineHandles& handles,
                                                            records::KeyRecord record,
                                                            std::span<const verify::Ed25519PublicKey> anchor,
                                                            Timestamp now) {
  const federation::FederationDirectory& directory = directory_of(handles.backend);
  MORVA_TRY(federation::verify_registration(directory, record, anchor, now));
  // A self-signed record can pass the gate, as its signer may be registered. Written, it would
  // leave scrub_key_id equal to key_id and the row still open to replacement.
  if (record.scrub_key_id == record.key_id) {
    return std::unexpected(
        invalid("adopt_scrub_upgrade requires a granting-authority record (scrub_key_id != key_id)"));
  }
  // The write locks the row to its signer for good, so any registered key would otherwise shut
  // out the genuine authority: the signer must be an accord holder rooted at the pinned anchor.
  auto authority =
      federation::is_pinned_in_role(directory, record.scrub_key_id, "accord_holder", anchor, now);
  MORVA_TRY(authority);
  // A check that could not be made has already returned its own error; false means it ran and the
  // signer did not qualify.
  if (!*authority) {
    return std::unexpected(
        invalid(fmt::format("adopt_scrub_upgrade {}: signer {} is not a granting authority (an accord holder "
                            "rooted at the pinned "
                            "anchor)",
                            record.key_id, record.scrub_key_id)));
  }
  // Whatever hash the caller supplied is overwritten. This must come before the repeat check,
  // which compares hashes, and before the write that stores it.
  auto hash = records::compute_row_hash(record);
  MORVA_TRY(hash);
  record.persist_row_hash = std::move(*hash);

  auto stored = directory.lookup_public_key(record.key_id);
  MORVA_TRY(stored);
  // A failed read has returned above, so an empty optional here means that the key id has no row.
  // Adoption replaces rows and does not insert them.
  if (!stored->has_value()) {
    return std::unexpected(invalid(fmt::format(
        "adopt_scrub_upgrade: no existing row for {} — use register_federation_key", record.key_id)));
  }
  const records::KeyRecord& row = **stored;
  if (row.pubkey_ed25519_base64 != record.pubkey_ed25519_base64) {
    return std::unexpected(conflict(
        fmt::format("adopt_scrub_upgrade {}: pubkey change refused (different identity)", record.key_id)));
  }
  // The row is already anchored, so nothing is written from here. With steward-1's record stored,
  // the same record hashes alike and counts as a repeat, while steward-2's record for the same
  // keys hashes differently and is a conflict.
  if (row.scrub_key_id != row.key_id) {
    if (row.persist_row_hash == record.persist_row_hash) return ScrubUpgradeOutcome::AlreadyAdopted;
    return std::unexpected(conflict(fmt::format(
        "adopt_scrub_upgrade {}: already anchored to a different record (downgrade/replace refused)",
        record.key_id)));
  }

  // The registration gate compared the hash with the envelope's own, so it is 64 hex digits.
  auto content_hash = hex_decode(record.original_content_hash);
  if (!content_hash) {
    return std::unexpected(
        invalid(fmt::format("original_content_hash hex decode: {}", content_hash.error().message())));
  }
  // The overload is picked by the backend's type, so a further backend type needs a gated_write of
  // its own to compile.
  auto changed = visit_backend(
      handles.backend, [&](const auto& backend) { return gated_write(backend, record, *content_hash); });
  MORVA_TRY(changed);
  // Between the lookup and the update the row was anchored, rekeyed or removed. Even a racing
  // adoption of the very same record ends here for the loser; a later call would then find the
  // matching hash and return AlreadyAdopted.
  if (*changed == 0) {
    return std::unexpected(
        conflict(fmt::format("adopt_scrub_upgrade {}: row changed concurrently", record.key_id)));
  }
  return ScrubUpgradeOutcome::Upgraded;
}

}  // namespace morva::persist::engine::keys
