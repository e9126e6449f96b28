// The Python bindings of the four key-grant methods of `Engine`: argument binding and conversion,
// a shared borrow of the engine object (its state is never read), then the body of key_grant.cpp;
// a KeyGrantFailure becomes the built-in ValueError or RuntimeError with its message. The
// interpreter lock stays held: the work is short and shares nothing.
#include "base/python/args.hpp"
#include "base/python/class_type.hpp"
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
constexpr std::string_view WRAP_RAISES = python::raises_lines<WRAP_TYPE, WRAP_REFUSAL>;

constexpr python::Parameter WRAP_ARGS[] = {
    {"recipient_x25519_pub_b64", "str", "", "the recipient's X25519 public key, base64 (32 bytes)"},
    {"dek_b64", "str", "", "the data key to wrap, base64 (32 bytes)"}};
constexpr python::Method WRAP{
    .class_name = "Engine",
    .name = "wrap_dek_for_recipient_b64",
    .parameters = WRAP_ARGS,
    .returns = "str",
    .summary = "Wrap a 32-byte data key (base64) for an X25519 recipient; returns the key-grant wrap JSON.",
    .raises_doc = WRAP_RAISES};
constexpr python::Parameter UNWRAP_ARGS[] = {
    {"recipient_x25519_priv_b64", "str", "", "the recipient's X25519 private key, base64 (32 bytes)"},
    {"wrap_json", "str", "", "the key-grant wrap, JSON object text as the wrap gave it"}};
constexpr python::Method UNWRAP{.class_name = "Engine",
                                .name = "unwrap_dek_b64",
                                .parameters = UNWRAP_ARGS,
                                .returns = "str",
                                .summary =
                                    "Unwrap a key-grant wrap JSON with the recipient's X25519 private key; "
                                    "returns the data key in base64.",
                                .raises_doc = WRAP_RAISES};
constexpr python::Parameter WRAP_V2_ARGS[] = {
    {"recipient_x25519_pub_b64", "str", "", "the recipient's X25519 public key, base64 (32 bytes)"},
    {"recipient_ml_kem_pub_b64", "str", "", "the recipient's ML-KEM-768 public key, base64 (1,184 bytes)"},
    {"dek_b64", "str", "", "the data key to wrap, base64 (32 bytes)"}};
constexpr python::Method WRAP_V2{.class_name = "Engine",
                                 .name = "wrap_dek_for_recipient_v2_b64",
                                 .parameters = WRAP_V2_ARGS,
                                 .returns = "str",
                                 .summary =
                                     "Wrap a 32-byte data key under the hybrid X25519 + ML-KEM-768 scheme "
                                     "(recipient ML-KEM key 1,184 bytes);\nreturns the version-2 wrap JSON.",
                                 .raises_doc = WRAP_RAISES};
constexpr python::Parameter UNWRAP_V2_ARGS[] = {
    {"recipient_x25519_priv_b64", "str", "", "the recipient's X25519 private key, base64 (32 bytes)"},
    {"recipient_ml_kem_priv_b64", "str", "", "the recipient's ML-KEM-768 private key, base64"},
    {"recipient_ml_kem_pub_b64", "str", "", "the recipient's ML-KEM-768 public key, base64 (1,184 bytes)"},
    {"wrap_json", "str", "", "the version-2 wrap, JSON object text as the wrap gave it"}};
constexpr python::Method UNWRAP_V2{
    .class_name = "Engine",
    .name = "unwrap_dek_v2_b64",
    .parameters = UNWRAP_V2_ARGS,
    .returns = "str",
    .summary =
        "Unwrap a version-2 wrap JSON with the recipient's X25519 private key and ML-KEM-768 private and "
        "public\nkeys; returns the data key in base64.",
    .raises_doc = WRAP_RAISES};

Outcome deliver_grant(KeyGrantOutcome outcome) {
  if (outcome) return python::make_str(*outcome);
  if (outcome.error().kind == KeyGrantFailure::Kind::ValueError)
    return python::fail(python::PyErrorValue::value_error(std::move(outcome.error().message)));
  return python::fail(python::PyErrorValue::runtime_error(std::move(outcome.error().message)));
}

// Binds the arguments, borrows the engine object (its state is never read) and calls `body` with
// the texts. The interpreter lock stays held: the work is short and touches nothing shared.
template <class Body>
Outcome call_with_texts(const python::Method& signature, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, Body body) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto borrowed = python::SharedBorrow<PyEngine>::take(self);
  MORVA_TRY(borrowed);
  auto texts = call::Texts::read(*bound);
  MORVA_TRY(texts);
  return deliver_grant(body(*texts));
}

Outcome wrap_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_texts(WRAP, self, args, nargs, kwnames, [](const auto& t) {
    return wrap_dek_for_recipient_b64(t["recipient_x25519_pub_b64"], t["dek_b64"]);
  });
}
Outcome unwrap_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_texts(UNWRAP, self, args, nargs, kwnames, [](const auto& t) {
    return unwrap_dek_b64(t["recipient_x25519_priv_b64"], t["wrap_json"]);
  });
}
Outcome wrap_v2_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_texts(WRAP_V2, self, args, nargs, kwnames, [](const auto& t) {
    return wrap_dek_for_recipient_v2_b64(t["recipient_x25519_pub_b64"], t["recipient_ml_kem_pub_b64"],
                                         t["dek_b64"]);
  });
}
Outcome unwrap_v2_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_texts(UNWRAP_V2, self, args, nargs, kwnames, [](const auto& t) {
    return unwrap_dek_v2_b64(t["recipient_x25519_priv_b64"], t["recipient_ml_kem_priv_b64"],
                             t["recipient_ml_kem_pub_b64"], t["wrap_json"]);
  });
}

}  // namespace

std::vector<PyMethodDef> key_grant_methods() {
  return {
      python::fastcall_method<&wrap_body>(WRAP),
      python::fastcall_method<&unwrap_body>(UNWRAP),
      python::fastcall_method<&wrap_v2_body>(WRAP_V2),
      python::fastcall_method<&unwrap_v2_body>(UNWRAP_V2),
  };
}

}  // namespace morva::persist::ffi
