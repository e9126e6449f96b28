// Skill-import manifests: the record, the strict forms of its hash and timestamps, the text a
// steward signs, and the verification that accepts a manifest or refuses it with one reason.
//
// Every refusal is one `Integrity` VerifyError; the first failing check decides. Beyond the
// format's own checks, free-text fields that enter the signed lines may not hold control
// characters (a line feed would let two manifests share one signed text), and a manifest whose
// `valid_until` lies before the caller's clock is refused. Pure; any thread.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/verify_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::verify {

struct ManifestSignature {
  std::string classical;            // Ed25519, standard base64
  std::string classical_algorithm;  // carried, not checked
  std::string pqc;                  // ML-DSA-65, standard base64
  std::string pqc_algorithm;        // carried, not checked
  std::string key_id;               // carried, not checked
  bool operator==(const ManifestSignature&) const = default;
};

struct SkillImportManifest {
  std::string source;                 // "registry:...", "direct:..." or "local:..."
  std::string skill_manifest_sha256;  // 64 lower-case hex digits
  std::string signer_identity;
  std::string import_timestamp;                     // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::vector<std::string> capability_declaration;  // signed in sorted order
  std::optional<std::string> valid_until;           // same form when present
  ManifestSignature signature;
  bool operator==(const SkillImportManifest&) const = default;
};

enum class SkillSourceKind { Registry, Direct, Local };

// "Registry", "Direct", "Local".
[[nodiscard]] std::string_view source_kind_name(SkillSourceKind kind);

// The steward's raw public keys: Ed25519 (32 bytes) and ML-DSA-65 (1952 bytes).
struct StewardKeys {
  ByteView ed25519_public_key;
  ByteView mldsa65_public_key;
};

// Parses `manifest_json` and runs, in order: the source prefix, control characters in `source`
// and `signer_identity`, the hash form, both timestamp forms, the steward's hybrid signature over
// skill_import_signed_bytes, and last `valid_until` against `now` (a manifest valid until an
// instant before `now` is expired; one without `valid_until` does not expire). Returns the
// manifest when every check passes.
[[nodiscard]] std::expected<SkillImportManifest, VerifyError> verify_skill_import_manifest(
    ByteView manifest_json, const StewardKeys& keys, Timestamp now);

[[nodiscard]] std::expected<SkillSourceKind, VerifyError> skill_source_kind(
    const SkillImportManifest& manifest);

// The signed text: the skill-import tag, then the lines source=, skill_manifest_sha256=,
// signer_identity=, import_timestamp=, capability_declaration= (sorted copy as compact JSON) and
// valid_until= (empty when absent), without a final newline. Does not validate.
[[nodiscard]] Bytes skill_import_signed_bytes(const SkillImportManifest& manifest);

// true when the Ed25519 signature verifies over `message` and the ML-DSA-65 signature over
// `message` followed by the Ed25519 signature bytes; false when either does not (the PQC half is
// not decoded once the classical half failed); an error for undecodable base64 or a primitive
// error.
[[nodiscard]] std::expected<bool, VerifyError> verify_manifest_hybrid(ByteView message,
                                                                      const ManifestSignature& signature,
                                                                      const StewardKeys& keys);

// Exactly 24 bytes YYYY-MM-DDTHH:MM:SS.mmmZ (characters only, not the calendar).
[[nodiscard]] std::expected<void, VerifyError> check_canonical_timestamp(std::string_view text,
                                                                         std::string_view label);
// Exactly 64 lower-case hex digits, no "0x".
[[nodiscard]] std::expected<void, VerifyError> check_canonical_sha256_hex(std::string_view text,
                                                                          std::string_view label);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::ManifestSignature>;
extern template struct morva::json::Codecs<morva::verify::SkillImportManifest>;
