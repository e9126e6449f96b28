// The bound check of one HybridSignature record: the classical half covers the message, the
// post-quantum half covers the message followed directly by the classical signature bytes, so
// neither half can be swapped alone.
//
// Invariants: pure; `mode` is not consulted; the first failing step is reported.
// Not here: policies for hybrid-pending rows (verify_hybrid), base64 decoding.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "morva-crypto/primitives.hpp"

#include <expected>
#include <optional>

namespace morva::persist::records {

// Steps: an expected kind that differs from crypto_kind gives CryptoKindMismatch; the classical
// half is verified with Ed25519 (a primitive error is passed on, a negative verdict gives
// ClassicalVerificationFailed naming the classical algorithm); then the post-quantum half with
// ML-DSA-65 over message || classical signature (PqcVerificationFailed naming its algorithm).
[[nodiscard]] std::expected<void, crypto::CryptoError> verify_hybrid_signature(
    const std::optional<crypto::CryptoKind>& expected_kind, ByteView message,
    const crypto::HybridSignature& signature);

}  // namespace morva::persist::records
