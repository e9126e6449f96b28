// The `Engine` methods on attestations, delegations, moderation, revocations and post-quantum
// completions. Each binds its arguments, runs the alive check, decodes, and runs its body of
// persist/engine/attest through the blocking bridge; federation errors become the exceptions of
// federation_error_to_py (the kind token as the message).
#include "base/json/json.hpp"
#include "base/python/declare.hpp"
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
using python::Outcome;

// Refusal text of emit_attestation, handed to require_signer. It names the two constructor
// arguments that give the engine a post-quantum half, so the caller can act on it without reading
// a log.
constexpr std::string_view EMIT_NO_SIGNER =
    "emit_attestation requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";
// One text for the six methods that go through ceremony, which is why it says "this emit ceremony"
// and gives no method name.
constexpr std::string_view CEREMONY_NO_SIGNER =
    "this emit ceremony requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
    "local_pqc_key_path)";

// The engine's local signer with its post-quantum half, or ValueError `message`: a signer without
// that half is a configuration fault, never a backend failure.
std::expected<std::shared_ptr<const store::LocalSigner>, python::Failure> require_signer(
    const PyEngine& engine, std::string_view message) {
  // The null test must come first: has_pqc is called through the pointer, and || stops before it
  // when the engine has no local signer. Both cases, no signer and a signer without the
  // post-quantum half, end in the same refusal, with `message` as its text and
  // local_signer_pqc_not_configured as the second argument.
  if (engine.handles.local_signer == nullptr || !engine.handles.local_signer->has_pqc())
    return python::fail(call::refused_text(std::string(message), "local_signer_pqc_not_configured"));
  // Returns a copy of the shared_ptr, so the caller owns a share of the signer. The lambdas below
  // capture that share and keep the signer alive until their body is done.
  return engine.handles.local_signer;
}

// Keeps the order of the ids: {"a1", "b2"} becomes ["a1","b2"], and an empty vector becomes []. It
// touches no Python object, so local_write_many can call it inside the body it hands to run.
std::string ids_json(const std::vector<std::string>& ids) {
  // Filled as an array first and written once, so quoting and escaping of the ids are left to the
  // JSON writer.
  json::Array array;
  for (const std::string& id : ids) array.emplace_back(id);
  // The array is moved into the value, not copied; it is not used again after this.
  return json::write_compact(json::Value(std::move(array)));
}

// ---- what the methods of this file raise ----

constexpr std::string_view ATTESTATION_WRITE =
    "ValueError: \"SignedAttestation JSON decode: ...\", \"LocalAttestationInput JSON decode: ...\", "
    "\"EmitAttestationInput JSON decode: ...\" for a record that does not read";
// Documentation text: it lists the tokens a caller may meet and decides nothing. The exception
// itself is made from the federation error, so a new kind of refusal has to be added here by hand
// to be documented.
constexpr std::string_view ADMISSION_REFUSAL =
    "ValueError: an admission refusal, \"federation_<kind>\": federation_signature_invalid, "
    "federation_conflict, federation_invalid_argument, federation_clock_skew_violation, "
    "federation_dimension_rejected, federation_reserved_prefix_emitter_mismatch, "
    "federation_capacity_self_emission_rejected, federation_node_agency_forbidden, "
    "federation_delegated_scope_unauthorized, federation_withdraws_not_admitted, "
    "federation_user_target_steward_binding_forbidden, federation_trust_below_threshold";
// Shared by put_revocation and deregister_federation_key. Both run put_revocation_row, so they
// refuse the same things with the same decode prefix.
constexpr std::string_view REVOCATION_WRITE =
    "ValueError: \"SignedRevocation JSON decode: ...\"; \"federation_revocation_rollback\" for a "
    "revocation not later than the stored one; \"federation_signature_invalid\"; "
    "\"federation_invalid_argument\"";
// Shared by the three attach methods, for key, attestation and revocation rows. A missing row and
// a signature that does not verify give the same token, so a caller cannot tell them apart by the
// token.
constexpr std::string_view PQC_ATTACH =
    "ValueError: \"federation_conflict\" when the row holds another post-quantum signature; "
    "\"federation_invalid_argument\" for a row that is not there or a signature that does not verify";
// For the two listings of this file that take a key id, list_attestations_by and revocations_for.
constexpr std::string_view BY_ID_REFUSAL =
    "ValueError: \"federation_invalid_argument\" for an id the directory does not take";

// The doubled word in the token is intended: tokens are "federation_" plus the kind, and here the
// kind is itself federation_tier_unverified. Shortening it would document a token that is not
// raised.
constexpr std::string_view TIER_REFUSAL =
    "ValueError: \"federation_federation_tier_unverified\" for a federation-tier attestation without a "
    "valid hybrid Ed25519 + ML-DSA-65 signature by its attester's registered key";
// The members an emission reads; the engine dates and names what it emits.
constexpr std::string_view EMIT_INPUT_FIELDS =
    "the attestation's fields, JSON object text: attestation_type (str) and attestation_envelope (the "
    "statement, a JSON value, without asserted_at or attestation_id) required; attested_key_id (str or "
    "null: the emitting key), subject_key_ids (canonical key ids, default []), cohort_scope (default "
    "\"federation\"), expires_at (RFC 3339 or null), weight (a number or null: 1.0). Any other member is "
    "refused invalid_argument, naming it";
// Part of the emit methods' documentation, next to EMIT_INPUT_FIELDS, which lists the members that
// are read. A change in what EmitAttestationInput reads has to be carried into both texts.
constexpr std::string_view UNKNOWN_MEMBER =
    "morva_persist.Refused (ValueError): \"invalid_argument\" for a member the argument does not read "
    "(\"... unknown field `<name>`, expected one of ...\")";
// The pieces are passed as template arguments and joined at compile time. They therefore have to
// be named constants with static storage declared above this point; a string literal cannot be
// written in their place. This list serves the local writes and attestation_promote.
constexpr std::string_view ATTESTATION_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ATTESTATION_WRITE, ADMISSION_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// The longest list: emission reads caller JSON, refuses unknown members, passes admission and also
// has the tier refusal. Used by emit_attestation and emit_attestation_self alike.
constexpr std::string_view EMIT_RAISES =
    python::raises_lines<call::RAISES_TYPE, UNKNOWN_MEMBER, ATTESTATION_WRITE, ADMISSION_REFUSAL,
                         TIER_REFUSAL, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// The list of the local writes plus TIER_REFUSAL, since put_attestation takes a record that
// arrives already signed and may be of the federation tier.
constexpr std::string_view PUT_ATTESTATION_RAISES =
    python::raises_lines<call::RAISES_TYPE, ATTESTATION_WRITE, ADMISSION_REFUSAL, TIER_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// No decode line here: the six ceremonies take plain texts, lists and a bool, and have no JSON
// argument that could fail to read.
constexpr std::string_view AUTHORITY_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ADMISSION_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// Leaves out ADMISSION_REFUSAL, because REVOCATION_WRITE already names the tokens of this path,
// with the rollback refusal that attestations do not have.
constexpr std::string_view REVOCATION_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, REVOCATION_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// No decode line: the attach methods take ids and base64 texts as plain arguments.
constexpr std::string_view PQC_ATTACH_RAISES =
    python::raises_lines<call::RAISES_TYPE, PQC_ATTACH, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// Reads raise no admission refusal, so beside the common type, backend and state lines there is
// just the refusal of an id.
constexpr std::string_view ATTESTATION_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, BY_ID_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;

// A signature is tied to its C++ function in attestation_methods below. The arguments must match
// that function's parameters after the engine in number, order and kind: python::Str goes with
// std::string_view, python::Text with std::string. Here one Str meets the single json_text of
// put_attestation.
constexpr python::Signature PUT_ATTESTATION{
    python::Method{.class_name = "Engine",
                   .name = "put_attestation",
                   .returns = "None",
                   .summary = "Store a signed attestation.",
                   .raises_doc = PUT_ATTESTATION_RAISES},
    python::arg<python::Str>("signed_attestation_json", "the signed attestation, JSON object text")};

// Bound to local_write<false>, so a second call with the same dimension appends another row where
// attestation_upsert_local would replace the first.
constexpr python::Signature INSERT_LOCAL{
    python::Method{.class_name = "Engine",
                   .name = "attestation_insert_local",
                   .returns = "str",
                   .summary = "Append a local-tier self-attestation; its id.",
                   .raises_doc = ATTESTATION_WRITE_RAISES},
    python::arg<python::Str>("input_json", "the self-attestation's fields, JSON object text")};

// Bound to local_write<true>. It shares its argument and its refusals with
// attestation_insert_local; the template flag is the whole difference on this side.
constexpr python::Signature UPSERT_LOCAL{
    python::Method{.class_name = "Engine",
                   .name = "attestation_upsert_local",
                   .returns = "str",
                   .summary = "Replace the writer's local row of the dimension; its id.",
                   .raises_doc = ATTESTATION_WRITE_RAISES},
    python::arg<python::Str>("input_json", "the self-attestation's fields, JSON object text")};

// The argument is an array even for one row, for example [{...}], and the answer is then an array
// with one id. A bare object belongs to attestation_insert_local.
constexpr python::Signature INSERT_LOCAL_MANY{
    python::Method{.class_name = "Engine",
                   .name = "attestation_insert_local_many",
                   .returns = "str",
                   .summary = "Append local rows; a JSON array of their ids.",
                   .raises_doc = ATTESTATION_WRITE_RAISES},
    python::arg<python::Str>("inputs_json", "the self-attestations' fields, a JSON array of objects")};

// The replacing form of the array write, bound to local_write_many<true>. The JSON array of ids
// comes from ids_json, as for the appending form.
constexpr python::Signature UPSERT_LOCAL_MANY{
    python::Method{.class_name = "Engine",
                   .name = "attestation_upsert_local_many",
                   .returns = "str",
                   .summary = "Upsert local rows; a JSON array of their ids.",
                   .raises_doc = ATTESTATION_WRITE_RAISES},
    python::arg<python::Str>("inputs_json", "the self-attestations' fields, a JSON array of objects")};

// False is a normal answer and not an error, so a caller may promote the same id twice: the first
// call lifts the row and returns True, the next returns False.
constexpr python::Signature PROMOTE{
    python::Method{
        .class_name = "Engine",
        .name = "attestation_promote",
        .returns = "bool",
        .summary = "Sign this node's local row and lift it to the federation tier; False when it already is.",
        .raises_doc = ATTESTATION_WRITE_RAISES},
    python::arg<python::Text>("attestation_id", "id of this node's local attestation row")};

// Emission through the engine's local signer, checked by require_signer before anything runs. A
// caller without a configured post-quantum half gets EMIT_NO_SIGNER as the refusal.
constexpr python::Signature EMIT{python::Method{.class_name = "Engine",
                                                .name = "emit_attestation",
                                                .returns = "str",
                                                .summary = "Emit an attestation signed by the local signer.",
                                                .raises_doc = EMIT_RAISES},
                                 python::arg<python::Str>("input_json", EMIT_INPUT_FIELDS)};

// Takes the same fields as emit_attestation, so one text documents both. The methods differ in
// where the signer comes from: this one has no local signer check and hands the engine's handles
// on.
constexpr python::Signature EMIT_SELF{
    python::Method{.class_name = "Engine",
                   .name = "emit_attestation_self",
                   .returns = "str",
                   .summary = "Emit an attestation signed by the composed signer.",
                   .raises_doc = EMIT_RAISES},
    python::arg<python::Str>("input_json", EMIT_INPUT_FIELDS)};

// The id is that of the key that made the attestations, not the key they are about; the local tier
// is left out of the answer.
constexpr python::Signature LIST_BY{
    python::Method{.class_name = "Engine",
                   .name = "list_attestations_by",
                   .returns = "str",
                   .summary = "The key's federation-tier attestations as JSON.",
                   .raises_doc = ATTESTATION_READ_RAISES},
    python::arg<python::Text>("attesting_key_id", "key id of the attester")};

// Paired with put_revocation_row, the same function that serves deregister_federation_key. A
// change to that function changes both Python methods.
constexpr python::Signature PUT_REVOCATION{
    python::Method{.class_name = "Engine",
                   .name = "put_revocation",
                   .returns = "None",
                   .summary = "Store a signed revocation.",
                   .raises_doc = REVOCATION_WRITE_RAISES},
    python::arg<python::Str>("signed_revocation_json", "the signed revocation, JSON object text")};

// A second Python name for storing a signed revocation. It has a signature of its own for the help
// text, while the work is that of put_revocation.
constexpr python::Signature DEREGISTER{
    python::Method{.class_name = "Engine",
                   .name = "deregister_federation_key",
                   .returns = "None",
                   .summary = "Deregister a key by its signed revocation.",
                   .raises_doc = REVOCATION_WRITE_RAISES},
    python::arg<python::Str>("signed_revocation_json", "the signed revocation of the key, JSON object text")};

// Looks up by the key that was revoked, not by the key that signed the revocation.
constexpr python::Signature REVOCATIONS_FOR{
    python::Method{.class_name = "Engine",
                   .name = "revocations_for",
                   .returns = "str",
                   .summary = "The key's revocations as JSON.",
                   .raises_doc = ATTESTATION_READ_RAISES},
    python::arg<python::Text>("revoked_key_id", "key id whose revocations are wanted")};

// The three argument kinds differ (Text, StrList, Bool), so a change of their order against
// grant_delegation would not go unnoticed as it would among several Text arguments.
constexpr python::Signature GRANT_DELEGATION{
    python::Method{.class_name = "Engine",
                   .name = "grant_delegation",
                   .returns = "str",
                   .summary = "Emit a delegates_to grant.",
                   .raises_doc = AUTHORITY_WRITE_RAISES},
    python::arg<python::Text>("delegate_key_id", "key id of the delegate"),
    python::arg<python::StrList>("scopes", "the scopes delegated"),
    python::arg<python::Bool>("sub_delegation", "True: the delegate may delegate further")};

// There is no sub_delegation argument, since this binding does not offer further delegation; a
// caller who needs it uses grant_delegation.
constexpr python::Signature STEWARD_BIND_SIG{
    python::Method{.class_name = "Engine",
                   .name = "steward_bind",
                   .returns = "str",
                   .summary = "Bind a node or agent key (no sub-delegation).",
                   .raises_doc = AUTHORITY_WRITE_RAISES},
    python::arg<python::Text>("node_or_agent_key_id", "key id of the node or agent bound"),
    python::arg<python::StrList>("infra_scopes", "the infrastructure scopes granted")};

// Wants the delegate beside the attestation id, and both are Text. The order here, target first
// and delegate second, is the order of the C++ parameters; a swap on one side would still compile.
constexpr python::Signature REVOKE_DELEGATION{
    python::Method{.class_name = "Engine",
                   .name = "revoke_delegation",
                   .returns = "str",
                   .summary = "Withdraw a delegation.",
                   .raises_doc = AUTHORITY_WRITE_RAISES},
    python::arg<python::Text>("target_attestation_id", "id of the delegation attestation withdrawn"),
    python::arg<python::Text>("delegate_key_id", "key id of its delegate")};

// Three Text arguments in a row: community, moderator, duty. Their kinds are equal, so nothing but
// this order ties a Python argument to the right C++ parameter of add_moderator.
constexpr python::Signature ADD_MODERATOR_SIG{
    python::Method{.class_name = "Engine",
                   .name = "add_moderator",
                   .returns = "str",
                   .summary = "Appoint a moderator.",
                   .raises_doc = AUTHORITY_WRITE_RAISES},
    python::arg<python::Text>("community_id", "id of the community"),
    python::arg<python::Text>("moderator_key_id", "key id of the moderator appointed"),
    python::arg<python::Text>("duty", "the moderation duty given")};

// The target attestation stands second, between community and moderator, unlike add_moderator,
// which has the moderator there. Positional callers and the C++ function both depend on that
// order.
constexpr python::Signature REMOVE_MODERATOR_SIG{
    python::Method{.class_name = "Engine",
                   .name = "remove_moderator",
                   .returns = "str",
                   .summary = "Withdraw an appointment.",
                   .raises_doc = AUTHORITY_WRITE_RAISES},
    python::arg<python::Text>("community_id", "id of the community"),
    python::arg<python::Text>("target_attestation_id", "id of the appointment attestation withdrawn"),
    python::arg<python::Text>("moderator_key_id", "key id of the moderator"),
    python::arg<python::Text>("duty", "the duty of the appointment")};

// The content is named by its hash in text form, 64 hex digits for the 32 bytes of a SHA-256, and
// not as Python bytes like the identity hash of the blackhole methods.
constexpr python::Signature FILE_MODERATION_SIG{
    python::Method{.class_name = "Engine",
                   .name = "file_moderation",
                   .returns = "str",
                   .summary = "File a moderation report.",
                   .raises_doc = AUTHORITY_WRITE_RAISES},
    python::arg<python::Text>("content_sha256", "SHA-256 of the reported content, 64 hex digits"),
    python::arg<python::Text>("community_id", "id of the community the report is filed in"),
    python::arg<python::Text>("duty", "the moderation duty the report is for"),
    python::arg<python::Text>("allegation_type", "what the content is alleged to be")};

// Takes the public key as well as the signature, unlike the two attach methods below, because the
// row being completed is the key's own row.
constexpr python::Signature ATTACH_KEY_SIG{
    python::Method{.class_name = "Engine",
                   .name = "attach_key_pqc_signature",
                   .returns = "None",
                   .summary = "Complete a key row's ML-DSA-65 half.",
                   .raises_doc = PQC_ATTACH_RAISES},
    python::arg<python::Text>("key_id", "key id of the key row"),
    python::arg<python::Text>("pubkey_ml_dsa_65_base64", "the key's ML-DSA-65 public key, base64"),
    python::arg<python::Text>("scrub_signature_pqc", "the row's ML-DSA-65 signature, base64")};

// No public key argument: just the attestation's id and the missing signature.
constexpr python::Signature ATTACH_ATTESTATION_SIG{
    python::Method{.class_name = "Engine",
                   .name = "attach_attestation_pqc_signature",
                   .returns = "None",
                   .summary = "Complete an attestation's ML-DSA-65 half.",
                   .raises_doc = PQC_ATTACH_RAISES},
    python::arg<python::Text>("attestation_id", "id of the attestation"),
    python::arg<python::Text>("scrub_signature_pqc", "its ML-DSA-65 signature, base64")};

// The same shape as the attestation form. The two share the second argument's name, so the method
// name alone says which kind of row the id belongs to.
constexpr python::Signature ATTACH_REVOCATION_SIG{
    python::Method{.class_name = "Engine",
                   .name = "attach_revocation_pqc_signature",
                   .returns = "None",
                   .summary = "Complete a revocation's ML-DSA-65 half.",
                   .raises_doc = PQC_ATTACH_RAISES},
    python::arg<python::Text>("revocation_id", "id of the revocation"),
    python::arg<python::Text>("scrub_signature_pqc", "its ML-DSA-65 signature, base64")};

// ---- intake and local writes -------------------------------------------------------------------

Outcome put_attestation(const PyEngine& engine, std::string_view json_text) {
  // Decoding comes before run, so a record that does not read is refused without any work on the
  // engine. It also turns the borrowed json_text into an owned row, and the lambda does not have
  // to capture the view.
  auto row = decode<records::SignedAttestation>(json_text, "SignedAttestation JSON decode: ");
  // Returns the decode failure to Python. The *row below may be used only after this line.
  MORVA_TRY(row);
  // The lambda is mutable because it moves its captured row onward; without it the capture would
  // be const and std::move would not move. The body can therefore run just once: a second call
  // would find the row emptied.
  return run(engine, [row = std::move(*row)](const engine::EngineHandles& h) mutable {
    // Passes the whole set of handles, where the local writes pass h.backend alone.
    return attest_ops::put_attestation(h, std::move(row));
  });
}

// Replace is a template argument, not a parameter, so that each value gives a function of its own
// that python::def can bind: false for attestation_insert_local, true for
// attestation_upsert_local.
template <bool Replace>
Outcome local_write(const PyEngine& engine, std::string_view json_text) {
  // The prefix names the record type, so the ValueError tells the caller which JSON argument
  // failed and why.
  auto input = decode<records::LocalAttestationInput>(json_text, "LocalAttestationInput JSON decode: ");
  MORVA_TRY(input);
  // Owns the decoded input and moves it into the write, hence mutable and meant for one run.
  return run(engine, [input = std::move(*input)](const engine::EngineHandles& h) mutable {
    // Replace is a compile-time constant and needs no capture: false appends, true replaces the
    // writer's row of the dimension.
    return attest_ops::attestation_local_write(h.backend, std::move(input), Replace);
  });
}

// The array counterpart of local_write, with the same meaning of Replace. It differs in its
// result: a list of ids has to become one JSON text before it can be handed to Python.
template <bool Replace>
Outcome local_write_many(const PyEngine& engine, std::string_view json_text) {
  // The whole array is decoded in one step before run. If one of three elements does not read, the
  // call is refused here and the other two are not written either.
  auto inputs = decode<std::vector<records::LocalAttestationInput>>(
      json_text, "Vec<LocalAttestationInput> JSON decode: ");
  MORVA_TRY(inputs);
  // The return type is written out because the body leaves in two ways: MORVA_TRY returns a
  // failure and the last line returns a std::string. Type deduction for a lambda needs one type,
  // so without it this would not compile.
  return run(
      engine,
      [inputs = std::move(*inputs)](const engine::EngineHandles& h) mutable -> call::Result<std::string> {
        // One call for the whole batch, not a loop over attestation_local_write, so how the rows
        // are written together stays with the operation.
        auto ids = attest_ops::attestation_local_write_many(h.backend, std::move(inputs), Replace);
        // A failed batch leaves here with its error, before the ids are read.
        MORVA_TRY(ids);
        return ids_json(*ids);
      });
}

// Takes key_id by value: the argument already is an owned string, and it is moved on into the
// lambda without another copy.
Outcome list_attestations_by(const PyEngine& engine, std::string key_id) {
  return run(engine, [key_id = std::move(key_id)](const engine::EngineHandles& h) {
    // The id is just read here, so this lambda needs no mutable, unlike the writes that move their
    // record onward.
    return attest_ops::list_attestations_by(h.backend, key_id);
  });
}

// ---- emission and promotion ----------------------------------------------------------------------

Outcome attestation_promote(const PyEngine& engine, std::string id) {
  // There is no signer check on this side, though promotion signs the row: the full handles go
  // along, and a refusal comes back as the operation's error.
  return run(engine, [id = std::move(id)](const engine::EngineHandles& h) {
    return attest_ops::attestation_promote(h, id);
  });
}

// Three steps in a fixed order: decode, signer, run. A call that has both bad JSON and no
// configured signer is answered with the decode error, since that check comes first.
Outcome emit_attestation(const PyEngine& engine, std::string_view json_text) {
  auto input = decode<records::EmitAttestationInput>(json_text, "EmitAttestationInput JSON decode: ");
  MORVA_TRY(input);
  // Done before run, so a missing post-quantum half is reported as a ValueError with the
  // constructor arguments in it, and nothing has been started.
  auto signer = require_signer(engine, EMIT_NO_SIGNER);
  MORVA_TRY(signer);
  // *signer here unwraps the std::expected and copies the shared_ptr inside, so the capture holds
  // its own share of the signer for as long as the body runs.
  return run(engine, [input = std::move(*input), signer = *signer](const engine::EngineHandles& h) {
    // In the lambda the captured signer is the shared_ptr itself, so this *signer yields the
    // LocalSigner. The input is passed without a move, which is why the lambda is not mutable.
    return attest_ops::emit_attestation(h.backend, *signer, input);
  });
}

// Same decode and prefix as emit_attestation, but no require_signer: an engine without a local
// signer is not refused at this point.
Outcome emit_attestation_self(const PyEngine& engine, std::string_view json_text) {
  auto input = decode<records::EmitAttestationInput>(json_text, "EmitAttestationInput JSON decode: ");
  MORVA_TRY(input);
  // The full handles are passed because the operation takes its signer from them; h.backend alone
  // would not carry one.
  return run(engine, [input = std::move(*input)](const engine::EngineHandles& h) {
    return attest_ops::emit_attestation_self(h, input);
  });
}

// ---- ceremonies ----------------------------------------------------------------------------------

// The signer check, then `body(backend, signer)` on the engine's runtime.
template <class Body>
Outcome ceremony(const PyEngine& engine, Body body) {
  // Checked here once for the six callers below. Their bodies receive a signer known to have its
  // post-quantum half and do not test it again.
  auto signer = require_signer(engine, CEREMONY_NO_SIGNER);
  MORVA_TRY(signer);
  // body is captured by reference, and the callers' lambdas in turn refer to their own parameters.
  // This holds because run blocks until the lambda has finished; if run returned earlier, both
  // layers would dangle. The signer is held by value, as a share of its ownership.
  return run(engine,
             [signer = *signer, &body](const engine::EngineHandles& h) { return body(h.backend, *signer); });
}

// The order to follow for a ceremony: python::def supplies owned arguments, ceremony checks the
// signer, and the lambda below runs with the backend and that signer.
Outcome grant_delegation(const PyEngine& engine, std::string delegate, std::vector<std::string> scopes,
                         bool sub_delegation) {
  // [&] refers to this function's parameters, which live until ceremony returns, and that is after
  // the body has run.
  return ceremony(engine, [&](const engine::BackendDispatch& backend, const store::LocalSigner& signer) {
    return attest_ops::grant_delegation(backend, signer, delegate, scopes, sub_delegation);
  });
}

// Has no sub_delegation to pass; it calls its own operation instead of grant_delegation with
// false, so the rules for binding a node or agent have their own place.
Outcome steward_bind(const PyEngine& engine, std::string delegate, std::vector<std::string> scopes) {
  return ceremony(engine, [&](const engine::BackendDispatch& backend, const store::LocalSigner& signer) {
    return attest_ops::steward_bind(backend, signer, delegate, scopes);
  });
}

Outcome revoke_delegation(const PyEngine& engine, std::string target_attestation_id,
                          std::string delegate_key_id) {
  // Both ids are strings, so the call below relies on order alone: the target attestation first,
  // its delegate second, as in the signature.
  return ceremony(engine, [&](const engine::BackendDispatch& backend, const store::LocalSigner& signer) {
    return attest_ops::revoke_delegation(backend, signer, target_attestation_id, delegate_key_id);
  });
}

// Parameter order is that of ADD_MODERATOR_SIG. Three strings would compile in any order, so
// change the signature, this list and the call together.
Outcome add_moderator(const PyEngine& engine, std::string community_id, std::string moderator_key_id,
                      std::string duty) {
  return ceremony(engine, [&](const engine::BackendDispatch& backend, const store::LocalSigner& signer) {
    return attest_ops::add_moderator(backend, signer, community_id, moderator_key_id, duty);
  });
}

// Four strings, where the second is the appointment's attestation id and the third the moderator.
// The order follows REMOVE_MODERATOR_SIG and is kept in the call.
Outcome remove_moderator(const PyEngine& engine, std::string community_id, std::string target_attestation_id,
                         std::string moderator_key_id, std::string duty) {
  return ceremony(engine, [&](const engine::BackendDispatch& backend, const store::LocalSigner& signer) {
    return attest_ops::remove_moderator(backend, signer, community_id, target_attestation_id,
                                        moderator_key_id, duty);
  });
}

// content_sha256 goes on as the text the caller gave; it is not turned into bytes on this side.
Outcome file_moderation(const PyEngine& engine, std::string content_sha256, std::string community_id,
                        std::string duty, std::string allegation_type) {
  return ceremony(engine, [&](const engine::BackendDispatch& backend, const store::LocalSigner& signer) {
    return attest_ops::file_moderation(backend, signer, content_sha256, community_id, duty, allegation_type);
  });
}

// ---- revocations and completions -----------------------------------------------------------------

Outcome put_revocation_row(const PyEngine& engine, std::string_view json_text) {
  // Serves two Python methods, put_revocation and deregister_federation_key. Their decode errors
  // are the same, and the text does not show which of them was called.
  auto row = decode<records::SignedRevocation>(json_text, "SignedRevocation JSON decode: ");
  MORVA_TRY(row);
  // Moves the decoded revocation into the store call, hence mutable and a single run.
  return run(engine, [row = std::move(*row)](const engine::EngineHandles& h) mutable {
    return attest_ops::put_revocation(h, std::move(row));
  });
}

// A read by id like list_attestations_by: the id is moved into the lambda and the backend is all
// it needs.
Outcome revocations_for(const PyEngine& engine, std::string key_id) {
  return run(engine, [key_id = std::move(key_id)](const engine::EngineHandles& h) {
    return attest_ops::revocations_for(h.backend, key_id);
  });
}

Outcome attach_key(const PyEngine& engine, std::string key_id, std::string pubkey, std::string signature) {
  // Captures the three parameters by reference. They belong to this call, and run blocks until the
  // body is done, so they outlive it. A bridge that returned early would need captures by value.
  return run(engine, [&](const engine::EngineHandles& h) {
    // This one lives with the engine's key operations and takes the full handles; the attestation
    // and revocation forms below take h.backend.
    return engine::keys::attach_key_pqc_signature(h, key_id, pubkey, signature);
  });
}
Outcome attach_attestation(const PyEngine& engine, std::string attestation_id, std::string signature) {
  // By reference for the same reason as in attach_key: run does not return before the body has.
  return run(engine, [&](const engine::EngineHandles& h) {
    return attest_ops::attach_attestation_pqc_signature(h.backend, attestation_id, signature);
  });
}
Outcome attach_revocation(const PyEngine& engine, std::string revocation_id, std::string signature) {
  // The revocation twin of attach_attestation. Both take an id and a signature as strings, so a
  // mix-up of the two functions in the method table would compile.
  return run(engine, [&](const engine::EngineHandles& h) {
    return attest_ops::attach_revocation_pqc_signature(h.backend, revocation_id, signature);
  });
}

}  // namespace

// Joins each signature with its function as template arguments, so a pairing is fixed at compile
// time. A method missing from this list does not exist in Python, however complete its signature
// and function are.
std::vector<PyMethodDef> attestation_methods() {
  // PUT_REVOCATION and DEREGISTER share one function on purpose. For the local writes the template
  // flag is what separates the rows: false with the insert signatures, true with the upsert ones.
  std::vector<PyMethodDef> rows = {
      python::def<PUT_ATTESTATION, &put_attestation>(),
      python::def<INSERT_LOCAL, &local_write<false>>(),
      python::def<UPSERT_LOCAL, &local_write<true>>(),
      python::def<INSERT_LOCAL_MANY, &local_write_many<false>>(),
      python::def<UPSERT_LOCAL_MANY, &local_write_many<true>>(),
      python::def<PROMOTE, &attestation_promote>(),
      python::def<EMIT, &emit_attestation>(),
      python::def<EMIT_SELF, &emit_attestation_self>(),
      python::def<GRANT_DELEGATION, &grant_delegation>(),
      python::def<STEWARD_BIND_SIG, &steward_bind>(),
      python::def<REVOKE_DELEGATION, &revoke_delegation>(),
      python::def<ADD_MODERATOR_SIG, &add_moderator>(),
      python::def<REMOVE_MODERATOR_SIG, &remove_moderator>(),
      python::def<FILE_MODERATION_SIG, &file_moderation>(),
      python::def<LIST_BY, &list_attestations_by>(),
      python::def<PUT_REVOCATION, &put_revocation_row>(),
      python::def<DEREGISTER, &put_revocation_row>(),
      python::def<REVOCATIONS_FOR, &revocations_for>(),
      python::def<ATTACH_KEY_SIG, &attach_key>(),
      python::def<ATTACH_ATTESTATION_SIG, &attach_attestation>(),
      python::def<ATTACH_REVOCATION_SIG, &attach_revocation>(),
  };
  // The organisation, peer and blackhole methods come in here, so a caller of attestation_methods
  // gets both groups in one list and must not add the second group again.
  std::vector<PyMethodDef> more = attestation_org_methods();
  // Copies plain PyMethodDef structs, whose name and doc are pointers, so those texts have to
  // outlive both vectors. Neither list holds the all-null row that ends a CPython method table;
  // one placed in the first list would cut off the rows appended after it.
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace morva::persist::ffi
