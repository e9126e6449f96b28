// Stream proofs: the chunk hashes of the backend, then the shared tree.
#include "persist/engine/blobs/stream_proofs.hpp"

#include "base/try.hpp"
#include "persist/store/blobs/blob_holders.hpp"

#include <vector>

namespace morva::persist::engine::blobs {
namespace {

using records::BlobError;
using Hashes = std::expected<std::vector<verify::Hash32>, BlobError>;

// The two load overloads hide how each backend is reached, so the templates below are written once
// and the backend's type picks the overload at compile time.
Hashes load(const store::SqliteBackend& backend, std::string_view stream_id) {
  return store::sqlite_load_stream_chunk_hashes(backend, stream_id);
}

// The pooled connection is a local of this function, so it is held for the query only and not
// while the proof is computed. A pool failure becomes a Backend error with the pool's own text.
Hashes load(const store::PostgresBackend& backend, std::string_view stream_id) {
  auto pooled = backend.pool_get();
  if (!pooled) return std::unexpected(BlobError::backend(pooled.error().message()));
  return store::stream_chunk_hashes(**pooled, stream_id);
}

// Loads the hashes of the whole stream, since load takes no size limit: a proof for leaf 2 in a
// tree of 4 over a stream of 10 chunks still reads all 10. Cost follows the stream's length, not
// tree_size.
template <class Backend>
std::expected<std::optional<verify::MerkleProof>, BlobError> inclusion(const Backend& backend,
                                                                       std::string_view stream_id,
                                                                       std::uint64_t leaf_index,
                                                                       std::uint64_t tree_size) {
  auto hashes = load(backend, stream_id);
  MORVA_TRY(hashes);
  // An empty optional passes through as a value. Only a failed load or a failed proof reaches the
  // caller as an error.
  return records::stream_inclusion_proof(*hashes, leaf_index, tree_size);
}

// Both tree sizes are served from one loaded list, so an append that lands during the call cannot
// make the two trees disagree about their shared chunks.
template <class Backend>
std::expected<std::optional<verify::ConsistencyProof>, BlobError> consistency(const Backend& backend,
                                                                              std::string_view stream_id,
                                                                              std::uint64_t from_size,
                                                                              std::uint64_t to_size) {
  auto hashes = load(backend, stream_id);
  MORVA_TRY(hashes);
  // The sizes are first looked at here, after the load. A bad range therefore still costs a full
  // read, and a load error is reported ahead of it.
  return records::stream_consistency_proof(*hashes, from_size, to_size);
}

}  // namespace

std::expected<std::optional<verify::MerkleProof>, BlobError> stream_inclusion_proof(
    const store::SqliteBackend& backend, std::string_view stream_id, std::uint64_t leaf_index,
    std::uint64_t tree_size) {
  return inclusion(backend, stream_id, leaf_index, tree_size);
}
std::expected<std::optional<verify::MerkleProof>, BlobError> stream_inclusion_proof(
    const store::PostgresBackend& backend, std::string_view stream_id, std::uint64_t leaf_index,
    std::uint64_t tree_size) {
  return inclusion(backend, stream_id, leaf_index, tree_size);
}

std::expected<std::optional<verify::ConsistencyProof>, BlobError> stream_consistency_proof(
    const store::SqliteBackend& backend, std::string_view stream_id, std::uint64_t from_size,
    std::uint64_t to_size) {
  return consistency(backend, stream_id, from_size, to_size);
}
std::expected<std::optional<verify::ConsistencyProof>, BlobError> stream_consistency_proof(
    const store::PostgresBackend& backend, std::string_view stream_id, std::uint64_t from_size,
    std::uint64_t to_size) {
  return consistency(backend, stream_id, from_size, to_size);
}

}  // namespace morva::persist::engine::blobs
