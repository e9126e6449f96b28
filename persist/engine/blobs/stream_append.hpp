// One chunk appended to a live stream: the chunk's blob row and its row of the stream's chunk
// index (stream, seq, digest, epoch, size) in one transaction; returns the chunk's SHA-256.
//
// Invariants: a stream only grows at its end: `seq` must be above every seq the stream holds, so
// the leaves under a published tree head never move. Only the stream's producer appends (the
// first append binds it, stream_producers.hpp). At most `epoch_cap` chunks per (stream, epoch).
// A refused or failed append writes nothing.
// Not here: the base64 decoding (the Python method).
#pragma once

#include "base/bytes.hpp"
#include "persist/records/blobs/blob_upload.hpp"    // BlobAddress
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace morva::persist::engine::blobs {

inline constexpr std::uint64_t MAX_CHUNKS_PER_EPOCH = 16'777'216;  // 2^24: the stream nonce counter's room

struct ChunkAppend {
  std::string stream_id;  // used as given
  std::uint64_t seq = 0;
  Bytes bytes;
  std::uint64_t epoch = 0;
  std::string producer_key_id;
  std::uint64_t epoch_cap = MAX_CHUNKS_PER_EPOCH;
};

// InvalidArgument: the inline cap (InlineSizeExceeded), "put_blob_chunk: seq exceeds i64 — ...",
// "put_blob_chunk: epoch exceeds i64 — ...", "put_blob_chunk: producer_key_id is empty", the
// foreign-producer refusal, "stream {} seq {} already exists", "stream {} seq {} is below its
// last seq {}: a stream grows only at its end", the per-epoch cap. Backend: SQLite
// "put_blob_chunk tx: {}"; Postgres the pool's text, "begin tx: {}", "put_blob_chunk blob insert:
// {}", "put_blob_chunk producer: {}", "put_blob_chunk last seq: {}", "put_blob_chunk epoch count:
// {}", "put_blob_chunk index insert: {}", "put_blob_chunk commit: {}".
[[nodiscard]] std::expected<records::BlobAddress, records::BlobError> put_blob_chunk(
    const store::SqliteBackend& backend, ChunkAppend append);
[[nodiscard]] std::expected<records::BlobAddress, records::BlobError> put_blob_chunk(
    const store::PostgresBackend& backend, ChunkAppend append);

}  // namespace morva::persist::engine::blobs
