// Blob rows on both backends. The holds_bytes attestation written beside a blob is this node's
// own announcement, signed by the caller; its row hash covers the content-hash text exactly as
// given (the column stores the decoded bytes). The put also records whom the node keeps the
// bytes for (federation_blobs_kept_for), in the same transaction.
#include "persist/store/blobs/blob_rows.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/blobs.hpp"  // holds_bytes_dimension
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/blobs/chunked_blob.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"

#include <sqlite3.h>

#include <limits>

namespace morva::persist::store {
namespace {

// The holder whose claim came with the bytes: this node keeps the blob for it (what it may serve
// to peers follows from these rows, never from a claim that came without the bytes).
constexpr std::string_view SQLITE_KEPT_FOR_SQL =
    "INSERT INTO federation_blobs_kept_for (sha256, owner_key_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING";
constexpr std::string_view PG_KEPT_FOR_SQL =
    "INSERT INTO morvalens.federation_blobs_kept_for (sha256, owner_key_id) VALUES ($1, $2) ON CONFLICT DO "
    "NOTHING";

constexpr std::string_view BLOB_LOG_TARGET = "morva_persist::store::blobs";

using records::BlobError;
using records::DecodedBlobBody;
namespace body_kind = records::decoded_body;

std::unexpected<BlobError> blob_backend_error(std::string_view label, std::string_view message) {
  return std::unexpected(BlobError::backend(std::string(label) + ": " + std::string(message)));
}

// The SQLite repair reading of a stored row.
DecodedBlobBody sqlite_body(std::string_view kind, std::optional<Bytes> bytes,
                            std::optional<std::string> external_ref, std::int64_t size_bytes,
                            std::optional<std::string> media_type) {
  if (kind == "inline") return body_kind::Inline{bytes.value_or(Bytes{})};
  return body_kind::External{records::ExternalRef{external_ref.value_or(""),
                                                  size_bytes < 0 ? 0 : static_cast<std::uint64_t>(size_bytes),
                                                  std::move(media_type)}};
}

// Everything a put writes, checked and built before the database is touched.
struct PreparedPut {
  std::string_view storage_kind;
  std::optional<Bytes> inline_bytes;
  std::optional<std::string> external_ref;
  std::int64_t size_bytes = 0;
  Bytes content_hash;
  json::Value evidence;
  std::string dimension;
  std::string row_hash;
  // This node's receipt of the claim, which orders it against its holder's take-backs.
  Timestamp received;
};

// Steps 1-9 of a put: the same on both backends but for the UUID check and the size text. The
// claim's id is set in the one text form every store keeps, as a relayed claim's is.
template <class Backend>
std::expected<PreparedPut, BlobError> prepare_put(const Backend& backend, const records::BlobAddress& sha256,
                                                  DecodedBlobBody& body, BlobAttestationInput& attestation,
                                                  bool postgres) {
  const auto id = Uuid::parse_any_form(attestation.attestation_id);
  if (id) attestation.attestation_id = id->to_string();
  if (attestation.attesting_key_id.empty()) {
    return std::unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  }
  if (auto gate = backend.admission_gate()) {
    MORVA_TRY(gate->admit_blob(attestation.attesting_key_id));
  }
  PreparedPut put;
  std::uint64_t size = 0;
  if (std::holds_alternative<body_kind::ChunkDag>(body)) {
    return std::unexpected(
        BlobError::invalid_argument("put_blob does not accept a ChunkDag body — use put_blob_chunks"));
  }
  if (auto* inline_body = std::get_if<body_kind::Inline>(&body)) {
    const std::uint64_t cap = backend.inline_cap_bytes();
    if (inline_body->bytes.size() > cap) {
      return std::unexpected(BlobError::inline_size_exceeded(inline_body->bytes.size(), cap));
    }
    const auto computed = crypto::sha256(inline_body->bytes);
    if (computed != sha256)
      return std::unexpected(BlobError::hash_mismatch(hex_encode(sha256), hex_encode(computed)));
    size = inline_body->bytes.size();
    put.storage_kind = "inline";
    put.inline_bytes = std::move(inline_body->bytes);
  } else {
    auto& external = std::get<body_kind::External>(body);
    size = external.ref.size_bytes;
    put.storage_kind = records::storage_kind_text(records::storage_kind_of(external.ref));
    put.external_ref = external.ref.uri;
  }
  if (postgres && !id) {
    return std::unexpected(
        BlobError::invalid_argument("attestation_id is not a valid UUID: " + id.error().message()));
  }
  auto content_hash = hex_decode(attestation.original_content_hash_hex);
  if (!content_hash) {
    return std::unexpected(
        BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().message()));
  }
  put.content_hash = std::move(*content_hash);
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(BlobError::invalid_argument(
        postgres ? "size_bytes exceeds i64 — federation_blobs.size_bytes is BIGINT"
                 : "size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER"));
  }
  put.size_bytes = static_cast<std::int64_t>(size);
  put.dimension = federation::holds_bytes_dimension(sha256);
  put.evidence = federation::holds_bytes_evidence(sha256);

  records::Attestation hashed;
  hashed.attestation_id = attestation.attestation_id;
  hashed.attesting_key_id = attestation.attesting_key_id;
  hashed.attested_key_id = attestation.attesting_key_id;
  hashed.attestation_type = put.dimension;
  hashed.asserted_at = attestation.scrub_timestamp;
  hashed.attestation_envelope = put.evidence;
  hashed.original_content_hash = attestation.original_content_hash_hex;
  hashed.scrub_signature_classical = attestation.scrub_signature_classical;
  hashed.scrub_signature_pqc = attestation.scrub_signature_pqc;
  hashed.scrub_key_id = attestation.scrub_key_id;
  put.received = Timestamp::from_unix_micros(Timestamp::now().unix_micros());
  hashed.scrub_timestamp = put.received;
  hashed.cohort_scope = "federation";
  hashed.tier = "federation";
  auto row_hash = records::compute_row_hash(hashed);
  if (!row_hash)
    return std::unexpected(BlobError::backend("persist_row_hash: " + row_hash.error().message()));
  put.row_hash = std::move(*row_hash);
  return put;
}

federation::BlobRow blob_row_of(const records::BlobAddress& sha256, const PreparedPut& put) {
  return federation::BlobRow{sha256, put.storage_kind, put.inline_bytes, put.external_ref, put.size_bytes};
}

std::expected<void, SqliteError> sqlite_put_statements(SqliteDb& db, const records::BlobAddress& sha256,
                                                       const PreparedPut& put,
                                                       const std::optional<std::string>& media_type,
                                                       const BlobAttestationInput& attestation,
                                                       const std::string& now) {
  if (auto done = sqlite_insert_blob_row(db, blob_row_of(sha256, put), media_type, now); !done) return done;
  auto stmt = db.prepare(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, "
      "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash) VALUES (?1, "
      "?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  MORVA_TRY(stmt);
  const std::string asserted = sqlite_time_text(attestation.scrub_timestamp);
  const SqliteValue values[] = {attestation.attestation_id,
                                attestation.attesting_key_id,
                                attestation.attesting_key_id,
                                put.dimension,
                                std::monostate{},
                                asserted,
                                std::monostate{},
                                json::write_compact(put.evidence),
                                put.content_hash,
                                attestation.scrub_signature_classical,
                                sqlite_optional_text(attestation.scrub_signature_pqc),
                                attestation.scrub_key_id,
                                sqlite_time_text(put.received),
                                std::monostate{},
                                put.row_hash};
  MORVA_TRY(bind_values(*stmt, values));
  MORVA_TRY(stmt->step());
  auto kept = db.cached(SQLITE_KEPT_FOR_SQL);
  MORVA_TRY(kept);
  const SqliteValue keeping[] = {Bytes(sha256.begin(), sha256.end()), attestation.attesting_key_id};
  MORVA_TRY(bind_values(*kept, keeping));
  MORVA_TRY(kept->step());
  return {};
}

bool sqlite_transaction_open(SqliteDb& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

}  // namespace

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

void sqlite_count_blob_access(SqliteDb& db, const records::BlobAddress& sha256, const std::string& now,
                              std::string_view read) {
  const SqliteValue values[] = {Bytes(sha256.begin(), sha256.end()), now};
  sqlite_count_access(
      db,
      "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1",
      values, read);
}

std::expected<PgResult, PgError> pg_read_counting_access(PgConn& conn, std::string_view counting_sql,
                                                         std::string_view plain_sql,
                                                         std::span<const PgParam> params,
                                                         std::string_view read) {
  auto counted = conn.execute(counting_sql, params);
  if (counted) return counted;
  log::log_event(BLOB_LOG_TARGET, log::LogLevel::Warn, "blob access not counted",
                 {{"read", read}, {"error", counted.error().message}});
  return conn.execute(plain_sql, params);
}

std::expected<void, SqliteError> sqlite_insert_blob_row(SqliteDb& db, const federation::BlobRow& row,
                                                        const std::optional<std::string>& media_type,
                                                        const std::string& now) {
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

std::expected<void, PgError> pg_insert_blob_row(PgConn& conn, const federation::BlobRow& row,
                                                const std::optional<std::string>& media_type) {
  const PgParam params[] = {PgParam::bytes(row.sha256),
                            PgParam::text(row.storage_kind),
                            row.bytes_inline ? PgParam::bytes(*row.bytes_inline) : PgParam::null(),
                            pg_optional_text(row.external_ref),
                            PgParam::text(std::to_string(row.size_bytes)),
                            pg_optional_text(media_type)};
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

std::expected<records::ChunkManifest, BlobError> parse_chunk_manifest(ByteView bytes) {
  auto manifest = records::parse_stored_manifest(bytes);
  MORVA_TRY(manifest);
  return std::move(*manifest);
}

std::expected<std::optional<DecodedBlobBody>, BlobError> get_blob(const SqliteBackend& backend,
                                                                  const records::BlobAddress& sha256) {
  const std::string now = sqlite_time_text(Timestamp::now());
  std::optional<SqliteBlobRow> found;
  {
    auto conn = backend.lock();
    auto row = sqlite_query_blob_row(conn.db(), sha256);
    if (!row) return blob_backend_error("get_blob", row.error().message);
    found = std::move(*row);
    if (found) sqlite_count_blob_access(conn.db(), sha256, now, "get_blob");
  }
  if (!found) return std::nullopt;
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
  return blob_backend_error("unknown storage_kind", *kind);
}

std::expected<void, BlobError> put_blob_with_attestation(const SqliteBackend& backend,
                                                         const records::BlobAddress& sha256,
                                                         DecodedBlobBody body,
                                                         std::optional<std::string> media_type,
                                                         BlobAttestationInput attestation,
                                                         const BeforeBlobWrite& before_write) {
  auto put = prepare_put(backend, sha256, body, attestation, false);
  MORVA_TRY(put);
  if (before_write) {
    MORVA_TRY(before_write());
  }
  const std::string now = sqlite_time_text(Timestamp::now());
  auto conn = backend.lock();
  SqliteDb& db = conn.db();
  std::expected<void, SqliteError> done = db.execute_script("BEGIN DEFERRED");
  if (done) {
    done = sqlite_put_statements(db, sha256, *put, media_type, attestation, now);
    if (done) done = db.execute_script("COMMIT");
    if (!done && sqlite_transaction_open(db)) (void)db.execute_script("ROLLBACK");
  }
  if (done) return {};
  // Told apart by SQLite's extended result code, never by the wording of its message.
  const std::string& text = done.error().message;
  if (done.error().is_foreign_key_violation()) {
    return std::unexpected(
        BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text));
  }
  if (done.error().is_unique_violation()) {
    return std::unexpected(BlobError::attestation_emission_failed("attestation_id collision: " + text));
  }
  return blob_backend_error("put_blob tx", text);
}

std::expected<void, BlobError> put_blob_with_attestation(const PostgresBackend& backend,
                                                         const records::BlobAddress& sha256,
                                                         DecodedBlobBody body,
                                                         std::optional<std::string> media_type,
                                                         BlobAttestationInput attestation,
                                                         const BeforeBlobWrite& before_write) {
  auto put = prepare_put(backend, sha256, body, attestation, true);
  MORVA_TRY(put);
  if (before_write) {
    MORVA_TRY(before_write());
  }
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  PgConn& pg = **conn;
  // An uncommitted transaction is rolled back when the pooled handle goes back.
  if (auto begun = pg.execute("START TRANSACTION"); !begun)
    return blob_backend_error("begin tx", begun.error().message);
  if (auto inserted = pg_insert_blob_row(pg, blob_row_of(sha256, *put), media_type); !inserted)
    return blob_backend_error("insert federation_blobs", inserted.error().message);
  const std::string asserted = pg_timestamp_text(attestation.scrub_timestamp);
  const PgParam params[] = {PgParam::text(attestation.attestation_id),
                            PgParam::text(attestation.attesting_key_id),
                            PgParam::text(attestation.attesting_key_id),
                            PgParam::text(put->dimension),
                            PgParam::text(asserted),
                            PgParam::null(),
                            PgParam::text(json::write_compact(put->evidence)),
                            PgParam::bytes(put->content_hash),
                            PgParam::text(attestation.scrub_signature_classical),
                            pg_optional_text(attestation.scrub_signature_pqc),
                            PgParam::text(attestation.scrub_key_id),
                            PgParam::text(pg_timestamp_text(put->received)),
                            PgParam::null(),
                            PgParam::text(put->row_hash)};
  auto inserted = pg.execute(
      "INSERT INTO morvalens.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      params);
  if (!inserted) {
    const std::string& text = inserted.error().message;
    if (inserted.error().is_foreign_key_violation()) {
      return std::unexpected(
          BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text));
    }
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(BlobError::attestation_emission_failed("attestation_id collision: " + text));
    }
    return blob_backend_error("insert holds_bytes attestation", text);
  }
  const PgParam keeping[] = {PgParam::bytes(sha256), PgParam::text(attestation.attesting_key_id)};
  if (auto kept = pg.execute(PG_KEPT_FOR_SQL, keeping); !kept)
    return blob_backend_error("insert federation_blobs_kept_for", kept.error().message);
  if (auto committed = pg.execute("COMMIT"); !committed) {
    return blob_backend_error("commit blob+attestation", committed.error().message);
  }
  return {};
}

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
