// The `Engine` methods that check signatures and canonical forms: hybrid verification with given
// keys or through the directory (and of the three signed directory records), trace verification,
// the canonical-form helpers and the coordination statics. A rejected
// signature is a ValueError carrying one stable token, chosen from the error's variant; the
// detail goes to one warning. A directory that could not be read is the backend error, never a
// rejection.
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/python/declare.hpp"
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
using python::PyErrorValue;

// Turns one failed check into the raised refusal and its single log entry. The `token` is what the
// Python caller can branch on, while `log_kind` is written to the log only, so the two may differ
// for one failure. The result is a `std::unexpected`, which lets a method return it directly as
// its `Outcome`.
std::unexpected<Failure> rejected(std::string_view event, const std::string& error, std::string_view log_kind,
                                  std::string_view token) {
  // Raised to the caller, so not the operator's to act on.
  log::log_event(ERROR_LOG_TARGET, log::LogLevel::Debug, event, {{"error", error}, {"kind", log_kind}});
  // The full error text becomes the note of the refusal, so `token` has to stay a fixed word that
  // never carries details of one call.
  return python::fail(mapped_error_to_py(refusal(ErrorClass::Refused, token, error)));
}

// ---- what the methods of this file raise ----

constexpr std::string_view POLICY_TEXT =
    "ValueError: a policy that is not \"strict\", \"soft_freshness\" or \"ed25519_fallback\", or "
    "\"soft_freshness\" without its window\n"
    "morva_persist.Refused (ValueError): \"invalid_argument\", a window of \"soft_freshness\" that is "
    "negative or no finite number (\"soft_freshness_window_seconds must not be negative (got -1)\")";
// These texts end up in the Python docstrings and are written by hand. Nothing here ties them to
// the tokens raised at run time, so a new or renamed token has to be changed here as well.
constexpr std::string_view HYBRID_REFUSAL =
    "Refused (ValueError): \"verify_hybrid_<kind>\" (the detail in the note): verify_hybrid_crypto, "
    "verify_hybrid_invalid_length, "
    "verify_hybrid_pqc_fields_mismatch, verify_hybrid_pending_rejected, "
    "verify_hybrid_soft_freshness_expired";
// Lists the tokens that come from `failure.token()` in `verify_through_directory`, plus the decode
// errors of `verify_signed`.
constexpr std::string_view DIRECTORY_VERIFY_REFUSAL =
    "Refused (ValueError): \"verify_unknown_key\" for a key the directory does not hold or that is not in "
    "force (the note says to register it), \"verify_hybrid_failed\", \"federation_signature_invalid\" (the "
    "detail and the fix in the note); ValueError: a \"<record> JSON decode: ...\" for a record that does not "
    "read";
// The tokens here are the `kind_token()` values of a trace refusal, which `verify_trace` passes on
// unchanged.
constexpr std::string_view TRACE_REFUSAL =
    "ValueError: \"verify_<kind>: ...\": verify_signature_mismatch, verify_unknown_key, "
    "verify_invalid_signature, verify_unsupported_schema_version, verify_hybrid_required, "
    "verify_hybrid_failed, verify_canonicalization_internal";
// Kept apart from the refusals because it is a RuntimeError: no verdict was reached, so the trace
// may still be good.
constexpr std::string_view TRACE_KEY_LOOKUP =
    "Transient, Permanent (RuntimeError): \"store_backend\" when the signer's key could not be looked up "
    "(the note says why)";
constexpr std::string_view ENVELOPE_REFUSAL =
    "ValueError: \"envelope JSON decode: ...\", \"canonicalize: ...\", \"validate_envelope_canonical_form "
    "now_iso parse: ...\", a canonical-form refusal";
constexpr std::string_view COORD_REFUSAL =
    "ValueError: \"a_json decode: ...\", \"b_json decode: ...\"; Refused (ValueError): "
    "\"federation_region_rejected\" (the note names the value and the ones allowed)";

// The parts are joined at compile time. There is no directory text here because `verify_hybrid`
// receives both public keys from its caller and looks nothing up.
constexpr std::string_view HYBRID_RAISES =
    python::raises_lines<call::RAISES_TYPE, POLICY_TEXT, HYBRID_REFUSAL, call::RAISES_STATE>;
// Shared by `verify_hybrid_via_directory` and the three signed-record methods, since all four end
// in `verify_through_directory`. The hybrid refusals are listed too, because a key that was found
// can still fail the signature check itself.
constexpr std::string_view DIRECTORY_VERIFY_RAISES =
    python::raises_lines<call::RAISES_TYPE, POLICY_TEXT, DIRECTORY_VERIFY_REFUSAL, HYBRID_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// No policy text here: `verify_trace` takes no policy argument.
constexpr std::string_view TRACE_VERIFY_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRACE_REFUSAL, TRACE_KEY_LOOKUP, call::RAISES_STATE>;
constexpr std::string_view ENVELOPE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ENVELOPE_REFUSAL, call::RAISES_STATE>;
// The engine-state text is left out because the coordination methods are static and run without an
// engine.
constexpr std::string_view COORD_RAISES = python::raises_lines<call::RAISES_TYPE, COORD_REFUSAL>;

// ---- hybrid verification ------------------------------------------------------------------------

// The policy of every verification, and the window of its "soft_freshness".
constexpr auto POLICY = python::arg<python::Str>("policy",
                                                 "how a signature without its ML-DSA-65 half is judged: "
                                                 "\"strict\", \"soft_freshness\" or \"ed25519_fallback\"");
// Used by all five methods that take a policy, directly after `POLICY`. The default is None, so
// the window can be omitted, and whether it was needed is decided in `policy_args` once the policy
// is known.
constexpr auto FRESHNESS_WINDOW =
    python::arg<python::OptionalFloat>("soft_freshness_window_seconds",
                                       "the age in seconds below which \"soft_freshness\" accepts a "
                                       "hybrid-pending signature, not negative; needed by that policy only",
                                       "None");

// The arguments have to stand in the order and with the types of the C++ function's parameters
// after the engine, because `python::def` pairs the two in the method table: `Bytes` arrives as a
// span, `Str` as a `string_view`, `OptionalFloat` as an optional double. The arguments with a
// default come last, as Python requires, so a missing ML-DSA-65 half must be passed as an explicit
// None.
constexpr python::Signature VERIFY_HYBRID{
    python::Method{.class_name = "Engine",
                   .name = "verify_hybrid",
                   .returns = "VerifyOutcome",
                   .summary = "Verify a hybrid signature with the given public keys.",
                   .raises_doc = HYBRID_RAISES},
    python::arg<python::Bytes>("canonical_bytes", "the signed bytes, in their canonical form"),
    python::arg<python::Str>("ed25519_sig_b64", "the Ed25519 signature, base64"),
    python::arg<python::OptionalStr>(
        "ml_dsa_65_sig_b64",
        "the ML-DSA-65 signature, base64; None with ml_dsa_65_pubkey_b64 None: hybrid pending, judged by the "
        "policy; given or None without the other, refused verify_hybrid_pqc_fields_mismatch under every "
        "policy"),
    python::arg<python::Str>("ed25519_pubkey_b64", "the signer's Ed25519 public key, base64"),
    python::arg<python::OptionalStr>(
        "ml_dsa_65_pubkey_b64", "the signer's ML-DSA-65 public key, base64; None: the signer has none yet"),
    POLICY,
    FRESHNESS_WINDOW,
    python::arg<python::OptionalFloat>(
        "row_age_seconds", "age of the signed row in seconds, for \"soft_freshness\"; None: unknown",
        "None")};

// The key id and the signatures are `Text` here, not `Str`, so they arrive as owned strings. They
// are moved into the `SignedInput` that is read while the interpreter lock is released.
constexpr python::Signature VIA_DIRECTORY{
    python::Method{.class_name = "Engine",
                   .name = "verify_hybrid_via_directory",
                   .returns = "VerifyOutcome",
                   .summary = "Verify a hybrid signature with the signer's keys from the directory.",
                   .raises_doc = DIRECTORY_VERIFY_RAISES},
    python::arg<python::Bytes>("canonical_bytes", "the signed bytes, in their canonical form"),
    python::arg<python::Text>("signature_key_id", "key id of the signer, looked up in the key directory"),
    python::arg<python::Text>("ed25519_sig_b64", "the Ed25519 signature, base64"),
    python::arg<python::OptionalText>(
        "ml_dsa_65_sig_b64",
        "the ML-DSA-65 signature, base64; None, for a key the directory holds without an ML-DSA-65 half: "
        "hybrid pending, judged by the policy; None for a key that has one: refused "
        "verify_hybrid_pqc_fields_mismatch under every policy (both halves are required)"),
    POLICY,
    FRESHNESS_WINDOW,
    python::arg<python::OptionalFloat>(
        "row_age_seconds", "age of the signed row in seconds, for \"soft_freshness\"; None: unknown",
        "None")};

// Checks against the keys given in the call, so the engine is not used and the directory is not
// read. The arguments stay as views for the whole call, and nothing is copied.
Outcome verify_hybrid(const PyEngine& /*engine*/, std::span<const std::uint8_t> bytes,
                      std::string_view ed_sig, std::optional<std::string_view> pq_sig,
                      std::string_view ed_key, std::optional<std::string_view> pq_key,
                      std::string_view policy, std::optional<double> window, std::optional<double> age) {
  // The policy is parsed before any signature work, so a bad policy is reported even when the
  // signature would also fail. A "soft_freshness" window of -1, for instance, ends here with
  // `invalid_argument`.
  auto parsed = policy_args(policy, window, age);
  MORVA_TRY(parsed);
  auto outcome =
      records::verify_hybrid(bytes, ed_sig, pq_sig, ed_key, pq_key, parsed->policy, parsed->row_age);
  if (!outcome) {
    // With no directory involved there is one classification of the error, so the same kind serves
    // as the log field and as the raised token.
    return rejected("verify_hybrid rejected", outcome.error().message(), outcome.error().kind_token(),
                    outcome.error().kind_token());
  }
  return verify_outcome_dict(*outcome);
}

// The directory check of one signed input under the parsed policy, lock released.
Outcome verify_through_directory(const PyEngine& engine, ops::SignedInput input, const PolicyArgs& policy) {
  // The result has two layers. The outer one says whether the engine call itself ran, the inner
  // one holds the verdict of the check. Capturing by reference is enough, since `input` and
  // `policy` live until the call has returned its result.
  auto outcome = call::bridged(engine, [&input, &policy](const engine::EngineHandles& h) {
    std::optional<std::string_view> pq;
    // An absent half must stay absent and not become an empty signature, because None means hybrid
    // pending while a present value is checked. The view points into `input`, which outlives the
    // call.
    if (input.ml_dsa_65_sig_b64) pq = *input.ml_dsa_65_sig_b64;
    // The clock is read at the moment of the check and handed in together with the row's age,
    // which comes from the caller and is not worked out from this time.
    return ops::verify_hybrid_via_directory(engine::directory_of(h.backend), input.canonical_bytes,
                                            input.key_id, input.ed25519_sig_b64, pq, policy.policy,
                                            policy.row_age, Timestamp::now());
  });
  // Passes on a failure of the engine call only. A rejected signature is still inside `*outcome`
  // after this line and is handled below.
  MORVA_TRY(outcome);
  if (!*outcome) {
    // The order of the two tests below matters: `lookup` comes first, because an unreadable
    // directory would otherwise be raised as a refusal, and a caller would discard a signature
    // that nobody had judged.
    const ops::DirectoryVerifyFailure& failure = outcome->error();
    // A directory that could not be read gave no verdict: its backend error, which a host retries.
    if (failure.lookup) return python::fail(federation_error_to_py(*failure.lookup));
    // The log keeps the kind of the underlying error while the caller gets `failure.token()`, the
    // name for the directory check as a whole, such as `verify_unknown_key`.
    return rejected("verify_hybrid_via_directory rejected", failure.error.message(),
                    failure.error.kind_token(), failure.token());
  }
  // The first dereference opens the engine call's result, the second the verdict.
  return verify_outcome_dict(**outcome);
}

// Takes a signature the caller has already split into its parts, whereas the signed-record methods
// derive the same `SignedInput` from the record. From there on both use the same path.
Outcome verify_hybrid_via_directory(const PyEngine& engine, std::span<const std::uint8_t> bytes,
                                    std::string key_id, std::string ed_sig, std::optional<std::string> pq_sig,
                                    std::string_view policy, std::optional<double> window,
                                    std::optional<double> age) {
  auto parsed = policy_args(policy, window, age);
  MORVA_TRY(parsed);
  // The span refers to memory of the Python argument, so the bytes are copied into an input that
  // owns them before the lock is released.
  ops::SignedInput input{Bytes(bytes.begin(), bytes.end()), std::move(key_id), std::move(ed_sig),
                         std::move(pq_sig)};
  return verify_through_directory(engine, std::move(input), *parsed);
}

constexpr python::Signature VERIFY_SIGNED_KEY{
    python::Method{.class_name = "Engine",
                   .name = "verify_signed_key_record",
                   .returns = "VerifyOutcome",
                   .summary = "Verify a signed key record's scrub signature.",
                   .raises_doc = DIRECTORY_VERIFY_RAISES},
    python::arg<python::Str>("signed_key_record_json",
                             "a signed key record, JSON object text {\"record\": {...}, ...its signatures}"),
    POLICY, FRESHNESS_WINDOW,
    python::arg<python::OptionalFloat>(
        "row_age_seconds", "age of the record in seconds, for \"soft_freshness\"; None: unknown", "None")};

constexpr python::Signature VERIFY_SIGNED_REVOCATION{
    python::Method{.class_name = "Engine",
                   .name = "verify_signed_revocation",
                   .returns = "VerifyOutcome",
                   .summary = "Verify a signed revocation's scrub signature.",
                   .raises_doc = DIRECTORY_VERIFY_RAISES},
    python::arg<python::Str>("signed_revocation_json", "a signed revocation, JSON object text"), POLICY,
    FRESHNESS_WINDOW,
    python::arg<python::OptionalFloat>(
        "row_age_seconds", "age of the revocation in seconds, for \"soft_freshness\"; None: unknown",
        "None")};

constexpr python::Signature VERIFY_SIGNED_ATTESTATION{
    python::Method{.class_name = "Engine",
                   .name = "verify_signed_attestation",
                   .returns = "VerifyOutcome",
                   .summary = "Verify a signed attestation's scrub signature.",
                   .raises_doc = DIRECTORY_VERIFY_RAISES},
    python::arg<python::Str>("signed_attestation_json", "a signed attestation, JSON object text"), POLICY,
    FRESHNESS_WINDOW,
    python::arg<python::OptionalFloat>(
        "row_age_seconds", "age of the attestation in seconds, for \"soft_freshness\"; None: unknown",
        "None")};

// The record is decoded before the policy is read, so a malformed record is reported first.
template <class Signed, class Project>
Outcome verify_signed(const PyEngine& engine, std::string_view decode_prefix, Project project,
                      std::string_view record_json, std::string_view policy, std::optional<double> window,
                      std::optional<double> age) {
  // The decode prefix names the record type, so the error tells which kind of record could not be
  // read.
  auto record = decode<Signed>(record_json, decode_prefix);
  MORVA_TRY(record);
  auto parsed = policy_args(policy, window, age);
  MORVA_TRY(parsed);
  // `project` picks the inner record out of its signed wrapper, and `signed_input` derives from it
  // the bytes, the key id and the signatures to check. The bytes are thus rebuilt from the decoded
  // record, not taken from the caller's JSON text, so the spacing of that text does not matter.
  auto input = ops::signed_input(project(*record));
  // A RuntimeError and not a refusal: the bytes to verify could not be built, so no signature was
  // checked.
  if (!input) return python::fail(PyErrorValue::runtime_error("canonicalize: " + input.error().message()));
  return verify_through_directory(engine, std::move(*input), *parsed);
}

Outcome verify_signed_key_record(const PyEngine& engine, std::string_view record_json,
                                 std::string_view policy, std::optional<double> window,
                                 std::optional<double> age) {
  // The explicit `const auto&` return type makes the lambda hand back a reference into the decoded
  // record. A plain lambda would return by value and copy the whole inner record.
  return verify_signed<records::SignedKeyRecord>(
      engine, "SignedKeyRecord JSON decode: ", [](const auto& r) -> const auto& { return r.record; },
      record_json, policy, window, age);
}
Outcome verify_signed_revocation(const PyEngine& engine, std::string_view record_json,
                                 std::string_view policy, std::optional<double> window,
                                 std::optional<double> age) {
  // The signed part is named `revocation` here, which is the reason the shared template takes a
  // projection instead of a fixed member.
  return verify_signed<records::SignedRevocation>(
      engine, "SignedRevocation JSON decode: ", [](const auto& r) -> const auto& { return r.revocation; },
      record_json, policy, window, age);
}
Outcome verify_signed_attestation(const PyEngine& engine, std::string_view record_json,
                                  std::string_view policy, std::optional<double> window,
                                  std::optional<double> age) {
  return verify_signed<records::SignedAttestation>(
      engine, "SignedAttestation JSON decode: ", [](const auto& r) -> const auto& { return r.attestation; },
      record_json, policy, window, age);
}

// ---- traces -------------------------------------------------------------------------------------

constexpr python::Signature VERIFY_TRACE{
    python::Method{.class_name = "Engine",
                   .name = "verify_trace",
                   .returns = "TraceVerified",
                   .summary = "Verify one signed trace against the directory.",
                   .raises_doc = TRACE_VERIFY_RAISES},
    python::arg<python::Str>("complete_trace_json", "one complete signed trace, JSON object text")};

// Three things can go wrong after decoding, each with its own error: the engine call fails, the
// signer's key cannot be looked up, or the trace is refused. Only the last one is raised as a
// refusal.
Outcome verify_trace(const PyEngine& engine, std::string_view trace_json) {
  // Decoded before the engine call, so malformed JSON costs no directory lookup.
  auto trace = decode<records::CompleteTrace>(trace_json, "CompleteTrace JSON decode: ");
  MORVA_TRY(trace);
  // The key lookup runs with the interpreter lock released, as every other engine read does.
  auto verified = call::bridged(engine, [&trace](const engine::EngineHandles& h) {
    return engine::verify_trace(engine::directory_of(h.backend), *trace, Timestamp::now());
  });
  MORVA_TRY(verified);
  if (!*verified) {
    // The key could not be looked up: the directory's backend error, as the other checks raise it.
    if (const auto* failed = std::get_if<records::federation::Error>(&verified->error()))
      return python::fail(federation_error_to_py(*failed));
    // Relies on the lookup error having been returned just above. If the variant held any other
    // type, `std::get` would throw `std::bad_variant_access`, so a new alternative needs its own
    // branch before this line.
    const auto& refusal = std::get<records::TraceVerifyError>(verified->error());
    return rejected("verify_trace rejected", refusal.message(), refusal.kind_token(), refusal.kind_token());
  }
  // `PyDict_New` returns a new reference or null. `steal` takes that reference over, so the early
  // returns below release the dictionary without further code.
  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  // The version is the one written in the trace itself, reported only once the trace has been
  // verified.
  auto version = python::make_str(trace->trace_schema_version.text());
  if (!version) return version;
  // `PyDict_SetItemString` takes its own references, so `Py_True` can be passed as it is and
  // `version` still releases its own on return. A nonzero result means a Python exception is
  // pending, and it is fetched at once to become the failure returned.
  if (PyDict_SetItemString(dict.get(), "verified", Py_True) != 0 ||
      PyDict_SetItemString(dict.get(), "schema_version", version->get()) != 0)
    return python::fail(python::fetch_pending_error());
  return dict;
}

// ---- canonical forms ----------------------------------------------------------------------------

constexpr python::Signature FOR_SIGNING{
    python::Method{.class_name = "Engine",
                   .name = "canonicalize_envelope_for_signing",
                   .returns = "bytes",
                   .summary = "The bytes an envelope's signatures cover; an envelope whose "
                              "sent_at is not written in the form they cover is refused.",
                   .raises_doc = ENVELOPE_RAISES},
    python::arg<python::Str>("envelope_json", "the envelope, JSON object text")};

constexpr python::Signature VALIDATE{
    python::Method{.class_name = "Engine",
                   .name = "validate_envelope_canonical_form",
                   .returns = "None",
                   .summary = "Check an envelope's canonical field forms.",
                   .raises_doc = ENVELOPE_RAISES},
    python::arg<python::Str>("envelope_json", "the envelope, JSON object text"),
    python::arg<python::OptionalStr>(
        "now_iso", "RFC 3339 time the envelope's times are judged against; None: now", "None")};

// Puts the kind into the text as well as passing it as the token, so the message reads "kind:
// detail" and can be recognised by either. Both envelope methods use it, so the same fault looks
// the same from each.
Outcome canonical_form_refusal(const records::CanonicalFieldError& error) {
  return python::fail(
      call::refused_text(fmt::format("{}: {}", error.kind_token(), error.message()), error.kind_token()));
}

// Runs without the engine. The steps are parse, check `sent_at`, then build the bytes, and a
// failure in the first two means no bytes are returned.
Outcome canonicalize_envelope_for_signing(const PyEngine& /*engine*/, std::string_view envelope) {
  auto value = json::parse_text(envelope);
  if (!value) return python::fail(call::decode_error("envelope JSON decode: ", value.error()));
  // A receiver rebuilds the signed bytes from the instant: a signature over another text of it
  // would be refused there as a mismatch, so it is not made.
  if (auto form = records::validate_signed_sent_at(*value); !form)
    return canonical_form_refusal(form.error());
  // The value is moved because nothing reads it afterwards. Any check on the envelope therefore
  // has to come before this line.
  return call::as_bytes(verify::canonicalize_envelope_for_signing(std::move(*value)));
}

Outcome validate_envelope_canonical_form(const PyEngine& /*engine*/, std::string_view envelope,
                                         std::optional<std::string_view> now_iso) {
  auto value = json::parse_text(envelope);
  if (!value) return python::fail(call::decode_error("envelope JSON decode: ", value.error()));
  // Taken once and replaced only when the caller gives a time, so all the envelope's times are
  // judged against a single instant. Passing `now_iso` makes the result repeatable.
  Timestamp now = Timestamp::now();
  if (now_iso) {
    // A time that does not parse is an error and never falls back to the current clock, which
    // would judge the envelope against a time the caller did not ask for. The envelope is parsed
    // earlier, so if both are malformed the envelope is reported.
    auto parsed = parse_rfc3339(*now_iso, Rfc3339Reading::strict);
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

constexpr python::Signature COMPARE{
    python::Method{.class_name = "Engine",
                   .name = "verify_coord_compare_for_merge",
                   .returns = "int",
                   .summary = "-1 when ballot a wins, 1 when b wins, 0 when equal.",
                   .raises_doc = COORD_RAISES,
                   .kind = python::MethodKind::static_method},
    python::arg<python::Str>("a_json", "the first ballot, JSON object text"),
    python::arg<python::Str>("b_json", "the second ballot, JSON object text")};

constexpr python::Signature REGION{python::Method{.class_name = "Engine",
                                                  .name = "verify_coord_check_observed_region",
                                                  .returns = "None",
                                                  .summary = "Refuse a region outside the closed set.",
                                                  .raises_doc = COORD_RAISES,
                                                  .kind = python::MethodKind::static_method},
                                   python::arg<python::Str>("observed_region", "the region name to check")};

// Without arguments or input to decode, the only documented error is the one for wrong arguments.
constexpr python::Signature CONSTANTS{python::Method{.class_name = "Engine",
                                                     .name = "verify_coord_constants_json",
                                                     .returns = "str",
                                                     .summary = "The coordination constants as JSON.",
                                                     .raises_doc = call::RAISES_TYPE,
                                                     .kind = python::MethodKind::static_method}};

// Two adjacent raw literals that the compiler joins into one JSON text, so the comma at the end of
// the first is needed. `n_regions` is written separately from `regions` and has to match its
// length, here 3 for us, eu and apac. The write threshold of 2 is a majority of those 3, so any
// two such sets of regions share at least one.
constexpr std::string_view COORD_CONSTANTS =
    R"({"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,"regions":["us","eu","apac"],)"
    R"("revocation_cache_ttl_secs":30,"tau_normal_secs":60,"tau_partial_secs":300})";

// No parameters, but a fast call, so that any argument is refused with the interpreter's text.
Outcome verify_coord_constants_json() { return python::make_str(COORD_CONSTANTS); }

// The ballots are decoded in order, so when both are malformed the error names `a_json`.
Outcome verify_coord_compare_for_merge(std::string_view a_json, std::string_view b_json) {
  auto a = decode<records::WireBallot>(a_json, "a_json decode: ");
  MORVA_TRY(a);
  auto b = decode<records::WireBallot>(b_json, "b_json decode: ");
  MORVA_TRY(b);
  // The sign depends on the argument order: if a wins the result is -1, and with the two swapped
  // the same ballot gives 1. Since -1 is an ordinary answer, failure is recognised by the null
  // reference from `PyLong_FromLong` and not by the number.
  python::Ref order = python::Ref::steal(PyLong_FromLong(records::verify_coord_compare_for_merge(*a, *b)));
  if (!order) return python::fail(python::fetch_pending_error());
  return order;
}

// Returns None for an accepted region. A refusal takes the same federation error mapping as the
// directory failures, which is where its token and note come from.
Outcome verify_coord_check_observed_region(std::string_view region) {
  if (auto valid = records::validate_observed_region(region); !valid)
    return python::fail(federation_error_to_py(valid.error()));
  return python::none();
}

}  // namespace

// Builds the method rows by value on each call. Every row ties a signature constant to its
// function, so a method written above is not visible to Python until it is listed here.
std::vector<PyMethodDef> verification_methods() {
  std::vector<PyMethodDef> rows = {
      python::def<VERIFY_HYBRID, &verify_hybrid>(),
      python::def<VIA_DIRECTORY, &verify_hybrid_via_directory>(),
      python::def<VERIFY_SIGNED_KEY, &verify_signed_key_record>(),
      python::def<VERIFY_SIGNED_REVOCATION, &verify_signed_revocation>(),
      python::def<VERIFY_SIGNED_ATTESTATION, &verify_signed_attestation>(),
      python::def<VERIFY_TRACE, &verify_trace>(),
  };
  // The ingest follows the trace check in the table.
  for (PyMethodDef row : ingest_methods()) rows.push_back(row);
  // The last three rows are static methods: their signatures set `MethodKind::static_method`, and
  // their functions take no engine parameter. The two have to be changed together.
  for (PyMethodDef row : std::initializer_list<PyMethodDef>{
           python::def<FOR_SIGNING, &canonicalize_envelope_for_signing>(),
           python::def<VALIDATE, &validate_envelope_canonical_form>(),
           python::def<CONSTANTS, &verify_coord_constants_json>(),
           python::def<COMPARE, &verify_coord_compare_for_merge>(),
           python::def<REGION, &verify_coord_check_observed_region>(),
       })
    rows.push_back(row);
  return rows;
}

}  // namespace morva::persist::ffi::key_signing
