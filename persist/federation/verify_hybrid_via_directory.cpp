// The directory-side hybrid verification.
#include "persist/federation/verify_hybrid_via_directory.hpp"

#include "persist/federation/key_in_force.hpp"
#include "persist/records/keys/key_record.hpp"

#include <fmt/format.h>

namespace morva::persist::federation {

std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_hybrid_via_directory(
    const FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age, Timestamp now) {
  using records::HybridVerifyError;
  auto signer = signing_key_in_force(directory, key_id, now);
  if (!signer) {
    return std::unexpected(
        HybridVerifyError::crypto(fmt::format("federation directory lookup: {}", signer.error().message())));
  }
  switch (signer->standing) {
    case SigningKey::Standing::unknown:
      return std::unexpected(HybridVerifyError::crypto("verify_unknown_key"));
    case SigningKey::Standing::not_in_force:
      return std::unexpected(HybridVerifyError::crypto(
          fmt::format("verify_key_not_in_force: {} is outside its validity window or revoked", key_id)));
    case SigningKey::Standing::in_force:
      break;
  }
  return verify_hybrid_with_key(*signer->key, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, policy,
                                row_age);
}

std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_hybrid_with_key(
    const records::KeyRecord& key, ByteView canonical_bytes, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const records::HybridPolicy& policy,
    std::optional<Duration> row_age) {
  // The row's ML-DSA-65 key joins whenever it has one: an Ed25519-only signature from such a key
  // is a stripped half, never a pending one, under every policy.
  std::optional<std::string_view> pqc_key;
  if (key.pubkey_ml_dsa_65_base64) pqc_key = *key.pubkey_ml_dsa_65_base64;
  return records::verify_hybrid(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                key.pubkey_ed25519_base64, pqc_key, policy, row_age);
}

}  // namespace morva::persist::federation
