// The directory-side hybrid verification.
#include "persist/federation/verify_hybrid_via_directory.hpp"

#include "persist/federation/key_in_force.hpp"
#include "persist/records/keys/key_record.hpp"

#include <fmt/format.h>

namespace morva::persist::federation {

std::expected<records::VerifyOutcome, DirectoryVerifyFailure> verify_hybrid_via_directory(
    const FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age, Timestamp now) {
  using records::HybridVerifyError;
  using Reason = DirectoryVerifyFailure::Reason;
  // The caller's time is handed on and no clock is read here, so the same directory contents and
  // the same now give the same standing.
  auto signer = signing_key_in_force(directory, key_id, now);
  if (!signer) {
    // The message is rendered before the error is moved into the failure, since both are taken
    // from the same object.
    auto text = fmt::format("federation directory lookup: {}", signer.error().message());
    return std::unexpected(DirectoryVerifyFailure{
        Reason::lookup_failed, HybridVerifyError::crypto(std::move(text)), std::move(signer.error())});
  }
  // Standing is settled before any signature is looked at, so a bad signature under an unknown key
  // is reported as an unknown key. Only in_force reaches the dereference of signer->key below.
  switch (signer->standing) {
    case SigningKey::Standing::unknown:
      return std::unexpected(
          DirectoryVerifyFailure{Reason::unknown_key, HybridVerifyError::crypto("verify_unknown_key"), {}});
    case SigningKey::Standing::not_in_force:
      return std::unexpected(DirectoryVerifyFailure{
          Reason::not_in_force,
          HybridVerifyError::crypto(
              fmt::format("verify_key_not_in_force: {} is outside its validity window or revoked", key_id)),
          {}});
    case SigningKey::Standing::in_force:
      break;
  }
  auto verified = verify_hybrid_with_key(*signer->key, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                         policy, row_age);
  if (!verified) {
    const auto kind = verified.error().kind();
    // Both kinds mean that the policy turned down a missing post-quantum half. Any other kind, a
    // mismatched pair included, becomes refused.
    const bool pending = kind == HybridVerifyError::Kind::PendingRejected ||
                         kind == HybridVerifyError::Kind::SoftFreshnessExpired;
    return std::unexpected(DirectoryVerifyFailure{
        pending ? Reason::pending_rejected : Reason::refused, std::move(verified.error()), {}});
  }
  return std::move(*verified);
}

DirectoryVerifyFailure directory_verify_failure_from_text(std::string_view text) {
  using records::HybridVerifyError;
  using Reason = DirectoryVerifyFailure::Reason;
  constexpr std::string_view CRYPTO = "crypto: ";
  constexpr std::string_view LOOKUP = "federation directory lookup: ";
  // The prefix is cut because HybridVerifyError::crypto adds it again when the message is
  // rendered; keeping it would double it.
  const std::string_view detail = text.starts_with(CRYPTO) ? text.substr(CRYPTO.size()) : text;
  const auto failure = [&](Reason reason) {
    return DirectoryVerifyFailure{reason, HybridVerifyError::crypto(std::string(detail)), {}};
  };
  // The lookup texts count only behind the prefix: a bare "verify_unknown_key" falls through to
  // the end and comes back as refused.
  if (text.starts_with(CRYPTO)) {
    if (detail.starts_with(LOOKUP)) {
      // The one branch that fills lookup, which keeps the rule that it is set exactly for
      // lookup_failed.
      DirectoryVerifyFailure out = failure(Reason::lookup_failed);
      out.lookup = records::federation::backend(std::string(detail.substr(LOOKUP.size())));
      return out;
    }
    // Compared whole because this text is fixed, while the next one continues with the key id and
    // can only be matched by its beginning.
    if (detail == "verify_unknown_key") return failure(Reason::unknown_key);
    if (detail.starts_with("verify_key_not_in_force: ")) return failure(Reason::not_in_force);
    return failure(Reason::refused);
  }
  // The Strict refusal has a fixed text and is compared whole. The SoftFreshness one contains the
  // row age and the window, so the next test matches its beginning.
  if (text == HybridVerifyError::pending_rejected().message())
    return {Reason::pending_rejected, HybridVerifyError::pending_rejected(), {}};
  if (text.starts_with("hybrid-pending row rejected by ")) return failure(Reason::pending_rejected);
  return failure(Reason::refused);
}

std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_hybrid_with_key(
    const records::KeyRecord& key, ByteView canonical_bytes, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const records::HybridPolicy& policy,
    std::optional<Duration> row_age) {
  // The row's ML-DSA-65 key joins whenever it has one: an Ed25519-only signature from such a key
  // is a stripped half, never a pending one, under every policy.
  std::optional<std::string_view> pqc_key;
  // A view into the row's own string, not a copy, so key has to stay alive until verify_hybrid
  // returns.
  if (key.pubkey_ml_dsa_65_base64) pqc_key = *key.pubkey_ml_dsa_65_base64;
  return records::verify_hybrid(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                key.pubkey_ed25519_base64, pqc_key, policy, row_age);
}

}  // namespace morva::persist::federation
