// Wholeness-witness preimages, verification, equivocation search and set roots.
#include "morva-verify-core/wholeness_witness.hpp"

#include "base/big_endian.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/constants.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace morva::verify {
namespace {

// Builds the bytes a peer signs for its witness, verifies a witness, and compares many witnesses
// for conflicting roots. Verification stops at the first failing step and reaches set_merkle_root
// only when leaves are disclosed and the signatures hold. Sorted copies make the preimage, the
// groups and the set root independent of input order. No state is shared, and verification works
// on the preimage it is handed without rebuilding it.
ByteView text_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::vector<std::string> sorted_copy(std::span<const std::string> items) {
  std::vector<std::string> out(items.begin(), items.end());
  // std::string compares its characters as unsigned bytes, so the order does not depend on locale;
  // signer and verifier must agree on it.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_forbidden_namespace(std::string_view ns) {
  std::string lower(ns);
  for (char& c : lower) {
    // Only A to Z are folded, again independent of locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Matches anywhere in the name, so "myself" is refused too.
  return lower.find("anonymous") != std::string::npos || lower.find("self") != std::string::npos;
}

Hash32 hash_pair(const Hash32& left, const Hash32& right) {
  std::array<std::uint8_t, 64> input{};
  std::copy(left.begin(), left.end(), input.begin());
  std::copy(right.begin(), right.end(), input.begin() + 32);
  return crypto::sha256(input);
}

}  // namespace

Bytes wholeness_witness_preimage(const WholenessWitness& witness) {
  Bytes out(WHOLENESS_WITNESS_TAG.begin(), WHOLENESS_WITNESS_TAG.end());
  append_len_prefixed_to(out, text_view(witness.peer_id));
  append_be(out, witness.epoch_id, 8);
  out.insert(out.end(), witness.merkle_root.begin(), witness.merkle_root.end());
  append_be(out, witness.leaf_count, 4);
  // The count and the length prefixes keep {"ab"} and {"a", "b"} from producing the same bytes.
  append_be(out, witness.claim_namespaces.size(), 4);
  for (const std::string& ns : sorted_copy(witness.claim_namespaces))
    append_len_prefixed_to(out, text_view(ns));
  append_be(out, witness.observed_at_unix_ms, 8);
  append_be(out, witness.witness_version, 2);
  return out;
}

WholenessVerdict verify_wholeness_witness(const WholenessWitness& witness, ByteView preimage,
                                          const SignaturePair& signatures, ByteView ed25519_public_key,
                                          ByteView mldsa65_public_key,
                                          std::optional<std::span<const std::string>> disclosed_leaves) {
  if (witness.claim_namespaces.empty()) return {HybridPairVerdict::Rejected, WW_NAMESPACE};
  for (const std::string& ns : witness.claim_namespaces) {
    if (is_forbidden_namespace(ns)) return {HybridPairVerdict::Rejected, WW_NAMESPACE};
  }
  const HybridPairVerdict pair =
      verify_hybrid_pair(preimage, signatures, ed25519_public_key, mldsa65_public_key);
  if (pair != HybridPairVerdict::Verified) return {pair, {}};
  if (disclosed_leaves && set_merkle_root(*disclosed_leaves) != witness.merkle_root) {
    return {HybridPairVerdict::Rejected, WW_ROOT_MISMATCH};
  }
  return {HybridPairVerdict::Verified, {}};
}

WitnessComparison find_witness_equivocations(std::span<const WholenessWitness> witnesses) {
  using GroupKey = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;
  std::map<GroupKey, std::set<Hash32>> groups;
  for (const WholenessWitness& w : witnesses) {
    std::vector<std::string> namespaces = sorted_copy(w.claim_namespaces);
    // std::unique drops only neighbouring repeats, so the list must be sorted first: {"a", "b",
    // "a"} becomes {"a", "a", "b"} and then {"a", "b"}.
    namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
    // The set keeps each root once, so the same witness seen twice is no conflict.
    groups[GroupKey{w.peer_id, w.epoch_id, std::move(namespaces)}].insert(w.merkle_root);
  }

  std::set<Hash32> distinct;
  std::vector<WitnessEquivocation> records;
  for (const auto& [key, roots] : groups) {
    distinct.insert(roots.begin(), roots.end());
    // Every group holds at least one root.
    for (auto low = roots.begin(), high = std::next(low); high != roots.end(); ++low, ++high) {
      // Roots 1, 3, 5 give the pairs (1, 3) and (3, 5) but not (1, 5), so n roots make n - 1
      // records.
      records.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), *low, *high});
    }
  }
  if (!records.empty()) return {WitnessComparison::Equivocating{std::move(records)}};
  // Reached only when each group has a single root, so two distinct roots here belong to different
  // groups.
  if (distinct.size() >= 2) return {WitnessComparison::Divergent{}};
  return {WitnessComparison::Consistent{}};
}

Hash32 set_merkle_root(std::span<const std::string> leaves) {
  // Must return early, since level[0] would not exist for an empty list.
  if (leaves.empty()) return crypto::sha256(text_view(EMPTY_WITNESS_SET_TAG));
  std::vector<Hash32> level;
  level.reserve(leaves.size());
  for (const std::string& leaf : sorted_copy(leaves)) level.push_back(crypto::sha256(text_view(leaf)));
  // Each pass halves the level, rounding up: five leaves go 5, 3, 2, 1. A single leaf skips the
  // loop and its hash is the root.
  while (level.size() > 1) {
    std::vector<Hash32> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      next.push_back(hash_pair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    }
    level = std::move(next);
  }
  return level[0];
}

}  // namespace morva::verify
