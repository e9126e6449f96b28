// Whole-body reads, presence tests and range reads on both backends. Each read counts the access
// best-effort (store::sqlite_count_blob_access, store::pg_read_counting_access): a count that
// cannot be written never fails the read. Chunk fetches run after the addressed row's read, each
// a blob read of its own.
#include "persist/engine/blobreads/blob_reads.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_blob_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace morva::persist::engine::blobreads {
namespace {

using records::BlobError;
using records::ChunkManifest;
using records::DecodedBlobBody;
namespace body_kind = records::decoded_body;

// Joins the two parts as "label: message". The result is a bare std::unexpected, so a caller can
// return it whatever value type its own BlobResult holds.
std::unexpected<BlobError> backend_error(std::string_view label, std::string_view message) {
  return std::unexpected(BlobError::backend(fmt::format("{}: {}", label, message)));
}

// ---- presence ----

BlobResult<bool> has_blob_on(const store::SqliteBackend& backend, const BlobAddress& sha256) {
  const std::string now = store::sqlite_time_text(Timestamp::now());
  // The connection stays held until the function returns, so the count query and the access bump
  // run under one hold of the lock.
  auto conn = backend.lock();
  auto count = store::sqlite_query_blob_count(conn.db(), sha256);
  if (!count) return backend_error("has_blob", count.error().message);
  // A miss leaves before the bump, so asking for an absent blob writes nothing.
  if (*count == 0) return false;
  store::sqlite_count_blob_access(conn.db(), sha256, now, "has_blob");
  return true;
}

// One UPDATE both counts the access and answers the question: RETURNING gives a row exactly when
// the digest is stored. The SELECT asks the same with the same result shape, so the row test below
// reads either answer alike.
BlobResult<bool> has_blob_on(const store::PostgresBackend& backend, const BlobAddress& sha256) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const store::PgParam params[] = {store::PgParam::bytes(sha256)};
  auto result = store::pg_read_counting_access(
      **conn,
      "UPDATE morvalens.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE "
      "sha256 = $1 RETURNING 1::int4 AS one",
      "SELECT 1::int4 AS one FROM morvalens.federation_blobs WHERE sha256 = $1", params, "has_blob");
  if (!result) return backend_error("has_blob query", result.error().message);
  return result->rows() > 0;
}

// ---- ranges ----

// The row as the range read first sees it.
struct RangeRow {
  std::string storage_kind;
  std::uint64_t size = 0;
  std::optional<std::string> external_ref;
};

// What the addressed row's phase hands on: the finished answer, or a manifest to resolve.
struct RangePhase {
  // Exactly one of the two members is set when a phase goes on to finish, which dereferences
  // manifest_bytes without a check once answer is empty. A new storage kind has to fill one of
  // them.
  std::optional<BlobRange> answer;
  std::optional<Bytes> manifest_bytes;
};

// The last byte the range really takes: for a size of 30, an end of 1,000,000 becomes 29. The size
// must not be zero, because size - 1 would wrap to the largest value and clamp nothing. Callers
// meet this by refusing start >= size first, which also keeps the result at or after start.
std::uint64_t effective_end(std::uint64_t end_inclusive, std::uint64_t size) {
  return std::min(end_inclusive, size - 1);
}

// Whether a chunk row is stored inline with exactly `size` bytes, without counting an access.
BlobResult<bool> stored_inline(const store::SqliteBackend& backend, const BlobAddress& sha,
                               std::uint32_t size) {
  auto conn = backend.lock();
  auto meta = store::sqlite_query_blob_meta(conn.db(), sha);
  if (!meta) return backend_error("get_blob_range", meta.error().message);
  // The presence test comes first because the other two dereference the row. Widening the 32-bit
  // entry size to a signed 64-bit value keeps the comparison exact, and a negative stored size can
  // never match.
  return *meta && (*meta)->storage_kind == "inline" && (*meta)->size_bytes == std::int64_t{size};
}

BlobResult<bool> stored_inline(const store::PostgresBackend& backend, const BlobAddress& sha,
                               std::uint32_t size) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const std::string size_text = std::to_string(size);
  const store::PgParam params[] = {store::PgParam::bytes(sha), store::PgParam::text(size_text)};
  // The same three conditions as the SQLite probe, put into the WHERE clause, so a missing row,
  // another storage kind and a different size all come back as no rows. The size is cast to int8
  // because an entry's unsigned 32-bit size can exceed int4.
  auto found = (*conn)->execute(
      "SELECT 1 FROM morvalens.federation_blobs WHERE sha256 = $1 AND storage_kind = 'inline' AND size_bytes "
      "= "
      "$2::int8",
      params);
  if (!found) return backend_error("get_blob_range chunk probe", found.error().message);
  return found->rows() > 0;
}

// A covering entry of the range: the chunk and the part of it the range takes.
struct Covering {
  // Points into the manifest's chunk list, so the manifest must outlive the Covering. Both local
  // bounds are inclusive offsets within the chunk.
  const records::ChunkRef* entry = nullptr;
  std::uint64_t local_start = 0;
  std::uint64_t local_end = 0;
};

// The entries that overlap start..end, in manifest order; zero-size entries cover nothing and
// the walk stops at the first entry past the end.
std::vector<Covering> covering_entries(const ChunkManifest& manifest, std::uint64_t start,
                                       std::uint64_t end) {
  // With entry sizes 4, 0, 4, 4 and the range 2..5, the first entry spans 0..3 and gives local
  // 2..3, the empty one is skipped, the next spans 4..7 and gives local 0..1, and the last starts
  // at 8, past the end, which stops the walk.
  std::vector<Covering> out;
  std::uint64_t offset = 0;
  for (const records::ChunkRef& entry : manifest.chunks) {
    // Without this skip, an empty first entry would compute 0 + 0 - 1 and wrap, making `last` the
    // largest value and the entry appear to cover everything.
    if (entry.size == 0) continue;
    const std::uint64_t last = offset + entry.size - 1;
    // Entries that finish before the range starts only move the offset forward.
    if (last >= start) {
      if (offset > end) break;
      out.push_back({&entry, start >= offset ? start - offset : 0,
                     end >= last ? std::uint64_t{entry.size} - 1 : end - offset});
    }
    offset = last + 1;
  }
  return out;
}

// The covering chunks fetched in manifest order, each checked against its entry before any of
// its bytes is copied. The output is reserved once, for the covering chunks that are stored
// inline at their entry's size: what the store holds, never what a manifest claims.
template <class Backend>
BlobResult<Bytes> resolve_chunk_range(const Backend& backend, const ChunkManifest& manifest,
                                      std::uint64_t start, std::uint64_t end) {
  const std::vector<Covering> covering = covering_entries(manifest, start, end);
  // A first pass that only probes, to learn how much to reserve. It reports no unsuitable chunk
  // itself: the second pass meets the same entry and picks the precise error.
  std::uint64_t existing = 0;
  for (const Covering& c : covering) {
    auto stored = stored_inline(backend, c.entry->sha, c.entry->size);
    MORVA_TRY(stored);
    if (!*stored) break;  // the walk below fails at this entry
    existing += c.local_end - c.local_start + 1;
  }
  Bytes out;
  // Only a capacity: if the store changes between the probe and the fetch, the checks below still
  // decide the outcome and the insert grows the buffer as needed.
  out.reserve(static_cast<std::size_t>(existing));
  for (const Covering& c : covering) {
    const records::ChunkRef& entry = *c.entry;
    const std::string digest_hex = hex_encode(entry.sha);
    auto fetched = store::get_blob(backend, entry.sha);
    MORVA_TRY(fetched);
    if (!*fetched)
      return std::unexpected(BlobError::backend(
          fmt::format("chunk_dag covering chunk {} is missing from federation_blobs", digest_hex)));
    // Refusing a nested manifest keeps resolution one level deep, so no chain or cycle of
    // manifests can be followed.
    if (std::holds_alternative<body_kind::ChunkDag>(**fetched))
      return std::unexpected(BlobError::backend(
          fmt::format("chunk_dag covering chunk {} is itself a ChunkDag (nested DAG)", digest_hex)));
    if (std::holds_alternative<body_kind::External>(**fetched))
      return std::unexpected(BlobError::range_spans_external_chunk(digest_hex));
    // The alternatives without local bytes have returned above; std::get would throw if one of
    // them reached this line.
    const Bytes& bytes = std::get<body_kind::Inline>(**fetched).bytes;
    // The digest covers the whole chunk, so all of it is hashed even when the range takes a single
    // byte.
    const auto computed = crypto::sha256(bytes);
    if (!std::ranges::equal(computed, entry.sha))
      return std::unexpected(BlobError::hash_mismatch(digest_hex, hex_encode(computed)));
    // Reached only when the bytes match their digest, so a difference here means the manifest
    // states the wrong size. The copy below depends on this check: local_end is less than
    // entry.size, and equal sizes keep both iterators inside the chunk.
    if (bytes.size() != entry.size)
      return std::unexpected(BlobError::backend(fmt::format(
          "chunk_dag chunk {} is {} bytes but manifest size is {}", digest_hex, bytes.size(), entry.size)));
    // The inclusive local_end becomes a half-open bound, hence the + 1: local 2..3 copies from
    // begin + 2 up to begin + 4.
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.local_start),
               bytes.begin() + static_cast<std::ptrdiff_t>(c.local_end + 1));
  }
  return out;
}

// Common end of both backends' range reads: passes on a failure, a miss or a ready answer, and
// otherwise assembles the range from the manifest. It runs after the phase has given up its
// connection, so the chunk reads can each obtain their own.
template <class Backend>
BlobResult<std::optional<BlobRange>> finish(const Backend& backend,
                                            std::expected<std::optional<RangePhase>, BlobError> phase,
                                            std::uint64_t start, std::uint64_t end_inclusive,
                                            std::uint64_t size) {
  MORVA_TRY(phase);
  if (!*phase) return std::nullopt;
  if ((*phase)->answer) return std::move((*phase)->answer);
  auto manifest = store::parse_chunk_manifest(*(*phase)->manifest_bytes);
  MORVA_TRY(manifest);
  auto bytes = resolve_chunk_range(backend, *manifest, start, effective_end(end_inclusive, size));
  MORVA_TRY(bytes);
  return BlobRange(std::move(*bytes));
}

BlobResult<std::optional<BlobRange>> range_on(const store::SqliteBackend& backend, const BlobAddress& sha256,
                                              std::uint64_t start, std::uint64_t end_inclusive) {
  const std::string now = store::sqlite_time_text(Timestamp::now());
  std::uint64_t size = 0;
  // Set inside the phase but returned after it. The inner lambda can only fail with a SqliteError,
  // and returning the refusal as an error there would also skip the commit and the access count
  // that an unsatisfiable range still gets.
  std::optional<BlobError> refusal;
  auto phase = [&]() -> std::expected<std::optional<RangePhase>, BlobError> {
    auto conn = backend.lock();
    store::SqliteDb& db = conn.db();
    // Declared after the connection, so it is destroyed first and any rollback happens while the
    // connection is still held.
    store::SqliteTransaction tx(db);
    auto run = [&]() -> std::expected<std::optional<RangePhase>, store::SqliteError> {
      MORVA_TRY(tx.begin("BEGIN DEFERRED"));  // reads only: reads go on while writes are held
      // The size read here and the bytes read below come from one transaction, so a write in
      // between cannot make the clamped range disagree with the content.
      auto meta = store::sqlite_query_blob_meta(db, sha256);
      MORVA_TRY(meta);
      if (!*meta) return std::optional<RangePhase>{};  // the transaction rolls back unused
      size = (*meta)->size_bytes < 0 ? 0 : static_cast<std::uint64_t>((*meta)->size_bytes);
      RangePhase out;
      // Also catches an empty blob, where even start 0 is refused, and so guarantees the nonzero
      // size that effective_end needs.
      if (start >= size) {
        refusal = BlobError::range_not_satisfiable(start, size);
      } else if ((*meta)->storage_kind == "chunk_dag") {
        // The manifest is read whole: the range addresses the assembled blob, not the manifest's
        // own text.
        auto bytes = store::sqlite_read_blob_bytes_inline(db, sha256);
        MORVA_TRY(bytes);
        out.manifest_bytes = std::move(*bytes);
      } else if ((*meta)->storage_kind == "inline") {
        const std::uint64_t end = effective_end(end_inclusive, size);
        // The read takes a one-based first byte and a length, so the range 0..3 is passed as 1 and
        // 4. Both casts fit, since start and end lie below a size that came from a signed 64-bit
        // column.
        auto bytes = store::sqlite_read_blob_range(db, sha256, static_cast<std::int64_t>(start + 1),
                                                   static_cast<std::int64_t>(end - start + 1));
        MORVA_TRY(bytes);
        out.answer = BlobRange(std::move(*bytes));
      } else {
        // Every remaining kind is answered by reference, with the clamped range and no bytes read.
        // A null external_ref gives an empty uri.
        out.answer = BlobRange(ExternalRange{(*meta)->external_ref.value_or(std::string()), start,
                                             effective_end(end_inclusive, size)});
      }
      MORVA_TRY(tx.commit());
      return std::optional<RangePhase>(std::move(out));
    };
    auto done = run();
    if (!done) return backend_error("get_blob_range", done.error().message);
    // Counted after the read's own transaction, which writes nothing, so a failed count fails
    // nothing.
    if (*done) store::sqlite_count_blob_access(db, sha256, now, "get_blob_range");
    return std::move(*done);
  }();
  // Must come before finish: a refused phase carries neither an answer nor a manifest.
  if (refusal) return std::unexpected(std::move(*refusal));
  return finish(backend, std::move(phase), start, end_inclusive, size);
}

BlobResult<std::optional<BlobRange>> range_on(const store::PostgresBackend& backend,
                                              const BlobAddress& sha256, std::uint64_t start,
                                              std::uint64_t end_inclusive) {
  std::uint64_t size = 0;
  auto phase = [&]() -> std::expected<std::optional<RangePhase>, BlobError> {
    auto conn = backend.pool_get();
    if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
    const store::PgParam key[] = {store::PgParam::bytes(sha256)};
    // The row's columns come back from the counting statement itself, so the access is counted
    // before start is compared with the size, and an unsatisfiable range counts here too.
    auto result = store::pg_read_counting_access(
        **conn,
        "UPDATE morvalens.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() "
        "WHERE sha256 = $1 RETURNING storage_kind, size_bytes, external_ref, media_type",
        "SELECT storage_kind, size_bytes, external_ref, media_type FROM morvalens.federation_blobs WHERE "
        "sha256 = $1",
        key, "get_blob_range");
    if (!result) return backend_error("get_blob_range update+select", result.error().message);
    if (result->rows() == 0) return std::optional<RangePhase>{};
    const store::PgRow row{&*result, 0};
    auto kind = store::pg_read<std::string>(row, "storage_kind");
    if (!kind) return std::unexpected(BlobError::backend(kind.error().message));
    auto stored = store::pg_read<std::int64_t>(row, "size_bytes");
    if (!stored) return std::unexpected(BlobError::backend(stored.error().message));
    // Checked before the cast to unsigned, which would turn -1 into an enormous size and let any
    // range through.
    if (*stored < 0)
      return std::unexpected(BlobError::backend("size_bytes column went negative — schema CHECK violated"));
    size = static_cast<std::uint64_t>(*stored);
    if (start >= size) return std::unexpected(BlobError::range_not_satisfiable(start, size));
    const std::uint64_t end = effective_end(end_inclusive, size);
    RangePhase out;
    if (*kind == "s3" || *kind == "external_url") {
      auto uri = store::pg_read<std::string>(row, "external_ref");
      if (!uri) return std::unexpected(BlobError::backend(uri.error().message));
      out.answer = BlobRange(ExternalRange{std::move(*uri), start, end});
    } else if (*kind == "inline") {
      constexpr std::uint64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
      // The SQL substring takes int4 arguments and counts from one, so start + 1 must fit: the
      // largest start accepted is 2147483646, sent as 2147483647.
      if (start >= I32_MAX) return std::unexpected(BlobError::backend("range_start exceeds i32"));
      const std::uint64_t length = end - start + 1;
      // The limit applies to the clamped length, so a huge requested end on a small blob passes.
      if (length > I32_MAX) return std::unexpected(BlobError::backend("range length exceeds i32"));
      const std::string first = std::to_string(start + 1);
      const std::string count = std::to_string(length);
      const store::PgParam params[] = {store::PgParam::bytes(sha256), store::PgParam::text(first),
                                       store::PgParam::text(count)};
      auto slice = (*conn)->execute(
          "SELECT substring(bytes_inline FROM $2::int4 FOR $3::int4) AS slice FROM "
          "morvalens.federation_blobs "
          "WHERE sha256 = $1",
          params);
      if (!slice) return backend_error("get_blob_range substr", slice.error().message);
      // The slice is a statement of its own, so the row can be gone by now even though the first
      // statement found it; that is reported as an error rather than as a miss.
      if (slice->rows() != 1) return backend_error("get_blob_range substr", "no row");
      auto bytes = store::pg_read<Bytes>(store::PgRow{&*slice, 0}, "slice");
      if (!bytes) return std::unexpected(BlobError::backend(bytes.error().message));
      out.answer = BlobRange(std::move(*bytes));
    } else if (*kind == "chunk_dag") {
      auto fetched =
          (*conn)->execute("SELECT bytes_inline FROM morvalens.federation_blobs WHERE sha256 = $1", key);
      if (!fetched) return backend_error("get_blob_range chunk_dag manifest fetch", fetched.error().message);
      if (fetched->rows() != 1) return backend_error("get_blob_range chunk_dag manifest fetch", "no row");
      auto bytes = store::pg_read<Bytes>(store::PgRow{&*fetched, 0}, "bytes_inline");
      if (!bytes) return std::unexpected(BlobError::backend(bytes.error().message));
      out.manifest_bytes = std::move(*bytes);
    } else {
      // An unrecognised kind fails and names itself in the message, instead of being treated as
      // one of the known forms.
      return backend_error("unknown storage_kind", *kind);
    }
    return std::optional<RangePhase>(std::move(out));
  }();
  return finish(backend, std::move(phase), start, end_inclusive, size);
}

}  // namespace

// A chunked blob comes back as its manifest, not as assembled bytes. The lambda spells out its
// return type because its returns (an error, nullopt and the JSON result) would not deduce to a
// single one.
BlobResult<std::optional<std::string>> get_blob_json(const BackendDispatch& backend,
                                                     const BlobAddress& sha256) {
  return visit_backend(backend, [&](const auto& held) -> BlobResult<std::optional<std::string>> {
    auto body = store::get_blob(held, sha256);
    MORVA_TRY(body);
    if (!*body) return std::nullopt;
    return records::write_blob_body_json(**body);
  });
}

BlobResult<bool> has_blob_json(const BackendDispatch& backend, const BlobAddress& sha256) {
  // The held backend's type selects the has_blob_on overload, so each backend that visit_backend
  // can pass needs one with this signature.
  return visit_backend(backend, [&](const auto& held) { return has_blob_on(held, sha256); });
}

BlobResult<std::optional<BlobRange>> get_blob_range(const BackendDispatch& backend, const BlobAddress& sha256,
                                                    std::uint64_t start, std::uint64_t end_inclusive) {
  // Both backends compute end - start + 1 in unsigned arithmetic and rely on this order, since an
  // inverted range would wrap. As it precedes the lookup, a range of 5..4 on an absent blob gives
  // this error and not an empty result.
  if (start > end_inclusive) return std::unexpected(BlobError::invalid_argument("range_start > range_end"));
  return visit_backend(backend,
                       [&](const auto& held) { return range_on(held, sha256, start, end_inclusive); });
}

}  // namespace morva::persist::engine::blobreads
