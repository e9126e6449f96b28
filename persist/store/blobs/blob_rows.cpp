// Blob rows on both backends. The holds_bytes attestation written beside a blob is this node's
// own announcement, signed by the caller; its row hash covers the content-hash text exactly as
// given (the column stores the decoded bytes). The put also records whom the node keeps the
// bytes for (federation_blobs_kept_for), in the same transaction.
#include "persist/store/blobs/blob_rows.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/blobs.hpp"  // holds_bytes_dimension
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace morva::persist::store {
namespace {

// The holder whose claim came with the bytes: this node keeps the blob for it (what it may serve
// to peers follows from these rows, never from a claim that came without the bytes).
constexpr std::string_view SQLITE_KEPT_FOR_SQL =
    "INSERT INTO federation_blobs_kept_for (sha256, owner_key_id, provenance) VALUES (?1, ?2, ?3) ON "
    "CONFLICT "
    "(sha256, owner_key_id) DO UPDATE SET provenance = excluded.provenance";
// A repeat put for the same blob and holder rewrites the provenance and adds no second row, so the
// reason on record is the latest one. The conflict is settled inside the statement because a
// unique violation would abort the whole PostgreSQL transaction.
constexpr std::string_view PG_KEPT_FOR_SQL =
    "INSERT INTO morvalens.federation_blobs_kept_for (sha256, owner_key_id, provenance) VALUES ($1, $2, $3) "
    "ON CONFLICT (sha256, owner_key_id) DO UPDATE SET provenance = EXCLUDED.provenance";
// Whether the blob may be kept as this node's own, under another key than the put's: a row of its
// own put, or an earlier build's, which says nothing of why.
constexpr std::string_view SQLITE_HELD_AS_OWN_SQL =
    "SELECT 1 FROM federation_blobs_kept_for WHERE sha256 = ?1 AND owner_key_id <> ?2 AND (provenance IS "
    "NULL "
    "OR provenance = 'own') LIMIT 1";
// The put's own key is left out, so its earlier row cannot count as another reason to keep the
// blob. NULL needs its own test because a comparison with NULL is not true in SQL.
constexpr std::string_view PG_HELD_AS_OWN_SQL =
    "SELECT 1 FROM morvalens.federation_blobs_kept_for WHERE sha256 = $1 AND owner_key_id <> $2 AND "
    "(provenance IS NULL OR provenance = 'own') LIMIT 1";
// Where content lives is this node's own word over another's: a reference this node puts as its
// own (a local store, its own claim) replaces one that came with another key's claim, unless the
// blob is held as its own already. A reference signs nothing, so it is never taken from a relay.
constexpr std::string_view SQLITE_OWN_REFERENCE_SQL =
    "UPDATE federation_blobs SET storage_kind = ?2, external_ref = ?3, size_bytes = ?4 WHERE sha256 = ?1 AND "
    "storage_kind IN ('s3', 'external_url') AND ?2 IN ('s3', 'external_url') AND NOT EXISTS (SELECT 1 FROM "
    "federation_blobs_kept_for k WHERE k.sha256 = ?1 AND (k.provenance IS NULL OR k.provenance = 'own'))";
// Must run before the put writes its own kept-for row: once a row with provenance 'own' exists,
// NOT EXISTS fails and the reference stays as it was. The size arrives as text, hence the int8
// cast. A put of bytes matches nothing, since $2 is then neither reference kind.
constexpr std::string_view PG_OWN_REFERENCE_SQL =
    "UPDATE morvalens.federation_blobs SET storage_kind = $2, external_ref = $3, size_bytes = $4::int8 WHERE "
    "sha256 = $1 AND storage_kind IN ('s3', 'external_url') AND $2 IN ('s3', 'external_url') AND NOT EXISTS "
    "(SELECT 1 FROM morvalens.federation_blobs_kept_for k WHERE k.sha256 = $1 AND (k.provenance IS NULL OR "
    "k.provenance = 'own'))";
// The row that holds a claim's id: whether it is this claim, and its receipt.
constexpr std::string_view SQLITE_HELD_CLAIM_SQL =
    "SELECT attesting_key_id, attestation_type, original_content_hash, scrub_timestamp FROM "
    "federation_attestations WHERE attestation_id = ?1";
// The cast makes PostgreSQL compare UUID values, where the SQLite twin compares text and so
// depends on ids being stored in one spelling.
constexpr std::string_view PG_HELD_CLAIM_SQL =
    "SELECT attesting_key_id, attestation_type, original_content_hash, scrub_timestamp FROM "
    "morvalens.federation_attestations WHERE attestation_id = $1::uuid";

constexpr std::string_view BLOB_LOG_TARGET = "morva_persist::store::blobs";

using records::BlobError;
using records::DecodedBlobBody;
namespace body_kind = records::decoded_body;

// Returns the unexpected part alone, so functions with different value types can return it
// directly. The label names the step that failed, and the backend's message follows after a colon.
std::unexpected<BlobError> blob_backend_error(std::string_view label, std::string_view message) {
  return std::unexpected(BlobError::backend(std::string(label) + ": " + std::string(message)));
}

// The SQLite repair reading of a stored row.
DecodedBlobBody sqlite_body(std::string_view kind, std::optional<Bytes> bytes,
                            std::optional<std::string> external_ref, std::int64_t size_bytes,
                            std::optional<std::string> media_type) {
  if (kind == "inline") return body_kind::Inline{bytes.value_or(Bytes{})};
  // A negative size is clamped before the cast because a plain conversion to unsigned would wrap:
  // -5 would read as 18446744073709551611 where this gives 0.
  return body_kind::External{records::ExternalRef{external_ref.value_or(""),
                                                  size_bytes < 0 ? 0 : static_cast<std::uint64_t>(size_bytes),
                                                  std::move(media_type)}};
}

// Everything a put writes, checked and built before the database is touched.
struct PreparedPut {
  // A view, not a copy: the text assigned here has to outlive this object and the blob row built
  // from it.
  std::string_view storage_kind;
  // prepare_put fills either this or external_ref, not both. Its presence also tells the keep
  // decision later that the bytes themselves came with the put.
  std::optional<Bytes> inline_bytes;
  std::optional<std::string> external_ref;
  // Signed because both stores keep a signed 64-bit column; prepare_put checks the range before
  // converting.
  std::int64_t size_bytes = 0;
  // The decoded bytes for the column and for comparing claims. The text as it was given stays in
  // row.original_content_hash, which is what the row hash reads.
  Bytes content_hash;
  json::Value evidence;
  // Built from the blob's address and used twice: as the claim's attestation type, and as the key
  // for finding earlier take-backs by the same holder.
  std::string dimension;
  // The claim's row but for its id, receipt and row hash, which the write sets.
  records::Attestation row;
  // This node's clock at the put.
  Timestamp now;
};

// The claim's row under `id`, received (and dated: a claim signs no time) at `received`, hashed.
std::expected<records::Attestation, BlobError> claim_row(const PreparedPut& put, std::string id,
                                                         Timestamp received) {
  // Works on a copy so that a second attempt under another id starts from the same unhashed
  // template.
  records::Attestation row = put.row;
  row.attestation_id = std::move(id);
  // The two times may differ: the assertion takes the clock read at the put, while the receipt is
  // the value worked out from that clock and the holder's latest take-back.
  row.asserted_at = put.now;
  row.scrub_timestamp = received;
  // Hashed once the id and both times are in place and before the hash field is filled. A field
  // changed after this line would no longer agree with the stored hash, which is why a new id
  // means building the row again.
  auto row_hash = records::compute_row_hash(row);
  if (!row_hash)
    return std::unexpected(BlobError::backend("persist_row_hash: " + row_hash.error().message()));
  row.persist_row_hash = std::move(*row_hash);
  return row;
}

// The held row of a claim's id, as the put compares it.
struct HeldClaim {
  std::string attesting_key_id;
  std::string attestation_type;
  // A NULL column is read as empty bytes, so such a row matches a put only if the put's own hash
  // decodes to nothing.
  Bytes content_hash;
  std::string received;  // scrub_timestamp, as the backend writes it
  // The same claim: the same holder, type and signed content (a claim's id is no member of it).
  [[nodiscard]] bool is(const PreparedPut& put) const {
    // Signatures and times are not compared. A holder that sends the same content hash again with
    // a fresh signature is therefore a repeat, and the row already stored stands.
    return attesting_key_id == put.row.attesting_key_id && attestation_type == put.dimension &&
           content_hash == put.content_hash;
  }
};

// The refusal of a claim whose id and the id this node derives for it hold other records.
std::unexpected<BlobError> claim_id_held(std::string_view id) {
  // The id named is the one the claim was to be written under after prepare_put, not the derived
  // one that was tried second, so the caller can recognise it.
  return std::unexpected(BlobError::attestation_emission_failed(fmt::format(
      "attestation_id collision: {} and the id this node derives for the claim hold other records", id)));
}

// The refusal of a claim whose holder's key is not registered here (never was, or was erased).
std::unexpected<BlobError> unregistered_holder(std::string_view key) {
  // Uses the same error kind and the same opening words as a real foreign key failure, so a caller
  // sees one kind of refusal whether the lookup or the constraint found the key missing.
  return std::unexpected(BlobError::attestation_emission_failed(
      fmt::format("FK violation on holds_bytes attestation: attesting_key_id {} is not registered here",
                  text::debug_str(key))));
}

// Steps 1-9 of a put: the same on both backends but for the UUID check and the size text. The
// claim's id is set in the one text form every store keeps, as a relayed claim's is.
template <class Backend>
std::expected<PreparedPut, BlobError> prepare_put(const Backend& backend, const records::BlobAddress& sha256,
                                                  DecodedBlobBody& body, BlobAttestationInput& attestation,
                                                  bool postgres) {
  // Parsed first but reported late: an invalid id is returned only after the key, the gate and the
  // body have passed, so those errors take precedence over it.
  const auto id = Uuid::parse_any_form(attestation.attestation_id);
  // Written back into the caller's attestation, because the put functions read the id from there
  // and not from the prepared put.
  if (id) attestation.attestation_id = id->to_string();
  if (attestation.attesting_key_id.empty()) {
    return std::unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  }
  // A backend without a gate admits every holder at this point. Asking before the body is examined
  // means a refused holder costs no hashing of a large blob.
  if (auto gate = backend.admission_gate()) {
    MORVA_TRY(gate->admit_blob(attestation.attesting_key_id));
  }
  PreparedPut put;
  std::uint64_t size = 0;
  // A manifest describes chunks that this path does not store, so it is turned away here. This
  // also leaves the last branch below with external references alone.
  if (std::holds_alternative<body_kind::ChunkDag>(body)) {
    return std::unexpected(
        BlobError::invalid_argument("put_blob does not accept a ChunkDag body — use put_blob_chunks"));
  }
  if (auto* inline_body = std::get_if<body_kind::Inline>(&body)) {
    // The cap is inclusive and is tested before hashing: with a cap of 1024, a body of 1024 bytes
    // goes on and one of 1025 is refused without being read through.
    const std::uint64_t cap = backend.inline_cap_bytes();
    if (inline_body->bytes.size() > cap) {
      return std::unexpected(BlobError::inline_size_exceeded(inline_body->bytes.size(), cap));
    }
    // Blobs are addressed by content, so inline bytes have to hash to the address they are stored
    // under. Rows are shared by address, and a mismatch let through would be served to everyone
    // asking for that hash.
    const auto computed = crypto::sha256(inline_body->bytes);
    if (computed != sha256)
      return std::unexpected(BlobError::hash_mismatch(hex_encode(sha256), hex_encode(computed)));
    // Taken before the move below, after which the vector's length can no longer be relied on.
    size = inline_body->bytes.size();
    put.storage_kind = "inline";
    put.inline_bytes = std::move(inline_body->bytes);
  } else {
    // std::get throws std::bad_variant_access on any other alternative, so a new kind of body
    // needs its own branch before this one.
    auto& external = std::get<body_kind::External>(body);
    // Both the size and the address of external content are the caller's statement. Nothing is
    // fetched here, so neither is compared with the content.
    size = external.ref.size_bytes;
    put.storage_kind = records::storage_kind_text(records::storage_kind_of(external.ref));
    put.external_ref = external.ref.uri;
  }
  // One rule for a claim's id on both backends and every path (put_attestation's too): a UUID, so
  // that no store keeps a claim another refuses.
  if (!id) {
    return std::unexpected(
        BlobError::invalid_argument("attestation_id is not a valid UUID: " + id.error().message()));
  }
  // Decoded for the column and for claim comparison only. Two spellings of the same hash, such as
  // upper and lower case hex, give equal bytes but can give different row hashes, since the text
  // is kept as given.
  auto content_hash = hex_decode(attestation.original_content_hash_hex);
  if (!content_hash) {
    return std::unexpected(
        BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().message()));
  }
  put.content_hash = std::move(*content_hash);
  // The largest accepted size is 9223372036854775807; one more would turn negative in the cast
  // below. Only the wording of the message depends on the backend.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(BlobError::invalid_argument(
        postgres ? "size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT"
                 : "size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER"));
  }
  put.size_bytes = static_cast<std::int64_t>(size);
  put.dimension = federation::holds_bytes_dimension(sha256);
  put.evidence = federation::holds_bytes_evidence(sha256);

  records::Attestation& row = put.row;
  // The holder speaks about itself, so the attesting and the attested key are the same.
  row.attesting_key_id = attestation.attesting_key_id;
  row.attested_key_id = attestation.attesting_key_id;
  row.attestation_type = put.dimension;
  row.attestation_envelope = put.evidence;
  row.original_content_hash = attestation.original_content_hash_hex;
  row.scrub_signature_classical = attestation.scrub_signature_classical;
  row.scrub_signature_pqc = attestation.scrub_signature_pqc;
  row.scrub_key_id = attestation.scrub_key_id;
  // Scope and tier are set on the row object that gets hashed, but neither insert statement names
  // a column for them. Changing them here would alter the hash without altering what those
  // statements write.
  row.cohort_scope = "federation";
  row.tier = "federation";
  // The caller's scrub_timestamp dates nothing: a claim signs no time, and lives by this node's clock.
  put.now = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  // An id of the form this node derives is only the claim's whose id it is.
  if (federation::is_derived_claim_id(attestation.attestation_id))
    attestation.attestation_id = federation::holder_claim_id(attestation.attesting_key_id, put.content_hash);
  // The claim's id is not in the result. It sits in `attestation`, possibly respelled or replaced
  // by the derived one, so callers must read it after this call and not before.
  return put;
}

// What the write decides, from the store as it is inside the put's transaction: the claim's id
// (the one it came under, or the one this node derives for it when another record holds that),
// whether the row held there is this claim already (a repeat, stored once), and its receipt.
struct ClaimPlacement {
  // Starts as the id from prepare_put and changes at most once, to the derived id. The final value
  // is what the put returns.
  std::string id;
  bool repeat = false;
  // Begins as the receipt computed for this put; for a repeat it becomes the stored row's receipt,
  // because that is the claim a take-back would be measured against.
  std::string received;  // as the backend writes it
};

// The media type is not part of the prepared put, so the insert functions take it as a separate
// argument.
federation::BlobRow blob_row_of(const records::BlobAddress& sha256, const PreparedPut& put) {
  return federation::BlobRow{sha256, put.storage_kind, put.inline_bytes, put.external_ref, put.size_bytes};
}

// A reference this node puts as its own, over one that came with another key's claim (no-op for bytes).
std::expected<void, SqliteError> sqlite_own_reference(SqliteDb& db, const federation::BlobRow& row) {
  // Bytes carry no reference, so the statement is skipped for them. For references it is needed
  // because the plain insert leaves an existing reference row untouched when another reference
  // arrives.
  if (!row.external_ref) return {};
  auto stmt = db.cached(SQLITE_OWN_REFERENCE_SQL);
  MORVA_TRY(stmt);
  const SqliteValue values[] = {Bytes(row.sha256.begin(), row.sha256.end()), std::string(row.storage_kind),
                                *row.external_ref, row.size_bytes};
  MORVA_TRY(bind_values(*stmt, values));
  // An update that matches no row is a success too: the blob may be stored as bytes, or already be
  // held as this node's own.
  MORVA_TRY(stmt->step());
  return {};
}

// Same rule and same place in the order as the SQLite form: after the blob row is inserted and
// before the kept-for row is written.
std::expected<void, PgError> pg_own_reference(PgConn& conn, const federation::BlobRow& row) {
  if (!row.external_ref) return {};
  const PgParam values[] = {PgParam::bytes(row.sha256), PgParam::text(row.storage_kind),
                            PgParam::text(*row.external_ref), PgParam::text(std::to_string(row.size_bytes))};
  MORVA_TRY(conn.execute(PG_OWN_REFERENCE_SQL, values));
  return {};
}

// The put's statements inside its transaction; a claim's id held by another record is `collision`,
// and `stored_id` the id the claim is kept under.
struct SqlitePutEnd {
  // Set for a failed statement, and also for a failed BEGIN or COMMIT, which the caller records in
  // the same field.
  std::optional<SqliteError> error;
  std::optional<std::string> collision;
  // Filled only when the statements ran to their end; a refusal or an error leaves it empty.
  std::string stored_id;
  bool unregistered = false;  // the holder's key is not registered here
};

// Three outcomes: an error, no row under this id, or the row. The caller relies on the middle one,
// because an insert can be skipped over a uniqueness rule other than the id.
std::expected<std::optional<HeldClaim>, SqliteError> sqlite_held_claim(SqliteDb& db, const std::string& id) {
  auto stmt = db.cached(SQLITE_HELD_CLAIM_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, id));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::optional<HeldClaim>();
  HeldClaim held;
  auto key = sqlite_read<std::string>(*stmt, 0);
  MORVA_TRY(key);
  held.attesting_key_id = std::move(*key);
  auto type = sqlite_read<std::string>(*stmt, 1);
  MORVA_TRY(type);
  held.attestation_type = std::move(*type);
  auto hash = sqlite_read<std::optional<Bytes>>(*stmt, 2);
  MORVA_TRY(hash);
  held.content_hash = hash->value_or(Bytes{});
  // Kept as stored text, with no parsing, so it can stand in directly for the text made from a
  // fresh receipt.
  auto received = sqlite_read<std::string>(*stmt, 3);
  MORVA_TRY(received);
  held.received = std::move(*received);
  return std::optional<HeldClaim>(std::move(held));
}

// Returns true when a new row was written and false when a conflict stopped it. False does not say
// which record is in the way, so the caller has to look.
std::expected<bool, SqliteError> sqlite_insert_claim(SqliteDb& db, const PreparedPut& put,
                                                     const records::Attestation& row) {
  auto stmt = db.cached(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
      "ON CONFLICT DO NOTHING");
  MORVA_TRY(stmt);
  // The order must follow ?1 to ?15 exactly. The three empty entries are NULLs for weight,
  // expires_at and pqc_completed_at. The content hash comes from the prepared put, as decoded
  // bytes, and not from the row's text.
  const SqliteValue values[] = {row.attestation_id,
                                row.attesting_key_id,
                                row.attested_key_id,
                                row.attestation_type,
                                std::monostate{},
                                sqlite_time_text(row.asserted_at),
                                std::monostate{},
                                json::write_compact(row.attestation_envelope),
                                put.content_hash,
                                row.scrub_signature_classical,
                                sqlite_optional_text(row.scrub_signature_pqc),
                                row.scrub_key_id,
                                sqlite_time_text(row.scrub_timestamp),
                                std::monostate{},
                                row.persist_row_hash};
  MORVA_TRY(bind_values(*stmt, values));
  MORVA_TRY(stmt->step());
  // Reads the change count of the latest statement on this connection, so no other write may come
  // between the step and this line.
  return db.changes() != 0;
}

// step yields whether there is a row, and that is the answer; no column is read.
std::expected<bool, SqliteError> sqlite_exists(SqliteDb& db, std::string_view sql,
                                               std::span<const SqliteValue> values) {
  auto stmt = db.cached(sql);
  MORVA_TRY(stmt);
  MORVA_TRY(bind_values(*stmt, values));
  return stmt->step();
}

// Expects an open transaction and never ends it: the caller commits or rolls back according to the
// result. All lookups and writes share that transaction, so the keep decision is made on the same
// state that is written.
SqlitePutEnd sqlite_put_statements(SqliteDb& db, const records::BlobAddress& sha256, const PreparedPut& put,
                                   const std::optional<std::string>& media_type, const std::string& claim_id,
                                   bool own_put, const std::string& now) {
  std::string stored_id;
  bool unregistered = false;
  // The lambda gives MORVA_TRY somewhere to return to, so each failure ends up in one place. Its
  // value is the colliding id; an empty value means no collision, and the two outer variables
  // carry the rest.
  auto done = [&]() -> std::expected<std::optional<std::string>, SqliteError> {
    const std::string& key = put.row.attesting_key_id;
    const SqliteValue holder[] = {key};
    auto registered = sqlite_exists(db, "SELECT 1 FROM federation_keys WHERE key_id = ?1", holder);
    MORVA_TRY(registered);
    // Tested before the first write. The empty return here means no collision, not success, so the
    // caller has to look at the flag as well.
    if (!*registered) {
      unregistered = true;
      return std::optional<std::string>();
    }
    auto latest = sqlite_latest_take_back(db, key, put.dimension);
    MORVA_TRY(latest);
    // Settled before the claim row is built, since the receipt is part of what that row is hashed
    // from. It depends on the put's clock, the holder's latest take-back for this blob and whether
    // the put is this node's own.
    const Timestamp received = federation::holder_claim_receipt(put.now, *latest, own_put);
    MORVA_TRY(sqlite_insert_blob_row(db, blob_row_of(sha256, put), media_type, now));
    // The insert above leaves an existing reference alone, so an own put needs this second step to
    // replace it. It has to come before the kept-for row, whose presence could block the update.
    if (own_put) MORVA_TRY(sqlite_own_reference(db, blob_row_of(sha256, put)));
    ClaimPlacement placed{claim_id, false, sqlite_time_text(received)};
    // At most two rounds. Say a claim comes under id A, which another record holds: round 0
    // conflicts and switches to the derived id D. Round 1 then inserts under D, finds this same
    // claim already there, or gives up and reports A.
    for (int attempt = 0;; ++attempt) {
      auto row = claim_row(put, placed.id, received);
      // A hashing failure is dressed as a general SQLite error so that it takes the same path as a
      // failed statement and the transaction is rolled back.
      if (!row) return std::unexpected(SqliteError{SQLITE_ERROR, SQLITE_ERROR, row.error().message()});
      auto inserted = sqlite_insert_claim(db, put, *row);
      MORVA_TRY(inserted);
      if (*inserted) break;
      auto held = sqlite_held_claim(db, placed.id);
      MORVA_TRY(held);
      // The stored row stays as it is and its receipt is adopted, so sending a claim again does
      // not make it look newly received to the take-back check below.
      if (*held && (*held)->is(put)) {
        placed.repeat = true;
        placed.received = (*held)->received;
        break;
      }
      const std::string derived = federation::holder_claim_id(key, put.content_hash);
      // Stops when the derived id has been tried, either as the second round or because the claim
      // already came under it. Without this test the loop would repeat the same conflict forever.
      if (attempt > 0 || derived == placed.id) return std::optional<std::string>(claim_id);
      placed.id = derived;
    }
    // Asked with the id and receipt actually stored, so a repeated claim that was withdrawn in the
    // meantime counts as ended even though this put carries it again.
    auto ended = sqlite_taken_back(db, key, placed.id, put.dimension, sha256, placed.received);
    MORVA_TRY(ended);
    const SqliteValue asked[] = {Bytes(sha256.begin(), sha256.end()), key};
    auto held_as_own = sqlite_exists(db, SQLITE_HELD_AS_OWN_SQL, asked);
    MORVA_TRY(held_as_own);
    // An empty result means there is no ground to keep the bytes for this holder. The blob row and
    // the claim are still committed; just the kept-for row is left out.
    const auto kept =
        federation::keeps_bytes_for(own_put, put.inline_bytes.has_value(), *ended, *held_as_own);
    if (kept) {
      auto stmt = db.cached(SQLITE_KEPT_FOR_SQL);
      MORVA_TRY(stmt);
      const SqliteValue keeping[] = {Bytes(sha256.begin(), sha256.end()), key,
                                     std::string(federation::kept_because_text(*kept).value_or(""))};
      MORVA_TRY(bind_values(*stmt, keeping));
      MORVA_TRY(stmt->step());
    }
    stored_id = placed.id;
    return std::optional<std::string>();
  }();
  // After a failed statement the id and the flag are dropped, so an error is never paired with a
  // half-finished outcome.
  if (!done) return SqlitePutEnd{std::move(done.error()), std::nullopt, {}, false};
  return SqlitePutEnd{std::nullopt, std::move(*done), std::move(stored_id), unregistered};
}

// SQLite is out of autocommit mode exactly while a transaction is open. Some failures, a full disk
// for one, can make it roll back by itself, and a further ROLLBACK would then be an error.
bool sqlite_transaction_open(SqliteDb& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

}  // namespace

// Returns nothing on purpose: counting is a side effect of a read, and a failure is logged without
// spoiling the read it belongs to.
void sqlite_count_access(SqliteDb& db, std::string_view update_sql, std::span<const SqliteValue> values,
                         std::string_view read) {
  auto counted = [&]() -> std::expected<void, SqliteError> {
    auto stmt = db.cached(update_sql);
    MORVA_TRY(stmt);
    MORVA_TRY(bind_values(*stmt, values));
    MORVA_TRY(stmt->step());
    return {};
  }();
  if (!counted) {
    // A store that refuses writes for now (a reader's hold, a failed sync) said why once: each
    // read that follows is not another warning.
    const auto level = write_hold::reason_of(db.handle()) ? log::LogLevel::Debug : log::LogLevel::Warn;
    log::log_event(BLOB_LOG_TARGET, level, "blob access not counted",
                   {{"read", read}, {"error", counted.error().message}});
  }
}

// The parameter order is fixed by the statement: the address is ?1 and the time ?2. An address
// with no row updates nothing and raises no error.
void sqlite_count_blob_access(SqliteDb& db, const records::BlobAddress& sha256, const std::string& now,
                              std::string_view read) {
  const SqliteValue values[] = {Bytes(sha256.begin(), sha256.end()), now};
  sqlite_count_access(
      db,
      "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1",
      values, read);
}

// Both statements get the same parameters and must return the same columns, since the caller
// cannot tell which one answered. The counting one updates and returns the row in a single round
// trip.
std::expected<PgResult, PgError> pg_read_counting_access(PgConn& conn, std::string_view counting_sql,
                                                         std::string_view plain_sql,
                                                         std::span<const PgParam> params,
                                                         std::string_view read) {
  auto counted = conn.execute(counting_sql, params);
  if (counted) return counted;
  log::log_event(BLOB_LOG_TARGET, log::LogLevel::Warn, "blob access not counted",
                 {{"read", read}, {"error", counted.error().message}});
  // Must not run inside an open transaction: after the failed update PostgreSQL would reject this
  // statement as well, and the fallback would be lost.
  return conn.execute(plain_sql, params);
}

// What happens depends on the row already there. With none, the blob is inserted with a count of
// 0. A reference met by bytes or a manifest is replaced by them and loses its external_ref. Stored
// bytes are left alone, and so is a reference met by another reference.
std::expected<void, SqliteError> sqlite_insert_blob_row(SqliteDb& db, const federation::BlobRow& row,
                                                        const std::optional<std::string>& media_type,
                                                        const std::string& now) {
  // On replacement an existing media type wins and the new one only fills a gap: a row with
  // 'image/png' keeps it when 'image/jpeg' arrives. The access count and time are not reset, as
  // the update does not name them.
  auto stmt = db.cached(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
      "media_type, "
      "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO UPDATE "
      "SET "
      "storage_kind = excluded.storage_kind, bytes_inline = excluded.bytes_inline, external_ref = NULL, "
      "size_bytes = excluded.size_bytes, media_type = COALESCE(federation_blobs.media_type, "
      "excluded.media_type) "
      "WHERE federation_blobs.storage_kind IN ('s3', 'external_url') AND excluded.storage_kind IN ('inline', "
      "'chunk_dag')");
  MORVA_TRY(stmt);
  const SqliteValue values[] = {
      Bytes(row.sha256.begin(), row.sha256.end()),
      std::string(row.storage_kind),
      row.bytes_inline ? SqliteValue(*row.bytes_inline) : SqliteValue(std::monostate{}),
      sqlite_optional_text(row.external_ref),
      row.size_bytes,
      sqlite_optional_text(media_type),
      now};
  MORVA_TRY(bind_values(*stmt, values));
  MORVA_TRY(stmt->step());
  return {};
}

// Same conflict rules as the SQLite form. It takes no time argument and names no access columns,
// so a new row gets whatever the table defines for them.
std::expected<void, PgError> pg_insert_blob_row(PgConn& conn, const federation::BlobRow& row,
                                                const std::optional<std::string>& media_type) {
  const PgParam params[] = {PgParam::bytes(row.sha256),
                            PgParam::text(row.storage_kind),
                            row.bytes_inline ? PgParam::bytes(*row.bytes_inline) : PgParam::null(),
                            pg_optional_text(row.external_ref),
                            PgParam::text(std::to_string(row.size_bytes)),
                            pg_optional_text(media_type)};
  // The alias b stands for the row already stored and EXCLUDED for the one offered; the final
  // WHERE turns every pairing except reference to content into a no-op.
  auto inserted = conn.execute(
      "INSERT INTO morvalens.federation_blobs AS b (sha256, storage_kind, bytes_inline, external_ref, "
      "size_bytes, "
      "media_type) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO UPDATE SET storage_kind = "
      "EXCLUDED.storage_kind, bytes_inline = EXCLUDED.bytes_inline, external_ref = NULL, size_bytes = "
      "EXCLUDED.size_bytes, media_type = COALESCE(b.media_type, EXCLUDED.media_type) WHERE b.storage_kind IN "
      "('s3', 'external_url') AND EXCLUDED.storage_kind IN ('inline', 'chunk_dag')",
      params);
  MORVA_TRY(inserted);
  return {};
}

// For blobs this node stores without a claim: the keeper is the node itself and not a key that
// attested. No transaction is opened here, so the three statements stand or fall together only if
// the caller holds one.
std::expected<void, SqliteError> sqlite_insert_own_blob_row(SqliteDb& db, const federation::BlobRow& row,
                                                            const std::optional<std::string>& media_type,
                                                            const std::string& now) {
  MORVA_TRY(sqlite_insert_blob_row(db, row, media_type, now));
  // Has to precede the kept-for write below, which would mark the blob as held and so rule out
  // replacing the reference.
  MORVA_TRY(sqlite_own_reference(db, row));
  auto stmt = db.cached(SQLITE_KEPT_FOR_SQL);
  MORVA_TRY(stmt);
  // The text for `own` is dereferenced without a test, so kept_because_text must keep returning a
  // value for it.
  const SqliteValue keeping[] = {Bytes(row.sha256.begin(), row.sha256.end()),
                                 std::string(federation::THIS_NODE),
                                 std::string(*federation::kept_because_text(federation::KeptBecause::own))};
  MORVA_TRY(bind_values(*stmt, keeping));
  MORVA_TRY(stmt->step());
  return {};
}

// The PostgreSQL counterpart, with the same order of steps and the same need for a transaction
// held by the caller if the three writes are to be atomic.
std::expected<void, PgError> pg_insert_own_blob_row(PgConn& conn, const federation::BlobRow& row,
                                                    const std::optional<std::string>& media_type) {
  MORVA_TRY(pg_insert_blob_row(conn, row, media_type));
  MORVA_TRY(pg_own_reference(conn, row));
  const PgParam keeping[] = {PgParam::bytes(row.sha256), PgParam::text(federation::THIS_NODE),
                             PgParam::text(*federation::kept_because_text(federation::KeptBecause::own))};
  MORVA_TRY(conn.execute(PG_KEPT_FOR_SQL, keeping));
  return {};
}

std::expected<records::ChunkManifest, BlobError> parse_chunk_manifest(ByteView bytes) {
  auto manifest = records::parse_stored_manifest(bytes);
  MORVA_TRY(manifest);
  return std::move(*manifest);
}

// An empty optional means the blob is not stored, which is a normal answer; an error means the
// store could not be read or a manifest could not be parsed.
std::expected<std::optional<DecodedBlobBody>, BlobError> get_blob(const SqliteBackend& backend,
                                                                  const records::BlobAddress& sha256) {
  const std::string now = sqlite_time_text(Timestamp::now());
  std::optional<SqliteBlobRow> found;
  {
    // The lock covers the lookup and the count, so both concern the same row. It is released
    // before the manifest is parsed, so that work does not hold up other users of the connection.
    auto conn = backend.lock();
    auto row = sqlite_query_blob_row(conn.db(), sha256);
    if (!row) return blob_backend_error("get_blob", row.error().message);
    found = std::move(*row);
    if (found) sqlite_count_blob_access(conn.db(), sha256, now, "get_blob");
  }
  if (!found) return std::nullopt;
  // Chunked blobs keep their manifest in the inline column. The kind has to be tested here, before
  // the lenient reading below would turn it into a reference.
  if (found->storage_kind == "chunk_dag") {
    auto manifest = parse_chunk_manifest(found->bytes_inline.value_or(Bytes{}));
    MORVA_TRY(manifest);
    return DecodedBlobBody(body_kind::ChunkDag{std::move(*manifest)});
  }
  return sqlite_body(found->storage_kind, std::move(found->bytes_inline), std::move(found->external_ref),
                     found->size_bytes, std::move(found->media_type));
}

std::expected<std::optional<DecodedBlobBody>, BlobError> get_blob(const PostgresBackend& backend,
                                                                  const records::BlobAddress& sha256) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const PgParam params[] = {PgParam::bytes(sha256)};
  // The update counts and reads at once. If it fails, the plain select still answers, so a store
  // that refuses the write can go on serving reads.
  auto result = pg_read_counting_access(
      **conn,
      "UPDATE morvalens.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE "
      "sha256 = $1 RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type",
      "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM "
      "morvalens.federation_blobs "
      "WHERE sha256 = $1",
      params, "get_blob");
  if (!result) return blob_backend_error("get_blob update+select", result.error().message);
  if (result->rows() == 0) return std::nullopt;
  const PgRow row{&*result, 0};
  // Turns a column error into a BlobError in one place. The column type cannot be deduced from the
  // argument, hence the explicit template call at each use.
  auto read = [&]<class T>(std::string_view column) -> std::expected<T, BlobError> {
    auto value = pg_read<T>(row, column);
    if (!value) return std::unexpected(BlobError::backend(value.error().message));
    return std::move(*value);
  };
  auto kind = read.template operator()<std::string>("storage_kind");
  MORVA_TRY(kind);
  if (*kind == "s3" || *kind == "external_url") {
    auto uri = read.template operator()<std::string>("external_ref");
    MORVA_TRY(uri);
    auto size = read.template operator()<std::int64_t>("size_bytes");
    MORVA_TRY(size);
    // Stricter than the SQLite read, which gives 0: here a negative size is reported before the
    // cast could turn it into a huge unsigned number.
    if (*size < 0)
      return std::unexpected(BlobError::backend("size_bytes column went negative — schema CHECK violated"));
    auto media = read.template operator()<std::optional<std::string>>("media_type");
    MORVA_TRY(media);
    return DecodedBlobBody(body_kind::External{
        records::ExternalRef{std::move(*uri), static_cast<std::uint64_t>(*size), std::move(*media)}});
  }
  if (*kind == "inline" || *kind == "chunk_dag") {
    auto bytes = read.template operator()<Bytes>("bytes_inline");
    MORVA_TRY(bytes);
    if (*kind == "inline") return DecodedBlobBody(body_kind::Inline{std::move(*bytes)});
    auto manifest = parse_chunk_manifest(*bytes);
    MORVA_TRY(manifest);
    return DecodedBlobBody(body_kind::ChunkDag{std::move(*manifest)});
  }
  // A kind that none of the branches knows is an error here, not an empty result, so a damaged row
  // is not mistaken for a missing blob.
  return blob_backend_error("unknown storage_kind", *kind);
}

// The body and the attestation are taken by value because preparing the put moves the bytes out
// and may rewrite the id. The result is the id the claim is stored under, which can differ from
// the one passed in.
std::expected<std::string, BlobError> put_blob_with_attestation(
    const SqliteBackend& backend, const records::BlobAddress& sha256, DecodedBlobBody body,
    std::optional<std::string> media_type, BlobAttestationInput attestation,
    const BeforeBlobWrite& before_write, bool own_put) {
  auto put = prepare_put(backend, sha256, body, attestation, false);
  MORVA_TRY(put);
  // The hook runs after all checks that need no database and before the lock is taken. If it
  // fails, nothing has been written; if it succeeds, the put can still fail afterwards.
  if (before_write) {
    MORVA_TRY(before_write());
  }
  const std::string now = sqlite_time_text(Timestamp::now());
  auto conn = backend.lock();
  SqliteDb& db = conn.db();
  SqlitePutEnd end;
  // IMMEDIATE takes the write lock at the start. A deferred transaction would read first and could
  // then fail on its first write because another connection had written in between.
  if (auto begun = db.execute_script("BEGIN IMMEDIATE"); !begun) {
    end.error = std::move(begun.error());
  } else {
    end = sqlite_put_statements(db, sha256, *put, media_type, attestation.attestation_id, own_put, now);
    // All three outcomes leave work that must not be kept, so they share one rollback. A COMMIT
    // that fails sets the error afterwards and is caught by the second half of the test below.
    const bool refused = end.error || end.collision || end.unregistered;
    if (!refused) {
      if (auto committed = db.execute_script("COMMIT"); !committed) end.error = std::move(committed.error());
    }
    // A failed COMMIT can leave the transaction open, and the connection is shared, so it has to
    // be closed here before the next user begins one. The result is ignored because the first
    // error is the one to report.
    if ((refused || end.error) && sqlite_transaction_open(db)) (void)db.execute_script("ROLLBACK");
  }
  if (end.collision) return claim_id_held(*end.collision);
  if (end.unregistered) return unregistered_holder(attestation.attesting_key_id);
  if (!end.error) return std::move(end.stored_id);
  // Told apart by SQLite's extended result code, never by the wording of its message.
  const std::string& text = end.error->message;
  // Reaches foreign key failures from the statements and from COMMIT alike, since both are
  // recorded in end.error.
  if (end.error->is_foreign_key_violation()) {
    return std::unexpected(
        BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text));
  }
  return blob_backend_error("put_blob tx", text);
}

namespace {

// Unlike the SQLite form, the receipt is read as a timestamp and formatted again, which gives it
// the same text form as a receipt computed for a new claim.
std::expected<std::optional<HeldClaim>, PgError> pg_held_claim(PgConn& pg, const std::string& id) {
  const PgParam params[] = {PgParam::text(id)};
  auto result = pg.execute(PG_HELD_CLAIM_SQL, params);
  MORVA_TRY(result);
  if (result->rows() == 0) return std::optional<HeldClaim>();
  const PgRow row{&*result, 0};
  HeldClaim held;
  auto key = pg_read<std::string>(row, "attesting_key_id");
  MORVA_TRY(key);
  held.attesting_key_id = std::move(*key);
  auto type = pg_read<std::string>(row, "attestation_type");
  MORVA_TRY(type);
  held.attestation_type = std::move(*type);
  auto hash = pg_read<std::optional<Bytes>>(row, "original_content_hash");
  MORVA_TRY(hash);
  held.content_hash = hash->value_or(Bytes{});
  auto received = pg_read<Timestamp>(row, "scrub_timestamp");
  MORVA_TRY(received);
  held.received = pg_timestamp_text(*received);
  return std::optional<HeldClaim>(std::move(held));
}

// Has 14 parameters to SQLite's 15, as weight is not named here. The order must follow $1 to $14,
// with NULL for expires_at and pqc_completed_at.
std::expected<bool, PgError> pg_insert_claim(PgConn& pg, const PreparedPut& put,
                                             const records::Attestation& row) {
  const PgParam params[] = {PgParam::text(row.attestation_id),
                            PgParam::text(row.attesting_key_id),
                            PgParam::text(row.attested_key_id),
                            PgParam::text(row.attestation_type),
                            PgParam::text(pg_timestamp_text(row.asserted_at)),
                            PgParam::null(),
                            PgParam::text(json::write_compact(row.attestation_envelope)),
                            PgParam::bytes(put.content_hash),
                            PgParam::text(row.scrub_signature_classical),
                            pg_optional_text(row.scrub_signature_pqc),
                            PgParam::text(row.scrub_key_id),
                            PgParam::text(pg_timestamp_text(row.scrub_timestamp)),
                            PgParam::null(),
                            PgParam::text(row.persist_row_hash)};
  // The conflict has to be absorbed by the statement: a raised unique violation would abort the
  // transaction, and the caller could then neither look up the held row nor try the derived id.
  auto inserted = pg.execute(
      "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT DO "
      "NOTHING",
      params);
  MORVA_TRY(inserted);
  return inserted->affected_rows() != 0;
}

}  // namespace

// Follows the same steps as the SQLite put, and any change to the order or the rules has to be
// made in both. Each statement's failure returns at once, labelled with its step.
std::expected<std::string, BlobError> put_blob_with_attestation(
    const PostgresBackend& backend, const records::BlobAddress& sha256, DecodedBlobBody body,
    std::optional<std::string> media_type, BlobAttestationInput attestation,
    const BeforeBlobWrite& before_write, bool own_put) {
  auto put = prepare_put(backend, sha256, body, attestation, true);
  MORVA_TRY(put);
  if (before_write) {
    MORVA_TRY(before_write());
  }
  // Taken after the hook, so a slow hook does not occupy a pooled connection.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  PgConn& pg = **conn;
  const std::string& key = put->row.attesting_key_id;
  // Every statement below reports through this, so a foreign key failure becomes a refused claim
  // wherever it arises, and anything else a backend error naming the step.
  const auto failed = [](std::string_view step, const PgError& e) {
    if (e.is_foreign_key_violation())
      return std::unexpected(
          BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + e.message));
    return blob_backend_error(step, e.message);
  };
  // The early returns below issue no rollback of their own; ending the transaction without a
  // commit is left to this object as it goes out of scope.
  PgTransaction tx(pg);
  if (auto begun = tx.begin("START TRANSACTION"); !begun) return failed("begin tx", begun.error());
  // The key's row first, as an erasure of the key takes it: one under way ends before this put
  // goes on (and the key is gone), and one that comes after waits for it and ends what it kept.
  {
    const PgParam holder[] = {PgParam::text(key)};
    // KEY SHARE blocks deletion of the key row but not other holders of the same lock, so puts for
    // one key do not wait for each other here.
    auto registered =
        pg.execute("SELECT 1 FROM morvalens.federation_keys WHERE key_id = $1 FOR KEY SHARE", holder);
    if (!registered) return failed("lookup holder key", registered.error());
    if (registered->rows() == 0) return unregistered_holder(key);
  }
  auto latest = pg_latest_take_back(pg, key, put->dimension);
  if (!latest) return failed("lookup holder receipts", latest.error());
  const Timestamp received = federation::holder_claim_receipt(put->now, *latest, own_put);
  if (auto inserted = pg_insert_blob_row(pg, blob_row_of(sha256, *put), media_type); !inserted)
    return failed("insert federation_blobs", inserted.error());
  // Same order as in SQLite: after the blob row exists and before the kept-for row does. A relayed
  // put skips it and leaves the stored reference alone.
  if (own_put) {
    if (auto taken = pg_own_reference(pg, blob_row_of(sha256, *put)); !taken)
      return failed("update federation_blobs reference", taken.error());
  }
  ClaimPlacement placed{attestation.attestation_id, false, pg_timestamp_text(received)};
  // Bounded to two rounds like the SQLite loop, and the row is rebuilt in each, because its hash
  // has to match the id it is stored under.
  for (int attempt = 0;; ++attempt) {
    auto row = claim_row(*put, placed.id, received);
    MORVA_TRY(row);
    auto inserted = pg_insert_claim(pg, *put, *row);
    if (!inserted) return failed("insert holds_bytes attestation", inserted.error());
    if (*inserted) break;
    // Under PostgreSQL's default isolation each statement sees what was committed before it began,
    // so a claim that a concurrent put has just stored is found here and treated as a repeat.
    auto held = pg_held_claim(pg, placed.id);
    if (!held) return failed("lookup held attestation", held.error());
    if (*held && (*held)->is(*put)) {
      placed.repeat = true;
      placed.received = (*held)->received;
      break;
    }
    const std::string derived = federation::holder_claim_id(key, put->content_hash);
    // The second test covers a claim that already came under its derived id: there is nothing else
    // to try, so it ends in the first round.
    if (attempt > 0 || derived == placed.id) return claim_id_held(attestation.attestation_id);
    placed.id = derived;
  }
  const PgParam asked[] = {PgParam::text(placed.id), PgParam::text("withdraws"),
                           PgParam::text(hex_encode(sha256))};
  // The claim's row exists by now, written above or earlier, so the result turns on the take-back
  // condition alone: a row back means the claim has been ended, none means it stands.
  auto ended =
      pg.execute("SELECT 1 FROM morvalens.federation_attestations WHERE attestation_id = $1::uuid AND " +
                     pg_taken_back_sql("$2", "$3"),
                 asked);
  if (!ended) return failed("lookup take-backs", ended.error());
  const PgParam own_asked[] = {PgParam::bytes(sha256), PgParam::text(key)};
  auto held_as_own = pg.execute(PG_HELD_AS_OWN_SQL, own_asked);
  if (!held_as_own) return failed("lookup kept-for rows", held_as_own.error());
  // Takes the same four inputs as on SQLite, so both backends reach the same decision about
  // keeping the bytes.
  const auto kept = federation::keeps_bytes_for(own_put, put->inline_bytes.has_value(), ended->rows() > 0,
                                                held_as_own->rows() > 0);
  if (kept) {
    const PgParam keeping[] = {PgParam::bytes(sha256), PgParam::text(key),
                               PgParam::text(federation::kept_because_text(*kept).value_or(""))};
    if (auto stored = pg.execute(PG_KEPT_FOR_SQL, keeping); !stored)
      return failed("insert federation_blobs_kept_for", stored.error());
  }
  // Nothing above is visible to other connections until this succeeds, so the blob, its claim and
  // the kept-for row appear together or not at all.
  if (auto committed = tx.commit(); !committed) return failed("commit blob+attestation", committed.error());
  return std::move(placed.id);
}

// For a chunked blob these bytes are the stored manifest. The read is not counted as an access,
// and a missing blob is an error here, not an empty result.
std::expected<Bytes, SqliteError> sqlite_read_blob_bytes_inline(SqliteDb& db,
                                                                const records::BlobAddress& sha256) {
  auto stmt = db.prepare("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1");
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_blob(1, sha256));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::unexpected(sqlite_no_row_error());
  return sqlite_read<Bytes>(*stmt, 0);
}

// `first` counts from 1, as substr does: on a ten-byte blob, first 9 and length 4 give the two
// bytes 9 and 10. A range past the end is cut short without an error, so the caller must check the
// length it gets. A `first` of 0 would return one byte fewer than asked for, and a negative one
// counts from the end.
std::expected<Bytes, SqliteError> sqlite_read_blob_range(SqliteDb& db, const records::BlobAddress& sha256,
                                                         std::int64_t first, std::int64_t length) {
  auto stmt = db.prepare("SELECT substr(bytes_inline, ?2, ?3) FROM federation_blobs WHERE sha256 = ?1");
  MORVA_TRY(stmt);
  const SqliteValue values[] = {Bytes(sha256.begin(), sha256.end()), first, length};
  MORVA_TRY(bind_values(*stmt, values));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::unexpected(sqlite_no_row_error());
  return sqlite_read<Bytes>(*stmt, 0);
}

}  // namespace morva::persist::store
