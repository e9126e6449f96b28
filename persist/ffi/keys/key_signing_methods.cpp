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

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <variant>

namespace morva::persist::ffi {
namespace key_signing {
namespace {

namespace ops = engine::keys;
using call::bind;
using call::decode;
using call::optional_text;
using call::text;
using python::PyErrorValue;
using python::Signature;

constexpr std::string_view NO_LOCAL_PQC =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";
constexpr std::string_view AGGREGATE_NO_SIGNER =
    "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
    "local_key_id + local_key_path to the Engine constructor)";

std::unexpected<Failure> runtime_error(std::string message) {
  return python::fail(PyErrorValue::runtime_error(std::move(message)));
}

Outcome federation_failure(const records::federation::Error& error) {
  return python::fail(federation_error_to_py(error));
}

// The bound arguments of a method without parameters, then the alive check.
std::expected<const PyEngine*, Failure> no_args_alive(PyObject* self) { return alive_engine(self); }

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

constexpr std::string_view MESSAGE_PARAMS[] = {"message"};
constexpr Signature SIGN{"Engine", "sign", MESSAGE_PARAMS, 1};
constexpr Signature LOCAL_SIGN{"Engine", "local_sign", MESSAGE_PARAMS, 1};
constexpr Signature LOCAL_PQC_SIGN{"Engine", "local_pqc_sign", MESSAGE_PARAMS, 1};

// The one bytes argument (bytes or a subclass only), then the alive check.
std::expected<std::pair<const PyEngine*, Bytes>, Failure> message_call(const Signature& signature,
                                                                       PyObject* self, PyObject* const* args,
                                                                       Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto bytes = python::extract_bytes_arg((*bound)[0], signature.parameters[0]);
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

constexpr std::string_view AGGREGATE_PARAMS[] = {"transport_x25519_b64", "transport_ed25519_b64"};
constexpr Signature LOCAL_IDENTITY_AGGREGATE{"Engine", "local_identity_aggregate", AGGREGATE_PARAMS, 0};

// The key-encryption key of the content master lives beside the bootstrap lock, outside the
// database.
Outcome local_identity_aggregate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(LOCAL_IDENTITY_AGGREGATE, args, nargs, kwnames);
  MORVA_TRY(bound);
  std::array<std::optional<std::string>, 2> transport;
  for (std::size_t i = 0; i < transport.size(); ++i) {
    auto value = optional_text((*bound)[i], AGGREGATE_PARAMS[i]);
    MORVA_TRY(value);
    transport[i] = std::move(*value);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  if ((*engine)->handles.local_signer == nullptr) return value_error(AGGREGATE_NO_SIGNER);
  auto aggregate =
      call::bridged(**engine, [kek_dir = bootstrap_lock_path().parent_path(),
                               transport = std::move(transport)](const engine::EngineHandles& h) {
        return ops::local_identity_aggregate(h, kek_dir, transport[0], transport[1]);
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

constexpr std::string_view BODY_BYTES_PARAMS[] = {"body_bytes"};
constexpr std::string_view BODY_PARAMS[] = {"body"};
constexpr Signature BODY_SHA256{"Engine", "body_sha256", BODY_BYTES_PARAMS, 1};
constexpr Signature CANONICALIZE_ENVELOPE{"Engine", "canonicalize_envelope", ENVELOPE_PARAMS, 1};
constexpr Signature DEBUG_CANONICALIZE{"Engine", "debug_canonicalize", BODY_PARAMS, 1};

Outcome body_sha256(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = message_call(BODY_SHA256, self, args, nargs, kwnames);
  MORVA_TRY(call);
  return call::as_bytes(crypto::sha256(call->second));
}

// The envelope text (bound, then the alive check, then parsed): ValueError "envelope JSON decode: {}".
std::expected<json::Value, Failure> envelope_argument(const Signature& signature, PyObject* self,
                                                      PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  auto bound = bind<1>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto envelope = text((*bound)[0], signature.parameters[0]);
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

Outcome debug_canonicalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = message_call(DEBUG_CANONICALIZE, self, args, nargs, kwnames);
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

// ---- the key directory --------------------------------------------------------------------------

constexpr std::string_view SIGNED_KEY_PARAMS[] = {"signed_key_record_json"};
constexpr std::string_view KEY_ID_PARAMS[] = {"key_id"};
constexpr std::string_view IDENTITY_PARAMS[] = {"identity_ref"};
constexpr std::string_view ROOT_PARAMS[] = {"key_id", "claimed_pubkey_ed25519_base64"};
constexpr std::string_view SELF_PARAMS[] = {"identity_type", "identity_ref", "valid_until",
                                            "registration_envelope_json", "roles"};
constexpr std::string_view ACCORD_PARAMS[] = {"signature_key_id", "public_key_b64", "algorithm",
                                              "description",      "expires_at",     "added_by"};
constexpr Signature PUT_PUBLIC_KEY{"Engine", "put_public_key", SIGNED_KEY_PARAMS, 1};
constexpr Signature REGISTER_FEDERATION_KEY{"Engine", "register_federation_key", SIGNED_KEY_PARAMS, 1};
constexpr Signature ADOPT_SCRUB_UPGRADE{"Engine", "adopt_scrub_upgrade", SIGNED_KEY_PARAMS, 1};
constexpr Signature LOOKUP_PUBLIC_KEY{"Engine", "lookup_public_key", KEY_ID_PARAMS, 1};
constexpr Signature LOOKUP_KEYS_FOR_IDENTITY{"Engine", "lookup_keys_for_identity", IDENTITY_PARAMS, 1};
constexpr Signature ROOT_BINDING{"Engine", "root_binding", ROOT_PARAMS, 2};
constexpr Signature PROVENANCE_CHAIN{"Engine", "provenance_chain", KEY_ID_PARAMS, 1};
constexpr Signature REGISTER_SELF{"Engine", "register_self_federation_key", SELF_PARAMS, 2};
constexpr Signature REGISTER_PUBLIC_KEY{"Engine", "register_public_key", ACCORD_PARAMS, 2};

// Text arguments in signature order, then the alive check.
template <std::size_t N>
std::expected<std::pair<const PyEngine*, std::array<std::string, N>>, Failure> texts_call(
    const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<N>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = text((*bound)[i], signature.parameters[i]);
    MORVA_TRY(value);
    values[i] = std::move(*value);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return std::pair<const PyEngine*, std::array<std::string, N>>(*engine, std::move(values));
}

// The signed record argument: bound, the alive check, then decoded.
std::expected<std::pair<const PyEngine*, records::KeyRecord>, Failure> key_record_call(
    const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call<1>(signature, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto record = decode<records::SignedKeyRecord>(call->second[0], "SignedKeyRecord JSON decode: ");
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
  auto call = texts_call<1>(LOOKUP_PUBLIC_KEY, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto row =
      call::bridged(*call->first, [key_id = std::move(call->second[0])](const engine::EngineHandles& h) {
        return ops::lookup_public_key(h, key_id);
      });
  MORVA_TRY(row);
  if (!*row) return federation_failure(row->error());
  if (!**row) return python::none();
  return python::make_str(json::write_compact(***row));
}

Outcome lookup_keys_for_identity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call<1>(LOOKUP_KEYS_FOR_IDENTITY, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto rows =
      call::bridged(*call->first, [identity = std::move(call->second[0])](const engine::EngineHandles& h) {
        return ops::lookup_keys_for_identity(h, identity);
      });
  MORVA_TRY(rows);
  if (!*rows) return federation_failure(rows->error());
  return python::make_str(json::write_compact(**rows));
}

Outcome root_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call<2>(ROOT_BINDING, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto verdict = call::bridged(*call->first, [in = std::move(call->second)](const engine::EngineHandles& h) {
    return records::write_rooting_verdict(
        federation::root_binding(engine::directory_of(h.backend), in[0], in[1]));
  });
  MORVA_TRY(verdict);
  return python::make_str(*verdict);
}

Outcome provenance_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = texts_call<1>(PROVENANCE_CHAIN, self, args, nargs, kwnames);
  MORVA_TRY(call);
  auto walk =
      call::bridged(*call->first, [key_id = std::move(call->second[0])](const engine::EngineHandles& h) {
        return federation::walk_provenance_chain(engine::directory_of(h.backend), key_id);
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
  auto bound = bind<5>(REGISTER_SELF, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto identity_type = text((*bound)[0], SELF_PARAMS[0]);
  MORVA_TRY(identity_type);
  auto identity_ref = text((*bound)[1], SELF_PARAMS[1]);
  MORVA_TRY(identity_ref);
  auto valid_until = optional_text((*bound)[2], SELF_PARAMS[2]);
  MORVA_TRY(valid_until);
  auto envelope_json = optional_text((*bound)[3], SELF_PARAMS[3]);
  MORVA_TRY(envelope_json);
  std::vector<std::string> roles;
  if ((*bound)[4] != nullptr && (*bound)[4] != Py_None) {
    auto list = python::extract_vec_arg((*bound)[4], SELF_PARAMS[4]);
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
  auto bound = bind<6>(REGISTER_PUBLIC_KEY, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto key_id = text((*bound)[0], ACCORD_PARAMS[0]);
  MORVA_TRY(key_id);
  auto key = text((*bound)[1], ACCORD_PARAMS[1]);
  MORVA_TRY(key);
  std::array<std::optional<std::string>, 4> optional;
  for (std::size_t i = 0; i < optional.size(); ++i) {
    auto value = optional_text((*bound)[i + 2], ACCORD_PARAMS[i + 2]);
    MORVA_TRY(value);
    optional[i] = std::move(*value);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto expires_at = optional_instant(optional[2], "expires_at");
  MORVA_TRY(expires_at);

  ops::AccordKeyRegistration input;
  input.key_id = *key_id;
  input.public_key_base64 = std::move(*key);
  input.algorithm = optional[0] ? std::move(*optional[0]) : std::string("Ed25519");
  input.description = std::move(optional[1]);
  input.expires_at = *expires_at;
  input.added_by = std::move(optional[3]);
  auto outcome = call::bridged(**engine, [input = std::move(input)](const engine::EngineHandles& h) {
    return ops::register_accord_public_key(h, input);
  });
  MORVA_TRY(outcome);
  if (!*outcome) return runtime_error("register: " + outcome->error().message());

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

std::vector<PyMethodDef> identity_and_key_methods() {
  return {
      python::noargs_method<&keyring_path>(
          "keyring_path", "keyring_path($self)\n--\n\nWhere the signing key's seed lives (a path), or None."),
      python::noargs_method<&keyring_storage_kind>(
          "keyring_storage_kind",
          "keyring_storage_kind($self)\n--\n\nThe storage-kind token of the signing key."),
      python::noargs_method<&public_key_b64>(
          "public_key_b64", "public_key_b64($self)\n--\n\nThe signing key's public key in base64."),
      python::fastcall_method<&sign>(
          "sign", "sign($self, message)\n--\n\nThe signing key's signature over the bytes."),
      python::fastcall_method<&local_sign>(
          "local_sign", "local_sign($self, message)\n--\n\nThe local Ed25519 signature over the bytes."),
      python::fastcall_method<&local_pqc_sign>(
          "local_pqc_sign",
          "local_pqc_sign($self, message)\n--\n\nThe local ML-DSA-65 signature over the bytes."),
      python::noargs_method<&local_key_id>(
          "local_key_id", "local_key_id($self)\n--\n\nThe local signer's key id as configured."),
      python::noargs_method<&local_pqc_key_id>(
          "local_pqc_key_id", "local_pqc_key_id($self)\n--\n\nThe local ML-DSA-65 key id as configured."),
      python::noargs_method<&local_derived_key_id>(
          "local_derived_key_id",
          "local_derived_key_id($self)\n--\n\nThe federation key id of the engine's signing key."),
      python::noargs_method<&local_public_key_b64>(
          "local_public_key_b64",
          "local_public_key_b64($self)\n--\n\nThe local Ed25519 public key in base64."),
      python::noargs_method<&local_pqc_public_key_b64>(
          "local_pqc_public_key_b64",
          "local_pqc_public_key_b64($self)\n--\n\nThe local ML-DSA-65 public key in base64."),
      python::fastcall_method<&local_identity_aggregate>(
          "local_identity_aggregate",
          "local_identity_aggregate($self, transport_x25519_b64=None, transport_ed25519_b64=None)\n--\n\nThe "
          "JSON snapshot of this node's signing, transport and content-KEM public keys."),
      python::fastcall_method<&body_sha256>(
          "body_sha256", "body_sha256($self, body_bytes)\n--\n\nThe SHA-256 digest of the bytes."),
      python::fastcall_method<&canonicalize_envelope>(
          "canonicalize_envelope",
          "canonicalize_envelope($self, envelope_json)\n--\n\nThe RFC 8785 canonical bytes of the JSON "
          "value."),
      python::fastcall_method<&debug_canonicalize>(
          "debug_canonicalize",
          "debug_canonicalize($self, body)\n--\n\nThe canonical shapes of each trace of a batch."),
      python::fastcall_method<&put_public_key>(
          "put_public_key",
          "put_public_key($self, signed_key_record_json)\n--\n\nStore a signed key record."),
      python::fastcall_method<&register_federation_key>(
          "register_federation_key",
          "register_federation_key($self, signed_key_record_json)\n--\n\nVerify a signed key registration, "
          "then store it."),
      python::fastcall_method<&adopt_scrub_upgrade>(
          "adopt_scrub_upgrade",
          "adopt_scrub_upgrade($self, signed_key_record_json)\n--\n\nReplace the node's self-signed row by "
          "its authority-signed copy."),
      python::fastcall_method<&register_self_federation_key>(
          "register_self_federation_key",
          "register_self_federation_key($self, identity_type, identity_ref, valid_until=None, "
          "registration_envelope_json=None, roles=None)\n--\n\nRegister the engine's own key; returns its "
          "key id."),
      python::fastcall_method<&register_public_key>(
          "register_public_key",
          "register_public_key($self, signature_key_id, public_key_b64, algorithm=None, description=None, "
          "expires_at=None, added_by=None)\n--\n\nRegister an agent's trace-signing key."),
      python::fastcall_method<&lookup_public_key>(
          "lookup_public_key", "lookup_public_key($self, key_id)\n--\n\nThe key record JSON, or None."),
      python::fastcall_method<&lookup_keys_for_identity>(
          "lookup_keys_for_identity",
          "lookup_keys_for_identity($self, identity_ref)\n--\n\nThe identity's key records as a JSON array."),
      python::fastcall_method<&root_binding>(
          "root_binding",
          "root_binding($self, key_id, claimed_pubkey_ed25519_base64)\n--\n\nThe rooting verdict JSON of a "
          "claimed key binding."),
      python::fastcall_method<&provenance_chain>(
          "provenance_chain", "provenance_chain($self, key_id)\n--\n\nThe provenance chain JSON of a key."),
  };
}

}  // namespace key_signing

std::vector<PyMethodDef> key_signing_methods() {
  std::vector<PyMethodDef> rows = key_signing::identity_and_key_methods();
  for (PyMethodDef row : key_signing::verification_methods()) rows.push_back(row);
  return rows;
}

}  // namespace morva::persist::ffi
