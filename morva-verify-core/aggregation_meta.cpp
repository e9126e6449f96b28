// Aggregation-metadata preimages, their check and the member commitment.
#include "morva-verify-core/aggregation_meta.hpp"

#include "base/byte_strings.hpp"
#include "morva-verify-core/constants.hpp"
#include "morva-verify-core/wholeness_witness.hpp"

#include <algorithm>

namespace morva::verify {
namespace {

// Lays out the metadata as one byte string, which verify_aggregation_meta rebuilds from the record
// and checks against both signature halves. The order and width of the writes are the signed
// format, so changing either invalidates existing signatures. The set functions tie member ids to
// the record's commitment.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes aggregation_meta_preimage(const SignedAggregationMeta& meta) {
  Bytes out(AGGREGATION_META_TAG.begin(), AGGREGATION_META_TAG.end());
  put_u32(out, meta.version);
  // The length prefix keeps neighbouring texts apart: without it "ab" then "c" would give the same
  // bytes as "a" then "bc".
  append_len_prefixed_to(out, bytes_of(meta.content_id));
  append_len_prefixed_to(out, bytes_of(meta.corpus_kind));
  put_u32(out, meta.tier);
  append_len_prefixed_to(out, bytes_of(meta.aggregation_algorithm_id));
  put_u32(out, meta.source_count);
  // Fixed at 32 bytes, so it needs no length prefix.
  out.insert(out.end(), meta.member_commitment.begin(), meta.member_commitment.end());
  append_len_prefixed_to(out, bytes_of(meta.noise_floor_descriptor));
  // Below version 2 a changed n_eff leaves the preimage, and so the check's outcome, as it was.
  if (meta.version >= 2) put_u32(out, meta.n_eff);
  return out;
}

AggregationMetaCheck verify_aggregation_meta(const SignedAggregationMeta& meta,
                                             const SignaturePair& signatures, ByteView ed25519_public_key,
                                             ByteView mldsa65_public_key) {
  const HybridPairVerdict verdict =
      verify_hybrid_pair(aggregation_meta_preimage(meta), signatures, ed25519_public_key, mldsa65_public_key);
  return verdict == HybridPairVerdict::Verified ? AggregationMetaCheck::Authentic
                                                : AggregationMetaCheck::NotAuthentic;
}

Hash32 member_set_digest(std::span<const std::string> member_ids) { return set_merkle_root(member_ids); }

bool string_set_digest_matches(const SignedAggregationMeta& meta, std::span<const std::string> member_ids) {
  return member_set_digest(member_ids) == meta.member_commitment;
}

std::vector<std::string> sorted_strings(std::span<const std::string> items) {
  std::vector<std::string> out(items.begin(), items.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morva::verify
