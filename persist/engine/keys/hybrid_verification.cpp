// The signed bytes of the three signed directory records.
#include "persist/engine/keys/hybrid_verification.hpp"

#include "base/try.hpp"
#include "persist/federation/register.hpp"

#include <utility>

namespace morva::persist::engine::keys {
namespace {

// Turns a key, revocation or attestation record into the input of a hybrid signature check. Each
// signed_input overload picks its record's envelope and scrub fields, and input_of canonicalises
// the envelope, the only step that reports an error. Signatures pass through undecoded and
// unverified.
std::expected<SignedInput, records::TraceVerifyError> input_of(const json::Value& envelope,
                                                               const std::string& key_id,
                                                               const std::string& classical,
                                                               const std::optional<std::string>& pqc) {
  auto canonical = federation::canonicalize_jcs(envelope);
  MORVA_TRY(canonical);
  // An absent post-quantum signature stays absent, so the verifier can tell a missing half from a
  // bad one.
  return SignedInput{std::move(*canonical), key_id, classical, pqc};
}

}  // namespace

// The key id is the signer's, not the record's own: a child row signed by steward-1 yields
// "steward-1".
std::expected<SignedInput, records::TraceVerifyError> signed_input(const records::KeyRecord& record) {
  return input_of(record.registration_envelope, record.scrub_key_id, record.scrub_signature_classical,
                  record.scrub_signature_pqc);
}

std::expected<SignedInput, records::TraceVerifyError> signed_input(const records::Revocation& revocation) {
  return input_of(revocation.revocation_envelope, revocation.scrub_key_id,
                  revocation.scrub_signature_classical, revocation.scrub_signature_pqc);
}

std::expected<SignedInput, records::TraceVerifyError> signed_input(const records::Attestation& attestation) {
  return input_of(attestation.attestation_envelope, attestation.scrub_key_id,
                  attestation.scrub_signature_classical, attestation.scrub_signature_pqc);
}

}  // namespace morva::persist::engine::keys
