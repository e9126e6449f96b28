// The `Engine` methods that check signatures and canonical forms: hybrid verification with given
// keys or through the directory (and of the three signed directory records), trace verification,
// the canonical-form helpers and the coordination statics. A rejected
// signature is a ValueError carrying one stable token, chosen from the error's variant; the
// detail goes to one warning. A directory that could not be read is the backend error, never a
// rejection.
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "morva-verify-core/envelope_signing.hpp"
#include "persist/engine/ingest/trace_canonical.hpp"
#include "persist/engine/keys/hybrid_verification.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/keys/key_signing_call.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/signing/canonical_field_checks.hpp"
#include "persist/records/signing/signature_records.hpp"
#include "persist/records/signing/verify_hybrid.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/records/traces/complete_trace.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

namespace morva::persist::ffi::key_signing {
namespace {

namespace ops = engine::keys;
using call::decode;
using call::optional_text;
using call::text;
using python::PyErrorValue;

std::unexpected<Failure> rejected(std::string_view event, const std::string& error, std::string_view log_kind,
                                  std::string_view token) {
  log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn, event, {{"error", error}, {"kind", log_kind}});
  return python::fail(mapped_error_to_py(refusal(ErrorClass::Refused, token, error)));
}

// ---- what the methods of this file raise ----

constexpr std::string_view POLICY_TEXT =
    "ValueError: a policy that is not \"strict\", \"soft_freshness\" or \"ed25519_fallback\", or a window "
    "or age out of range";
constexpr std::string_view HYBRID_REFUSAL =
    "Refused (ValueError): \"verify_hybrid_<kind>\" (the detail in the note): verify_hybrid_crypto, "
    "verify_hybrid_invalid_length, "
    "verify_hybrid_pqc_fields_mismatch, verify_hybrid_pending_rejected, "
    "verify_hybrid_soft_freshness_expired";
constexpr std::string_view DIRECTORY_VERIFY_REFUSAL =
    "Refused (ValueError): \"verify_unknown_key\" for a key the directory does not hold or that is not in "
    "force (the note says to register it), \"verify_hybrid_failed\", \"federation_signature_invalid\" (the "
    "detail and the fix in the note); ValueError: a \"<record> JSON decode: ...\" for a record that does not "
    "read";
constexpr std::string_view TRACE_REFUSAL =
    "ValueError: \"verify_<kind>: ...\": verify_signature_mismatch, verify_unknown_key, "
    "verify_invalid_signature, verify_unsupported_schema_version, verify_hybrid_required, "
    "verify_hybrid_failed, verify_canonicalization_internal";
constexpr std::string_view TRACE_KEY_LOOKUP =
    "Transient, Permanent (RuntimeError): \"store_backend\" when the signer's key could not be looked up "
    "(the note says why)";
constexpr std::string_view ENVELOPE_REFUSAL =
    "ValueError: \"envelope JSON decode: ...\", \"canonicalize: ...\", \"validate_envelope_canonical_form "
    "now_iso parse: ...\", a canonical-form refusal";
constexpr std::string_view COORD_REFUSAL =
    "ValueError: \"a_json decode: ...\", \"b_json decode: ...\"; Refused (ValueError): "
    "\"federation_region_rejected\" (the note names the value and the ones allowed)";

constexpr std::string_view HYBRID_RAISES =
    python::raises_lines<call::RAISES_TYPE, POLICY_TEXT, HYBRID_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view DIRECTORY_VERIFY_RAISES =
    python::raises_lines<call::RAISES_TYPE, POLICY_TEXT, DIRECTORY_VERIFY_REFUSAL, HYBRID_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view TRACE_VERIFY_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRACE_REFUSAL, TRACE_KEY_LOOKUP, call::RAISES_STATE>;
constexpr std::string_view ENVELOPE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ENVELOPE_REFUSAL, call::RAISES_STATE>;
constexpr std::string_view COORD_RAISES = python::raises_lines<call::RAISES_TYPE, COORD_REFUSAL>;

// ---- hybrid verification ------------------------------------------------------------------------

constexpr python::Parameter VERIFY_HYBRID_ARGS[] = {
    {"canonical_bytes", "bytes", "", "the signed bytes, in their canonical form"},
    {"ed25519_sig_b64", "str", "", "the Ed25519 signature, base64"},
    {"ml_dsa_65_sig_b64", "str | None", "",
     "the ML-DSA-65 signature, base64; None: hybrid pending, judged by the policy"},
    {"ed25519_pubkey_b64", "str", "", "the signer's Ed25519 public key, base64"},
    {"ml_dsa_65_pubkey_b64", "str | None", "",
     "the signer's ML-DSA-65 public key, base64; None: the signer has none yet"},
    {"policy", "str", "",
     "how a signature without its ML-DSA-65 half is judged: \"strict\", \"soft_freshness\" or "
     "\"ed25519_fallback\""},
    {"soft_freshness_window_seconds", "float | None", "None",
     "the age in seconds below which \"soft_freshness\" accepts a hybrid-pending signature; needed by that "
     "policy only"},
    {"row_age_seconds", "float | None", "None",
     "age of the signed row in seconds, for \"soft_freshness\"; None: unknown"}};
constexpr python::Method VERIFY_HYBRID{.class_name = "Engine",
                                       .name = "verify_hybrid",
                                       .parameters = VERIFY_HYBRID_ARGS,
                                       .returns = "VerifyOutcome",
                                       .summary = "Verify a hybrid signature with the given public keys.",
                                       .raises_doc = HYBRID_RAISES};
constexpr python::Parameter VIA_DIRECTORY_ARGS[] = {
    {"canonical_bytes", "bytes", "", "the signed bytes, in their canonical form"},
    {"signature_key_id", "str", "", "key id of the signer, looked up in the key directory"},
    {"ed25519_sig_b64", "str", "", "the Ed25519 signature, base64"},
    {"ml_dsa_65_sig_b64", "str | None", "",
     "the ML-DSA-65 signature, base64; None: hybrid pending, judged by the policy"},
    {"policy", "str", "",
     "how a signature without its ML-DSA-65 half is judged: \"strict\", \"soft_freshness\" or "
     "\"ed25519_fallback\""},
    {"soft_freshness_window_seconds", "float | None", "None",
     "the age in seconds below which \"soft_freshness\" accepts a hybrid-pending signature; needed by that "
     "policy only"},
    {"row_age_seconds", "float | None", "None",
     "age of the signed row in seconds, for \"soft_freshness\"; None: unknown"}};
constexpr python::Method VIA_DIRECTORY{
    .class_name = "Engine",
    .name = "verify_hybrid_via_directory",
    .parameters = VIA_DIRECTORY_ARGS,
    .returns = "VerifyOutcome",
    .summary = "Verify a hybrid signature with the signer's keys from the directory.",
    .raises_doc = DIRECTORY_VERIFY_RAISES};

Outcome verify_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(VERIFY_HYBRID, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto bytes = bound->get<&python::extract_bytes_arg>("canonical_bytes");
  MORVA_TRY(bytes);
  auto ed_sig = bound->get<&text>("ed25519_sig_b64");
  MORVA_TRY(ed_sig);
  auto pq_sig = bound->get<&optional_text>("ml_dsa_65_sig_b64");
  MORVA_TRY(pq_sig);
  auto ed_key = bound->get<&text>("ed25519_pubkey_b64");
  MORVA_TRY(ed_key);
  auto pq_key = bound->get<&optional_text>("ml_dsa_65_pubkey_b64");
  MORVA_TRY(pq_key);
  auto policy = bound->get<&text>("policy");
  MORVA_TRY(policy);
  auto window = bound->get<&call::optional_float>("soft_freshness_window_seconds");
  MORVA_TRY(window);
  auto age = bound->get<&call::optional_float>("row_age_seconds");
  MORVA_TRY(age);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto parsed = policy_args(*policy, *window, *age);
  MORVA_TRY(parsed);
  auto outcome = records::verify_hybrid(*bytes, *ed_sig, records::optional_view(*pq_sig), *ed_key,
                                        records::optional_view(*pq_key), parsed->policy, parsed->row_age);
  if (!outcome) {
    return rejected("verify_hybrid rejected", outcome.error().message(), outcome.error().kind_token(),
                    outcome.error().kind_token());
  }
  return verify_outcome_dict(*outcome);
}

// The directory check of one signed input under the parsed policy, lock released.
Outcome verify_through_directory(const PyEngine& engine, ops::SignedInput input, const PolicyArgs& policy) {
  auto outcome = call::bridged(engine, [&input, &policy](const engine::EngineHandles& h) {
    std::optional<std::string_view> pq;
    if (input.ml_dsa_65_sig_b64) pq = *input.ml_dsa_65_sig_b64;
    return ops::verify_hybrid_via_directory(engine::directory_of(h.backend), input.canonical_bytes,
                                            input.key_id, input.ed25519_sig_b64, pq, policy.policy,
                                            policy.row_age, Timestamp::now());
  });
  MORVA_TRY(outcome);
  if (!*outcome) {
    const ops::DirectoryVerifyFailure& failure = outcome->error();
    // A directory that could not be read gave no verdict: its backend error, which a host retries.
    if (failure.lookup) return python::fail(federation_error_to_py(*failure.lookup));
    return rejected("verify_hybrid_via_directory rejected", failure.error.message(),
                    failure.error.kind_token(), failure.token());
  }
  return verify_outcome_dict(**outcome);
}

Outcome verify_hybrid_via_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  auto bound = python::Arguments::bind(VIA_DIRECTORY, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto bytes = bound->get<&python::extract_bytes_arg>("canonical_bytes");
  MORVA_TRY(bytes);
  auto key_id = bound->get<&text>("signature_key_id");
  MORVA_TRY(key_id);
  auto ed_sig = bound->get<&text>("ed25519_sig_b64");
  MORVA_TRY(ed_sig);
  auto pq_sig = bound->get<&optional_text>("ml_dsa_65_sig_b64");
  MORVA_TRY(pq_sig);
  auto policy = bound->get<&text>("policy");
  MORVA_TRY(policy);
  auto window = bound->get<&call::optional_float>("soft_freshness_window_seconds");
  MORVA_TRY(window);
  auto age = bound->get<&call::optional_float>("row_age_seconds");
  MORVA_TRY(age);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto parsed = policy_args(*policy, *window, *age);
  MORVA_TRY(parsed);
  ops::SignedInput input{Bytes(bytes->begin(), bytes->end()), std::move(*key_id), std::move(*ed_sig),
                         std::move(*pq_sig)};
  return verify_through_directory(**engine, std::move(input), *parsed);
}

constexpr python::Parameter VERIFY_SIGNED_KEY_ARGS[] = {
    {"signed_key_record_json", "str", "",
     "a signed key record, JSON object text {\"record\": {...}, ...its signatures}"},
    {"policy", "str", "",
     "how a signature without its ML-DSA-65 half is judged: \"strict\", \"soft_freshness\" or "
     "\"ed25519_fallback\""},
    {"soft_freshness_window_seconds", "float | None", "None",
     "the age in seconds below which \"soft_freshness\" accepts a hybrid-pending signature; needed by that "
     "policy only"},
    {"row_age_seconds", "float | None", "None",
     "age of the record in seconds, for \"soft_freshness\"; None: unknown"}};
constexpr python::Method VERIFY_SIGNED_KEY{.class_name = "Engine",
                                           .name = "verify_signed_key_record",
                                           .parameters = VERIFY_SIGNED_KEY_ARGS,
                                           .returns = "VerifyOutcome",
                                           .summary = "Verify a signed key record's scrub signature.",
                                           .raises_doc = DIRECTORY_VERIFY_RAISES};
constexpr python::Parameter VERIFY_SIGNED_REVOCATION_ARGS[] = {
    {"signed_revocation_json", "str", "", "a signed revocation, JSON object text"},
    {"policy", "str", "",
     "how a signature without its ML-DSA-65 half is judged: \"strict\", \"soft_freshness\" or "
     "\"ed25519_fallback\""},
    {"soft_freshness_window_seconds", "float | None", "None",
     "the age in seconds below which \"soft_freshness\" accepts a hybrid-pending signature; needed by that "
     "policy only"},
    {"row_age_seconds", "float | None", "None",
     "age of the revocation in seconds, for \"soft_freshness\"; None: unknown"}};
constexpr python::Method VERIFY_SIGNED_REVOCATION{.class_name = "Engine",
                                                  .name = "verify_signed_revocation",
                                                  .parameters = VERIFY_SIGNED_REVOCATION_ARGS,
                                                  .returns = "VerifyOutcome",
                                                  .summary = "Verify a signed revocation's scrub signature.",
                                                  .raises_doc = DIRECTORY_VERIFY_RAISES};
constexpr python::Parameter VERIFY_SIGNED_ATTESTATION_ARGS[] = {
    {"signed_attestation_json", "str", "", "a signed attestation, JSON object text"},
    {"policy", "str", "",
     "how a signature without its ML-DSA-65 half is judged: \"strict\", \"soft_freshness\" or "
     "\"ed25519_fallback\""},
    {"soft_freshness_window_seconds", "float | None", "None",
     "the age in seconds below which \"soft_freshness\" accepts a hybrid-pending signature; needed by that "
     "policy only"},
    {"row_age_seconds", "float | None", "None",
     "age of the attestation in seconds, for \"soft_freshness\"; None: unknown"}};
constexpr python::Method VERIFY_SIGNED_ATTESTATION{
    .class_name = "Engine",
    .name = "verify_signed_attestation",
    .parameters = VERIFY_SIGNED_ATTESTATION_ARGS,
    .returns = "VerifyOutcome",
    .summary = "Verify a signed attestation's scrub signature.",
    .raises_doc = DIRECTORY_VERIFY_RAISES};

// The record is decoded before the policy is read, so a malformed record is reported first.
template <class Signed, class Project>
Outcome verify_signed(const python::Method& signature, std::string_view decode_prefix, Project project,
                      PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto record_json = bound->get<&text>(signature.parameters.front().name);
  MORVA_TRY(record_json);
  auto policy = bound->get<&text>("policy");
  MORVA_TRY(policy);
  auto window = bound->get<&call::optional_float>("soft_freshness_window_seconds");
  MORVA_TRY(window);
  auto age = bound->get<&call::optional_float>("row_age_seconds");
  MORVA_TRY(age);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto record = decode<Signed>(*record_json, decode_prefix);
  MORVA_TRY(record);
  auto parsed = policy_args(*policy, *window, *age);
  MORVA_TRY(parsed);
  auto input = ops::signed_input(project(*record));
  if (!input) return python::fail(PyErrorValue::runtime_error("canonicalize: " + input.error().message()));
  return verify_through_directory(**engine, std::move(*input), *parsed);
}

Outcome verify_signed_key_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return verify_signed<records::SignedKeyRecord>(
      VERIFY_SIGNED_KEY,
      "SignedKeyRecord JSON decode: ", [](const auto& r) -> const auto& { return r.record; }, self, args,
      nargs, kwnames);
}
Outcome verify_signed_revocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return verify_signed<records::SignedRevocation>(
      VERIFY_SIGNED_REVOCATION,
      "SignedRevocation JSON decode: ", [](const auto& r) -> const auto& { return r.revocation; }, self, args,
      nargs, kwnames);
}
Outcome verify_signed_attestation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return verify_signed<records::SignedAttestation>(
      VERIFY_SIGNED_ATTESTATION,
      "SignedAttestation JSON decode: ", [](const auto& r) -> const auto& { return r.attestation; }, self,
      args, nargs, kwnames);
}

// ---- traces -------------------------------------------------------------------------------------

constexpr python::Parameter VERIFY_TRACE_ARGS[] = {
    {"complete_trace_json", "str", "", "one complete signed trace, JSON object text"}};
constexpr python::Method VERIFY_TRACE{.class_name = "Engine",
                                      .name = "verify_trace",
                                      .parameters = VERIFY_TRACE_ARGS,
                                      .returns = "TraceVerified",
                                      .summary = "Verify one signed trace against the directory.",
                                      .raises_doc = TRACE_VERIFY_RAISES};

Outcome verify_trace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(VERIFY_TRACE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto trace_json = bound->get<&text>("complete_trace_json");
  MORVA_TRY(trace_json);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto trace = decode<records::CompleteTrace>(*trace_json, "CompleteTrace JSON decode: ");
  MORVA_TRY(trace);
  // The key lookup runs with the interpreter lock released, as every other engine read does.
  auto verified = call::bridged(**engine, [&trace](const engine::EngineHandles& h) {
    return engine::verify_trace(engine::directory_of(h.backend), *trace, Timestamp::now());
  });
  MORVA_TRY(verified);
  if (!*verified) {
    // The key could not be looked up: the directory's backend error, as the other checks raise it.
    if (const auto* failed = std::get_if<records::federation::Error>(&verified->error()))
      return python::fail(federation_error_to_py(*failed));
    const auto& refusal = std::get<records::TraceVerifyError>(verified->error());
    return rejected("verify_trace rejected", refusal.message(), refusal.kind_token(), refusal.kind_token());
  }
  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  auto version = python::make_str(trace->trace_schema_version.text());
  if (!version) return version;
  if (PyDict_SetItemString(dict.get(), "verified", Py_True) != 0 ||
      PyDict_SetItemString(dict.get(), "schema_version", version->get()) != 0)
    return python::fail(python::fetch_pending_error());
  return dict;
}

// ---- canonical forms ----------------------------------------------------------------------------

constexpr python::Parameter FOR_SIGNING_ARGS[] = {
    {"envelope_json", "str", "", "the envelope, JSON object text"}};
constexpr python::Method FOR_SIGNING{.class_name = "Engine",
                                     .name = "canonicalize_envelope_for_signing",
                                     .parameters = FOR_SIGNING_ARGS,
                                     .returns = "bytes",
                                     .summary =
                                         "The bytes an envelope's signatures cover; an envelope whose "
                                         "sent_at is not written in the form they cover is refused.",
                                     .raises_doc = ENVELOPE_RAISES};
constexpr python::Parameter VALIDATE_ARGS[] = {
    {"envelope_json", "str", "", "the envelope, JSON object text"},
    {"now_iso", "str | None", "None", "RFC 3339 time the envelope's times are judged against; None: now"}};
constexpr python::Method VALIDATE{.class_name = "Engine",
                                  .name = "validate_envelope_canonical_form",
                                  .parameters = VALIDATE_ARGS,
                                  .returns = "None",
                                  .summary = "Check an envelope's canonical field forms.",
                                  .raises_doc = ENVELOPE_RAISES};

Outcome canonical_form_refusal(const records::CanonicalFieldError& error) {
  return value_error(fmt::format("{}: {}", error.kind_token(), error.message()));
}

Outcome canonicalize_envelope_for_signing(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  auto bound = python::Arguments::bind(FOR_SIGNING, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto envelope = bound->get<&text>("envelope_json");
  MORVA_TRY(envelope);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto value = json::parse_text(*envelope);
  if (!value) return value_error("envelope JSON decode: " + value.error().text());
  // A receiver rebuilds the signed bytes from the instant: a signature over another text of it
  // would be refused there as a mismatch, so it is not made.
  if (auto form = records::validate_signed_sent_at(*value); !form)
    return canonical_form_refusal(form.error());
  return call::as_bytes(verify::canonicalize_envelope_for_signing(*value));
}

Outcome validate_envelope_canonical_form(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  auto bound = python::Arguments::bind(VALIDATE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto envelope = bound->get<&text>("envelope_json");
  MORVA_TRY(envelope);
  auto now_iso = bound->get<&optional_text>("now_iso");
  MORVA_TRY(now_iso);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto value = json::parse_text(*envelope);
  if (!value) return value_error("envelope JSON decode: " + value.error().text());
  Timestamp now = Timestamp::now();
  if (*now_iso) {
    auto parsed = parse_rfc3339(**now_iso, Rfc3339Reading::strict);
    if (!parsed)
      return value_error(
          fmt::format("validate_envelope_canonical_form now_iso parse: {}", parsed.error().message()));
    now = *parsed;
  }
  auto valid = records::validate_envelope_canonical_form(*value, now);
  if (!valid) return canonical_form_refusal(valid.error());
  return python::none();
}

// ---- coordination statics (no engine) -----------------------------------------------------------

constexpr python::Parameter COMPARE_ARGS[] = {{"a_json", "str", "", "the first ballot, JSON object text"},
                                              {"b_json", "str", "", "the second ballot, JSON object text"}};
constexpr python::Method COMPARE{.class_name = "Engine",
                                 .name = "verify_coord_compare_for_merge",
                                 .parameters = COMPARE_ARGS,
                                 .returns = "int",
                                 .summary = "-1 when ballot a wins, 1 when b wins, 0 when equal.",
                                 .raises_doc = COORD_RAISES,
                                 .kind = python::MethodKind::static_method};
constexpr python::Parameter REGION_ARGS[] = {{"observed_region", "str", "", "the region name to check"}};
constexpr python::Method REGION{.class_name = "Engine",
                                .name = "verify_coord_check_observed_region",
                                .parameters = REGION_ARGS,
                                .returns = "None",
                                .summary = "Refuse a region outside the closed set.",
                                .raises_doc = COORD_RAISES,
                                .kind = python::MethodKind::static_method};

constexpr python::Method VERIFY_COORD_CONSTANTS_JSON_METHOD{.class_name = "Engine",
                                                            .name = "verify_coord_constants_json",
                                                            .parameters = {},
                                                            .returns = "str",
                                                            .summary = "The coordination constants as JSON.",
                                                            .raises_doc = call::RAISES_TYPE,
                                                            .kind = python::MethodKind::static_method};

constexpr std::string_view COORD_CONSTANTS =
    R"({"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,"regions":["us","eu","apac"],)"
    R"("revocation_cache_ttl_secs":30,"tau_normal_secs":60,"tau_partial_secs":300})";

Outcome verify_coord_constants_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(VERIFY_COORD_CONSTANTS_JSON_METHOD, args, nargs, kwnames);
  MORVA_TRY(bound);
  return python::make_str(COORD_CONSTANTS);
}

Outcome verify_coord_compare_for_merge(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  auto bound = python::Arguments::bind(COMPARE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto a_json = bound->get<&text>("a_json");
  MORVA_TRY(a_json);
  auto b_json = bound->get<&text>("b_json");
  MORVA_TRY(b_json);
  auto a = decode<records::WireBallot>(*a_json, "a_json decode: ");
  MORVA_TRY(a);
  auto b = decode<records::WireBallot>(*b_json, "b_json decode: ");
  MORVA_TRY(b);
  python::Ref order = python::Ref::steal(PyLong_FromLong(records::verify_coord_compare_for_merge(*a, *b)));
  if (!order) return python::fail(python::fetch_pending_error());
  return order;
}

Outcome verify_coord_check_observed_region(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  auto bound = python::Arguments::bind(REGION, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto region = bound->get<&text>("observed_region");
  MORVA_TRY(region);
  if (auto valid = records::validate_observed_region(*region); !valid)
    return python::fail(federation_error_to_py(valid.error()));
  return python::none();
}

}  // namespace

std::vector<PyMethodDef> verification_methods() {
  std::vector<PyMethodDef> rows = {
      python::fastcall_method<&verify_hybrid>(VERIFY_HYBRID),
      python::fastcall_method<&verify_hybrid_via_directory>(VIA_DIRECTORY),
      python::fastcall_method<&verify_signed_key_record>(VERIFY_SIGNED_KEY),
      python::fastcall_method<&verify_signed_revocation>(VERIFY_SIGNED_REVOCATION),
      python::fastcall_method<&verify_signed_attestation>(VERIFY_SIGNED_ATTESTATION),
      python::fastcall_method<&verify_trace>(VERIFY_TRACE),
  };
  // The ingest follows the trace check in the table.
  for (PyMethodDef row : ingest_methods()) rows.push_back(row);
  for (PyMethodDef row : std::initializer_list<PyMethodDef>{
           python::fastcall_method<&canonicalize_envelope_for_signing>(FOR_SIGNING),
           python::fastcall_method<&validate_envelope_canonical_form>(VALIDATE),
           python::fastcall_method<&verify_coord_constants_json>(VERIFY_COORD_CONSTANTS_JSON_METHOD),
           python::fastcall_method<&verify_coord_compare_for_merge>(COMPARE),
           python::fastcall_method<&verify_coord_check_observed_region>(REGION),
       })
    rows.push_back(row);
  return rows;
}

}  // namespace morva::persist::ffi::key_signing
