// Delivery receipts: the signature and range gate shared by both backends, then each backend's
// join, insert and conflict re-read in one transaction.
#include "persist/engine/blobs/delivery_receipts.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "persist/engine/blobs/stream_producers.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>

namespace morva::persist::engine::blobs {
namespace {

using records::BlobError;
using records::DeliveryReceipt;
using records::StoreBackend;

// Stores receipts in which a subscriber acknowledges a stream chunk, and lists them back. A put
// first passes the signature and range gate, then works in one transaction: a published tree head
// must cover the chunk with the same root, the row is inserted, and on a conflict the stored root
// is compared with the new one. The first receipt for a stream, subscriber and chunk therefore
// stays: a repeat with the same root succeeds without a write, and a different root is refused.
// Listing rebuilds receipts from raw columns and fails as a whole on one bad row.
std::expected<void, BlobError> receipt_gate(const federation::FederationDirectory& directory,
                                            const DeliveryReceipt& receipt, StoreBackend backend) {
  const std::string classical = base64_encode(receipt.signature.classical.signature);
  std::optional<std::string> pqc;
  // An empty post-quantum half is passed on as absent, not as an empty string, so the Strict
  // policy judges it as a missing signature.
  if (receipt.signature.mode != crypto::SignatureMode::ClassicalOnly &&
      !receipt.signature.pqc.signature.empty())
    pqc = base64_encode(receipt.signature.pqc.signature);
  // The view points into pqc, which therefore has to stay alive and unchanged until verification
  // is done.
  std::optional<std::string_view> pqc_view;
  if (pqc) pqc_view = *pqc;
  // The signed bytes are rebuilt from the receipt itself, so a signed field changed after signing
  // makes the verification fail.
  const Bytes signed_bytes = records::receipt_signing_bytes(receipt);
  auto verified = federation::verify_hybrid_via_directory(directory, signed_bytes, receipt.subscriber_key_id,
                                                          classical, pqc_view, records::policy::Strict{},
                                                          std::nullopt, Timestamp::now());
  if (!verified) {
    // A failed key lookup is the store's failure, not a fault of the receipt: the caller may retry.
    if (verified.error().lookup) {
      return std::unexpected(
          BlobError::backend(fmt::format("put_delivery_receipt: subscriber key lookup for key_id={}: {}",
                                         receipt.subscriber_key_id, verified.error().error.message())));
    }
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_delivery_receipt: subscriber signature verification failed for key_id={}: {}",
                    receipt.subscriber_key_id, verified.error().error.message())));
  }
  // The puts rely on this having passed when they cast k and epoch to signed 64-bit values; 2^63
  // would come out negative. It runs after the signature check, so a receipt with both faults is
  // reported for its signature.
  if (auto fits = records::check_receipt_fits_store(receipt, backend); !fits)
    return std::unexpected(std::move(fits.error()));
  return {};
}

// One answer for three situations the count can't tell apart: no head for the stream, heads with
// another root, or heads that are too small. For k = 4 a head needs a tree_size of at least 5.
BlobError unpublished(const DeliveryReceipt& receipt) {
  return BlobError::invalid_argument(
      fmt::format("put_delivery_receipt: no published STH for stream={} contains chunk k={} with the "
                  "acknowledged chunk_root "
                  "(a head contains chunk k only at tree_size > k)",
                  receipt.stream_id, receipt.k));
}

// Settles a conflict on the root alone. The same root counts as a resend and succeeds, even if its
// epoch or signature differs from the stored row, which is left as it was. Another root means the
// subscriber has vouched for two different trees at the same k.
std::expected<void, BlobError> compare_stored_receipt_root(ByteView stored, const DeliveryReceipt& receipt) {
  // The sizes must be compared first: std::equal reads as many bytes from the receipt's root as
  // the stored value has, and a longer stored value would run past its end.
  if (stored.size() == receipt.chunk_root.size() &&
      std::equal(stored.begin(), stored.end(), receipt.chunk_root.begin()))
    return {};
  return std::unexpected(
      BlobError::invalid_argument(fmt::format("put_delivery_receipt: subscriber equivocation — a receipt for "
                                              "stream={} subscriber={} k={} already exists "
                                              "with a different chunk_root",
                                              receipt.stream_id, receipt.subscriber_key_id, receipt.k)));
}

// One stored row back into a receipt of `stream_id`.
std::expected<DeliveryReceipt, BlobError> receipt_of(std::string_view stream_id,
                                                     store::DeliveryReceiptRow row) {
  // The root and signature come from plain byte columns, so they are parsed again on the way out
  // and a malformed value ends the listing with an error.
  auto root = records::sth_root_from_column(row.chunk_root);
  MORVA_TRY(root);
  auto signature = records::deserialize_sth_signature(row.signature_blob);
  MORVA_TRY(signature);
  // The columns are signed but the receipt's fields are not. Without these checks a stored -1
  // would turn into 18446744073709551615 in the casts below.
  if (row.epoch < 0) return std::unexpected(BlobError::backend("list_delivery_receipts_for: negative epoch"));
  if (row.k < 0) return std::unexpected(BlobError::backend("list_delivery_receipts_for: negative k"));
  DeliveryReceipt receipt;
  // The stream id is the one the caller asked for; the row type doesn't carry it, as the query
  // already filters on it.
  receipt.stream_id = std::string(stream_id);
  receipt.subscriber_key_id = std::move(row.subscriber_key_id);
  receipt.epoch = static_cast<std::uint64_t>(row.epoch);
  receipt.k = static_cast<std::uint64_t>(row.k);
  receipt.chunk_root = *root;
  receipt.signature = std::move(*signature);
  return receipt;
}

// Refused here so that both backends agree: SQLite reads a negative LIMIT as no limit at all,
// while Postgres raises an error. A limit of 0 passes and gives an empty list.
std::expected<void, BlobError> check_limit(std::int64_t limit) {
  if (limit < 0)
    return std::unexpected(
        BlobError::invalid_argument(fmt::format("list_delivery_receipts_for: limit {} is negative", limit)));
  return {};
}

// The one k for which k + 1 would overflow a signed 64-bit integer, which is undefined behaviour.
// Only the SQLite put adds 1, so only it tests for this value.
constexpr std::int64_t MAX_K = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::expected<void, BlobError> put_delivery_receipt(const store::SqliteBackend& backend,
                                                    const DeliveryReceipt& receipt) {
  // The backend also serves as the key directory, so the gate does its lookup before this function
  // takes the connection lock.
  if (auto passed = receipt_gate(backend, receipt, StoreBackend::sqlite); !passed) return passed;
  const Bytes signature = records::serialize_sth_signature(receipt.signature);
  const std::string received_at = store::sqlite_time_text(Timestamp::now());
  const auto k = static_cast<std::int64_t>(receipt.k);
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  // The head check, the insert and the re-read share one transaction, so they are decided on one
  // state of the tables. Every return without a commit leaves nothing behind.
  store::SqliteTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return step_failed("put_delivery_receipt tx", begun.error());
  // tree_size > k, asked as tree_size >= k + 1; no head can contain chunk 2^63 - 1.
  if (k == MAX_K) return std::unexpected(unpublished(receipt));
  auto covering = store::sqlite_query_sth_cover_count(db, receipt.stream_id, receipt.chunk_root, k + 1);
  if (!covering) return step_failed("put_delivery_receipt STH JOIN", covering.error());
  // Zero heads is a fault of the receipt, not of the store, so it is reported as an invalid
  // argument.
  if (*covering == 0) return std::unexpected(unpublished(receipt));
  {
    // DO NOTHING turns a duplicate of stream, subscriber and k into a statement that succeeds with
    // no row changed, which the code below tells apart from a real insert.
    auto stmt = db.prepare(
        "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, "
        "chunk_root, "
        "signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (stream_id, "
        "subscriber_key_id, "
        "k) DO NOTHING");
    if (!stmt) return step_failed("put_delivery_receipt insert", stmt.error());
    const store::SqliteValue values[] = {receipt.stream_id,
                                         receipt.subscriber_key_id,
                                         static_cast<std::int64_t>(receipt.epoch),
                                         k,
                                         Bytes(receipt.chunk_root.begin(), receipt.chunk_root.end()),
                                         signature,
                                         received_at};
    if (auto b = store::bind_values(*stmt, values); !b)
      return step_failed("put_delivery_receipt insert", b.error());
    if (auto done = stmt->step(); !done) return step_failed("put_delivery_receipt insert", done.error());
  }
  // The count belongs to the latest write on this connection, so it has to be read before any
  // other write runs.
  if (db.changes() > 0) {
    if (auto committed = tx.commit(); !committed)
      return step_failed("put_delivery_receipt commit", committed.error());
    return {};
  }
  // Reached only when a receipt with the same key was already there. Nothing was written, so this
  // path has nothing to commit and ends with the comparison.
  auto stored = store::sqlite_query_receipt_chunk_root(db, receipt.stream_id, receipt.subscriber_key_id, k);
  if (!stored)
    return std::unexpected(
        store::sqlite_stream_step_error(store::SqliteStreamStep::receipt_conflict_reread, stored.error()));
  return compare_stored_receipt_root(*stored, receipt);
}

// Follows the same steps as the SQLite put, with the numbers sent as text for the server to
// convert. The gate again comes first, so a bad signature costs no transaction.
std::expected<void, BlobError> put_delivery_receipt(const store::PostgresBackend& backend,
                                                    const DeliveryReceipt& receipt) {
  if (auto passed = receipt_gate(backend, receipt, StoreBackend::postgres); !passed) return passed;
  const Bytes signature = records::serialize_sth_signature(receipt.signature);
  const std::string received_at = store::pg_timestamp_text(Timestamp::now());
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  store::PgConn& conn = **pooled;
  store::PgTransaction tx(conn);
  if (auto begun = tx.begin(); !begun) return step_failed("put_delivery_receipt tx", begun.error());
  // The same text serves the head check, the insert and the re-read, so all three speak of the
  // same chunk.
  const std::string k = std::to_string(receipt.k);
  {
    const store::PgParam params[] = {store::PgParam::text(receipt.stream_id),
                                     store::PgParam::bytes(receipt.chunk_root), store::PgParam::text(k)};
    // Compares tree_size > k directly, so no k + 1 is formed and the largest k needs no special
    // case. With k = 4, a head of size 5 counts and one of size 4 doesn't.
    auto counted = conn.execute(
        "SELECT COUNT(*) AS n FROM morvalens.federation_stream_sth WHERE stream_id = $1 AND root_hash = $2 "
        "AND "
        "tree_size > $3",
        params);
    if (!counted) return step_failed("put_delivery_receipt STH JOIN", counted.error());
    // COUNT(*) without grouping gives exactly one row, even for an unknown stream, so row 0 can be
    // read without a check.
    auto n = store::pg_read<std::int64_t>(store::PgRow{&*counted, 0}, "n");
    if (!n) return std::unexpected(BlobError::backend("put_delivery_receipt STH JOIN: " + n.error().message));
    if (*n == 0) return std::unexpected(unpublished(receipt));
  }
  const store::PgParam values[] = {store::PgParam::text(receipt.stream_id),
                                   store::PgParam::text(receipt.subscriber_key_id),
                                   store::PgParam::text(std::to_string(receipt.epoch)),
                                   store::PgParam::text(k),
                                   store::PgParam::bytes(receipt.chunk_root),
                                   store::PgParam::bytes(signature),
                                   store::PgParam::text(received_at)};
  auto inserted = conn.execute(
      "INSERT INTO morvalens.federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, "
      "chunk_root, "
      "signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (stream_id, "
      "subscriber_key_id, k) "
      "DO NOTHING",
      values);
  if (!inserted) return step_failed("put_delivery_receipt insert", inserted.error());
  // One affected row means the receipt is new. Zero means the conflict clause swallowed the
  // insert, and the stored row decides the answer.
  if (inserted->affected_rows() > 0) {
    if (auto committed = tx.commit(); !committed)
      return step_failed("put_delivery_receipt commit", committed.error());
    return {};
  }
  const store::PgParam key[] = {store::PgParam::text(receipt.stream_id),
                                store::PgParam::text(receipt.subscriber_key_id), store::PgParam::text(k)};
  auto stored = conn.execute(
      "SELECT chunk_root FROM morvalens.federation_stream_delivery_receipts WHERE stream_id = $1 AND "
      "subscriber_key_id = $2 AND k = $3",
      key);
  if (!stored) return step_failed("put_delivery_receipt conflict re-read", stored.error());
  // DO NOTHING takes no lock on the row it ran into, so another session may delete it before this
  // read. That is reported as a store failure, because there is no root left to compare.
  if (stored->rows() != 1)
    return std::unexpected(
        BlobError::backend("put_delivery_receipt conflict re-read: the conflicting row is gone"));
  auto root = store::pg_read<Bytes>(store::PgRow{&*stored, 0}, 0);
  if (!root)
    return std::unexpected(
        BlobError::backend("put_delivery_receipt conflict re-read: " + root.error().message));
  return compare_stored_receipt_root(*root, receipt);
}

std::expected<std::vector<DeliveryReceipt>, BlobError> list_delivery_receipts_for(
    const store::SqliteBackend& backend, std::string_view stream_id, std::int64_t limit) {
  MORVA_TRY(check_limit(limit));
  // Declared outside the block so that the rows outlive the lock. The connection is released at
  // the closing brace, and signatures are parsed without holding it.
  std::vector<store::DeliveryReceiptRow> rows;
  {
    auto conn = backend.lock();
    auto stmt = conn.db().prepare(store::SQLITE_DELIVERY_RECEIPTS_SQL);
    if (!stmt)
      return std::unexpected(BlobError::backend("list_delivery_receipts_for query: " + stmt.error().message));
    const store::SqliteValue values[] = {std::string(stream_id), limit};
    if (auto b = store::bind_values(*stmt, values); !b)
      return std::unexpected(BlobError::backend("list_delivery_receipts_for query: " + b.error().message));
    auto read = store::sqlite_collect(*stmt, store::sqlite_delivery_receipt_row);
    if (!read)
      return std::unexpected(BlobError::backend("list_delivery_receipts_for query: " + read.error().message));
    rows = std::move(*read);
  }
  std::vector<DeliveryReceipt> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // One unreadable row ends the call with its error instead of being skipped, so a caller never
    // takes a shortened list for the full one.
    auto receipt = receipt_of(stream_id, std::move(row));
    MORVA_TRY(receipt);
    out.push_back(std::move(*receipt));
  }
  return out;
}

std::expected<std::vector<DeliveryReceipt>, BlobError> list_delivery_receipts_for(
    const store::PostgresBackend& backend, std::string_view stream_id, std::int64_t limit) {
  MORVA_TRY(check_limit(limit));
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  const store::PgParam params[] = {store::PgParam::text(stream_id),
                                   store::PgParam::text(std::to_string(limit))};
  // Within a stream, k and the subscriber together are unique, so this order is total and LIMIT
  // cuts at the same place each time. If two subscribers acknowledged chunk 0 and one chunk 1, a
  // limit of 2 returns both receipts for chunk 0.
  auto result = (*pooled)->execute(
      "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM "
      "morvalens.federation_stream_delivery_receipts "
      "WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id ASC LIMIT $2",
      params);
  if (!result)
    return std::unexpected(BlobError::backend("list_delivery_receipts_for query: " + result.error().message));
  std::vector<DeliveryReceipt> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int i = 0; i < result->rows(); ++i) {
    // Only a pointer to the result and an index, so it is valid just as long as the result is.
    const store::PgRow row{&*result, i};
    store::DeliveryReceiptRow stored;
    auto subscriber = store::pg_blob_get_string(row, "subscriber_key_id");
    MORVA_TRY(subscriber);
    auto epoch = store::pg_blob_get_i64(row, "epoch");
    MORVA_TRY(epoch);
    auto k = store::pg_blob_get_i64(row, "k");
    MORVA_TRY(k);
    auto root = store::pg_blob_get_bytes(row, "chunk_root");
    MORVA_TRY(root);
    auto signature = store::pg_blob_get_bytes(row, "signature_blob");
    MORVA_TRY(signature);
    // Filled by position: subscriber, epoch, k, root, signature. Epoch and k have the same type,
    // so swapping them would still compile and would mislabel every receipt.
    stored = {std::move(*subscriber), *epoch, *k, std::move(*root), std::move(*signature)};
    // Goes through the same conversion as the SQLite rows, so both backends refuse negative
    // numbers and malformed roots alike.
    auto receipt = receipt_of(stream_id, std::move(stored));
    MORVA_TRY(receipt);
    out.push_back(std::move(*receipt));
  }
  return out;
}

}  // namespace morva::persist::engine::blobs
