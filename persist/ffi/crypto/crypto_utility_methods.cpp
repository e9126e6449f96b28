// The Python bindings of the stateless helper methods of `Engine`: the storage-budget and
// corpus-want documents (build, verify, supersession, admission), both sides of the key
// exchange, the locale leaf hash, root and inclusion check, and the skill-import check.
//
// Only the two build methods run the alive check (they sign with the engine's local signer); every
// other method reads no engine state and answers on a closed engine, with the interpreter lock held
// throughout. The build methods and the four document checks catch
// a C++ exception escaping their work and raise it as LensQueryError behind "cpp_panic: ".
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/python/declare.hpp"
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
// Two entries, because a key-exchange helper fails in two ways and deliver_text_helper gives each
// its own Python type: ValueError for input that could not be read, RuntimeError for an exchange
// refused after its inputs decoded.
constexpr std::string_view KEX_REFUSAL =
    "ValueError: a key, handshake or ciphertext that does not decode or open (its message)\n"
    "RuntimeError: the key exchange failed (its message)";
constexpr std::string_view LOCALE_REFUSAL =
    "ValueError: a leaf, proof or root that does not decode (its message)";
constexpr std::string_view SKILL_REFUSAL =
    "ValueError: a manifest that does not decode or verify (its message)";

// For the two build methods. They take the engine and need it open, so their text carries the
// state entry on top of the document refusals.
constexpr std::string_view DOCUMENT_RAISES =
    python::raises_lines<call::RAISES_TYPE, DOCUMENT_REFUSAL, call::RAISES_STATE>;
// For the four document checks, which ignore `self`: the same list without the state entry. A
// check that began to use the engine would have to move to DOCUMENT_RAISES.
constexpr std::string_view DOCUMENT_CHECK_RAISES = python::raises_lines<call::RAISES_TYPE, DOCUMENT_REFUSAL>;
constexpr std::string_view KEX_RAISES = python::raises_lines<call::RAISES_TYPE, KEX_REFUSAL>;
constexpr std::string_view LOCALE_RAISES = python::raises_lines<call::RAISES_TYPE, LOCALE_REFUSAL>;
constexpr std::string_view SKILL_RAISES = python::raises_lines<call::RAISES_TYPE, SKILL_REFUSAL>;

// Each Signature here is a template argument of python::def in crypto_utility_methods, so it has
// to stay constexpr. Its args stand in the order of the wrapper's parameters after the engine: Str
// arrives as std::string_view, U64 as std::uint64_t. The summary is what Python callers read, so a
// change of behaviour in build_document belongs here as well.
constexpr python::Signature BUILD_BUDGET{
    python::Method{
        .class_name = "Engine",
        .name = "build_storage_budget_v1",
        .returns = "str",
        .summary =
            "Build and hybrid-sign a storage-budget document from a payload with `node_id`, `epoch_id`, "
            "`revision`,\n`scopes` (each `cohort_scope`, `budget_bytes`, `pin_reserve_bytes`) and "
            "`pinned_class`; returns it with\n`signature_ed25519_base64` and `signature_ml_dsa_65_base64`; "
            "`LensQueryError` on an invalid payload,\n`ValueError` without a local signer.",
        .raises_doc = DOCUMENT_RAISES},
    python::arg<python::Str>("payload_json", "the document's fields, JSON object text")};

// Takes the same path as the storage-budget build, with the other pair of record functions. `want`
// holds the content ids that corpus_want_admits later looks for.
constexpr python::Signature BUILD_WANT{
    python::Method{
        .class_name = "Engine",
        .name = "build_corpus_want_v1",
        .returns = "str",
        .summary =
            "Build and hybrid-sign a corpus-want document from a payload with `node_id`, `epoch_id`, "
            "`cohort_scope`,\n`size_cap_bytes`, `remaining_budget_bytes` and `want` (list of content ids).",
        .raises_doc = DOCUMENT_RAISES},
    python::arg<python::Str>("payload_json", "the document's fields, JSON object text")};

// A wrong signature and a broken structure both come back as False, so a caller who needs the
// reason does not get it here. The two keys are both plain text arguments: given in the wrong
// order they pass the argument types and can fail only further down.
constexpr python::Signature VERIFY_BUDGET{
    python::Method{.class_name = "Engine",
                   .name = "verify_storage_budget_v1",
                   .returns = "bool",
                   .summary = "Verify a signed storage-budget document against base64 Ed25519 and ML-DSA-65 "
                              "public keys: `True` "
                              "only\nwhen both signatures and the structure are valid; `LensQueryError` only "
                              "for unparseable JSON "
                              "or base64.",
                   .raises_doc = DOCUMENT_CHECK_RAISES},
    python::arg<python::Str>("wire_json", "the signed storage-budget document, JSON object text"),
    python::arg<python::Str>("ed25519_pubkey_base64", "the signer's Ed25519 public key, base64"),
    python::arg<python::Str>("ml_dsa_65_pubkey_base64", "the signer's ML-DSA-65 public key, base64")};

constexpr python::Signature VERIFY_WANT{
    python::Method{.class_name = "Engine",
                   .name = "verify_corpus_want_v1",
                   .returns = "bool",
                   .summary = "The same check for a signed corpus-want document.",
                   .raises_doc = DOCUMENT_CHECK_RAISES},
    python::arg<python::Str>("wire_json", "the signed corpus-want document, JSON object text"),
    python::arg<python::Str>("ed25519_pubkey_base64", "the signer's Ed25519 public key, base64"),
    python::arg<python::Str>("ml_dsa_65_pubkey_base64", "the signer's ML-DSA-65 public key, base64")};

// Strictly higher means that a candidate at revision 3 does not supersede a held document at
// revision 3, while one at revision 4 does. No public key is passed, so the answer says nothing
// about signatures; verify_storage_budget_v1 is the method that checks those.
constexpr python::Signature SUPERSEDES{
    python::Method{.class_name = "Engine",
                   .name = "storage_budget_supersedes",
                   .returns = "bool",
                   .summary = "`True` iff the candidate storage-budget document has the same "
                              "`node_id` and a strictly higher\n`revision` than the existing one.",
                   .raises_doc = DOCUMENT_CHECK_RAISES},
    python::arg<python::Str>("candidate_json", "the newer storage-budget document, JSON object text"),
    python::arg<python::Str>("existing_json", "the storage-budget document held now, JSON object text")};

// Like the supersession check it receives no key, so it reads what the document says and not who
// signed it. `object_bytes` is the one argument of these methods that is not text.
constexpr python::Signature ADMITS{
    python::Method{.class_name = "Engine",
                   .name = "corpus_want_admits",
                   .returns = "bool",
                   .summary = "`True` iff `content_id` is wanted by the corpus-want document and "
                              "`object_bytes` is within its\n`size_cap_bytes`.",
                   .raises_doc = DOCUMENT_CHECK_RAISES},
    python::arg<python::Str>("wire_json", "the corpus-want document, JSON object text"),
    python::arg<python::Str>("content_id", "the content id offered"),
    python::arg<python::U64>("object_bytes", "size of the offered object in bytes")};

// The returned JSON holds `session_key_b64` beside the handshake members. The responder reads the
// algorithm, the ephemeral key and the ciphertext; the session key is for the caller alone and is
// no part of what the peer needs.
constexpr python::Signature INIT_HYBRID{
    python::Method{.class_name = "Engine",
                   .name = "initiate_hybrid_kex_b64",
                   .returns = "str",
                   .summary = "Initiator side of the hybrid X25519 + ML-KEM-768 key exchange: "
                              "returns the handshake message and the\nsession key as JSON.",
                   .raises_doc = KEX_RAISES},
    python::arg<python::Str>("recipient_x25519_pub_b64",
                             "the responder's X25519 public key, base64 (32 bytes)"),
    python::arg<python::Str>("recipient_mlkem768_pub_b64",
                             "the responder's ML-KEM-768 public key, base64 (1,184 bytes)")};

// The responder gives its own ML-KEM public key as well as the private one. The result has the
// single member `session_key_b64`. Keys of the right form that do not belong to the handshake give
// a different session key and no error, so success here does not prove that both sides agree.
constexpr python::Signature RESPOND_HYBRID{
    python::Method{
        .class_name = "Engine",
        .name = "respond_hybrid_kex_b64",
        .returns = "str",
        .summary = "Responder side of the hybrid key exchange: returns the matching session key as JSON.",
        .raises_doc = KEX_RAISES},
    python::arg<python::Str>("recipient_x25519_priv_b64",
                             "the responder's own X25519 private key, base64 (32 bytes)"),
    python::arg<python::Str>("recipient_mlkem768_priv_b64",
                             "the responder's own ML-KEM-768 private key, base64"),
    python::arg<python::Str>("recipient_mlkem768_pub_b64",
                             "the responder's own ML-KEM-768 public key, base64 (1,184 bytes)"),
    python::arg<python::Str>("handshake_msg_json",
                             "the initiator's handshake message, JSON text as the initiator gave it")};

// Needs one key in place of two, and its handshake carries no ML-KEM ciphertext, so the hybrid
// responder cannot read it.
constexpr python::Signature INIT_CLASSICAL{
    python::Method{.class_name = "Engine",
                   .name = "initiate_classical_kex_b64",
                   .returns = "str",
                   .summary = "Initiator side of the X25519-only key exchange.",
                   .raises_doc = KEX_RAISES},
    python::arg<python::Str>("recipient_x25519_pub_b64",
                             "the responder's X25519 public key, base64 (32 bytes)")};

// A hybrid handshake does parse here, because the extra ciphertext member is skipped, but it is
// then refused since its `algorithm` names the other exchange.
constexpr python::Signature RESPOND_CLASSICAL{
    python::Method{.class_name = "Engine",
                   .name = "respond_classical_kex_b64",
                   .returns = "str",
                   .summary = "Responder side of the X25519-only key exchange.",
                   .raises_doc = KEX_RAISES},
    python::arg<python::Str>("recipient_x25519_priv_b64",
                             "the responder's own X25519 private key, base64 (32 bytes)"),
    python::arg<python::Str>("handshake_msg_json",
                             "the initiator's handshake message, JSON text as the initiator gave it")};

// The hash covers the decoded record, not the text: member order, white space and unknown members
// do not change it.
constexpr python::Signature LEAF_HASH{
    python::Method{.class_name = "Engine",
                   .name = "locale_leaf_hash_hex",
                   .returns = "str",
                   .summary = "SHA-256 leaf hash (hex) of a locale leaf JSON.",
                   .raises_doc = LOCALE_RAISES},
    python::arg<python::Str>("leaf_json", "one locale leaf, JSON object text")};

// The array order is the tree order, so swapping two leaves changes the root. An odd level is
// filled by repeating its last node: three leaves a, b, c give the root of a, b, c, c. An empty
// array is refused.
constexpr python::Signature MERKLE_ROOT{
    python::Method{.class_name = "Engine",
                   .name = "locale_merkle_root_hex",
                   .returns = "str",
                   .summary = "RFC 6962-style Merkle root (hex) over a list of locale leaf JSONs.",
                   .raises_doc = LOCALE_RAISES},
    python::arg<python::Str>("leaves_json", "the locale leaves in tree order, a JSON array text")};

// There is no result with `valid` false: a proof that does not hold raises, so a caller must not
// wait for a false value. The root may carry a `sha256:` prefix, and its hex digits may be upper
// case.
constexpr python::Signature LOCALE_INCLUSION{
    python::Method{.class_name = "Engine",
                   .name = "verify_locale_inclusion_json",
                   .returns = "str",
                   .summary = "Verify a locale inclusion proof against an expected Merkle root (hex); "
                              "returns JSON with `valid` "
                              "true,\nor raises with the reason.",
                   .raises_doc = LOCALE_RAISES},
    python::arg<python::Str>("leaf_json", "the locale leaf whose inclusion is claimed, JSON object text"),
    python::arg<python::Str>("proof_json", "the inclusion proof, JSON object text"),
    python::arg<python::Str>("expected_root_hex", "the Merkle root the proof must reach, hex (64 digits)")};

// The keys must decode to 32 bytes (Ed25519) and 1,952 bytes (ML-DSA-65). The check also depends
// on the current time, which is not an argument: verify_skill_import supplies it. `source` in the
// result is the kind of the source, such as `Registry`, not the manifest's own text.
constexpr python::Signature SKILL{
    python::Method{
        .class_name = "Engine",
        .name = "verify_skill_import_manifest_b64",
        .returns = "str",
        .summary =
            "Verify a skill-import manifest (base64) against a steward's Ed25519 and ML-DSA-65 public keys; "
            "returns\nJSON with `valid` true and `source`, or raises with the reason.",
        .raises_doc = SKILL_RAISES},
    python::arg<python::Str>("manifest_bytes_b64", "the signed manifest's bytes, base64"),
    python::arg<python::Str>("steward_ed25519_pub_b64", "the steward's Ed25519 public key, base64"),
    python::arg<python::Str>("steward_ml_dsa_65_pub_b64", "the steward's ML-DSA-65 public key, base64")};

// Py_True and Py_False are objects the interpreter already holds, so the result is made from a
// borrowed pointer and nothing is allocated that could fail.
Outcome bool_result(bool value) { return python::Ref::borrow(value ? Py_True : Py_False); }

// The one way a document refusal reaches Python, shared by the build methods and the checks, so
// that message and kind token look the same everywhere.
Outcome contention(const StorageContentionError& error) {
  return python::fail(storage_contention_error_to_py(error));
}

using call::catching_panics;

// Helpers whose bodies return text or an already chosen ValueError / RuntimeError.
Outcome deliver_text_helper(TextHelperOutcome outcome) {
  // The outcome is taken by value, which lets the two failure branches below move the message out
  // instead of copying it.
  if (outcome) return python::make_str(*outcome);
  if (outcome.error().kind == TextHelperFailure::Kind::ValueError)
    return python::fail(python::PyErrorValue::value_error(std::move(outcome.error().message)));
  // Reached for each kind other than ValueError, so a kind added to TextHelperFailure would
  // surface as RuntimeError until it gets a branch of its own.
  return python::fail(python::PyErrorValue::runtime_error(std::move(outcome.error().message)));
}

// ---- storage budgets and corpus wants ----

using SigningBytes = std::expected<Bytes, StorageContentionError> (*)(std::string_view);
using WireWriter = std::expected<std::string, StorageContentionError> (*)(std::string_view, std::string_view,
                                                                          std::string_view);
using WireVerifier = std::expected<void, StorageContentionError> (*)(std::string_view, std::string_view,
                                                                     std::string_view);

// Payload checks and preimage, the local bound-hybrid signature, then the wire document (which
// reads and checks the payload again).
Outcome build_document(const PyEngine& engine, std::string_view payload, SigningBytes signing_bytes,
                       WireWriter wire) {
  // The lambda captures by reference, which holds because it runs before this call returns its
  // Outcome.
  return catching_panics([&]() -> Outcome {
    // The payload is read before the signer is asked for. A bad payload on an engine without a
    // local signer is therefore reported as a bad payload, and nothing is signed for a payload
    // that is refused.
    auto preimage = signing_bytes(payload);
    // A member the payload's record does not name is the one refusal of a caller's mistake.
    if (!preimage && preimage.error().kind() == StorageContentionError::Kind::MalformedJson &&
        preimage.error().detail().starts_with("unknown field `"))
      return python::fail(call::argument_refusal("payload_json: " + preimage.error().detail()));
    // Other refusals, including malformed JSON of a different sort, keep their kind and go out as
    // LensQueryError.
    if (!preimage) return contention(preimage.error());
    // Signs exactly the preimage bytes. An engine without a local signer ends here, and MORVA_TRY
    // passes that error on unchanged.
    auto signature_pair = require_local_signer(engine, *preimage);
    MORVA_TRY(signature_pair);
    // The writer must get the same payload text as the preimage step: the signatures cover that
    // preimage, so a document written from anything else would not verify. Ed25519 comes first,
    // then ML-DSA-65, as WireWriter takes three views that the compiler cannot tell apart.
    auto document =
        wire(payload, base64_encode(signature_pair->ed25519), base64_encode(signature_pair->ml_dsa_65));
    // Not redundant with the check above: the writer reads the payload again and can refuse by
    // itself.
    if (!document) return contention(document.error());
    return python::make_str(*document);
  });
}

// False for a document that parses but fails its checks or its signature; LensQueryError for
// JSON or base64 that does not decode.
Outcome verify_document(WireVerifier verifier, std::string_view wire_json, std::string_view ed25519_pubkey,
                        std::string_view ml_dsa_65_pubkey) {
  return catching_panics([&]() -> Outcome {
    // The verifier has no value to return on success; an empty expected means that structure and
    // both signatures held.
    auto verdict = verifier(wire_json, ed25519_pubkey, ml_dsa_65_pubkey);
    if (verdict) return bool_result(true);
    // The switch names every kind and has no default, so the compiler can warn when a kind is
    // added and someone must choose between raising and False.
    switch (verdict.error().kind()) {
      case StorageContentionError::Kind::MalformedJson:
      case StorageContentionError::Kind::MalformedBase64:
        return contention(verdict.error());
      // These two mean that the document was readable and the answer is no, so they leave the
      // switch for the False below.
      case StorageContentionError::Kind::Invalid:
      case StorageContentionError::Kind::SignatureFailed:
        break;
    }
    return bool_result(false);
  });
}

// The signing-bytes function and the wire function must belong to the same document type. All such
// functions share one signature, so a mixed pair would compile and yield a document signed over
// the wrong preimage.
Outcome build_budget(const PyEngine& engine, std::string_view payload) {
  return build_document(engine, payload, &records::storage_budget_signing_bytes_json,
                        &records::storage_budget_wire_json);
}
Outcome build_want(const PyEngine& engine, std::string_view payload) {
  return build_document(engine, payload, &records::corpus_want_signing_bytes_json,
                        &records::corpus_want_wire_json);
}
// Taking a bare PyObject* in place of a PyEngine is what keeps this method free of engine state;
// the build wrappers above take the engine because they sign.
Outcome verify_budget(PyObject* /*self*/, std::string_view wire_json, std::string_view ed25519_pubkey,
                      std::string_view ml_dsa_65_pubkey) {
  return verify_document(&records::verify_storage_budget_v1, wire_json, ed25519_pubkey, ml_dsa_65_pubkey);
}
Outcome verify_want(PyObject* /*self*/, std::string_view wire_json, std::string_view ed25519_pubkey,
                    std::string_view ml_dsa_65_pubkey) {
  return verify_document(&records::verify_corpus_want_v1, wire_json, ed25519_pubkey, ml_dsa_65_pubkey);
}

Outcome budget_supersedes(PyObject* /*self*/, std::string_view candidate_json,
                          std::string_view existing_json) {
  return catching_panics([&]() -> Outcome {
    auto supersedes = records::storage_budget_supersedes(candidate_json, existing_json);
    // Every refusal raises here, also the Invalid kind that verify_document turns into False. A
    // False from this method thus means that both documents were read and the candidate does not
    // win.
    if (!supersedes) return contention(supersedes.error());
    return bool_result(*supersedes);
  });
}

Outcome corpus_want_admits(PyObject* /*self*/, std::string_view wire, std::string_view content_id,
                           std::uint64_t object_bytes) {
  return catching_panics([&]() -> Outcome {
    auto admits = records::corpus_want_admits_json(wire, content_id, object_bytes);
    // As with supersession, a document that cannot be judged raises, so False stays reserved for
    // an object the document does not admit.
    if (!admits) return contention(admits.error());
    return bool_result(*admits);
  });
}

// ---- key exchange, locale manifests, skill imports ----

Outcome init_hybrid(PyObject* /*self*/, std::string_view x25519_pub, std::string_view mlkem768_pub) {
  return deliver_text_helper(initiate_hybrid_kex_b64(x25519_pub, mlkem768_pub));
}
// Four views of one type in a row: private X25519, private ML-KEM, public ML-KEM, handshake. The
// order must match RESPOND_HYBRID and the helper, since a swap would compile.
Outcome respond_hybrid(PyObject* /*self*/, std::string_view x25519_priv, std::string_view mlkem768_priv,
                       std::string_view mlkem768_pub, std::string_view handshake) {
  return deliver_text_helper(respond_hybrid_kex_b64(x25519_priv, mlkem768_priv, mlkem768_pub, handshake));
}
Outcome init_classical(PyObject* /*self*/, std::string_view x25519_pub) {
  return deliver_text_helper(initiate_classical_kex_b64(x25519_pub));
}
Outcome respond_classical(PyObject* /*self*/, std::string_view x25519_priv, std::string_view handshake) {
  return deliver_text_helper(respond_classical_kex_b64(x25519_priv, handshake));
}
Outcome locale_leaf_hash(PyObject* /*self*/, std::string_view leaf_json) {
  return deliver_text_helper(locale_leaf_hash_hex(leaf_json));
}
Outcome locale_merkle_root(PyObject* /*self*/, std::string_view leaves_json) {
  return deliver_text_helper(locale_merkle_root_hex(leaves_json));
}
// A proof that fails arrives as an error of the helper, so it raises through deliver_text_helper
// and does not come back as text.
Outcome locale_inclusion(PyObject* /*self*/, std::string_view leaf_json, std::string_view proof_json,
                         std::string_view expected_root_hex) {
  return deliver_text_helper(verify_locale_inclusion_json(leaf_json, proof_json, expected_root_hex));
}
Outcome verify_skill_import(PyObject* /*self*/, std::string_view manifest, std::string_view steward_ed25519,
                            std::string_view steward_ml_dsa_65) {
  // The clock is read here, once for each call, and handed in. The helper itself takes the time as
  // an argument, which lets the tests choose it.
  return deliver_text_helper(
      verify_skill_import_manifest_b64(manifest, steward_ed25519, steward_ml_dsa_65, Timestamp::now()));
}

}  // namespace

// Each entry binds a signature to its wrapper. Several wrappers have the same parameter types, so
// pairing VERIFY_BUDGET with verify_want would compile; check both names when adding a row. The
// list has no closing null entry, which CPython requires at the end of a method table, so whoever
// builds that table from these entries has to add it.
std::vector<PyMethodDef> crypto_utility_methods() {
  return {
      python::def<BUILD_BUDGET, &build_budget>(),
      python::def<BUILD_WANT, &build_want>(),
      python::def<VERIFY_BUDGET, &verify_budget>(),
      python::def<VERIFY_WANT, &verify_want>(),
      python::def<SUPERSEDES, &budget_supersedes>(),
      python::def<ADMITS, &corpus_want_admits>(),
      python::def<INIT_HYBRID, &init_hybrid>(),
      python::def<RESPOND_HYBRID, &respond_hybrid>(),
      python::def<INIT_CLASSICAL, &init_classical>(),
      python::def<RESPOND_CLASSICAL, &respond_classical>(),
      python::def<LEAF_HASH, &locale_leaf_hash>(),
      python::def<MERKLE_ROOT, &locale_merkle_root>(),
      python::def<LOCALE_INCLUSION, &locale_inclusion>(),
      python::def<SKILL, &verify_skill_import>(),
  };
}

}  // namespace morva::persist::ffi
