// Append-only transparency logs in the Merkle form of RFC 6962: leaf and node hashes, the
// in-memory tree with its cache of levels, inclusion and consistency proofs, signed tree heads
// with their witness records, and the exact bytes a producer signs for a stream tree head.
//
// Invariants of `MerkleTree`: level 0 holds the leaf hashes in append order; level k+1 holds the
// node hash of each pair of level k, an odd last node being promoted unchanged; the last level is
// the root. Only the rightmost node of a level can be a promoted copy, so every aligned complete
// subtree found in the cache is its RFC 6962 hash and the root equals the RFC 6962 root.
// Not here: storage of leaves or heads, signing (producers sign outside the system).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "morva-verify-core/hybrid_pair.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morva::verify {

// A SHA-256 digest; in JSON an array of 32 integers 0..255.
using Hash32 = std::array<std::uint8_t, 32>;

// SHA-256(0x00 || canonical bytes of the leaf).
[[nodiscard]] Hash32 leaf_hash(ByteView canonical_bytes);
// SHA-256(0x01 || left || right).
[[nodiscard]] Hash32 node_hash(const Hash32& left, const Hash32& right);

// The error of the log. Display texts:
//   Storage                  "transparency storage error: {}" (a poisoned lock)
//   LeafSerialization        "leaf serialization failed: {}"
//   IndexOutOfRange          "index {} out of range (tree_size={})"
//   InvalidConsistencyRange  "invalid consistency-proof range: from={} to={} (tree_size={})"
//   SthSigning               "STH signing failed: {}"
//   WitnessConsistency       "witness consistency proof invalid: {}"
class TransparencyError {
 public:
  struct Storage {
    std::string detail;
  };
  struct LeafSerialization {
    std::string detail;
  };
  struct IndexOutOfRange {
    std::uint64_t index, tree_size;
  };
  struct InvalidConsistencyRange {
    std::uint64_t from, to, tree_size;
  };
  struct SthSigning {
    std::string detail;
  };
  struct WitnessConsistency {
    std::string detail;
  };
  using Payload = std::variant<Storage, LeafSerialization, IndexOutOfRange, InvalidConsistencyRange,
                               SthSigning, WitnessConsistency>;

  TransparencyError(Payload payload) : payload_(std::move(payload)) {}
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] std::string message() const;

 private:
  Payload payload_;
};

// Inclusion proof. `siblings` run bottom level first; a pair's flag is true when the sibling is
// the right-hand child (the parent is then node_hash(path node, sibling)).
struct MerkleProof {
  std::uint64_t entry_index = 0;
  Hash32 leaf_hash{};
  std::vector<std::pair<bool, Hash32>> siblings;
  Hash32 root{};
  bool operator==(const MerkleProof&) const = default;
};

// RFC 6962 PROOF(old, D[new]).
struct ConsistencyProof {
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  std::vector<Hash32> proof_hashes;
  bool operator==(const ConsistencyProof&) const = default;
};

struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  Hash32 prior_root_hash{};
  std::vector<Hash32> consistency_path;
  bool operator==(const WitnessConsistencyProof&) const = default;
};

struct WitnessSignature {
  std::string witness_id;
  crypto::HybridSignature signature;
  WitnessConsistencyProof consistency_proof;
  bool operator==(const WitnessSignature&) const = default;
};

struct SignedTreeHead {
  std::string log_id;  // "stream:{stream id}" for a stream log
  std::uint64_t tree_size = 0;
  Hash32 root_hash{};
  Timestamp timestamp;
  crypto::HybridSignature signature;  // the producer's, over stream_sth_preimage
  std::vector<WitnessSignature> witness_signatures;
  bool operator==(const SignedTreeHead&) const = default;
};

// The leaf of a stream log: the SHA-256 of one chunk, which is also its canonical bytes.
struct StreamLeaf {
  Hash32 chunk_sha{};
  [[nodiscard]] ByteView canonical_bytes() const { return chunk_sha; }
};

// The level cache of a tree, under its own reader-writer lock. The building block of MerkleTree.
class MerkleLevels {
 public:
  class AppendGuard {
   public:
    explicit AppendGuard(std::shared_mutex& m) : lock_(m) {}

   private:
    friend class MerkleLevels;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Takes the write lock; Storage "levels lock poisoned" after a failed holder.
  [[nodiscard]] std::expected<AppendGuard, TransparencyError> begin_append();
  // Pushes one leaf hash through the levels; the guard must come from begin_append.
  void push(AppendGuard& guard, const Hash32& leaf);

  [[nodiscard]] std::expected<Hash32, TransparencyError> root() const;
  [[nodiscard]] std::expected<MerkleProof, TransparencyError> inclusion_proof(std::uint64_t index) const;
  [[nodiscard]] std::expected<ConsistencyProof, TransparencyError> consistency_proof(std::uint64_t from,
                                                                                     std::uint64_t to) const;

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::vector<std::vector<Hash32>> levels_;
};

// Marks a lock's owner poisoned when an exception leaves the scope that holds the lock.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

// The in-memory log over leaves of type `Leaf`, which gives `canonical_bytes()`. Appends take the
// entries write lock, then the levels write lock; readers take only the levels read lock. A tree
// may be shared between threads.
template <class Leaf>
class MerkleTree {
 public:
  // Fails with Storage ("entries lock poisoned" / "levels lock poisoned"), having pushed nothing.
  [[nodiscard]] std::expected<void, TransparencyError> append(Leaf leaf) {
    const Hash32 hash = leaf_hash(leaf.canonical_bytes());
    std::unique_lock entries_lock(entries_mutex_);
    if (entries_poisoned_) {
      return std::unexpected(TransparencyError(TransparencyError::Storage{"entries lock poisoned"}));
    }
    PoisonOnThrow poison(entries_poisoned_);
    auto guard = levels_.begin_append();
    MORVA_TRY(guard);
    entries_.push_back(std::move(leaf));
    levels_.push(*guard, hash);
    return {};
  }
  // The root; 32 zero bytes for an empty tree.
  [[nodiscard]] std::expected<Hash32, TransparencyError> root() const { return levels_.root(); }
  // IndexOutOfRange when `index` is not below the size.
  [[nodiscard]] std::expected<MerkleProof, TransparencyError> inclusion_proof(std::uint64_t index) const {
    return levels_.inclusion_proof(index);
  }
  // Requires 1 <= from <= to <= size, else InvalidConsistencyRange.
  [[nodiscard]] std::expected<ConsistencyProof, TransparencyError> consistency_proof(std::uint64_t from,
                                                                                     std::uint64_t to) const {
    return levels_.consistency_proof(from, to);
  }

 private:
  mutable std::shared_mutex entries_mutex_;
  bool entries_poisoned_ = false;
  std::vector<Leaf> entries_;
  MerkleLevels levels_;
};

// The tree-head signing bytes, little-endian: u32 byte length of `log_id` (saturating), the
// bytes, u64 tree size, the 32-byte root, i64 Unix seconds, u32 sub-second nanoseconds as held
// (at least 1e9 during a leap second). 56 + length bytes. Cannot fail.
[[nodiscard]] Bytes stream_sth_preimage_bytes(std::string_view log_id, std::uint64_t tree_size,
                                              const Hash32& root_hash, Timestamp timestamp);
[[nodiscard]] Bytes stream_sth_preimage(const SignedTreeHead& head);

// The RFC 9162 check that the log of `new_size` leaves with root `new_root` extends the one of
// `old_size` leaves with root `old_root`, given PROOF(old, D[new]). An old size of 0 is the empty
// log (root of 32 zero bytes), which every log extends with an empty proof. A failure is
// WitnessConsistency whose detail says which rule failed.
[[nodiscard]] std::expected<void, TransparencyError> verify_consistency(std::uint64_t old_size,
                                                                        const Hash32& old_root,
                                                                        std::uint64_t new_size,
                                                                        const Hash32& new_root,
                                                                        std::span<const Hash32> proof);

// Checks one witness record of `head`: its consistency proof must carry the head the witness saw
// before to `head` (else WitnessConsistency), then its hybrid signature must verify over
// stream_sth_preimage(head) under the witness's registered keys; the verdict of that bound-hybrid
// check is returned and only `Verified` counts.
[[nodiscard]] std::expected<HybridPairVerdict, TransparencyError> verify_witness_signature(
    const SignedTreeHead& head, const WitnessSignature& witness, ByteView ed25519_public_key,
    ByteView mldsa65_public_key);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::MerkleProof>;
extern template struct morva::json::Codecs<morva::verify::ConsistencyProof>;
extern template struct morva::json::Codecs<morva::verify::WitnessConsistencyProof>;
extern template struct morva::json::Codecs<morva::verify::WitnessSignature>;
extern template struct morva::json::Codecs<morva::verify::SignedTreeHead>;
