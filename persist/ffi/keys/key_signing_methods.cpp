// The `Engine` methods of the engine's signing identities, its canonical forms and its key
// directory: each binds and converts its arguments, runs the alive check (keyring_path and
// keyring_storage_kind have none), decodes, and runs its body of persist/engine/keys with the
// interpreter lock released; the in-memory ones keep the lock. Key material never crosses into
// Python: bytes or text in, signatures, public keys, key ids, digests and canonical bytes out.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/ingest/trace_canonical.hpp"
#include "persist/engine/keys/accord_keys.hpp"
#include "persist/engine/keys/content_identity.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/scrub_adoption.hpp"
#include "persist/engine/keys/self_registration.hpp"
#include "persist/engine/keys/signing_identity.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_construction.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/ffi/keys/key_signing_call.hpp"
#include "persist/ffi/keys/local_signing.hpp"
#include "persist/records/keys/local_identity_aggregate.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"
#include "persist/store/traces/key_lookup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace morva::persist::ffi {
namespace key_signing {
namespace {

namespace ops = engine::keys;
using call::decode;
using python::PyErrorValue;

// Shared by the PQC methods below for two cases that look the same to the caller: an engine
// without a local signer, and a signer that holds no ML-DSA-65 key.
constexpr std::string_view NO_LOCAL_PQC =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";
// The aggregate has its own text because the signing role is mandatory there: without a local
// signer it is refused before any work is sent to the runtime.
constexpr std::string_view AGGREGATE_NO_SIGNER =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
    "local_key_id + local_key_path to the Engine constructor)";

std::unexpected<Failure> runtime_error(std::string message) {
  return python::fail(PyErrorValue::runtime_error(std::move(message)));
}

// A registration the store failed: a known cause (the server gone, a damaged store, a full disk)
// is classed by it, its text kept; any other failure (a key text that does not read) a RuntimeError.
std::unexpected<Failure> registration_failure(const store::StoreError& error) {
  // The prefixed text is what the caller reads, but the cause is looked up in the bare message, so
  // the prefix cannot influence the classification.
  std::string text = "register: " + error.message();
  // `BackendCause::backend` is the answer for a failure with no more specific cause, and it takes
  // the plain RuntimeError path.
  if (backend_cause(error.message()) == BackendCause::backend) return runtime_error(std::move(text));
  MappedError mapped = backend_failure(std::move(text), error.message());
  // The token that the mapping chose is replaced by the store's own kind token, so that the caller
  // can still tell which kind of store error it was.
  mapped.token = std::string(error.kind_token());
  return python::fail(mapped_error_to_py(std::move(mapped)));
}

// The one way from a federation error to Python in this file; the key writes and lookups below use
// it, so the same error reads alike from each of them.
Outcome federation_failure(const records::federation::Error& error) {
  return python::fail(federation_error_to_py(error));
}

// Joined to the decoder's message in `register_public_key`, after "; ", so that the refusal says
// both what was wrong and what to pass instead.
constexpr std::string_view INVALID_KEY_FIX =
    "give the key as the padded standard base64 of a 32-byte Ed25519 public key (a valid point)";

// ---- what the methods of this file raise ----

constexpr std::string_view LOCAL_SIGNER_REFUSAL =
    "ValueError: \"Engine has no LocalSigner ...\", \"PQC local not configured (set local_pqc_key_id + "
    "local_pqc_key_path)\" when the engine holds no such key";
// These texts are documentation only. The messages themselves are built elsewhere, so a changed
// message has to be changed here too.
constexpr std::string_view LOCAL_SIGNER_FAILURE =
    "RuntimeError: \"PQC sign: ...\", \"classical (Ed25519) sign: ...\", \"ML-DSA-65 local seed load (...): "
    "...\" when the signer fails";
constexpr std::string_view KEYRING_FAILURE = "RuntimeError: the keyring signer failed (its message)";
constexpr std::string_view CANONICAL_REFUSAL =
    "ValueError: \"envelope JSON decode: ...\", \"canonicalize: ...\" for bytes that are no canonicalisable "
    "JSON";
constexpr std::string_view KEY_WRITE =
    "ValueError: \"SignedKeyRecord JSON decode: ...\" for a record that does not read; "
    "\"federation_signature_invalid\", \"federation_conflict\", \"federation_invalid_argument: "
    "...\", \"federation_accord_holder_requires_attestation_evidence\", "
    "\"federation_hardware_type_not_accepted\", \"federation_attestation_evidence_incomplete\", "
    "\"federation_attestation_evidence_stale\"";
// Belongs only to the methods that go through `put_and_tell`, because that is where a stored row
// is compared with the record that was put.
constexpr std::string_view KEY_STORED_REFUSAL =
    "Refused (ValueError): \"key_stored_not_in_force\" when the row was stored but grants nothing (in "
    "force for no time: its registration_envelope left out its validity); the note names the members "
    "missing";
constexpr std::string_view KEY_LOOKUP_REFUSAL =
    "ValueError: \"federation_invalid_argument\" for a key id the directory does not take";

// "{parameter}" stands in the documentation as written; `optional_instant` puts the real argument
// name, such as asserted_at, into the message it raises.
constexpr std::string_view LOCATION_PROOF_REFUSAL =
    "ValueError: \"{parameter} must be ISO-8601 (got ...): ...\" for a time that does not read";
constexpr std::string_view LOCATION_PROOF_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, LOCATION_PROOF_REFUSAL, LOCAL_SIGNER_REFUSAL,
                         LOCAL_SIGNER_FAILURE, call::RAISES_STATE>;

// `local_sign` needs the Ed25519 key alone, so its documentation leaves out the refusals and
// failures of the PQC half.
constexpr std::string_view LOCAL_ED25519_REFUSAL =
    "ValueError: \"no local signing key configured (...)\" when the engine holds no local key";
constexpr std::string_view LOCAL_ED25519_FAILURE =
    "RuntimeError: \"classical (Ed25519) sign: ...\" when the signer fails";

// The parts are template arguments, so the joined text is made at compile time. A new cause is
// added by naming one more constant in the list.
constexpr std::string_view LOCAL_SIGNER_RAISES =
    python::raises_lines<call::RAISES_TYPE, LOCAL_SIGNER_REFUSAL, LOCAL_SIGNER_FAILURE, call::RAISES_STATE>;
constexpr std::string_view LOCAL_ED25519_RAISES =
    python::raises_lines<call::RAISES_TYPE, LOCAL_ED25519_REFUSAL, LOCAL_ED25519_FAILURE, call::RAISES_STATE>;
constexpr std::string_view TRANSPORT_KEYS_REFUSAL =
    "Refused (ValueError): \"invalid_argument\", a transport key given without the other, one that is not 32 "
    "bytes in base64, or a transport X25519 key equal to the content-KEM key";
constexpr std::string_view LOCAL_AGGREGATE_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRANSPORT_KEYS_REFUSAL, LOCAL_SIGNER_REFUSAL,
                         LOCAL_SIGNER_FAILURE, call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;
constexpr std::string_view KEYRING_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEYRING_FAILURE, call::RAISES_STATE>;
constexpr std::string_view CANONICAL_RAISES =
    python::raises_lines<call::RAISES_TYPE, CANONICAL_REFUSAL, call::RAISES_STATE>;
// Differs from `KEY_PUT_RAISES` by the missing `KEY_STORED_REFUSAL`: the methods that use this one
// do not compare the stored row with the one put.
constexpr std::string_view KEY_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEY_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view KEY_PUT_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEY_WRITE, KEY_STORED_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view ROOTING_REFUSAL =
    "LensQueryError: \"provenance_chain: rooting_<kind>\" when the chain does not root "
    "(rooting_unknown_key_id, rooting_broken_provenance_link, rooting_cycle_detected, rooting_over_depth, "
    "...)";
// Has no line for the directory's backend errors, unlike `KEY_READ_RAISES`: the chain walk reports
// its failures as rooting rejections.
constexpr std::string_view PROVENANCE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ROOTING_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view KEY_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEY_LOOKUP_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;

// ---- keyring and local signer ------------------------------------------------------------------

std::string_view storage_kind(const keyring::StorageDescriptor& descriptor) {
  // One overload for each kind of storage descriptor. std::visit does not compile when an
  // alternative has no matching overload, so a new kind of storage has to be given a token here.
  struct Kind {
    std::string_view operator()(const keyring::StorageHardware& h) const {
      // The token depends on whether a wrapped blob exists outside the hardware: with a blob path
      // it is "hardware_wrapped_blob", without one the key is in the module only.
      return h.blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
    }
    std::string_view operator()(const keyring::StorageSoftwareFile&) const { return "software_file"; }
    std::string_view operator()(const keyring::StorageSoftwareOsKeyring& k) const {
      // There is no default label, so a compiler that warns about unhandled enumerators can point
      // out a new scope. `Unknown` leaves the switch and gets the token after it.
      switch (k.scope) {
        case keyring::KeyringScope::User:
          return "software_os_keyring_user";
        case keyring::KeyringScope::System:
          return "software_os_keyring_system";
        case keyring::KeyringScope::Unknown:
          break;
      }
      return "software_os_keyring_unknown";
    }
    std::string_view operator()(const keyring::StorageInMemory&) const { return "in_memory"; }
  };
  return std::visit(Kind{}, descriptor);
}

// No alive check: these answer after close and in a forked child.
Outcome keyring_path(PyObject* self) {
  // Only borrows the object and does not go through `alive_engine`, which is what lets the call
  // answer on a closed engine.
  auto borrowed = python::SharedBorrow<PyEngine>::take(self);
  MORVA_TRY(borrowed);
  // Kept in a local because the get_if pointers below point into it; they would dangle if taken
  // from a temporary.
  const keyring::StorageDescriptor descriptor = (*borrowed)->handles.signer->storage_descriptor();
  std::optional<std::filesystem::path> path;
  // The descriptor holds one alternative, so at most one of these two lines sets the path.
  // Hardware without a blob leaves it empty, and so do the OS keyring and in-memory kinds; the
  // answer is then None.
  if (const auto* hardware = std::get_if<keyring::StorageHardware>(&descriptor)) path = hardware->blob_path;
  if (const auto* file = std::get_if<keyring::StorageSoftwareFile>(&descriptor)) path = file->path;
  if (!path) return python::none();
  const std::string bytes = path->string();
  // A path is bytes and need not be valid UTF-8. With "replace" a bad byte becomes U+FFFD instead
  // of raising, so such a text shows the path but no longer spells it exactly.
  python::Ref value = python::Ref::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!value) return python::fail(python::fetch_pending_error());
  return value;
}

// Borrows without an alive check, like `keyring_path`, and lets `storage_kind` choose the token. A
// file-backed signer, for example, answers "software_file".
Outcome keyring_storage_kind(PyObject* self) {
  auto borrowed = python::SharedBorrow<PyEngine>::take(self);
  MORVA_TRY(borrowed);
  return python::make_str(storage_kind((*borrowed)->handles.signer->storage_descriptor()));
}

// Two results are nested here. MORVA_TRY returns a fault of the bridge, the test on `*key` handles
// the signer's own error, and only then is `**key` the text. The bridged methods below follow the
// same pattern.
Outcome public_key_b64(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto key = call::bridged(**engine, [](const engine::EngineHandles& h) { return ops::public_key_b64(h); });
  MORVA_TRY(key);
  if (!*key) return runtime_error("public_key: " + key->error().message());
  return python::make_str(**key);
}

// The arguments listed here are matched by position with the parameters that follow `engine` in
// `sign`. A change to one side needs the same change to the other.
constexpr python::Signature SIGN{python::Method{.class_name = "Engine",
                                                .name = "sign",
                                                .returns = "bytes",
                                                .summary = "The signing key's signature over the bytes.",
                                                .raises_doc = KEYRING_RAISES},
                                 python::arg<python::Bytes>("message", "the bytes to sign")};

constexpr python::Signature LOCAL_SIGN{
    python::Method{.class_name = "Engine",
                   .name = "local_sign",
                   .returns = "bytes",
                   .summary = "The local Ed25519 signature over the bytes.",
                   .raises_doc = LOCAL_ED25519_RAISES},
    python::arg<python::Bytes>("message", "the bytes to sign")};

constexpr python::Signature LOCAL_PQC_SIGN{
    python::Method{.class_name = "Engine",
                   .name = "local_pqc_sign",
                   .returns = "bytes",
                   .summary = "The local ML-DSA-65 signature over the bytes.",
                   .raises_doc = LOCAL_SIGNER_RAISES},
    python::arg<python::Bytes>("message", "the bytes to sign")};

// The span views memory owned by the Python object, and the body runs with the interpreter lock
// released. The lambda therefore carries its own copy of the message.
Outcome sign(const PyEngine& engine, std::span<const std::uint8_t> bytes) {
  auto signature =
      call::bridged(engine, [message = Bytes(bytes.begin(), bytes.end())](const engine::EngineHandles& h) {
        return ops::sign(h, message);
      });
  MORVA_TRY(signature);
  if (!*signature) return runtime_error("sign: " + signature->error().message());
  return call::as_bytes(**signature);
}

// Signs on the calling thread and keeps the interpreter lock, unlike `sign`. The caller's bytes
// stay valid throughout, so no copy is made.
Outcome local_sign(const PyEngine& engine, std::span<const std::uint8_t> message) {
  const auto& local = engine.handles.local_signer;
  // The handle is null when the engine was built without a local key. It has to be tested before
  // the call below dereferences it.
  if (local == nullptr) return value_error(NO_LOCAL_SIGNER_MESSAGE);
  auto signature = local->sign_ed25519(message);
  if (!signature) return python::fail(local_signer_error_to_py(signature.error()));
  return call::as_bytes(*signature);
}

// Sent through the bridge, unlike the Ed25519 signature, so other Python threads can run while it
// is made.
Outcome local_pqc_sign(const PyEngine& engine, std::span<const std::uint8_t> bytes) {
  // Catches only the engine that has no local signer at all. What the operation itself reports
  // comes back as a signer error further down.
  if (engine.handles.local_signer == nullptr) return value_error(NO_LOCAL_PQC);
  auto signature =
      call::bridged(engine, [message = Bytes(bytes.begin(), bytes.end())](const engine::EngineHandles& h) {
        return ops::local_pqc_sign(h, message);
      });
  MORVA_TRY(signature);
  if (!*signature) return python::fail(local_signer_error_to_py(signature->error()));
  return call::as_bytes(**signature);
}

// The three times are optional texts here and become instants in the function, so a bad one is
// refused by name before anything is signed.
constexpr python::Signature SIGN_LOCATION_PROOF{
    python::Method{
        .class_name = "Engine",
        .name = "sign_location_proof",
        .returns = "str",
        .summary =
            "A location proof of the engine's own key, signed by its local signer.\n\n"
            "A directory takes a location proof only as its subject signed it: the proof's "
            "attestation_evidence is the UTF-8 JSON text {\"location_envelope\": {...}, "
            "\"signature_classical\": \"...\", \"signature_pqc\": \"...\"}, where the envelope names "
            "subject_key_id, cell_id, cell_resolution, asserted_at, valid_until and withdrawn_at (RFC 3339 "
            "texts, null for none) and the two signatures (standard base64) are the subject's registered "
            "hybrid key's over the envelope's RFC 8785 bytes. This builds such a proof with the engine's "
            "own key as subject (register it first with register_self_federation_key). To withdraw a "
            "stored proof, sign it again with its asserted_at and withdrawn_at set: the withdrawal "
            "supersedes the proof it names. Times are kept to whole microseconds; the cell is checked "
            "when a directory stores the proof.",
        .returns_doc = "the proof as the JSON text {\"location_proof\": {...}} that a directory's put and "
                       "replication take",
        .raises_doc = LOCATION_PROOF_RAISES},
    python::arg<python::Text>("cell_id", "the H3 cell, lower-case hex, at most resolution 7"),
    python::arg<python::U8>("cell_resolution", "the cell's resolution, 0 to 255"),
    python::arg<python::OptionalText>("asserted_at", "when the claim is made, RFC 3339; None: now", "None"),
    python::arg<python::OptionalText>("valid_until", "the end of the claim, RFC 3339; None: open", "None"),
    python::arg<python::OptionalText>(
        "withdrawn_at", "when the subject withdrew the claim, RFC 3339; None: in force", "None")};

// Reads a value already held in memory, so it needs the alive check but neither the bridge nor the
// release of the lock.
Outcome local_key_id(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  // A reference into the engine's handles, not a copy; it is used only while `engine` is held in
  // this scope.
  const auto& local = (*engine)->handles.local_signer;
  if (local == nullptr) return value_error(NO_LOCAL_SIGNER_MESSAGE);
  return python::make_str(local->key_id());
}

Outcome local_pqc_key_id(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  const auto& local = (*engine)->handles.local_signer;
  // The order matters: the signer pointer is tested before it is asked for its optional PQC key
  // id. Both gaps give the same refusal.
  if (local == nullptr || !local->pqc_key_id()) return value_error(NO_LOCAL_PQC);
  return python::make_str(*local->pqc_key_id());
}

// The id is computed by the operation, unlike `local_key_id`, which gives the configured text. A
// failure of the computation is raised as ValueError with the operation's message.
Outcome local_derived_key_id(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto id =
      call::bridged(**engine, [](const engine::EngineHandles& h) { return ops::local_derived_key_id(h); });
  MORVA_TRY(id);
  if (!*id) return value_error(id->error().message());
  return python::make_str(**id);
}

// The raw public key is encoded here, on the calling thread; the PQC counterpart below gets its
// text ready-made from the operation.
Outcome local_public_key_b64(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  const auto& local = (*engine)->handles.local_signer;
  if (local == nullptr) return value_error(NO_LOCAL_SIGNER_MESSAGE);
  return python::make_str(base64_encode(local->public_key()));
}

// Three layers have to be opened: the bridge's fault, the signer's error, and an optional that is
// empty when there is no PQC key. Only after these tests does `***key` name the text.
Outcome local_pqc_public_key_b64(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  if ((*engine)->handles.local_signer == nullptr) return value_error(NO_LOCAL_PQC);
  auto key = call::bridged(**engine,
                           [](const engine::EngineHandles& h) { return ops::local_pqc_public_key_b64(h); });
  MORVA_TRY(key);
  if (!*key) return python::fail(local_signer_error_to_py(key->error()));
  // A signer that holds only an Ed25519 key succeeds with an empty optional. It is refused with
  // the same text as an engine without any signer.
  if (!**key) return value_error(NO_LOCAL_PQC);
  return python::make_str(***key);
}

// ---- the identity aggregate ----------------------------------------------------------------------

constexpr python::Signature LOCAL_IDENTITY_AGGREGATE{
    python::Method{
        .class_name = "Engine",
        .name = "local_identity_aggregate",
        .returns = "str",
        .summary = "The JSON snapshot of this node's signing, transport and content-KEM public keys.",
        .raises_doc = LOCAL_AGGREGATE_RAISES},
    python::arg<python::OptionalText>("transport_x25519_b64",
                                      "the node's transport X25519 public key, base64, to include; None: no "
                                      "transport pair (both or neither)",
                                      "None"),
    python::arg<python::OptionalText>(
        "transport_ed25519_b64",
        "the node's transport Ed25519 public key, base64, to include; None: no transport pair (both or "
        "neither)",
        "None")};

// The key-encryption key of the content master lives beside the bootstrap lock, outside the
// database.
Outcome local_identity_aggregate(const PyEngine& engine, std::optional<std::string> x25519,
                                 std::optional<std::string> ed25519) {
  // Tested before the bridge is entered, so an engine without the mandatory signing key fails at
  // once, whatever transport keys were passed.
  if (engine.handles.local_signer == nullptr) return value_error(AGGREGATE_NO_SIGNER);
  // The captures are evaluated here, on the calling thread, and the body then owns them. For a
  // lock at /data/node.lock the directory handed over is /data.
  auto aggregate =
      call::bridged(engine, [kek_dir = bootstrap_lock_path().parent_path(), x25519 = std::move(x25519),
                             ed25519 = std::move(ed25519)](const engine::EngineHandles& h) {
        // The transport texts are passed on as received. The rule that both or neither must be
        // given is judged by the operation, not here.
        return ops::local_identity_aggregate(h, kek_dir, x25519, ed25519);
      });
  MORVA_TRY(aggregate);
  if (!*aggregate) {
    // The operation can fail with a signer error or with a blob error. The signer case must return
    // first, because std::get below throws if the variant holds something else.
    if (const auto* signer = std::get_if<store::LocalSignerError>(&aggregate->error())) {
      return python::fail(local_signer_error_to_py(*signer));
    }
    const auto& blob = std::get<records::BlobError>(aggregate->error());
    // The transport keys are the one argument the operation judges: the caller's mistake.
    if (blob.kind() == records::BlobError::Kind::InvalidArgument)
      return python::fail(call::argument_refusal(blob.text()));
    // The remaining blob errors are not the caller's argument at fault, so they go through the
    // general blob mapping.
    return python::fail(blob_error_to_py(blob));
  }
  return python::make_str(json::write_compact(**aggregate));
}

// ---- digests and canonical forms ---------------------------------------------------------------

constexpr python::Signature BODY_SHA256{python::Method{.class_name = "Engine",
                                                       .name = "body_sha256",
                                                       .returns = "str",
                                                       .summary = "The SHA-256 digest of the bytes.",
                                                       .raises_doc = CANONICAL_RAISES},
                                        python::arg<python::Bytes>("body_bytes", "the bytes to digest")};

constexpr python::Signature CANONICALIZE_ENVELOPE{
    python::Method{.class_name = "Engine",
                   .name = "canonicalize_envelope",
                   .returns = "bytes",
                   .summary = "The RFC 8785 canonical bytes of the JSON value.",
                   .raises_doc = CANONICAL_RAISES},
    python::arg<python::Str>("envelope_json", "any JSON value as text")};

// Shared by the two signatures below because both names run the same function, `trace_shapes`;
// their documentation cannot drift apart in this part.
constexpr std::string_view SHAPES_RETURNS =
    "one dict per trace of the batch, in order: trace_id, signature_key_id and signature (as on the\n"
    "wire), then for the 9-field and the 2-field canonical form its SHA-256 (lowercase hex), its\n"
    "bytes in base64 and their length. A host signs base64-decoded canonical_9field_b64.";
constexpr std::string_view SHAPES_RAISES =
    "TypeError: body is not bytes\nValueError: the body is no trace batch (the parser's refusal text)\n"
    "EngineClosed: after close()";
// A second name for the same work. Both signatures are bound to `trace_shapes` in the table, so a
// change in the result shows under both.
constexpr python::Signature DEBUG_CANONICALIZE{
    python::Method{.class_name = "Engine",
                   .name = "debug_canonicalize",
                   .returns = "list[TraceShapes]",
                   .summary = "The canonical shapes of each trace of a batch (the same as "
                              "canonical_trace_shapes, under its diagnostic name).",
                   .returns_doc = SHAPES_RETURNS,
                   .raises_doc = SHAPES_RAISES},
    python::arg<python::Bytes>("body", "a trace batch, UTF-8 JSON bytes as receive_and_persist takes them")};
// The host's signing step: the bytes a trace's signatures cover.
constexpr python::Signature CANONICAL_TRACE_SHAPES{
    python::Method{
        .class_name = "Engine",
        .name = "canonical_trace_shapes",
        .returns = "list[TraceShapes]",
        .summary =
            "The canonical forms of each trace of a trace batch (a JSON object, see receive_and_persist):\n"
            "what a host signs before it sends the batch. Neither key nor store is touched.",
        .returns_doc = SHAPES_RETURNS,
        .raises_doc = SHAPES_RAISES},
    python::arg<python::Bytes>("body", "a trace batch, UTF-8 JSON bytes as receive_and_persist takes them")};

// The engine is not used: the digest depends on the bytes alone. The parameter is there because
// the call frame passes the engine to the functions it runs.
Outcome body_sha256(const PyEngine& /*engine*/, std::span<const std::uint8_t> body) {
  return call::as_bytes(crypto::sha256(body));
}

// The text is parsed and written again, so spacing and member order of the input do not matter: {
// "b": 1, "a": 2 } gives {"a":2,"b":1}.
Outcome canonicalize_envelope(const PyEngine& /*engine*/, std::string_view envelope) {
  auto value = json::parse_text(envelope);
  // Parsing comes first and has its own prefix, so the caller can tell a text that is not JSON
  // from a value that has no canonical form.
  if (!value) return value_error("envelope JSON decode: " + value.error().text());
  auto bytes = verify::jcs_canonical_bytes(*value);
  if (!bytes) return runtime_error("canonicalize: jcs (rfc 8785): " + bytes.error().message());
  return call::as_bytes(*bytes);
}

// One dict per trace, in the keys' fixed order.
Outcome shapes_dict(const records::CompleteTrace& trace) {
  // Both canonical forms are computed once, before any Python object exists; the dict below only
  // copies them out.
  const engine::CanonicalTraceShapes shapes = engine::canonical_trace_shapes(trace);
  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // A null value means that making it failed and left a Python error pending. False then passes
  // that on, so the caller can fetch the error. The `Ref` is taken by value, so its reference ends
  // here once the dict holds its own.
  const auto put = [&](const char* key, python::Ref value) -> bool {
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  // Decodes strictly: bytes that are not UTF-8 raise, and the null result travels through `put`.
  const auto str = [](std::string_view s) {
    return python::Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  };
  const auto len = [](std::size_t n) { return python::Ref::steal(PyLong_FromSize_t(n)); };
  // The canonical bytes are kept in a std::string; the cast only views them as unsigned bytes for
  // the encoder.
  const auto b64 = [&](const std::string& bytes) {
    return str(base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  };
  // The || chain stops at the first failure, so no further Python call runs with an error pending.
  // The lengths count raw bytes, not base64 characters: the two bytes {} would give "e30=" with
  // length 2. Python dicts keep insertion order, so this order is what the host sees.
  if (!put("trace_id", str(trace.trace_id)) || !put("signature_key_id", str(trace.signature_key_id)) ||
      !put("signature", str(trace.signature)) ||
      !put("canonical_9field_sha256", str(shapes.nine_field_sha256)) ||
      !put("canonical_9field_b64", b64(shapes.nine_field_bytes)) ||
      !put("canonical_9field_bytes_len", len(shapes.nine_field_bytes.size())) ||
      !put("canonical_2field_sha256", str(shapes.two_field_sha256)) ||
      !put("canonical_2field_b64", b64(shapes.two_field_bytes)) ||
      !put("canonical_2field_bytes_len", len(shapes.two_field_bytes.size())))
    return python::fail(python::fetch_pending_error());
  return dict;
}

// The whole batch is parsed before the first dict is made, so a malformed trace refuses the call
// instead of giving a partial list.
Outcome trace_shapes(const PyEngine& /*engine*/, std::span<const std::uint8_t> body) {
  auto batch = records::ingest::parse_batch_envelope(body);
  if (!batch) return value_error(batch.error().message());
  python::Ref list = python::Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  // The list follows the order of the events, so a host can match entry n with trace n of its
  // batch.
  for (const auto& event : batch->events) {
    auto dict = shapes_dict(event.trace);
    // The first failure ends the call, and the list built so far is released with its entries.
    if (!dict) return dict;
    // PyList_Append adds its own reference, so the local one is dropped at the end of each round.
    if (PyList_Append(list.get(), dict->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

// ---- the key directory --------------------------------------------------------------------------

constexpr python::Signature PUT_PUBLIC_KEY{
    python::Method{.class_name = "Engine",
                   .name = "put_public_key",
                   .returns = "None",
                   .summary = "Store a signed key record (the JSON object text {\"record\": "
                              "{...}, ...}) without the\nregistration checks; its form is "
                              "register_federation_key's.",
                   .raises_doc = KEY_PUT_RAISES},
    python::arg<python::Str>("signed_key_record_json",
                             "a signed key record, JSON object text {\"record\": {...}, ...its signatures}")};

// The text is documentation, but the members it lists are also what `stored_not_in_force` reports
// from the granting members of a key. Keep the two in step when that set changes.
constexpr python::Signature REGISTER_FEDERATION_KEY{
    python::Method{.class_name = "Engine",
                   .name = "register_federation_key",
                   .returns = "None",
                   .summary =
                       "Verify a signed key registration, then store it. The argument is a JSON object "
                       "text\n{\"record\": {...the key record...}, ...its signatures}: the SignedKeyRecord "
                       "form (lookup_public_key\ngives back the stored key row, which is not this form). "
                       "The record in its present form:\n"
                       "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm (\"hybrid\"), "
                       "identity_type,\nidentity_ref, valid_from, valid_until (null: open), roles, "
                       "registration_envelope, original_content_hash\n(the SHA-256 hex of the envelope's "
                       "canonical bytes, Engine.canonicalize_envelope), scrub_key_id (the\nsigner), "
                       "scrub_timestamp, scrub_signature_classical (Ed25519 over the canonical bytes, "
                       "base64),\nscrub_signature_pqc (ML-DSA-65 over the canonical bytes followed by the "
                       "Ed25519 signature),\npqc_completed_at, persist_row_hash (\"\"). The "
                       "registration_envelope must carry key_id, identity_type,\nidentity_ref, "
                       "valid_from, valid_until and roles (with the same values as the record) and\n"
                       "pubkey_ml_dsa_65_base64: what it leaves out grants nothing, and a record whose "
                       "validity is not\nsigned is stored in force for no time, which this call refuses "
                       "to answer as success.",
                   .returns_doc = "nothing; the key is stored in force as the record says",
                   .raises_doc = KEY_PUT_RAISES},
    python::arg<python::Str>("signed_key_record_json",
                             "a signed key record, JSON object text {\"record\": {...}, ...its signatures}")};

// The argument has the same outer form as for the two puts above and is read by the same
// `key_record`.
constexpr python::Signature ADOPT_SCRUB_UPGRADE{
    python::Method{.class_name = "Engine",
                   .name = "adopt_scrub_upgrade",
                   .returns = "None",
                   .summary = "Replace the node's self-signed row by its authority-signed copy.",
                   .raises_doc = KEY_WRITE_RAISES},
    python::arg<python::Str>("signed_key_record_json",
                             "the authority-signed copy of the node's own key record, JSON object text")};

// A `Text` argument reaches the function as an owned std::string that can be moved into the body,
// whereas a `Str` argument arrives as a view, as in `put_public_key`.
constexpr python::Signature LOOKUP_PUBLIC_KEY{
    python::Method{
        .class_name = "Engine",
        .name = "lookup_public_key",
        .returns = "str | None",
        .summary = "The key record JSON, or None.",
        .returns_doc =
            "the stored key record as a JSON object text (parse it with json.loads: scrub_key_id,\nroles, "
            "valid_from, valid_until, ...), or None when no key has that id",
        .raises_doc = KEY_READ_RAISES},
    python::arg<python::Text>("key_id", "the key id to look up")};

constexpr python::Signature LOOKUP_KEYS_FOR_IDENTITY{
    python::Method{.class_name = "Engine",
                   .name = "lookup_keys_for_identity",
                   .returns = "str",
                   .summary = "The identity's key records as a JSON array.",
                   .raises_doc = KEY_READ_RAISES},
    python::arg<python::Text>("identity_ref",
                              "the identity whose keys are wanted, as the key records name it")};

// A claim that does not hold is part of the answer: the verdict says so in its JSON, and no
// exception is raised for it.
constexpr python::Signature ROOT_BINDING{
    python::Method{.class_name = "Engine",
                   .name = "root_binding",
                   .returns = "str",
                   .summary = "The rooting verdict JSON of a claimed key binding.",
                   .raises_doc = KEY_READ_RAISES},
    python::arg<python::Text>("key_id", "the key id whose binding is claimed"),
    python::arg<python::Text>("claimed_pubkey_ed25519_base64",
                              "the Ed25519 public key the claim binds to it, base64")};

// Unlike `root_binding`, a chain that does not root is raised as an exception, so a returned text
// is a complete chain.
constexpr python::Signature PROVENANCE_CHAIN{
    python::Method{.class_name = "Engine",
                   .name = "provenance_chain",
                   .returns = "str",
                   .summary = "The provenance chain JSON of a key.",
                   .raises_doc = PROVENANCE_RAISES},
    python::arg<python::Text>("key_id", "the key id whose chain is wanted")};

// The optional arguments reach the function as empty optionals when omitted, and the function puts
// in the defaults described here.
constexpr python::Signature REGISTER_SELF{
    python::Method{
        .class_name = "Engine",
        .name = "register_self_federation_key",
        .returns = "str",
        .summary =
            "Registers the engine's own key in the federation directory, self-signed by the local signer.",
        .returns_doc = "the key id the directory knows it by (local_derived_key_id())",
        .raises_doc = KEY_WRITE_RAISES},
    python::arg<python::Text>("identity_type",
                              "the identity type of the key's row (\"agent\", ...), taken unchanged"),
    python::arg<python::Text>("identity_ref", "the identity reference of the row, taken unchanged"),
    python::arg<python::OptionalText>(
        "valid_until", "the end of the key's validity, an RFC 3339 date-time; None: open", "None"),
    python::arg<python::OptionalStr>(
        "registration_envelope_json",
        "the JSON text of the registration envelope the row signs; None: an empty object", "None"),
    python::arg<python::OptionalStrList>("roles", "the roles of the row, in order; None: none", "None")};

// The last four arguments are optional. Only the algorithm gets a replacement value when it is
// missing; the others are passed on as absent.
constexpr python::Signature REGISTER_PUBLIC_KEY{
    python::Method{.class_name = "Engine",
                   .name = "register_public_key",
                   .returns = "KeyRegistration",
                   .summary = "Register an agent's trace-signing key.",
                   .raises_doc = KEY_WRITE_RAISES},
    python::arg<python::Text>("signature_key_id", "the key id the agent's traces name"),
    python::arg<python::Text>("public_key_b64", "the agent's public key, base64"),
    python::arg<python::OptionalText>("algorithm", "the key's algorithm; None: \"Ed25519\"", "None"),
    python::arg<python::OptionalText>("description", "a free text kept with the key; None: none", "None"),
    python::arg<python::OptionalText>(
        "expires_at", "RFC 3339 time the key stops being valid; None: it does not expire", "None"),
    python::arg<python::OptionalText>("added_by", "who registered the key, kept with it; None: not recorded",
                                      "None")};

// The signed record argument, read after the alive check.
std::expected<records::KeyRecord, Failure> key_record(std::string_view json) {
  // A text that does not read is a failure with this prefix, before any body runs. Only the inner
  // record is handed on; the wrapper around it ends here.
  auto record = decode<records::SignedKeyRecord>(json, "SignedKeyRecord JSON decode: ");
  MORVA_TRY(record);
  return std::move(record->record);
}

// What a put stored, when it grants less than the record put: a row in force now as put but not
// as stored, because what its owner left unsigned was lowered (in force for no time). None when
// the row grants what the record does.
federation::Result<std::optional<records::KeyRecord>> lowered_row(const engine::EngineHandles& h,
                                                                  const records::KeyRecord& put) {
  // Works on the backend held by the handles, so it must run inside a bridged body, as it does in
  // `put_and_tell`.
  const federation::FederationDirectory& directory = engine::directory_of(h.backend);
  // One instant serves both checks. With two readings of the clock, a validity that ends between
  // them would look like a lowered row.
  const Timestamp now = Timestamp::now();
  auto as_put = federation::key_in_force(directory, put, now);
  MORVA_TRY(as_put);
  // A record that grants nothing now even as put, for example one whose valid_from lies ahead, was
  // not lowered by the store, so it is not reported.
  if (!*as_put) return std::nullopt;
  // Read back by id, because the store may have changed the row: what counts is what it holds now,
  // not what was sent.
  auto stored = ops::lookup_public_key(h, put.key_id);
  MORVA_TRY(stored);
  // With no row under that id there is nothing to compare, and the put is not reported as lowered.
  if (!*stored) return std::nullopt;
  auto as_stored = federation::key_in_force(directory, **stored, now);
  MORVA_TRY(as_stored);
  // Both in force means that nothing was lost. Only "in force as put, not in force as stored"
  // reaches the last line and gives the row back.
  if (*as_stored) return std::nullopt;
  return std::move(*stored);
}

// The refusal of a put that stored a row granting nothing: what was stored (`stored`, carrying the
// envelope as put) and the members its envelope must carry for the record to be in force.
Failure stored_not_in_force(const records::KeyRecord& stored) {
  // Two lists for one message: the members this envelope lacks, and the full set that a record in
  // its present form carries.
  std::vector<std::string_view> missing;
  std::vector<std::string_view> present_form;
  const json::Value& envelope = stored.registration_envelope;
  for (const federation::GrantingMember& member : federation::signed_kind("key").members) {
    present_form.push_back(member.name);
    // Only the presence of a member is tested; its value is not compared with the record. An
    // envelope that is not a JSON object has no members, so then the whole set is listed as
    // missing.
    if (!envelope.is_object() || envelope.find(member.name) == nullptr) missing.push_back(member.name);
  }
  // If the envelope lacks only valid_until, the message says that it does not sign valid_until and
  // then lists the full set. An absent end of validity in the stored row is printed as "none".
  return mapped_error_to_py(refusal(
      ErrorClass::Refused, KEY_STORED_NOT_IN_FORCE_TOKEN,
      fmt::format("key {} was stored as evidence only, in force for no time (valid_from {}, valid_until {}): "
                  "its registration_envelope does not sign {}; the present form carries {} (valid_until "
                  "null: open)",
                  stored.key_id, to_rfc3339(stored.valid_from),
                  stored.valid_until ? to_rfc3339(*stored.valid_until) : std::string("none"),
                  fmt::join(missing, ", "), fmt::join(present_form, ", "))));
}

// A key put and what it stored, told to the caller: a row that grants less than the record put is
// a refusal (stored_not_in_force), never success.
template <class Put>
Outcome put_and_tell(const PyEngine& engine, std::string_view json, Put put_op) {
  // Read before the bridge is entered, so a text that is no record costs no work on the runtime
  // and leaves the store untouched.
  auto record = key_record(json);
  MORVA_TRY(record);
  using Told = std::variant<records::federation::Error, std::optional<records::KeyRecord>>;
  // The body answers with one variant: a federation error from any of its steps, or the lowered
  // row, empty when the put did what it said. `put_op` is captured by reference, which holds
  // because the blocking run ends before this function returns.
  auto told =
      call::bridged(engine, [record = std::move(*record), &put_op](const engine::EngineHandles& h) mutable {
        // A copy is taken first because `put_op` consumes the record, while the comparison
        // afterwards needs it as it was sent.
        const records::KeyRecord put = record;
        // If the put fails, its error is the answer and no row is read back.
        if (auto done = put_op(h, std::move(record)); !done) return Told(std::move(done.error()));
        auto lowered = lowered_row(h, put);
        // This error arises after the put succeeded, so a caller who receives it cannot conclude
        // that nothing was stored.
        if (!lowered) return Told(std::move(lowered.error()));
        if (!*lowered) return Told(std::optional<records::KeyRecord>());
        // The refusal names the members of the record as put: the stored row carries its envelope too.
        (*lowered)->registration_envelope = put.registration_envelope;
        return Told(std::move(*lowered));
      });
  MORVA_TRY(told);
  // The error is looked for first; after it has returned, the variant can only hold the optional
  // row.
  if (auto* error = std::get_if<records::federation::Error>(&*told)) return federation_failure(*error);
  const auto& lowered = std::get<std::optional<records::KeyRecord>>(*told);
  // The row stays in the store: nothing here takes the put back. The exception tells the caller
  // that the key was kept but does not count.
  if (lowered) return python::fail(stored_not_in_force(*lowered));
  return python::none();
}

// Shares its whole path with `register_federation_key`; only the operation inside the lambda
// differs.
Outcome put_public_key(const PyEngine& engine, std::string_view json) {
  return put_and_tell(engine, json, [](const engine::EngineHandles& h, records::KeyRecord record) {
    return ops::put_public_key(h, std::move(record));
  });
}

// The stored row is checked after this operation too, so a successful verification alone does not
// make the call succeed.
Outcome register_federation_key(const PyEngine& engine, std::string_view json) {
  return put_and_tell(engine, json, [](const engine::EngineHandles& h, records::KeyRecord record) {
    return ops::register_federation_key(h, std::move(record));
  });
}

// Does not go through `put_and_tell`: the operation's own outcome is the result, and no second
// read of the row follows.
Outcome adopt_scrub_upgrade(const PyEngine& engine, std::string_view json) {
  auto record = key_record(json);
  MORVA_TRY(record);
  // The lambda is mutable because it moves the captured record out, which also means that it can
  // run only once.
  auto outcome = call::bridged(engine, [record = std::move(*record)](const engine::EngineHandles& h) mutable {
    return ops::adopt_scrub_upgrade(h, std::move(record));
  });
  MORVA_TRY(outcome);
  if (!*outcome) return federation_failure(outcome->error());
  return python::make_str(ops::scrub_upgrade_outcome_text(**outcome));
}

// An unknown id is no error: the inner optional is empty and the answer is None. A directory that
// failed raises instead, so the host can tell the two apart.
Outcome lookup_public_key(const PyEngine& engine, std::string key_id) {
  auto row = call::bridged(engine, [key_id = std::move(key_id)](const engine::EngineHandles& h) {
    return ops::lookup_public_key(h, key_id);
  });
  MORVA_TRY(row);
  if (!*row) return federation_failure(row->error());
  if (!**row) return python::none();
  return python::make_str(json::write_compact(***row));
}

// The rows come back as one JSON text, written after the bridge has returned and the interpreter
// lock is held again.
Outcome lookup_keys_for_identity(const PyEngine& engine, std::string identity) {
  auto rows = call::bridged(engine, [identity = std::move(identity)](const engine::EngineHandles& h) {
    return ops::lookup_keys_for_identity(h, identity);
  });
  MORVA_TRY(rows);
  if (!*rows) return federation_failure(rows->error());
  return python::make_str(json::write_compact(**rows));
}

Outcome root_binding(const PyEngine& engine, std::string key_id, std::string claimed_pubkey) {
  auto verdict = call::bridged(engine, [key_id = std::move(key_id),
                                        claimed = std::move(claimed_pubkey)](const engine::EngineHandles& h) {
    // The verdict is turned into JSON inside the body, while the lock is released. The body has no
    // error result of its own, so only a fault of the bridge can raise here.
    return records::write_rooting_verdict(
        federation::root_binding(engine::directory_of(h.backend), key_id, claimed));
  });
  MORVA_TRY(verdict);
  return python::make_str(*verdict);
}

Outcome provenance_chain(const PyEngine& engine, std::string key_id) {
  // The walk through the directory happens inside the body; it gives either a rejection or the
  // chain, and the two are separated below.
  auto walk = call::bridged(engine, [key_id = std::move(key_id)](const engine::EngineHandles& h) {
    return federation::provenance_chain(engine::directory_of(h.backend), key_id);
  });
  MORVA_TRY(walk);
  // The rejection has to return before std::get, which would throw on it. A kind of
  // rooting_cycle_detected is raised as "provenance_chain: rooting_cycle_detected".
  if (const auto* rejection = std::get_if<records::RootingRejection>(&*walk)) {
    return python::fail(
        PyErrorValue::lazy(&lens_query_error_class, fmt::format("provenance_chain: {}", rejection->kind())));
  }
  return python::make_str(json::write_compact(std::get<records::ProvenanceChain>(*walk)));
}

// An RFC 3339 date-time with an offset, read leniently (T, t or a blank; Z, an offset or UTC),
// converted to UTC; ValueError "{parameter} must be ISO-8601 (got {text}): {}", the text quoted.
std::expected<std::optional<Timestamp>, Failure> optional_instant(const std::optional<std::string>& text,
                                                                  std::string_view parameter) {
  // An absent argument is a success with an empty optional, so each caller decides what absence
  // means: open, in force, or now.
  if (!text) return std::optional<Timestamp>();
  // With an offset the instant is moved to UTC: 12:00:00+02:00 becomes 10:00:00Z.
  auto parsed = parse_rfc3339(*text, Rfc3339Reading::lenient);
  if (!parsed) {
    return value_error(fmt::format("{} must be ISO-8601 (got {}): {}", parameter, text::debug_str(*text),
                                   parsed.error().message()));
  }
  return std::optional<Timestamp>(*parsed);
}

Outcome register_self_federation_key(const PyEngine& engine, std::string identity_type,
                                     std::string identity_ref, std::optional<std::string> valid_until,
                                     std::optional<std::string_view> envelope_json,
                                     std::optional<std::vector<std::string>> roles) {
  // The arguments are converted one after the other into this input, so the first bad one decides
  // the error, and nothing is registered before they have been read.
  ops::SelfRegistration input;
  input.identity_type = std::move(identity_type);
  input.identity_ref = std::move(identity_ref);
  auto until = optional_instant(valid_until, "valid_until");
  MORVA_TRY(until);
  input.valid_until = *until;
  // The default is an empty object, not null, so the row signs a JSON object even when the caller
  // gives no envelope.
  input.registration_envelope = json::Value(json::Object{});
  if (envelope_json) {
    // Only the JSON syntax is checked here; a text that holds an array or a number passes on to
    // the operation as it is.
    auto envelope = json::parse_text(*envelope_json);
    if (!envelope) return value_error("registration_envelope JSON decode: " + envelope.error().text());
    input.registration_envelope = std::move(*envelope);
  }
  // When roles are omitted the field keeps its initial value; an empty list from the caller is
  // stored as given.
  if (roles) input.roles = std::move(*roles);
  auto key_id = call::bridged(engine, [input = std::move(input)](const engine::EngineHandles& h) {
    return ops::register_self_federation_key(h, input);
  });
  MORVA_TRY(key_id);
  if (!*key_id) return federation_failure(key_id->error());
  return python::make_str(**key_id);
}

Outcome sign_location_proof(const PyEngine& engine, std::string cell_id, std::uint8_t cell_resolution,
                            std::optional<std::string> asserted_text, std::optional<std::string> valid_text,
                            std::optional<std::string> withdrawn_text) {
  // The times are read in the order of the parameters, so with two bad texts the error names the
  // earlier one.
  auto asserted_at = optional_instant(asserted_text, "asserted_at");
  MORVA_TRY(asserted_at);
  auto valid_until = optional_instant(valid_text, "valid_until");
  MORVA_TRY(valid_until);
  auto withdrawn_at = optional_instant(withdrawn_text, "withdrawn_at");
  MORVA_TRY(withdrawn_at);
  // Without asserted_at, the claim is made as of this call. A withdrawal has to pass the
  // asserted_at of the proof it ends, because the current time would name a different claim.
  ops::LocationClaim claim{std::move(cell_id), cell_resolution, asserted_at->value_or(Timestamp::now()),
                           *valid_until, *withdrawn_at};
  auto proof = call::bridged(engine, [claim = std::move(claim)](const engine::EngineHandles& h) {
    return ops::sign_location_proof(h, claim);
  });
  MORVA_TRY(proof);
  // The operation's failures are signer errors, so they take the same mapping as the plain local
  // signatures.
  if (!*proof) return python::fail(local_signer_error_to_py(proof->error()));
  return call::as_json(**proof);
}

Outcome register_public_key(const PyEngine& engine, std::string key_id, std::string key,
                            std::optional<std::string> algorithm, std::optional<std::string> description,
                            std::optional<std::string> expires_text, std::optional<std::string> added_by) {
  // Read first, so a bad expiry is reported even when the key text is wrong as well.
  auto expires_at = optional_instant(expires_text, "expires_at");
  MORVA_TRY(expires_at);
  // The caller's key text that is no key is the caller's to mend, not a store that failed.
  if (auto checked = store::decode_ed25519_public_key_b64(key); !checked) {
    // Kept in a variable because it is used twice: followed by the advice as the message, and bare
    // as the last field of the mapped error. The check stands before the key is moved into the
    // input below.
    const std::string detail = checked.error().message();
    return python::fail(mapped_error_to_py({ErrorClass::Refused, "register_invalid_argument",
                                            detail + "; " + std::string(INVALID_KEY_FIX), detail}));
  }

  ops::AccordKeyRegistration input;
  // Copied, not moved: the id is needed again for the answer after the registration.
  input.key_id = key_id;
  input.public_key_base64 = std::move(key);
  // Only a missing algorithm becomes "Ed25519"; a text given by the caller is passed on unchanged,
  // whatever it says.
  input.algorithm = algorithm ? std::move(*algorithm) : std::string("Ed25519");
  input.description = std::move(description);
  input.expires_at = *expires_at;
  input.added_by = std::move(added_by);
  auto outcome = call::bridged(engine, [input = std::move(input)](const engine::EngineHandles& h) {
    return ops::register_public_key(h, input);
  });
  MORVA_TRY(outcome);
  // Store errors have their own mapping here, with the prefix "register: ", and do not go through
  // `federation_failure`.
  if (!*outcome) return registration_failure(outcome->error());

  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // The status is reported as text in the result, so a registration that changed nothing or
  // collided is an answer to inspect, not an exception.
  auto status = python::make_str(ops::register_status_text((*outcome)->status));
  if (!status) return status;
  auto id = python::make_str(key_id);
  if (!id) return id;
  // Each insertion adds the dict's own reference; the local ones are released when the function
  // ends.
  if (PyDict_SetItemString(dict.get(), "status", status->get()) != 0 ||
      PyDict_SetItemString(dict.get(), "key_id", id->get()) != 0)
    return python::fail(python::fetch_pending_error());
  // The third key exists only for a rotation collision, where the id already belongs to another
  // key. A host has to look at the status before it reads the fingerprint.
  if ((*outcome)->status == ops::RegisterPublicKeyOutcome::Status::RotationCollision) {
    auto fingerprint = python::make_str((*outcome)->existing_key_fingerprint);
    if (!fingerprint) return fingerprint;
    if (PyDict_SetItemString(dict.get(), "existing_key_fingerprint", fingerprint->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

}  // namespace

// Methods without arguments are described by a plain `Method` and take `self` directly, so each
// such function borrows the engine itself. The ones with a `Signature` get the engine from the
// call frame.
constexpr python::Method KEYRING_PATH_METHOD{
    .class_name = "Engine",
    .name = "keyring_path",
    .parameters = {},
    .returns = "str | None",
    .summary = "Where the signing key's seed lives (a path), or None.",
    .raises_doc = KEYRING_RAISES};
constexpr python::Method KEYRING_STORAGE_KIND_METHOD{.class_name = "Engine",
                                                     .name = "keyring_storage_kind",
                                                     .parameters = {},
                                                     .returns = "str",
                                                     .summary = "The storage-kind token of the signing key.",
                                                     .raises_doc = KEYRING_RAISES};
constexpr python::Method PUBLIC_KEY_B64_METHOD{.class_name = "Engine",
                                               .name = "public_key_b64",
                                               .parameters = {},
                                               .returns = "str",
                                               .summary = "The signing key's public key in base64.",
                                               .raises_doc = KEYRING_RAISES};
constexpr python::Method LOCAL_KEY_ID_METHOD{.class_name = "Engine",
                                             .name = "local_key_id",
                                             .parameters = {},
                                             .returns = "str | None",
                                             .summary = "The local signer's key id as configured.",
                                             .raises_doc = LOCAL_SIGNER_RAISES};
constexpr python::Method LOCAL_PQC_KEY_ID_METHOD{.class_name = "Engine",
                                                 .name = "local_pqc_key_id",
                                                 .parameters = {},
                                                 .returns = "str | None",
                                                 .summary = "The local ML-DSA-65 key id as configured.",
                                                 .raises_doc = LOCAL_SIGNER_RAISES};
constexpr python::Method LOCAL_DERIVED_KEY_ID_METHOD{
    .class_name = "Engine",
    .name = "local_derived_key_id",
    .parameters = {},
    .returns = "str",
    .summary = "The federation key id of the engine's signing key.",
    .raises_doc = LOCAL_SIGNER_RAISES};
constexpr python::Method LOCAL_PUBLIC_KEY_B64_METHOD{.class_name = "Engine",
                                                     .name = "local_public_key_b64",
                                                     .parameters = {},
                                                     .returns = "str | None",
                                                     .summary = "The local Ed25519 public key in base64.",
                                                     .raises_doc = LOCAL_SIGNER_RAISES};
constexpr python::Method LOCAL_PQC_PUBLIC_KEY_B64_METHOD{
    .class_name = "Engine",
    .name = "local_pqc_public_key_b64",
    .parameters = {},
    .returns = "str | None",
    .summary = "The local ML-DSA-65 public key in base64.",
    .raises_doc = LOCAL_SIGNER_RAISES};

// This table ties each description to its function, and a method missing here does not exist for
// Python. `trace_shapes` appears twice, once under each of its two names.
std::vector<PyMethodDef> identity_and_key_methods() {
  return {
      python::noargs_method<&keyring_path>(KEYRING_PATH_METHOD),
      python::noargs_method<&keyring_storage_kind>(KEYRING_STORAGE_KIND_METHOD),
      python::noargs_method<&public_key_b64>(PUBLIC_KEY_B64_METHOD),
      python::def<SIGN, &sign>(),
      python::def<LOCAL_SIGN, &local_sign>(),
      python::def<LOCAL_PQC_SIGN, &local_pqc_sign>(),
      python::noargs_method<&local_key_id>(LOCAL_KEY_ID_METHOD),
      python::noargs_method<&local_pqc_key_id>(LOCAL_PQC_KEY_ID_METHOD),
      python::noargs_method<&local_derived_key_id>(LOCAL_DERIVED_KEY_ID_METHOD),
      python::noargs_method<&local_public_key_b64>(LOCAL_PUBLIC_KEY_B64_METHOD),
      python::noargs_method<&local_pqc_public_key_b64>(LOCAL_PQC_PUBLIC_KEY_B64_METHOD),
      python::def<LOCAL_IDENTITY_AGGREGATE, &local_identity_aggregate>(),
      python::def<BODY_SHA256, &body_sha256>(),
      python::def<CANONICALIZE_ENVELOPE, &canonicalize_envelope>(),
      python::def<DEBUG_CANONICALIZE, &trace_shapes>(),
      python::def<CANONICAL_TRACE_SHAPES, &trace_shapes>(),
      python::def<PUT_PUBLIC_KEY, &put_public_key>(),
      python::def<REGISTER_FEDERATION_KEY, &register_federation_key>(),
      python::def<ADOPT_SCRUB_UPGRADE, &adopt_scrub_upgrade>(),
      python::def<REGISTER_SELF, &register_self_federation_key>(),
      python::def<SIGN_LOCATION_PROOF, &sign_location_proof>(),
      python::def<REGISTER_PUBLIC_KEY, &register_public_key>(),
      python::def<LOOKUP_PUBLIC_KEY, &lookup_public_key>(),
      python::def<LOOKUP_KEYS_FOR_IDENTITY, &lookup_keys_for_identity>(),
      python::def<ROOT_BINDING, &root_binding>(),
      python::def<PROVENANCE_CHAIN, &provenance_chain>(),
  };
}

}  // namespace key_signing

// Joins the two halves into the group's one table, with the identity and key rows first.
std::vector<PyMethodDef> key_signing_methods() {
  std::vector<PyMethodDef> rows = key_signing::identity_and_key_methods();
  // The rows are copied, but their names and documentation are pointers. CPython keeps these
  // pointers without copying the text, so the strings must live as long as the type.
  for (PyMethodDef row : key_signing::verification_methods()) rows.push_back(row);
  return rows;
}

}  // namespace morva::persist::ffi
