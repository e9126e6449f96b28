// The trace batch ingest pipeline, the same on both backends; only the miss diagnostics and the
// row writer differ per backend.
#include "persist/engine/ingest/trace_ingest.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/ingest/trace_canonical.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"
#include "persist/records/traces/trace_flatten.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/traces/key_lookup.hpp"
#include "persist/store/traces/trace_batch_write.hpp"
#include "persist/store/traces/trace_component_digests.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::persist::engine {
namespace {

using records::BatchEnvelope;
using records::CompleteTrace;
using store::IngestError;
using store::StoreError;

constexpr std::string_view LOG_TARGET = "morva_persist::ingest";

// Also ties a verdict to its body: `verify_batch` stores this digest and `ingest` compares it, so
// both must hash the same bytes.
std::array<std::uint8_t, 32> body_digest(ByteView body) { return crypto::sha256(body); }

// The body's digest in hex, as the refusal lines name the body; made only for a line.
std::string wire_sha256(ByteView body) { return hex_encode(body_digest(body)); }

ByteView text_view(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

IngestError verify_error(records::TraceVerifyError error) {
  return IngestError(IngestError::Verify{store::wrap_error(error)});
}

std::expected<BatchEnvelope, IngestError> parse(ByteView body) {
  auto envelope = records::ingest::parse_batch_envelope(body);
  if (!envelope)
    return std::unexpected(IngestError(IngestError::Schema{store::wrap_error(envelope.error())}));
  return std::move(*envelope);
}

// The count and sample of valid keys, or none when they could not be read; only logged. Each
// refusal here is raised to the caller, who reports it: the lines are DEBUG, a trace of the cause.
using KeyDiagnostics = std::optional<store::ValidKeySample>;

// The id is logged as hex and with its byte length besides its text, so that a blank or a
// look-alike character behind the miss can be seen: `agent-a` is 7 bytes, with a trailing blank 8.
// Without a sample the key list reads `None`, which is not the same as an empty list.
void log_unknown_key(const CompleteTrace& trace, ByteView body, const KeyDiagnostics& sample) {
  const std::string& id = trace.signature_key_id;
  log::log_event(LOG_TARGET, log::LogLevel::Debug, "morva-persist: verify_unknown_key — lookup miss",
                 {{"envelope_signer_id", id},
                  {"looked_up_id_bytes_hex", hex_encode(text_view(id))},
                  {"looked_up_id_byte_len", id.size()},
                  {"wire_body_sha256", wire_sha256(body)},
                  {"accord_public_keys_size",
                   text::debug_optional(sample ? std::optional<std::uint64_t>(sample->count) : std::nullopt,
                                        [](std::uint64_t n) { return std::to_string(n); })},
                  {"accord_public_keys_sample",
                   sample ? "Some(" + text::debug_list(sample->first_key_ids) + ")" : std::string("None")}});
}

// Builds both diagnostic shapes with the persist writer, even for a 3.0.0 trace, so the digests
// need not be those of the bytes that were checked; they serve for comparison with what a signer
// computed. Only the first 16 characters of the signature are logged, and `substr` on the view
// copes with a shorter or empty one.
void log_hybrid_failed(const CompleteTrace& trace, ByteView body, std::string_view token) {
  const CanonicalTraceShapes shapes = canonical_trace_shapes(trace);
  log::log_event(
      LOG_TARGET, log::LogLevel::Debug,
      "morva-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected the trace",
      {{"envelope_signer_id", trace.signature_key_id},
       {"wire_body_sha256", wire_sha256(body)},
       {"hybrid_error", token},
       {"canonical_9field_sha256", shapes.nine_field_sha256},
       {"canonical_2field_sha256", shapes.two_field_sha256},
       {"canonical_9field_bytes_len", shapes.nine_field_bytes.size()},
       {"canonical_2field_bytes_len", shapes.two_field_bytes.size()},
       {"signature_b64_prefix", std::string_view(trace.signature).substr(0, 16)}});
}

// A batch's signing keys as the directory holds them at one instant, each read once: a batch
// is mostly one signer's, and every read is a round trip on Postgres (where the backend's own
// lookup reads the key and its revocations in one).
template <class Directory>
class SignerKeys {
 public:
  SignerKeys(const Directory& directory, Timestamp now) : directory_(directory), now_(now) {}

  // Returns a pointer into the cache, so that a key row is not copied for each trace. An id
  // without a usable key is remembered as an empty optional, which is a valid answer; a failed
  // read is not remembered and goes to the caller as an error. The pointer stays good while this
  // object lives, as `std::map` does not move its entries when others are added.
  std::expected<const std::optional<records::KeyRecord>*, IngestError> find(const std::string& key_id) {
    if (auto known = found_.find(key_id); known != found_.end()) return &known->second;
    auto key = store::lookup_signing_key(directory_, key_id, now_);
    if (!key) return std::unexpected(IngestError(std::move(key.error())));
    return &found_.emplace(key_id, std::move(*key)).first->second;
  }

 private:
  const Directory& directory_;
  Timestamp now_;
  std::map<std::string, std::optional<records::KeyRecord>, std::less<>> found_;
};

// Every trace of the batch against the directory, in order; the count verified. `diagnose` runs
// only when a signer is missing.
template <class Directory, class Diagnose>
std::expected<std::uint64_t, IngestError> verify_traces(const Directory& directory,
                                                        const BatchEnvelope& envelope, ByteView body,
                                                        Diagnose diagnose) {
  // One instant is taken for the whole batch, so each key is judged at the same time however long
  // the loop runs.
  SignerKeys<Directory> keys(directory, Timestamp::now());
  std::uint64_t verified = 0;
  for (const records::BatchEvent& event : envelope.events) {
    const CompleteTrace& trace = event.trace;
    auto found = keys.find(trace.signature_key_id);
    MORVA_TRY(found);
    const std::optional<records::KeyRecord>& key = **found;
    if (!key) {
      log_unknown_key(trace, body, diagnose());
      return std::unexpected(
          verify_error(records::TraceVerifyError::UnknownSigningKeyId{trace.signature_key_id}));
    }
    auto outcome = verify_trace_signature(trace, trace_canonicalizer(trace.trace_schema_version.text()), *key,
                                          records::HybridPolicy{records::policy::Strict{}});
    if (outcome) {
      ++verified;
      continue;
    }
    // A missing post-quantum half that the directory row does not have a key for either gets an
    // error of its own, `HybridRequired`, which sets a classical-only trace apart from a wrong
    // signature. If the row does hold an ML-DSA-65 key, the same trace ends below as a failed
    // check.
    if (outcome.error().kind() == records::HybridVerifyError::Kind::PendingRejected) {
      log::log_event(
          LOG_TARGET, log::LogLevel::Debug,
          "morva-persist: verify_hybrid_required — Full-mode classical-only trace REJECTED at admission",
          {{"envelope_signer_id", trace.signature_key_id},
           {"wire_body_sha256", wire_sha256(body)},
           {"trace_id", trace.trace_id}});
      return std::unexpected(verify_error(records::TraceVerifyError::HybridRequired{}));
    }
    const std::string token(outcome.error().kind_token());
    log_hybrid_failed(trace, body, token);
    // The first refusal ends the batch: with three traces of which the second fails, the third is
    // not looked at, and the count of one verified is dropped.
    return std::unexpected(verify_error(records::TraceVerifyError::HybridVerifyFailed{token}));
  }
  return verified;
}

// What verification and admission read of a trace: a scrubber may not change it.
struct SignedClaims {
  std::string_view trace_schema_version;
  std::string trace_id;
  std::string thought_id;
  std::string agent_id_hash;
  std::string signature;
  std::string signature_key_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  std::string cohort_scope;
  std::optional<std::string> cohort_target_id;
  std::size_t components = 0;
};

SignedClaims claims_of(const CompleteTrace& t) {
  // The values are listed by position, in the order of the struct's members. Several neighbours
  // have the same type, so a swap would compile and compare the wrong fields.
  return {t.trace_schema_version.text(),
          t.trace_id,
          t.thought_id,
          t.agent_id_hash,
          t.signature,
          t.signature_key_id,
          t.signature_ml_dsa_65,
          t.pubkey_ml_dsa_65,
          t.pqc_key_id,
          t.cohort_scope,
          t.cohort_target_id,
          t.components.size()};
}

// The first member of `claims` that `t` no longer holds, or none.
std::optional<std::string_view> altered_claim(const SignedClaims& claims, const CompleteTrace& t) {
  // The name returned goes into the refusal text; the first difference decides and later ones are
  // not reported. A member added to `SignedClaims` needs a line here as well as in `claims_of`, or
  // a change to it goes unnoticed.
  if (claims.trace_schema_version != t.trace_schema_version.text()) return "trace_schema_version";
  if (claims.trace_id != t.trace_id) return "trace_id";
  if (claims.thought_id != t.thought_id) return "thought_id";
  if (claims.agent_id_hash != t.agent_id_hash) return "agent_id_hash";
  if (claims.signature != t.signature) return "signature";
  if (claims.signature_key_id != t.signature_key_id) return "signature_key_id";
  if (claims.signature_ml_dsa_65 != t.signature_ml_dsa_65) return "signature_ml_dsa_65";
  if (claims.pubkey_ml_dsa_65 != t.pubkey_ml_dsa_65) return "pubkey_ml_dsa_65";
  if (claims.pqc_key_id != t.pqc_key_id) return "pqc_key_id";
  if (claims.cohort_scope != t.cohort_scope) return "cohort_scope";
  if (claims.cohort_target_id != t.cohort_target_id) return "cohort_target_id";
  // The count has to hold because later steps pair each component with its arrived content by
  // position; one component dropped would shift the pairs of those after it.
  if (claims.components != t.components.size()) return "components[] count";
  return std::nullopt;
}

// Runs the scrubber on the envelope in place and then compares each trace with its claims. The
// claims must be taken first, as the scrubber writes to the same object. The result is the
// scrubber's own count. After an error the envelope may already be changed, and the caller must
// not go on with it.
std::expected<std::uint64_t, IngestError> scrub(const Scrubber& scrubber, BatchEnvelope& envelope) {
  std::vector<SignedClaims> claims;
  claims.reserve(envelope.events.size());
  for (const auto& event : envelope.events) claims.push_back(claims_of(event.trace));
  const std::size_t events = envelope.events.size();
  auto count = scrubber.scrub(envelope);
  if (!count) {
    const auto kind = count.error().kind() == ScrubError::Kind::External ? IngestError::Scrub::Kind::External
                                                                         : IngestError::Scrub::Kind::Internal;
    return std::unexpected(IngestError(IngestError::Scrub{kind, count.error().message()}));
  }
  const auto refuse = [](std::string_view what) {
    const ScrubError error =
        ScrubError::external(fmt::format("scrubber altered {} of a verified trace — rejected", what));
    return IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, error.message()});
  };
  // The event count comes first, because the loop below indexes both lists with the same `i` and a
  // shorter event list would be read past its end. Traces are matched by position too, so two
  // traces with different ids that change places are refused as an altered `trace_id`.
  if (envelope.events.size() != events) return std::unexpected(refuse("events[] count"));
  for (std::size_t i = 0; i < events; ++i) {
    if (auto what = altered_claim(claims[i], envelope.events[i].trace)) return std::unexpected(refuse(*what));
  }
  return *count;
}

// What the scrub step records for one component, kept in the order of the components over the
// whole batch; `flatten_and_admit` copies it to the row at the same position.
struct ScrubEnvelope {
  std::string original_content_hash;
  std::string scrub_signature;
  bool content_changed = false;  // the scrubbed content differs from what arrived
};

std::uint64_t component_count(const BatchEnvelope& envelope) {
  std::uint64_t n = 0;
  for (const auto& event : envelope.events) n += event.trace.components.size();
  return n;
}

// Each component's canonical data as it arrived, and its digest (the original content hash).
struct ArrivedContent {
  std::vector<std::string> canonical;
  std::vector<std::string> digests;
};

// Must run before the scrubber, or the digests would describe content already rewritten. The two
// lists are flat and parallel: for traces of 2 and 3 components, index 3 is the second component
// of the second trace.
ArrivedContent arrived_content(const BatchEnvelope& envelope) {
  ArrivedContent arrived;
  arrived.canonical.reserve(component_count(envelope));
  arrived.digests.reserve(component_count(envelope));
  for (const auto& event : envelope.events) {
    for (const auto& component : event.trace.components) {
      arrived.canonical.push_back(store::component_canonical_data(component.data));
      arrived.digests.push_back(store::component_digest(arrived.canonical.back()));
    }
  }
  return arrived;
}

// Signs each component's canonical data after the scrubber; a scrubber that never rewrites leaves
// the data as it arrived, which is not written again.
std::expected<std::vector<ScrubEnvelope>, IngestError> sign_components(const IngestPipeline& pipeline,
                                                                       const BatchEnvelope& envelope,
                                                                       const ArrivedContent& arrived) {
  std::vector<ScrubEnvelope> out;
  out.reserve(arrived.digests.size());
  // If the scrubber never rewrites, the canonical text made at arrival is signed as it is, and
  // `content_changed` comes out false because the text is compared with itself.
  const bool may_rewrite = pipeline.scrubber->may_rewrite();
  std::string rewritten;
  std::size_t n = 0;
  for (const auto& event : envelope.events) {
    for (const records::TraceComponent& component : event.trace.components) {
      if (n >= arrived.canonical.size()) {
        return std::unexpected(IngestError(IngestError::PipelineInvariant{
            "pipeline_batch_mismatch", fmt::format("more components than the {} that arrived", n)}));
      }
      if (may_rewrite) rewritten = store::component_canonical_data(component.data);
      const std::string& canonical = may_rewrite ? rewritten : arrived.canonical[n];
      // The signature covers the content after scrubbing and the hash beside it the content
      // before. If `{"name":"x"}` is scrubbed to `{"name":"***"}`, the entry keeps the digest of
      // the first, is signed over the second and has `content_changed` true.
      auto signature = pipeline.signer->sign(text_view(canonical));
      if (!signature) return std::unexpected(IngestError(IngestError::Sign{signature.error().message()}));
      out.push_back({arrived.digests[n], base64_encode(*signature), canonical != arrived.canonical[n]});
      ++n;
    }
  }
  return out;
}

// The signer's memberships, resolved at most once per signer and call.
class WriterCache {
 public:
  explicit WriterCache(const federation::FederationDirectory& directory) : directory_(directory) {}

  // A writer for whom the directory returns no identity stands for itself. This result is not
  // cached, so each row of scope `self` asks the directory again.
  std::expected<std::string, IngestError> identity(const std::string& writer) const {
    auto identity = store::resolve_identity_for_occurrence(directory_, writer);
    if (!identity) return std::unexpected(IngestError(std::move(identity.error())));
    return identity->value_or(writer);
  }

  // Holds one writer's memberships at a time and resolves them anew when another writer asks. Rows
  // come trace by trace, so the entry serves the rows of a trace and of the traces after it by the
  // same signer. The pointer returned is good until a call with a different writer replaces the
  // entry. A failed read is reported and leaves the entry as it was.
  std::expected<const records::WriterMemberships*, IngestError> memberships(const std::string& writer) {
    if (cached_ && cached_->occurrence_key_id == writer) return &*cached_;
    auto id = identity(writer);
    MORVA_TRY(id);
    auto families = directory_.list_families_for_member(*id);
    if (!families) {
      return std::unexpected(
          IngestError(StoreError::backend("admission_family_key_ids: " + families.error().message())));
    }
    auto communities = directory_.list_communities_for_member(*id);
    if (!communities) {
      return std::unexpected(
          IngestError(StoreError::backend("admission_community_key_ids: " + communities.error().message())));
    }
    std::vector<std::string> family_ids, community_ids;
    for (const auto& f : *families) family_ids.push_back(f.family_key_id);
    for (const auto& c : *communities) community_ids.push_back(c.community_key_id);
    cached_.emplace(writer, *id, family_ids, community_ids);
    return &*cached_;
  }

 private:
  const federation::FederationDirectory& directory_;
  std::optional<records::WriterMemberships> cached_;
};

// The write-path rule for one row of a trace signed by `writer`.
std::expected<void, IngestError> admit(records::TraceEventRow& row, const std::string& writer,
                                       WriterCache& cache) {
  if (row.cohort_scope == "self") {
    // A signer's own scope is its identity, whatever the row named.
    auto id = cache.identity(writer);
    MORVA_TRY(id);
    row.cohort_target_id = std::move(*id);
    return {};
  }
  if (row.cohort_scope != "family" && row.cohort_scope != "community") return {};
  auto memberships = cache.memberships(writer);
  MORVA_TRY(memberships);
  auto gate = records::write_scope_gate(**memberships, row.cohort_scope, row.cohort_target_id);
  if (gate) return {};
  log::log_event(LOG_TARGET, log::LogLevel::Debug, "morva-persist: write-path cohort_scope refused",
                 {{"metric", "persist_refused_write_scope_total"},
                  {"write_path", "trace_ingest"},
                  {"scope", row.cohort_scope},
                  {"reason", gate.error().reason_token()},
                  {"target", text::debug_optional(row.cohort_target_id,
                                                  [](const std::string& s) { return text::debug_str(s); })}});
  return std::unexpected(IngestError(IngestError::Scope{gate.error()}));
}

struct BatchRows {
  std::vector<records::TraceEventRow> events;
  std::vector<records::LlmCallRow> llm_calls;
};

std::expected<BatchRows, IngestError> flatten_and_admit(const federation::FederationDirectory& directory,
                                                        const BatchEnvelope& envelope,
                                                        std::span<const ScrubEnvelope> scrub_envelopes,
                                                        const IngestPipeline& pipeline, Timestamp scrub_time,
                                                        records::VerificationSource source) {
  BatchRows rows;
  WriterCache cache(directory);
  // Counts rows over the whole batch and is not reset per trace: with traces of 2 and 3 components
  // the second starts at 2. Pairing by position holds because the scrub envelopes were made in the
  // same order.
  std::size_t i = 0;
  for (const auto& event : envelope.events) {
    auto flat = records::flatten_trace_components(event.trace);
    if (!flat) return std::unexpected(IngestError(IngestError::Schema{store::wrap_error(flat.error())}));
    // Checked before the rows are paired, as `i` could otherwise run past the scrub envelopes.
    // With 5 envelopes, `i` at 2 and 4 new rows, 6 is greater than 5 and the batch ends with "6
    // rows for 5 components".
    if (i + flat->events.size() > scrub_envelopes.size()) {
      return std::unexpected(IngestError(IngestError::PipelineInvariant{
          "pipeline_batch_mismatch",
          fmt::format("{} rows for {} components", i + flat->events.size(), scrub_envelopes.size())}));
    }
    for (records::TraceEventRow& row : flat->events) {
      const ScrubEnvelope& scrubbed = scrub_envelopes[i++];
      row.original_content_hash = scrubbed.original_content_hash;
      row.scrub_signature = scrubbed.scrub_signature;
      row.scrub_key_id = pipeline.signing_key_id;
      row.scrub_timestamp = scrub_time;
      row.pii_scrubbed = scrubbed.content_changed;
      row.verification_source = source;
      // A refusal of one row ends the batch, and the rows already collected are dropped. The
      // writer is the signer of the trace the row came from, not a name taken from the row. For
      // scope `self` this call also sets the row's target, so it must come before the row is moved
      // into `rows`.
      MORVA_TRY(admit(row, event.trace.signature_key_id, cache));
    }
    std::move(flat->events.begin(), flat->events.end(), std::back_inserter(rows.events));
    std::move(flat->llm_calls.begin(), flat->llm_calls.end(), std::back_inserter(rows.llm_calls));
  }
  return rows;
}

// A failure to read the sample becomes none instead of an error, so it cannot take the place of
// the refusal that is being logged. Here the instant of validity is passed in; the Postgres
// overload takes none.
KeyDiagnostics diagnostics_of(const store::SqliteBackend& backend) {
  auto sample = store::valid_key_sample(backend, Timestamp::now());
  return sample ? KeyDiagnostics(std::move(*sample)) : std::nullopt;
}

KeyDiagnostics diagnostics_of(const store::PostgresBackend& backend) {
  auto sample = store::valid_key_sample(backend);
  return sample ? KeyDiagnostics(std::move(*sample)) : std::nullopt;
}

// Steps after verification, the same for both modes.
template <class Backend>
std::expected<BatchSummary, IngestError> ingest(const Backend& backend, const IngestPipeline& pipeline,
                                                ByteView body, const VerifiedBatch* verdict) {
  // A verdict speaks for exact bytes. Since the signatures are not checked again when one is
  // given, a body that differs by a single byte, even a blank between members, must be refused
  // here before it is parsed.
  if (verdict != nullptr && verdict->body_sha256() != body_digest(body)) {
    return std::unexpected(IngestError(IngestError::PipelineInvariant{
        "pipeline_verdict_mismatch", "the body is not the one that was verified"}));
  }
  auto envelope = parse(body);
  MORVA_TRY(envelope);
  BatchSummary summary;
  summary.envelopes_processed = envelope->events.size();
  if (verdict == nullptr) {
    auto verified = verify_traces(backend, *envelope, body, [&backend] { return diagnostics_of(backend); });
    MORVA_TRY(verified);
    summary.signatures_verified = *verified;
  }

  // The place between verification and scrubbing matters: the signatures cover the data as it
  // arrived, and the scrubber changes the envelope in place.
  const ArrivedContent arrived = arrived_content(*envelope);

  auto scrubbed = scrub(*pipeline.scrubber, *envelope);
  MORVA_TRY(scrubbed);
  summary.scrubbed_fields = *scrubbed;

  const Timestamp scrub_time = Timestamp::now();
  auto envelopes = sign_components(pipeline, *envelope, arrived);
  MORVA_TRY(envelopes);

  const auto source =
      verdict == nullptr ? records::VerificationSource::persist : records::VerificationSource::edge;
  auto rows = flatten_and_admit(backend, *envelope, *envelopes, pipeline, scrub_time, source);
  MORVA_TRY(rows);

  // The row write comes after the last check that can refuse the batch, so a batch that fails in
  // an earlier step leaves no rows behind.
  auto written = store::insert_trace_batch(backend, rows->events, rows->llm_calls);
  if (!written) return std::unexpected(IngestError(std::move(written.error())));
  summary.trace_events_inserted = written->events_inserted;
  summary.trace_events_conflicted = written->events_conflicted;
  summary.trace_llm_calls_inserted = written->llm_calls_inserted;
  return summary;
}

}  // namespace

std::expected<VerifiedBatch, IngestError> verify_batch(const federation::FederationDirectory& directory,
                                                       ByteView body) {
  // Taken over the same bytes that are parsed next and kept in the verdict with the count, so that
  // `ingest_verified_batch` can recognise the body.
  const auto digest = body_digest(body);
  auto envelope = parse(body);
  MORVA_TRY(envelope);
  // A directory reached through a proxy has no key listing: the miss is logged without it.
  auto verified = verify_traces(directory, *envelope, body, [] { return KeyDiagnostics(); });
  MORVA_TRY(verified);
  return VerifiedBatch(digest, *verified);
}

std::expected<BatchSummary, IngestError> ingest_batch(const store::SqliteBackend& backend,
                                                      const IngestPipeline& pipeline, ByteView body) {
  return ingest(backend, pipeline, body, nullptr);
}

std::expected<BatchSummary, IngestError> ingest_batch(const store::PostgresBackend& backend,
                                                      const IngestPipeline& pipeline, ByteView body) {
  return ingest(backend, pipeline, body, nullptr);
}

// The caller must pass the very bytes given to `verify_batch`; a body that was parsed and written
// out differently has another digest and ends as `pipeline_verdict_mismatch`.
std::expected<BatchSummary, IngestError> ingest_verified_batch(const store::SqliteBackend& backend,
                                                               const IngestPipeline& pipeline, ByteView body,
                                                               const VerifiedBatch& verdict) {
  return ingest(backend, pipeline, body, &verdict);
}

std::expected<BatchSummary, IngestError> ingest_verified_batch(const store::PostgresBackend& backend,
                                                               const IngestPipeline& pipeline, ByteView body,
                                                               const VerifiedBatch& verdict) {
  return ingest(backend, pipeline, body, &verdict);
}

}  // namespace morva::persist::engine
