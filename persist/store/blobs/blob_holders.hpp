// Who holds a blob, whom this node keeps it for, and the chunk hashes of a live stream. A key holds
// a blob when the blob has a row and the key made a holds_bytes attestation naming the full digest
// that the same key has not taken back with a "withdraws" attestation; the blob is kept for a key
// by its kept-for row (federation::keeps_bytes_for wrote it), and its end (an eviction, an
// erasure) is the one write here; the SQLite row readers of the holder, held-by and
// delivery-receipt listings; the error texts of the SQLite stream-seal and receipt steps.
//
// Invariants: a holds row counts only when one of its evidence_refs is the full 64-digit
// lower-case digest (the attestation type carries just 8 digits, which other blobs may share);
// only a withdraws by the holder's own key withdraws, and only a claim of the type and blobs it
// signs (one that signs no type takes that of its key's claim under the id it names), under the id
// it names or taken in by this node before it (federation::takes_back_claim). Holder keys
// are listed once each, where their first matching row came. Not here: the authenticity
// of a stored claim or withdrawal (rows are listed as stored; their signatures are the writer's to check);
// the stream and receipt operations themselves.
#pragma once

#include "base/bytes.hpp"
#include "persist/federation/blobs.hpp"             // KeptFor
#include "persist/records/blobs/blob_upload.hpp"    // BlobAddress
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError, verify::Hash32
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;
class PgConn;
struct PgError;

// The attesting key ids that hold `sha256` and have not withdrawn; empty when no blob row has the
// digest. SQLite holds the connection lock for the whole call and fails only with Backend
// "list_local_holders: {}" (an envelope that is not JSON is skipped, not reported). Postgres:
// Backend with the pool's StoreError text, "list_local_holders blob lookup: {}",
// "list_local_holders query: {}", "decode column {}: {}". A non-empty `except_key` is left out
// unread, its withdrawals too. Who holds a blob keeps nothing here: what stays on an eviction is
// end_keeping's, from the kept-for rows.
[[nodiscard]] std::expected<std::vector<std::string>, records::BlobError> list_local_holders(
    const SqliteBackend& backend, const records::BlobAddress& sha256, std::string_view except_key = {});
[[nodiscard]] std::expected<std::vector<std::string>, records::BlobError> list_local_holders(
    const PostgresBackend& backend, const records::BlobAddress& sha256, std::string_view except_key = {});

// What this node itself knows of who may read `sha256`: the keys it keeps the blob for (the holder
// of each claim that came with the bytes in a put here, federation_blobs_kept_for), and whether
// a key grant of the blob to `viewer` is held here (federation_blob_key_grants). Nothing a claim
// that reached the node without the bytes says counts. Backend "blob readers: {}" on failure.
struct BlobReaders {
  std::vector<federation::KeptFor> kept_for;
  bool granted_to_viewer = false;
};
[[nodiscard]] std::expected<BlobReaders, records::BlobError> blob_readers(const SqliteBackend& backend,
                                                                          const records::BlobAddress& sha256,
                                                                          std::string_view viewer);
[[nodiscard]] std::expected<BlobReaders, records::BlobError> blob_readers(const PostgresBackend& backend,
                                                                          const records::BlobAddress& sha256,
                                                                          std::string_view viewer);

// The end of what this node keeps of `sha256` for `key` (its eviction): its kept-for row goes, and
// the blob's row with it unless federation::bytes_stay. True when the blob's row was deleted.
// Backend "end keeping: {}".
[[nodiscard]] std::expected<bool, records::BlobError> end_keeping(const SqliteBackend& backend,
                                                                  const records::BlobAddress& sha256,
                                                                  std::string_view key);
[[nodiscard]] std::expected<bool, records::BlobError> end_keeping(const PostgresBackend& backend,
                                                                  const records::BlobAddress& sha256,
                                                                  std::string_view key);

// The same on a connection the caller holds, inside its transaction (an erasure's); the statements'
// own errors.
[[nodiscard]] std::expected<bool, SqliteError> sqlite_end_keeping(SqliteDb& db,
                                                                  const records::BlobAddress& sha256,
                                                                  std::string_view key);
[[nodiscard]] std::expected<bool, PgError> pg_end_keeping(PgConn& conn, const records::BlobAddress& sha256,
                                                          std::string_view key);
// The blobs this node keeps for `key`.
[[nodiscard]] std::expected<std::vector<records::BlobAddress>, SqliteError> sqlite_blobs_kept_for(
    SqliteDb& db, std::string_view key);
[[nodiscard]] std::expected<std::vector<records::BlobAddress>, PgError> pg_blobs_kept_for(
    PgConn& conn, std::string_view key);

// The latest receipt (scrub_timestamp) of `key`'s take-backs, of either form, of its holder claims
// of `claim_type`; none when it has none. A receipt that does not read is the conversion error
// naming federation_attestations.scrub_timestamp.
[[nodiscard]] std::expected<std::optional<Timestamp>, SqliteError> sqlite_latest_take_back(
    SqliteDb& db, std::string_view key, std::string_view claim_type);
[[nodiscard]] std::expected<std::optional<Timestamp>, PgError> pg_latest_take_back(
    PgConn& conn, std::string_view key, std::string_view claim_type);

// The chunk hashes of `stream_id` in ascending seq, on a connection the caller holds (none taken
// here). Backend: "load stream chunk hashes: {}", "decode column {}: {}", and the stored-root
// length text when a value is not 32 bytes.
[[nodiscard]] std::expected<std::vector<verify::Hash32>, records::BlobError> stream_chunk_hashes(
    PgConn& conn, std::string_view stream_id);
// The same on SQLite, taking the connection lock for the one statement. All or nothing: the
// first value that is not 32 bytes fails the whole load.
[[nodiscard]] std::expected<std::vector<verify::Hash32>, records::BlobError> sqlite_load_stream_chunk_hashes(
    const SqliteBackend& backend, std::string_view stream_id);

// Whether `key`'s own withdrawals take back its claim `claim_id` of `claim_type` listed for the
// blob `sha256`, which this node first received at `claim_received` (the claim row's
// scrub_timestamp): federation::takes_back_claim over each, a withdrawal's receipt its
// scrub_timestamp. A receipt time that does not read is the conversion error naming
// federation_attestations.scrub_timestamp.
[[nodiscard]] std::expected<bool, SqliteError> sqlite_taken_back(SqliteDb& db, std::string_view key,
                                                                 std::string_view claim_id,
                                                                 std::string_view claim_type,
                                                                 const records::BlobAddress& sha256,
                                                                 std::string_view claim_received);

// The Postgres form of federation::takes_back_claim, as one condition on a holds row of
// morvalens.federation_attestations (the statement's unaliased table): a withdraws row of type
// `withdraws` by the row's key ends it. `digest` is an SQL expression giving the lower-case hex of
// the blob the row is listed for.
[[nodiscard]] std::string pg_taken_back_sql(std::string_view withdraws, std::string_view digest);

// ---- SQLite row readers (the current row of `stmt`; step with sqlite_collect) -------------------
// The holder and held-by reads take federation-tier claims only: a local-tier row is the host's,
// in any key's name and signed by none, and names no holder.
// Text columns require TEXT (NULL fails), integers INTEGER, bytes BLOB. The first failure is the
// library's column error, which the calling operation wraps in its own text.

inline constexpr std::string_view SQLITE_DELIVERY_RECEIPTS_SQL =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts "
    "WHERE "
    "stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2";
inline constexpr std::string_view SQLITE_HELD_BY_SQL =
    "SELECT attestation_id, attestation_envelope, asserted_at, scrub_timestamp FROM federation_attestations "
    "WHERE attesting_key_id = ?1 AND attestation_type LIKE ?2 AND tier = 'federation'";
inline constexpr std::string_view SQLITE_HOLDERS_SQL =
    "SELECT attestation_id, attesting_key_id, attestation_envelope, asserted_at, scrub_timestamp "
    "FROM federation_attestations WHERE attestation_type = ?1 AND tier = 'federation'";
// A key's withdrawals and their receipts, as sqlite_taken_back reads them.
inline constexpr std::string_view SQLITE_WITHDRAWALS_SQL =
    "SELECT attestation_envelope, scrub_timestamp FROM federation_attestations WHERE attestation_type = ?1 "
    "AND attesting_key_id = ?2";
inline constexpr std::string_view SQLITE_LOCAL_HOLDERS_SQL =
    "SELECT attestation_id, attesting_key_id, attestation_envelope, scrub_timestamp FROM "
    "federation_attestations WHERE attestation_type = ?1 AND tier = 'federation'";

// Stored values as read; the unsigned narrowing of epoch and k belongs to the caller.
struct DeliveryReceiptRow {
  std::string subscriber_key_id;
  std::int64_t epoch = 0;
  std::int64_t k = 0;
  Bytes chunk_root;
  Bytes signature_blob;
};
// By position 0..4.
[[nodiscard]] std::expected<DeliveryReceiptRow, SqliteError> sqlite_delivery_receipt_row(
    const SqliteStatement& stmt);

struct HeldByRow {
  std::string attestation_id;
  std::string attestation_envelope;
  std::string asserted_at;
  std::string scrub_timestamp;
};
// By name.
[[nodiscard]] std::expected<HeldByRow, SqliteError> sqlite_held_by_row(const SqliteStatement& stmt);

struct HolderRow {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attestation_envelope;
  std::string asserted_at;
  std::string scrub_timestamp;
};
// By name.
[[nodiscard]] std::expected<HolderRow, SqliteError> sqlite_holder_row(const SqliteStatement& stmt);

struct LocalHolderRow {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attestation_envelope;
  std::string scrub_timestamp;
};
// By name.
[[nodiscard]] std::expected<LocalHolderRow, SqliteError> sqlite_local_holder_row(const SqliteStatement& stmt);

// ---- SQLite stream-seal and receipt step failures ------------------------------------------------

enum class SqliteStreamStep {
  seal_manifest_insert,     // the stream's manifest row into federation_blobs
  seal_sealed_at,           // UPDATE federation_stream_chunks SET sealed_at ...
  seal_commit,              // the commit of the seal transaction
  receipt_conflict_reread,  // the re-read of a receipt whose insert changed no row
};

// Backend "{step label}: {SQLite message}".
[[nodiscard]] records::BlobError sqlite_stream_step_error(SqliteStreamStep step, const SqliteError& error);

}  // namespace morva::persist::store
