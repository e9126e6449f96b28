// Key registration admission and the two canonicalisers.
#include "persist/federation/register.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/keys/key_material.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/privileged_roles.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace morva::persist::federation {
namespace {

namespace fed = records::federation;

// Compares all 32 bytes of the key itself; an empty anchor matches nothing.
bool is_anchor_key(const std::array<std::uint8_t, 32>& key,
                   std::span<const verify::Ed25519PublicKey> anchor) {
  return std::find(anchor.begin(), anchor.end(), key) != anchor.end();
}

}  // namespace

std::expected<Bytes, records::TraceVerifyError> JcsCanonicalizer::canonicalize(
    const json::Value& value) const {
  // The canonicaliser's own error is wrapped into TraceVerifyError with the "jcs (rfc 8785): "
  // prefix, so callers of either canonicaliser handle one error type.
  auto bytes = verify::jcs_canonical_bytes(value);
  if (!bytes) {
    return std::unexpected(records::TraceVerifyError(
        records::TraceVerifyError::CanonicalizationViolated{"jcs (rfc 8785): " + bytes.error().message()}));
  }
  return std::move(*bytes);
}

std::expected<Bytes, records::TraceVerifyError> WriterCanonicalizer::canonicalize(
    const json::Value& value) const {
  std::string text;
  text.reserve(256);
  // Goes straight to the engine's writer without the JCS step. The number text 1e400, which JCS
  // rejects as an invalid float, comes out here unchanged. The two forms can differ for the same
  // value, so bytes signed in one must not be checked in the other.
  json::write_canonical_json(text, value);
  return to_bytes(text);
}

std::expected<Bytes, records::TraceVerifyError> canonicalize_jcs(const json::Value& value) {
  return JcsCanonicalizer().canonicalize(value);
}

Result<records::VerifyOutcome> verify_registration(const FederationDirectory& directory,
                                                   const records::KeyRecord& record) {
  static const std::vector<verify::Ed25519PublicKey> anchor = verify::accord_holder_bootstrap_anchor();
  return verify_registration(directory, record, anchor, Timestamp::now());
}

Result<void> admit_key_registration(const FederationDirectory& directory, records::KeyRecord record) {
  // Verification borrows the record and must finish before the move below hands it to the store.
  // The outcome itself is dropped; only success matters here.
  auto verified = verify_registration(directory, record);
  MORVA_TRY(verified);
  return directory.put_public_key(std::move(record));
}

// The order is shape, hash, signer, signatures, role. Each step relies on the ones before it: the
// role rule comes last because only then is it proven that the key named in scrub_key_id signed
// the row.
Result<records::VerifyOutcome> verify_registration(const FederationDirectory& directory,
                                                   const records::KeyRecord& record,
                                                   std::span<const verify::Ed25519PublicKey> anchor,
                                                   Timestamp now) {
  // Two kinds of refusal: `invalid` for a row that is malformed in itself, `refused` for one whose
  // hash, signer, signature or role does not hold.
  const auto invalid = [](std::string text) {
    return std::unexpected(Error(fed::InvalidArgument{std::move(text)}));
  };
  const auto refused = [](std::string text) {
    return std::unexpected(Error(fed::SignatureInvalid{std::move(text)}));
  };

  if (record.algorithm != "hybrid") {
    return invalid(fmt::format("algorithm must be 'hybrid' for registration (got '{}')", record.algorithm));
  }
  if (record.key_id.empty()) return invalid("key_id must be non-empty for registration");
  if (record.scrub_key_id.empty()) return invalid("scrub_key_id must be non-empty for registration");
  // Decoded early so that a key of the wrong length is refused before the signer is looked up. The
  // decoded bytes are used again for the anchor test at the end.
  auto own_key = records::decode_ed25519_pubkey(record);
  MORVA_TRY(own_key);

  auto canonical = canonicalize_jcs(record.registration_envelope);
  if (!canonical) return invalid("registration_envelope canonicalize: " + canonical.error().message());
  const std::string computed = hex_encode(crypto::sha256(*canonical));
  // A plain text comparison, so the declared hash must be spelled exactly as hex_encode writes it;
  // the same digest in upper case is a mismatch.
  if (computed != record.original_content_hash) {
    return refused(fmt::format(
        "registration original_content_hash mismatch: envelope canonicalizes to {}, record declares {}",
        computed, record.original_content_hash));
  }

  // A self-signed row is checked with the keys it carries, so it needs no directory read and no
  // earlier registration.
  const bool self_signed = record.scrub_key_id == record.key_id;
  std::optional<records::KeyRecord> signer;
  if (!self_signed) {
    auto found = signing_key_in_force(directory, record.scrub_key_id, now);
    MORVA_TRY(found);
    // An absent signer is a normal result of the lookup, so it must be turned into a refusal here;
    // going on would leave no key to verify with.
    if (found->standing == SigningKey::Standing::unknown) {
      return refused(
          fmt::format("registration signer (scrub_key_id={}) is not registered", record.scrub_key_id));
    }
    if (found->standing == SigningKey::Standing::not_in_force) {
      return refused(fmt::format(
          "registration signer (scrub_key_id={}) is not in force (outside its validity window or revoked)",
          record.scrub_key_id));
    }
    signer = std::move(found->key);
  }
  // Binds to the stored signer or to the record without a copy. `signer` is declared outside the
  // branch so that the reference stays valid to the end.
  const records::KeyRecord& signing = signer ? *signer : record;

  if (!record.scrub_signature_pqc) {
    return refused(fmt::format(
        "registration of key_id {} has no ML-DSA-65 signature (scrub_signature_pqc): a key record is "
        "admitted only with both halves signed; its node must be opened with local_pqc_key_id and "
        "local_pqc_key_path",
        record.key_id));
  }
  // The signer's ML-DSA-65 key joins the check only with a post-quantum signature to check, so a
  // row without one is judged by the policy (pending) rather than refused as a mismatched pair.
  const auto signer_pqc_key =
      record.scrub_signature_pqc ? records::optional_view(signing.pubkey_ml_dsa_65_base64) : std::nullopt;
  // Runs over the very bytes that were hashed above, so the declared hash and the signatures cover
  // the same envelope.
  auto verified = records::verify_hybrid(
      *canonical, record.scrub_signature_classical, records::optional_view(record.scrub_signature_pqc),
      signing.pubkey_ed25519_base64, signer_pqc_key, records::policy::Strict{}, std::nullopt);
  if (!verified) {
    return refused(fmt::format("registration hybrid-verify: {} ({})", verified.error().message(),
                               verified.error().kind_token()));
  }

  // A role that other rules trust must come from an authority, never from the claimant.
  if (auto role = records::privileged_role(record.identity_type)) {
    // The anchor test uses the key bytes, not key_id, since an id is freely chosen: a new key that
    // calls itself by a bootstrap key's name gains nothing.
    if (self_signed && !is_anchor_key(*own_key, anchor)) {
      return refused(
          fmt::format("registration of key_id {} claims the role \"{}\" on its own signature; only a pinned "
                      "bootstrap key may, "
                      "any other key needs a registration signed by a registered steward or accord holder",
                      record.key_id, *role));
    }
    // `signing` is the directory's row here, so the signer's roles are those registered for it. A
    // signer of type "node" may register another "node" but not a "user".
    if (!self_signed && !records::roles_grant_steward_or_accord_holder(signing.identity_type)) {
      return refused(
          fmt::format("registration of key_id {} claims the role \"{}\", which signer {} (identity_type {}) "
                      "may not grant; only a "
                      "steward or accord holder may",
                      record.key_id, *role, record.scrub_key_id, text::debug_str(signing.identity_type)));
    }
  }
  return std::move(*verified);
}

}  // namespace morva::persist::federation
