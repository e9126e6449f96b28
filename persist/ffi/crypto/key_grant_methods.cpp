// The Python bindings of the four key-grant methods of `Engine`: argument binding and conversion,
// then the body of key_grant.cpp (the engine's state is never read, so `self` goes unchecked);
// a KeyGrantFailure becomes the built-in ValueError or RuntimeError with its message. The
// interpreter lock stays held: the work is short and shares nothing.
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/ffi/crypto/key_grant.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <array>

namespace morva::persist::ffi {
namespace {

using python::Outcome;

// ---- what the methods of this file raise ----

constexpr std::string_view WRAP_TYPE = "TypeError: an argument of the wrong type";
constexpr std::string_view WRAP_REFUSAL =
    "ValueError: a key or wrap that does not decode, has the wrong length or does not open (its message)\n"
    "RuntimeError: the wrapping itself failed (its message)";
// One text serves all four signatures, so an edit changes the documentation of every method here.
// It is documentation only; the exception actually raised is chosen in deliver_grant.
constexpr std::string_view WRAP_RAISES = python::raises_lines<WRAP_TYPE, WRAP_REFUSAL>;

// The arguments are listed in the order of the handler's parameters after self. Both are plain
// text, so swapping them here or in the handler would not show up as a type mismatch, only as
// wrong error names or a failed wrap.
constexpr python::Signature WRAP{
    python::Method{
        .class_name = "Engine",
        .name = "wrap_dek_for_recipient_b64",
        .returns = "str",
        .summary =
            "Wrap a 32-byte data key (base64) for an X25519 recipient; returns the key-grant wrap JSON.",
        .raises_doc = WRAP_RAISES},
    python::arg<python::Str>("recipient_x25519_pub_b64",
                             "the recipient's X25519 public key, base64 (32 bytes)"),
    python::arg<python::Str>("dek_b64", "the data key to wrap, base64 (32 bytes)")};
// The key comes before the envelope, matching the order in which the body checks them. Nothing at
// this level looks inside either string; base64, length and JSON errors all come from the body.
constexpr python::Signature UNWRAP{
    python::Method{.class_name = "Engine",
                   .name = "unwrap_dek_b64",
                   .returns = "str",
                   .summary = "Unwrap a key-grant wrap JSON with the recipient's X25519 private key; "
                              "returns the data key in base64.",
                   .raises_doc = WRAP_RAISES},
    python::arg<python::Str>("recipient_x25519_priv_b64",
                             "the recipient's X25519 private key, base64 (32 bytes)"),
    python::arg<python::Str>("wrap_json", "the key-grant wrap, JSON object text as the wrap gave it")};
// The 32-byte and 1,184-byte sizes are documentation for the caller, not checks made by the
// binding. The body enforces the first, and the wrap primitive enforces the second.
constexpr python::Signature WRAP_V2{
    python::Method{.class_name = "Engine",
                   .name = "wrap_dek_for_recipient_v2_b64",
                   .returns = "str",
                   .summary = "Wrap a 32-byte data key under the hybrid X25519 + ML-KEM-768 scheme "
                              "(recipient ML-KEM key 1,184 bytes);\nreturns the version-2 wrap JSON.",
                   .raises_doc = WRAP_RAISES},
    python::arg<python::Str>("recipient_x25519_pub_b64",
                             "the recipient's X25519 public key, base64 (32 bytes)"),
    python::arg<python::Str>("recipient_ml_kem_pub_b64",
                             "the recipient's ML-KEM-768 public key, base64 (1,184 bytes)"),
    python::arg<python::Str>("dek_b64", "the data key to wrap, base64 (32 bytes)")};
// Four text arguments in a row, two of them ML-KEM keys whose lengths the body does not check.
// With private and public exchanged, both would still decode, and the mistake would surface only
// in the unwrap.
constexpr python::Signature UNWRAP_V2{
    python::Method{
        .class_name = "Engine",
        .name = "unwrap_dek_v2_b64",
        .returns = "str",
        .summary =
            "Unwrap a version-2 wrap JSON with the recipient's X25519 private key and ML-KEM-768 private and "
            "public\nkeys; returns the data key in base64.",
        .raises_doc = WRAP_RAISES},
    python::arg<python::Str>("recipient_x25519_priv_b64",
                             "the recipient's X25519 private key, base64 (32 bytes)"),
    python::arg<python::Str>("recipient_ml_kem_priv_b64", "the recipient's ML-KEM-768 private key, base64"),
    python::arg<python::Str>("recipient_ml_kem_pub_b64",
                             "the recipient's ML-KEM-768 public key, base64 (1,184 bytes)"),
    python::arg<python::Str>("wrap_json", "the version-2 wrap, JSON object text as the wrap gave it")};

// Single exit for all four handlers, which keeps the mapping from failure kind to Python exception
// in one place. The outcome is taken by value so that its message can be moved into the exception.
Outcome deliver_grant(KeyGrantOutcome outcome) {
  if (outcome) return python::make_str(*outcome);
  if (outcome.error().kind == KeyGrantFailure::Kind::ValueError)
    return python::fail(python::PyErrorValue::value_error(std::move(outcome.error().message)));
  // Every kind other than ValueError ends here. A new member of KeyGrantFailure::Kind would
  // silently become a RuntimeError unless it gets its own branch above.
  return python::fail(python::PyErrorValue::runtime_error(std::move(outcome.error().message)));
}

// The engine's state is never read, so `self` goes unchecked. The interpreter lock stays held: the
// work is short and touches nothing shared.
Outcome wrap(PyObject* /*self*/, std::string_view recipient_x25519_pub_b64, std::string_view dek_b64) {
  return deliver_grant(wrap_dek_for_recipient_b64(recipient_x25519_pub_b64, dek_b64));
}
Outcome unwrap(PyObject* /*self*/, std::string_view recipient_x25519_priv_b64, std::string_view wrap_json) {
  return deliver_grant(unwrap_dek_b64(recipient_x25519_priv_b64, wrap_json));
}
Outcome wrap_v2(PyObject* /*self*/, std::string_view recipient_x25519_pub_b64,
                std::string_view recipient_ml_kem_pub_b64, std::string_view dek_b64) {
  // The ML-KEM key sits between the X25519 key and the DEK in the signature, the handler and the
  // body alike; a change of order has to be made in all three.
  return deliver_grant(
      wrap_dek_for_recipient_v2_b64(recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64));
}
Outcome unwrap_v2(PyObject* /*self*/, std::string_view recipient_x25519_priv_b64,
                  std::string_view recipient_ml_kem_priv_b64, std::string_view recipient_ml_kem_pub_b64,
                  std::string_view wrap_json) {
  // The arguments are passed on in the order received: both private keys, then the ML-KEM public
  // key, then the envelope.
  return deliver_grant(unwrap_dek_v2_b64(recipient_x25519_priv_b64, recipient_ml_kem_priv_b64,
                                         recipient_ml_kem_pub_b64, wrap_json));
}

}  // namespace

// Each entry ties a signature to the handler whose parameters it describes, so the two names in a
// line must stay a pair. The list does not end with the zeroed entry that closes a CPython method
// table; it is a fragment for the caller to join to others or terminate.
std::vector<PyMethodDef> key_grant_methods() {
  return {
      python::def<WRAP, &wrap>(),
      python::def<UNWRAP, &unwrap>(),
      python::def<WRAP_V2, &wrap_v2>(),
      python::def<UNWRAP_V2, &unwrap_v2>(),
  };
}

}  // namespace morva::persist::ffi
