// Identity occurrences (slots 15-17) on both backends: the binding of an occurrence key to the
// identity it speaks for, with its device class and optional encryption public keys.
//
// Invariants: a binding is checked in memory (device class, then the X25519 half, then the
// ML-KEM-768 half) before any connection is taken; the row hash is always recomputed; the two
// key halves are written together or both NULL. A repeated (identity, occurrence) pair is refused
// by the primary key, identical or not: there is no row-hash comparison here. Each operation is
// one statement (one pooled connection, or one hold of the SQLite lock). An occurrence bound under
// several identities looks up as its binding with the smallest identity key id (bytes), so every
// answer built on the lookup is the same from call to call and on both backends.
// Not here: expiry (only resolve_encryption_keys looks at valid_until) and revoked bindings (their
// own table); the row decoders (pg_/sqlite_occurrence_rows).
#include "base/try.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_material.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_occurrence_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_occurrence_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

using federation::Result;
using records::IdentityOccurrence;
using records::federation::Error;

constexpr std::size_t X25519_PUBLIC_KEY_BYTES = 32;
constexpr std::size_t ML_KEM_768_PUBLIC_KEY_BYTES = 1184;

constexpr std::string_view PG_OCCURRENCE_INSERT_SQL =
    "INSERT INTO morvalens.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
    "device_class, "
    "hardware_attestation, asserted_at, valid_until, persist_row_hash, pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
constexpr std::string_view SQLITE_OCCURRENCE_INSERT_SQL =
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, persist_row_hash, pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view PG_OCCURRENCE_LIST_SQL =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM "
    "morvalens.federation_identity_occurrences "
    "WHERE identity_key_id = $1 ORDER BY occurrence_key_id ASC";
constexpr std::string_view SQLITE_OCCURRENCE_LIST_SQL =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM federation_identity_occurrences "
    "WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC";

constexpr std::string_view PG_OCCURRENCE_LOOKUP_SQL =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM "
    "morvalens.federation_identity_occurrences "
    "WHERE occurrence_key_id = $1 ORDER BY identity_key_id COLLATE \"C\" LIMIT 1";
constexpr std::string_view SQLITE_OCCURRENCE_LOOKUP_SQL =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM federation_identity_occurrences "
    "WHERE occurrence_key_id = ?1 ORDER BY identity_key_id LIMIT 1";

// The in-memory checks and the row hash, shared by both backends; the record comes back with its
// computed hash.
Result<IdentityOccurrence> admit_occurrence(IdentityOccurrence occurrence) {
  MORVA_TRY(records::validate_device_class(occurrence.device_class));
  if (occurrence.encryption_pubkeys) {
    const auto& keys = *occurrence.encryption_pubkeys;
    MORVA_TRY(
        records::validate_encryption_pubkeys("x25519_base64", keys.x25519_base64, X25519_PUBLIC_KEY_BYTES));
    MORVA_TRY(records::validate_encryption_pubkeys("ml_kem_768_base64", keys.ml_kem_768_base64,
                                                   ML_KEM_768_PUBLIC_KEY_BYTES));
  }
  auto row_hash = records::compute_row_hash(occurrence);
  MORVA_TRY(row_hash);
  occurrence.persist_row_hash = std::move(*row_hash);
  return occurrence;
}

// A foreign-key refusal (told by SQLSTATE or SQLite's extended code) is the caller's mistake.
template <class DbError>
Error occurrence_insert_failed(const DbError& e) {
  return insert_refusal("identity_occurrence", e);
}

}  // namespace

auto SqliteBackend::put_identity_occurrence(IdentityOccurrence occurrence) const -> federation::Result<void> {
  auto admitted = admit_occurrence(std::move(occurrence));
  MORVA_TRY(admitted);
  const IdentityOccurrence& o = *admitted;
  std::optional<std::string> x25519, ml_kem;
  if (o.encryption_pubkeys) {
    x25519 = o.encryption_pubkeys->x25519_base64;
    ml_kem = o.encryption_pubkeys->ml_kem_768_base64;
  }
  const SqliteValue params[] = {
      o.identity_key_id,
      o.occurrence_key_id,
      o.device_class,
      sqlite_optional_text(o.hardware_attestation),
      sqlite_time_text(o.asserted_at),
      sqlite_time_value(o.valid_until),
      o.persist_row_hash,
      sqlite_optional_text(x25519),
      sqlite_optional_text(ml_kem),
  };
  auto conn = lock();
  auto stmt = conn->prepare(SQLITE_OCCURRENCE_INSERT_SQL);
  if (!stmt) return std::unexpected(occurrence_insert_failed(stmt.error()));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(occurrence_insert_failed(bound.error()));
  if (auto done = stmt->step(); !done) return std::unexpected(occurrence_insert_failed(done.error()));
  return {};
}

auto SqliteBackend::list_identity_occurrences_for(std::string_view identity_key_id) const
    -> federation::Result<std::vector<IdentityOccurrence>> {
  return sqlite_select_rows(*this, SQLITE_OCCURRENCE_LIST_SQL, identity_key_id,
                            "list_identity_occurrences_for", sqlite_row_to_identity_occurrence);
}

auto SqliteBackend::lookup_identity_for_occurrence(std::string_view occurrence_key_id) const
    -> federation::Result<std::optional<IdentityOccurrence>> {
  // LIMIT 1 in the statement: at most one row comes back.
  auto rows = sqlite_select_rows(*this, SQLITE_OCCURRENCE_LOOKUP_SQL, occurrence_key_id,
                                 "lookup_identity_for_occurrence", sqlite_row_to_identity_occurrence);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<IdentityOccurrence>();
  return std::optional<IdentityOccurrence>(std::move(rows->front()));
}

auto PostgresBackend::put_identity_occurrence(IdentityOccurrence occurrence) const
    -> federation::Result<void> {
  auto admitted = admit_occurrence(std::move(occurrence));
  MORVA_TRY(admitted);
  const IdentityOccurrence& o = *admitted;
  std::optional<std::string> x25519, ml_kem;
  if (o.encryption_pubkeys) {
    x25519 = o.encryption_pubkeys->x25519_base64;
    ml_kem = o.encryption_pubkeys->ml_kem_768_base64;
  }
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  const PgParam params[] = {
      PgParam::text(o.identity_key_id),
      PgParam::text(o.occurrence_key_id),
      PgParam::text(o.device_class),
      pg_optional_text(o.hardware_attestation),
      PgParam::text(pg_timestamp_text(o.asserted_at)),
      o.valid_until ? PgParam::text(pg_timestamp_text(*o.valid_until)) : PgParam::null(),
      PgParam::text(o.persist_row_hash),
      pg_optional_text(x25519),
      pg_optional_text(ml_kem),
  };
  auto result = (*conn)->execute(PG_OCCURRENCE_INSERT_SQL, params);
  if (!result) return std::unexpected(occurrence_insert_failed(result.error()));
  return {};
}

auto PostgresBackend::list_identity_occurrences_for(std::string_view identity_key_id) const
    -> federation::Result<std::vector<IdentityOccurrence>> {
  return pg_select_rows(*this, PG_OCCURRENCE_LIST_SQL, PgParam::text(identity_key_id),
                        "list_identity_occurrences_for", pg_row_to_identity_occurrence);
}

auto PostgresBackend::lookup_identity_for_occurrence(std::string_view occurrence_key_id) const
    -> federation::Result<std::optional<IdentityOccurrence>> {
  auto rows = pg_select_rows(*this, PG_OCCURRENCE_LOOKUP_SQL, PgParam::text(occurrence_key_id),
                             "lookup_identity_for_occurrence", pg_row_to_identity_occurrence);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<IdentityOccurrence>();
  return std::optional<IdentityOccurrence>(std::move(rows->front()));
}

}  // namespace morva::persist::store
