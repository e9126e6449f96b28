// A hybrid signature checked against the signer's key as the directory holds it, as the engine's
// verification methods run it, and the signed bytes of the three signed directory records.
//
// Invariants: the signer's key is found through the one lookup (signing_key_in_force: validity
// window and revocations), so an expired, not yet valid or revoked key verifies nothing and is
// reported like a key the directory does not hold. The row's ML-DSA-65 key is always part of the
// check: an Ed25519-only signature against a row that has one is a mismatched pair under every
// policy (a stripped post-quantum half is never judged as pending). The failure says by its
// reason, never by its text, whether the key was unknown or the lookup failed. Read-only.
// Not here: the policy texts (records/signing/hybrid_policy.hpp), the Python conversion.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/signing/verify_hybrid.hpp"
#include "persist/records/store_error_texts.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::keys {

using federation::DirectoryVerifyFailure;
// The directory's one verification (federation/verify_hybrid_via_directory.hpp): a key not in
// force is unknown_key(); a failed read is lookup_failed, carrying the directory's error.
using federation::verify_hybrid_via_directory;

// What a signed record's scrub signature covers and who made it.
struct SignedInput {
  Bytes canonical_bytes;  // the RFC 8785 bytes of the record's envelope, as registration checks them
  std::string key_id;     // scrub_key_id
  std::string ed25519_sig_b64;
  std::optional<std::string> ml_dsa_65_sig_b64;
};

// Errors: the canonicaliser's text, "jcs (rfc 8785): {}".
[[nodiscard]] std::expected<SignedInput, records::TraceVerifyError> signed_input(
    const records::KeyRecord& record);
[[nodiscard]] std::expected<SignedInput, records::TraceVerifyError> signed_input(
    const records::Revocation& revocation);
[[nodiscard]] std::expected<SignedInput, records::TraceVerifyError> signed_input(
    const records::Attestation& attestation);

}  // namespace morva::persist::engine::keys
