// Test support: agents that sign traces the way producers do (hybrid or Ed25519 only, over the
// canonical bytes of their trace's version) and the batch bodies that carry them. Test code only.
#pragma once

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_must.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/ingest/trace_canonical.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/traces/trace_batch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morva::persist::engine::testing {

// An agent's key pair: Ed25519 from a seed of one repeated byte, ML-DSA-65 from the same seed.
struct TestAgent {
  // Both key pairs follow from seed_byte alone, so two agents built from the same byte share their
  // keys even under different ids; a test that needs distinct signers has to pass distinct bytes.
  explicit TestAgent(std::string id, std::uint8_t seed_byte) : key_id(std::move(id)) {
    seed.fill(seed_byte);
    ed25519_b64 = base64_encode(*crypto::ed25519_public_from_seed(seed));
    auto pair = morva::test::must(crypto::mldsa65_keypair_from_seed(seed), "an ML-DSA-65 key pair");
    ml_dsa_b64 = base64_encode(crypto::mldsa65_public_key(pair));
    ml_dsa.emplace(std::move(pair));
  }

  std::string key_id;
  std::array<std::uint8_t, 32> seed{};
  std::string ed25519_b64;
  std::string ml_dsa_b64;
  std::optional<crypto::MlDsa65KeyPair> ml_dsa;

  // The key row the directory would hold; classical-only without the ML-DSA-65 key.
  [[nodiscard]] records::KeyRecord key_record(bool hybrid = true) const {
    records::KeyRecord key;
    key.key_id = key_id;
    key.pubkey_ed25519_base64 = ed25519_b64;
    // The flag shapes only the row: the agent keeps both key pairs, so a test can match a hybrid
    // signature with a classical-only row or the reverse.
    if (hybrid) key.pubkey_ml_dsa_65_base64 = ml_dsa_b64;
    key.identity_type = "agent";
    // 2020-09-13T12:26:40Z, which lies before the 2026 times of sample_trace.
    key.valid_from = Timestamp::from_unix_seconds(1'600'000'000);
    return key;
  }

  [[nodiscard]] Bytes canonical(const records::CompleteTrace& trace) const {
    // Shape and canonicalizer both follow the trace's schema version, so set the version and the
    // signed content before calling sign; a later change leaves a signature over the old bytes.
    const auto shape = morva::test::must(trace_shape_for_version(trace), "the trace's shape");
    return morva::test::must(trace_canonicalizer(trace.trace_schema_version.text()).canonicalize(shape),
                             "the trace's canonical form");
  }

  // Signs `trace` in place: Ed25519, and with `hybrid` the ML-DSA-65 half over message || Ed25519.
  void sign(records::CompleteTrace& trace, bool hybrid = true) const {
    sign_bytes(trace, canonical(trace), hybrid);
  }

  // Takes the message apart from the trace, so a test can attach a genuine signature over bytes
  // that are not the trace's canonical form.
  void sign_bytes(records::CompleteTrace& trace, const Bytes& message, bool hybrid = true) const {
    const auto ed = *crypto::ed25519_sign(seed, message);
    trace.signature = base64_encode(ed);
    trace.signature_key_id = key_id;
    // Drops the half left by an earlier hybrid signing; otherwise signing again with hybrid false
    // would leave it beside the new Ed25519 signature.
    trace.signature_ml_dsa_65.reset();
    if (!hybrid) return;
    // The raw 64 signature bytes are appended, not their base64 text: a 100-byte message gives 164
    // bytes to sign. Ed25519 therefore has to come first.
    Bytes bound(message.begin(), message.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    trace.signature_ml_dsa_65 = base64_encode(crypto::mldsa65_sign(*ml_dsa, bound));
  }
};

// Text that does not parse records a non-fatal failure and goes on with a default instant, so the
// test reports it without stopping here.
inline records::VerbatimTimestamp at(std::string text) {
  auto instant = parse_rfc3339(text);
  EXPECT_TRUE(instant.has_value()) << text;
  return {std::move(text), instant.value_or(Timestamp())};
}

inline records::TraceComponent component(records::ReasoningEventType type, std::string ts, json::Value data,
                                         records::ComponentType kind = records::ComponentType::observation) {
  return records::TraceComponent{kind, type, at(std::move(ts)), std::move(data), std::nullopt};
}

inline json::Value data(std::string_view text) {
  auto value = json::parse_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value(json::Object{}));
}

// A 2.7.0 trace with two components (a start and a snapshot), unsigned.
inline records::CompleteTrace sample_trace(std::string trace_id, std::string_view version = "2.7.0") {
  records::CompleteTrace t;
  t.trace_id = std::move(trace_id);
  t.thought_id = "thought-1";
  t.task_id = "task-1";
  t.agent_id_hash = "agent-hash";
  t.started_at = at("2026-03-01T10:00:00Z");
  // Times in this sample carry zero, one and three fractional digits, and at keeps each spelling.
  t.completed_at = at("2026-03-01T10:00:02.5Z");
  t.trace_level = records::TraceLevel::detailed;
  t.trace_schema_version = records::TraceSchemaVersion::parse(version);
  t.components.push_back(component(records::ReasoningEventType::THOUGHT_START, "2026-03-01T10:00:00Z",
                                   data(R"({"attempt_index":0,"note":"begin"})")));
  t.components.push_back(
      component(records::ReasoningEventType::SNAPSHOT_AND_CONTEXT, "2026-03-01T10:00:01.120Z",
                data(R"({"attempt_index":0,"context":"snapshot"})"), records::ComponentType::context));
  return t;
}

inline std::string batch_body(const std::vector<records::CompleteTrace>& traces) {
  records::BatchEnvelope envelope;
  for (const auto& t : traces) envelope.events.push_back({t, t.trace_level});
  // 2026-03-01T10:00:00Z, the moment sample_trace starts.
  envelope.batch_timestamp = Timestamp::from_unix_seconds(1'772'359'200);
  envelope.consent_timestamp = envelope.batch_timestamp;
  envelope.trace_level = records::TraceLevel::detailed;
  // A mixed batch is labelled with its first trace's version; the empty check keeps front() off an
  // empty vector, where it is undefined.
  envelope.trace_schema_version =
      traces.empty() ? records::TraceSchemaVersion() : traces.front().trace_schema_version;
  return json::write_compact(envelope);
}

}  // namespace morva::persist::engine::testing
