// Wholeness witnesses: a peer's signed statement that at one epoch its leaves under a set of
// namespaces have a given set root and count. Here: the exact bytes the producer signs, the
// verification (namespace rule, bound-hybrid signature, disclosed leaves), the search for two
// roots in one (peer, epoch, namespace set), and the set root itself.
//
// Nothing here keeps state, reads a clock or performs I/O; callers refuse every witness version
// other than 1 before verifying.
#pragma once

#include "base/bytes.hpp"
#include "morva-verify-core/hybrid_pair.hpp"
#include "morva-verify-core/transparency.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::verify {

struct WholenessWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  Hash32 merkle_root{};  // set_merkle_root of the producer's leaves
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 1;
  bool operator==(const WholenessWitness&) const = default;
};

// Reason tokens of a `Rejected` verdict.
inline constexpr std::string_view WW_NAMESPACE = "ww_namespace";
inline constexpr std::string_view WW_ROOT_MISMATCH = "ww_root_mismatch";

// The verdict of verify_wholeness_witness: `Verified`, `Rejected` with one of the reason tokens
// above, or the failing verdict of verify_hybrid_pair (reason empty).
struct WholenessVerdict {
  HybridPairVerdict verdict = HybridPairVerdict::Rejected;
  std::string_view reason;
  [[nodiscard]] bool is_verified() const { return verdict == HybridPairVerdict::Verified; }
  bool operator==(const WholenessVerdict&) const = default;
};

struct WitnessEquivocation {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::vector<std::string> claim_namespaces;  // sorted by bytes, exact duplicates removed
  Hash32 root_a{};                            // the smaller of two adjacent distinct roots
  Hash32 root_b{};
  bool operator==(const WitnessEquivocation&) const = default;
};

// Consistent: no group holds two roots and at most one root occurs overall. Divergent: no group
// holds two roots, but groups differ. Equivocating: the records, in group order then pair order;
// never empty.
struct WitnessComparison {
  struct Consistent {
    bool operator==(const Consistent&) const = default;
  };
  struct Divergent {
    bool operator==(const Divergent&) const = default;
  };
  struct Equivocating {
    std::vector<WitnessEquivocation> records;
    bool operator==(const Equivocating&) const = default;
  };
  std::variant<Consistent, Divergent, Equivocating> result;
  bool operator==(const WitnessComparison&) const = default;
};

// Big-endian, length-prefixed: tag, peer_id, epoch_id, merkle_root, leaf_count, namespace count,
// namespaces sorted by bytes (duplicates kept), observed_at_unix_ms, witness_version. The order
// in which namespaces are given does not matter. Cannot fail.
[[nodiscard]] Bytes wholeness_witness_preimage(const WholenessWitness& witness);

// In order: the namespace list must be non-empty and no namespace, ASCII-lower-cased, may contain
// "anonymous" or "self" (Rejected ww_namespace, before any signature work); then the bound-hybrid
// check of `preimage` (any verdict but Verified is returned as is); then, when leaves are
// disclosed (an empty list included), their set root must equal merkle_root (Rejected
// ww_root_mismatch). leaf_count is not compared.
[[nodiscard]] WholenessVerdict verify_wholeness_witness(
    const WholenessWitness& witness, ByteView preimage, const SignaturePair& signatures,
    ByteView ed25519_public_key, ByteView mldsa65_public_key,
    std::optional<std::span<const std::string>> disclosed_leaves);

// Groups witnesses by (peer_id, epoch_id, namespace set) and reports every group holding two or
// more distinct roots, one record per adjacent pair of its sorted roots.
[[nodiscard]] WitnessComparison find_witness_equivocations(std::span<const WholenessWitness> witnesses);

// The root over the leaves sorted by bytes (duplicates kept): plain SHA-256 of each leaf, pairs
// hashed as SHA-256(left || right), an odd last node paired with itself. An empty list gives
// SHA-256 of the empty-set tag.
[[nodiscard]] Hash32 set_merkle_root(std::span<const std::string> leaves);

}  // namespace morva::verify
