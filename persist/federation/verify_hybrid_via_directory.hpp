// A hybrid signature checked against the signer's key as the directory holds it: the key is found
// through signing_key_in_force (so an expired, not yet valid or revoked key verifies nothing),
// then verify_hybrid judges the signatures under the caller's policy.
//
// Invariants: the signer's ML-DSA-65 key joins the check whenever the directory holds one, so an
// Ed25519-only signature from such a key is refused as a mismatched pair (PqcFieldsMismatch)
// under every policy: stripping the post-quantum half is a downgrade, not a pending row. Only a
// key without an ML-DSA-65 key is judged by the policy. A failure says by its reason, never by
// its text, whether the key was unknown, not in force, or could not be looked up at all: the
// last is the directory's failure, which callers pass on as one, never as a bad signature.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/signing/hybrid_policy.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::federation {

// Why a signature did not verify through the directory. `error` keeps the display texts: the
// crypto errors "crypto: verify_unknown_key", "crypto: verify_key_not_in_force: {key_id} is
// outside its validity window or revoked" and "crypto: federation directory lookup: {}" around
// the directory's message, or verify_hybrid's own refusal (`refused`).
struct DirectoryVerifyFailure {
  // refused: the signatures do not verify; pending_rejected: the policy refuses a signature
  // without its post-quantum half (Strict, or SoftFreshness past its window).
  enum class Reason : std::uint8_t { refused, pending_rejected, unknown_key, not_in_force, lookup_failed };
  Reason reason;
  records::HybridVerifyError error;
  std::optional<Error> lookup;  // the directory's error, for lookup_failed

  // No key of that id is in force (none stored, expired or revoked).
  [[nodiscard]] bool unknown_key() const {
    return reason == Reason::unknown_key || reason == Reason::not_in_force;
  }
  // "verify_unknown_key" for a key not in force, else the error's kind token.
  [[nodiscard]] std::string_view token() const {
    return unknown_key() ? std::string_view("verify_unknown_key") : error.kind_token();
  }
};

// What a signature check through the directory gives.
using DirectoryVerification = std::expected<records::VerifyOutcome, DirectoryVerifyFailure>;

[[nodiscard]] DirectoryVerification verify_hybrid_via_directory(
    const FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age, Timestamp now);

// The failure one of these display texts denotes, as a failure crosses the directory capsule:
// the lookup's texts by their fixed beginnings, a policy refusal by "hybrid-pending row rejected
// by "; any other text is a refused signature.
[[nodiscard]] DirectoryVerifyFailure directory_verify_failure_from_text(std::string_view text);

// verify_hybrid against a key row already found in force, with the row's ML-DSA-65 key when it
// has one.
[[nodiscard]] std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_hybrid_with_key(
    const records::KeyRecord& key, ByteView canonical_bytes, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const records::HybridPolicy& policy,
    std::optional<Duration> row_age);

}  // namespace morva::persist::federation
