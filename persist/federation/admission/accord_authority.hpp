// The authority check of an accord proposal before the directory stores it: the signature the
// caller hands over with the proposal must be a hybrid threshold signature of a registered
// accord-holder key, in force now, over the proposal's own preimage (the text its digest hashes).
//
// Invariants: only directory reads (the signer's key and its revocations); the signature is read
// as {member_id, ed25519_signature_base64, mldsa65_signature_base64} with member_id the signer's
// key id, and both halves must verify (Ed25519 over the preimage, ML-DSA-65 over the preimage
// followed by the Ed25519 signature).
// Not here: whether a proposal needs a signature at all (the caller passes none for an unsigned
// one), the nonce rule, storing.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/accord.hpp"
#include "persist/federation/federation_directory.hpp"

namespace morva::persist::federation {

// Ok when `signature` verifies as above. A refusal is InvalidArgument
// "accord proposal authority signature refused (fail-closed): {reason}"; a failing directory read
// is returned unchanged.
[[nodiscard]] Result<void> check_accord_authority(const FederationDirectory& directory,
                                                  const verify::AccordProposal& proposal,
                                                  const json::Value& signature, Timestamp now);

}  // namespace morva::persist::federation
