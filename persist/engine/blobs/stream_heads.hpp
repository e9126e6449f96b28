// Producer-signed tree heads of a stream's log: admitted only when the engine's own chunks
// reproduce the claimed root, the producer's hybrid signature (both halves) verifies against its
// registered key, and the producer is the stream's own; and the stored head of the largest size.
//
// Invariants: nothing is written before every check passed. A second head for the same stream and
// size is accepted only with the same root (the first row stays); another root is equivocation.
// The signing bytes carry no domain tag: producers and witnesses outside the engine sign them
// (morva-verify-core/transparency.hpp). A head keeps its exact time on both backends (Postgres
// stores the nanoseconds of its second beside the TIMESTAMPTZ).
#pragma once

#include "morva-verify-core/transparency.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::engine::blobs {

// InvalidArgument: the log id refusals, "put_stream_sth: STH claims tree_size {} but persist
// holds only {} chunks for the stream", the root mismatch, "put_stream_sth: producer signature
// verification failed for key_id={}: {}", "put_stream_sth: tree_size exceeds i64 — ...", the
// foreign-producer refusal, "put_stream_sth: equivocation — an STH at stream={} tree_size={}
// already exists with a different root". Backend: the chunk load, serialisation, "put_stream_sth
// tx: {}", "put_stream_sth producer: {}", "put_stream_sth insert: {}", "put_stream_sth commit: {}",
// "put_stream_sth conflict re-read: {}".
[[nodiscard]] std::expected<void, records::BlobError> put_stream_sth(const store::SqliteBackend& backend,
                                                                     const verify::SignedTreeHead& head,
                                                                     std::string_view producer_key_id);
[[nodiscard]] std::expected<void, records::BlobError> put_stream_sth(const store::PostgresBackend& backend,
                                                                     const verify::SignedTreeHead& head,
                                                                     std::string_view producer_key_id);

// The head of the largest tree size, its log id "stream:" + `stream_id`; none without heads.
// Backend: "latest_stream_sth query: {}" (SQLite) / "latest_stream_sth select: {}" (Postgres),
// "latest_stream_sth: negative tree_size", the stored root length, the signature and witness
// readers, "latest_stream_sth: signed_at_nanos {} is out of range".
[[nodiscard]] std::expected<std::optional<verify::SignedTreeHead>, records::BlobError> latest_stream_sth(
    const store::SqliteBackend& backend, std::string_view stream_id);
[[nodiscard]] std::expected<std::optional<verify::SignedTreeHead>, records::BlobError> latest_stream_sth(
    const store::PostgresBackend& backend, std::string_view stream_id);

}  // namespace morva::persist::engine::blobs
