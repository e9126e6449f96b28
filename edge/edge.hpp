// The shared state of one running edge (`Edge`), how it is assembled (`EdgeBuilder`,
// `build_edge`) and the small run-time operations on it: task start-up, the trust overrides,
// the opaque handler and subscriber registries, and the inbound bytes entry.
//
// Invariants: the configuration and every handle are fixed once built; what changes at run time
// (overrides, registries, waiter tables, metrics) sits behind its own lock, and each operation
// takes exactly one lock and releases it before returning; no lock is held across a wait.
// `build_edge` starts nothing and does no network or store I/O (one optional small file read).
// Thread safety: an `Edge` is shared by every task of the edge and by the Python and C callers.
// Not here: the inbound pipeline's stages (edge/detector), the send paths (edge/send_paths.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "edge/async_support.hpp"
#include "edge/durable_intake.hpp"
#include "edge/edge_config.hpp"
#include "edge/edge_error.hpp"
#include "edge/edge_metrics.hpp"
#include "edge/envelope_threads.hpp"
#include "edge/events.hpp"
#include "edge/identity.hpp"
#include "edge/opaque_registry.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/pending_answers.hpp"
#include "edge/reachability.hpp"
#include "edge/transport.hpp"
#include "edge/verify.hpp"
#include "edge/wire/bodies.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/federation_directory.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace morva {
class Runtime;
}

namespace morva::edge {

class MeshTransport;            // the mesh transport (mesh-only operations)
class ProbePatternObserver;     // the inbound pipeline's probe-pattern detector
class DetectionSink;            // the store's detection-event writer, as the detector sees it
class BlobChunkSource;          // where the chunk responder finds local chunks
class FountainHoldingRegistry;  // fountain holding claims of peers

// One canonical bootstrap peer as the start-up routine reads it.
struct CanonicalBootstrapPeer {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string alias;  // empty when not given
  std::optional<std::string> transport_hint;
  std::optional<std::string> description;
  friend bool operator==(const CanonicalBootstrapPeer&, const CanonicalBootstrapPeer&) = default;
};

// The answer of an opaque request: the response's status and payload.
struct OpaqueAnswer {
  std::uint16_t status = 0;
  Bytes payload;
  friend bool operator==(const OpaqueAnswer&, const OpaqueAnswer&) = default;
};

// The answer of a content fetch, as the inbound pipeline hands it over (content already checked
// against its digest there).
namespace content_answer {
struct Content {
  Bytes bytes;
  friend bool operator==(const Content&, const Content&) = default;
};
struct Miss {
  std::string reason;  // the variant name: "NotHeld", "Withdrawn", ...
  friend bool operator==(const Miss&, const Miss&) = default;
};
struct External {
  std::string external_uri;
  std::string external_sha256_hex;
  friend bool operator==(const External&, const External&) = default;
};
}  // namespace content_answer
using ContentFetchAnswer =
    std::variant<content_answer::Content, content_answer::Miss, content_answer::External>;

// The answer of a blob-chunk fetch.
namespace chunk_answer {
struct Chunk {
  Bytes bytes;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
struct Miss {
  std::string reason;
  friend bool operator==(const Miss&, const Miss&) = default;
};
}  // namespace chunk_answer
using BlobChunkAnswer = std::variant<chunk_answer::Chunk, chunk_answer::Miss>;

struct ChunkFetchKey {
  wire::Digest32 blob_sha256{};
  wire::Digest32 chunk_sha256{};
  auto operator<=>(const ChunkFetchKey&) const = default;
};

// Waiters of the request paths, by question and peer asked. Opaque requests by the body hash
// of the request (what the answer's `in_reply_to` carries), content fetches by the digest asked.
using PendingOpaqueRequests = PendingAnswers<wire::Digest32, OpaqueAnswer>;
using PendingContentFetches = PendingAnswers<wire::Digest32, ContentFetchAnswer>;
using PendingBlobChunkFetches = PendingAnswers<ChunkFetchKey, BlobChunkAnswer>;

// An opaque-request handler: (sender key id, payload) to the response. Called from the inbound
// pipeline, possibly from several tasks at once.
using OpaqueHandler = std::function<wire::OpaqueResponse(std::string_view sender_key_id, ByteView payload)>;

// How long the pipeline waits for a handler's answer unless its registration says otherwise: the
// longest time a requester of this build may wait (send_opaque_request's most), so that no
// requester is cut off before its own time-out. Past it the requester is answered 504 "handler
// timed out" and the handler's slot is given back.
inline constexpr std::chrono::milliseconds OPAQUE_HANDLER_TIME_LIMIT{60000};

// A handler and the time its answer is waited for.
struct RegisteredOpaqueHandler {
  std::shared_ptr<const OpaqueHandler> handler;
  std::chrono::milliseconds time_limit = OPAQUE_HANDLER_TIME_LIMIT;
};

// One accepted inbound envelope, as the verified feed carries it.
struct VerifiedFeedItem {
  wire::EdgeEnvelope envelope;
  std::string transport_id;
  wire::Digest32 body_sha256{};
  Timestamp received_at;
};
using VerifiedFeed = BroadcastChannel<VerifiedFeedItem>;

// The trust settings of one dispatch, resolved from the overrides and the configuration.
struct TrustSettings {
  std::shared_ptr<const persist::federation::TrustScoring> scorer;  // none: no short-circuit
  double threshold = 0.0;
  bool short_circuit_enabled = true;
};

// What became of one inbound envelope.
enum class InboundOutcome : std::uint8_t { TrustShortCircuited, Received, VerifyFailed };
// "trust_short_circuited", "received", "verify_failed".
[[nodiscard]] std::string_view inbound_outcome_text(InboundOutcome outcome);

class Edge;

// The inbound pipeline as the edge core calls it: one envelope through every stage, reporting
// what became of it. Provided by the pipeline (edge/detector); a fake in tests.
class InboundPipeline {
 public:
  virtual ~InboundPipeline() = default;
  virtual Awaitable<InboundOutcome> dispatch(std::shared_ptr<Edge> edge, InboundEnvelope envelope,
                                             TrustSettings trust) = 0;
  // The probe-pattern observer over the directory with the detector settings (enabled set);
  // called by `build_edge` only when the detector is enabled.
  [[nodiscard]] virtual std::shared_ptr<ProbePatternObserver> make_probe_observer(
      std::shared_ptr<const persist::federation::FederationDirectory> directory, ProbePatternConfig settings,
      std::shared_ptr<DetectionSink> detection_sink) = 0;
};

// A value behind a reader-writer lock.
template <typename T>
class SharedValue {
 public:
  [[nodiscard]] T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    T previous;
    {
      std::unique_lock lock(mutex_);
      previous = std::exchange(value_, std::move(value));
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Where replication frames ("MRPL") go instead of the inbound pipeline: each with the key id its
// transport authenticated (the mesh link's rooted peer, the HTTPS client certificate or bearer
// key). Called from the inbound loop; must not wait.
class ReplicationFrameSink {
 public:
  virtual ~ReplicationFrameSink() = default;
  virtual void replication_frame(const std::string& sender_key_id, Bytes frame) = 0;
};

class EdgeBuilder;
std::expected<std::shared_ptr<Edge>, EdgeError> build_edge(EdgeBuilder builder);

class Edge : public std::enable_shared_from_this<Edge> {
 public:
  // Made only by `build_edge`.
  class BuildKey {
    friend std::expected<std::shared_ptr<Edge>, EdgeError> build_edge(EdgeBuilder builder);
    BuildKey() = default;
  };
  explicit Edge(BuildKey /*key*/) {}

  // --- fixed at build ---------------------------------------------------------------------------
  [[nodiscard]] const EdgeConfig& config() const { return config_; }
  // In the order of addition; the first is the default transport of the send paths.
  [[nodiscard]] const std::vector<std::shared_ptr<EdgeTransport>>& transports() const { return transports_; }
  // Every transport stops taking connections (EdgeTransport::stop_listening): once this returns
  // no listener of the edge accepts one. Blocks a bounded time; not on the edge's runtimes.
  void stop_listening() const;
  [[nodiscard]] const std::shared_ptr<const persist::federation::FederationDirectory>& directory() const {
    return directory_;
  }
  [[nodiscard]] EdgeOutboundQueue& outbound_queue() const { return *outbound_queue_; }
  [[nodiscard]] const std::shared_ptr<EdgeOutboundQueue>& outbound_queue_handle() const {
    return outbound_queue_;
  }
  // Advanced after each row the edge writes to its outbound queue; wakes an idle dispatcher.
  [[nodiscard]] const std::shared_ptr<ChangeSignal>& outbound_rows_added() const {
    return outbound_rows_added_;
  }
  // The edge identity (the edge's federation key id, keyring signer with its post-quantum half).
  [[nodiscard]] const EdgeIdentity& local_signer() const { return *local_signer_; }
  // The second, classical-only identity, when the start-up routine gave one.
  [[nodiscard]] const std::shared_ptr<const EdgeIdentity>& link_signer() const { return link_signer_; }
  // The identity every envelope of the send paths, replies and attestations is signed with.
  [[nodiscard]] const EdgeIdentity& envelope_signer() const { return *local_signer_; }
  [[nodiscard]] const std::string& signer_key_id() const { return local_signer_->key_id(); }
  [[nodiscard]] const std::shared_ptr<void>& engine_handle() const { return engine_handle_; }
  [[nodiscard]] const std::shared_ptr<MeshTransport>& mesh_transport() const { return mesh_transport_; }
  [[nodiscard]] const std::shared_ptr<const persist::federation::TrustScoring>& trust_scorer() const {
    return trust_scorer_;
  }
  [[nodiscard]] const std::shared_ptr<BlobChunkSource>& blob_chunk_source() const {
    return blob_chunk_source_;
  }
  [[nodiscard]] const std::shared_ptr<FountainHoldingRegistry>& fountain_holdings() const {
    return fountain_holdings_;
  }
  [[nodiscard]] const EnvelopeVerifier& verifier() const { return *verifier_; }
  [[nodiscard]] EdgeEvents& events() const { return *events_; }
  [[nodiscard]] const std::shared_ptr<EdgeEvents>& events_handle() const { return events_; }
  [[nodiscard]] ReachabilityTracker& reachability() const { return *reachability_; }
  [[nodiscard]] const std::shared_ptr<ReachabilityTracker>& reachability_handle() const {
    return reachability_;
  }
  [[nodiscard]] const std::shared_ptr<ProbePatternObserver>& probe_observer() const {
    return probe_observer_;
  }
  // The broadcast of verified inbound envelopes (fed by the pipeline, read by subscribers).
  [[nodiscard]] VerifiedFeed& verified_feed() const { return *verified_feed_; }
  [[nodiscard]] const std::shared_ptr<VerifiedFeed>& verified_feed_handle() const { return verified_feed_; }
  [[nodiscard]] EdgeMetrics& metrics() const { return *metrics_; }
  [[nodiscard]] const std::optional<std::string>& preloaded_text() const { return preloaded_text_; }
  [[nodiscard]] InboundPipeline* inbound_pipeline() const { return pipeline_.get(); }
  // Where a large envelope is sealed, resealed, verified and dispatched, off the runtime's workers.
  [[nodiscard]] EnvelopeThreads& envelope_threads() const { return *envelope_threads_; }
  [[nodiscard]] const std::shared_ptr<EnvelopeThreads>& envelope_threads_handle() const {
    return envelope_threads_;
  }

  // The key ids of the canonical bootstrap peers (the delegation trust roots).
  [[nodiscard]] std::set<std::string> bootstrap_peer_ids() const;
  [[nodiscard]] bool is_bootstrap_peer(std::string_view key_id) const;

  // --- waiter tables and registries -------------------------------------------------------------
  [[nodiscard]] PendingOpaqueRequests& pending_opaque_requests() const { return *pending_opaque_; }
  [[nodiscard]] PendingContentFetches& pending_content_fetches() const { return *pending_content_; }
  [[nodiscard]] PendingBlobChunkFetches& blob_chunk_fetch_pending() const { return *pending_chunks_; }
  [[nodiscard]] OpaqueSubscriberRegistry& opaque_subscribers() const { return *opaque_subscribers_; }
  [[nodiscard]] DurableIntake& durable_intake() const { return *durable_intake_; }

  // Inserts the handler for `kind`, waited for up to `time_limit`, replacing (and releasing) an
  // earlier one.
  void register_opaque_handler(std::uint32_t kind, std::shared_ptr<const OpaqueHandler> handler,
                               std::chrono::milliseconds time_limit = OPAQUE_HANDLER_TIME_LIMIT);
  // The handler of `kind`, or null.
  [[nodiscard]] std::shared_ptr<const OpaqueHandler> opaque_handler(std::uint32_t kind) const;
  // The handler of `kind` with its time limit; none when no handler is registered.
  [[nodiscard]] std::optional<RegisteredOpaqueHandler> registered_opaque_handler(std::uint32_t kind) const;
  // A new subscription of `kind` (its channel bounded by `capacity`, 0: unbounded): its id (from
  // 1, never reused) and the receiving end, which already holds the events of that kind that
  // wait in the store.
  [[nodiscard]] std::pair<std::uint64_t, OpaqueReceiver> subscribe_opaque(std::uint32_t kind,
                                                                          std::size_t capacity = 0);
  // true when a subscription was removed; its channel then closes.
  bool unsubscribe_opaque(std::uint64_t id);

  // --- trust overrides --------------------------------------------------------------------------
  // Empty clears; a set threshold also switches the short-circuit on.
  void set_trust_threshold(std::optional<double> threshold);
  // Replaces the scorer consulted in place of the builder's (empty clears).
  void install_trust_resolver(std::shared_ptr<const persist::federation::TrustScoring> scorer);
  // The settings of one dispatch: the override scorer, else the builder's; the override
  // threshold (short-circuit on), else the configured threshold and flag.
  [[nodiscard]] TrustSettings resolve_trust_settings() const;

  // --- replication frames -----------------------------------------------------------------------
  // Replaces the sink (empty: frames are refused).
  void set_replication_frame_sink(std::shared_ptr<ReplicationFrameSink> sink) {
    replication_frame_sink_.set(std::move(sink));
  }
  [[nodiscard]] std::shared_ptr<ReplicationFrameSink> replication_frame_sink() const {
    return replication_frame_sink_.get();
  }

 private:
  friend std::expected<std::shared_ptr<Edge>, EdgeError> build_edge(EdgeBuilder builder);
  EdgeConfig config_;
  std::vector<std::shared_ptr<EdgeTransport>> transports_;
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
  std::shared_ptr<EdgeOutboundQueue> outbound_queue_;
  std::shared_ptr<ChangeSignal> outbound_rows_added_ = std::make_shared<ChangeSignal>();
  std::shared_ptr<const EdgeIdentity> local_signer_;
  std::shared_ptr<const EdgeIdentity> link_signer_;
  std::shared_ptr<void> engine_handle_;
  std::shared_ptr<MeshTransport> mesh_transport_;
  std::shared_ptr<const persist::federation::TrustScoring> trust_scorer_;
  std::shared_ptr<BlobChunkSource> blob_chunk_source_;
  std::shared_ptr<FountainHoldingRegistry> fountain_holdings_;
  std::shared_ptr<InboundPipeline> pipeline_;
  std::unique_ptr<EnvelopeVerifier> verifier_;
  std::shared_ptr<EdgeEvents> events_;
  std::shared_ptr<ReachabilityTracker> reachability_;
  std::shared_ptr<ProbePatternObserver> probe_observer_;
  std::shared_ptr<VerifiedFeed> verified_feed_;
  std::unique_ptr<EdgeMetrics> metrics_;
  std::optional<std::string> preloaded_text_;

  mutable std::shared_mutex bootstrap_lock_;  // guards bootstrap_peer_ids_
  std::set<std::string, std::less<>> bootstrap_peer_ids_;

  std::unique_ptr<PendingOpaqueRequests> pending_opaque_;
  std::unique_ptr<PendingContentFetches> pending_content_;
  std::unique_ptr<PendingBlobChunkFetches> pending_chunks_;
  std::unique_ptr<OpaqueSubscriberRegistry> opaque_subscribers_;
  std::unique_ptr<DurableIntake> durable_intake_;

  mutable std::mutex handlers_lock_;  // guards opaque_handlers_
  std::unordered_map<std::uint32_t, RegisteredOpaqueHandler> opaque_handlers_;

  SharedValue<std::optional<double>> trust_threshold_override_;
  SharedValue<std::shared_ptr<const persist::federation::TrustScoring>> trust_scoring_override_;
  SharedValue<std::shared_ptr<ReplicationFrameSink>> replication_frame_sink_;
  // Last, so dropped first: its tasks end while what they use is still here.
  std::shared_ptr<EnvelopeThreads> envelope_threads_ = std::make_shared<EnvelopeThreads>();
};

// The parts of an edge; a by-value builder, each setter consumes it and returns it. Setting a
// slot again drops the earlier handle.
class EdgeBuilder {
 public:
  EdgeBuilder() : config_(EdgeConfig::make_default()) {}

  EdgeBuilder with_transport(std::shared_ptr<EdgeTransport> transport) &&;
  // Appends the mesh transport to the transports and keeps the typed handle beside it.
  EdgeBuilder with_mesh_transport(std::shared_ptr<MeshTransport> mesh,
                                  std::shared_ptr<EdgeTransport> as_transport) &&;
  EdgeBuilder with_canonical_bootstrap_peers(std::vector<CanonicalBootstrapPeer> peers) &&;
  EdgeBuilder with_config(EdgeConfig config) &&;
  EdgeBuilder with_directory(std::shared_ptr<const persist::federation::FederationDirectory> directory) &&;
  // The envelope verifier's reads; by default a DirectoryVerifier over the directory.
  EdgeBuilder with_verifier_directory(std::shared_ptr<const VerifierDirectory> reads) &&;
  EdgeBuilder with_engine_handle(std::shared_ptr<void> handle) &&;
  EdgeBuilder with_outbound_queue(std::shared_ptr<EdgeOutboundQueue> queue) &&;
  EdgeBuilder with_local_signer(std::shared_ptr<const EdgeIdentity> identity) &&;
  EdgeBuilder with_link_signer(std::shared_ptr<const EdgeIdentity> identity) &&;
  EdgeBuilder with_events(std::shared_ptr<EdgeEvents> events) &&;
  EdgeBuilder with_reachability(std::shared_ptr<ReachabilityTracker> reachability) &&;
  EdgeBuilder with_detection_sink(std::shared_ptr<DetectionSink> sink) &&;
  EdgeBuilder with_trust_scorer(std::shared_ptr<const persist::federation::TrustScoring> scorer) &&;
  EdgeBuilder with_blob_chunk_source(std::shared_ptr<BlobChunkSource> source) &&;
  EdgeBuilder with_fountain_holdings(std::shared_ptr<FountainHoldingRegistry> registry) &&;
  EdgeBuilder with_inbound_pipeline(std::shared_ptr<InboundPipeline> pipeline) &&;

 private:
  friend std::expected<std::shared_ptr<Edge>, EdgeError> build_edge(EdgeBuilder builder);
  std::vector<std::shared_ptr<EdgeTransport>> transports_;
  std::vector<CanonicalBootstrapPeer> canonical_bootstrap_peers_;
  EdgeConfig config_;
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
  std::shared_ptr<const VerifierDirectory> verifier_directory_;
  std::shared_ptr<void> engine_handle_;
  std::shared_ptr<EdgeOutboundQueue> outbound_queue_;
  std::shared_ptr<ChangeSignal> outbound_rows_added_ = std::make_shared<ChangeSignal>();
  std::shared_ptr<const EdgeIdentity> local_signer_;
  std::shared_ptr<const EdgeIdentity> link_signer_;
  std::shared_ptr<EdgeEvents> events_;
  std::shared_ptr<MeshTransport> mesh_transport_;
  std::shared_ptr<ReachabilityTracker> reachability_;
  std::shared_ptr<DetectionSink> detection_sink_;
  std::shared_ptr<const persist::federation::TrustScoring> trust_scorer_;
  std::shared_ptr<BlobChunkSource> blob_chunk_source_;
  std::shared_ptr<FountainHoldingRegistry> fountain_holdings_;
  std::shared_ptr<InboundPipeline> pipeline_;
};

// Checks, in order: "directory not set", "outbound queue not set", "local signer not set", "no
// transport configured" (each `Config`); then creates the verifier, the event bus and
// reachability tracker when not given, the probe observer when enabled (through the pipeline),
// the verified feed, the metrics and the empty registries. Starts nothing.
[[nodiscard]] std::expected<std::shared_ptr<Edge>, EdgeError> build_edge(EdgeBuilder builder);

// The text kept from a preloaded file: trimmed of white space, kept when 1 to 256 bytes.
[[nodiscard]] std::optional<std::string> read_preloaded_text(const std::string& path);

// --- task start-up ------------------------------------------------------------------------------

// The listen tasks (one per transport, in order) and the inbound loop, on `runtime`, the loop
// checking ahead as many records as the runtime has workers. Each task's end is reported through
// its future. The inbound loop ends once every listen task has ended and every queued record was
// dispatched.
struct ListenerTasks {
  std::vector<std::future<void>> listeners;
  std::future<void> run;
};
[[nodiscard]] ListenerTasks spawn_listeners(const std::shared_ptr<Edge>& edge, Runtime& runtime);

// Awaits the transport's `listen`; logs "transport listen exited" (transport id and error) when
// it fails.
Awaitable<void> transport_listen_task(std::shared_ptr<EdgeTransport> transport, InboundSender sender);
// Dispatches every record of the inbound channel, one after another in the channel's order, until
// it ends. The costly part of verification (the signature through the directory) runs ahead for up
// to `at_once` records taken, beside the dispatch of the one whose turn it is; what depends on
// other envelopes (the replay memory and every later stage) keeps the channel's order. No thread
// is woken to take a record: the transport's thread that queued it takes it and starts its judging
// as a task of its own. Ends once the channel is closed and drained and no judging is left running.
Awaitable<void> run_inbound_loop(std::shared_ptr<Edge> edge, InboundReceiver receiver,
                                 std::size_t at_once = 1);

// What the outbound dispatcher is handed at start-up.
struct OutboundDispatchSettings {
  std::shared_ptr<EdgeOutboundQueue> queue;
  std::vector<std::shared_ptr<EdgeTransport>> transports;
  std::string node_id;
  Duration poll_interval;
  Duration retry_base;
  Duration retry_max;
  std::uint64_t batch_size = 0;
  std::uint64_t claim_duration_secs = 0;
  std::shared_ptr<ReachabilityTracker> reachability;
  // Lowered as this edge's rows leave the send stage (it keeps the edge alive).
  std::shared_ptr<EdgeMetrics> metrics;
  // Advanced by the edge's durable sends as each row is written (none: rows wait for the poll).
  std::shared_ptr<ChangeSignal> rows_added;
  // Whether the queue's store answers, shared with the sweeper so that an outage is told once
  // (none: the dispatcher keeps its own).
  std::shared_ptr<log::StateChange> store_state;
  // How long rows of a destination the transport does not know wait for it without an attempt
  // (the host makes its peers known right after a start); past that it is unreachable.
  std::chrono::milliseconds not_known_grace{10'000};
  // Where a large row is resealed (none: at once, on the dispatcher's own thread).
  std::shared_ptr<EnvelopeThreads> envelope_threads = nullptr;
};
[[nodiscard]] OutboundDispatchSettings outbound_dispatch_settings(const Edge& edge);

// --- inbound bytes entry ------------------------------------------------------------------------

// One envelope through the whole inbound pipeline as a host hands it in (`transport_id` carried
// verbatim), with the trust settings resolved for this call. Without a pipeline the envelope is
// only verified ("received" or "verify_failed"). `on_judged` hears the verdict a transport's
// sender would have heard.
Awaitable<InboundOutcome> dispatch_inbound_bytes(
    std::shared_ptr<Edge> edge, Bytes envelope_bytes, std::string transport_id,
    std::function<void(const InboundVerdict&)> on_judged = nullptr);
// The same for one record of the inbound channel.
Awaitable<InboundOutcome> dispatch_inbound_envelope(std::shared_ptr<Edge> edge, InboundEnvelope envelope);

// The verification of one record: what was checked ahead of its turn admitted (the check is
// used up), or the whole of it now.
[[nodiscard]] std::expected<VerifiedEnvelope, InboundVerifyError> verify_inbound(
    const EnvelopeVerifier& verifier, InboundEnvelope& envelope);

// Whether `bytes` is a replication frame (begins "MRPL").
[[nodiscard]] bool is_replication_frame(ByteView bytes);
// A replication frame handed to the edge's sink with its authenticated sender ("received"); one
// without an authenticated sender, or on an edge without a sink, is dropped ("verify_failed").
InboundOutcome route_replication_frame(const Edge& edge, InboundEnvelope envelope);

}  // namespace morva::edge
