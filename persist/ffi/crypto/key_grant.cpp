// Key-grant method bodies. Each decodes its arguments in the documented order, calls the
// key-grant primitive and writes or reads the JSON envelope. No Python here (the bindings are in
// key_grant_methods.cpp), so the bodies are testable without an interpreter.
#include "persist/ffi/crypto/key_grant.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-crypto/key_grant.hpp"

#include <fmt/format.h>

#include <array>

namespace morva::persist::ffi {
namespace {

// The algorithm name goes into the envelope for readers of the JSON; the unwraps tell v1 from v2
// by member names instead. A v2 envelope given to unwrap_dek_b64 therefore fails on the missing
// "ephemeral_public_key_b64", not on its algorithm.
constexpr std::string_view V1_ALGORITHM = "x25519-aes256-gcm-hkdf-sha256";
constexpr std::string_view V2_ALGORITHM = "x25519-mlkem768-aes256-gcm-hkdf-sha256";

using Key32 = crypto::Secret<32>;

// Returning std::unexpected instead of one std::expected type lets the same helper end functions
// with different value types, such as Key32, Bytes, json::Value and KeyGrantOutcome.
std::unexpected<KeyGrantFailure> grant_value_error(std::string message) {
  return std::unexpected(KeyGrantFailure{KeyGrantFailure::Kind::ValueError, std::move(message)});
}
std::unexpected<KeyGrantFailure> grant_runtime_error(std::string message) {
  return std::unexpected(KeyGrantFailure{KeyGrantFailure::Kind::RuntimeError, std::move(message)});
}

// Base64 that must hold exactly 32 bytes; the decoded copy is wiped (keys and DEKs pass here).
std::expected<Key32, KeyGrantFailure> decode_b64_32(std::string_view name, std::string_view text) {
  auto decoded = base64_decode(text);
  // The wording differs from decode_b64_any: bad text here reads "dek_b64 b64 decode: ...", there
  // "nonce_b64 decode: ...". Moving an argument from one helper to the other changes its message.
  if (!decoded) return grant_value_error(fmt::format("{} b64 decode: {}", name, decoded.error().message()));
  if (decoded->size() != 32) {
    // The length is read before the wipe, so the message does not depend on what the wipe leaves
    // in the buffer.
    const std::size_t length = decoded->size();
    crypto::secure_wipe(*decoded);
    return grant_value_error(fmt::format("{} must be {} bytes, got {}", name, 32, length));
  }
  // The size check above is what makes a 32-byte view over this buffer valid. The key must also be
  // built before the wipe on the next line, since it takes its bytes from that buffer.
  Key32 key(crypto::FixedView<32>(decoded->data(), 32));
  crypto::secure_wipe(*decoded);
  return key;
}

// Base64 of any length, reported as "{name} decode: {}".
std::expected<Bytes, KeyGrantFailure> decode_b64_any(std::string_view name, std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return grant_value_error(fmt::format("{} decode: {}", name, decoded.error().message()));
  // The dereferenced value is an lvalue, so without the move the whole buffer would be copied into
  // the result.
  return std::move(*decoded);
}

// The nonce's length is checked only after the ciphertext has decoded too.
std::expected<std::array<std::uint8_t, 12>, KeyGrantFailure> nonce_of(const Bytes& decoded) {
  // std::copy below does no bounds check, so this test is also what keeps the bytes inside the
  // 12-element array. Shorter input is refused too, rather than padded with zeros.
  if (decoded.size() != 12)
    return grant_value_error(fmt::format("nonce must be {} bytes, got {}", 12, decoded.size()));
  std::array<std::uint8_t, 12> nonce{};
  std::copy(decoded.begin(), decoded.end(), nonce.begin());
  return nonce;
}

std::expected<json::Value, KeyGrantFailure> parse_envelope(std::string_view wrap_json) {
  auto parsed = json::parse_text(wrap_json);
  if (!parsed) return grant_value_error("wrap_json decode: " + parsed.error().text());
  return std::move(*parsed);
}

// The string member `name` of the envelope; a document that is not an object has none.
std::expected<std::string_view, KeyGrantFailure> member_text(const json::Value& envelope,
                                                             std::string_view name) {
  // find is called only on an object. An envelope such as [1,2] leaves the pointer null and ends
  // in the same "missing" message as an object without the member.
  const json::Value* member = envelope.is_object() ? envelope.find(name) : nullptr;
  // A member of the wrong type counts as missing: {"nonce_b64":12} gives "wrap_json: missing
  // nonce_b64".
  if (member == nullptr || !member->is_string())
    return grant_value_error(fmt::format("wrap_json: missing {}", name));
  // The view points at text held by the envelope, so the parsed document must outlive it. Both
  // unwraps keep the envelope in a local until they return.
  return std::string_view(member->as_string());
}

// Last step of both unwraps. A 32-byte DEK becomes 44 base64 characters, in the form the wraps
// accept as dek_b64.
std::string dek_text(const crypto::Secret<crypto::DEK_LEN>& dek) { return base64_encode(dek.view()); }

}  // namespace

KeyGrantOutcome wrap_dek_for_recipient_b64(std::string_view recipient_x25519_pub_b64,
                                           std::string_view dek_b64) {
  auto recipient = decode_b64_32("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  MORVA_TRY(recipient);
  auto dek = decode_b64_32("dek_b64", dek_b64);
  MORVA_TRY(dek);
  // Both inputs are known to be 32 bytes by now, so a failure from here on belongs to the wrap
  // itself and is reported as a RuntimeError.
  auto wrap = crypto::key_grant_wrap(*recipient, *dek);
  if (!wrap) return grant_runtime_error("key_grant wrap: " + wrap.error().message());
  // For a 32-byte DEK the ciphertext is 48 bytes (the DEK plus a 16-byte GCM tag), or 64 base64
  // characters; the ephemeral key takes 44 and the 12-byte nonce 16.
  const json::Value envelope(json::Object{
      {"algorithm", json::Value(std::string(V1_ALGORITHM))},
      {"ciphertext_b64", json::Value(base64_encode(wrap->ciphertext))},
      {"ephemeral_public_key_b64", json::Value(base64_encode(wrap->ephemeral_public_key))},
      {"nonce_b64", json::Value(base64_encode(wrap->nonce))},
  });
  return json::write_compact(envelope);
}

KeyGrantOutcome unwrap_dek_b64(std::string_view recipient_x25519_priv_b64, std::string_view wrap_json) {
  auto recipient = decode_b64_32("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  MORVA_TRY(recipient);
  auto envelope = parse_envelope(wrap_json);
  MORVA_TRY(envelope);
  // All three members are looked up before any is decoded. An envelope with a malformed ephemeral
  // key and no ciphertext therefore reports the missing ciphertext.
  auto ephemeral_text = member_text(*envelope, "ephemeral_public_key_b64");
  MORVA_TRY(ephemeral_text);
  auto nonce_text = member_text(*envelope, "nonce_b64");
  MORVA_TRY(nonce_text);
  auto ciphertext_text = member_text(*envelope, "ciphertext_b64");
  MORVA_TRY(ciphertext_text);

  // The ephemeral key is public, but it goes through the 32-byte decoder for its length check,
  // which the copy into the wrap below relies on.
  auto ephemeral = decode_b64_32("ephemeral_public_key_b64", *ephemeral_text);
  MORVA_TRY(ephemeral);
  auto nonce_bytes = decode_b64_any("nonce_b64", *nonce_text);
  MORVA_TRY(nonce_bytes);
  auto ciphertext = decode_b64_any("ciphertext_b64", *ciphertext_text);
  MORVA_TRY(ciphertext);
  auto nonce = nonce_of(*nonce_bytes);
  MORVA_TRY(nonce);

  crypto::KeyGrantWrap wrap;
  std::copy(ephemeral->view().begin(), ephemeral->view().end(), wrap.ephemeral_public_key.begin());
  wrap.nonce = *nonce;
  wrap.ciphertext = std::move(*ciphertext);
  // Everything is well formed at this point. A wrong private key or an altered ciphertext shows up
  // only here, as a RuntimeError.
  auto dek = crypto::key_grant_unwrap(*recipient, wrap);
  if (!dek) return grant_runtime_error("key_grant unwrap: " + dek.error().message());
  return dek_text(*dek);
}

KeyGrantOutcome wrap_dek_for_recipient_v2_b64(std::string_view recipient_x25519_pub_b64,
                                              std::string_view recipient_ml_kem_pub_b64,
                                              std::string_view dek_b64) {
  auto recipient = decode_b64_32("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  MORVA_TRY(recipient);
  // Only the base64 is checked. A key of 1000 bytes passes this step and is refused by
  // key_grant_wrap_v2, so it surfaces as a RuntimeError, unlike a short X25519 key, which is a
  // ValueError.
  auto ml_kem_pub = decode_b64_any("recipient_ml_kem_pub_b64", recipient_ml_kem_pub_b64);
  MORVA_TRY(ml_kem_pub);
  auto dek = decode_b64_32("dek_b64", dek_b64);
  MORVA_TRY(dek);
  auto wrap = crypto::key_grant_wrap_v2(*recipient, *ml_kem_pub, *dek);
  if (!wrap) return grant_runtime_error("key_grant v2 wrap: " + wrap.error().message());
  const json::Value envelope(json::Object{
      {"algorithm", json::Value(std::string(V2_ALGORITHM))},
      {"ciphertext_b64", json::Value(base64_encode(wrap->ciphertext))},
      {"ephemeral_x25519_public_key_b64", json::Value(base64_encode(wrap->ephemeral_x25519_public_key))},
      {"ml_kem_ciphertext_b64", json::Value(base64_encode(wrap->ml_kem_ciphertext))},
      {"nonce_b64", json::Value(base64_encode(wrap->nonce))},
  });
  return json::write_compact(envelope);
}

KeyGrantOutcome unwrap_dek_v2_b64(std::string_view recipient_x25519_priv_b64,
                                  std::string_view recipient_ml_kem_priv_b64,
                                  std::string_view recipient_ml_kem_pub_b64, std::string_view wrap_json) {
  auto recipient = decode_b64_32("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  MORVA_TRY(recipient);
  auto ml_kem_priv_bytes = decode_b64_any("recipient_ml_kem_priv_b64", recipient_ml_kem_priv_b64);
  MORVA_TRY(ml_kem_priv_bytes);
  // The secret buffer takes its own copy before the decoded bytes are wiped. Both steps come
  // before the next early return, so a malformed public key cannot leave the decoded private key
  // behind unwiped.
  const crypto::SecretBytes ml_kem_priv(*ml_kem_priv_bytes);
  crypto::secure_wipe(*ml_kem_priv_bytes);
  auto ml_kem_pub = decode_b64_any("recipient_ml_kem_pub_b64", recipient_ml_kem_pub_b64);
  MORVA_TRY(ml_kem_pub);

  auto envelope = parse_envelope(wrap_json);
  MORVA_TRY(envelope);
  // The X25519 member has a different name from v1, and it is looked up first, so a v1 envelope is
  // refused here.
  auto ephemeral_text = member_text(*envelope, "ephemeral_x25519_public_key_b64");
  MORVA_TRY(ephemeral_text);
  auto ml_kem_ciphertext_text = member_text(*envelope, "ml_kem_ciphertext_b64");
  MORVA_TRY(ml_kem_ciphertext_text);
  auto nonce_text = member_text(*envelope, "nonce_b64");
  MORVA_TRY(nonce_text);
  auto ciphertext_text = member_text(*envelope, "ciphertext_b64");
  MORVA_TRY(ciphertext_text);

  auto ephemeral = decode_b64_32("ephemeral_x25519_public_key_b64", *ephemeral_text);
  MORVA_TRY(ephemeral);
  // No length check is made on the ML-KEM ciphertext; it reaches the unwrap at whatever size it
  // decoded to.
  auto ml_kem_ciphertext = decode_b64_any("ml_kem_ciphertext_b64", *ml_kem_ciphertext_text);
  MORVA_TRY(ml_kem_ciphertext);
  auto nonce_bytes = decode_b64_any("nonce_b64", *nonce_text);
  MORVA_TRY(nonce_bytes);
  auto ciphertext = decode_b64_any("ciphertext_b64", *ciphertext_text);
  MORVA_TRY(ciphertext);
  auto nonce = nonce_of(*nonce_bytes);
  MORVA_TRY(nonce);

  crypto::KeyGrantWrapV2 wrap;
  std::copy(ephemeral->view().begin(), ephemeral->view().end(), wrap.ephemeral_x25519_public_key.begin());
  wrap.ml_kem_ciphertext = std::move(*ml_kem_ciphertext);
  wrap.nonce = *nonce;
  wrap.ciphertext = std::move(*ciphertext);
  // The recipient's ML-KEM public key is needed beside the private one because it affects the
  // derived key: with another recipient's public key the unwrap fails even when both private keys
  // are right.
  auto dek = crypto::key_grant_unwrap_v2(*recipient, ml_kem_priv, *ml_kem_pub, wrap);
  if (!dek) return grant_runtime_error("key_grant v2 unwrap: " + dek.error().message());
  return dek_text(*dek);
}

}  // namespace morva::persist::ffi
