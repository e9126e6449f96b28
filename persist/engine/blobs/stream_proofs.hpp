// Inclusion and consistency proofs over a stream's log, rebuilt from its chunk index on every
// call; they read no head row, and their roots are those a head must claim to be stored.
//
// Invariants: read-only. Too few chunks (and an index outside the tree) is none, not an error.
#pragma once

#include "morva-verify-core/transparency.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::engine::blobs {

// The proof of chunk `leaf_index` (counted from 0) in the tree of the first `tree_size` chunks.
[[nodiscard]] std::expected<std::optional<verify::MerkleProof>, records::BlobError> stream_inclusion_proof(
    const store::SqliteBackend& backend, std::string_view stream_id, std::uint64_t leaf_index,
    std::uint64_t tree_size);
[[nodiscard]] std::expected<std::optional<verify::MerkleProof>, records::BlobError> stream_inclusion_proof(
    const store::PostgresBackend& backend, std::string_view stream_id, std::uint64_t leaf_index,
    std::uint64_t tree_size);

// PROOF(from_size, D[to_size]); Backend "stream consistency_proof: {}" unless 1 <= from <= to.
[[nodiscard]] std::expected<std::optional<verify::ConsistencyProof>, records::BlobError>
stream_consistency_proof(const store::SqliteBackend& backend, std::string_view stream_id,
                         std::uint64_t from_size, std::uint64_t to_size);
[[nodiscard]] std::expected<std::optional<verify::ConsistencyProof>, records::BlobError>
stream_consistency_proof(const store::PostgresBackend& backend, std::string_view stream_id,
                         std::uint64_t from_size, std::uint64_t to_size);

}  // namespace morva::persist::engine::blobs
