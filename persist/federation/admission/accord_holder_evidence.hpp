// The accord-holder evidence check a key registration passes before its row is written: the
// evidence must be present, read as AttestationEvidence, come from a hardware type the backend's
// policy accepts, carry the fields that type needs, and be no older than the policy allows.
//
// Invariants: pure (the caller supplies the policy copy and the current time); the first failing
// step decides the error; missing fields are listed in a fixed order per platform.
// Not here: verifying chains, quotes or tokens against vendor roots (nothing here proves the
// hardware; it only refuses evidence that is plainly absent, incomplete, unaccepted or stale),
// deciding which keys need evidence (put_public_key: identity type "accord_holder").
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-keyring/signer.hpp"
#include "persist/federation/hardware_policy.hpp"
#include "persist/records/federation_error.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace morva::persist::federation {

// The policy's hardware type of a platform attestation: Android gives AndroidStrongbox when
// strongbox-backed, else AndroidKeystore; Tpm gives TpmDiscrete when discrete, else TpmFirmware.
[[nodiscard]] HardwareType hardware_type_of(const keyring::PlatformAttestation& platform);

// Errors, in step order: AccordHolderRequiresAttestationEvidence with the detail "missing",
// "null" or "malformed: {reader message}"; HardwareTypeNotAccepted (accepted types by code);
// AttestationEvidenceIncomplete; AttestationEvidenceStale (age above policy.max_age; a capture
// time after `now` counts as age zero).
[[nodiscard]] std::expected<void, records::federation::Error> check_accord_holder_evidence(
    const HardwareAttestationPolicy& policy, std::string_view key_id,
    const std::optional<json::Value>& evidence, Timestamp now);

}  // namespace morva::persist::federation
