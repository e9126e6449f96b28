// The bound-hybrid signature check and the length-prefixed field of binary preimages.
//
// A hybrid pair is bound: the Ed25519 signature covers the message, the ML-DSA-65 signature covers
// the message followed directly by the 64 Ed25519 signature bytes, so the post-quantum half cannot
// be moved onto another classical signature.
#pragma once

#include "base/bytes.hpp"

#include <optional>
#include <string>

namespace morva::verify {

struct SignaturePair {
  ByteView classical;
  std::optional<ByteView> pqc;
};

enum class HybridPairVerdict {
  ClassicalInvalid = 0,
  PqcUnverified = 1,
  BadClassicalKey = 2,
  Rejected = 3,  // carries a reason where it is used; never produced by verify_hybrid_pair
  Verified = 4,
};

// Checks `pair` over `message`. Never fails otherwise: errors of the primitive checks fold into
// the verdict. An empty `mldsa65_public_key` means there is no post-quantum key. Only `Verified`
// counts as success.
[[nodiscard]] HybridPairVerdict verify_hybrid_pair(ByteView message, const SignaturePair& pair,
                                                   ByteView ed25519_public_key, ByteView mldsa65_public_key);

// Appends the 4-byte big-endian length of `field`, then its bytes; returns the extended buffer.
Bytes append_len_prefixed(Bytes buffer, ByteView field);
void append_len_prefixed_to(Bytes& buffer, ByteView field);

}  // namespace morva::verify
