// Reading content-addressed blobs back: the whole body as JSON text, a presence test, and an
// inclusive byte range (chunked blobs assembled from the chunks the range touches, external blobs
// answered with their reference). Every read that finds the row counts as one access of it.
//
// Invariants: a range is clamped to the row's stored size before any buffer exists; the output of
// a chunked range is reserved once, for the covering chunks the store holds inline at their
// entry's size, so a manifest's claimed sizes never decide an allocation; every fetched chunk is
// checked against its digest and size before any of its bytes is copied. A miss changes nothing;
// nothing here writes a body or creates or removes a row.
// Not here: the row reads and bumps of the store (store/blobs/blob_rows), the Python methods.
#pragma once

#include "base/bytes.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/blobs/blob_upload.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace morva::persist::engine::blobreads {

template <class T>
using BlobResult = std::expected<T, records::BlobError>;

using records::BlobAddress;

// The body JSON text of the row ({"inline":..} / {"external":..} / {"chunk_dag":..}); none
// without a row.
[[nodiscard]] BlobResult<std::optional<std::string>> get_blob_json(const BackendDispatch& backend,
                                                                   const BlobAddress& sha256);

// Whether a row exists; a hit is counted. Backend "has_blob: {}" (SQLite), "has_blob query: {}"
// or the pool's text (Postgres).
[[nodiscard]] BlobResult<bool> has_blob_json(const BackendDispatch& backend, const BlobAddress& sha256);

// An external blob's answer: where to fetch the clamped range from.
struct ExternalRange {
  std::string uri;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_inclusive = 0;
  bool operator==(const ExternalRange&) const = default;
};

using BlobRange = std::variant<Bytes, ExternalRange>;

// Bytes start..end_inclusive of the blob, the end clamped to its size. InvalidArgument
// "range_start > range_end" before any store access; RangeNotSatisfiable when start is at or past
// the size (the access still counted); for a chunked blob HashMismatch, RangeSpansExternalChunk
// and the Backend texts of a missing, nested or mis-sized covering chunk. None without a row.
[[nodiscard]] BlobResult<std::optional<BlobRange>> get_blob_range(const BackendDispatch& backend,
                                                                  const BlobAddress& sha256,
                                                                  std::uint64_t start,
                                                                  std::uint64_t end_inclusive);

}  // namespace morva::persist::engine::blobreads
