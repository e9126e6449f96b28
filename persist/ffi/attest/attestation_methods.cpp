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
using call::bind;
using call::decode;
using call::run;
using call::text;
using python::Outcome;
using python::Signature;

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

// ---- one text argument -------------------------------------------------------------------------

template <class Body>
Outcome one_text(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Body body) {
  auto bound = bind<1>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto value = text((*bound)[0], signature.parameters[0]);
  MORVA_TRY(value);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return body(**engine, std::move(*value));
}

#define MORVA_PARAMS(name, ...) constexpr std::string_view name[] = {__VA_ARGS__}

MORVA_PARAMS(SIGNED_ATTESTATION, "signed_attestation_json");
MORVA_PARAMS(INPUT_JSON, "input_json");
MORVA_PARAMS(INPUTS_JSON, "inputs_json");
MORVA_PARAMS(ATTESTATION_ID, "attestation_id");
MORVA_PARAMS(ATTESTING_KEY_ID, "attesting_key_id");
MORVA_PARAMS(SIGNED_REVOCATION, "signed_revocation_json");
MORVA_PARAMS(REVOKED_KEY_ID, "revoked_key_id");
MORVA_PARAMS(GRANT, "delegate_key_id", "scopes", "sub_delegation");
MORVA_PARAMS(STEWARD_BIND, "node_or_agent_key_id", "infra_scopes");
MORVA_PARAMS(REVOKE, "target_attestation_id", "delegate_key_id");
MORVA_PARAMS(ADD_MODERATOR, "community_id", "moderator_key_id", "duty");
MORVA_PARAMS(REMOVE_MODERATOR, "community_id", "target_attestation_id", "moderator_key_id", "duty");
MORVA_PARAMS(FILE_MODERATION, "content_sha256", "community_id", "duty", "allegation_type");
MORVA_PARAMS(ATTACH_KEY, "key_id", "pubkey_ml_dsa_65_base64", "scrub_signature_pqc");
MORVA_PARAMS(ATTACH_ATTESTATION, "attestation_id", "scrub_signature_pqc");
MORVA_PARAMS(ATTACH_REVOCATION, "revocation_id", "scrub_signature_pqc");

#undef MORVA_PARAMS

constexpr Signature PUT_ATTESTATION{"Engine", "put_attestation", SIGNED_ATTESTATION, 1};
constexpr Signature INSERT_LOCAL{"Engine", "attestation_insert_local", INPUT_JSON, 1};
constexpr Signature UPSERT_LOCAL{"Engine", "attestation_upsert_local", INPUT_JSON, 1};
constexpr Signature INSERT_LOCAL_MANY{"Engine", "attestation_insert_local_many", INPUTS_JSON, 1};
constexpr Signature UPSERT_LOCAL_MANY{"Engine", "attestation_upsert_local_many", INPUTS_JSON, 1};
constexpr Signature PROMOTE{"Engine", "attestation_promote", ATTESTATION_ID, 1};
constexpr Signature EMIT{"Engine", "emit_attestation", INPUT_JSON, 1};
constexpr Signature EMIT_SELF{"Engine", "emit_attestation_self", INPUT_JSON, 1};
constexpr Signature LIST_BY{"Engine", "list_attestations_by", ATTESTING_KEY_ID, 1};
constexpr Signature PUT_REVOCATION{"Engine", "put_revocation", SIGNED_REVOCATION, 1};
constexpr Signature DEREGISTER{"Engine", "deregister_federation_key", SIGNED_REVOCATION, 1};
constexpr Signature REVOCATIONS_FOR{"Engine", "revocations_for", REVOKED_KEY_ID, 1};
constexpr Signature GRANT_DELEGATION{"Engine", "grant_delegation", GRANT, 3};
constexpr Signature STEWARD_BIND_SIG{"Engine", "steward_bind", STEWARD_BIND, 2};
constexpr Signature REVOKE_DELEGATION{"Engine", "revoke_delegation", REVOKE, 2};
constexpr Signature ADD_MODERATOR_SIG{"Engine", "add_moderator", ADD_MODERATOR, 3};
constexpr Signature REMOVE_MODERATOR_SIG{"Engine", "remove_moderator", REMOVE_MODERATOR, 4};
constexpr Signature FILE_MODERATION_SIG{"Engine", "file_moderation", FILE_MODERATION, 4};
constexpr Signature ATTACH_KEY_SIG{"Engine", "attach_key_pqc_signature", ATTACH_KEY, 3};
constexpr Signature ATTACH_ATTESTATION_SIG{"Engine", "attach_attestation_pqc_signature", ATTACH_ATTESTATION,
                                           2};
constexpr Signature ATTACH_REVOCATION_SIG{"Engine", "attach_revocation_pqc_signature", ATTACH_REVOCATION, 2};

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
      return attest_ops::list_attestations_by_json(h.backend, key_id);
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

// Binds N arguments, converts them with `convert`, runs the alive check and the signer check, then
// `body(engine, signer, converted)`.
template <std::size_t N, class Convert, class Body>
Outcome ceremony(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Convert convert, Body body) {
  auto bound = bind<N>(signature, args, nargs, kwnames);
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

template <std::size_t N>
std::expected<std::array<std::string, N>, python::Failure> texts(const std::array<PyObject*, N>& bound,
                                                                 std::span<const std::string_view> names) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = text(bound[i], names[i]);
    MORVA_TRY(value);
    out[i] = std::move(*value);
  }
  return out;
}

struct GrantArgs {
  std::string delegate;
  std::vector<std::string> scopes;
  bool sub_delegation = false;
};

Outcome grant_delegation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony<3>(
      GRANT_DELEGATION, self, args, nargs, kwnames,
      [](const std::array<PyObject*, 3>& b) -> std::expected<GrantArgs, python::Failure> {
        auto delegate = text(b[0], GRANT[0]);
        MORVA_TRY(delegate);
        auto scopes = python::extract_vec_arg(b[1], GRANT[1]);
        MORVA_TRY(scopes);
        auto flag = python::extract_bool_arg(b[2], GRANT[2]);
        MORVA_TRY(flag);
        return GrantArgs{std::move(*delegate), std::move(*scopes), *flag};
      },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer, const GrantArgs& a) {
        return attest_ops::grant_delegation(backend, signer, a.delegate, a.scopes, a.sub_delegation);
      });
}

Outcome steward_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony<2>(
      STEWARD_BIND_SIG, self, args, nargs, kwnames,
      [](const std::array<PyObject*, 2>& b) -> std::expected<GrantArgs, python::Failure> {
        auto delegate = text(b[0], STEWARD_BIND[0]);
        MORVA_TRY(delegate);
        auto scopes = python::extract_vec_arg(b[1], STEWARD_BIND[1]);
        MORVA_TRY(scopes);
        return GrantArgs{std::move(*delegate), std::move(*scopes), false};
      },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer, const GrantArgs& a) {
        return attest_ops::steward_bind(backend, signer, a.delegate, a.scopes);
      });
}

Outcome revoke_delegation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony<2>(
      REVOKE_DELEGATION, self, args, nargs, kwnames, [](const auto& b) { return texts<2>(b, REVOKE); },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
         const std::array<std::string, 2>& t) {
        return attest_ops::revoke_delegation(backend, signer, t[0], t[1]);
      });
}

Outcome add_moderator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony<3>(
      ADD_MODERATOR_SIG, self, args, nargs, kwnames, [](const auto& b) { return texts<3>(b, ADD_MODERATOR); },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
         const std::array<std::string, 3>& t) {
        return attest_ops::add_moderator(backend, signer, t[0], t[1], t[2]);
      });
}

Outcome remove_moderator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony<4>(
      REMOVE_MODERATOR_SIG, self, args, nargs, kwnames,
      [](const auto& b) { return texts<4>(b, REMOVE_MODERATOR); },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
         const std::array<std::string, 4>& t) {
        return attest_ops::remove_moderator(backend, signer, t[0], t[1], t[2], t[3]);
      });
}

Outcome file_moderation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ceremony<4>(
      FILE_MODERATION_SIG, self, args, nargs, kwnames,
      [](const auto& b) { return texts<4>(b, FILE_MODERATION); },
      [](const engine::BackendDispatch& backend, const store::LocalSigner& signer,
         const std::array<std::string, 4>& t) {
        return attest_ops::file_moderation(backend, signer, t[0], t[1], t[2], t[3]);
      });
}

// ---- revocations and completions -----------------------------------------------------------------

Outcome put_revocation_row(const Signature& signature, PyObject* self, PyObject* const* args,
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
                      return attest_ops::revocations_for_json(h.backend, key_id);
                    });
                  });
}

template <std::size_t N, class Body>
Outcome texts_then(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Body body) {
  auto bound = bind<N>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto values = texts<N>(*bound, signature.parameters);
  MORVA_TRY(values);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine,
             [t = std::move(*values), &body](const engine::EngineHandles& h) { return body(h.backend, t); });
}

Outcome attach_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(ATTACH_KEY_SIG, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto values = texts<3>(*bound, ATTACH_KEY_SIG.parameters);
  MORVA_TRY(values);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine, [t = std::move(*values)](const engine::EngineHandles& h) {
    return engine::keys::attach_key_pqc_signature(h, t[0], t[1], t[2]);
  });
}
Outcome attach_attestation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return texts_then<2>(ATTACH_ATTESTATION_SIG, self, args, nargs, kwnames,
                       [](const auto& backend, const auto& t) {
                         return attest_ops::attach_attestation_pqc_signature(backend, t[0], t[1]);
                       });
}
Outcome attach_revocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return texts_then<2>(ATTACH_REVOCATION_SIG, self, args, nargs, kwnames,
                       [](const auto& backend, const auto& t) {
                         return attest_ops::attach_revocation_pqc_signature(backend, t[0], t[1]);
                       });
}

}  // namespace

std::vector<PyMethodDef> attestation_methods() {
  std::vector<PyMethodDef> rows = {
      python::fastcall_method<&put_attestation>(
          "put_attestation",
          "put_attestation($self, signed_attestation_json)\n--\n\nStore a signed attestation."),
      python::fastcall_method<&local_write<false>>(
          "attestation_insert_local",
          "attestation_insert_local($self, input_json)\n--\n\nAppend a local-tier self-attestation; its id."),
      python::fastcall_method<&local_write<true>>(
          "attestation_upsert_local",
          "attestation_upsert_local($self, input_json)\n--\n\nReplace the writer's local row of the "
          "dimension; its id."),
      python::fastcall_method<&local_write_many<false>>(
          "attestation_insert_local_many",
          "attestation_insert_local_many($self, inputs_json)\n--\n\nAppend local rows; a JSON array of their "
          "ids."),
      python::fastcall_method<&local_write_many<true>>(
          "attestation_upsert_local_many",
          "attestation_upsert_local_many($self, inputs_json)\n--\n\nUpsert local rows; a JSON array of their "
          "ids."),
      python::fastcall_method<&attestation_promote>("attestation_promote",
                                                    "attestation_promote($self, attestation_id)\n--\n\nSign "
                                                    "this node's local row and lift it to the federation "
                                                    "tier; False when it already is."),
      python::fastcall_method<&emit_attestation>(
          "emit_attestation",
          "emit_attestation($self, input_json)\n--\n\nEmit an attestation signed by the local signer."),
      python::fastcall_method<&emit_attestation_self>("emit_attestation_self",
                                                      "emit_attestation_self($self, input_json)\n--\n\nEmit "
                                                      "an attestation signed by the composed signer."),
      python::fastcall_method<&grant_delegation>("grant_delegation",
                                                 "grant_delegation($self, delegate_key_id, scopes, "
                                                 "sub_delegation)\n--\n\nEmit a delegates_to grant."),
      python::fastcall_method<&steward_bind>(
          "steward_bind",
          "steward_bind($self, node_or_agent_key_id, infra_scopes)\n--\n\nBind a node or agent key (no "
          "sub-delegation)."),
      python::fastcall_method<&revoke_delegation>(
          "revoke_delegation",
          "revoke_delegation($self, target_attestation_id, delegate_key_id)\n--\n\nWithdraw a delegation."),
      python::fastcall_method<&add_moderator>(
          "add_moderator",
          "add_moderator($self, community_id, moderator_key_id, duty)\n--\n\nAppoint a moderator."),
      python::fastcall_method<&remove_moderator>(
          "remove_moderator",
          "remove_moderator($self, community_id, target_attestation_id, moderator_key_id, "
          "duty)\n--\n\nWithdraw an "
          "appointment."),
      python::fastcall_method<&file_moderation>("file_moderation",
                                                "file_moderation($self, content_sha256, community_id, duty, "
                                                "allegation_type)\n--\n\nFile a moderation "
                                                "report."),
      python::fastcall_method<&list_attestations_by>(
          "list_attestations_by",
          "list_attestations_by($self, attesting_key_id)\n--\n\nThe key's federation-tier attestations as "
          "JSON."),
      python::fastcall_method<&put_revocation>(
          "put_revocation",
          "put_revocation($self, signed_revocation_json)\n--\n\nStore a signed revocation."),
      python::fastcall_method<&deregister_federation_key>(
          "deregister_federation_key",
          "deregister_federation_key($self, signed_revocation_json)\n--\n\nDeregister a key by its signed "
          "revocation."),
      python::fastcall_method<&revocations_for>(
          "revocations_for", "revocations_for($self, revoked_key_id)\n--\n\nThe key's revocations as JSON."),
      python::fastcall_method<&attach_key>("attach_key_pqc_signature",
                                           "attach_key_pqc_signature($self, key_id, pubkey_ml_dsa_65_base64, "
                                           "scrub_signature_pqc)\n--\n\nComplete a "
                                           "key row's ML-DSA-65 half."),
      python::fastcall_method<&attach_attestation>(
          "attach_attestation_pqc_signature",
          "attach_attestation_pqc_signature($self, attestation_id, scrub_signature_pqc)\n--\n\nComplete an "
          "attestation's ML-DSA-65 half."),
      python::fastcall_method<&attach_revocation>("attach_revocation_pqc_signature",
                                                  "attach_revocation_pqc_signature($self, revocation_id, "
                                                  "scrub_signature_pqc)\n--\n\nComplete a revocation's "
                                                  "ML-DSA-65 half."),
  };
  std::vector<PyMethodDef> more = attestation_org_methods();
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace morva::persist::ffi
