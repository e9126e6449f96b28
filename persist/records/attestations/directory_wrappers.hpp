// The signed directory-record wrappers as a whole: what a scrub-signed record (key, attestation,
// revocation) signs and how its scrub signature is verified against the signer's registered
// keys, the texts the engine reports when a wrapper argument does not read, and the embedded
// accord-holder seed (the trust root of the key directory) read once per process.
//
// Invariants: the signed bytes of a record are the RFC 8785 bytes of its envelope member
// (registration_envelope, attestation_envelope, revocation_envelope) and nothing else;
// original_content_hash is their lower-case hex SHA-256. Verification is pure: the caller looks
// the signer up (by scrub_key_id) and supplies the policy and the row age. The seed list is
// built once under a once-guard; concurrent first callers wait for the one read, and the result
// (list or error) is shared read-only for the rest of the process and never freed.
// Not here: the wrapper and record declarations (key_record, attestation, revocation,
// identity_occurrence, location_proof, family), the directory writes, seeding a backend and
// checking the seeded anchors against the bootstrap anchor.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/signing/hybrid_policy.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

// The texts of the Engine methods whose wrapper argument does not read; the reader's message
// follows the prefix.
inline constexpr std::string_view SIGNED_KEY_RECORD_DECODE_PREFIX = "SignedKeyRecord JSON decode: ";
inline constexpr std::string_view SIGNED_ATTESTATION_DECODE_PREFIX = "SignedAttestation JSON decode: ";
inline constexpr std::string_view SIGNED_REVOCATION_DECODE_PREFIX = "SignedRevocation JSON decode: ";

// Why a scrub signature did not verify.
//   Canonicalize    "{envelope member} canonicalize: {VerifyError text}"
//   SignerMismatch  "scrub_key_id {} is not the signer key {}"
//   Signature       the HybridVerifyError text
class ScrubVerifyError {
 public:
  enum class Kind { Canonicalize, SignerMismatch, Signature };

  [[nodiscard]] static ScrubVerifyError canonicalize(std::string_view member, std::string detail);
  [[nodiscard]] static ScrubVerifyError signer_mismatch(std::string_view scrub_key_id,
                                                        std::string_view signer_key_id);
  [[nodiscard]] static ScrubVerifyError signature(HybridVerifyError error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // Set for Signature only.
  [[nodiscard]] const std::optional<HybridVerifyError>& hybrid_error() const { return hybrid_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  ScrubVerifyError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<HybridVerifyError> hybrid_;
};

// The bytes the scrub signature of a record covers: the RFC 8785 form of its envelope member.
// Fails (Canonicalize) only for an envelope holding a number beyond the double range.
[[nodiscard]] std::expected<Bytes, ScrubVerifyError> scrub_signed_bytes(const KeyRecord& record);
[[nodiscard]] std::expected<Bytes, ScrubVerifyError> scrub_signed_bytes(const Attestation& record);
[[nodiscard]] std::expected<Bytes, ScrubVerifyError> scrub_signed_bytes(const Revocation& record);

// The original_content_hash of signed bytes: lower-case hex SHA-256, 64 characters.
[[nodiscard]] std::string original_content_hash_of(ByteView signed_bytes);

// Verifies the record's scrub signature (scrub_signature_classical, scrub_signature_pqc) over its
// signed bytes with the keys of `signer`, the directory's record of the key named in
// scrub_key_id, under `policy`; `row_age` is the age of a hybrid-pending row (see verify_hybrid).
// Refuses a signer whose key_id is not the record's scrub_key_id. original_content_hash is not
// consulted. For a self-registered key the signer is the record itself.
[[nodiscard]] std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub_signature(
    const KeyRecord& record, const KeyRecord& signer, const HybridPolicy& policy,
    std::optional<Duration> row_age);
[[nodiscard]] std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub_signature(
    const Attestation& record, const KeyRecord& signer, const HybridPolicy& policy,
    std::optional<Duration> row_age);
[[nodiscard]] std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub_signature(
    const Revocation& record, const KeyRecord& signer, const HybridPolicy& policy,
    std::optional<Duration> row_age);

// --- the accord-holder seed ---------------------------------------------------------------------

inline constexpr std::string_view ACCORD_HOLDER_SEED_FILE = "accord_holder_seed.json";

// The seed text fixed at build time (accord_holder_seed.cpp): a pretty-printed JSON array of
// SignedKeyRecord objects.
[[nodiscard]] std::string_view embedded_accord_holder_seed_text();

// Reads a seed text as a JSON array of SignedKeyRecord (each element in either wrapper form,
// only whitespace after the array). Failure: Malformed "embedded accord_holder_seed.json must be
// valid [SignedKeyRecord]: {reader message}". Pure.
[[nodiscard]] std::expected<std::vector<SignedKeyRecord>, federation::Error> read_accord_holder_seed(
    std::string_view text);

// The embedded seed, read on the first call and kept for the process: every call, from any
// thread or backend, returns the same object. A broken build gives the error instead of
// stopping the process, so that opening a backend can report it.
[[nodiscard]] const std::expected<std::vector<SignedKeyRecord>, federation::Error>& accord_holder_seed();

}  // namespace morva::persist::records
