// The check every directory put of a scrub-signed row makes before it stores anything: the
// envelope's RFC 8785 bytes hash to the row's declared content hash, and the row's hybrid
// signature (both halves required, Strict policy) verifies against the signer's registered key
// record.
//
// Invariants: no database work of its own beyond the one key lookup through the directory; the
// refusal is a reason text, worded with the caller's field names, which the caller wraps into its
// own error kind.
// Not here: which columns of the row the envelope must bind (each put checks its own).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "persist/federation/federation_directory.hpp"

namespace morva::persist::federation {

// The words of one kind of signed row in its refusal texts.
struct SignedRowNames {
  std::string_view envelope_field;  // "attestation_envelope"
  std::string_view signer_role;     // "attester"
  std::string_view signer_field;    // "attesting_key_id"
  std::string_view signature_kind;  // "federation-tier"
};

// The parts of a scrub-signed row that the check reads.
struct SignedRowView {
  const json::Value& envelope;
  std::string_view original_content_hash;  // lowercase hex of SHA-256
  std::string_view signer_key_id;
  std::string_view signature_classical;  // base64
  std::optional<std::string_view> signature_pqc;
};

// Ok when the envelope hashes to the declared hash and the signature verifies; otherwise the
// reason, e.g. "original_content_hash mismatch: envelope canonicalizes to {}, row declares {}".
[[nodiscard]] std::expected<void, std::string> check_signed_envelope(const FederationDirectory& directory,
                                                                     const SignedRowView& row,
                                                                     const SignedRowNames& names);

}  // namespace morva::persist::federation
