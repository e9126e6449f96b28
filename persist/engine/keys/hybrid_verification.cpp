// Hybrid verification through the directory, as the engine's methods run it.
#include "persist/engine/keys/hybrid_verification.hpp"

#include "persist/federation/key_in_force.hpp"
#include "persist/federation/register.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <fmt/format.h>

#include <utility>

namespace morva::persist::engine::keys {
namespace {

using records::HybridVerifyError;

std::expected<SignedInput, std::string> input_of(const json::Value& envelope, const std::string& key_id,
                                                 const std::string& classical,
                                                 const std::optional<std::string>& pqc) {
  auto canonical = federation::canonicalize_jcs(envelope);
  if (!canonical) return std::unexpected(canonical.error().message());
  return SignedInput{std::move(*canonical), key_id, classical, pqc};
}

}  // namespace

std::string_view DirectoryVerifyFailure::token() const {
  return unknown_key ? std::string_view("verify_unknown_key") : error.kind_token();
}

std::expected<records::VerifyOutcome, DirectoryVerifyFailure> verify_hybrid_via_directory(
    const federation::FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age, Timestamp now) {
  auto signer = federation::signing_key_in_force(directory, key_id, now);
  if (!signer) {
    return std::unexpected(DirectoryVerifyFailure{
        false,
        HybridVerifyError::crypto(fmt::format("federation directory lookup: {}", signer.error().message()))});
  }
  switch (signer->standing) {
    case federation::SigningKey::Standing::unknown:
      return std::unexpected(DirectoryVerifyFailure{true, HybridVerifyError::crypto("verify_unknown_key")});
    case federation::SigningKey::Standing::not_in_force:
      return std::unexpected(DirectoryVerifyFailure{
          true, HybridVerifyError::crypto(fmt::format(
                    "verify_key_not_in_force: {} is outside its validity window or revoked", key_id))});
    case federation::SigningKey::Standing::in_force:
      break;
  }
  const records::KeyRecord& key = *signer->key;
  auto verified =
      records::verify_hybrid(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, key.pubkey_ed25519_base64,
                             records::optional_view(key.pubkey_ml_dsa_65_base64), policy, row_age);
  if (!verified) return std::unexpected(DirectoryVerifyFailure{false, std::move(verified.error())});
  return std::move(*verified);
}

std::expected<SignedInput, std::string> signed_input(const records::KeyRecord& record) {
  return input_of(record.registration_envelope, record.scrub_key_id, record.scrub_signature_classical,
                  record.scrub_signature_pqc);
}

std::expected<SignedInput, std::string> signed_input(const records::Revocation& revocation) {
  return input_of(revocation.revocation_envelope, revocation.scrub_key_id,
                  revocation.scrub_signature_classical, revocation.scrub_signature_pqc);
}

std::expected<SignedInput, std::string> signed_input(const records::Attestation& attestation) {
  return input_of(attestation.attestation_envelope, attestation.scrub_key_id,
                  attestation.scrub_signature_classical, attestation.scrub_signature_pqc);
}

}  // namespace morva::persist::engine::keys
