// The text-in, text-out helpers of `Engine`: both sides of the hybrid (X25519 + ML-KEM-768) and
// classical (X25519) key exchange, the locale-manifest leaf hash, Merkle root and inclusion check,
// and the skill-import manifest check. Keys, handshakes and session keys cross as standard base64
// inside compact JSON; hashes as lower-case hex.
//
// Invariants: the bodies are pure functions of their arguments: no engine state, no lock, no
// database; they answer on a closed engine. Checks run in the documented order and the first
// failure is reported (`ValueError` for malformed input, `RuntimeError` for a refusal of the
// primitive or the verification rules). Decoded private keys live in wiping buffers.
// Not here: the cryptography and the verification rules (morva-crypto/hybrid_kex.hpp,
// morva-verify-core/locale_proof.hpp, skill_manifest.hpp); the Python bindings
// (crypto_utility_methods.cpp).
#pragma once

#include "base/time.hpp"
#include "persist/ffi/crypto/key_grant.hpp"

#include <string_view>

namespace morva::persist::ffi {

// The refusals of these helpers are the key-grant helpers' kind: ValueError or RuntimeError with
// the message.
using TextHelperFailure = KeyGrantFailure;
using TextHelperOutcome = KeyGrantOutcome;

// ---- key exchange. Argument decoders: "{name}: base64 decode failed: {}",
// "{name}: X25519 key MUST be 32 bytes (got {})". ----

// {"algorithm","x25519_ephemeral_pub_b64","mlkem768_ciphertext_b64","session_key_b64"}.
// RuntimeError "hybrid_kex initiate failed: {}" (an ML-KEM key of another length included).
[[nodiscard]] TextHelperOutcome initiate_hybrid_kex_b64(std::string_view recipient_x25519_pub_b64,
                                                        std::string_view recipient_mlkem768_pub_b64);
// {"session_key_b64"}. ValueError "handshake_msg_json parse failed: {}"; RuntimeError
// "hybrid_kex respond failed: {}" (another algorithm, a private key or ciphertext of another length).
[[nodiscard]] TextHelperOutcome respond_hybrid_kex_b64(std::string_view recipient_x25519_priv_b64,
                                                       std::string_view recipient_mlkem768_priv_b64,
                                                       std::string_view recipient_mlkem768_pub_b64,
                                                       std::string_view handshake_msg_json);
// {"algorithm","x25519_ephemeral_pub_b64","session_key_b64"}. RuntimeError
// "classical_kex initiate failed: {}".
[[nodiscard]] TextHelperOutcome initiate_classical_kex_b64(std::string_view recipient_x25519_pub_b64);
// {"session_key_b64"}. ValueError "handshake_msg_json parse failed: {}"; RuntimeError
// "classical_kex respond failed: {}".
[[nodiscard]] TextHelperOutcome respond_classical_kex_b64(std::string_view recipient_x25519_priv_b64,
                                                          std::string_view handshake_msg_json);

// ---- locale manifests ----

// 64 hex digits. ValueError "LocaleLeaf decode: {}", also for a leaf holding a control character
// (its fields enter the hash unescaped, so such a leaf could share its hash with another).
[[nodiscard]] TextHelperOutcome locale_leaf_hash_hex(std::string_view leaf_json);
// 64 hex digits of the padded tree's root over the leaves in array order. ValueError
// "leaves array decode: {}", "leaves array must be non-empty (§3.2.1.2 forbids empty trees)";
// RuntimeError "merkle_root: {}".
[[nodiscard]] TextHelperOutcome locale_merkle_root_hex(std::string_view leaves_json);
// {"lang_code","target","valid":true}. ValueError "LocaleLeaf decode: {}",
// "LocaleInclusionProof decode: {}", "expected_root_hex hex decode: {}",
// "expected_root_hex must be 32 bytes (64 hex chars), got {}"; RuntimeError
// "locale_inclusion verify failed: {}".
[[nodiscard]] TextHelperOutcome verify_locale_inclusion_json(std::string_view leaf_json,
                                                             std::string_view proof_json,
                                                             std::string_view expected_root_hex);

// ---- skill-import manifests ----

// {"import_timestamp","signer_identity","skill_manifest_sha256","source","valid":true}, the manifest
// checked at `now`. ValueError "manifest_bytes_b64 decode: {}", "steward_ed25519_pub_b64 decode: {}",
// "steward_ed25519_pub_b64 must be 32 bytes, got {}", "steward_ml_dsa_65_pub_b64 decode: {}",
// "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got {}"; RuntimeError
// "skill_import verify failed: {}", "source_type: {}".
[[nodiscard]] TextHelperOutcome verify_skill_import_manifest_b64(std::string_view manifest_bytes_b64,
                                                                 std::string_view steward_ed25519_pub_b64,
                                                                 std::string_view steward_ml_dsa_65_pub_b64,
                                                                 Timestamp now);

}  // namespace morva::persist::ffi
