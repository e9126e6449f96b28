// Signed bytes and scrub-signature verification of the scrub-signed directory records, and the
// once-per-process reading of the embedded accord-holder seed.
#include "persist/records/attestations/directory_wrappers.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

namespace morva::persist::records {
namespace {

// Shared by signing and verification, so both work on the same canonical bytes whatever the member
// order or spacing of the envelope's source text. `member` goes into the error text only and never
// into the bytes.
std::expected<Bytes, ScrubVerifyError> envelope_bytes(std::string_view member, const json::Value& envelope) {
  auto bytes = verify::jcs_canonical_bytes(envelope);
  if (!bytes) return std::unexpected(ScrubVerifyError::canonicalize(member, bytes.error().message()));
  return std::move(*bytes);
}

// The members every scrub-signed record carries under the same names.
template <class Record>
std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub(const Record& record, std::string_view member,
                                                            const json::Value& envelope,
                                                            const KeyRecord& signer,
                                                            const HybridPolicy& policy,
                                                            std::optional<Duration> row_age) {
  // Compares ids only, and does so before any canonicalization or signature work, so a wrong
  // lookup is reported as SignerMismatch rather than as a bad signature. A record holding other
  // keys under the right id passes here and fails in verify_hybrid.
  if (signer.key_id != record.scrub_key_id) {
    return std::unexpected(ScrubVerifyError::signer_mismatch(record.scrub_key_id, signer.key_id));
  }
  auto bytes = envelope_bytes(member, envelope);
  // A canonicalization failure leaves the function here, so bytes holds a value below.
  MORVA_TRY(bytes);
  // The signer's post-quantum key is paired with the record's post-quantum half only: a record
  // still hybrid-pending is judged by the policy, not refused for the key the signer has.
  const std::optional<std::string_view> pqc_sig = optional_view(record.scrub_signature_pqc);
  // Four cases follow. With no post-quantum signature, both optionals are empty even if the signer
  // has an ML-DSA-65 key. With a signature, the signer's key is passed along; if the signer has
  // none, verify_hybrid gets a signature without a key and refuses it, even under a policy that
  // accepts pending rows.
  const std::optional<std::string_view> pqc_key =
      pqc_sig ? optional_view(signer.pubkey_ml_dsa_65_base64) : std::optional<std::string_view>();
  auto outcome = verify_hybrid(*bytes, record.scrub_signature_classical, pqc_sig,
                               signer.pubkey_ed25519_base64, pqc_key, policy, row_age);
  // The hybrid error is kept whole inside the Signature error, so callers can inspect it and not
  // just its text.
  if (!outcome) return std::unexpected(ScrubVerifyError::signature(std::move(outcome.error())));
  return std::move(*outcome);
}

}  // namespace

ScrubVerifyError ScrubVerifyError::canonicalize(std::string_view member, std::string detail) {
  return ScrubVerifyError(Kind::Canonicalize, std::string(member) + " canonicalize: " + detail);
}

// Both arguments are key ids of the same type, so a swap would compile: the record's id comes
// first, then that of the signer supplied.
ScrubVerifyError ScrubVerifyError::signer_mismatch(std::string_view scrub_key_id,
                                                   std::string_view signer_key_id) {
  return ScrubVerifyError(Kind::SignerMismatch, "scrub_key_id " + std::string(scrub_key_id) +
                                                    " is not the signer key " + std::string(signer_key_id));
}

ScrubVerifyError ScrubVerifyError::signature(HybridVerifyError error) {
  // The message is taken before the next line moves the error away; reversing the two would read a
  // moved-from object.
  ScrubVerifyError out(Kind::Signature, error.message());
  out.hybrid_ = std::move(error);
  return out;
}

// The three overloads differ only in which envelope they pick. A null envelope is not an error: it
// yields the four bytes "null".
std::expected<Bytes, ScrubVerifyError> scrub_signed_bytes(const KeyRecord& record) {
  return envelope_bytes("registration_envelope", record.registration_envelope);
}
std::expected<Bytes, ScrubVerifyError> scrub_signed_bytes(const Attestation& record) {
  return envelope_bytes("attestation_envelope", record.attestation_envelope);
}
std::expected<Bytes, ScrubVerifyError> scrub_signed_bytes(const Revocation& record) {
  return envelope_bytes("revocation_envelope", record.revocation_envelope);
}

// Expects the output of scrub_signed_bytes, not the envelope as received: reordered members or
// 1.50 in place of 1.5 would give another hash.
std::string original_content_hash_of(ByteView signed_bytes) {
  return hex_encode(crypto::sha256(signed_bytes));
}

// Each overload must name the same envelope as the scrub_signed_bytes overload for its type; if
// the two drift apart, correctly signed records stop verifying. For a self-registered key, record
// and signer may be the same object, as both are only read.
std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub_signature(const KeyRecord& record,
                                                                      const KeyRecord& signer,
                                                                      const HybridPolicy& policy,
                                                                      std::optional<Duration> row_age) {
  return verify_scrub(record, "registration_envelope", record.registration_envelope, signer, policy, row_age);
}
std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub_signature(const Attestation& record,
                                                                      const KeyRecord& signer,
                                                                      const HybridPolicy& policy,
                                                                      std::optional<Duration> row_age) {
  return verify_scrub(record, "attestation_envelope", record.attestation_envelope, signer, policy, row_age);
}
std::expected<VerifyOutcome, ScrubVerifyError> verify_scrub_signature(const Revocation& record,
                                                                      const KeyRecord& signer,
                                                                      const HybridPolicy& policy,
                                                                      std::optional<Duration> row_age) {
  return verify_scrub(record, "revocation_envelope", record.revocation_envelope, signer, policy, row_age);
}

// An empty array is a success with an empty list, so a caller that needs anchors has to check the
// size itself. Text after the array is an error: "[] x" fails at column 4.
std::expected<std::vector<SignedKeyRecord>, federation::Error> read_accord_holder_seed(
    std::string_view text) {
  auto list = json::read_text<std::vector<SignedKeyRecord>>(text);
  if (!list) {
    return std::unexpected(federation::malformed("embedded " + std::string(ACCORD_HOLDER_SEED_FILE) +
                                                 " must be valid [SignedKeyRecord]: " + list.error().text()));
  }
  return std::move(*list);
}

// A failed read is kept just like a good one: later calls return the same error and do not read
// again. Callers get a const reference to the shared object and must copy the list to change it.
const std::expected<std::vector<SignedKeyRecord>, federation::Error>& accord_holder_seed() {
  // A function-local static is initialised exactly once; concurrent first callers block until it
  // is, which is the once-guard the seed needs. It lives until the process exits.
  static const std::expected<std::vector<SignedKeyRecord>, federation::Error> seed =
      read_accord_holder_seed(embedded_accord_holder_seed_text());
  return seed;
}

}  // namespace morva::persist::records
