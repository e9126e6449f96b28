// A hybrid signature checked against the signer's key as the directory holds it: the key is found
// through signing_key_in_force (so an expired, not yet valid or revoked key verifies nothing),
// then verify_hybrid judges the signatures under the caller's policy.
//
// Invariants: the signer's ML-DSA-65 key joins the check whenever the directory holds one, so an
// Ed25519-only signature from such a key is refused as a mismatched pair (PqcFieldsMismatch)
// under every policy: stripping the post-quantum half is a downgrade, not a pending row. Only a
// key without an ML-DSA-65 key is judged by the policy. Every refusal is a HybridVerifyError;
// those of the lookup are of the crypto kind.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/signing/hybrid_policy.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::federation {

// Errors (crypto kind): "crypto: verify_unknown_key" for a key the directory does not
// hold, "crypto: verify_key_not_in_force: {key_id} is outside its validity window or revoked",
// "crypto: federation directory lookup: {}" around the directory's message; then verify_hybrid's.
[[nodiscard]] std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_hybrid_via_directory(
    const FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age, Timestamp now);

// verify_hybrid against a key row already found in force, with the row's ML-DSA-65 key when it
// has one.
[[nodiscard]] std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_hybrid_with_key(
    const records::KeyRecord& key, ByteView canonical_bytes, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const records::HybridPolicy& policy,
    std::optional<Duration> row_age);

}  // namespace morva::persist::federation
