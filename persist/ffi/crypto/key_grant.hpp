// The four key-grant methods of `Engine`: wrap a community data key (DEK) for one recipient and
// unwrap it again, v1 (X25519) and v2 (X25519 + ML-KEM-768), with byte strings as standard base64
// and the wrap as a compact JSON envelope (`KeyGrantWrap` / `KeyGrantWrapV2`, members in byte
// order of their names).
//
// Invariants: the bodies are pure functions of their arguments: no engine state, no database, no
// lock; they run on the calling thread and work on a closed engine. Inputs are checked in a fixed
// order and the first failure is reported. Decoded private keys and DEKs live in wiping buffers.
// Unwrapping reads only the members it needs, by name; "algorithm" and any other member are ignored.
// Not here: the cryptography (morva-crypto/key_grant.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>

struct PyMethodDef;

namespace morva::persist::ffi {

// A refusal: `ValueError` for bad input, `RuntimeError` for a failed wrap or unwrap.
struct KeyGrantFailure {
  enum class Kind { ValueError, RuntimeError };
  Kind kind;
  std::string message;
  friend bool operator==(const KeyGrantFailure&, const KeyGrantFailure&) = default;
};

using KeyGrantOutcome = std::expected<std::string, KeyGrantFailure>;

// The `KeyGrantWrap` JSON text. Errors: "{} b64 decode: {}", "{} must be {} bytes, got {}",
// RuntimeError "key_grant wrap: {}".
[[nodiscard]] KeyGrantOutcome wrap_dek_for_recipient_b64(std::string_view recipient_x25519_pub_b64,
                                                         std::string_view dek_b64);
// The DEK as base64. Errors as above plus "wrap_json decode: {}", "wrap_json: missing {member}",
// "nonce_b64 decode: {}", "nonce must be 12 bytes, got {}", "ciphertext_b64 decode: {}",
// RuntimeError "key_grant unwrap: {}".
[[nodiscard]] KeyGrantOutcome unwrap_dek_b64(std::string_view recipient_x25519_priv_b64,
                                             std::string_view wrap_json);
// The `KeyGrantWrapV2` JSON text; the ML-KEM key's length is the wrap's to check.
// Extra errors: "recipient_ml_kem_pub_b64 decode: {}", RuntimeError "key_grant v2 wrap: {}".
[[nodiscard]] KeyGrantOutcome wrap_dek_for_recipient_v2_b64(std::string_view recipient_x25519_pub_b64,
                                                            std::string_view recipient_ml_kem_pub_b64,
                                                            std::string_view dek_b64);
// The DEK as base64. Extra errors: "recipient_ml_kem_priv_b64 decode: {}",
// "ml_kem_ciphertext_b64 decode: {}", RuntimeError "key_grant v2 unwrap: {}".
[[nodiscard]] KeyGrantOutcome unwrap_dek_v2_b64(std::string_view recipient_x25519_priv_b64,
                                                std::string_view recipient_ml_kem_priv_b64,
                                                std::string_view recipient_ml_kem_pub_b64,
                                                std::string_view wrap_json);

}  // namespace morva::persist::ffi
