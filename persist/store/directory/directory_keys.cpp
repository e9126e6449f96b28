// Federation keys (slots 0-3) on both backends: storing a key row under the row-hash conflict
// rule, and the three whole-row reads.
//
// Invariants: every refusal of put_public_key leaves the table unchanged; the stored
// persist_row_hash is always the one recomputed here (a caller's value is ignored); a repeated
// put of the same record writes nothing and succeeds, a different record under a stored key_id
// is a Conflict, also when two puts of one key_id race (the database decides: the insert skips a
// taken key_id and the loser compares the winner's hash). Reads return whole rows with no
// validity filter. A SQLite put holds the lock across its insert and hash read, a read for its
// one statement, both through the connection's statement cache; a SQLite lookup is served from the
// key-row cache while the database is unchanged (key_row_cache.hpp); a Postgres operation keeps
// its one pooled connection throughout.
// Not here: the key's registration signature (callers verify it before putting), the admission
// gate, the trace-ingest key lookup with its validity rule (key_lookup.cpp).
#include "persist/store/directory/directory_keys.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/federation/admission/accord_holder_evidence.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_material.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/key_row_cache.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace morva::persist::store {

const std::string PG_BY_KEY_SQL =
    fmt::format("SELECT {} FROM morvalens.federation_keys WHERE key_id = $1", KEY_RECORD_COLUMNS);

const std::string SQLITE_KEY_INSERT_SQL = fmt::format(
    "INSERT INTO federation_keys ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18) ON CONFLICT (key_id) DO NOTHING",
    KEY_RECORD_COLUMNS);
const std::string PG_KEY_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.federation_keys ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING",
    KEY_RECORD_COLUMNS);

namespace {

namespace fed = records::federation;
using records::KeyRecord;

constexpr std::string_view SQLITE_KEY_STORED_HASH_SQL =
    "SELECT persist_row_hash FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view PG_KEY_STORED_HASH_SQL =
    "SELECT persist_row_hash FROM morvalens.federation_keys WHERE key_id = $1";

const std::string SQLITE_BY_KEY_SQL =
    fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", KEY_RECORD_COLUMNS);
const std::string SQLITE_BY_IDENTITY_SQL =
    fmt::format("SELECT {} FROM federation_keys WHERE identity_ref = ?1", KEY_RECORD_COLUMNS);
const std::string SQLITE_BY_TYPE_SQL = fmt::format(
    "SELECT {} FROM federation_keys WHERE identity_type = ?1 ORDER BY key_id", KEY_RECORD_COLUMNS);
const std::string PG_BY_IDENTITY_SQL =
    fmt::format("SELECT {} FROM morvalens.federation_keys WHERE identity_ref = $1", KEY_RECORD_COLUMNS);
const std::string PG_BY_TYPE_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_keys WHERE identity_type = $1 ORDER BY key_id", KEY_RECORD_COLUMNS);

constexpr std::string_view BY_IDENTITY_LABEL = "lookup_keys_for_identity";
constexpr std::string_view BY_TYPE_LABEL = "list_keys_by_identity_type";

fed::Error key_conflict(const KeyRecord& record) {
  return fed::Error(
      fed::Conflict{fmt::format("key_id {} already exists with different content", record.key_id)});
}

// Steps shared by both backends before any database work: key shape, accord-holder evidence,
// the recomputed row hash.
federation::Result<void> check_and_hash(const BackendSettings& settings, KeyRecord& record) {
  MORVA_TRY(records::decode_ed25519_pubkey(record));
  if (auto bound = federation::check_registration_binding(record); !bound) return bound;
  if (record.identity_type == "accord_holder") {
    const federation::HardwareAttestationPolicy policy = settings.hardware_attestation_policy();
    if (auto ok = federation::check_accord_holder_evidence(policy, record.key_id, record.attestation_evidence,
                                                           Timestamp::now());
        !ok)
      return ok;
  }
  auto hash = records::compute_row_hash(record);
  MORVA_TRY(hash);
  record.persist_row_hash = std::move(*hash);
  return {};
}

// The content-hash bytes and the algorithm check.
federation::Result<Bytes> content_hash_bytes(const KeyRecord& record) {
  auto bytes = hex_decode(record.original_content_hash);
  if (!bytes) {
    return std::unexpected(fed::Error(
        fed::InvalidArgument{fmt::format("original_content_hash hex decode: {}", bytes.error().message())}));
  }
  if (record.algorithm != "hybrid") {
    return std::unexpected(fed::Error(
        fed::InvalidArgument{fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm)}));
  }
  return std::move(*bytes);
}

json::Value roles_value(const std::vector<std::string>& roles) {
  return json::Value(json::Array(roles.begin(), roles.end()));
}

// ---- SQLite ----

// Inserts the row unless its key_id is taken, and then reads the stored hash, under one hold of
// the connection lock so no other put of this connection runs between the two.
struct SqlitePutOutcome {
  bool inserted = false;
  std::optional<std::string> stored_hash;  // when not inserted: the row's hash, none if it is gone
};

std::expected<SqlitePutOutcome, fed::Error> sqlite_insert_or_read(const SqliteBackend& backend,
                                                                  std::span<const SqliteValue> values,
                                                                  std::string_view key_id) {
  auto insert_failed = [](const SqliteError& e) { return labelled("insert federation_keys", e.message); };
  auto check_failed = [](const SqliteError& e) { return labelled("conflict check", e.message); };
  auto conn = backend.lock();
  {
    auto stmt = conn->cached(SQLITE_KEY_INSERT_SQL);
    if (!stmt) return std::unexpected(insert_failed(stmt.error()));
    if (auto bound = bind_values(*stmt, values); !bound) return std::unexpected(insert_failed(bound.error()));
    if (auto done = stmt->step(); !done) return std::unexpected(insert_failed(done.error()));
    if (conn->changes() == 1) return SqlitePutOutcome{true, std::nullopt};
  }
  auto stmt = conn->cached(SQLITE_KEY_STORED_HASH_SQL);
  if (!stmt) return std::unexpected(check_failed(stmt.error()));
  if (auto bound = stmt->bind_text(1, key_id); !bound) return std::unexpected(check_failed(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(check_failed(row.error()));
  if (!*row) return SqlitePutOutcome{};
  auto hash = sqlite_read<std::string>(*stmt, 0);
  if (!hash) return std::unexpected(check_failed(hash.error()));
  return SqlitePutOutcome{false, std::move(*hash)};
}

}  // namespace

std::array<SqliteValue, KEY_RECORD_COLUMN_COUNT> sqlite_key_values(const KeyRecord& record,
                                                                   Bytes content_hash) {
  return {
      record.key_id,
      record.pubkey_ed25519_base64,
      sqlite_optional_text(record.pubkey_ml_dsa_65_base64),
      record.algorithm,
      record.identity_type,
      record.identity_ref,
      sqlite_time_text(record.valid_from),
      sqlite_time_value(record.valid_until),
      json::write_compact(record.registration_envelope),
      std::move(content_hash),
      record.scrub_signature_classical,
      sqlite_optional_text(record.scrub_signature_pqc),
      record.scrub_key_id,
      sqlite_time_text(record.scrub_timestamp),
      sqlite_time_value(record.pqc_completed_at),
      record.persist_row_hash,
      record.roles.empty() ? SqliteValue() : SqliteValue(json::write_compact(roles_value(record.roles))),
      record.attestation_evidence ? SqliteValue(json::write_compact(*record.attestation_evidence))
                                  : SqliteValue(),
  };
}

std::array<PgParam, KEY_RECORD_COLUMN_COUNT> pg_key_params(const KeyRecord& record, ByteView content_hash) {
  return {
      PgParam::text(record.key_id),
      PgParam::text(record.pubkey_ed25519_base64),
      pg_optional_text(record.pubkey_ml_dsa_65_base64),
      PgParam::text(record.algorithm),
      PgParam::text(record.identity_type),
      PgParam::text(record.identity_ref),
      PgParam::text(pg_timestamp_text(record.valid_from)),
      pg_optional_time(record.valid_until),
      PgParam::text(json::write_compact(record.registration_envelope)),
      PgParam::bytes(content_hash),
      PgParam::text(record.scrub_signature_classical),
      pg_optional_text(record.scrub_signature_pqc),
      PgParam::text(record.scrub_key_id),
      PgParam::text(pg_timestamp_text(record.scrub_timestamp)),
      pg_optional_time(record.pqc_completed_at),
      PgParam::text(record.persist_row_hash),
      record.roles.empty() ? PgParam::null() : pg_text_array_param(record.roles),
      record.attestation_evidence ? PgParam::text(json::write_compact(*record.attestation_evidence))
                                  : PgParam::null(),
  };
}

auto SqliteBackend::put_public_key(KeyRecord record) const -> federation::Result<void> {
  if (auto ok = check_and_hash(*this, record); !ok) return ok;
  auto hash_bytes = content_hash_bytes(record);
  MORVA_TRY(hash_bytes);
  const auto values = sqlite_key_values(record, std::move(*hash_bytes));
  auto outcome = sqlite_insert_or_read(*this, values, record.key_id);
  MORVA_TRY(outcome);
  // A row removed (by another process) between the insert and the read leaves nothing to conflict with.
  if (outcome->inserted || !outcome->stored_hash || *outcome->stored_hash == record.persist_row_hash)
    return {};
  return std::unexpected(key_conflict(record));
}

auto SqliteBackend::lookup_public_key(std::string_view key_id) const
    -> federation::Result<std::optional<KeyRecord>> {
  // Every path returns `found`, so the record is built where the caller receives it.
  federation::Result<std::optional<KeyRecord>> found{std::in_place};
  auto conn = lock();
  SqliteKeyRowCache* cache = SqliteKeyRowCache::of(*conn);
  const SqliteKeyRowCache::Probe probe(key_id);
  if (const auto* hit = cache != nullptr ? cache->key(probe) : nullptr) {
    auto kept = cache->refresh(*conn);
    if (!kept) {
      found = std::unexpected(labelled(KEY_LOOKUP_LABEL, kept.error().message));
      return found;
    }
    if (*kept) {
      *found = *hit;
      return found;
    }
  }
  auto stmt = conn->cached(SQLITE_BY_KEY_SQL);
  if (!stmt) {
    found = std::unexpected(labelled(KEY_LOOKUP_LABEL, stmt.error().message));
    return found;
  }
  if (auto bound = stmt->bind_text(1, key_id); !bound) {
    found = std::unexpected(labelled(KEY_LOOKUP_LABEL, bound.error().message));
    return found;
  }
  // The row is read straight into the result, which the cache copies only when it keeps it.
  auto read = sqlite_read_key_record_in_key_order;
  auto stepped =
      sqlite_read_next_row(*stmt, KEY_LOOKUP_LABEL, read, [&]() -> KeyRecord& { return found->emplace(); });
  if (!stepped) {
    found = std::unexpected(std::move(stepped.error()));
    return found;
  }
  if (cache != nullptr) {
    cache->put_key(*conn, probe, *found);
  }
  return found;
}

auto SqliteBackend::lookup_keys_for_identity(std::string_view identity_ref) const
    -> federation::Result<std::vector<KeyRecord>> {
  return sqlite_select_rows(*this, SQLITE_BY_IDENTITY_SQL, identity_ref, BY_IDENTITY_LABEL,
                            sqlite_row_to_key_record_in_key_order);
}

auto SqliteBackend::list_keys_by_identity_type(std::string_view identity_type) const
    -> federation::Result<std::vector<KeyRecord>> {
  return sqlite_select_rows(*this, SQLITE_BY_TYPE_SQL, identity_type, BY_TYPE_LABEL,
                            sqlite_row_to_key_record_in_key_order);
}

auto PostgresBackend::put_public_key(KeyRecord record) const -> federation::Result<void> {
  if (auto ok = check_and_hash(*this, record); !ok) return ok;
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  auto hash_bytes = content_hash_bytes(record);
  MORVA_TRY(hash_bytes);

  const auto params = pg_key_params(record, *hash_bytes);
  auto inserted = (*conn)->execute(PG_KEY_INSERT_SQL, params);
  if (!inserted) return std::unexpected(labelled("insert federation_keys", inserted.error().message));
  if (inserted->affected_rows() == 1) return {};

  // Another row holds the key_id: an identical record is an idempotent repeat.
  const PgParam key[] = {PgParam::text(record.key_id)};
  auto stored = (*conn)->execute(PG_KEY_STORED_HASH_SQL, key);
  if (!stored) return std::unexpected(labelled("conflict check", stored.error().message));
  if (stored->rows() == 0) return {};
  auto hash = pg_read<std::string>(PgRow{&*stored, 0}, "persist_row_hash");
  if (!hash) return std::unexpected(labelled("conflict check", hash.error().message));
  if (*hash == record.persist_row_hash) return {};
  return std::unexpected(key_conflict(record));
}

auto PostgresBackend::lookup_public_key(std::string_view key_id) const
    -> federation::Result<std::optional<KeyRecord>> {
  auto rows =
      pg_select_rows(*this, PG_BY_KEY_SQL, PgParam::text(key_id), KEY_LOOKUP_LABEL, pg_row_to_key_record);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<KeyRecord>();
  return std::optional<KeyRecord>(std::move(rows->front()));
}

auto PostgresBackend::lookup_keys_for_identity(std::string_view identity_ref) const
    -> federation::Result<std::vector<KeyRecord>> {
  return pg_select_rows(*this, PG_BY_IDENTITY_SQL, PgParam::text(identity_ref), BY_IDENTITY_LABEL,
                        pg_row_to_key_record);
}

auto PostgresBackend::list_keys_by_identity_type(std::string_view identity_type) const
    -> federation::Result<std::vector<KeyRecord>> {
  return pg_select_rows(*this, PG_BY_TYPE_SQL, PgParam::text(identity_type), BY_TYPE_LABEL,
                        pg_row_to_key_record);
}

}  // namespace morva::persist::store
