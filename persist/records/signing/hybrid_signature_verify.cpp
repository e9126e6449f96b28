// The bound hybrid signature check.
#include "persist/records/signing/hybrid_signature_verify.hpp"

#include "base/try.hpp"

namespace morva::persist::records {

std::expected<void, crypto::CryptoError> verify_hybrid_signature(
    const std::optional<crypto::CryptoKind>& expected_kind, ByteView message,
    const crypto::HybridSignature& signature) {
  // Without an expected kind the tag is not examined. A mismatch returns before any signature is
  // checked, so it hides failures in either half.
  if (expected_kind && *expected_kind != signature.crypto_kind) {
    return std::unexpected(crypto::CryptoError::crypto_kind_mismatch(*expected_kind, signature.crypto_kind));
  }
  const auto& classical = signature.classical;
  // Two kinds of failure: an error, such as a key of the wrong length, and a false verdict. The
  // error must be handled before the verdict is read.
  const auto classical_ok = crypto::ed25519_verify(classical.public_key, message, classical.signature);
  MORVA_TRY(classical_ok);
  if (!*classical_ok) {
    return std::unexpected(crypto::CryptoError::classical_verification_failed(classical.algorithm));
  }
  // The post-quantum half is bound to this exact classical signature.
  Bytes bound(message.begin(), message.end());
  // The order must match the signer's. For a 3-byte message the bound input is 3 + 64 = 67 bytes.
  bound.insert(bound.end(), classical.signature.begin(), classical.signature.end());
  const auto& pqc = signature.pqc;
  const auto pqc_ok = crypto::mldsa65_verify(pqc.public_key, bound, pqc.signature);
  MORVA_TRY(pqc_ok);
  if (!*pqc_ok) return std::unexpected(crypto::CryptoError::pqc_verification_failed(pqc.algorithm));
  return {};
}

}  // namespace morva::persist::records
