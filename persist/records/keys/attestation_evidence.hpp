// The hardware-attestation evidence of a federation key (`KeyRecord.attestation_evidence`):
// which platform produced the attestation and when its nonce was captured, read from the JSON
// value the key record carries. The variant records and their JSON forms are the keyring's
// (morva-keyring/attestation_json.hpp).
//
// Invariants: reading is all or nothing; unknown members are skipped at every level; byte
// strings are arrays of integers 0..255 only; `serial` fits 32 bits.
// Not here: any verification. Reading evidence proves nothing about the hardware: chains are not
// checked against vendor roots and quotes and tokens are not checked, so a successful read must
// never be taken as attestation on its own.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-keyring/signer.hpp"

#include <expected>

namespace morva::persist::records {

struct AttestationEvidence {
  keyring::PlatformAttestation platform_attestation;
  Timestamp nonce_captured_at;
  friend bool operator==(const AttestationEvidence&, const AttestationEvidence&) = default;
};

// Reads the evidence from the object form {"platform_attestation": ..., "nonce_captured_at": ...}
// or the array form [platform, time], as a value-tree read: the error has the tree reader's
// wording and no position.
[[nodiscard]] std::expected<AttestationEvidence, json::ReadError> read_attestation_evidence(
    const json::Value& value);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::AttestationEvidence>;
