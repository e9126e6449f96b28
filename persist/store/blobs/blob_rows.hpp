// The backends' own operations on content-addressed blob rows: read one body (recording the
// access), store a body together with the holds_bytes attestation that announces it, and the
// SQLite reads of an inline body or a byte range on a connection the caller already holds.
//
// Invariants: every check of a put runs before anything is written; the blob row and its
// attestation are written in one transaction, or neither is. A blob row is first-write-wins: a
// later put of the same digest changes nothing about it and only adds its attestation. The two
// backends read damaged rows differently: SQLite repairs (an unknown kind reads as external, a
// NULL body as empty, a negative size as 0), Postgres refuses.
// Not here: deleting a row (blob_delete.hpp); chunked puts and streams; request decoding.
#pragma once

#include "base/bytes.hpp"
#include "persist/federation/blobs.hpp"  // BlobRow
#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/blobs/blob_wire.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"  // SqliteValue

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

// The holder attestation of a put, as the put receives it.
using BlobAttestationInput = records::PutBlobAttestationWire;

[[nodiscard]] std::expected<std::optional<records::DecodedBlobBody>, records::BlobError> get_blob(
    const SqliteBackend& backend, const records::BlobAddress& sha256);
[[nodiscard]] std::expected<std::optional<records::DecodedBlobBody>, records::BlobError> get_blob(
    const PostgresBackend& backend, const records::BlobAddress& sha256);

// Run after every check of the put and before anything is written (no connection or lock held):
// the caller's own admission of the holder claim, e.g. its signature.
using BeforeBlobWrite = std::function<std::expected<void, records::BlobError>()>;

// The blob's row, its holder claim and whom the bytes are kept for, in one transaction, by the
// rules of persist/federation/blobs.hpp: the claim is dated by this node's receipt of it (the
// caller's scrub_timestamp dates nothing), ordered with its holder's take-backs (after them only
// for `own_put`, this node's put of its own key's claim), and the bytes are kept for its holder
// only as federation::keeps_bytes_for says. The same claim put again is a repeat, stored once and
// restoring what it keeps; a claim whose id holds another record goes under the id this node
// derives for it, and AttestationEmissionFailed "attestation_id collision: {id} and the id this
// node derives for the claim hold other records" when that too is held. The id is a UUID in any
// text form on both backends (InvalidArgument "attestation_id is not a valid UUID: ..."). Returns
// the id the claim is kept under, in the one text form.
[[nodiscard]] std::expected<std::string, records::BlobError> put_blob_with_attestation(
    const SqliteBackend& backend, const records::BlobAddress& sha256, records::DecodedBlobBody body,
    std::optional<std::string> media_type, BlobAttestationInput attestation,
    const BeforeBlobWrite& before_write = {}, bool own_put = false);
[[nodiscard]] std::expected<std::string, records::BlobError> put_blob_with_attestation(
    const PostgresBackend& backend, const records::BlobAddress& sha256, records::DecodedBlobBody body,
    std::optional<std::string> media_type, BlobAttestationInput attestation,
    const BeforeBlobWrite& before_write = {}, bool own_put = false);

// One federation_blobs row, on a connection the caller holds (inside its transaction). First
// write wins, with one exception: bytes that prove their digest (an inline or chunk_dag row)
// replace a row that only names an external reference under it, which nothing verified, so a
// bogus reference cannot squat a digest. The first media type given stays. SQLite also writes
// `now` as last_accessed_at and access_count 0.
[[nodiscard]] std::expected<void, SqliteError> sqlite_insert_blob_row(
    SqliteDb& db, const federation::BlobRow& row, const std::optional<std::string>& media_type,
    const std::string& now);
[[nodiscard]] std::expected<void, PgError> pg_insert_blob_row(PgConn& conn, const federation::BlobRow& row,
                                                              const std::optional<std::string>& media_type);

// The same for content this node stores as its own without a claim (a blob stored locally, a
// chunked upload's rows, a stream's chunks and manifest): the blob's row and its kept-for row of
// federation::THIS_NODE, "own", so that no other key's row opens it or its end deletes it. A
// reference this node stores so (or puts with its own claim) replaces one that came with another
// key's claim, unless the blob is held as its own already: a reference is no member of any claim.
[[nodiscard]] std::expected<void, SqliteError> sqlite_insert_own_blob_row(
    SqliteDb& db, const federation::BlobRow& row, const std::optional<std::string>& media_type,
    const std::string& now);
[[nodiscard]] std::expected<void, PgError> pg_insert_own_blob_row(
    PgConn& conn, const federation::BlobRow& row, const std::optional<std::string>& media_type);

// The whole inline body of `sha256`; no row is the library's "no rows" error.
[[nodiscard]] std::expected<Bytes, SqliteError> sqlite_read_blob_bytes_inline(
    SqliteDb& db, const records::BlobAddress& sha256);
// `length` bytes from byte `first` (counted from 1) of the inline body.
[[nodiscard]] std::expected<Bytes, SqliteError> sqlite_read_blob_range(SqliteDb& db,
                                                                       const records::BlobAddress& sha256,
                                                                       std::int64_t first,
                                                                       std::int64_t length);

// Counting an access is bookkeeping: a read never fails because the count could not be written
// (a full disk, a read-only file). The failure is logged and the read goes on.
// SQLite: `update_sql` under `values`, in autocommit on a connection the caller holds outside any
// transaction; sqlite_count_blob_access is the federation_blobs count (access_count and
// last_accessed_at = `now`).
void sqlite_count_access(SqliteDb& db, std::string_view update_sql, std::span<const SqliteValue> values,
                         std::string_view read);
void sqlite_count_blob_access(SqliteDb& db, const records::BlobAddress& sha256, const std::string& now,
                              std::string_view read);
// Postgres: `counting_sql`, an UPDATE ... RETURNING that counts the access and returns the row;
// should it fail, `plain_sql`, a SELECT of the same columns under the same parameters. The
// error is the plain read's.
[[nodiscard]] std::expected<PgResult, PgError> pg_read_counting_access(PgConn& conn,
                                                                       std::string_view counting_sql,
                                                                       std::string_view plain_sql,
                                                                       std::span<const PgParam> params,
                                                                       std::string_view read);

// The stored manifest of a chunk_dag row; Backend with the manifest reader's text when it does not read.
[[nodiscard]] std::expected<records::ChunkManifest, records::BlobError> parse_chunk_manifest(ByteView bytes);

}  // namespace morva::persist::store
