// The Python bindings of the stateless helper methods of `Engine`: the storage-budget and
// corpus-want documents (build, verify, supersession, admission), both sides of the key
// exchange, the locale leaf hash, root and inclusion check, and the skill-import check.
//
// Every method binds its arguments, takes a shared borrow of the engine object and converts its
// arguments in parameter order. Only the two build methods run the alive check (they sign with the
// engine's local signer); every other method reads no engine state and answers on a closed engine,
// with the interpreter lock held throughout. The build methods and the four document checks catch
// a C++ exception escaping their work and raise it as LensQueryError behind "cpp_panic: ".
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/class_type.hpp"
#include "base/python/guard.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/ffi/crypto/crypto_utility.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/ffi/keys/local_signing.hpp"
#include "persist/records/signing/signed_document_checks.hpp"

#include <array>
#include <exception>
#include <string>

namespace morva::persist::ffi {
namespace {

using python::Outcome;
using records::StorageContentionError;

// ---- signatures and docstrings ----

// ---- what the methods of this file raise ----

constexpr std::string_view DOCUMENT_REFUSAL =
    "LensQueryError: \"<message> (kind=<token>)\" for a storage-budget or corpus-want document that does not "
    "read, verify or admit";
constexpr std::string_view KEX_REFUSAL =
    "ValueError: a key, handshake or ciphertext that does not decode or open (its message)\n"
    "RuntimeError: the key exchange failed (its message)";
constexpr std::string_view LOCALE_REFUSAL =
    "ValueError: a leaf, proof or root that does not decode (its message)";
constexpr std::string_view SKILL_REFUSAL =
    "ValueError: a manifest that does not decode or verify (its message)";

constexpr std::string_view DOCUMENT_RAISES =
    python::raises_lines<call::RAISES_TYPE, DOCUMENT_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view DOCUMENT_CHECK_RAISES = python::raises_lines<call::RAISES_TYPE, DOCUMENT_REFUSAL>;
constexpr std::string_view KEX_RAISES = python::raises_lines<call::RAISES_TYPE, KEX_REFUSAL>;
constexpr std::string_view LOCALE_RAISES = python::raises_lines<call::RAISES_TYPE, LOCALE_REFUSAL>;
constexpr std::string_view SKILL_RAISES = python::raises_lines<call::RAISES_TYPE, SKILL_REFUSAL>;

constexpr python::Parameter BUILD_BUDGET_ARGS[] = {
    {"payload_json", "str", "", "the document's fields, JSON object text"}};
constexpr python::Method BUILD_BUDGET{
    .class_name = "Engine",
    .name = "build_storage_budget_v1",
    .parameters = BUILD_BUDGET_ARGS,
    .returns = "str",
    .summary =
        "Build and hybrid-sign a storage-budget document from a payload with `node_id`, `epoch_id`, "
        "`revision`,\n`scopes` (each `cohort_scope`, `budget_bytes`, `pin_reserve_bytes`) and "
        "`pinned_class`; returns it with\n`signature_ed25519_base64` and `signature_ml_dsa_65_base64`; "
        "`LensQueryError` on an invalid payload,\n`ValueError` without a local signer.",
    .raises_doc = DOCUMENT_RAISES};
constexpr python::Parameter BUILD_WANT_ARGS[] = {
    {"payload_json", "str", "", "the document's fields, JSON object text"}};
constexpr python::Method BUILD_WANT{
    .class_name = "Engine",
    .name = "build_corpus_want_v1",
    .parameters = BUILD_WANT_ARGS,
    .returns = "str",
    .summary =
        "Build and hybrid-sign a corpus-want document from a payload with `node_id`, `epoch_id`, "
        "`cohort_scope`,\n`size_cap_bytes`, `remaining_budget_bytes` and `want` (list of content ids).",
    .raises_doc = DOCUMENT_RAISES};
constexpr python::Parameter VERIFY_BUDGET_ARGS[] = {
    {"wire_json", "str", "", "the signed storage-budget document, JSON object text"},
    {"ed25519_pubkey_base64", "str", "", "the signer's Ed25519 public key, base64"},
    {"ml_dsa_65_pubkey_base64", "str", "", "the signer's ML-DSA-65 public key, base64"}};
constexpr python::Method VERIFY_BUDGET{
    .class_name = "Engine",
    .name = "verify_storage_budget_v1",
    .parameters = VERIFY_BUDGET_ARGS,
    .returns = "bool",
    .summary =
        "Verify a signed storage-budget document against base64 Ed25519 and ML-DSA-65 public keys: `True` "
        "only\nwhen both signatures and the structure are valid; `LensQueryError` only for unparseable JSON "
        "or base64.",
    .raises_doc = DOCUMENT_CHECK_RAISES};
constexpr python::Parameter VERIFY_WANT_ARGS[] = {
    {"wire_json", "str", "", "the signed corpus-want document, JSON object text"},
    {"ed25519_pubkey_base64", "str", "", "the signer's Ed25519 public key, base64"},
    {"ml_dsa_65_pubkey_base64", "str", "", "the signer's ML-DSA-65 public key, base64"}};
constexpr python::Method VERIFY_WANT{.class_name = "Engine",
                                     .name = "verify_corpus_want_v1",
                                     .parameters = VERIFY_WANT_ARGS,
                                     .returns = "bool",
                                     .summary = "The same check for a signed corpus-want document.",
                                     .raises_doc = DOCUMENT_CHECK_RAISES};
constexpr python::Parameter SUPERSEDES_ARGS[] = {
    {"candidate_json", "str", "", "the newer storage-budget document, JSON object text"},
    {"existing_json", "str", "", "the storage-budget document held now, JSON object text"}};
constexpr python::Method SUPERSEDES{.class_name = "Engine",
                                    .name = "storage_budget_supersedes",
                                    .parameters = SUPERSEDES_ARGS,
                                    .returns = "bool",
                                    .summary =
                                        "`True` iff the candidate storage-budget document has the same "
                                        "`node_id` and a strictly higher\n`revision` than the existing one.",
                                    .raises_doc = DOCUMENT_CHECK_RAISES};
constexpr python::Parameter ADMITS_ARGS[] = {
    {"wire_json", "str", "", "the corpus-want document, JSON object text"},
    {"content_id", "str", "", "the content id offered"},
    {"object_bytes", "int", "", "size of the offered object in bytes"}};
constexpr python::Method ADMITS{.class_name = "Engine",
                                .name = "corpus_want_admits",
                                .parameters = ADMITS_ARGS,
                                .returns = "bool",
                                .summary =
                                    "`True` iff `content_id` is wanted by the corpus-want document and "
                                    "`object_bytes` is within its\n`size_cap_bytes`.",
                                .raises_doc = DOCUMENT_CHECK_RAISES};
constexpr python::Parameter INIT_HYBRID_ARGS[] = {
    {"recipient_x25519_pub_b64", "str", "", "the responder's X25519 public key, base64 (32 bytes)"},
    {"recipient_mlkem768_pub_b64", "str", "", "the responder's ML-KEM-768 public key, base64 (1,184 bytes)"}};
constexpr python::Method INIT_HYBRID{.class_name = "Engine",
                                     .name = "initiate_hybrid_kex_b64",
                                     .parameters = INIT_HYBRID_ARGS,
                                     .returns = "str",
                                     .summary =
                                         "Initiator side of the hybrid X25519 + ML-KEM-768 key exchange: "
                                         "returns the handshake message and the\nsession key as JSON.",
                                     .raises_doc = KEX_RAISES};
constexpr python::Parameter RESPOND_HYBRID_ARGS[] = {
    {"recipient_x25519_priv_b64", "str", "", "the responder's own X25519 private key, base64 (32 bytes)"},
    {"recipient_mlkem768_priv_b64", "str", "", "the responder's own ML-KEM-768 private key, base64"},
    {"recipient_mlkem768_pub_b64", "str", "",
     "the responder's own ML-KEM-768 public key, base64 (1,184 bytes)"},
    {"handshake_msg_json", "str", "",
     "the initiator's handshake message, JSON text as the initiator gave it"}};
constexpr python::Method RESPOND_HYBRID{
    .class_name = "Engine",
    .name = "respond_hybrid_kex_b64",
    .parameters = RESPOND_HYBRID_ARGS,
    .returns = "str",
    .summary = "Responder side of the hybrid key exchange: returns the matching session key as JSON.",
    .raises_doc = KEX_RAISES};
constexpr python::Parameter INIT_CLASSICAL_ARGS[] = {
    {"recipient_x25519_pub_b64", "str", "", "the responder's X25519 public key, base64 (32 bytes)"}};
constexpr python::Method INIT_CLASSICAL{.class_name = "Engine",
                                        .name = "initiate_classical_kex_b64",
                                        .parameters = INIT_CLASSICAL_ARGS,
                                        .returns = "str",
                                        .summary = "Initiator side of the X25519-only key exchange.",
                                        .raises_doc = KEX_RAISES};
constexpr python::Parameter RESPOND_CLASSICAL_ARGS[] = {
    {"recipient_x25519_priv_b64", "str", "", "the responder's own X25519 private key, base64 (32 bytes)"},
    {"handshake_msg_json", "str", "",
     "the initiator's handshake message, JSON text as the initiator gave it"}};
constexpr python::Method RESPOND_CLASSICAL{.class_name = "Engine",
                                           .name = "respond_classical_kex_b64",
                                           .parameters = RESPOND_CLASSICAL_ARGS,
                                           .returns = "str",
                                           .summary = "Responder side of the X25519-only key exchange.",
                                           .raises_doc = KEX_RAISES};
constexpr python::Parameter LEAF_HASH_ARGS[] = {
    {"leaf_json", "str", "", "one locale leaf, JSON object text"}};
constexpr python::Method LEAF_HASH{.class_name = "Engine",
                                   .name = "locale_leaf_hash_hex",
                                   .parameters = LEAF_HASH_ARGS,
                                   .returns = "str",
                                   .summary = "SHA-256 leaf hash (hex) of a locale leaf JSON.",
                                   .raises_doc = LOCALE_RAISES};
constexpr python::Parameter MERKLE_ROOT_ARGS[] = {
    {"leaves_json", "str", "", "the locale leaves in tree order, a JSON array text"}};
constexpr python::Method MERKLE_ROOT{
    .class_name = "Engine",
    .name = "locale_merkle_root_hex",
    .parameters = MERKLE_ROOT_ARGS,
    .returns = "str",
    .summary = "RFC 6962-style Merkle root (hex) over a list of locale leaf JSONs.",
    .raises_doc = LOCALE_RAISES};
constexpr python::Parameter LOCALE_INCLUSION_ARGS[] = {
    {"leaf_json", "str", "", "the locale leaf whose inclusion is claimed, JSON object text"},
    {"proof_json", "str", "", "the inclusion proof, JSON object text"},
    {"expected_root_hex", "str", "", "the Merkle root the proof must reach, hex (64 digits)"}};
constexpr python::Method LOCALE_INCLUSION{
    .class_name = "Engine",
    .name = "verify_locale_inclusion_json",
    .parameters = LOCALE_INCLUSION_ARGS,
    .returns = "str",
    .summary =
        "Verify a locale inclusion proof against an expected Merkle root (hex); returns JSON with `valid` "
        "true,\nor raises with the reason.",
    .raises_doc = LOCALE_RAISES};
constexpr python::Parameter SKILL_ARGS[] = {
    {"manifest_bytes_b64", "str", "", "the signed manifest's bytes, base64"},
    {"steward_ed25519_pub_b64", "str", "", "the steward's Ed25519 public key, base64"},
    {"steward_ml_dsa_65_pub_b64", "str", "", "the steward's ML-DSA-65 public key, base64"}};
constexpr python::Method SKILL{
    .class_name = "Engine",
    .name = "verify_skill_import_manifest_b64",
    .parameters = SKILL_ARGS,
    .returns = "str",
    .summary =
        "Verify a skill-import manifest (base64) against a steward's Ed25519 and ML-DSA-65 public keys; "
        "returns\nJSON with `valid` true and `source`, or raises with the reason.",
    .raises_doc = SKILL_RAISES};

// ---- the frame ----

// The bound arguments of one call with the shared borrow of the engine object held for the call.
struct BoundCall {
  python::SharedBorrow<PyEngine> engine;
  python::Arguments arguments;
};

std::expected<BoundCall, python::Failure> bind_borrowed(const python::Method& signature, PyObject* self,
                                                        PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto borrowed = python::SharedBorrow<PyEngine>::take(self);
  MORVA_TRY(borrowed);
  return BoundCall{std::move(*borrowed), *bound};
}

Outcome bool_result(bool value) { return python::Ref::borrow(value ? Py_True : Py_False); }

Outcome contention(const StorageContentionError& error) {
  return python::fail(storage_contention_error_to_py(error));
}

using call::catching_panics;

// Helpers whose bodies return text or an already chosen ValueError / RuntimeError.
Outcome deliver_text_helper(TextHelperOutcome outcome) {
  if (outcome) return python::make_str(*outcome);
  if (outcome.error().kind == TextHelperFailure::Kind::ValueError)
    return python::fail(python::PyErrorValue::value_error(std::move(outcome.error().message)));
  return python::fail(python::PyErrorValue::runtime_error(std::move(outcome.error().message)));
}

template <class Body>
Outcome text_helper(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Body body) {
  auto call = bind_borrowed(signature, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto texts = call::Texts::read(call->arguments);
  MORVA_TRY(texts);
  return deliver_text_helper(body(*texts));
}

// ---- storage budgets and corpus wants ----

using SigningBytes = std::expected<Bytes, StorageContentionError> (*)(std::string_view);
using WireWriter = std::expected<std::string, StorageContentionError> (*)(std::string_view, std::string_view,
                                                                          std::string_view);
using WireVerifier = std::expected<void, StorageContentionError> (*)(std::string_view, std::string_view,
                                                                     std::string_view);

// Alive check, payload checks and preimage, the local bound-hybrid signature, then the wire
// document (which reads and checks the payload again).
Outcome build_document(const python::Method& signature, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, SigningBytes signing_bytes, WireWriter wire) {
  auto call = bind_borrowed(signature, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto texts = call::Texts::read(call->arguments);
  MORVA_TRY(texts);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  const std::string_view payload = (*texts)["payload_json"];
  return catching_panics([&]() -> Outcome {
    auto preimage = signing_bytes(payload);
    if (!preimage) return contention(preimage.error());
    auto signature_pair = require_local_signer(**engine, *preimage);
    MORVA_TRY(signature_pair);
    auto document =
        wire(payload, base64_encode(signature_pair->ed25519), base64_encode(signature_pair->ml_dsa_65));
    if (!document) return contention(document.error());
    return python::make_str(*document);
  });
}

// False for a document that parses but fails its checks or its signature; LensQueryError for
// JSON or base64 that does not decode.
Outcome verify_document(const python::Method& signature, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, WireVerifier verifier) {
  auto call = bind_borrowed(signature, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto texts = call::Texts::read(call->arguments);
  MORVA_TRY(texts);
  return catching_panics([&]() -> Outcome {
    auto verdict = verifier((*texts)["wire_json"], (*texts)["ed25519_pubkey_base64"],
                            (*texts)["ml_dsa_65_pubkey_base64"]);
    if (verdict) return bool_result(true);
    switch (verdict.error().kind()) {
      case StorageContentionError::Kind::MalformedJson:
      case StorageContentionError::Kind::MalformedBase64:
        return contention(verdict.error());
      case StorageContentionError::Kind::Invalid:
      case StorageContentionError::Kind::SignatureFailed:
        break;
    }
    return bool_result(false);
  });
}

Outcome build_budget_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build_document(BUILD_BUDGET, self, args, nargs, kwnames, &records::storage_budget_signing_bytes_json,
                        &records::storage_budget_wire_json);
}
Outcome build_want_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build_document(BUILD_WANT, self, args, nargs, kwnames, &records::corpus_want_signing_bytes_json,
                        &records::corpus_want_wire_json);
}
Outcome verify_budget_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return verify_document(VERIFY_BUDGET, self, args, nargs, kwnames, &records::verify_storage_budget_v1);
}
Outcome verify_want_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return verify_document(VERIFY_WANT, self, args, nargs, kwnames, &records::verify_corpus_want_v1);
}

Outcome supersedes_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = bind_borrowed(SUPERSEDES, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto texts = call::Texts::read(call->arguments);
  MORVA_TRY(texts);
  return catching_panics([&]() -> Outcome {
    auto supersedes =
        records::storage_budget_supersedes((*texts)["candidate_json"], (*texts)["existing_json"]);
    if (!supersedes) return contention(supersedes.error());
    return bool_result(*supersedes);
  });
}

Outcome admits_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = bind_borrowed(ADMITS, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto wire = call->arguments.get<&python::extract_string_arg>("wire_json");
  MORVA_TRY(wire);
  auto content_id = call->arguments.get<&python::extract_string_arg>("content_id");
  MORVA_TRY(content_id);
  auto object_bytes = call->arguments.get<&python::extract_u64_arg>("object_bytes");
  MORVA_TRY(object_bytes);
  return catching_panics([&]() -> Outcome {
    auto admits = records::corpus_want_admits_json(*wire, *content_id, *object_bytes);
    if (!admits) return contention(admits.error());
    return bool_result(*admits);
  });
}

// ---- key exchange, locale manifests, skill imports ----

Outcome init_hybrid_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(INIT_HYBRID, self, args, nargs, kwnames, [](const auto& t) {
    return initiate_hybrid_kex_b64(t["recipient_x25519_pub_b64"], t["recipient_mlkem768_pub_b64"]);
  });
}
Outcome respond_hybrid_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(RESPOND_HYBRID, self, args, nargs, kwnames, [](const auto& t) {
    return respond_hybrid_kex_b64(t["recipient_x25519_priv_b64"], t["recipient_mlkem768_priv_b64"],
                                  t["recipient_mlkem768_pub_b64"], t["handshake_msg_json"]);
  });
}
Outcome init_classical_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(INIT_CLASSICAL, self, args, nargs, kwnames,
                     [](const auto& t) { return initiate_classical_kex_b64(t["recipient_x25519_pub_b64"]); });
}
Outcome respond_classical_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(RESPOND_CLASSICAL, self, args, nargs, kwnames, [](const auto& t) {
    return respond_classical_kex_b64(t["recipient_x25519_priv_b64"], t["handshake_msg_json"]);
  });
}
Outcome leaf_hash_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(LEAF_HASH, self, args, nargs, kwnames,
                     [](const auto& t) { return locale_leaf_hash_hex(t["leaf_json"]); });
}
Outcome merkle_root_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(MERKLE_ROOT, self, args, nargs, kwnames,
                     [](const auto& t) { return locale_merkle_root_hex(t["leaves_json"]); });
}
Outcome locale_inclusion_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(LOCALE_INCLUSION, self, args, nargs, kwnames, [](const auto& t) {
    return verify_locale_inclusion_json(t["leaf_json"], t["proof_json"], t["expected_root_hex"]);
  });
}
Outcome skill_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_helper(SKILL, self, args, nargs, kwnames, [](const auto& t) {
    return verify_skill_import_manifest_b64(t["manifest_bytes_b64"], t["steward_ed25519_pub_b64"],
                                            t["steward_ml_dsa_65_pub_b64"], Timestamp::now());
  });
}

}  // namespace

std::vector<PyMethodDef> crypto_utility_methods() {
  return {
      python::fastcall_method<&build_budget_body>(BUILD_BUDGET),
      python::fastcall_method<&build_want_body>(BUILD_WANT),
      python::fastcall_method<&verify_budget_body>(VERIFY_BUDGET),
      python::fastcall_method<&verify_want_body>(VERIFY_WANT),
      python::fastcall_method<&supersedes_body>(SUPERSEDES),
      python::fastcall_method<&admits_body>(ADMITS),
      python::fastcall_method<&init_hybrid_body>(INIT_HYBRID),
      python::fastcall_method<&respond_hybrid_body>(RESPOND_HYBRID),
      python::fastcall_method<&init_classical_body>(INIT_CLASSICAL),
      python::fastcall_method<&respond_classical_body>(RESPOND_CLASSICAL),
      python::fastcall_method<&leaf_hash_body>(LEAF_HASH),
      python::fastcall_method<&merkle_root_body>(MERKLE_ROOT),
      python::fastcall_method<&locale_inclusion_body>(LOCALE_INCLUSION),
      python::fastcall_method<&skill_body>(SKILL),
  };
}

}  // namespace morva::persist::ffi
