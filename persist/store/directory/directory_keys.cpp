// Federation keys (slots 0-3) on both backends: storing a key row under the row-hash conflict
// rule, and the three whole-row reads.
//
// Invariants: every refusal of put_public_key leaves the table unchanged; the stored
// persist_row_hash is always the one recomputed here (a caller's value is ignored); a repeated
// put of the same record writes nothing and succeeds, a different record under a stored key_id
// is a Conflict, also when two puts of one key_id race (the database decides: the insert skips a
// taken key_id and the loser compares the winner's hash). A record of an older signed form is
// stored at its least granting values (a repeat of a row stored before that still writes
// nothing); one whose envelope does not sign its id is stored under one id only (a unique index
// decides when two such puts race; the insert skips either conflict and the loser reads which row
// won), and the owner's own hand-over of such a record takes its id from a row stored for the
// same key under another label nobody signed (the row stays, marked duplicate_of, in the one
// transaction that inserts the owner's row, so a failure of either leaves both as they were); the owner's
// self-signed present form replaces its older-form row (guarded by that row's hash). Reads return whole rows
// with no validity filter. A SQLite put holds the lock across its insert and hash read, a read for its one
// statement, both through the connection's statement cache; a SQLite lookup is served from the key-row cache
// while the database is unchanged (key_row_cache.hpp); a Postgres operation keeps its one pooled connection
// throughout. Not here: the key's registration signature (callers verify it before putting), the admission
// gate, the trace-ingest key lookup with its validity rule (key_lookup.cpp).
#include "persist/store/directory/directory_keys.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/federation/admission/accord_holder_evidence.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_material.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/verify_hybrid.hpp"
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
#include "persist/store/sqlite/stored_json.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// The put's insert: it skips a taken key_id and a key already stored under another id nobody
// signed (federation_keys_signed_once), and the caller tells the two apart by what it reads next.
const std::string SQLITE_KEY_PUT_SQL = fmt::format(
    "INSERT INTO federation_keys ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18) ON CONFLICT DO NOTHING",
    KEY_RECORD_COLUMNS);
const std::string PG_KEY_PUT_SQL = fmt::format(
    "INSERT INTO morvalens.federation_keys ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14, $15, $16, $17, $18) ON CONFLICT DO NOTHING",
    KEY_RECORD_COLUMNS);

// The owner's signed form over its older-form row, guarded by the row's hash so a concurrent
// change of the row is never overwritten.
const std::string SQLITE_KEY_REPLACE_SQL = fmt::format(
    "UPDATE federation_keys SET ({}) = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18) WHERE key_id = ?1 AND persist_row_hash = ?19",
    KEY_RECORD_COLUMNS);
const std::string PG_KEY_REPLACE_SQL = fmt::format(
    "UPDATE morvalens.federation_keys SET ({}) = ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15, $16, $17, $18) WHERE key_id = $1 AND persist_row_hash = $19",
    KEY_RECORD_COLUMNS);

// Another id the same key is stored under (for an envelope that does not sign its id).
constexpr std::string_view SQLITE_KEY_ELSEWHERE_SQL =
    "SELECT key_id FROM federation_keys WHERE pubkey_ed25519_base64 = ?1 AND key_id <> ?2 AND duplicate_of "
    "IS NULL LIMIT 1";
constexpr std::string_view PG_KEY_ELSEWHERE_SQL =
    "SELECT key_id FROM morvalens.federation_keys WHERE pubkey_ed25519_base64 = $1 AND key_id <> $2 AND "
    "duplicate_of IS NULL LIMIT 1";

// A row under a label nobody signed steps aside for its owner's own hand-over under the owner's
// id, guarded by its hash; it stays readable by its id, out of the one-id index.
constexpr std::string_view SQLITE_KEY_STEP_ASIDE_SQL =
    "UPDATE federation_keys SET duplicate_of = ?1 WHERE key_id = ?2 AND persist_row_hash = ?3 AND "
    "duplicate_of IS NULL";
constexpr std::string_view PG_KEY_STEP_ASIDE_SQL =
    "UPDATE morvalens.federation_keys SET duplicate_of = $1 WHERE key_id = $2 AND persist_row_hash = $3 AND "
    "duplicate_of IS NULL";

constexpr std::string_view SQLITE_KEY_STORED_HASH_SQL =
    "SELECT persist_row_hash FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view PG_KEY_STORED_HASH_SQL =
    "SELECT persist_row_hash FROM morvalens.federation_keys WHERE key_id = $1";

const std::string SQLITE_BY_KEY_SQL =
    fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", KEY_RECORD_COLUMNS);
const std::string SQLITE_BY_IDENTITY_SQL = fmt::format(
    "SELECT {} FROM federation_keys WHERE identity_ref = ?1 AND duplicate_of IS NULL", KEY_RECORD_COLUMNS);
const std::string SQLITE_BY_TYPE_SQL = fmt::format(
    "SELECT {} FROM federation_keys WHERE identity_type = ?1 AND duplicate_of IS NULL ORDER BY key_id",
    KEY_RECORD_COLUMNS);
const std::string PG_BY_IDENTITY_SQL =
    fmt::format("SELECT {} FROM morvalens.federation_keys WHERE identity_ref = $1 AND duplicate_of IS NULL",
                KEY_RECORD_COLUMNS);
const std::string PG_BY_TYPE_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_keys WHERE identity_type = $1 AND duplicate_of IS NULL ORDER BY "
    "key_id",
    KEY_RECORD_COLUMNS);

// The row hashes arrive as one JSON array text: one statement whatever their number.
constexpr std::string_view SQLITE_BY_ROW_HASH_SQL =
    "SELECT key_id, persist_row_hash FROM federation_keys WHERE persist_row_hash IN (SELECT value FROM "
    "json_each(?1))";
constexpr std::string_view PG_BY_ROW_HASH_SQL =
    "SELECT key_id, persist_row_hash FROM morvalens.federation_keys WHERE persist_row_hash IN (SELECT "
    "jsonb_array_elements_text($1::jsonb))";

constexpr std::string_view BY_IDENTITY_LABEL = "lookup_keys_for_identity";
constexpr std::string_view BY_ROW_HASH_LABEL = "keys_by_row_hash";
constexpr std::string_view BY_TYPE_LABEL = "list_keys_by_identity_type";

fed::Error stored_elsewhere(const KeyRecord& record, std::string_view held) {
  return fed::Error(fed::Conflict{
      fmt::format("key_id {} names a key already stored as key_id {}, and its registration_envelope does not "
                  "sign key_id",
                  text::debug_str(record.key_id), text::debug_str(held))});
}

fed::Error key_conflict(const KeyRecord& record) {
  return fed::Error(
      fed::Conflict{fmt::format("key_id {} already exists with different content", record.key_id)});
}

// Steps shared by both backends before any database work: key shape, the least granting values
// of an older signed form, the binding, accord-holder evidence, the recomputed row hash. The
// result is the hash of the record as it came: a row stored before the lowering carries it, and a
// repeat of that row writes nothing.
federation::Result<std::string> check_and_hash(const BackendSettings& settings, KeyRecord& record) {
  MORVA_TRY(records::decode_ed25519_pubkey(record));
  auto as_given = records::compute_row_hash(record);
  MORVA_TRY(as_given);
  // Only an older signed form is lowered; a present one is stored as it came, under the hash above.
  const bool lowers =
      federation::older_signed_form(federation::signed_kind("key"), record.registration_envelope);
  if (auto lowered = federation::take_least_granting(record); !lowered)
    return std::unexpected(fed::Error(fed::SignatureInvalid{std::move(lowered.error().reason)}));
  MORVA_TRY(federation::check_registration_binding(record));
  if (record.identity_type == "accord_holder") {
    const federation::HardwareAttestationPolicy policy = settings.hardware_attestation_policy();
    if (auto ok = federation::check_accord_holder_evidence(policy, record.key_id, record.attestation_evidence,
                                                           Timestamp::now());
        !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (!lowers) {
    record.persist_row_hash = *as_given;
    return std::move(*as_given);
  }
  auto hash = records::compute_row_hash(record);
  MORVA_TRY(hash);
  record.persist_row_hash = std::move(*hash);
  return std::move(*as_given);
}

// Whether `record` is its owner's signed form of the older-form row `stored`: the same key
// material under the same id, self-signed over an envelope that signs every granting member,
// with both halves verifying against the record's own keys. The owner's signature then replaces
// the columns nobody signed.
bool supersedes_older_form(const KeyRecord& stored, const KeyRecord& record) {
  const federation::SignedKind& kind = federation::signed_kind("key");
  const auto signed_in_full = [&](const json::Value& envelope) {
    return envelope.is_object() && std::all_of(kind.members.begin(), kind.members.end(),
                                               [&](const federation::GrantingMember& member) {
                                                 return envelope.find(member.name) != nullptr;
                                               });
  };
  if (signed_in_full(stored.registration_envelope) || !signed_in_full(record.registration_envelope))
    return false;
  if (record.scrub_key_id != record.key_id || stored.key_id != record.key_id ||
      stored.pubkey_ed25519_base64 != record.pubkey_ed25519_base64 ||
      stored.pubkey_ml_dsa_65_base64 != record.pubkey_ml_dsa_65_base64 || !record.scrub_signature_pqc)
    return false;
  auto canonical = federation::canonicalize_jcs(record.registration_envelope);
  if (!canonical || hex_encode(crypto::sha256(*canonical)) != record.original_content_hash) return false;
  return records::verify_hybrid(
             *canonical, record.scrub_signature_classical, records::optional_view(record.scrub_signature_pqc),
             record.pubkey_ed25519_base64, records::optional_view(record.pubkey_ml_dsa_65_base64),
             records::policy::Strict{}, std::nullopt)
      .has_value();
}

// Whether `record` is the very record `stored` holds, of a form that leaves granting members
// unsigned: the same id, keys, envelope and content hash, whatever the columns nobody signed say
// (a label a third party gave the held row never refuses its owner's record under its own id).
bool same_older_record(const KeyRecord& stored, const KeyRecord& record) {
  return federation::older_signed_form(federation::signed_kind("key"), stored.registration_envelope) &&
         stored.key_id == record.key_id && stored.pubkey_ed25519_base64 == record.pubkey_ed25519_base64 &&
         stored.pubkey_ml_dsa_65_base64 == record.pubkey_ml_dsa_65_base64 &&
         stored.registration_envelope == record.registration_envelope &&
         stored.original_content_hash == record.original_content_hash;
}

// Whether `key_id` is an id of the record's own Ed25519 key (a label, a dash, the key's suffix):
// a peer authenticated under an id of another key never hands this key over as its owner.
bool names_its_own_key(const KeyRecord& record) {
  const auto dash = record.key_id.rfind('-');
  auto key = records::decode_ed25519_pubkey(record);
  return dash != std::string::npos && key &&
         verify::derive_key_id(std::string_view(record.key_id).substr(0, dash), *key) == record.key_id;
}

// Whether the row `held`, stored under another id for the same key, gives its place to `record`:
// neither signs its id, so each id is a label, and `record` is handed over by its owner under
// its own id of that key (the owner's label; a label nobody signed never refuses it).
bool gives_way_to_owner(const KeyRecord& held, const KeyRecord& record) {
  return record.from_owner && !federation::signs_its_key_id(record) && !federation::signs_its_key_id(held) &&
         held.key_id != record.key_id && held.pubkey_ed25519_base64 == record.pubkey_ed25519_base64 &&
         names_its_own_key(record);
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
    auto stmt = conn->cached(SQLITE_KEY_PUT_SQL);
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

namespace {

// The id another row stores the same key under, for a record whose envelope does not sign its id.
federation::Result<std::optional<std::string>> sqlite_key_elsewhere(const SqliteBackend& backend,
                                                                    const KeyRecord& record) {
  if (federation::signs_its_key_id(record)) return std::nullopt;
  const auto failed = [](const SqliteError& e) { return labelled("key id check", e.message); };
  auto conn = backend.lock();
  auto stmt = conn->cached(SQLITE_KEY_ELSEWHERE_SQL);
  if (!stmt) return std::unexpected(failed(stmt.error()));
  const SqliteValue params[] = {record.pubkey_ed25519_base64, record.key_id};
  if (auto bound = bind_values(*stmt, params); !bound) return std::unexpected(failed(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(failed(row.error()));
  if (!*row) return std::nullopt;
  auto held = sqlite_read<std::string>(*stmt, 0);
  if (!held) return std::unexpected(failed(held.error()));
  return std::optional<std::string>(std::move(*held));
}

federation::Result<std::optional<std::string>> pg_key_elsewhere(PgConn& conn, const KeyRecord& record) {
  if (federation::signs_its_key_id(record)) return std::nullopt;
  const PgParam params[] = {PgParam::text(record.pubkey_ed25519_base64), PgParam::text(record.key_id)};
  auto held = conn.execute(PG_KEY_ELSEWHERE_SQL, params);
  if (!held) return std::unexpected(labelled("key id check", held.error().message));
  if (held->rows() == 0) return std::nullopt;
  auto id = pg_read<std::string>(PgRow{&*held, 0}, "key_id");
  if (!id) return std::unexpected(labelled("key id check", id.error().message));
  return std::optional<std::string>(std::move(*id));
}

// The hash of the row under `held_id` when it gives way to the owner's own hand-over `record`:
// only into an id no row holds, so a refusal of the record leaves the label's row as it was.
// `lookup` reads a row by its key_id.
template <class Lookup>
federation::Result<std::optional<std::string>> giving_way(const Lookup& lookup, const KeyRecord& record,
                                                          const std::string& held_id) {
  if (!record.from_owner) return std::nullopt;
  auto own = lookup(record.key_id);
  MORVA_TRY(own);
  if (*own) return std::nullopt;
  auto held = lookup(held_id);
  MORVA_TRY(held);
  if (!*held || !gives_way_to_owner(**held, record)) return std::nullopt;
  return std::optional<std::string>(std::move((*held)->persist_row_hash));
}

// How the owner's own hand-over of `record` went, the label's row stepping aside and the owner's
// row inserted in one transaction: a failure of either leaves both as they were.
enum class HandOver {
  done,            // the label's row stepped aside, the owner's row is in
  not_giving_way,  // the label's row keeps its place (it does not give way, or changed since read)
  id_taken,        // another put took the owner's id meanwhile: nothing changed, the put goes on as any
};

federation::Result<HandOver> sqlite_hand_over(const SqliteBackend& backend, const KeyRecord& record,
                                              const std::string& held_id,
                                              std::span<const SqliteValue> values) {
  auto hash = giving_way([&](std::string_view id) { return backend.lookup_public_key(id); }, record, held_id);
  MORVA_TRY(hash);
  if (!*hash) return HandOver::not_giving_way;
  const auto failed = [](const SqliteError& e) { return labelled("key id step aside", e.message); };
  auto conn = backend.lock();
  SqliteTransaction tx(conn.db());
  if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun) return std::unexpected(failed(begun.error()));
  {
    auto stmt = conn->cached(SQLITE_KEY_STEP_ASIDE_SQL);
    if (!stmt) return std::unexpected(failed(stmt.error()));
    const SqliteValue params[] = {record.key_id, held_id, std::move(**hash)};
    if (auto bound = bind_values(*stmt, params); !bound) return std::unexpected(failed(bound.error()));
    if (auto done = stmt->step(); !done) return std::unexpected(failed(done.error()));
    if (conn->changes() != 1) return HandOver::not_giving_way;
  }
  const auto insert_failed = [](const SqliteError& e) {
    return labelled("insert federation_keys", e.message);
  };
  {
    auto stmt = conn->cached(SQLITE_KEY_PUT_SQL);
    if (!stmt) return std::unexpected(insert_failed(stmt.error()));
    if (auto bound = bind_values(*stmt, values); !bound) return std::unexpected(insert_failed(bound.error()));
    if (auto done = stmt->step(); !done) return std::unexpected(insert_failed(done.error()));
    if (conn->changes() != 1) return HandOver::id_taken;
  }
  if (auto committed = tx.commit(); !committed) return std::unexpected(insert_failed(committed.error()));
  return HandOver::done;
}

// On the put's own connection, which it holds throughout.
federation::Result<HandOver> pg_hand_over(PgConn& conn, const KeyRecord& record, const std::string& held_id,
                                          std::span<const PgParam> values) {
  const auto lookup = [&](std::string_view id) -> federation::Result<std::optional<KeyRecord>> {
    auto rows =
        pg_select_rows_on(conn, PG_BY_KEY_SQL, PgParam::text(id), KEY_LOOKUP_LABEL, pg_row_to_key_record);
    MORVA_TRY(rows);
    if (rows->empty()) return std::optional<KeyRecord>();
    return std::optional<KeyRecord>(std::move(rows->front()));
  };
  auto hash = giving_way(lookup, record, held_id);
  MORVA_TRY(hash);
  if (!*hash) return HandOver::not_giving_way;
  PgTransaction tx(conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled("key id step aside", begun.error().message));
  const PgParam params[] = {PgParam::text(record.key_id), PgParam::text(held_id), PgParam::text(**hash)};
  auto stepped = conn.execute(PG_KEY_STEP_ASIDE_SQL, params);
  if (!stepped) return std::unexpected(labelled("key id step aside", stepped.error().message));
  if (stepped->affected_rows() != 1) return HandOver::not_giving_way;
  auto inserted = conn.execute(PG_KEY_PUT_SQL, values);
  if (!inserted) return std::unexpected(labelled("insert federation_keys", inserted.error().message));
  if (inserted->affected_rows() != 1) return HandOver::id_taken;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled("insert federation_keys", committed.error().message));
  return HandOver::done;
}

}  // namespace

auto SqliteBackend::put_public_key(KeyRecord record) const -> federation::Result<void> {
  auto as_given = check_and_hash(*this, record);
  MORVA_TRY(as_given);
  auto hash_bytes = content_hash_bytes(record);
  MORVA_TRY(hash_bytes);
  const auto values = sqlite_key_values(record, std::move(*hash_bytes));
  // A key stored under an id nobody signed is stored under that one id.
  auto elsewhere = sqlite_key_elsewhere(*this, record);
  MORVA_TRY(elsewhere);
  if (*elsewhere) {
    auto handed = sqlite_hand_over(*this, record, **elsewhere, values);
    MORVA_TRY(handed);
    if (*handed == HandOver::done) return {};
    if (*handed == HandOver::not_giving_way) return std::unexpected(stored_elsewhere(record, **elsewhere));
  }
  auto outcome = sqlite_insert_or_read(*this, values, record.key_id);
  MORVA_TRY(outcome);
  if (outcome->inserted) return {};
  if (!outcome->stored_hash) {
    // No row holds the key_id: another put stored the key under its own id first, or the row
    // was removed (by another process) between the insert and the read.
    auto won = sqlite_key_elsewhere(*this, record);
    MORVA_TRY(won);
    if (*won) return std::unexpected(stored_elsewhere(record, **won));
    return {};
  }
  if (*outcome->stored_hash == record.persist_row_hash || *outcome->stored_hash == *as_given) return {};
  auto stored = lookup_public_key(record.key_id);
  MORVA_TRY(stored);
  if (*stored && same_older_record(**stored, record)) return {};
  if (!*stored || !supersedes_older_form(**stored, record)) return std::unexpected(key_conflict(record));
  auto conn = lock();
  auto stmt = conn->cached(SQLITE_KEY_REPLACE_SQL);
  const auto failed = [](const SqliteError& e) { return labelled("replace federation_keys", e.message); };
  if (!stmt) return std::unexpected(failed(stmt.error()));
  if (auto bound = bind_values(*stmt, values); !bound) return std::unexpected(failed(bound.error()));
  if (auto bound = stmt->bind_text(19, *outcome->stored_hash); !bound)
    return std::unexpected(failed(bound.error()));
  if (auto done = stmt->step(); !done) return std::unexpected(failed(done.error()));
  if (conn->changes() == 1) return {};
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

auto SqliteBackend::keys_by_row_hash(const std::vector<std::string>& row_hashes) const
    -> federation::Result<std::vector<KeyRowHash>> {
  if (row_hashes.empty()) return std::vector<KeyRowHash>();
  return sqlite_select_rows(*this, SQLITE_BY_ROW_HASH_SQL, json_text_list(row_hashes), BY_ROW_HASH_LABEL,
                            [](const SqliteStatement& row) -> std::expected<KeyRowHash, SqliteError> {
                              auto id = sqlite_read<std::string>(row, 0);
                              if (!id) return std::unexpected(std::move(id.error()));
                              auto hash = sqlite_read<std::string>(row, 1);
                              if (!hash) return std::unexpected(std::move(hash.error()));
                              return KeyRowHash{std::move(*id), std::move(*hash)};
                            });
}

auto PostgresBackend::put_public_key(KeyRecord record) const -> federation::Result<void> {
  auto as_given = check_and_hash(*this, record);
  MORVA_TRY(as_given);
  auto hash_bytes = content_hash_bytes(record);
  MORVA_TRY(hash_bytes);
  const auto params = pg_key_params(record, *hash_bytes);
  std::string stored_hash;
  {
    auto conn = pool_get();
    if (!conn) return std::unexpected(fed::backend(conn.error().message()));
    // A key stored under an id nobody signed is stored under that one id.
    auto elsewhere = pg_key_elsewhere(**conn, record);
    MORVA_TRY(elsewhere);
    if (*elsewhere) {
      auto handed = pg_hand_over(**conn, record, **elsewhere, params);
      MORVA_TRY(handed);
      if (*handed == HandOver::done) return {};
      if (*handed == HandOver::not_giving_way) return std::unexpected(stored_elsewhere(record, **elsewhere));
    }
    auto inserted = (*conn)->execute(PG_KEY_PUT_SQL, params);
    if (!inserted) return std::unexpected(labelled("insert federation_keys", inserted.error().message));
    if (inserted->affected_rows() == 1) return {};

    // Another row holds the key_id: an identical record is an idempotent repeat.
    const PgParam key[] = {PgParam::text(record.key_id)};
    auto stored = (*conn)->execute(PG_KEY_STORED_HASH_SQL, key);
    if (!stored) return std::unexpected(labelled("conflict check", stored.error().message));
    if (stored->rows() == 0) {
      // Another put stored the key under its own id first, or the row went after the insert.
      auto won = pg_key_elsewhere(**conn, record);
      MORVA_TRY(won);
      if (*won) return std::unexpected(stored_elsewhere(record, **won));
      return {};
    }
    auto hash = pg_read<std::string>(PgRow{&*stored, 0}, "persist_row_hash");
    if (!hash) return std::unexpected(labelled("conflict check", hash.error().message));
    if (*hash == record.persist_row_hash || *hash == *as_given) return {};
    stored_hash = std::move(*hash);
  }
  auto stored = lookup_public_key(record.key_id);
  MORVA_TRY(stored);
  if (*stored && same_older_record(**stored, record)) return {};
  if (!*stored || !supersedes_older_form(**stored, record)) return std::unexpected(key_conflict(record));
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  std::array<PgParam, KEY_RECORD_COLUMN_COUNT + 1> guarded;
  std::copy(params.begin(), params.end(), guarded.begin());
  guarded.back() = PgParam::text(stored_hash);
  auto replaced = (*conn)->execute(PG_KEY_REPLACE_SQL, guarded);
  if (!replaced) return std::unexpected(labelled("replace federation_keys", replaced.error().message));
  if (replaced->affected_rows() == 1) return {};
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

auto PostgresBackend::keys_by_row_hash(const std::vector<std::string>& row_hashes) const
    -> federation::Result<std::vector<KeyRowHash>> {
  if (row_hashes.empty()) return std::vector<KeyRowHash>();
  return pg_select_rows(*this, PG_BY_ROW_HASH_SQL, PgParam::text(json_text_list(row_hashes)),
                        BY_ROW_HASH_LABEL, [](PgRow row) -> federation::Result<KeyRowHash> {
                          auto id = pg_read<std::string>(row, "key_id");
                          if (!id) return std::unexpected(labelled(BY_ROW_HASH_LABEL, id.error().message));
                          auto hash = pg_read<std::string>(row, "persist_row_hash");
                          if (!hash)
                            return std::unexpected(labelled(BY_ROW_HASH_LABEL, hash.error().message));
                          return KeyRowHash{std::move(*id), std::move(*hash)};
                        });
}

}  // namespace morva::persist::store
