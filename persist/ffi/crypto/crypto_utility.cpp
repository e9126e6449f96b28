// Key-exchange, locale and skill-import helper bodies. Each decodes its arguments in the
// documented order, runs the primitive or the verification rule and writes the result object. No
// Python here (the bindings are in crypto_utility_methods.cpp), so the bodies are testable
// without an interpreter.
#include "persist/ffi/crypto/crypto_utility.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "morva-crypto/hybrid_kex.hpp"
#include "morva-verify-core/locale_proof.hpp"
#include "morva-verify-core/skill_manifest.hpp"
#include "persist/records/signing/signature_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace morva::persist::ffi {

// The result objects, members in the order written.
struct HybridKexInitiateResult {
  // This and the next two members bear the names the responder reads back from its handshake
  // message. They may travel to the peer; the session key below them must stay with the initiator.
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  std::string mlkem768_ciphertext_b64;
  // `write_wiping_session_key` reaches this member by name and overwrites its characters in place,
  // so each result type passed to it needs a mutable string called `session_key_b64`.
  std::string session_key_b64;
};
struct ClassicalKexInitiateResult {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  std::string session_key_b64;
};
// The responding side has no message to send back, so its result is the key alone.
struct SessionKeyResult {
  std::string session_key_b64;
};

}  // namespace morva::persist::ffi

namespace ffi = morva::persist::ffi;
using morva::json::required;

// A template specialisation has to sit in a namespace that encloses `morva::json`, which is why
// `morva::persist::ffi` is closed above and reopened below. The quoted strings are the JSON keys
// callers see: renaming a C++ member leaves the output alone, changing a string does not.
template <>
struct morva::json::Record<ffi::HybridKexInitiateResult> {
  using T = ffi::HybridKexInitiateResult;
  static constexpr std::string_view name = "HybridKexInitiateResult";
  static constexpr auto fields = std::tuple{
      required("algorithm", &T::algorithm),
      required("x25519_ephemeral_pub_b64", &T::x25519_ephemeral_pub_b64),
      required("mlkem768_ciphertext_b64", &T::mlkem768_ciphertext_b64),
      required("session_key_b64", &T::session_key_b64),
  };
};
template <>
struct morva::json::Record<ffi::ClassicalKexInitiateResult> {
  using T = ffi::ClassicalKexInitiateResult;
  static constexpr std::string_view name = "ClassicalKexInitiateResult";
  static constexpr auto fields = std::tuple{
      required("algorithm", &T::algorithm),
      required("x25519_ephemeral_pub_b64", &T::x25519_ephemeral_pub_b64),
      required("session_key_b64", &T::session_key_b64),
  };
};
template <>
struct morva::json::Record<ffi::SessionKeyResult> {
  using T = ffi::SessionKeyResult;
  static constexpr std::string_view name = "SessionKeyResult";
  static constexpr auto fields = std::tuple{required("session_key_b64", &T::session_key_b64)};
};

// Explicit instantiations emit the codec code in this translation unit. Keep them below the
// `Record` specialisations, which must be declared before anything that would instantiate the
// primary template for these types.
template struct morva::json::Codecs<ffi::HybridKexInitiateResult>;
template struct morva::json::Codecs<ffi::ClassicalKexInitiateResult>;
template struct morva::json::Codecs<ffi::SessionKeyResult>;

namespace morva::persist::ffi {
namespace {

constexpr std::size_t X25519_LEN = 32;
constexpr std::size_t STEWARD_ED25519_LEN = 32;
// Raw bytes, not text: 1952 bytes are 650 groups of three plus two, so the padded base64 form has
// 651 * 4 = 2604 characters.
constexpr std::size_t STEWARD_ML_DSA_65_LEN = 1952;
constexpr std::string_view EMPTY_TREE = "leaves array must be non-empty (§3.2.1.2 forbids empty trees)";

using X25519Key = crypto::Secret<X25519_LEN>;

// Returns a bare `std::unexpected`, which converts to an expected of any value type with this
// failure. The decoders and the public bodies can therefore both return it directly.
std::unexpected<TextHelperFailure> text_helper_value_error(std::string message) {
  return std::unexpected(TextHelperFailure{TextHelperFailure::Kind::ValueError, std::move(message)});
}
std::unexpected<TextHelperFailure> text_helper_runtime_error(std::string message) {
  return std::unexpected(TextHelperFailure{TextHelperFailure::Kind::RuntimeError, std::move(message)});
}

// `decode_kex_field_b64`: standard base64 of any length. The decoded copy is the caller's to wipe
// when it is secret.
std::expected<Bytes, TextHelperFailure> decode_kex_field(std::string_view name, std::string_view text) {
  // Length is left open here. An ML-KEM key of the wrong size passes this step and is refused
  // later by the primitive as a RuntimeError, whereas a wrong X25519 size is already a ValueError
  // in `decode_kex_x25519`.
  auto decoded = base64_decode(text);
  if (!decoded)
    return text_helper_value_error(
        fmt::format("{}: base64 decode failed: {}", name, decoded.error().message()));
  return std::move(*decoded);
}

// `decode_kex_x25519_b64`: as decode_kex_field, then exactly 32 bytes; kept in a wiping buffer
// (private keys pass here as well as public ones).
std::expected<X25519Key, TextHelperFailure> decode_kex_x25519(std::string_view name, std::string_view text) {
  auto decoded = decode_kex_field(name, text);
  MORVA_TRY(decoded);
  if (decoded->size() != X25519_LEN) {
    // Read before the wipe, so that the message does not depend on what the wipe leaves of the
    // buffer. A 31-byte input reports "got 31".
    const std::size_t length = decoded->size();
    // A key of the wrong length may still be private material, so the refusal path wipes it too.
    crypto::secure_wipe(*decoded);
    return text_helper_value_error(fmt::format("{}: X25519 key MUST be 32 bytes (got {})", name, length));
  }
  // The view covers exactly 32 bytes of `decoded`, which the size check above has made certain.
  // The key has to be built before the wipe on the next line, or it would hold the wiped bytes.
  X25519Key key(crypto::FixedView<X25519_LEN>(decoded->data(), X25519_LEN));
  crypto::secure_wipe(*decoded);
  return key;
}

// Moves key bytes out of the wiping buffer into a plain array, the form the handshake structures
// and initiators take. Use it for public keys alone; private keys go to the primitives as
// `X25519Key`.
std::array<std::uint8_t, X25519_LEN> public_copy(const X25519Key& key) {
  std::array<std::uint8_t, X25519_LEN> out{};
  std::ranges::copy(key.view(), out.begin());
  return out;
}

// `write_session_key_json`; the base64 text of the key is wiped once written.
// A result object's text; the base64 copy of the session key inside `result` is wiped.
template <class Result>
std::string write_wiping_session_key(Result& result) {
  // Serialise first, wipe second: in the other order the JSON would carry the wiped characters.
  // `result` is a mutable reference so that the caller's own copy is cleared. The returned text
  // necessarily still holds the key.
  std::string text = json::write_compact(result);
  crypto::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(result.session_key_b64.data()),
                                result.session_key_b64.size()));
  return text;
}

// `write_session_key_json`.
std::string write_session_key_json(const crypto::SessionKey& key) {
  SessionKeyResult result{base64_encode(key.view())};
  return write_wiping_session_key(result);
}

// One leaf as read from outside: the record, then the leaf-field rule its hash depends on.
std::expected<verify::LocaleLeaf, std::string> read_leaf(std::string_view text) {
  // The error is a bare string so that the caller can put its own prefix in front. Bad JSON and a
  // broken field rule thus come out in the same form, "LocaleLeaf decode: ...".
  auto leaf = json::read_text<verify::LocaleLeaf>(text);
  if (!leaf) return std::unexpected(leaf.error().text());
  if (auto valid = verify::validate_locale_leaf(*leaf); !valid)
    return std::unexpected(valid.error().message());
  return std::move(*leaf);
}

}  // namespace

// Both keys are decoded before the primitive runs, X25519 first: if both are malformed, the
// message names `recipient_x25519_pub_b64`.
TextHelperOutcome initiate_hybrid_kex_b64(std::string_view recipient_x25519_pub_b64,
                                          std::string_view recipient_mlkem768_pub_b64) {
  auto x25519 = decode_kex_x25519("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  MORVA_TRY(x25519);
  auto mlkem = decode_kex_field("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64);
  MORVA_TRY(mlkem);
  const auto x25519_pub = public_copy(*x25519);
  auto initiation = crypto::hybrid_kex_initiate(x25519_pub, *mlkem);
  if (!initiation)
    return text_helper_runtime_error("hybrid_kex initiate failed: " + initiation.error().message());
  // Aggregate initialisation goes by position, and all four members are strings. Reordering the
  // struct without reordering this list would compile and put values under the wrong JSON keys.
  HybridKexInitiateResult result{
      initiation->message.algorithm,
      base64_encode(initiation->message.x25519_ephemeral_pub),
      base64_encode(initiation->message.mlkem768_ciphertext),
      base64_encode(initiation->session_key.view()),
  };
  return write_wiping_session_key(result);
}

TextHelperOutcome respond_hybrid_kex_b64(std::string_view recipient_x25519_priv_b64,
                                         std::string_view recipient_mlkem768_priv_b64,
                                         std::string_view recipient_mlkem768_pub_b64,
                                         std::string_view handshake_msg_json) {
  auto x25519_private = decode_kex_x25519("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  MORVA_TRY(x25519_private);
  auto mlkem_private_bytes = decode_kex_field("recipient_mlkem768_priv_b64", recipient_mlkem768_priv_b64);
  MORVA_TRY(mlkem_private_bytes);
  // The private key is taken into the wiping buffer and the plain decoded copy is cleared at once,
  // ahead of the remaining decodes. Any of those can return early, and none of them then leaves
  // the plain copy behind.
  const crypto::SecretBytes mlkem_private(*mlkem_private_bytes);
  crypto::secure_wipe(*mlkem_private_bytes);
  auto mlkem_public = decode_kex_field("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64);
  MORVA_TRY(mlkem_public);

  // The message is parsed after all three key arguments, so a bad key is reported ahead of a bad
  // handshake.
  auto message = json::read_text<records::HybridHandshakeMsgB64>(handshake_msg_json);
  if (!message) return text_helper_value_error("handshake_msg_json parse failed: " + message.error().text());
  // From here the names in the errors are members of the handshake message, not arguments of this
  // function.
  auto ephemeral = decode_kex_x25519("x25519_ephemeral_pub_b64", message->x25519_ephemeral_pub_b64);
  MORVA_TRY(ephemeral);
  auto ciphertext = decode_kex_field("mlkem768_ciphertext_b64", message->mlkem768_ciphertext_b64);
  MORVA_TRY(ciphertext);

  // The algorithm name is passed on as received; the primitive decides whether it is acceptable,
  // and a refusal becomes a RuntimeError. `message` and `ciphertext` are moved from here, so do
  // not read those parts afterwards.
  const crypto::HybridHandshakeMsg handshake{std::move(message->algorithm), public_copy(*ephemeral),
                                             std::move(*ciphertext)};
  auto session_key =
      crypto::hybrid_kex_respond(*x25519_private, mlkem_private.view(), *mlkem_public, handshake);
  if (!session_key)
    return text_helper_runtime_error("hybrid_kex respond failed: " + session_key.error().message());
  return write_session_key_json(*session_key);
}

// Same path as the hybrid initiator without the ML-KEM half: one key in, and no ciphertext in the
// result.
TextHelperOutcome initiate_classical_kex_b64(std::string_view recipient_x25519_pub_b64) {
  auto x25519 = decode_kex_x25519("recipient_x25519_pub_b64", recipient_x25519_pub_b64);
  MORVA_TRY(x25519);
  const auto x25519_pub = public_copy(*x25519);
  auto initiation = crypto::classical_kex_initiate(x25519_pub);
  if (!initiation)
    return text_helper_runtime_error("classical_kex initiate failed: " + initiation.error().message());
  // Positional like the hybrid result: algorithm, ephemeral key, session key, in the order of the
  // struct.
  ClassicalKexInitiateResult result{
      initiation->message.algorithm,
      base64_encode(initiation->message.x25519_ephemeral_pub),
      base64_encode(initiation->session_key.view()),
  };
  return write_wiping_session_key(result);
}

// The X25519 private key stays in its wiping buffer from decoding to the primitive, and the
// message is parsed after it. Unlike the hybrid responder, it does not need the recipient's public
// key as an argument.
TextHelperOutcome respond_classical_kex_b64(std::string_view recipient_x25519_priv_b64,
                                            std::string_view handshake_msg_json) {
  auto x25519_private = decode_kex_x25519("recipient_x25519_priv_b64", recipient_x25519_priv_b64);
  MORVA_TRY(x25519_private);
  auto message = json::read_text<records::ClassicalHandshakeMsgB64>(handshake_msg_json);
  if (!message) return text_helper_value_error("handshake_msg_json parse failed: " + message.error().text());
  auto ephemeral = decode_kex_x25519("x25519_ephemeral_pub_b64", message->x25519_ephemeral_pub_b64);
  MORVA_TRY(ephemeral);
  const crypto::ClassicalHandshakeMsg handshake{std::move(message->algorithm), public_copy(*ephemeral)};
  auto session_key = crypto::classical_kex_respond(*x25519_private, handshake);
  if (!session_key)
    return text_helper_runtime_error("classical_kex respond failed: " + session_key.error().message());
  return write_session_key_json(*session_key);
}

TextHelperOutcome locale_leaf_hash_hex(std::string_view leaf_json) {
  auto leaf = read_leaf(leaf_json);
  if (!leaf) return text_helper_value_error("LocaleLeaf decode: " + leaf.error());
  // The digest is taken from the decoded record, not from the input text, so white space between
  // JSON members does not change the hash.
  return hex_encode(verify::locale_manifest_digest(*leaf));
}

TextHelperOutcome locale_merkle_root_hex(std::string_view leaves_json) {
  // The entire array is decoded before the other checks. A malformed last leaf is therefore
  // reported ahead of a field-rule violation in the first one.
  auto leaves = json::read_text<std::vector<verify::LocaleLeaf>>(leaves_json);
  if (!leaves) return text_helper_value_error("leaves array decode: " + leaves.error().text());
  if (leaves->empty()) return text_helper_value_error(std::string(EMPTY_TREE));
  std::vector<verify::Hash32> hashes;
  hashes.reserve(leaves->size());
  for (const verify::LocaleLeaf& leaf : *leaves) {
    // The rule `read_leaf` applies, run before each digest because the hash depends on it. The
    // first offending leaf in array order ends the call, and no partial root is returned.
    if (auto valid = verify::validate_locale_leaf(leaf); !valid)
      return text_helper_value_error("leaves array decode: " + valid.error().message());
    hashes.push_back(verify::locale_manifest_digest(leaf));
  }
  // The hashes keep the order of the array, so callers must supply the leaves in the order used
  // when the expected root was made.
  auto root = verify::merkle_root(hashes);
  if (!root) return text_helper_runtime_error("merkle_root: " + root.error().message());
  return hex_encode(*root);
}

TextHelperOutcome verify_locale_inclusion_json(std::string_view leaf_json, std::string_view proof_json,
                                               std::string_view expected_root_hex) {
  // The inclusion check runs the leaf-field rule itself, with its own words.
  auto leaf = json::read_text<verify::LocaleLeaf>(leaf_json);
  if (!leaf) return text_helper_value_error("LocaleLeaf decode: " + leaf.error().text());
  auto proof = json::read_text<verify::LocaleInclusionProof>(proof_json);
  if (!proof) return text_helper_value_error("LocaleInclusionProof decode: " + proof.error().text());

  constexpr std::string_view PREFIX = "sha256:";
  std::string_view root_text = expected_root_hex;
  // The prefix is optional, matched in lower case and removed once. "sha256:" followed by 64
  // digits leaves 64 characters to decode, and so does the bare 64-digit form.
  if (root_text.starts_with(PREFIX)) root_text.remove_prefix(PREFIX.size());
  auto root_bytes = hex_decode(root_text);
  if (!root_bytes)
    return text_helper_value_error(
        fmt::format("{} hex decode: {}", "expected_root_hex", root_bytes.error().message()));
  // The size check must precede the copy into the fixed-size `root`: a longer input would write
  // past its end and a shorter one would leave zero bytes at the tail. "sha256:abcd" decodes to
  // two bytes and is refused with "got 2".
  if (root_bytes->size() != 32)
    return text_helper_value_error(
        fmt::format("{} must be 32 bytes (64 hex chars), got {}", "expected_root_hex", root_bytes->size()));
  verify::Hash32 root{};
  std::ranges::copy(*root_bytes, root.begin());

  // A proof that does not lead to the root is an error, not a result with `valid` false. Callers
  // have to handle the exception rather than test the flag.
  if (auto verified = verify::verify_locale_inclusion(*leaf, *proof, root); !verified)
    return text_helper_runtime_error("locale_inclusion verify failed: " + verified.error().message());
  const json::Value result(json::Object{
      {"lang_code", json::Value(leaf->lang_code)},
      {"target", json::Value(leaf->target)},
      {"valid", json::Value(true)},
  });
  return json::write_compact(result);
}

TextHelperOutcome verify_skill_import_manifest_b64(std::string_view manifest_bytes_b64,
                                                   std::string_view steward_ed25519_pub_b64,
                                                   std::string_view steward_ml_dsa_65_pub_b64,
                                                   Timestamp now) {
  // The manifest arrives as base64 so that the verifier receives the exact bytes; they are not
  // parsed or rewritten on the way.
  auto manifest_bytes = base64_decode(manifest_bytes_b64);
  if (!manifest_bytes)
    return text_helper_value_error("manifest_bytes_b64 decode: " + manifest_bytes.error().message());
  auto ed25519 = base64_decode(steward_ed25519_pub_b64);
  if (!ed25519)
    return text_helper_value_error("steward_ed25519_pub_b64 decode: " + ed25519.error().message());
  // Both steward keys are measured here, so a wrong size is a ValueError naming the argument and
  // is reported before verification starts. The Ed25519 key is checked in full before the
  // ML-DSA-65 text is even decoded.
  if (ed25519->size() != STEWARD_ED25519_LEN)
    return text_helper_value_error(
        fmt::format("steward_ed25519_pub_b64 must be 32 bytes, got {}", ed25519->size()));
  auto ml_dsa_65 = base64_decode(steward_ml_dsa_65_pub_b64);
  if (!ml_dsa_65)
    return text_helper_value_error("steward_ml_dsa_65_pub_b64 decode: " + ml_dsa_65.error().message());
  if (ml_dsa_65->size() != STEWARD_ML_DSA_65_LEN)
    return text_helper_value_error(fmt::format("steward_ml_dsa_65_pub_b64 must be {} bytes, got {}",
                                               STEWARD_ML_DSA_65_LEN, ml_dsa_65->size()));

  const verify::StewardKeys keys{*ed25519, *ml_dsa_65};
  // `now` comes from the caller and no clock is read here, which lets a test check a manifest
  // against a fixed time.
  auto manifest = verify::verify_skill_import_manifest(*manifest_bytes, keys, now);
  if (!manifest)
    return text_helper_runtime_error("skill_import verify failed: " + manifest.error().message());
  // Runs on the manifest the verifier returned, so a "source_type" error can arise only after
  // verification has succeeded.
  auto source = verify::skill_source_kind(*manifest);
  if (!source) return text_helper_runtime_error("source_type: " + source.error().message());
  // The fields reported are those of the verified manifest. As with the inclusion check, `valid`
  // is a constant true, since each refusal has already returned above.
  const json::Value result(json::Object{
      {"import_timestamp", json::Value(manifest->import_timestamp)},
      {"signer_identity", json::Value(manifest->signer_identity)},
      {"skill_manifest_sha256", json::Value(manifest->skill_manifest_sha256)},
      {"source", json::Value(std::string(verify::source_kind_name(*source)))},
      {"valid", json::Value(true)},
  });
  return json::write_compact(result);
}

}  // namespace morva::persist::ffi
