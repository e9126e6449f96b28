// The content-hash and hybrid-signature check of a scrub-signed directory row.
#include "persist/federation/signed_envelope_check.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

namespace morva::persist::federation {

std::expected<void, std::string> check_signed_envelope(const FederationDirectory& directory, const SignedRowView& row,
                                                       const SignedRowNames& names) {
  auto canonical = verify::jcs_canonical_bytes(row.envelope);
  if (!canonical) {
    return std::unexpected(
        fmt::format("{} canonicalize: jcs (rfc 8785): {}", names.envelope_field, canonical.error().message()));
  }
  const std::string computed = hex_encode(crypto::sha256(*canonical));
  if (computed != row.original_content_hash) {
    return std::unexpected(fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}",
                                       computed, row.original_content_hash));
  }
  auto key = directory.lookup_public_key(row.signer_key_id);
  if (!key) {
    return std::unexpected(fmt::format("{} lookup_public_key: {} ({})", names.signer_role, key.error().message(),
                                       key.error().kind_token()));
  }
  if (!*key) {
    return std::unexpected(fmt::format("{} {} is not registered — no pubkeys to verify the {} signature against",
                                       names.signer_field, row.signer_key_id, names.signature_kind));
  }
  const records::KeyRecord& record = **key;
  std::optional<std::string_view> pqc_key;
  if (record.pubkey_ml_dsa_65_base64) pqc_key = *record.pubkey_ml_dsa_65_base64;
  auto verified = records::verify_hybrid(*canonical, row.signature_classical, row.signature_pqc,
                                         record.pubkey_ed25519_base64, pqc_key, records::policy::Strict{},
                                         std::nullopt);
  if (!verified) {
    return std::unexpected(
        fmt::format("hybrid-verify: {} ({})", verified.error().message(), verified.error().kind_token()));
  }
  return {};
}

}  // namespace morva::persist::federation
