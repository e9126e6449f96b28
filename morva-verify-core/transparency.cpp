// Transparency logs: the level cache (append, root, proofs), the tree-head signing bytes, the
// RFC 9162 consistency check and the witness check built on it.
//
// The cache keeps at most one node hash per level that is not yet final (the rightmost), so an
// append rewrites only the right edge, and proofs read aligned complete subtrees straight from
// the cache and compute only the nodes of partial ranges.
#include "morva-verify-core/transparency.hpp"

#include "base/json/record.hpp"
#include "base/overloaded.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>

namespace morva::verify {
namespace {

using Levels = std::vector<std::vector<Hash32>>;

// Stands for the root of a log without leaves. root(), subtree_hash and verify_consistency share
// this one value, so a change here changes what all three accept or return for an empty log.
constexpr Hash32 ZERO_HASH{};

// n & (n - 1) clears the lowest set bit, so only a power of two is left with zero: 8 & 7 = 0, but
// 6 & 5 = 4. Zero would pass that test too, hence the separate check.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The largest power of two strictly below n (n >= 2).
std::uint64_t split_point(std::uint64_t n) {
  // The strict comparison makes 7 and 8 both give 4, and 2 give 1. If 8 gave 8, the left part
  // would be as large as the whole and the recursive callers would never end.
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

// Each round repairs the last node of level k from the end of level k - 1. Going from 3 leaves to
// 4 turns [a,b,c],[ab,c],[root] into [a,b,c,d],[ab,cd],[root]: the promoted c is cut off and
// replaced by the hash of c and d.
void append_leaf_hash(Levels& levels, const Hash32& hash) {
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(hash);
  for (std::size_t k = 1;; ++k) {
    const std::size_t count = levels[k - 1].size();
    // A level with one node is the root. Cutting everything above it keeps the rule that
    // levels_.back() holds exactly one hash, which root() and inclusion_proof rely on.
    if (count <= 1) {
      levels.resize(k);
      return;
    }
    // The level is added before the references below are taken, because growing the outer vector
    // may move its elements and leave them dangling.
    if (levels.size() <= k) levels.emplace_back();
    const std::vector<Hash32>& below = levels[k - 1];
    std::vector<Hash32>& level = levels[k];
    if (count % 2 == 0) {
      // The new pair's parent belongs at index count / 2 - 1, so an older node there is dropped
      // first. The min keeps resize from ever padding the level with zero hashes.
      level.resize(std::min(level.size(), count / 2 - 1));
      level.push_back(node_hash(below[count - 2], below[count - 1]));
    } else {
      // The cut matters here too: on the sixth leaf, level 1 stays at 3 nodes but its last one
      // changes, so level 2 shrinks from 2 nodes to 1 before the new copy is pushed.
      level.resize(std::min(level.size(), (count - 1) / 2));
      level.push_back(below[count - 1]);
    }
  }
}

// RFC 6962 MTH over leaves [start, start + size).
Hash32 subtree_hash(const Levels& levels, std::uint64_t start, std::uint64_t size) {
  if (size == 0) return ZERO_HASH;
  // There is no bounds check, so callers must keep start below the leaf count; consistency_proof
  // does this by rejecting `to` above the size.
  if (size == 1) return levels[0][start];
  const std::uint64_t tree_size = levels[0].size();
  if (is_power_of_two(size) && start % size == 0) {
    const auto k = static_cast<std::size_t>(std::countr_zero(size));
    // The range must lie wholly inside the tree, or the cached node would cover fewer leaves than
    // asked for. For start 4 and size 4, k is 2 and the node is levels[2][1].
    if (k < levels.size() && start + size <= tree_size && (start >> k) < levels[k].size()) {
      return levels[k][start >> k];
    }
  }
  // Partial ranges are split until their pieces are cached: start 4, size 3 becomes levels[1][2]
  // and levels[0][6].
  const std::uint64_t s = split_point(size);
  return node_hash(subtree_hash(levels, start, s), subtree_hash(levels, start + s, size - s));
}

// RFC 6962 SUBPROOF(m, D[start : start + n], complete).
void consistency_subproof(const Levels& levels, std::uint64_t m, std::uint64_t start, std::uint64_t n,
                          bool complete, std::vector<Hash32>& out) {
  // `complete` stays true while the range still begins at the old tree's first leaf. Its hash is
  // then the old root, which the verifier already has, so it is left out.
  if (m == n) {
    if (!complete) out.push_back(subtree_hash(levels, start, n));
    return;
  }
  // Here 1 <= m < n holds, so n is at least 2 as split_point needs. For m = 3, n = 7 the output is
  // leaf 2, leaf 3, the hash of leaves 0-1, then that of leaves 4-6: deepest first, the order
  // verify_consistency consumes.
  const std::uint64_t k = split_point(n);
  if (m <= k) {
    consistency_subproof(levels, m, start, k, complete, out);
    out.push_back(subtree_hash(levels, start + k, n - k));
  } else {
    consistency_subproof(levels, m - k, start + k, n - k, false, out);
    out.push_back(subtree_hash(levels, start, k));
  }
}

TransparencyError levels_poisoned() {
  return TransparencyError(TransparencyError::Storage{"levels lock poisoned"});
}

void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Hash32 leaf_hash(ByteView canonical_bytes) {
  Bytes input;
  input.reserve(1 + canonical_bytes.size());
  // Leaves start with 0x00 and inner nodes with 0x01, so 64 bytes of leaf data can never hash like
  // a pair of child hashes.
  input.push_back(0x00);
  input.insert(input.end(), canonical_bytes.begin(), canonical_bytes.end());
  return crypto::sha256(input);
}

Hash32 node_hash(const Hash32& left, const Hash32& right) {
  std::array<std::uint8_t, 65> input{};
  input[0] = 0x01;
  std::copy(left.begin(), left.end(), input.begin() + 1);
  std::copy(right.begin(), right.end(), input.begin() + 33);
  return crypto::sha256(input);
}

std::string TransparencyError::message() const {
  return std::visit(
      Overloaded{
          [](const Storage& e) { return "transparency storage error: " + e.detail; },
          [](const LeafSerialization& e) { return "leaf serialization failed: " + e.detail; },
          [](const IndexOutOfRange& e) {
            return fmt::format("index {} out of range (tree_size={})", e.index, e.tree_size);
          },
          [](const InvalidConsistencyRange& e) {
            return fmt::format("invalid consistency-proof range: from={} to={} (tree_size={})", e.from, e.to,
                               e.tree_size);
          },
          [](const SthSigning& e) { return "STH signing failed: " + e.detail; },
          [](const WitnessConsistency& e) { return "witness consistency proof invalid: " + e.detail; },
      },
      payload_);
}

// ---- MerkleLevels ---------------------------------------------------------------------------

std::expected<MerkleLevels::AppendGuard, TransparencyError> MerkleLevels::begin_append() {
  // The flag is read only once the lock is held, since push writes it under that lock. On failure
  // the local guard releases the lock; on success ownership moves to the caller, whose guard must
  // outlive the push.
  AppendGuard guard(mutex_);
  if (poisoned_) return std::unexpected(levels_poisoned());
  return guard;
}

void MerkleLevels::push(AppendGuard& guard, const Hash32& leaf) {
  assert(guard.lock_.mutex() == &mutex_ && guard.lock_.owns_lock());
  (void)guard;
  // An exception halfway through the append can leave levels that disagree. The flag then makes
  // later appends, roots and proofs return Storage instead of using them.
  PoisonOnThrow poison(poisoned_);
  append_leaf_hash(levels_, leaf);
}

std::expected<Hash32, TransparencyError> MerkleLevels::root() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(levels_poisoned());
  if (levels_.empty()) return ZERO_HASH;
  return levels_.back().front();
}

std::expected<MerkleProof, TransparencyError> MerkleLevels::inclusion_proof(std::uint64_t index) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(levels_poisoned());
  const std::uint64_t size = levels_.empty() ? 0 : levels_[0].size();
  if (index >= size)
    return std::unexpected(TransparencyError(TransparencyError::IndexOutOfRange{index, size}));

  MerkleProof proof;
  proof.entry_index = index;
  proof.leaf_hash = levels_[0][index];
  std::uint64_t position = index;
  // The loop stops below the root level, which has no sibling. With 5 leaves and index 4, levels 0
  // and 1 have no sibling, and level 2 adds the hash of leaves 0-3 with flag false.
  for (std::size_t k = 0; k + 1 < levels_.size(); ++k) {
    const std::uint64_t sibling = position ^ 1;
    // A missing sibling means this node was promoted: it contributes nothing at this level.
    if (sibling < levels_[k].size()) proof.siblings.emplace_back(position % 2 == 0, levels_[k][sibling]);
    // The position halves even when no sibling was added, because a promoted node still moves up
    // to index position / 2.
    position >>= 1;
  }
  // Read under the same shared lock as the siblings, so an append in between cannot pair them with
  // a newer root.
  proof.root = levels_.back().front();
  return proof;
}

std::expected<ConsistencyProof, TransparencyError> MerkleLevels::consistency_proof(std::uint64_t from,
                                                                                   std::uint64_t to) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(levels_poisoned());
  const std::uint64_t size = levels_.empty() ? 0 : levels_[0].size();
  // `from` = 0 is refused here, although verify_consistency accepts an old size of 0 with an empty
  // proof.
  if (from < 1 || from > to || to > size) {
    return std::unexpected(TransparencyError(TransparencyError::InvalidConsistencyRange{from, to, size}));
  }
  ConsistencyProof proof{from, to, {}};
  if (from != to) consistency_subproof(levels_, from, 0, to, true, proof.proof_hashes);
  return proof;
}

// ---- Signing bytes and checks ---------------------------------------------------------------

Bytes stream_sth_preimage_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                                Timestamp timestamp) {
  Bytes out;
  // 56 is the fixed part: 4 + 8 + 32 + 8 + 4 bytes.
  out.reserve(56 + log_id.size());
  const std::uint64_t length =
      std::min<std::uint64_t>(log_id.size(), std::numeric_limits<std::uint32_t>::max());
  // The order and widths of these writes are the signed format; any change invalidates existing
  // signatures.
  put_le(out, length, 4);
  out.insert(out.end(), log_id.begin(), log_id.end());
  put_le(out, tree_size, 8);
  out.insert(out.end(), root_hash.begin(), root_hash.end());
  put_le(out, static_cast<std::uint64_t>(timestamp.unix_seconds()), 8);
  put_le(out, timestamp.subsec_nanos(), 4);
  return out;
}

// Neither the producer's signature nor the witness list is part of these bytes, so adding a
// witness record leaves the signed message unchanged.
Bytes stream_sth_preimage(const SignedTreeHead& head) {
  return stream_sth_preimage_bytes(head.log_id, head.tree_size, head.root_hash, head.timestamp);
}

namespace {

// Every failure of verify_consistency is built here; verify_witness_signature depends on that when
// it calls std::get on the payload.
std::unexpected<TransparencyError> inconsistent(std::string rule) {
  return std::unexpected(TransparencyError(TransparencyError::WitnessConsistency{std::move(rule)}));
}

}  // namespace

std::expected<void, TransparencyError> verify_consistency(std::uint64_t old_size, const Hash32& old_root,
                                                          std::uint64_t new_size, const Hash32& new_root,
                                                          std::span<const Hash32> proof) {
  if (old_size > new_size)
    return inconsistent(fmt::format("prior size {} exceeds size {}", old_size, new_size));
  if (old_size == new_size || old_size == 0) {
    if (!proof.empty()) return inconsistent("proof must be empty for this range");
    // The same log, or the empty log (whose root is 32 zero bytes) that every log extends.
    const Hash32& expected = old_size == new_size ? new_root : ZERO_HASH;
    if (old_root != expected) return inconsistent("prior root does not match");
    return {};
  }

  std::vector<Hash32> path;
  path.reserve(proof.size() + 1);
  // An old tree of 2^k leaves is itself a complete subtree of the new one. The prover omits its
  // hash, so it is put back as the starting node.
  if (is_power_of_two(old_size)) path.push_back(old_root);
  path.insert(path.end(), proof.begin(), proof.end());
  if (path.empty()) return inconsistent("proof is empty");

  // fn and sn are the positions of the last old and last new leaf, and move up one level per
  // shift. The loop skips levels inside the complete subtree that starts the path: sizes 6 and 8
  // give 5 and 7, then 2 and 3, the node over leaves 4-5.
  std::uint64_t fn = old_size - 1;
  std::uint64_t sn = new_size - 1;
  while (fn & 1) {
    fn >>= 1;
    sn >>= 1;
  }
  // Both roots are rebuilt from the same node: fr towards the old root, sr towards the new one.
  Hash32 fr = path[0];
  Hash32 sr = path[0];
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Hash32& c = path[i];
    if (sn == 0) return inconsistent("proof is too long");
    // Here c is a left sibling and lies in both trees, so it goes into both hashes.
    if ((fn & 1) || fn == sn) {
      fr = node_hash(c, fr);
      sr = node_hash(c, sr);
      // Levels where the right edge was promoted have no proof entry and are skipped. For sizes 9
      // and 10, fn and sn both reach 4, and the hash of leaves 0-7 takes them to 1 before the
      // common shift. The zero test ends the loop.
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      // Here c lies to the right of the old tree, so only the new root includes it.
      sr = node_hash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A nonzero sn means the path ended below the new root.
  if (sn != 0) return inconsistent("proof is too short");
  if (fr != old_root) return inconsistent("prior root does not match");
  if (sr != new_root) return inconsistent("root does not match");
  return {};
}

std::expected<HybridPairVerdict, TransparencyError> verify_witness_signature(const SignedTreeHead& head,
                                                                             const WitnessSignature& witness,
                                                                             ByteView ed25519_public_key,
                                                                             ByteView mldsa65_public_key) {
  const WitnessConsistencyProof& proof = witness.consistency_proof;
  // The size and root checked here are the ones the signature below covers, so both steps speak of
  // the same head. The producer's own signature is not checked in this function.
  auto consistent = verify_consistency(proof.prior_tree_size, proof.prior_root_hash, head.tree_size,
                                       head.root_hash, proof.consistency_path);
  if (!consistent) {
    // Only the inner detail is reused, since message() adds its prefix once: "witness consistency
    // proof invalid: witness w1: proof is too short (prior size 3, size 7)".
    return std::unexpected(TransparencyError(TransparencyError::WitnessConsistency{
        fmt::format("witness {}: {} (prior size {}, size {})", witness.witness_id,
                    std::get<TransparencyError::WitnessConsistency>(consistent.error().payload()).detail,
                    proof.prior_tree_size, head.tree_size)}));
  }
  const SignaturePair pair{witness.signature.classical.signature, ByteView(witness.signature.pqc.signature)};
  return verify_hybrid_pair(stream_sth_preimage(head), pair, ed25519_public_key, mldsa65_public_key);
}

}  // namespace morva::verify

// ---- JSON forms -------------------------------------------------------------------------------

using morva::verify::ConsistencyProof;
using morva::verify::MerkleProof;
using morva::verify::SignedTreeHead;
using morva::verify::WitnessConsistencyProof;
using morva::verify::WitnessSignature;

template <>
struct morva::json::Record<MerkleProof> {
  static constexpr std::string_view name = "MerkleProof";
  static constexpr auto fields = std::tuple{
      required("entry_index", &MerkleProof::entry_index),
      required("leaf_hash", &MerkleProof::leaf_hash),
      required("siblings", &MerkleProof::siblings),
      required("root", &MerkleProof::root),
  };
};

// The form carries sizes and hashes but no roots, so whoever checks it needs both roots from
// elsewhere.
template <>
struct morva::json::Record<ConsistencyProof> {
  static constexpr std::string_view name = "ConsistencyProof";
  static constexpr auto fields = std::tuple{
      required("old_tree_size", &ConsistencyProof::old_tree_size),
      required("new_tree_size", &ConsistencyProof::new_tree_size),
      required("proof_hashes", &ConsistencyProof::proof_hashes),
  };
};

template <>
struct morva::json::Record<WitnessConsistencyProof> {
  static constexpr std::string_view name = "WitnessConsistencyProof";
  static constexpr auto fields = std::tuple{
      required("prior_tree_size", &WitnessConsistencyProof::prior_tree_size),
      required("prior_root_hash", &WitnessConsistencyProof::prior_root_hash),
      required("consistency_path", &WitnessConsistencyProof::consistency_path),
  };
};

template <>
struct morva::json::Record<WitnessSignature> {
  static constexpr std::string_view name = "WitnessSignature";
  static constexpr auto fields = std::tuple{
      required("witness_id", &WitnessSignature::witness_id),
      required("signature", &WitnessSignature::signature),
      required("consistency_proof", &WitnessSignature::consistency_proof),
  };
};

template <>
struct morva::json::Record<SignedTreeHead> {
  static constexpr std::string_view name = "SignedTreeHead";
  static constexpr auto fields = std::tuple{
      required("log_id", &SignedTreeHead::log_id),
      required("tree_size", &SignedTreeHead::tree_size),
      required("root_hash", &SignedTreeHead::root_hash),
      required("timestamp", &SignedTreeHead::timestamp),
      required("signature", &SignedTreeHead::signature),
      // An absent list reads as no witnesses; it is always written.
      defaulted("witness_signatures", &SignedTreeHead::witness_signatures),
  };
};

// These definitions match the extern template declarations in the header, and users of a codec
// fail to link without them. They come after the Record specializations, which must be declared
// before anything instantiates them.
template struct morva::json::Codecs<MerkleProof>;
template struct morva::json::Codecs<ConsistencyProof>;
template struct morva::json::Codecs<WitnessConsistencyProof>;
template struct morva::json::Codecs<WitnessSignature>;
template struct morva::json::Codecs<SignedTreeHead>;
