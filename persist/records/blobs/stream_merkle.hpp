// Blob streams as RFC 6962 logs: the tree rebuilt in memory from a stream's chunk hashes
// (ascending seq), inclusion and consistency proofs, the stream id inside a tree head's log id,
// the anti-equivocation root check, the stored forms of tree-head and receipt signatures and of
// witness signatures, a stored root read back, and the bytes a subscriber signs for a receipt.
//
// Invariants: nothing is cached between calls; every call builds its own tree. A stored root or
// chunk hash is exactly 32 bytes.
// Not here: the tree and proof machinery itself (morva-verify-core/transparency.hpp), signature
// checks of tree heads, receipts and witness cosignatures (the stream operations verify them
// against directory keys), storage.
#pragma once

#include "base/bytes.hpp"
#include "morva-verify-core/transparency.hpp"
#include "persist/records/blobs/blob_error.hpp"
#include "persist/records/blobs/delivery_receipt.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

using StreamTree = verify::MerkleTree<verify::StreamLeaf>;

// The tree over the first `tree_size` chunk hashes; `tree_size` must not exceed their count
// (InvalidArgument otherwise).
[[nodiscard]] std::expected<std::unique_ptr<StreamTree>, BlobError> stream_merkle_tree(
    std::span<const verify::Hash32> chunk_hashes, std::uint64_t tree_size);

// None when fewer than `tree_size` hashes are given or `leaf_index` >= `tree_size`.
[[nodiscard]] std::expected<std::optional<verify::MerkleProof>, BlobError> stream_inclusion_proof(
    std::span<const verify::Hash32> chunk_hashes, std::uint64_t leaf_index, std::uint64_t tree_size);

// None when fewer than `to_size` hashes are given; Backend unless 1 <= from_size <= to_size.
[[nodiscard]] std::expected<std::optional<verify::ConsistencyProof>, BlobError> stream_consistency_proof(
    std::span<const verify::Hash32> chunk_hashes, std::uint64_t from_size, std::uint64_t to_size);

// "stream:<id>" -> "<id>" (which may hold colons); InvalidArgument otherwise or when empty.
[[nodiscard]] std::expected<std::string, BlobError> stream_id_from_log_id(std::string_view log_id);

// The head's root must be the root of the first tree_size stored chunk hashes (32 zero bytes for
// size 0); a size above the stored count is refused before any hashing.
[[nodiscard]] std::expected<void, BlobError> verify_sth_root_against_chunks(
    const verify::SignedTreeHead& head, std::span<const verify::Hash32> chunk_hashes);

// Stored forms (column `signature_blob` and the witness list): compact JSON text as bytes.
[[nodiscard]] Bytes serialize_sth_signature(const crypto::HybridSignature& signature);
[[nodiscard]] std::expected<crypto::HybridSignature, BlobError> deserialize_sth_signature(ByteView stored);
[[nodiscard]] Bytes serialize_sth_witness_signatures(std::span<const verify::WitnessSignature> witnesses);
[[nodiscard]] std::expected<std::vector<verify::WitnessSignature>, BlobError>
deserialize_sth_witness_signatures(ByteView stored);

// A stored root_hash / chunk_root / chunk_sha; Backend unless exactly 32 bytes.
[[nodiscard]] std::expected<verify::Hash32, BlobError> sth_root_from_column(ByteView stored);

// The 25-byte domain tag of version 1 receipts.
inline constexpr std::string_view RECEIPT_DOMAIN_TAG = "morva/stream-receipt/v1.0";
static_assert(RECEIPT_DOMAIN_TAG.size() == 25);

// Tag, u32 LE length + subscriber_key_id, u32 LE length + stream_id (lengths saturate at
// 4294967295), u64 LE epoch, the 32-byte chunk_root, u64 LE k: 81 bytes plus the two texts.
[[nodiscard]] Bytes receipt_signing_bytes(const DeliveryReceipt& receipt);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<std::vector<morva::verify::WitnessSignature>>;
