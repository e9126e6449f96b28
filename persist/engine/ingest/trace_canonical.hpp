// The bytes an agent signs for a trace, and the checks of that signature. An agent signs a
// projection of its `CompleteTrace` (a "shape" chosen by the trace's schema version), written by
// the canonical writer its major version calls for: RFC 8785 from major 3, the persist canonical
// writer before.
//
// Invariants: every function is pure apart from the directory read of the dry run and its one
// INFO match event; nothing is stored or retried. The verifying keys, Ed25519 and ML-DSA-65 alike,
// are the signer's as the directory holds them: a trace's own `pubkey_ml_dsa_65` is never used to
// verify, and one that differs from the directory's refuses the trace.
// Not here: the batch ingest that calls these (trace_ingest.hpp), the key lookup rule
// (persist/federation/key_in_force.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/register.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/hybrid_policy.hpp"
#include "persist/records/signing/verify_hybrid.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/records/traces/complete_trace.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::engine {

// The three shapes. Never fail.
// "2.7.0": nine members; each component {component_type, data, event_type, timestamp}.
[[nodiscard]] json::Value trace_shape_v2_7_0(const records::CompleteTrace& trace);
// "2.7.9" and "3.0.0": the nine members plus deployment_profile when the trace has one; each
// component also carries agent_id_hash (its own, else the trace's).
[[nodiscard]] json::Value trace_shape_v2_7_9(const records::CompleteTrace& trace);
// "2.7.legacy": {components, trace_level}, each component its own JSON form pruned.
[[nodiscard]] json::Value trace_shape_legacy(const records::CompleteTrace& trace);

// The shape of the trace's own version (compared byte for byte), or UnsupportedSchemaVersion.
[[nodiscard]] std::expected<json::Value, records::TraceVerifyError> trace_shape_for_version(
    const records::CompleteTrace& trace);

// True when the text before the first '.' is a decimal u32 (one leading '+' allowed) of 3 or more.
[[nodiscard]] bool parse_major_version(std::string_view version);

// The canonicaliser a trace of `version` was signed through: RFC 8785 from major 3, else the
// persist canonical writer.
[[nodiscard]] const federation::Canonicalizer& trace_canonicalizer(std::string_view version);

// The hybrid check of the ingest against the signer's directory row: the shape of the trace's
// version through `canonicalizer`, then verify_hybrid with the row's keys under `policy` (no row
// age). An unsupported version or a failed canonicalisation is the crypto error "canonicalize: {}";
// a trace whose `pubkey_ml_dsa_65` is not the row's key (or names one the row lacks) is refused as
// an incomplete post-quantum pair.
[[nodiscard]] std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_trace_signature(
    const records::CompleteTrace& trace, const federation::Canonicalizer& canonicalizer,
    const records::KeyRecord& signer_key, const records::HybridPolicy& policy);

// The Ed25519-only dry run with a decoded key, in this order: the signature decodes (standard
// padded, URL-safe unpadded, URL-safe padded; else InvalidSignatureEncoding with the last
// decoder's text) to 64 bytes ("expected 64-byte signature, got {}"), the version has a shape
// (UnsupportedSchemaVersion), then the INFO event "federation_canonical_match_total" (target
// federation_canonical_match, fields wire and trace_id) and the check over the bytes of the
// version's own canonicaliser (SignatureMismatch).
[[nodiscard]] std::expected<void, records::TraceVerifyError> verify_trace_ed25519(
    const records::CompleteTrace& trace, const std::array<std::uint8_t, 32>& public_key);

// Why the dry run did not verify a trace: its refusal, or the directory's failure, which is no
// verdict on the trace (the caller may retry).
using TraceCheckError = std::variant<records::TraceVerifyError, federation::Error>;

// The dry run with the signer found through the directory's signing-key lookup at `now`: a key
// unknown or not in force is UnknownSigningKeyId; a failed lookup is the directory's error
// unchanged, and a stored key that is not a 32-byte Ed25519 key Backend
// "federation_keys.pubkey_ed25519_base64 of {key_id} does not read as a 32-byte base64 key".
[[nodiscard]] std::expected<void, TraceCheckError> verify_trace(
    const federation::FederationDirectory& directory, const records::CompleteTrace& trace, Timestamp now);

// The 9-field and 2-field shapes written with the persist canonical writer, whatever the trace's
// version, with their SHA-256: what a failed signature is diagnosed from.
struct CanonicalTraceShapes {
  std::string nine_field_sha256;  // 64 lower-case hex digits
  std::string two_field_sha256;
  std::string nine_field_bytes;
  std::string two_field_bytes;
};
[[nodiscard]] CanonicalTraceShapes canonical_trace_shapes(const records::CompleteTrace& trace);

}  // namespace morva::persist::engine
