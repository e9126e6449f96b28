// The `Engine` methods of the engine's signing identities, its canonical forms and its key
// directory: each binds and converts its arguments, runs the alive check (keyring_path and
// keyring_storage_kind have none), decodes, and runs its body of persist/engine/keys with the
// interpreter lock released; the in-memory ones keep the lock. Key material never crosses into
// Python: bytes or text in, signatures, public keys, key ids, digests and canonical bytes out.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/python/args.hpp"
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
#include "persist/federation/rooting.hpp"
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

#include <array>
#include <string>
#include <utility>
#include <variant>

namespace morva::persist::ffi {
namespace key_signing {
namespace {

namespace ops = engine::keys;
using call::decode;
using call::optional_text;
using call::text;
using python::PyErrorValue;

constexpr std::string_view NO_LOCAL_PQC =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";
constexpr std::string_view AGGREGATE_NO_SIGNER =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
    "local_key_id + local_key_path to the Engine constructor)";

std::unexpected<Failure> runtime_error(std::string message) {
  return python::fail(PyErrorValue::runtime_error(std::move(message)));
}

// A registration the store failed: a known cause (the server gone, a damaged store, a full disk)
// is classed by it, its text kept; any other failure (a key text that does not read) a RuntimeError.
std::unexpected<Failure> registration_failure(const store::StoreError& error) {
  std::string text = "register: " + error.message();
  if (backend_cause(error.message()) == BackendCause::backend) return runtime_error(std::move(text));
  MappedError mapped = backend_failure(std::move(text), error.message());
  mapped.token = std::string(error.kind_token());
  return python::fail(mapped_error_to_py(std::move(mapped)));
}

Outcome federation_failure(const records::federation::Error& error) {
  return python::fail(federation_error_to_py(error));
}

constexpr std::string_view INVALID_KEY_FIX =
    "give the key as the padded standard base64 of a 32-byte Ed25519 public key (a valid point)";

// The bound arguments of a method without parameters, then the alive check.
std::expected<const PyEngine*, Failure> no_args_alive(PyObject* self) { return alive_engine(self); }

// ---- what the methods of this file raise ----

constexpr std::string_view LOCAL_SIGNER_REFUSAL =
    "ValueError: \"Engine has no LocalSigner ...\", \"PQC local not configured (set local_pqc_key_id + "
    "local_pqc_key_path)\" when the engine holds no such key";
constexpr std::string_view LOCAL_SIGNER_FAILURE =
    "RuntimeError: \"PQC sign: ...\", \"classical (Ed25519) sign: ...\", \"ML-DSA-65 local seed load (...): "
    "...\" when the signer fails";
constexpr std::string_view KEYRING_FAILURE = "RuntimeError: the keyring signer failed (its message)";
constexpr std::string_view CANONICAL_REFUSAL =
    "ValueError: \"envelope JSON decode: ...\", \"canonicalize: ...\" for bytes that are no canonicalisable "
    "JSON";
constexpr std::string_view KEY_WRITE =
    "ValueError: \"SignedKeyRecord JSON decode: ...\" for a record that does not read; "
    "\"federation_signature_invalid: ...\", \"federation_conflict: ...\", \"federation_invalid_argument: "
    "...\", \"federation_accord_holder_requires_attestation_evidence\", "
    "\"federation_hardware_type_not_accepted\", \"federation_attestation_evidence_incomplete\", "
    "\"federation_attestation_evidence_stale\"";
constexpr std::string_view KEY_LOOKUP_REFUSAL =
    "ValueError: \"federation_invalid_argument: ...\" for a key id the directory does not take";

constexpr std::string_view LOCAL_ED25519_REFUSAL =
    "ValueError: \"no local signing key configured (...)\" when the engine holds no local key";
constexpr std::string_view LOCAL_ED25519_FAILURE =
    "RuntimeError: \"classical (Ed25519) sign: ...\" when the signer fails";

constexpr std::string_view LOCAL_SIGNER_RAISES =
    python::raises_lines<call::RAISES_TYPE, LOCAL_SIGNER_REFUSAL, LOCAL_SIGNER_FAILURE, call::RAISES_STATE>;
constexpr std::string_view LOCAL_ED25519_RAISES =
    python::raises_lines<call::RAISES_TYPE, LOCAL_ED25519_REFUSAL, LOCAL_ED25519_FAILURE, call::RAISES_STATE>;
constexpr std::string_view LOCAL_AGGREGATE_RAISES =
    python::raises_lines<call::RAISES_TYPE, LOCAL_SIGNER_REFUSAL, LOCAL_SIGNER_FAILURE,
                         call::RAISES_BLOB_BACKEND, call::RAISES_STATE>;
constexpr std::string_view KEYRING_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEYRING_FAILURE, call::RAISES_STATE>;
constexpr std::string_view CANONICAL_RAISES =
    python::raises_lines<call::RAISES_TYPE, CANONICAL_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view KEY_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEY_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view ROOTING_REFUSAL =
    "LensQueryError: \"provenance_chain: rooting_<kind>\" when the chain does not root "
    "(rooting_unknown_key_id, rooting_broken_provenance_link, rooting_cycle_detected, rooting_over_depth, "
    "...)";
constexpr std::string_view PROVENANCE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ROOTING_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view KEY_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, KEY_LOOKUP_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;

// ---- keyring and local signer ------------------------------------------------------------------

std::string_view storage_kind(const keyring::StorageDescriptor& descriptor) {
  struct Kind {
    std::string_view operator()(const keyring::StorageHardware& h) const {
      return h.blob_path ? "hardware_wrapped_blob" : "hardware_hsm_only";
    }
    std::string_view operator()(const keyring::StorageSoftwareFile&) const { return "software_file"; }
    std::string_view operator()(const keyring::StorageSoftwareOsKeyring& k) const {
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
  auto borrowed = python::SharedBorrow<PyEngine>::take(self);
  MORVA_TRY(borrowed);
  const keyring::StorageDescriptor descriptor = (*borrowed)->handles.signer->storage_descriptor();
  std::optional<std::filesystem::path> path;
  if (const auto* hardware = std::get_if<keyring::StorageHardware>(&descriptor)) path = hardware->blob_path;
  if (const auto* file = std::get_if<keyring::StorageSoftwareFile>(&descriptor)) path = file->path;
  if (!path) return python::none();
  const std::string bytes = path->string();
  python::Ref value = python::Ref::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!value) return python::fail(python::fetch_pending_error());
  return value;
}

Outcome keyring_storage_kind(PyObject* self) {
  auto borrowed = python::SharedBorrow<PyEngine>::take(self);
  MORVA_TRY(borrowed);
  return python::make_str(storage_kind((*borrowed)->handles.signer->storage_descriptor()));
}

Outcome public_key_b64(PyObject* self) {
  auto engine = no_args_alive(self);
  MORVA_TRY(engine);
  auto key = call::bridged(**engine, [](const engine::EngineHandles& h) { return ops::public_key_b64(h); });
  MORVA_TRY(key);
  if (!*key) return runtime_error("public_key: " + key->error().message());
  return python::make_str(**key);
}

constexpr python::Parameter SIGN_ARGS[] = {{"message", "bytes", "", "the bytes to sign"}};
constexpr python::Method SIGN{.class_name = "Engine",
                              .name = "sign",
                              .parameters = SIGN_ARGS,
                              .returns = "bytes",
                              .summary = "The signing key's signature over the bytes.",
                              .raises_doc = KEYRING_RAISES};
constexpr python::Parameter LOCAL_SIGN_ARGS[] = {{"message", "bytes", "", "the bytes to sign"}};
constexpr python::Method LOCAL_SIGN{.class_name = "Engine",
                                    .name = "local_sign",
                                    .parameters = LOCAL_SIGN_ARGS,
                                    .returns = "bytes",
                                    .summary = "The local Ed25519 signature over the bytes.",
                                    .raises_doc = LOCAL_ED25519_RAISES};
constexpr python::Parameter LOCAL_PQC_SIGN_ARGS[] = {{"message", "bytes", "", "the bytes to sign"}};
constexpr python::Method LOCAL_PQC_SIGN{.class_name = "Engine",
                                        .name = "local_pqc_sign",
                                        .parameters = LOCAL_PQC_SIGN_ARGS,
                                        .returns = "bytes",
                                        .summary = "The local ML-DSA-65 signature over the bytes.",
                                        .raises_doc = LOCAL_SIGNER_RAISES};

// The one bytes argument (bytes or a subclass only), then the alive check.
std::expected<std::pair<const PyEngine*, Bytes>, Failure> message_call(const python::Method& signature,
                                                                       PyObject* self, PyObject* const* args,
                                                                       Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto bytes = bound->get<&python::extract_bytes_arg>(signature.parameters.front().name);
  MORVA_TRY(bytes);
  Bytes owned(bytes->begin(), bytes->end());
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return std::pair<const PyEngine*, Bytes>(*engine, std::move(owned));
}

Outcome sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = message_call(SIGN, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto signature = call::bridged(
      *call->first,
      [message = std::move(call->second)](const engine::EngineHandles& h) { return ops::sign(h, message); });
  MORVA_TRY(signature);
  if (!*signature) return runtime_error("sign: " + signature->error().message());
  return call::as_bytes(**signature);
}

Outcome local_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = message_call(LOCAL_SIGN, self, args, nargs, kwnames);
  MORVA_TRY(call);
  const auto& local = call->first->handles.local_signer;
  if (local == nullptr) return value_error(NO_LOCAL_SIGNER_MESSAGE);
  auto signature = local->sign_ed25519(call->second);
  if (!signature) return python::fail(local_signer_error_to_py(signature.error()));
  return call::as_bytes(*signature);
}

Outcome local_pqc_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = message_call(LOCAL_PQC_SIGN, self, args, nargs, kwnames);
  MORVA_TRY(call);
  if (call->first->handles.local_signer == nullptr) return value_error(NO_LOCAL_PQC);
  auto signature =
      call::bridged(*call->first, [message = std::move(call->second)](const engine::EngineHandles& h) {
        return ops::local_pqc_sign(h, message);
      });
  MORVA_TRY(signature);
  if (!*signature) return python::fail(local_signer_error_to_py(signature->error()));
  return call::as_bytes(**signature);
}

Outcome local_key_id(PyObject* self) {
  auto engine = no_args_alive(self);
  MORVA_TRY(engine);
  const auto& local = (*engine)->handles.local_signer;
  if (local == nullptr) return value_error(NO_LOCAL_SIGNER_MESSAGE);
  return python::make_str(local->key_id());
}

Outcome local_pqc_key_id(PyObject* self) {
  auto engine = no_args_alive(self);
  MORVA_TRY(engine);
  const auto& local = (*engine)->handles.local_signer;
  if (local == nullptr || !local->pqc_key_id()) return value_error(NO_LOCAL_PQC);
  return python::make_str(*local->pqc_key_id());
}

Outcome local_derived_key_id(PyObject* self) {
  auto engine = no_args_alive(self);
  MORVA_TRY(engine);
  auto id =
      call::bridged(**engine, [](const engine::EngineHandles& h) { return ops::local_derived_key_id(h); });
  MORVA_TRY(id);
  if (!*id) return value_error(id->error().message());
  return python::make_str(**id);
}

Outcome local_public_key_b64(PyObject* self) {
  auto engine = no_args_alive(self);
  MORVA_TRY(engine);
  const auto& local = (*engine)->handles.local_signer;
  if (local == nullptr) return value_error(NO_LOCAL_SIGNER_MESSAGE);
  return python::make_str(base64_encode(local->public_key()));
}

Outcome local_pqc_public_key_b64(PyObject* self) {
  auto engine = no_args_alive(self);
  MORVA_TRY(engine);
  if ((*engine)->handles.local_signer == nullptr) return value_error(NO_LOCAL_PQC);
  auto key = call::bridged(**engine,
                           [](const engine::EngineHandles& h) { return ops::local_pqc_public_key_b64(h); });
  MORVA_TRY(key);
  if (!*key) return python::fail(local_signer_error_to_py(key->error()));
  if (!**key) return value_error(NO_LOCAL_PQC);
  return python::make_str(***key);
}

// ---- the identity aggregate ----------------------------------------------------------------------

constexpr python::Parameter LOCAL_IDENTITY_AGGREGATE_ARGS[] = {
    {"transport_x25519_b64", "str | None", "None",
     "the node's transport X25519 public key, base64, to include; None: no transport pair (both or neither)"},
    {"transport_ed25519_b64", "str | None", "None",
     "the node's transport Ed25519 public key, base64, to include; None: no transport pair (both or "
     "neither)"}};
constexpr python::Method LOCAL_IDENTITY_AGGREGATE{
    .class_name = "Engine",
    .name = "local_identity_aggregate",
    .parameters = LOCAL_IDENTITY_AGGREGATE_ARGS,
    .returns = "str",
    .summary = "The JSON snapshot of this node's signing, transport and content-KEM public keys.",
    .raises_doc = LOCAL_AGGREGATE_RAISES};

// The key-encryption key of the content master lives beside the bootstrap lock, outside the
// database.
Outcome local_identity_aggregate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(LOCAL_IDENTITY_AGGREGATE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto x25519 = bound->get<&optional_text>("transport_x25519_b64");
  MORVA_TRY(x25519);
  auto ed25519 = bound->get<&optional_text>("transport_ed25519_b64");
  MORVA_TRY(ed25519);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  if ((*engine)->handles.local_signer == nullptr) return value_error(AGGREGATE_NO_SIGNER);
  auto aggregate =
      call::bridged(**engine, [kek_dir = bootstrap_lock_path().parent_path(), x25519 = std::move(*x25519),
                               ed25519 = std::move(*ed25519)](const engine::EngineHandles& h) {
        return ops::local_identity_aggregate(h, kek_dir, x25519, ed25519);
      });
  MORVA_TRY(aggregate);
  if (!*aggregate) {
    if (const auto* signer = std::get_if<store::LocalSignerError>(&aggregate->error())) {
      return python::fail(local_signer_error_to_py(*signer));
    }
    return python::fail(blob_error_to_py(std::get<records::BlobError>(aggregate->error())));
  }
  return python::make_str(json::write_compact(**aggregate));
}

// ---- digests and canonical forms ---------------------------------------------------------------

constexpr python::Parameter BODY_SHA256_ARGS[] = {{"body_bytes", "bytes", "", "the bytes to digest"}};
constexpr python::Method BODY_SHA256{.class_name = "Engine",
                                     .name = "body_sha256",
                                     .parameters = BODY_SHA256_ARGS,
                                     .returns = "str",
                                     .summary = "The SHA-256 digest of the bytes.",
                                     .raises_doc = CANONICAL_RAISES};
constexpr python::Parameter CANONICALIZE_ENVELOPE_ARGS[] = {
    {"envelope_json", "str", "", "any JSON value as text"}};
constexpr python::Method CANONICALIZE_ENVELOPE{.class_name = "Engine",
                                               .name = "canonicalize_envelope",
                                               .parameters = CANONICALIZE_ENVELOPE_ARGS,
                                               .returns = "bytes",
                                               .summary = "The RFC 8785 canonical bytes of the JSON value.",
                                               .raises_doc = CANONICAL_RAISES};
constexpr python::Parameter DEBUG_CANONICALIZE_ARGS[] = {
    {"body", "bytes", "", "a trace batch, UTF-8 JSON bytes as receive_and_persist takes them"}};
constexpr std::string_view SHAPES_RETURNS =
    "one dict per trace of the batch, in order: trace_id, signature_key_id and signature (as on the\n"
    "wire), then for the 9-field and the 2-field canonical form its SHA-256 (lowercase hex), its\n"
    "bytes in base64 and their length. A host signs base64-decoded canonical_9field_b64.";
constexpr std::string_view SHAPES_RAISES =
    "TypeError: body is not bytes\nValueError: the body is no trace batch (the parser's refusal text)\n"
    "EngineClosed: after close()";
constexpr python::Method DEBUG_CANONICALIZE{.class_name = "Engine",
                                            .name = "debug_canonicalize",
                                            .parameters = DEBUG_CANONICALIZE_ARGS,
                                            .returns = "list[TraceShapes]",
                                            .summary =
                                                "The canonical shapes of each trace of a batch (the same as "
                                                "canonical_trace_shapes, under its diagnostic name).",
                                            .returns_doc = SHAPES_RETURNS,
                                            .raises_doc = SHAPES_RAISES};
// The host's signing step: the bytes a trace's signatures cover.
constexpr python::Method CANONICAL_TRACE_SHAPES{
    .class_name = "Engine",
    .name = "canonical_trace_shapes",
    .parameters = DEBUG_CANONICALIZE_ARGS,
    .returns = "list[TraceShapes]",
    .summary =
        "The canonical forms of each trace of a trace batch (a JSON object, see receive_and_persist):\n"
        "what a host signs before it sends the batch. Neither key nor store is touched.",
    .returns_doc = SHAPES_RETURNS,
    .raises_doc = SHAPES_RAISES};

Outcome body_sha256(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = message_call(BODY_SHA256, self, args, nargs, kwnames);
  MORVA_TRY(call);
  return call::as_bytes(crypto::sha256(call->second));
}

// The envelope text (bound, then the alive check, then parsed): ValueError "envelope JSON decode: {}".
std::expected<json::Value, Failure> envelope_argument(const python::Method& signature, PyObject* self,
                                                      PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto envelope = bound->get<&text>(signature.parameters.front().name);
  MORVA_TRY(envelope);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto value = json::parse_text(*envelope);
  if (!value) return value_error("envelope JSON decode: " + value.error().text());
  return std::move(*value);
}

Outcome canonicalize_envelope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto value = envelope_argument(CANONICALIZE_ENVELOPE, self, args, nargs, kwnames);
  MORVA_TRY(value);
  auto bytes = verify::jcs_canonical_bytes(*value);
  if (!bytes) return runtime_error("canonicalize: jcs (rfc 8785): " + bytes.error().message());
  return call::as_bytes(*bytes);
}

// One dict per trace, in the keys' fixed order.
Outcome shapes_dict(const records::CompleteTrace& trace) {
  const engine::CanonicalTraceShapes shapes = engine::canonical_trace_shapes(trace);
  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  const auto put = [&](const char* key, python::Ref value) -> bool {
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  const auto str = [](std::string_view s) {
    return python::Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  };
  const auto len = [](std::size_t n) { return python::Ref::steal(PyLong_FromSize_t(n)); };
  const auto b64 = [&](const std::string& bytes) {
    return str(base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  };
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

Outcome trace_shapes(const python::Method& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  auto call = message_call(method, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto batch = records::ingest::parse_batch_envelope(call->second);
  if (!batch) return value_error(batch.error().message());
  python::Ref list = python::Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (const auto& event : batch->events) {
    auto dict = shapes_dict(event.trace);
    if (!dict) return dict;
    if (PyList_Append(list.get(), dict->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

Outcome debug_canonicalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return trace_shapes(DEBUG_CANONICALIZE, self, args, nargs, kwnames);
}

Outcome canonical_trace_shapes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return trace_shapes(CANONICAL_TRACE_SHAPES, self, args, nargs, kwnames);
}

// ---- the key directory --------------------------------------------------------------------------

constexpr python::Parameter PUT_PUBLIC_KEY_ARGS[] = {
    {"signed_key_record_json", "str", "",
     "a signed key record, JSON object text {\"record\": {...}, ...its signatures}"}};
constexpr python::Method PUT_PUBLIC_KEY{.class_name = "Engine",
                                        .name = "put_public_key",
                                        .parameters = PUT_PUBLIC_KEY_ARGS,
                                        .returns = "None",
                                        .summary =
                                            "Store a signed key record (the JSON object text {\"record\": "
                                            "{...}, ...}) without the\nregistration checks.",
                                        .raises_doc = KEY_WRITE_RAISES};
constexpr python::Parameter REGISTER_FEDERATION_KEY_ARGS[] = {
    {"signed_key_record_json", "str", "",
     "a signed key record, JSON object text {\"record\": {...}, ...its signatures}"}};
constexpr python::Method REGISTER_FEDERATION_KEY{
    .class_name = "Engine",
    .name = "register_federation_key",
    .parameters = REGISTER_FEDERATION_KEY_ARGS,
    .returns = "None",
    .summary =
        "Verify a signed key registration, then store it. The argument is a JSON object text\n{\"record\": "
        "{...the key record...}, ...its signatures}: the SignedKeyRecord form that\nlookup_public_key gives "
        "back.",
    .returns_doc = "nothing; the key is stored",
    .raises_doc = KEY_WRITE_RAISES};
constexpr python::Parameter ADOPT_SCRUB_UPGRADE_ARGS[] = {
    {"signed_key_record_json", "str", "",
     "the authority-signed copy of the node's own key record, JSON object text"}};
constexpr python::Method ADOPT_SCRUB_UPGRADE{
    .class_name = "Engine",
    .name = "adopt_scrub_upgrade",
    .parameters = ADOPT_SCRUB_UPGRADE_ARGS,
    .returns = "None",
    .summary = "Replace the node's self-signed row by its authority-signed copy.",
    .raises_doc = KEY_WRITE_RAISES};
constexpr python::Parameter LOOKUP_PUBLIC_KEY_ARGS[] = {{"key_id", "str", "", "the key id to look up"}};
constexpr python::Method LOOKUP_PUBLIC_KEY{
    .class_name = "Engine",
    .name = "lookup_public_key",
    .parameters = LOOKUP_PUBLIC_KEY_ARGS,
    .returns = "str | None",
    .summary = "The key record JSON, or None.",
    .returns_doc =
        "the stored key record as a JSON object text (parse it with json.loads: scrub_key_id,\nroles, "
        "valid_from, valid_until, ...), or None when no key has that id",
    .raises_doc = KEY_READ_RAISES};
constexpr python::Parameter LOOKUP_KEYS_FOR_IDENTITY_ARGS[] = {
    {"identity_ref", "str", "", "the identity whose keys are wanted, as the key records name it"}};
constexpr python::Method LOOKUP_KEYS_FOR_IDENTITY{.class_name = "Engine",
                                                  .name = "lookup_keys_for_identity",
                                                  .parameters = LOOKUP_KEYS_FOR_IDENTITY_ARGS,
                                                  .returns = "str",
                                                  .summary = "The identity's key records as a JSON array.",
                                                  .raises_doc = KEY_READ_RAISES};
constexpr python::Parameter ROOT_BINDING_ARGS[] = {
    {"key_id", "str", "", "the key id whose binding is claimed"},
    {"claimed_pubkey_ed25519_base64", "str", "", "the Ed25519 public key the claim binds to it, base64"}};
constexpr python::Method ROOT_BINDING{.class_name = "Engine",
                                      .name = "root_binding",
                                      .parameters = ROOT_BINDING_ARGS,
                                      .returns = "str",
                                      .summary = "The rooting verdict JSON of a claimed key binding.",
                                      .raises_doc = KEY_READ_RAISES};
constexpr python::Parameter PROVENANCE_CHAIN_ARGS[] = {
    {"key_id", "str", "", "the key id whose chain is wanted"}};
constexpr python::Method PROVENANCE_CHAIN{.class_name = "Engine",
                                          .name = "provenance_chain",
                                          .parameters = PROVENANCE_CHAIN_ARGS,
                                          .returns = "str",
                                          .summary = "The provenance chain JSON of a key.",
                                          .raises_doc = PROVENANCE_RAISES};
constexpr python::Parameter REGISTER_SELF_ARGS[] = {
    {"identity_type", "str", {}, "the identity type of the key's row (\"agent\", ...), taken unchanged"},
    {"identity_ref", "str", {}, "the identity reference of the row, taken unchanged"},
    {"valid_until", "str | None", "None", "the end of the key's validity, an RFC 3339 date-time; None: open"},
    {"registration_envelope_json", "str | None", "None",
     "the JSON text of the registration envelope the row signs; None: an empty object"},
    {"roles", "Sequence[str] | None", "None", "the roles of the row, in order; None: none"}};
constexpr python::Method REGISTER_SELF{
    .class_name = "Engine",
    .name = "register_self_federation_key",
    .parameters = REGISTER_SELF_ARGS,
    .returns = "str",
    .summary = "Registers the engine's own key in the federation directory, self-signed by the local signer.",
    .returns_doc = "the key id the directory knows it by (local_derived_key_id())",
    .raises_doc = KEY_WRITE_RAISES};
constexpr python::Parameter REGISTER_PUBLIC_KEY_ARGS[] = {
    {"signature_key_id", "str", "", "the key id the agent's traces name"},
    {"public_key_b64", "str", "", "the agent's public key, base64"},
    {"algorithm", "str | None", "None", "the key's algorithm; None: \"Ed25519\""},
    {"description", "str | None", "None", "a free text kept with the key; None: none"},
    {"expires_at", "str | None", "None", "RFC 3339 time the key stops being valid; None: it does not expire"},
    {"added_by", "str | None", "None", "who registered the key, kept with it; None: not recorded"}};
constexpr python::Method REGISTER_PUBLIC_KEY{.class_name = "Engine",
                                             .name = "register_public_key",
                                             .parameters = REGISTER_PUBLIC_KEY_ARGS,
                                             .returns = "KeyRegistration",
                                             .summary = "Register an agent's trace-signing key.",
                                             .raises_doc = KEY_WRITE_RAISES};

// Text arguments in signature order, then the alive check.
std::expected<std::pair<const PyEngine*, call::OwnedTexts>, Failure> texts_call(
    const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames) {
  auto texts = call::Texts::bind(signature, args, nargs, kwnames);
  MORVA_TRY(texts);
  call::OwnedTexts values(*texts);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return std::pair<const PyEngine*, call::OwnedTexts>(*engine, std::move(values));
}

// The signed record argument: bound, the alive check, then decoded.
std::expected<std::pair<const PyEngine*, records::KeyRecord>, Failure> key_record_call(
    const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames) {
  auto call = texts_call(signature, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto record = decode<records::SignedKeyRecord>(call->second[signature.parameters.front().name],
                                                 "SignedKeyRecord JSON decode: ");
  MORVA_TRY(record);
  return std::pair<const PyEngine*, records::KeyRecord>(call->first, std::move(record->record));
}

Outcome put_public_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = key_record_call(PUT_PUBLIC_KEY, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto put =
      call::bridged(*call->first, [record = std::move(call->second)](const engine::EngineHandles& h) mutable {
        return ops::put_public_key(h, std::move(record));
      });
  MORVA_TRY(put);
  if (!*put) return federation_failure(put->error());
  return python::none();
}

Outcome register_federation_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = key_record_call(REGISTER_FEDERATION_KEY, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto put =
      call::bridged(*call->first, [record = std::move(call->second)](const engine::EngineHandles& h) mutable {
        return ops::register_federation_key(h, std::move(record));
      });
  MORVA_TRY(put);
  if (!*put) return federation_failure(put->error());
  return python::none();
}

Outcome adopt_scrub_upgrade(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = key_record_call(ADOPT_SCRUB_UPGRADE, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto outcome =
      call::bridged(*call->first, [record = std::move(call->second)](const engine::EngineHandles& h) mutable {
        return ops::adopt_scrub_upgrade(h, std::move(record));
      });
  MORVA_TRY(outcome);
  if (!*outcome) return federation_failure(outcome->error());
  return python::make_str(ops::scrub_upgrade_outcome_text(**outcome));
}

Outcome lookup_public_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call(LOOKUP_PUBLIC_KEY, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto row = call::bridged(*call->first,
                           [key_id = std::string(call->second["key_id"])](const engine::EngineHandles& h) {
                             return ops::lookup_public_key(h, key_id);
                           });
  MORVA_TRY(row);
  if (!*row) return federation_failure(row->error());
  if (!**row) return python::none();
  return python::make_str(json::write_compact(***row));
}

Outcome lookup_keys_for_identity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call(LOOKUP_KEYS_FOR_IDENTITY, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto rows = call::bridged(
      *call->first, [identity = std::string(call->second["identity_ref"])](const engine::EngineHandles& h) {
        return ops::lookup_keys_for_identity(h, identity);
      });
  MORVA_TRY(rows);
  if (!*rows) return federation_failure(rows->error());
  return python::make_str(json::write_compact(**rows));
}

Outcome root_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call(ROOT_BINDING, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto verdict = call::bridged(*call->first, [in = std::move(call->second)](const engine::EngineHandles& h) {
    return records::write_rooting_verdict(federation::root_binding(
        engine::directory_of(h.backend), in["key_id"], in["claimed_pubkey_ed25519_base64"]));
  });
  MORVA_TRY(verdict);
  return python::make_str(*verdict);
}

Outcome provenance_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call(PROVENANCE_CHAIN, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto walk = call::bridged(*call->first,
                            [key_id = std::string(call->second["key_id"])](const engine::EngineHandles& h) {
                              return federation::provenance_chain(engine::directory_of(h.backend), key_id);
                            });
  MORVA_TRY(walk);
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
  if (!text) return std::optional<Timestamp>();
  auto parsed = parse_rfc3339(*text, Rfc3339Reading::lenient);
  if (!parsed) {
    return value_error(fmt::format("{} must be ISO-8601 (got {}): {}", parameter, text::debug_str(*text),
                                   parsed.error().message()));
  }
  return std::optional<Timestamp>(*parsed);
}

Outcome register_self_federation_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  auto bound = python::Arguments::bind(REGISTER_SELF, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto identity_type = bound->get<&text>("identity_type");
  MORVA_TRY(identity_type);
  auto identity_ref = bound->get<&text>("identity_ref");
  MORVA_TRY(identity_ref);
  auto valid_until = bound->get<&optional_text>("valid_until");
  MORVA_TRY(valid_until);
  auto envelope_json = bound->get<&optional_text>("registration_envelope_json");
  MORVA_TRY(envelope_json);
  std::vector<std::string> roles;
  if (bound->given("roles") && (*bound)["roles"] != Py_None) {
    auto list = bound->get<&python::extract_vec_arg>("roles");
    MORVA_TRY(list);
    roles = std::move(*list);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);

  ops::SelfRegistration input;
  input.identity_type = std::move(*identity_type);
  input.identity_ref = std::move(*identity_ref);
  auto until = optional_instant(*valid_until, "valid_until");
  MORVA_TRY(until);
  input.valid_until = *until;
  input.registration_envelope = json::Value(json::Object{});
  if (*envelope_json) {
    auto envelope = json::parse_text(**envelope_json);
    if (!envelope) return value_error("registration_envelope JSON decode: " + envelope.error().text());
    input.registration_envelope = std::move(*envelope);
  }
  input.roles = std::move(roles);
  auto key_id = call::bridged(**engine, [input = std::move(input)](const engine::EngineHandles& h) {
    return ops::register_self_federation_key(h, input);
  });
  MORVA_TRY(key_id);
  if (!*key_id) return federation_failure(key_id->error());
  return python::make_str(**key_id);
}

Outcome register_public_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(REGISTER_PUBLIC_KEY, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto key_id = bound->get<&text>("signature_key_id");
  MORVA_TRY(key_id);
  auto key = bound->get<&text>("public_key_b64");
  MORVA_TRY(key);
  auto algorithm = bound->get<&optional_text>("algorithm");
  MORVA_TRY(algorithm);
  auto description = bound->get<&optional_text>("description");
  MORVA_TRY(description);
  auto expires_text = bound->get<&optional_text>("expires_at");
  MORVA_TRY(expires_text);
  auto added_by = bound->get<&optional_text>("added_by");
  MORVA_TRY(added_by);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto expires_at = optional_instant(*expires_text, "expires_at");
  MORVA_TRY(expires_at);
  // The caller's key text that is no key is the caller's to mend, not a store that failed.
  if (auto checked = store::decode_ed25519_public_key_b64(*key); !checked) {
    const std::string detail = checked.error().message();
    return python::fail(mapped_error_to_py({ErrorClass::Refused, "register_invalid_argument",
                                            detail + "; " + std::string(INVALID_KEY_FIX), detail}));
  }

  ops::AccordKeyRegistration input;
  input.key_id = *key_id;
  input.public_key_base64 = std::move(*key);
  input.algorithm = *algorithm ? std::move(**algorithm) : std::string("Ed25519");
  input.description = std::move(*description);
  input.expires_at = *expires_at;
  input.added_by = std::move(*added_by);
  auto outcome = call::bridged(**engine, [input = std::move(input)](const engine::EngineHandles& h) {
    return ops::register_public_key(h, input);
  });
  MORVA_TRY(outcome);
  if (!*outcome) return registration_failure(outcome->error());

  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  auto status = python::make_str(ops::register_status_text((*outcome)->status));
  if (!status) return status;
  auto id = python::make_str(*key_id);
  if (!id) return id;
  if (PyDict_SetItemString(dict.get(), "status", status->get()) != 0 ||
      PyDict_SetItemString(dict.get(), "key_id", id->get()) != 0)
    return python::fail(python::fetch_pending_error());
  if ((*outcome)->status == ops::RegisterPublicKeyOutcome::Status::RotationCollision) {
    auto fingerprint = python::make_str((*outcome)->existing_key_fingerprint);
    if (!fingerprint) return fingerprint;
    if (PyDict_SetItemString(dict.get(), "existing_key_fingerprint", fingerprint->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

}  // namespace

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

std::vector<PyMethodDef> identity_and_key_methods() {
  return {
      python::noargs_method<&keyring_path>(KEYRING_PATH_METHOD),
      python::noargs_method<&keyring_storage_kind>(KEYRING_STORAGE_KIND_METHOD),
      python::noargs_method<&public_key_b64>(PUBLIC_KEY_B64_METHOD),
      python::fastcall_method<&sign>(SIGN),
      python::fastcall_method<&local_sign>(LOCAL_SIGN),
      python::fastcall_method<&local_pqc_sign>(LOCAL_PQC_SIGN),
      python::noargs_method<&local_key_id>(LOCAL_KEY_ID_METHOD),
      python::noargs_method<&local_pqc_key_id>(LOCAL_PQC_KEY_ID_METHOD),
      python::noargs_method<&local_derived_key_id>(LOCAL_DERIVED_KEY_ID_METHOD),
      python::noargs_method<&local_public_key_b64>(LOCAL_PUBLIC_KEY_B64_METHOD),
      python::noargs_method<&local_pqc_public_key_b64>(LOCAL_PQC_PUBLIC_KEY_B64_METHOD),
      python::fastcall_method<&local_identity_aggregate>(LOCAL_IDENTITY_AGGREGATE),
      python::fastcall_method<&body_sha256>(BODY_SHA256),
      python::fastcall_method<&canonicalize_envelope>(CANONICALIZE_ENVELOPE),
      python::fastcall_method<&debug_canonicalize>(DEBUG_CANONICALIZE),
      python::fastcall_method<&canonical_trace_shapes>(CANONICAL_TRACE_SHAPES),
      python::fastcall_method<&put_public_key>(PUT_PUBLIC_KEY),
      python::fastcall_method<&register_federation_key>(REGISTER_FEDERATION_KEY),
      python::fastcall_method<&adopt_scrub_upgrade>(ADOPT_SCRUB_UPGRADE),
      python::fastcall_method<&register_self_federation_key>(REGISTER_SELF),
      python::fastcall_method<&register_public_key>(REGISTER_PUBLIC_KEY),
      python::fastcall_method<&lookup_public_key>(LOOKUP_PUBLIC_KEY),
      python::fastcall_method<&lookup_keys_for_identity>(LOOKUP_KEYS_FOR_IDENTITY),
      python::fastcall_method<&root_binding>(ROOT_BINDING),
      python::fastcall_method<&provenance_chain>(PROVENANCE_CHAIN),
  };
}

}  // namespace key_signing

std::vector<PyMethodDef> key_signing_methods() {
  std::vector<PyMethodDef> rows = key_signing::identity_and_key_methods();
  for (PyMethodDef row : key_signing::verification_methods()) rows.push_back(row);
  return rows;
}

}  // namespace morva::persist::ffi
