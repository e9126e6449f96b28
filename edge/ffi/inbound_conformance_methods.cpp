// dispatch_inbound_bytes and build_signed_inbound_envelope: a conformance harness drives the
// inbound pipeline from Python without a network. The outcome a dispatch reports is the one the
// pipeline gave for these bytes (never read off shared counters, which other traffic moves too).
//
// The dispatch may reach the directory proxy, so it runs on the edge's transport runtime (as a
// transport's own inbound envelopes do); minting an envelope touches nothing of the edge and runs
// on the engine's runtime.
#include "base/byte_strings.hpp"
#include "base/python/declare.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/transport_wait.hpp"
#include "edge/transport.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/ffi/engine_call.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// The named transports keep their identifier; any other text is "http".
std::string transport_id_of(std::string_view text) {
  for (std::string_view known : {"http", "mesh", "quillmesh", "lora", "serial", "i2p"})
    if (text == known) return std::string(known);
  return "http";
}

// --- dispatch_inbound_bytes ---------------------------------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view DISPATCH_REFUSAL =
    "RuntimeError: \"dispatch_inbound_bytes: config error: no transport configured\"";
constexpr std::string_view BUILD_ENVELOPE_REFUSAL =
    "ValueError: \"build_signed_inbound_envelope: seed_bytes must be 32 bytes (Ed25519); got N\", "
    "\"...message_type "
    "... is not a known wire-string variant: ...\", \"...body_json failed to parse: ...\"\n"
    "RuntimeError: \"...import_key failed: ...\", \"...build_envelope failed: ...\", \"...sign_envelope "
    "failed: ...\"";
constexpr std::string_view DISPATCH_RAISES =
    python::raises_lines<call::RAISES_TYPE, DISPATCH_REFUSAL, call::RAISES_EDGE_FORK>;
constexpr std::string_view BUILD_ENVELOPE_RAISES =
    python::raises_lines<call::RAISES_TYPE, BUILD_ENVELOPE_REFUSAL, call::RAISES_EDGE_FORK>;

constexpr python::Signature DISPATCH_INBOUND_BYTES{
    python::Method{
        .class_name = "Edge",
        .name = "dispatch_inbound_bytes",
        .returns = "InboundOutcome",
        .summary =
            "Runs envelope bytes through the inbound pipeline as if a transport had received them; returns "
            "{\"outcome\": ..., \"token\": ..., \"detail\": ..., \"retry\": ...}: \"received\" (taken), "
            "\"verify_failed\", \"trust_short_circuited\" or \"refused\" (by a later stage), the refusal's "
            "token, "
            "the sentence its sender would read, and whether sending it again later can pass.",
        .raises_doc = DISPATCH_RAISES},
    python::arg<python::Bytes>("envelope_bytes", "the envelope as a transport would deliver it"),
    python::arg<python::Str>("transport_id",
                             "the transport it is taken to come from: \"http\", \"mesh\", \"quillmesh\", "
                             "\"lora\", \"serial\" or \"i2p\" (any other text: \"http\")",
                             "\"http\"")};

// A verified envelope that a later stage refused was not taken: "refused", not "received".
std::string_view answered_outcome(InboundOutcome outcome, const std::optional<InboundVerdict>& verdict) {
  if (outcome == InboundOutcome::Received && verdict && !verdict->taken) return "refused";
  return inbound_outcome_text(outcome);
}

Outcome inbound_answer(InboundOutcome outcome, const std::optional<InboundVerdict>& verdict) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return python::fail(python::fetch_pending_error());
  const bool refused = verdict && !verdict->taken;
  std::pair<const char*, Outcome> items[] = {
      {"outcome", call::as_str(std::string(answered_outcome(outcome, verdict)))},
      {"token", call::as_str(refused ? verdict->refusal : std::string())},
      {"detail", call::as_str(refused ? verdict->reason : std::string())},
      {"retry", call::as_bool(refused && refusal_may_pass_later(verdict->refusal))},
  };
  for (auto& [key, value] : items) {
    if (!value) return std::move(value);
    if (PyDict_SetItemString(result.get(), key, value->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return result;
}

Outcome dispatch_inbound(PyEdgeValue& edge, std::span<const std::uint8_t> bytes, std::string_view transport) {
  // The verdict a transport's sender would hear; told on the transport runtime before the
  // dispatch completes, read here after it has.
  auto judged = std::make_shared<std::optional<InboundVerdict>>();
  auto outcome = wait_on_transport(
      edge, dispatch_inbound_bytes(edge.edge, Bytes(bytes.begin(), bytes.end()), transport_id_of(transport),
                                   [judged](const InboundVerdict& v) { *judged = v; }));
  if (!outcome)
    return python::fail(
        PyErrorValue::runtime_error("dispatch_inbound_bytes: config error: no transport configured"));
  return inbound_answer(*outcome, *judged);
}

// --- build_signed_inbound_envelope --------------------------------------------------------------

constexpr python::Signature BUILD_SIGNED_INBOUND_ENVELOPE{
    python::Method{.class_name = "Edge",
                   .name = "build_signed_inbound_envelope",
                   .returns = "bytes",
                   .summary = "A fresh envelope signed with the Ed25519 key of the 32-byte "
                              "seed, as the exact bytes a transport would deliver. It signs the Ed25519 "
                              "half only: for a signer registered with an Ed25519 key alone the receiver "
                              "judges it by its hybrid policy as hybrid pending; for a signer registered "
                              "with both halves (Ed25519 and ML-DSA-65) the receiver refuses it (403: sign "
                              "both halves), so such a host signs its envelopes itself.",
                   .raises_doc = BUILD_ENVELOPE_RAISES},
    python::arg<python::Text>("signing_key_id", "key id the envelope names as its signer"),
    python::arg<python::Bytes>("seed_bytes", "the Ed25519 seed of the signing key, 32 bytes"),
    python::arg<python::Text>("destination_key_id", "key id of the recipient"),
    python::arg<python::Str>("message_type", "the envelope's message type"),
    python::arg<python::Str>("body_json", "the envelope's body, JSON text")};
constexpr std::string_view BUILD_PREFIX = "build_signed_inbound_envelope: ";

// The envelope's wire bytes: its compact text.
Bytes serialize_envelope_bytes(const wire::EdgeEnvelope& envelope) {
  std::string text;
  text.reserve(128);
  envelope.to_writer(text);
  return to_bytes(text);
}

struct MintJob {
  std::string signing_key_id;
  Bytes seed;
  std::string destination_key_id;
  wire::MessageType type;
  json::Value body;
  std::shared_ptr<MintSigner> last;  // the edge's, shared by its calls
};

}  // namespace

// The signer of the last key an edge minted under, kept so that many envelopes under one key make
// it (and write its keyring's lines) once, not once an envelope: only the key id and a digest of
// the seed are compared, the seed lives only in the signer.
struct MintSigner {
  std::mutex mutex;  // guards the three below; calls of one edge may run at once
  std::string key_id;
  std::array<std::uint8_t, 32> seed_digest{};
  std::shared_ptr<keyring::Ed25519SoftwareSigner> signer;
};

namespace {

std::expected<std::shared_ptr<keyring::Ed25519SoftwareSigner>, python::Failure> signer_for(
    const MintJob& job) {
  const auto digest = crypto::sha256(job.seed);
  const std::lock_guard lock(job.last->mutex);
  if (job.last->signer && job.last->key_id == job.signing_key_id && job.last->seed_digest == digest)
    return job.last->signer;
  auto signer = std::make_shared<keyring::Ed25519SoftwareSigner>(job.signing_key_id);
  if (auto imported = signer->import_key(job.seed); !imported)
    return python::fail(PyErrorValue::value_error(
        fmt::format("{}import_key failed: {}", BUILD_PREFIX, imported.error().message())));
  job.last->key_id = job.signing_key_id;
  job.last->seed_digest = digest;
  job.last->signer = signer;
  return signer;
}

// Signs under a key made for these calls only; the edge's own identity is not touched.
std::expected<Bytes, python::Failure> mint(const MintJob& job) {
  auto signer = signer_for(job);
  MORVA_TRY(signer);
  const EdgeIdentity identity(job.signing_key_id, *signer);
  auto envelope = build_envelope(job.type, job.signing_key_id, job.destination_key_id, job.body);
  if (!envelope)
    return python::fail(PyErrorValue::value_error(
        fmt::format("{}build_envelope failed: {}", BUILD_PREFIX, envelope.error().message())));
  if (auto signed_ = sign_envelope(identity, *envelope); !signed_)
    return python::fail(PyErrorValue::runtime_error(
        fmt::format("{}sign_envelope failed: {}", BUILD_PREFIX, signed_.error().message())));
  return serialize_envelope_bytes(*envelope);
}

Outcome build_signed_envelope(PyEdgeValue& edge, std::string signing_key_id,
                              std::span<const std::uint8_t> seed, std::string destination,
                              std::string_view type_text, std::string_view body_text) {
  if (seed.size() != 32)
    return python::fail(PyErrorValue::value_error(
        fmt::format("{}seed_bytes must be 32 bytes (Ed25519); got {}", BUILD_PREFIX, seed.size())));
  auto type = wire::message_type_from_name(type_text);
  if (!type)
    return python::fail(PyErrorValue::value_error(
        fmt::format("{}message_type {} is not a known wire-string variant: {}", BUILD_PREFIX,
                    text::debug_str(type_text), type.error().text())));
  auto body = call::decode_value(body_text, "build_signed_inbound_envelope: body_json failed to parse: ");
  MORVA_TRY(body);

  if (!edge.mint_signer) edge.mint_signer = std::make_shared<MintSigner>();
  MintJob job{std::move(signing_key_id), Bytes(seed.begin(), seed.end()),
              std::move(destination),    *type,
              std::move(*body),          edge.mint_signer};
  using Minted = std::shared_ptr<std::expected<Bytes, python::Failure>>;
  Minted minted = wait_on_engine<Minted>(edge, [job = std::move(job)]() {
    return std::make_shared<std::expected<Bytes, python::Failure>>(mint(job));
  });
  if (!*minted) return std::unexpected(std::move(minted->error()));
  return call::as_bytes(**minted);
}

}  // namespace

std::vector<PyMethodDef> inbound_conformance_methods() {
  return {
      python::def<DISPATCH_INBOUND_BYTES, &dispatch_inbound>(),
      python::def<BUILD_SIGNED_INBOUND_ENVELOPE, &build_signed_envelope>(),
  };
}

}  // namespace morva::edge::ffi
