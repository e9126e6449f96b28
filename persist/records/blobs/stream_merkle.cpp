// Stream trees, proofs, root check, stored signature forms and receipt signing bytes. Each call
// rebuilds its tree from the hashes it is given (linear in the tree size, by design: nothing is
// kept between calls).
#include "persist/records/blobs/stream_merkle.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

// Answers questions about a stream's log by loading the first N chunk hashes, in the order given,
// into a tree and asking that tree for a root or a proof. The size is compared with the number of
// hashes before loading, because the shared loader indexes without a check of its own. A size that
// is too large comes back as InvalidArgument or as an empty optional, while a failure inside the
// tree or in stored bytes comes back as Backend. The other functions convert signatures, witness
// lists, roots and receipts to or from bytes and share no state with the trees.
template struct morva::json::Codecs<std::vector<morva::verify::WitnessSignature>>;

namespace morva::persist::records {
namespace {

constexpr std::string_view LOG_ID_PREFIX = "stream:";

// Precondition: size <= hashes.size(), which the callers establish first. On a failed append the
// tree is left partly filled, so a caller must drop it and pass the error on.
std::expected<void, BlobError> fill(StreamTree& tree, std::span<const verify::Hash32> hashes,
                                    std::uint64_t size) {
  for (std::uint64_t i = 0; i < size; ++i) {
    auto appended = tree.append(verify::StreamLeaf{hashes[i]});
    if (!appended)
      return std::unexpected(BlobError::backend("stream-sth append leaf: " + appended.error().message()));
  }
  return {};
}

// Shifting by 0, 8, 16 and 24 puts the low byte first whatever the host's byte order: 5 becomes 05
// 00 00 00.
void append_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64_le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length in front fixes where one text ends and the next begins, so "ab" + "c" and "a" + "bc"
// give different bytes.
void append_sized_text(Bytes& out, std::string_view text) {
  const std::uint64_t len = text.size();
  // A plain cast would wrap 4294967296 to 0; the length is held at the largest u32 instead.
  append_u32_le(out, len >= 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(len));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::expected<std::unique_ptr<StreamTree>, BlobError> stream_merkle_tree(
    std::span<const verify::Hash32> chunk_hashes, std::uint64_t tree_size) {
  if (tree_size > chunk_hashes.size())
    return std::unexpected(BlobError::invalid_argument("stream tree of " + std::to_string(tree_size) +
                                                       " leaves over " + std::to_string(chunk_hashes.size()) +
                                                       " chunk hashes"));
  auto tree = std::make_unique<StreamTree>();
  MORVA_TRY(fill(*tree, chunk_hashes, tree_size));
  return tree;
}

std::expected<std::optional<verify::MerkleProof>, BlobError> stream_inclusion_proof(
    std::span<const verify::Hash32> chunk_hashes, std::uint64_t leaf_index, std::uint64_t tree_size) {
  // The second test also covers an empty tree, where index 0 >= size 0. Hashes beyond tree_size
  // are ignored, so a proof can be made for an earlier size of the stream.
  if (chunk_hashes.size() < tree_size || leaf_index >= tree_size) return std::nullopt;
  StreamTree tree;
  MORVA_TRY(fill(tree, chunk_hashes, tree_size));
  auto proof = tree.inclusion_proof(leaf_index);
  if (!proof)
    return std::unexpected(BlobError::backend("stream inclusion_proof: " + proof.error().message()));
  return std::move(*proof);
}

std::expected<std::optional<verify::ConsistencyProof>, BlobError> stream_consistency_proof(
    std::span<const verify::Hash32> chunk_hashes, std::uint64_t from_size, std::uint64_t to_size) {
  // Only the hash count is tested here. The tree judges from_size against to_size, and its refusal
  // is returned as Backend.
  if (chunk_hashes.size() < to_size) return std::nullopt;
  StreamTree tree;
  MORVA_TRY(fill(tree, chunk_hashes, to_size));
  auto proof = tree.consistency_proof(from_size, to_size);
  if (!proof)
    return std::unexpected(BlobError::backend("stream consistency_proof: " + proof.error().message()));
  return std::move(*proof);
}

std::expected<std::string, BlobError> stream_id_from_log_id(std::string_view log_id) {
  if (!log_id.starts_with(LOG_ID_PREFIX))
    return std::unexpected(BlobError::invalid_argument("put_stream_sth: log_id " + text::debug_str(log_id) +
                                                       " is not a stream log (expected `stream:<id>`)"));
  // The prefix already matched, so equal length means that nothing follows the colon.
  if (log_id.size() == LOG_ID_PREFIX.size())
    return std::unexpected(BlobError::invalid_argument("put_stream_sth: empty stream_id in log_id"));
  return std::string(log_id.substr(LOG_ID_PREFIX.size()));
}

std::expected<void, BlobError> verify_sth_root_against_chunks(const verify::SignedTreeHead& head,
                                                              std::span<const verify::Hash32> chunk_hashes) {
  if (head.tree_size > chunk_hashes.size())
    return std::unexpected(BlobError::invalid_argument(
        "put_stream_sth: STH claims tree_size " + std::to_string(head.tree_size) +
        " but persist holds only " + std::to_string(chunk_hashes.size()) + " chunks for the stream"));
  StreamTree tree;
  MORVA_TRY(fill(tree, chunk_hashes, head.tree_size));
  auto root = tree.root();
  if (!root) return std::unexpected(BlobError::backend("stream-sth root: " + root.error().message()));
  // Equal roots mean the head commits to the same hashes in the same order. Chunks stored after
  // head.tree_size play no part.
  if (*root == head.root_hash) return {};
  return std::unexpected(BlobError::invalid_argument("put_stream_sth: root mismatch — STH claims " +
                                                     hex_encode(head.root_hash) + " but persist's " +
                                                     std::to_string(head.tree_size) + " chunks reproduce " +
                                                     hex_encode(*root) + " (anti-equivocation gate)"));
}

Bytes serialize_sth_signature(const crypto::HybridSignature& signature) {
  return to_bytes(json::write_compact(signature));
}

std::expected<crypto::HybridSignature, BlobError> deserialize_sth_signature(ByteView stored) {
  auto signature = json::read_bytes<crypto::HybridSignature>(stored);
  if (!signature)
    return std::unexpected(
        BlobError::backend("stream-sth signature deserialize: " + signature.error().text()));
  return std::move(*signature);
}

Bytes serialize_sth_witness_signatures(std::span<const verify::WitnessSignature> witnesses) {
  // The span is copied into a vector because the vector is the type whose JSON codec is
  // instantiated above. An empty list is stored as [].
  return to_bytes(
      json::write_compact(std::vector<verify::WitnessSignature>(witnesses.begin(), witnesses.end())));
}

std::expected<std::vector<verify::WitnessSignature>, BlobError> deserialize_sth_witness_signatures(
    ByteView stored) {
  auto witnesses = json::read_bytes<std::vector<verify::WitnessSignature>>(stored);
  if (!witnesses)
    return std::unexpected(
        BlobError::backend("stream-sth witness sigs deserialize: " + witnesses.error().text()));
  return std::move(*witnesses);
}

std::expected<verify::Hash32, BlobError> sth_root_from_column(ByteView stored) {
  // This check also keeps the copy below inside the 32-byte array.
  if (stored.size() != 32)
    return std::unexpected(BlobError::backend("stream-sth root_hash column expected 32 bytes, got " +
                                              std::to_string(stored.size())));
  verify::Hash32 root{};
  std::copy(stored.begin(), stored.end(), root.begin());
  return root;
}

// Signer and verifier must build identical bytes, so a change to the order or width of a part
// invalidates signatures made over the old layout.
Bytes receipt_signing_bytes(const DeliveryReceipt& receipt) {
  Bytes out(RECEIPT_DOMAIN_TAG.begin(), RECEIPT_DOMAIN_TAG.end());
  // 81 = 25 (tag) + 4 + 4 (lengths) + 8 (epoch) + 32 (root) + 8 (k). It affects allocation alone,
  // not the result.
  out.reserve(81 + receipt.subscriber_key_id.size() + receipt.stream_id.size());
  append_sized_text(out, receipt.subscriber_key_id);
  append_sized_text(out, receipt.stream_id);
  append_u64_le(out, receipt.epoch);
  out.insert(out.end(), receipt.chunk_root.begin(), receipt.chunk_root.end());
  append_u64_le(out, receipt.k);
  return out;
}

}  // namespace morva::persist::records
