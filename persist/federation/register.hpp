// Admission of a federation key registration: before a key row is stored (or a node adopts a
// re-scrubbed copy of its own row) its envelope must canonicalise to the row's declared hash and
// carry a full hybrid signature by the key named in scrub_key_id. Beside it, the two
// canonicalisers the verification layer offers its callers.
//
// Invariants: reads the directory at most for the signer (its row, then its revocations), never
// writes; checks stop at the first failure in a fixed order. The signer must be in force now
// (key_in_force: validity window and revocations). A row claiming a privileged role
// (records::PRIVILEGED_ROLES) is admitted only when signed by a registered steward or accord holder, or,
// self-signed, when its Ed25519 key is a pinned bootstrap anchor key: nobody grants themselves a role. Not
// here: storing the row (put_public_key), the rooting walk over stored rows (rooting.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/genesis.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/signing/hybrid_policy.hpp"
#include "persist/records/store_error_texts.hpp"

#include <expected>
#include <span>

namespace morva::persist::federation {

// Turns a JSON value into the bytes a signature covers.
class Canonicalizer {
 public:
  virtual ~Canonicalizer() = default;
  [[nodiscard]] virtual std::expected<Bytes, records::TraceVerifyError> canonicalize(
      const json::Value& value) const = 0;
};

// RFC 8785. Failure: CanonicalizationViolated "jcs (rfc 8785): {canonicaliser's message}".
class JcsCanonicalizer final : public Canonicalizer {
 public:
  [[nodiscard]] std::expected<Bytes, records::TraceVerifyError> canonicalize(
      const json::Value& value) const override;
};

// The engine's own canonical writer (write_canonical_json). Never fails.
class WriterCanonicalizer final : public Canonicalizer {
 public:
  [[nodiscard]] std::expected<Bytes, records::TraceVerifyError> canonicalize(
      const json::Value& value) const override;
};

// JcsCanonicalizer's canonicalisation as a function.
[[nodiscard]] std::expected<Bytes, records::TraceVerifyError> canonicalize_jcs(const json::Value& value);

// Verifies `record` for admission against the embedded anchor at the current time. Refusals:
// InvalidArgument (algorithm, empty ids, the Ed25519 key's shape, canonicalisation) and
// SignatureInvalid (hash mismatch, unregistered or not-in-force signer, hybrid verification, a
// privileged role the signer may not grant); a directory error comes back unchanged.
[[nodiscard]] Result<records::VerifyOutcome> verify_registration(const FederationDirectory& directory,
                                                                 const records::KeyRecord& record);

// A key that arrives from outside (a peer's replication, a capsule op, a registration) enters the
// directory only this way: verify_registration, then put_public_key.
[[nodiscard]] Result<void> admit_key_registration(const FederationDirectory& directory,
                                                  records::KeyRecord record);

// The same against a given anchor and instant.
[[nodiscard]] Result<records::VerifyOutcome> verify_registration(
    const FederationDirectory& directory, const records::KeyRecord& record,
    std::span<const verify::Ed25519PublicKey> anchor, Timestamp now);

}  // namespace morva::persist::federation
