// Post-quantum completion of keys, attestations and revocations on both backends:
// the ML-DSA-65 half of a row's scrub signature arrives after the row and is attached once.
//
// Invariants:
// - The half is verified before it is attached: it must cover the envelope's canonical bytes
//   followed by the row's stored classical signature (the hybrid construction), under the
//   signer's registered ML-DSA-65 key; for a key row, under the key being attached, which is
//   what binds that key to the row's classical half. A refusal writes nothing.
// - The only write is one UPDATE guarded by `pqc_completed_at IS NULL`: of two completions the
//   first wins and the second is Conflict, whether it read the row before or after the first.
// - The completion time is read once, kept to microseconds (what TIMESTAMPTZ keeps), and is the
//   same value in the row and in its recomputed row hash.
// Not here: the listing of rows still waiting (directory_hybrid_pending.cpp), the signing.
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/postgres/pg_revocation_rows.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_revocation_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::Result;
using records::Attestation;
using records::KeyRecord;
using records::Revocation;

// The new public key goes into the same UPDATE as the signature, so a key row never holds one
// without the other through this path. The placeholder order is key, signature, time, hash, id,
// and attach_key_pqc_signature builds its parameters in that order.
constexpr std::string_view SQLITE_KEY_UPDATE_SQL =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = "
    "?3, "
    "persist_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL";
constexpr std::string_view PG_KEY_UPDATE_SQL =
    "UPDATE morvalens.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
    "pqc_completed_at = $3, persist_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL";
// Signature, time, hash, id: the revocation text below numbers its placeholders the same way,
// which lets sqlite_attach bind one parameter array for both tables.
constexpr std::string_view SQLITE_ATTESTATION_UPDATE_SQL =
    "UPDATE federation_attestations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, persist_row_hash = "
    "?3 "
    "WHERE attestation_id = ?4 AND pqc_completed_at IS NULL";
// Same placeholder order as the SQLite text. pg_attach relies on it for attestations and
// revocations alike.
constexpr std::string_view PG_ATTESTATION_UPDATE_SQL =
    "UPDATE morvalens.federation_attestations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
    "persist_row_hash = $3 WHERE attestation_id = $4 AND pqc_completed_at IS NULL";
constexpr std::string_view SQLITE_REVOCATION_UPDATE_SQL =
    "UPDATE federation_revocations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, persist_row_hash = "
    "?3 "
    "WHERE revocation_id = ?4 AND pqc_completed_at IS NULL";
constexpr std::string_view PG_REVOCATION_UPDATE_SQL =
    "UPDATE morvalens.federation_revocations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
    "persist_row_hash = $3 WHERE revocation_id = $4 AND pqc_completed_at IS NULL";

// SQLite has a by-id text here for revocations alone; attestations are read through
// sqlite_query_attestation, which is given just the connection and the id.
constexpr std::string_view SQLITE_REVOCATION_BY_ID_SQL =
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, persist_row_hash FROM federation_revocations WHERE revocation_id = "
    "?1";
// The id is cast to text for the result, while the WHERE clause compares the column uncast, so the
// parameter has to be a well-formed UUID. pg_attach parses the id before it gets here.
constexpr std::string_view PG_ATTESTATION_BY_ID_SQL =
    "SELECT attestation_id::text, attesting_key_id, attested_key_id, attestation_type, weight::float8 AS "
    "weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at FROM morvalens.federation_attestations "
    "WHERE attestation_id = $1";
constexpr std::string_view PG_REVOCATION_BY_ID_SQL =
    "SELECT revocation_id::text, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash FROM "
    "morvalens.federation_revocations "
    "WHERE revocation_id = $1";

// One of the three tables, in the words of its texts.
struct CompletionTable {
  std::string_view name;       // "federation_keys"
  // Labels database failures of the UPDATE. Failures while reading an attestation or revocation
  // are labelled "attach lookup" instead.
  std::string_view operation;  // "attach_key_pqc_signature"
  // Passed to the signature check as the name of the signed envelope.
  std::string_view envelope;   // "registration_envelope"
  // Used by pg_attach when the given id does not parse, as in "attestation_id uuid: ...".
  std::string_view id_column;  // "key_id"
};
constexpr CompletionTable KEY_COMPLETION{"federation_keys", "attach_key_pqc_signature",
                                         "registration_envelope", "key_id"};
constexpr CompletionTable ATTESTATION_COMPLETION{
    "federation_attestations", "attach_attestation_pqc_signature", "attestation_envelope", "attestation_id"};
constexpr CompletionTable REVOCATION_COMPLETION{"federation_revocations", "attach_revocation_pqc_signature",
                                                "revocation_envelope", "revocation_id"};

// An unknown id is the caller's mistake, hence InvalidArgument and not Conflict.
fed::Error missing_row(const CompletionTable& t, std::string_view id) {
  return fed::InvalidArgument{fmt::format("{} row {} does not exist", t.name, id)};
}
// For a row that was already complete when it was read. The two lost_race errors below cover a row
// that looked open at the read but was no longer open at the UPDATE; all three are Conflict, so a
// caller can treat them alike.
fed::Error already_complete(const CompletionTable& t, std::string_view id) {
  return fed::Conflict{fmt::format("{} row {} is already PQC-complete", t.name, id)};
}
fed::Error lost_race_sqlite(const CompletionTable& t) {
  return fed::Conflict{fmt::format("{} row was concurrently completed", t.name)};
}
// Unlike the SQLite wording, this one names the row id, so the two messages differ for the same
// event.
fed::Error lost_race_pg(const CompletionTable& t, std::string_view id) {
  return fed::Conflict{fmt::format("{} row {} was concurrently completed", t.name, id)};
}

// This pair of overloads hides the different field names, so that completed_row can be written
// once for both record types.
const json::Value& envelope_of(const Attestation& a) { return a.attestation_envelope; }
const json::Value& envelope_of(const Revocation& r) { return r.revocation_envelope; }

// The given half over the row's canonical bytes and stored classical signature. `pqc_key`: the
// key a key row is about to bind; none checks against the signer's registered key.
Result<void> verify_pqc_half(const federation::FederationDirectory& directory, const CompletionTable& t,
                             std::string_view id, const federation::SignedRowView& row,
                             std::optional<std::string_view> pqc_key) {
  // These names serve the check's wording; the envelope's name is the part that changes with the
  // table.
  const federation::SignedRowNames names{t.envelope, "signer", "scrub_key_id", "post-quantum"};
  // A key row brings its own post-quantum key, which is not stored yet and so cannot be looked up.
  // For the other tables the check finds the signer's key through the directory.
  auto checked = pqc_key ? federation::check_signed_envelope_with_pqc_key(directory, row, names, *pqc_key)
                         : federation::check_signed_envelope(directory, row, names);
  if (!checked) {
    // A failed lookup is passed on unchanged, so that a database error is not reported as a bad
    // signature. What remains is a refusal of the signature itself and becomes InvalidArgument
    // with the reason.
    if (checked.error().lookup) return std::unexpected(std::move(*checked.error().lookup));
    return std::unexpected(fed::InvalidArgument{fmt::format(
        "{} row {} post-quantum signature does not verify: {}", t.name, id, checked.error().reason)});
  }
  return {};
}

// Stamps the completion (once per call, in the precision both backends keep) and recomputes the
// row hash over the completed row.
template <class Row>
Result<Row> stamped(Row r, std::string_view signature) {
  // Signature and time are set before the hash is computed, because the hash has to describe the
  // row as it will stand after the UPDATE.
  r.scrub_signature_pqc = std::string(signature);
  // Digits below a microsecond are dropped here: .123456789 becomes .123456. If they stayed, the
  // hash could cover digits that the stored column loses, and recomputing it from the row read
  // back would give another value.
  r.pqc_completed_at = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  // The old hash is emptied first, so the new one cannot depend on what the field held before.
  r.persist_row_hash.clear();
  auto hash = records::compute_row_hash(r);
  MORVA_TRY(hash);
  r.persist_row_hash = std::move(*hash);
  return r;
}

// A key row read from `directory`, tested for completeness, its half checked under the key being
// bound, then completed with its hash.
Result<KeyRecord> completed_key(const federation::FederationDirectory& directory, std::string_view key_id,
                                std::string_view pubkey, std::string_view signature) {
  // Reading through the interface lets both backends share this function. The result has two
  // layers: an error if the lookup failed, and an empty optional if there is no such key.
  auto stored = directory.lookup_public_key(key_id);
  MORVA_TRY(stored);
  if (!*stored) return std::unexpected(missing_row(KEY_COMPLETION, key_id));
  KeyRecord k = std::move(**stored);
  // The early Conflict needs all three parts. A row with just some of them goes on to
  // verification, and then the UPDATE's guard on pqc_completed_at decides.
  if (k.pubkey_ml_dsa_65_base64 && k.scrub_signature_pqc && k.pqc_completed_at)
    return std::unexpected(already_complete(KEY_COMPLETION, key_id));
  // The check is given fields of k, so k must not be moved until it has returned. The last
  // argument is the key being attached, not one already stored.
  if (auto ok = verify_pqc_half(directory, KEY_COMPLETION, key_id,
                                {k.registration_envelope, k.original_content_hash, k.scrub_key_id,
                                 k.scrub_signature_classical, signature},
                                pubkey);
      !ok)
    return std::unexpected(ok.error());
  // Set after the check has passed and before stamped runs, so that the row hash covers the new
  // key too.
  k.pubkey_ml_dsa_65_base64 = std::string(pubkey);
  return stamped(std::move(k), signature);
}

// The same for a stored attestation or revocation (`stored`: none when there is no such row).
template <class Row>
Result<Row> completed_row(const federation::FederationDirectory& directory, const CompletionTable& t,
                          Result<std::optional<Row>> stored, std::string_view id,
                          std::string_view signature) {
  // The caller hands over the result of its read as it is, and a read error leaves here before
  // anything is verified or written.
  MORVA_TRY(stored);
  if (!*stored) return std::unexpected(missing_row(t, id));
  Row r = std::move(**stored);
  // Two parts are tested, not three as for keys, since these rows carry no public key of their
  // own.
  if (r.scrub_signature_pqc && r.pqc_completed_at) return std::unexpected(already_complete(t, id));
  const json::Value envelope = envelope_of(r);
  // The nullopt selects the signer's registered key. The signer is the one named in the row's
  // scrub_key_id, so that key must already have its post-quantum half for the check to succeed.
  if (auto ok = verify_pqc_half(
          directory, t, id,
          {envelope, r.original_content_hash, r.scrub_key_id, r.scrub_signature_classical, signature},
          std::nullopt);
      !ok)
    return std::unexpected(ok.error());
  // Reached after a successful check, so a completion time is never put on a half that was
  // refused.
  return stamped(std::move(r), signature);
}

// ---- SQLite -------------------------------------------------------------------------------------

// The guarded UPDATE, run once without the statement cache.
Result<void> sqlite_guarded_update(const SqliteBackend& backend, const CompletionTable& t,
                                   std::string_view sql, std::span<const SqliteValue> params) {
  // The lock is held until the change count has been read. The count belongs to the connection's
  // latest write, so another write slipping in between would make it wrong.
  auto conn = backend.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(labelled(t.operation, stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(labelled(t.operation, bound.error().message));
  // An UPDATE yields no rows, so the step's value is ignored and its error alone matters.
  if (auto done = stmt->step(); !done) return std::unexpected(labelled(t.operation, done.error().message));
  // The row was found a moment ago by the same id, so zero changes is taken to mean that the guard
  // no longer matched and another completion came first.
  if (conn->changes() == 0) return std::unexpected(lost_race_sqlite(t));
  return {};
}

// An attestation or revocation: the completed row, then its guarded UPDATE (signature, time, hash, id).
template <class Row>
Result<void> sqlite_attach(const SqliteBackend& backend, const CompletionTable& t,
                           Result<std::optional<Row>> stored, std::string_view id, std::string_view signature,
                           std::string_view update_sql) {
  // Everything that can refuse the half happens in this call; the UPDATE below is reached with a
  // verified row and its finished hash.
  auto r = completed_row(backend, t, std::move(stored), id, signature);
  MORVA_TRY(r);
  // The time is taken from the completed row, not from the clock again, so the stored text and the
  // hash agree. The optional has a value here because stamped set it.
  const SqliteValue params[] = {std::string(signature), sqlite_time_text(*r->pqc_completed_at),
                                r->persist_row_hash, std::string(id)};
  return sqlite_guarded_update(backend, t, update_sql, params);
}

// The lock is local and ends with the read, so it is not held during verification. A completion
// that slips in after it is caught by the guarded UPDATE.
Result<std::optional<Attestation>> sqlite_read_attestation(const SqliteBackend& backend,
                                                           std::string_view id) {
  auto conn = backend.lock();
  auto found = sqlite_query_attestation(conn.db(), id);
  if (!found) return std::unexpected(labelled("attach lookup", found.error().message));
  return std::move(*found);
}

Result<std::optional<Revocation>> sqlite_read_revocation(const SqliteBackend& backend, std::string_view id) {
  // The connection lock is declared before the statement and therefore outlives it.
  auto conn = backend.lock();
  auto stmt = conn->cached(SQLITE_REVOCATION_BY_ID_SQL);
  if (!stmt) return std::unexpected(labelled("attach lookup", stmt.error().message));
  if (auto bound = stmt->bind_text(1, id); !bound)
    return std::unexpected(labelled("attach lookup", bound.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(labelled("attach lookup", row.error().message));
  // No row is a valid answer at this level, not an error; completed_row turns the empty optional
  // into the "does not exist" refusal.
  if (!*row) return std::optional<Revocation>();
  // Decoding reads the statement's current row, so it has to happen before the statement is
  // stepped again or the lock is released.
  auto decoded = sqlite_row_to_revocation(*stmt);
  if (!decoded) return std::unexpected(labelled("attach lookup", decoded.error().message));
  return std::optional<Revocation>(std::move(*decoded));
}

// ---- Postgres -----------------------------------------------------------------------------------

Result<void> pg_guarded_update(PgConn& conn, const CompletionTable& t, std::string_view id,
                               std::string_view sql, std::span<const PgParam> params) {
  // The guard and the write are one statement. When two completions meet, Postgres makes the
  // second wait for the row, tests the WHERE clause again on the new version and updates nothing.
  auto result = conn.execute(sql, params);
  if (!result) return std::unexpected(labelled(t.operation, result.error().message));
  // The id here is for the message; the one that selects the row is already among the parameters.
  if (result->affected_rows() == 0) return std::unexpected(lost_race_pg(t, id));
  return {};
}

// The one-row read of an attestation or revocation on the operation's connection.
template <class Row, class Decode>
Result<std::optional<Row>> pg_read_by_uuid(PgConn& conn, std::string_view sql, const Uuid& id,
                                           Decode decode) {
  // The UUID is sent in its canonical text, whichever accepted form the caller used.
  const PgParam params[] = {PgParam::text(id.to_string())};
  auto result = conn.execute(sql, params);
  if (!result) return std::unexpected(labelled("attach lookup", result.error().message));
  if (result->rows() == 0) return std::optional<Row>();
  // PgRow points into the result, which therefore has to stay alive until decode has returned. Row
  // 0 is the one row read, as the id selects a single record.
  auto decoded = decode(PgRow{&*result, 0});
  MORVA_TRY(decoded);
  return std::optional<Row>(std::move(*decoded));
}

// An attestation or revocation on one pooled connection: the read by UUID, the completed row, its
// guarded UPDATE. `Decode`: PgRow -> Result<Row>.
template <class Row, class Decode>
Result<void> pg_attach(const PostgresBackend& backend, const CompletionTable& t, std::string_view id,
                       std::string_view signature, std::string_view by_id_sql, Decode decode,
                       std::string_view update_sql) {
  // The connection comes before the id is parsed, so with no connection available even a malformed
  // id is answered with the backend error.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Parsing first gives a malformed id a clear InvalidArgument instead of a database error from
  // the uuid comparison.
  auto uuid = Uuid::parse_any_form(id);
  if (!uuid)
    return std::unexpected(
        fed::InvalidArgument{fmt::format("{} uuid: {}", t.id_column, uuid.error().message())});
  // The read runs first, as an argument, on the connection already held. The row type is named for
  // the read, while completed_row deduces it from the result.
  auto r = completed_row(backend, t, pg_read_by_uuid<Row>(**conn, by_id_sql, *uuid, decode), id, signature);
  MORVA_TRY(r);
  // The order matches $1 to $4 of both Postgres texts. The id is the parsed UUID again, so the
  // UPDATE addresses the same row as the read.
  const PgParam params[] = {PgParam::text(signature), pg_time_param(*r->pqc_completed_at),
                            PgParam::text(r->persist_row_hash), PgParam::text(uuid->to_string())};
  // The caller's own spelling of the id goes along for the error message.
  return pg_guarded_update(**conn, t, id, update_sql, params);
}

}  // namespace

// ---- keys ---------------------------------------------------------------------------------------

auto SqliteBackend::attach_key_pqc_signature(std::string_view key_id,
                                             std::string_view pubkey_ml_dsa_65_base64,
                                             std::string_view scrub_signature_pqc) const
    -> federation::Result<void> {
  // Lookup, completeness test, signature check and hash all happen in here; on any error the
  // UPDATE is not reached.
  auto k = completed_key(*this, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
  MORVA_TRY(k);
  // Five values for ?1 to ?5, with the key in front of the four that the other tables use. Time
  // and hash come from the completed record because they have to match each other.
  const SqliteValue params[] = {std::string(pubkey_ml_dsa_65_base64), std::string(scrub_signature_pqc),
                                sqlite_time_text(*k->pqc_completed_at), k->persist_row_hash,
                                std::string(key_id)};
  return sqlite_guarded_update(*this, KEY_COMPLETION, SQLITE_KEY_UPDATE_SQL, params);
}

auto PostgresBackend::attach_key_pqc_signature(std::string_view key_id,
                                               std::string_view pubkey_ml_dsa_65_base64,
                                               std::string_view scrub_signature_pqc) const
    -> federation::Result<void> {
  auto k = completed_key(*this, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc);
  MORVA_TRY(k);
  // The connection is taken after the lookup and the check, which go through the directory's own
  // methods, and it serves just the UPDATE.
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Key ids are bound as plain text without UUID parsing, unlike the ids of attestations and
  // revocations.
  const PgParam params[] = {PgParam::text(pubkey_ml_dsa_65_base64), PgParam::text(scrub_signature_pqc),
                            pg_time_param(*k->pqc_completed_at), PgParam::text(k->persist_row_hash),
                            PgParam::text(key_id)};
  return pg_guarded_update(**conn, KEY_COMPLETION, key_id, PG_KEY_UPDATE_SQL, params);
}

// ---- attestations and revocations ---------------------------------------------------------------

auto SqliteBackend::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                     std::string_view scrub_signature_pqc) const
    -> federation::Result<void> {
  // The read is an argument, so it has finished and given up its lock before sqlite_attach starts
  // verifying.
  return sqlite_attach(*this, ATTESTATION_COMPLETION, sqlite_read_attestation(*this, attestation_id),
                       attestation_id, scrub_signature_pqc, SQLITE_ATTESTATION_UPDATE_SQL);
}

auto PostgresBackend::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const
    -> federation::Result<void> {
  // The row type is spelled out because no argument lets the compiler deduce it. It has to fit the
  // decoder and both SQL texts passed along with it.
  return pg_attach<Attestation>(*this, ATTESTATION_COMPLETION, attestation_id, scrub_signature_pqc,
                                PG_ATTESTATION_BY_ID_SQL, pg_row_to_attestation, PG_ATTESTATION_UPDATE_SQL);
}

auto SqliteBackend::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                    std::string_view scrub_signature_pqc) const
    -> federation::Result<void> {
  // The table description, the read and the UPDATE text must all belong to revocations. The two
  // UPDATE texts have the same placeholders, so a mix-up would compile and bind without complaint.
  return sqlite_attach(*this, REVOCATION_COMPLETION, sqlite_read_revocation(*this, revocation_id),
                       revocation_id, scrub_signature_pqc, SQLITE_REVOCATION_UPDATE_SQL);
}

auto PostgresBackend::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const
    -> federation::Result<void> {
  // Differs from the attestation call in the row type, the table description, the decoder and the
  // SQL texts; the steps and their order are those of pg_attach.
  return pg_attach<Revocation>(*this, REVOCATION_COMPLETION, revocation_id, scrub_signature_pqc,
                               PG_REVOCATION_BY_ID_SQL, pg_row_to_revocation, PG_REVOCATION_UPDATE_SQL);
}

}  // namespace morva::persist::store
