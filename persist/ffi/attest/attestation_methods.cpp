// The `Engine` methods on attestations, delegations, moderation, revocations and post-quantum
// completions. Each binds its arguments, runs the alive check, decodes, and runs its body of
// persist/engine/attest through the blocking bridge; federation errors become the exceptions of
// federation_error_to_py (the kind token as the message).
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/engine/attest/delegation_ops.hpp"
#include "persist/engine/attest/revocation_ops.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <utility>

namespace morva::persist::ffi {
namespace {

namespace attest_ops = engine::attest;
using call::decode;
using call::run;
using call::text;
using python::Outcome;

constexpr std::string_view EMIT_NO_SIGNER =
    "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";
constexpr std::string_view CEREMONY_NO_SIGNER =
    "this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";

// The engine's local signer with its post-quantum half, or ValueError `message`: a signer without
// that half is a configuration fault, never a backend failure.
std::expected<std::shared_ptr<const store::LocalSigner>, python::Failure> require_signer(
    const PyEngine& engine, std::string_view message) {
  if (engine.handles.local_signer == nullptr || !engine.handles.local_signer->has_pqc())
    return python::fail(python::PyErrorValue::value_error(std::string(message)));
  return engine.handles.local_signer;
}

std::string ids_json(const std::vector<std::string>& ids) {
  json::Array array;
  for (const std::string& id : ids) array.emplace_back(id);
  return json::write_compact(json::Value(std::move(array)));
}

// ---- what the methods of this file raise ----

constexpr std::string_view ATTESTATION_WRITE =
    "ValueError: \"SignedAttestation JSON decode: ...\", \"LocalAttestationInput JSON decode: ...\", "
    "\"EmitAttestationInput JSON decode: ...\" for a record that does not read";
constexpr std::string_view ADMISSION_REFUSAL =
    "ValueError: an admission refusal, \"federation_<kind>: ...\": federation_signature_invalid, "
    "federation_conflict, federation_invalid_argument, federation_clock_skew_violation, "
    "federation_dimension_rejected, federation_reserved_prefix_emitter_mismatch, "
    "federation_capacity_self_emission_rejected, federation_node_agency_forbidden, "
    "federation_delegated_scope_unauthorized, federation_withdraws_not_admitted, "
    "federation_user_target_steward_binding_forbidden, federation_trust_below_threshold";
constexpr std::string_view REVOCATION_WRITE =
    "ValueError: \"SignedRevocation JSON decode: ...\"; \"federation_revocation_rollback: ...\" for a "
    "revocation not later than the stored one; \"federation_signature_invalid: ...\"; "
    "\"federation_invalid_argument: ...\"";
constexpr std::string_view PQC_ATTACH =
    "ValueError: \"federation_conflict: ...\" when the row holds another post-quantum signature; "
    "\"federation_invalid_argument: ...\" for a row that is not there or a signature that does not verify";
constexpr std::string_view BY_ID_REFUSAL =
    "ValueError: \"federation_invalid_argument: ...\" for an id the directory does not take";

constexpr std::string_view ATTESTATION_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ATTESTATION_WRITE, ADMISSION_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view AUTHORITY_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ADMISSION_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view REVOCATION_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, REVOCATION_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view PQC_ATTACH_RAISES =
    python::raises_lines<call::RAISES_TYPE, PQC_ATTACH, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view ATTESTATION_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, BY_ID_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;

// ---- one text argument -------------------------------------------------------------------------

template <class Body>
Outcome one_text(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Body body) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  // Whatever the method names its one parameter.
  auto value = bound->get<&text>(signature.parameters.front().name);
  MORVA_TRY(value);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return body(**engine, std::move(*value));
}

constexpr python::Parameter PUT_ATTESTATION_ARGS[] = {
    {"signed_attestation_json", "str", "", "the signed attestation, JSON object text"}};
constexpr python::Method PUT_ATTESTATION{.class_name = "Engine",
                                         .name = "put_attestation",
                                         .parameters = PUT_ATTESTATION_ARGS,
                                         .returns = "None",
                                         .summary = "Store a signed attestation.",
                                         .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter INSERT_LOCAL_ARGS[] = {
    {"input_json", "str", "", "the self-attestation's fields, JSON object text"}};
constexpr python::Method INSERT_LOCAL{.class_name = "Engine",
                                      .name = "attestation_insert_local",
                                      .parameters = INSERT_LOCAL_ARGS,
                                      .returns = "str",
                                      .summary = "Append a local-tier self-attestation; its id.",
                                      .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter UPSERT_LOCAL_ARGS[] = {
    {"input_json", "str", "", "the self-attestation's fields, JSON object text"}};
constexpr python::Method UPSERT_LOCAL{.class_name = "Engine",
                                      .name = "attestation_upsert_local",
                                      .parameters = UPSERT_LOCAL_ARGS,
                                      .returns = "str",
                                      .summary = "Replace the writer's local row of the dimension; its id.",
                                      .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter INSERT_LOCAL_MANY_ARGS[] = {
    {"inputs_json", "str", "", "the self-attestations' fields, a JSON array of objects"}};
constexpr python::Method INSERT_LOCAL_MANY{.class_name = "Engine",
                                           .name = "attestation_insert_local_many",
                                           .parameters = INSERT_LOCAL_MANY_ARGS,
                                           .returns = "str",
                                           .summary = "Append local rows; a JSON array of their ids.",
                                           .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter UPSERT_LOCAL_MANY_ARGS[] = {
    {"inputs_json", "str", "", "the self-attestations' fields, a JSON array of objects"}};
constexpr python::Method UPSERT_LOCAL_MANY{.class_name = "Engine",
                                           .name = "attestation_upsert_local_many",
                                           .parameters = UPSERT_LOCAL_MANY_ARGS,
                                           .returns = "str",
                                           .summary = "Upsert local rows; a JSON array of their ids.",
                                           .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter PROMOTE_ARGS[] = {
    {"attestation_id", "str", "", "id of this node's local attestation row"}};
constexpr python::Method PROMOTE{
    .class_name = "Engine",
    .name = "attestation_promote",
    .parameters = PROMOTE_ARGS,
    .returns = "bool",
    .summary = "Sign this node's local row and lift it to the federation tier; False when it already is.",
    .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter EMIT_ARGS[] = {
    {"input_json", "str", "", "the attestation's fields, JSON object text"}};
constexpr python::Method EMIT{.class_name = "Engine",
                              .name = "emit_attestation",
                              .parameters = EMIT_ARGS,
                              .returns = "str",
                              .summary = "Emit an attestation signed by the local signer.",
                              .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter EMIT_SELF_ARGS[] = {
    {"input_json", "str", "", "the attestation's fields, JSON object text"}};
constexpr python::Method EMIT_SELF{.class_name = "Engine",
                                   .name = "emit_attestation_self",
                                   .parameters = EMIT_SELF_ARGS,
                                   .returns = "str",
                                   .summary = "Emit an attestation signed by the composed signer.",
                                   .raises_doc = ATTESTATION_WRITE_RAISES};
constexpr python::Parameter LIST_BY_ARGS[] = {{"attesting_key_id", "str", "", "key id of the attester"}};
constexpr python::Method LIST_BY{.class_name = "Engine",
                                 .name = "list_attestations_by",
                                 .parameters = LIST_BY_ARGS,
                                 .returns = "str",
                                 .summary = "The key's federation-tier attestations as JSON.",
                                 .raises_doc = ATTESTATION_READ_RAISES};
constexpr python::Parameter PUT_REVOCATION_ARGS[] = {
    {"signed_revocation_json", "str", "", "the signed revocation, JSON object text"}};
constexpr python::Method PUT_REVOCATION{.class_name = "Engine",
                                        .name = "put_revocation",
                                        .parameters = PUT_REVOCATION_ARGS,
                                        .returns = "None",
                                        .summary = "Store a signed revocation.",
                                        .raises_doc = REVOCATION_WRITE_RAISES};
constexpr python::Parameter DEREGISTER_ARGS[] = {
    {"signed_revocation_json", "str", "", "the signed revocation of the key, JSON object text"}};
constexpr python::Method DEREGISTER{.class_name = "Engine",
                                    .name = "deregister_federation_key",
                                    .parameters = DEREGISTER_ARGS,
                                    .returns = "None",
                                    .summary = "Deregister a key by its signed revocation.",
                                    .raises_doc = REVOCATION_WRITE_RAISES};
constexpr python::Parameter REVOCATIONS_FOR_ARGS[] = {
    {"revoked_key_id", "str", "", "key id whose revocations are wanted"}};
constexpr python::Method REVOCATIONS_FOR{.class_name = "Engine",
                                         .name = "revocations_for",
                                         .parameters = REVOCATIONS_FOR_ARGS,
                                         .returns = "str",
                                         .summary = "The key's revocations as JSON.",
                                         .raises_doc = ATTESTATION_READ_RAISES};
constexpr python::Parameter GRANT_DELEGATION_ARGS[] = {
    {"delegate_key_id", "str", "", "key id of the delegate"},
    {"scopes", "Sequence[str]", "", "the scopes delegated"},
    {"sub_delegation", "bool", "", "True: the delegate may delegate further"}};
constexpr python::Method GRANT_DELEGATION{.class_name = "Engine",
                                          .name = "grant_delegation",
                                          .parameters = GRANT_DELEGATION_ARGS,
                                          .returns = "str",
                                          .summary = "Emit a delegates_to grant.",
                                          .raises_doc = AUTHORITY_WRITE_RAISES};
constexpr python::Parameter STEWARD_BIND_SIG_ARGS[] = {
    {"node_or_agent_key_id", "str", "", "key id of the node or agent bound"},
    {"infra_scopes", "Sequence[str]", "", "the infrastructure scopes granted"}};
constexpr python::Method STEWARD_BIND_SIG{.class_name = "Engine",
                                          .name = "steward_bind",
                                          .parameters = STEWARD_BIND_SIG_ARGS,
                                          .returns = "str",
                                          .summary = "Bind a node or agent key (no sub-delegation).",
                                          .raises_doc = AUTHORITY_WRITE_RAISES};
constexpr python::Parameter REVOKE_DELEGATION_ARGS[] = {
    {"target_attestation_id", "str", "", "id of the delegation attestation withdrawn"},
    {"delegate_key_id", "str", "", "key id of its delegate"}};
constexpr python::Method REVOKE_DELEGATION{.class_name = "Engine",
                                           .name = "revoke_delegation",
                                           .parameters = REVOKE_DELEGATION_ARGS,
                                           .returns = "str",
                                           .summary = "Withdraw a delegation.",
                                           .raises_doc = AUTHORITY_WRITE_RAISES};
constexpr python::Parameter ADD_MODERATOR_SIG_ARGS[] = {
    {"community_id", "str", "", "id of the community"},
    {"moderator_key_id", "str", "", "key id of the moderator appointed"},
    {"duty", "str", "", "the moderation duty given"}};
constexpr python::Method ADD_MODERATOR_SIG{.class_name = "Engine",
                                           .name = "add_moderator",
                                           .parameters = ADD_MODERATOR_SIG_ARGS,
                                           .returns = "str",
                                           .summary = "Appoint a moderator.",
                                           .raises_doc = AUTHORITY_WRITE_RAISES};
constexpr python::Parameter REMOVE_MODERATOR_SIG_ARGS[] = {
    {"community_id", "str", "", "id of the community"},
    {"target_attestation_id", "str", "", "id of the appointment attestation withdrawn"},
    {"moderator_key_id", "str", "", "key id of the moderator"},
    {"duty", "str", "", "the duty of the appointment"}};
constexpr python::Method REMOVE_MODERATOR_SIG{.class_name = "Engine",
                                              .name = "remove_moderator",
                                              .parameters = REMOVE_MODERATOR_SIG_ARGS,
                                              .returns = "str",
                                              .summary = "Withdraw an appointment.",
                                              .raises_doc = AUTHORITY_WRITE_RAISES};
constexpr python::Parameter FILE_MODERATION_SIG_ARGS[] = {
    {"content_sha256", "str", "", "SHA-256 of the reported content, 64 hex digits"},
    {"community_id", "str", "", "id of the community the report is filed in"},
    {"duty", "str", "", "the moderation duty the report is for"},
    {"allegation_type", "str", "", "what the content is alleged to be"}};
constexpr python::Method FILE_MODERATION_SIG{.class_name = "Engine",
                                             .name = "file_moderation",
                                             .parameters = FILE_MODERATION_SIG_ARGS,
                                             .returns = "str",
                                             .summary = "File a moderation report.",
                                             .raises_doc = AUTHORITY_WRITE_RAISES};
constexpr python::Parameter ATTACH_KEY_SIG_ARGS[] = {
    {"key_id", "str", "", "key id of the key row"},
    {"pubkey_ml_dsa_65_base64", "str", "", "the key's ML-DSA-65 public key, base64"},
    {"scrub_signature_pqc", "str", "", "the row's ML-DSA-65 signature, base64"}};
constexpr python::Method ATTACH_KEY_SIG{.class_name = "Engine",
                                        .name = "attach_key_pqc_signature",
                                        .parameters = ATTACH_KEY_SIG_ARGS,
                                        .returns = "None",
                                        .summary = "Complete a key row's ML-DSA-65 half.",
                                        .raises_doc = PQC_ATTACH_RAISES};
constexpr python::Parameter ATTACH_ATTESTATION_SIG_ARGS[] = {
    {"attestation_id", "str", "", "id of the attestation"},
    {"scrub_signature_pqc", "str", "", "its ML-DSA-65 signature, base64"}};
constexpr python::Method ATTACH_ATTESTATION_SIG{.class_name = "Engine",
                                                .name = "attach_attestation_pqc_signature",
                                                .parameters = ATTACH_ATTESTATION_SIG_ARGS,
                                                .returns = "None",
                                                .summary = "Complete an attestation's ML-DSA-65 half.",
                                                .raises_doc = PQC_ATTACH_RAISES};
constexpr python::Parameter ATTACH_REVOCATION_SIG_ARGS[] = {
    {"revocation_id", "str", "", "id of the revocation"},
    {"scrub_signature_pqc", "str", "", "its ML-DSA-65 signature, base64"}};
constexpr python::Method ATTACH_REVOCATION_SIG{.class_name = "Engine",
                                               .name = "attach_revocation_pqc_signature",
                                               .parameters = ATTACH_REVOCATION_SIG_ARGS,
                                               .returns = "None",
                                               .summary = "Complete a revocation's ML-DSA-65 half.",
                                               .raises_doc = PQC_ATTACH_RAISES};

// ---- intake and local writes -------------------------------------------------------------------

Outcome put_attestation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(PUT_ATTESTATION, self, args, nargs, kwnames,
                  [](const PyEngine& engine, std::string json_text) -> Outcome {
                    auto row =
                        decode<records::SignedAttestation>(json_text, "SignedAttestation JSON decode: ");
                    MORVA_TRY(row);
                    return run(engine, [row = std::move(*row)](const engine::EngineHandles& h) mutable {
                      return attest_ops::put_attestation(h, std::move(row));
                    });
                  });
}

template <bool Replace>
Outcome local_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(Replace ? UPSERT_LOCAL : INSERT_LOCAL, self, args, nargs, kwnames,
                  [](const PyEngine& engine, std::string json_text) -> Outcome {
                    auto input = decode<records::LocalAttestationInput>(
                        json_text, "LocalAttestationInput JSON decode: ");
                    MORVA_TRY(input);
                    return run(engine, [input = std::move(*input)](const engine::EngineHandles& h) mutable {
                      return attest_ops::attestation_local_write(h.backend, std::move(input), Replace);
                    });
                  });
}

template <bool Replace>
Outcome local_write_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(Replace ? UPSERT_LOCAL_MANY : INSERT_LOCAL_MANY, self, args, nargs, kwnames,
                  [](const PyEngine& engine, std::string json_text) -> Outcome {
                    auto inputs = decode<std::vector<records::LocalAttestationInput>>(
                        json_text, "Vec<LocalAttestationInput> JSON decode: ");
                    MORVA_TRY(inputs);
                    return run(engine,
                               [inputs = std::move(*inputs)](
                                   const engine::EngineHandles& h) mutable -> call::Result<std::string> {
                                 auto ids = attest_ops::attestation_local_write_many(
                                     h.backend, std::move(inputs), Replace);
                                 MORVA_TRY(ids);
                                 return ids_json(*ids);
                               });
                  });
}

Outcome list_attestations_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(LIST_BY, self, args, nargs, kwnames, [](const PyEngine& engine, std::string key_id) {
    return run(engine, [key_id = std::move(key_id)](const engine::EngineHandles& h) {
      return attest_ops::list_attestations_by(h.backend, key_id);
    });
  });
}

// ---- emission and promotion ----------------------------------------------------------------------

Outcome attestation_promote(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(PROMOTE, self, args, nargs, kwnames, [](const PyEngine& engine, std::string id) {
    return run(engine, [id = std::move(id)](const engine::EngineHandles& h) {
      return attest_ops::attestation_promote(h, id);
    });
  });
}

Outcome emit_attestation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(
      EMIT, self, args, nargs, kwnames, [](const PyEngine& engine, std::string json_text) -> Outcome {
        auto input = decode<records::EmitAttestationInput>(json_text, "EmitAttestationInput JSON decode: ");
        MORVA_TRY(input);
        auto signer = require_signer(engine, EMIT_NO_SIGNER);
        MORVA_TRY(signer);
        return run(engine, [input = std::move(*input), signer = *signer](const engine::EngineHandles& h) {
          return attest_ops::emit_attestation(h.backend, *signer, input);
        });
      });
}

Outcome emit_attestation_self(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(
      EMIT_SELF, self, args, nargs, kwnames, [](const PyEngine& engine, std::string json_text) -> Outcome {
        auto input = decode<records::EmitAttestationInput>(json_text, "EmitAttestationInput JSON decode: ");
        MORVA_TRY(input);
        return run(engine, [input = std::move(*input)](const engine::EngineHandles& h) {
          return attest_ops::emit_attestation_self(h, input);
        });
      });
}

// ---- ceremonies ----------------------------------------------------------------------------------

// Binds the arguments, converts them with `convert`, runs the alive check and the signer check, then
// `body(engine, signer, converted)`.
template <class Convert, class Body>
Outcome ceremony(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Convert convert, Body body) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto converted = convert(*bound);
  MORVA_TRY(converted);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto signer = require_signer(**engine, CEREMONY_NO_SIGNER);
  MORVA_TRY(signer);
  return run(**engine, [signer = *signer, converted = std::move(*converted), &body](
                           const engine::EngineHandles& h) { return body(h.backend, *signer, converted); });
}

// The leading texts, owned (the body runs on the engine's runtime).
std::expected<call::OwnedTexts, python::Failure> owned_texts(const python::Arguments& bound) {
  auto texts = call::Texts::read(bound);
  MORVA_TRY(texts);
  return call::OwnedTexts(*texts);
}

struct GrantArgs {
  std::string delegate;
  std::vector<std::string> scopes;
  bool sub_delegation = false;
};

Outcome grant_delegation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony(
      GRANT_DELEGATION, self, args, nargs, kwnames,
      [](const python::Arguments& b) -> std::expected<GrantArgs, python::Failure> {
        auto delegate = b.get<&text>("delegate_key_id");
        MORVA_TRY(delegate);
        auto scopes = b.get<&python::extract_vec_arg>("scopes");
        MORVA_TRY(scopes);
        auto flag = b.get<&python::extract_bool_arg>("sub_delegation");
        MORVA_TRY(flag);
        return GrantArgs{std::move(*delegate), std::move(*scopes), *flag};
      },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer, const GrantArgs& a) {
        return attest_ops::grant_delegation(backend, signer, a.delegate, a.scopes, a.sub_delegation);
      });
}

Outcome steward_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony(
      STEWARD_BIND_SIG, self, args, nargs, kwnames,
      [](const python::Arguments& b) -> std::expected<GrantArgs, python::Failure> {
        auto delegate = b.get<&text>("node_or_agent_key_id");
        MORVA_TRY(delegate);
        auto scopes = b.get<&python::extract_vec_arg>("infra_scopes");
        MORVA_TRY(scopes);
        return GrantArgs{std::move(*delegate), std::move(*scopes), false};
      },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer, const GrantArgs& a) {
        return attest_ops::steward_bind(backend, signer, a.delegate, a.scopes);
      });
}

Outcome revoke_delegation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony(REVOKE_DELEGATION, self, args, nargs, kwnames, &owned_texts,
                  [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
                     const call::OwnedTexts& t) {
                    return attest_ops::revoke_delegation(backend, signer, t["target_attestation_id"],
                                                         t["delegate_key_id"]);
                  });
}

Outcome add_moderator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony(ADD_MODERATOR_SIG, self, args, nargs, kwnames, &owned_texts,
                  [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
                     const call::OwnedTexts& t) {
                    return attest_ops::add_moderator(backend, signer, t["community_id"],
                                                     t["moderator_key_id"], t["duty"]);
                  });
}

Outcome remove_moderator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony(REMOVE_MODERATOR_SIG, self, args, nargs, kwnames, &owned_texts,
                  [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
                     const call::OwnedTexts& t) {
                    return attest_ops::remove_moderator(backend, signer, t["community_id"],
                                                        t["target_attestation_id"], t["moderator_key_id"],
                                                        t["duty"]);
                  });
}

Outcome file_moderation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony(FILE_MODERATION_SIG, self, args, nargs, kwnames, &owned_texts,
                  [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
                     const call::OwnedTexts& t) {
                    return attest_ops::file_moderation(backend, signer, t["content_sha256"],
                                                       t["community_id"], t["duty"], t["allegation_type"]);
                  });
}

// ---- revocations and completions -----------------------------------------------------------------

Outcome put_revocation_row(const python::Method& signature, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(signature, self, args, nargs, kwnames,
                  [](const PyEngine& engine, std::string json_text) -> Outcome {
                    auto row = decode<records::SignedRevocation>(json_text, "SignedRevocation JSON decode: ");
                    MORVA_TRY(row);
                    return run(engine, [row = std::move(*row)](const engine::EngineHandles& h) mutable {
                      return attest_ops::put_revocation(h, std::move(row));
                    });
                  });
}

Outcome put_revocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return put_revocation_row(PUT_REVOCATION, self, args, nargs, kwnames);
}
Outcome deregister_federation_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return put_revocation_row(DEREGISTER, self, args, nargs, kwnames);
}

Outcome revocations_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_text(REVOCATIONS_FOR, self, args, nargs, kwnames,
                  [](const PyEngine& engine, std::string key_id) {
                    return run(engine, [key_id = std::move(key_id)](const engine::EngineHandles& h) {
                      return attest_ops::revocations_for(h.backend, key_id);
                    });
                  });
}

template <class Body>
Outcome texts_then(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Body body) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto values = owned_texts(*bound);
  MORVA_TRY(values);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine,
             [t = std::move(*values), &body](const engine::EngineHandles& h) { return body(h.backend, t); });
}

Outcome attach_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(ATTACH_KEY_SIG, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto values = owned_texts(*bound);
  MORVA_TRY(values);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine, [t = std::move(*values)](const engine::EngineHandles& h) {
    return engine::keys::attach_key_pqc_signature(h, t["key_id"], t["pubkey_ml_dsa_65_base64"],
                                                  t["scrub_signature_pqc"]);
  });
}
Outcome attach_attestation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return texts_then(ATTACH_ATTESTATION_SIG, self, args, nargs, kwnames,
                    [](const auto& backend, const auto& t) {
                      return attest_ops::attach_attestation_pqc_signature(backend, t["attestation_id"],
                                                                          t["scrub_signature_pqc"]);
                    });
}
Outcome attach_revocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return texts_then(ATTACH_REVOCATION_SIG, self, args, nargs, kwnames,
                    [](const auto& backend, const auto& t) {
                      return attest_ops::attach_revocation_pqc_signature(backend, t["revocation_id"],
                                                                         t["scrub_signature_pqc"]);
                    });
}

}  // namespace

std::vector<PyMethodDef> attestation_methods() {
  std::vector<PyMethodDef> rows = {
      python::fastcall_method<&put_attestation>(PUT_ATTESTATION),
      python::fastcall_method<&local_write<false>>(INSERT_LOCAL),
      python::fastcall_method<&local_write<true>>(UPSERT_LOCAL),
      python::fastcall_method<&local_write_many<false>>(INSERT_LOCAL_MANY),
      python::fastcall_method<&local_write_many<true>>(UPSERT_LOCAL_MANY),
      python::fastcall_method<&attestation_promote>(PROMOTE),
      python::fastcall_method<&emit_attestation>(EMIT),
      python::fastcall_method<&emit_attestation_self>(EMIT_SELF),
      python::fastcall_method<&grant_delegation>(GRANT_DELEGATION),
      python::fastcall_method<&steward_bind>(STEWARD_BIND_SIG),
      python::fastcall_method<&revoke_delegation>(REVOKE_DELEGATION),
      python::fastcall_method<&add_moderator>(ADD_MODERATOR_SIG),
      python::fastcall_method<&remove_moderator>(REMOVE_MODERATOR_SIG),
      python::fastcall_method<&file_moderation>(FILE_MODERATION_SIG),
      python::fastcall_method<&list_attestations_by>(LIST_BY),
      python::fastcall_method<&put_revocation>(PUT_REVOCATION),
      python::fastcall_method<&deregister_federation_key>(DEREGISTER),
      python::fastcall_method<&revocations_for>(REVOCATIONS_FOR),
      python::fastcall_method<&attach_key>(ATTACH_KEY_SIG),
      python::fastcall_method<&attach_attestation>(ATTACH_ATTESTATION_SIG),
      python::fastcall_method<&attach_revocation>(ATTACH_REVOCATION_SIG),
  };
  std::vector<PyMethodDef> more = attestation_org_methods();
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace morva::persist::ffi
