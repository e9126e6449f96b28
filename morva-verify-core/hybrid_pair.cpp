// verify_hybrid_pair and append_len_prefixed.
#include "morva-verify-core/hybrid_pair.hpp"

#include "morva-crypto/primitives.hpp"

namespace morva::verify {

// The classical half is settled first, so PqcUnverified also tells the caller that the Ed25519
// signature held.
HybridPairVerdict verify_hybrid_pair(ByteView message, const SignaturePair& pair, ByteView ed25519_public_key,
                                     ByteView mldsa65_public_key) {
  if (ed25519_public_key.size() != 32) return HybridPairVerdict::BadClassicalKey;
  auto classical = crypto::ed25519_verify(ed25519_public_key, message, pair.classical);
  // A check that ended in an error and one that answered false give the same verdict.
  if (!classical || !*classical) return HybridPairVerdict::ClassicalInvalid;
  if (!pair.pqc || mldsa65_public_key.empty()) return HybridPairVerdict::PqcUnverified;

  Bytes bound;
  bound.reserve(message.size() + pair.classical.size());
  // The order matters: message first, then the classical signature, exactly as the signer joined
  // them. Any other layout would fail the post-quantum check.
  bound.insert(bound.end(), message.begin(), message.end());
  bound.insert(bound.end(), pair.classical.begin(), pair.classical.end());
  auto pqc = crypto::mldsa65_verify(mldsa65_public_key, bound, *pair.pqc);
  if (pqc && *pqc) return HybridPairVerdict::Verified;
  return HybridPairVerdict::PqcUnverified;
}

// Writes the highest byte first: a field of 300 bytes (0x12c) gets the prefix 00 00 01 2c. An
// empty field still adds four zero bytes.
void append_len_prefixed_to(Bytes& buffer, ByteView field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  buffer.push_back(static_cast<std::uint8_t>(n >> 24));
  buffer.push_back(static_cast<std::uint8_t>(n >> 16));
  buffer.push_back(static_cast<std::uint8_t>(n >> 8));
  buffer.push_back(static_cast<std::uint8_t>(n));
  buffer.insert(buffer.end(), field.begin(), field.end());
}

// Works on its own copy of the buffer, so a caller's buffer changes only if it was moved in.
Bytes append_len_prefixed(Bytes buffer, ByteView field) {
  append_len_prefixed_to(buffer, field);
  return buffer;
}

}  // namespace morva::verify
