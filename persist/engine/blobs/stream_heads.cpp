// Stream tree heads: the gate (root, signature, size) shared by both backends, then each
// backend's write and its conflict re-read.
#include "persist/engine/blobs/stream_heads.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/blobs/stream_producers.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/store/blobs/blob_holders.hpp"  // stream chunk hashes
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace morva::persist::engine::blobs {
namespace {

using records::BlobError;
using verify::SignedTreeHead;

// The checks after the chunk load, in order: root, producer signature, size.
std::expected<void, BlobError> head_gate(const federation::FederationDirectory& directory,
                                         const SignedTreeHead& head, std::span<const verify::Hash32> hashes,
                                         std::string_view producer_key_id, bool postgres) {
  // `hashes` covers the whole stream, while the head may cover fewer leaves. Running this first
  // means that a head whose root does not match the stored chunks costs no key lookup.
  if (auto root = records::verify_sth_root_against_chunks(head, hashes); !root) return root;
  const std::string classical = base64_encode(head.signature.classical.signature);
  std::optional<std::string> pqc;
  // A classical-only signature is passed on with the second half absent, not as an empty string,
  // and the Strict policy judges it as such.
  if (head.signature.mode != crypto::SignatureMode::ClassicalOnly)
    pqc = base64_encode(head.signature.pqc.signature);
  const Bytes signed_bytes = verify::stream_sth_preimage(head);
  // The view points into `pqc`, which therefore has to outlive the verification call.
  std::optional<std::string_view> pqc_view;
  if (pqc) pqc_view = *pqc;
  // The backend itself serves as the key directory. The time handed over is the current one, not
  // the head's own timestamp.
  auto verified =
      federation::verify_hybrid_via_directory(directory, signed_bytes, producer_key_id, classical, pqc_view,
                                              records::policy::Strict{}, std::nullopt, Timestamp::now());
  if (!verified) {
    // A failed key lookup is the store's failure, not a fault of the head: the caller may retry.
    if (verified.error().lookup)
      return std::unexpected(
          BlobError::backend(fmt::format("put_stream_sth: producer key lookup for key_id={}: {}",
                                         producer_key_id, verified.error().error.message())));
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_stream_sth: producer signature verification failed for key_id={}: {}",
                    producer_key_id, verified.error().error.message())));
  }
  // Both overloads write tree_size to a signed column, and the SQLite one casts it.
  // 9223372036854775808 would become negative there, a value that assemble refuses when the head
  // is read back.
  if (head.tree_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("put_stream_sth: tree_size exceeds i64 — federation_stream_sth.tree_size is {}",
                    postgres ? "BIGINT" : "INTEGER")));
  }
  return {};
}

// Uses the same text builder as a refused append, with the action changed to publishing heads.
BlobError foreign(std::string_view stream_id, std::string_view owner, std::string_view producer_key_id) {
  return BlobError::invalid_argument(
      foreign_producer_text(stream_id, owner, producer_key_id, "publish its heads"));
}

// Same root: an idempotent repeat; another: equivocation.
std::expected<void, BlobError> compare_stored_head_root(ByteView stored, const SignedTreeHead& head,
                                                        std::string_view stream_id) {
  // The length is compared first because std::equal reads as many bytes from the head's root as
  // the stored value has. A longer stored value would run past the array, and a shorter one that
  // matches as a prefix would pass as equal. A stored root of the wrong length counts as a
  // different root.
  if (stored.size() == head.root_hash.size() &&
      std::equal(stored.begin(), stored.end(), head.root_hash.begin()))
    return {};
  return std::unexpected(BlobError::invalid_argument(fmt::format(
      "put_stream_sth: equivocation — an STH at stream={} tree_size={} already exists with a different root",
      stream_id, head.tree_size)));
}

// The serialized witness list is bytes, but both backends bind it as text.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Turns stored columns back into a head, for both backends. The put strips the "stream:" prefix
// from the log id and stores the rest, so it is put back here: "stream:s" is stored under "s" and
// read as "stream:s" again.
std::expected<SignedTreeHead, BlobError> assemble(std::string_view stream_id, std::int64_t tree_size,
                                                  ByteView root, Timestamp signed_at, ByteView signature_blob,
                                                  ByteView witnesses) {
  // Checked before the cast to unsigned, which would turn -1 into 18446744073709551615.
  if (tree_size < 0) return std::unexpected(BlobError::backend("latest_stream_sth: negative tree_size"));
  auto root_hash = records::sth_root_from_column(root);
  MORVA_TRY(root_hash);
  auto signature = records::deserialize_sth_signature(signature_blob);
  MORVA_TRY(signature);
  auto witness_list = records::deserialize_sth_witness_signatures(witnesses);
  MORVA_TRY(witness_list);
  return SignedTreeHead{"stream:" + std::string(stream_id),
                        static_cast<std::uint64_t>(tree_size),
                        *root_hash,
                        signed_at,
                        std::move(*signature),
                        std::move(*witness_list)};
}

}  // namespace

// Loads and checks first, then takes the lock, binds the producer and inserts, all in one
// transaction. Chunks appended between the load and the lock do no harm: a stream grows only at
// its end, so the leaves this head covers stay where they are.
std::expected<void, BlobError> put_stream_sth(const store::SqliteBackend& backend, const SignedTreeHead& head,
                                              std::string_view producer_key_id) {
  auto stream_id = records::stream_id_from_log_id(head.log_id);
  MORVA_TRY(stream_id);
  auto hashes = store::sqlite_load_stream_chunk_hashes(backend, *stream_id);
  MORVA_TRY(hashes);
  // The gate has to pass before the producer is bound below. Otherwise a head with a bad signature
  // could claim a stream that has no owner yet.
  if (auto passed = head_gate(backend, head, *hashes, producer_key_id, false); !passed) return passed;
  const Bytes signature = records::serialize_sth_signature(head.signature);
  const std::string witnesses = text_of(records::serialize_sth_witness_signatures(head.witness_signatures));
  const std::string now = store::sqlite_time_text(Timestamp::now());

  // Taken after the gate, so other users of the connection do not wait for the signature check.
  // The load and the gate receive the backend itself, not this connection.
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  store::SqliteTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return step_failed("put_stream_sth tx", begun.error());
  auto owner = sqlite_bind_stream_producer(db, *stream_id, producer_key_id, now);
  if (!owner) return step_failed("put_stream_sth producer", owner.error());
  // The binding step returns whoever owns the stream, which is this producer if the stream had no
  // owner. Any other owner ends the put here, before a head is written.
  if (*owner != producer_key_id) return std::unexpected(foreign(*stream_id, *owner, producer_key_id));
  {
    // The enclosing block destroys the statement before the commit or the re-read runs. The epoch
    // column is written as 0 for every head, as in the Postgres overload.
    auto stmt = db.prepare(
        "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, "
        "producer_key_id, "
        "signature_blob, witness_signatures) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (stream_id, "
        "tree_size) DO NOTHING");
    if (!stmt) return step_failed("put_stream_sth insert", stmt.error());
    const store::SqliteValue values[] = {*stream_id,
                                         static_cast<std::int64_t>(head.tree_size),
                                         Bytes(head.root_hash.begin(), head.root_hash.end()),
                                         store::sqlite_time_text(head.timestamp),
                                         std::string(producer_key_id),
                                         signature,
                                         witnesses};
    if (auto b = store::bind_values(*stmt, values); !b)
      return step_failed("put_stream_sth insert", b.error());
    if (auto done = stmt->step(); !done) return step_failed("put_stream_sth insert", done.error());
  }
  // A change count above 0 means that the head is new. At 0 a head of this size is already stored,
  // and its root decides between an idempotent repeat and equivocation.
  if (db.changes() > 0) {
    if (auto committed = tx.commit(); !committed)
      return step_failed("put_stream_sth commit", committed.error());
    return {};
  }
  // Still inside the transaction and under the lock, so the row that caused the conflict is the
  // one read here.
  auto stored = store::sqlite_query_sth_root_at(db, *stream_id, static_cast<std::int64_t>(head.tree_size));
  if (!stored) return step_failed("put_stream_sth conflict re-read", stored.error());
  // Nothing was written on this path; the guard rolls the transaction back (the binding existed).
  return compare_stored_head_root(*stored, head, *stream_id);
}

// Opens no PgTransaction: the head is a single INSERT that counts as stored once it has run, which
// is why success returns without a commit. Loading the hashes, binding, inserting and re-reading
// share one pooled connection.
std::expected<void, BlobError> put_stream_sth(const store::PostgresBackend& backend,
                                              const SignedTreeHead& head, std::string_view producer_key_id) {
  auto stream_id = records::stream_id_from_log_id(head.log_id);
  MORVA_TRY(stream_id);
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  store::PgConn& conn = **pooled;
  auto hashes = store::stream_chunk_hashes(conn, *stream_id);
  MORVA_TRY(hashes);
  // As in the SQLite overload, the gate comes before the binding, so an unverified head cannot
  // make its sender the stream's owner.
  if (auto passed = head_gate(backend, head, *hashes, producer_key_id, true); !passed) return passed;
  const Bytes signature = records::serialize_sth_signature(head.signature);
  const std::string witnesses = text_of(records::serialize_sth_witness_signatures(head.witness_signatures));
  auto owner = pg_bind_stream_producer(conn, *stream_id, producer_key_id);
  if (!owner) return step_failed("put_stream_sth producer", owner.error());
  if (*owner != producer_key_id) return std::unexpected(foreign(*stream_id, *owner, producer_key_id));
  // The column keeps microseconds; the whole second's nanoseconds go beside it, and the column
  // gets the time cut (not rounded) to the microsecond so its second is the head's.
  const Timestamp micros = Timestamp::from_unix_micros(head.timestamp.unix_micros());
  // For a head signed at 1700000000.123456789, signed_at gets .123456 and signed_at_nanos gets
  // 123456789. latest_stream_sth puts the two together again and refuses a pair that does not
  // match, so both have to come from the same timestamp.
  const store::PgParam values[] = {store::PgParam::text(*stream_id),
                                   store::PgParam::text(std::to_string(head.tree_size)),
                                   store::PgParam::text("0"),
                                   store::PgParam::bytes(head.root_hash),
                                   store::PgParam::text(store::pg_timestamp_text(micros)),
                                   store::PgParam::text(std::to_string(head.timestamp.subsec_nanos())),
                                   store::PgParam::text(producer_key_id),
                                   store::PgParam::bytes(signature),
                                   store::PgParam::text(witnesses)};
  auto inserted = conn.execute(
      "INSERT INTO morvalens.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, "
      "signed_at_nanos, producer_key_id, signature_blob, witness_signatures) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7, $8, "
      "$9) ON CONFLICT (stream_id, tree_size) DO NOTHING",
      values);
  if (!inserted) return step_failed("put_stream_sth insert", inserted.error());
  // One affected row means a new head. Otherwise the conflict is resolved by comparing roots
  // below.
  if (inserted->affected_rows() > 0) return {};
  const store::PgParam key[] = {store::PgParam::text(*stream_id),
                                store::PgParam::text(std::to_string(head.tree_size))};
  auto stored = conn.execute(
      "SELECT root_hash FROM morvalens.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2", key);
  if (!stored) return step_failed("put_stream_sth conflict re-read", stored.error());
  // The insert and this read are separate statements, so the conflicting row can vanish in
  // between. There is then no root to compare, and the result is a backend error instead of a
  // verdict on the head.
  if (stored->rows() != 1)
    return std::unexpected(
        BlobError::backend("put_stream_sth conflict re-read: the conflicting row is gone"));
  auto root = store::pg_read<Bytes>(store::PgRow{&*stored, 0}, 0);
  if (!root)
    return std::unexpected(BlobError::backend("put_stream_sth conflict re-read: " + root.error().message));
  // The same root under a fresh signature or time also counts as a repeat: the stored head stays
  // as it was and the new signature is dropped.
  return compare_stored_head_root(*root, head, *stream_id);
}

// Returns an empty optional for a stream without heads, and an error when the query fails or the
// stored row cannot be decoded.
std::expected<std::optional<SignedTreeHead>, BlobError> latest_stream_sth(const store::SqliteBackend& backend,
                                                                          std::string_view stream_id) {
  // Declared outside the block so that the lock covers the query alone; decoding the signatures
  // happens after its release.
  std::optional<store::SqliteStreamSth> row;
  {
    auto conn = backend.lock();
    auto read = store::sqlite_query_latest_stream_sth(conn.db(), stream_id);
    if (!read) return std::unexpected(BlobError::backend("latest_stream_sth query: " + read.error().message));
    row = std::move(*read);
  }
  if (!row) return std::nullopt;
  // The SQLite row holds the witness list as text, while the shared decoder takes bytes.
  const Bytes witnesses(row->witness_signatures.begin(), row->witness_signatures.end());
  auto head =
      assemble(stream_id, row->tree_size, row->root_hash, row->signed_at, row->signature_blob, witnesses);
  MORVA_TRY(head);
  return std::move(*head);
}

std::expected<std::optional<SignedTreeHead>, BlobError> latest_stream_sth(
    const store::PostgresBackend& backend, std::string_view stream_id) {
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  const store::PgParam key[] = {store::PgParam::text(stream_id)};
  // Latest means the largest tree size, not the newest signed_at: a head of 3 published after a
  // head of 4 does not replace it.
  auto result = (*pooled)->execute(
      "SELECT tree_size, root_hash, signed_at, signed_at_nanos, signature_blob, witness_signatures FROM "
      "morvalens.federation_stream_sth WHERE stream_id = $1 ORDER BY tree_size DESC LIMIT 1",
      key);
  if (!result)
    return std::unexpected(BlobError::backend("latest_stream_sth select: " + result.error().message));
  // Tells a stream without heads from a failed query, and keeps the reads below off a missing row.
  if (result->rows() == 0) return std::nullopt;
  const store::PgRow row{&*result, 0};
  auto tree_size = store::pg_blob_get_i64(row, "tree_size");
  MORVA_TRY(tree_size);
  auto root = store::pg_blob_get_bytes(row, "root_hash");
  MORVA_TRY(root);
  auto signed_at = store::pg_blob_get_ts(row, "signed_at");
  MORVA_TRY(signed_at);
  auto nanos = store::pg_read<std::optional<std::int64_t>>(row, "signed_at_nanos");
  if (!nanos) return std::unexpected(BlobError::backend(nanos.error().message));
  Timestamp at = *signed_at;
  // Starts as the column's microsecond time, which stands if signed_at_nanos is null.
  if (*nanos) {
    // The stored nanoseconds must be those of the column's own microsecond.
    const std::int64_t n = **nanos;
    // If signed_at ends in .123456, its nanoseconds divided by 1000 give 123456: a stored
    // 123456789 matches, 123457000 does not. The test n >= 0 is needed because division truncates
    // toward zero, so -5 / 1000 would equal microsecond 0. A match also keeps n below one second,
    // so the cast to 32 bits is exact.
    std::optional<Timestamp> exact;
    if (n >= 0 && n / 1000 == static_cast<std::int64_t>(signed_at->subsec_nanos() / 1000))
      exact = Timestamp::from_unix(signed_at->unix_seconds(), static_cast<std::uint32_t>(n));
    // A mismatch is an error, not a fallback to the column's time: the time is part of the signed
    // head, and a changed one would no longer fit the signature.
    if (!exact) {
      return std::unexpected(BlobError::backend(
          fmt::format("federation_stream_sth.signed_at_nanos {} does not belong to signed_at", n)));
    }
    at = *exact;
  }
  auto signature = store::pg_blob_get_bytes(row, "signature_blob");
  MORVA_TRY(signature);
  auto witnesses = store::pg_blob_get_json(row, "witness_signatures");
  MORVA_TRY(witnesses);
  // The column arrives as parsed JSON and is written out again, so that assemble can decode both
  // backends' witnesses from bytes.
  const std::string witness_text = json::write_compact(*witnesses);
  const Bytes witness_bytes(witness_text.begin(), witness_text.end());
  auto head = assemble(stream_id, *tree_size, *root, at, *signature, witness_bytes);
  MORVA_TRY(head);
  return std::move(*head);
}

}  // namespace morva::persist::engine::blobs
