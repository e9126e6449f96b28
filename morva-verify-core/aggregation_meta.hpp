// Aggregation metadata: the bytes an aggregator signs over an aggregate's metadata, their
// bound-hybrid check, and the member commitment (the set root of the source content ids).
//
// The check answers with a named outcome rather than a boolean, so that a failed verification
// cannot be read as success. Nothing here keeps state or performs I/O.
#pragma once

#include "base/bytes.hpp"
#include "morva-verify-core/hybrid_pair.hpp"
#include "morva-verify-core/transparency.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morva::verify {

struct SignedAggregationMeta {
  std::string content_id;
  std::string corpus_kind;
  std::string aggregation_algorithm_id;
  std::string noise_floor_descriptor;
  Hash32 member_commitment{};  // set_merkle_root of the member content ids
  std::uint32_t version = 1;
  std::uint32_t tier = 0;
  std::uint32_t source_count = 0;
  std::uint32_t n_eff = 0;  // signed only from version 2 on
  bool operator==(const SignedAggregationMeta&) const = default;
};

// Only `Authentic` is success: both halves of the signature verified.
enum class AggregationMetaCheck { Authentic, NotAuthentic };

// Big-endian, length-prefixed: tag, version, content_id, corpus_kind, tier,
// aggregation_algorithm_id, source_count, member_commitment, noise_floor_descriptor, and n_eff
// only when version >= 2. Cannot fail.
[[nodiscard]] Bytes aggregation_meta_preimage(const SignedAggregationMeta& meta);

// The bound-hybrid check of the preimage: the Ed25519 half under a 32-byte key, the ML-DSA-65 half
// present and valid over the preimage followed by the Ed25519 signature.
[[nodiscard]] AggregationMetaCheck verify_aggregation_meta(const SignedAggregationMeta& meta,
                                                           const SignaturePair& signatures,
                                                           ByteView ed25519_public_key,
                                                           ByteView mldsa65_public_key);

// set_merkle_root of the ids as given (order does not matter, repeats do).
[[nodiscard]] Hash32 member_set_digest(std::span<const std::string> member_ids);
// True exactly when member_set_digest of the ids equals the record's commitment.
[[nodiscard]] bool string_set_digest_matches(const SignedAggregationMeta& meta,
                                             std::span<const std::string> member_ids);
// A copy sorted ascending by bytes, duplicates kept.
[[nodiscard]] std::vector<std::string> sorted_strings(std::span<const std::string> items);

}  // namespace morva::verify
