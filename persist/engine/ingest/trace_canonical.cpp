// Trace shapes, their canonical bytes and the signature checks over them.
#include "persist/engine/ingest/trace_canonical.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/store/record_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace morva::persist::engine {
namespace {

using records::CompleteTrace;
using records::TraceComponent;
using records::TraceSchemaVersion;
using records::TraceVerifyError;

// A missing text stays in the object as an explicit null. Leaving the member out would give other
// canonical bytes and so another signature result.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Data that is not an object, null included, is written as an empty object, so the `data` member
// has the same type in each component.
json::Value component_object(const TraceComponent& component) {
  return component.data.is_object() ? component.data : json::Value(json::Object{});
}

// The members every 9-field shape shares; `component` makes each component's object.
template <class ComponentShape>
json::Object nine_fields(const CompleteTrace& trace, ComponentShape component) {
  json::Array components;
  components.reserve(trace.components.size());
  for (const TraceComponent& c : trace.components) components.push_back(component(c));
  // The times go in as the text the trace holds. Formatting them anew could change a digit or the
  // offset's form, and with it the signed bytes.
  return json::Object{{"trace_id", json::Value(trace.trace_id)},
                      {"thought_id", json::Value(trace.thought_id)},
                      {"task_id", text_or_null(trace.task_id)},
                      {"agent_id_hash", json::Value(trace.agent_id_hash)},
                      {"started_at", json::Value(trace.started_at.text)},
                      {"completed_at", json::Value(trace.completed_at.text)},
                      {"trace_level", json::to_value(trace.trace_level)},
                      {"trace_schema_version", json::Value(trace.trace_schema_version.text())},
                      {"components", json::Value(std::move(components))}};
}

std::string canonical_text(const json::Value& value) {
  std::string out;
  json::write_canonical_json(out, value);
  return out;
}

// A URL-safe base64 text decoded through the strict standard decoder: '-' and '_' become '+' and
// '/', and an unpadded text gets its padding. A '+', '/' or (unpadded) '=' is refused.
std::expected<Bytes, DecodeError> base64_url_decode(std::string_view text, bool padded) {
  std::string standard;
  // Room for the at most two '=' that a valid unpadded text needs.
  standard.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Refusing the standard symbols keeps one text from mixing both alphabets. With `padded` set,
    // '=' passes through and the strict decoder judges where it stands.
    if (c == '+' || c == '/' || (!padded && c == '='))
      return std::unexpected(DecodeError{
          .kind = DecodeError::Kind::InvalidSymbol, .position = i, .byte = static_cast<std::uint8_t>(c)});
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  if (!padded) {
    // One symbol beyond a multiple of four carries 6 bits, too few for a byte, so 5 symbols are
    // refused. With 3, "-_8" becomes "+/8" and then "+/8=".
    if (standard.size() % 4 == 1)
      return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidInputLength});
    while (standard.size() % 4 != 0) standard.push_back('=');
  }
  return base64_decode(standard);
}

}  // namespace

json::Value trace_shape_v2_7_0(const CompleteTrace& trace) {
  return json::Value(nine_fields(trace, [](const TraceComponent& c) {
    return json::Value(json::Object{{"component_type", json::to_value(c.component_type)},
                                    {"data", component_object(c)},
                                    {"event_type", json::to_value(c.event_type)},
                                    {"timestamp", json::Value(c.timestamp.text)}});
  }));
}

json::Value trace_shape_v2_7_9(const CompleteTrace& trace) {
  // A component without its own agent hash takes the trace's, so the member is present in each
  // component object.
  json::Object shape = nine_fields(trace, [&trace](const TraceComponent& c) {
    return json::Value(
        json::Object{{"agent_id_hash", json::Value(c.agent_id_hash.value_or(trace.agent_id_hash))},
                     {"component_type", json::to_value(c.component_type)},
                     {"data", component_object(c)},
                     {"event_type", json::to_value(c.event_type)},
                     {"timestamp", json::Value(c.timestamp.text)}});
  });
  // An absent profile leaves the member out altogether, unlike task_id, which is written as null.
  // The two absences give different bytes and must not be swapped.
  if (trace.deployment_profile)
    shape.insert_or_assign("deployment_profile", json::to_value(*trace.deployment_profile));
  return json::Value(std::move(shape));
}

// Builds an object of two members. Unlike the 9-field shapes it takes each component's whole JSON
// form and then strips empty members, working on a copy so that the trace stays unchanged.
json::Value trace_shape_legacy(const CompleteTrace& trace) {
  json::Array components;
  components.reserve(trace.components.size());
  for (const TraceComponent& c : trace.components) {
    json::Value form = json::to_value(c);
    store::strip_empty_members(form);
    components.push_back(std::move(form));
  }
  return json::Value(json::Object{{"components", json::Value(std::move(components))},
                                  {"trace_level", json::to_value(trace.trace_level)}});
}

std::expected<json::Value, TraceVerifyError> trace_shape_for_version(const CompleteTrace& trace) {
  const std::string_view version = trace.trace_schema_version.text();
  if (version == TraceSchemaVersion::V2_7_0) return trace_shape_v2_7_0(trace);
  if (version == TraceSchemaVersion::V2_7_9 || version == TraceSchemaVersion::V3_0_0)
    return trace_shape_v2_7_9(trace);
  if (version == TraceSchemaVersion::V2_7_LEGACY) return trace_shape_legacy(trace);
  return std::unexpected(TraceVerifyError(TraceVerifyError::UnsupportedSchemaVersion{std::string(version)}));
}

// True when the number before the first dot is at least 3: "3.0.0" and "+3.1" pass, "2.7.9" does
// not. A text without a dot, such as "3", gives false, as does a non-numeric major.
bool parse_major_version(std::string_view version) {
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view major = version.substr(0, dot);
  // One leading plus is dropped; in "++3.0" the second fails the digit test below.
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  if (!std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(major.data(), major.data() + major.size(), value);
  // A major above 4294967295 does not fit the 32-bit value and counts as unreadable, not as a high
  // version.
  if (parsed.ec != std::errc() || parsed.ptr != major.data() + major.size()) return false;
  return value >= 3;
}

const federation::Canonicalizer& trace_canonicalizer(std::string_view version) {
  // Both objects live until the program ends, so the returned reference stays valid for any
  // caller.
  static const federation::JcsCanonicalizer jcs;
  static const federation::WriterCanonicalizer writer;
  if (parse_major_version(version)) return jcs;
  return writer;
}

// The caller chooses the canonicalizer here, and it has to suit the trace's version: the same
// shape written in another form can yield other bytes and fail. Shape and canonicalizing errors
// both come back as crypto errors with the prefix "canonicalize: ".
std::expected<records::VerifyOutcome, records::HybridVerifyError> verify_trace_signature(
    const CompleteTrace& trace, const federation::Canonicalizer& canonicalizer,
    const records::KeyRecord& signer_key, const records::HybridPolicy& policy) {
  using records::HybridVerifyError;
  auto shape = trace_shape_for_version(trace);
  if (!shape) return std::unexpected(HybridVerifyError::crypto("canonicalize: " + shape.error().message()));
  auto bytes = canonicalizer.canonicalize(*shape);
  if (!bytes) return std::unexpected(HybridVerifyError::crypto("canonicalize: " + bytes.error().message()));
  // The trace may repeat the post-quantum key it was signed with; it may not name another.
  if (trace.pubkey_ml_dsa_65 && trace.pubkey_ml_dsa_65 != signer_key.pubkey_ml_dsa_65_base64)
    return std::unexpected(HybridVerifyError::pqc_fields_mismatch());
  // A missing post-quantum signature is passed on as none, with the policy beside it, and is not
  // refused at this point. When present, the view points into the trace, which outlives the call.
  std::optional<std::string_view> ml_dsa_sig;
  if (trace.signature_ml_dsa_65) ml_dsa_sig = *trace.signature_ml_dsa_65;
  return federation::verify_hybrid_with_key(signer_key, *bytes, trace.signature, ml_dsa_sig, policy,
                                            std::nullopt);
}

std::expected<void, TraceVerifyError> verify_trace_ed25519(const CompleteTrace& trace,
                                                           const std::array<std::uint8_t, 32>& public_key) {
  // Three spellings are tried in turn: standard, URL-safe without padding, URL-safe with padding.
  // A 64-byte signature has 86 symbols unpadded and 88 with "==". If all three fail, the error
  // reported is that of the last try. Encoding and length are checked before the version, so a bad
  // signature text is reported first.
  auto signature = base64_decode(trace.signature);
  if (!signature) signature = base64_url_decode(trace.signature, false);
  if (!signature) signature = base64_url_decode(trace.signature, true);
  if (!signature)
    return std::unexpected(
        TraceVerifyError(TraceVerifyError::InvalidSignatureEncoding{signature.error().message()}));
  if (signature->size() != crypto::ED25519_SIGNATURE_LEN) {
    return std::unexpected(TraceVerifyError(TraceVerifyError::InvalidSignatureEncoding{fmt::format(
        "expected {}-byte signature, got {}", crypto::ED25519_SIGNATURE_LEN, signature->size())}));
  }
  auto shape = trace_shape_for_version(trace);
  MORVA_TRY(shape);
  // Logged once a shape is found for the version, before any signature check, so it tells nothing
  // about whether the signature holds.
  log::log_event("federation_canonical_match", log::LogLevel::Info, "federation_canonical_match_total",
                 {{"wire", trace.trace_schema_version.text()}, {"trace_id", trace.trace_id}});
  // The dry run checks the bytes the ingest checks: a 3.x trace over its RFC 8785 form.
  auto bytes = trace_canonicalizer(trace.trace_schema_version.text()).canonicalize(*shape);
  MORVA_TRY(bytes);
  auto verified = crypto::ed25519_verify(public_key, *bytes, *signature);
  // A verifier error and a plain "no" give the same mismatch.
  if (!verified || !*verified)
    return std::unexpected(TraceVerifyError(TraceVerifyError::SignatureMismatch{}));
  return {};
}

std::expected<void, TraceCheckError> verify_trace(const federation::FederationDirectory& directory,
                                                  const CompleteTrace& trace, Timestamp now) {
  auto signer = federation::signing_key_in_force(directory, trace.signature_key_id, now);
  // A failed read of the directory is returned as it is, so it cannot be mistaken for an unknown
  // signer.
  if (!signer) return std::unexpected(std::move(signer.error()));
  // An unregistered key and one out of force get the same answer. The key row is read only after
  // this test has passed.
  if (signer->standing != federation::SigningKey::Standing::in_force)
    return std::unexpected(TraceVerifyError(TraceVerifyError::UnknownSigningKeyId{trace.signature_key_id}));
  auto key = base64_decode(signer->key->pubkey_ed25519_base64);
  // An unreadable stored key is a fault of the directory's row, not of the trace, so it is
  // reported as a backend error.
  if (!key || key->size() != crypto::ED25519_PUBLIC_KEY_LEN) {
    return std::unexpected(records::federation::backend(
        fmt::format("federation_keys.pubkey_ed25519_base64 of {} does not read as a 32-byte base64 key",
                    trace.signature_key_id)));
  }
  std::array<std::uint8_t, 32> public_key{};
  // The length check above makes this copy fill the array exactly.
  std::copy(key->begin(), key->end(), public_key.begin());
  auto verified = verify_trace_ed25519(trace, public_key);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return {};
}

// Makes both forms whatever version the trace declares, so an unsupported version is no error
// here. The hashes are taken over the very texts returned, and both use the canonical JSON writer
// directly, without trace_canonicalizer.
CanonicalTraceShapes canonical_trace_shapes(const CompleteTrace& trace) {
  CanonicalTraceShapes out;
  out.nine_field_bytes = canonical_text(trace_shape_v2_7_0(trace));
  out.two_field_bytes = canonical_text(trace_shape_legacy(trace));
  out.nine_field_sha256 = hex_encode(crypto::sha256(to_bytes(out.nine_field_bytes)));
  out.two_field_sha256 = hex_encode(crypto::sha256(to_bytes(out.two_field_bytes)));
  return out;
}

}  // namespace morva::persist::engine
