// Assembly of the shared edge state, its run-time operations, the start of the listen tasks and
// the inbound loop, and the inbound bytes entry.
#include "edge/edge.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "edge/detector/inbound_gates.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

namespace morva::edge {

namespace {
// Puts an edge together from its builder, reads and changes its shared state at run time, and
// carries inbound records from the transports to a verdict. `build_edge` moves the builder's parts
// into one `Edge`, which every later function reaches through a shared pointer. `spawn_listeners`
// then joins one listen task per transport to a single inbound loop over a channel. The loop
// starts a judging for each record; signature checks overlap, while a chain of one-shot turns
// keeps dispatch in channel order. Dispatch sends replication frames to their sink and other
// records to the pipeline, or to bare verification when there is none. The loop finishes once the
// channel has closed and the last judging has ended.
constexpr std::size_t PRELOADED_TEXT_MAX_BYTES = 256;
}  // namespace

std::string_view inbound_outcome_text(InboundOutcome outcome) {
  switch (outcome) {
    case InboundOutcome::TrustShortCircuited:
      return "trust_short_circuited";
    case InboundOutcome::Received:
      return "received";
    case InboundOutcome::VerifyFailed:
      return "verify_failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new outcome is not handled.
  return "verify_failed";
}

// --- builder ------------------------------------------------------------------------------------

EdgeBuilder EdgeBuilder::with_transport(std::shared_ptr<EdgeTransport> transport) && {
  transports_.push_back(std::move(transport));
  // `*this` is an lvalue even in an rvalue-qualified member, so without the move the whole builder
  // would be copied at each step of a chain.
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_mesh_transport(std::shared_ptr<MeshTransport> mesh,
                                             std::shared_ptr<EdgeTransport> as_transport) && {
  // The mesh transport takes its place in the same ordered list as the others, so calling this
  // first makes it the default transport of the send paths.
  transports_.push_back(std::move(as_transport));
  mesh_transport_ = std::move(mesh);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_canonical_bootstrap_peers(std::vector<CanonicalBootstrapPeer> peers) && {
  canonical_bootstrap_peers_ = std::move(peers);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_config(EdgeConfig config) && {
  config_ = std::move(config);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_directory(
    std::shared_ptr<const persist::federation::FederationDirectory> directory) && {
  directory_ = std::move(directory);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_verifier_directory(std::shared_ptr<const VerifierDirectory> reads) && {
  verifier_directory_ = std::move(reads);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_engine_handle(std::shared_ptr<void> handle) && {
  engine_handle_ = std::move(handle);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_outbound_queue(std::shared_ptr<EdgeOutboundQueue> queue) && {
  outbound_queue_ = std::move(queue);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_local_signer(std::shared_ptr<const EdgeIdentity> identity) && {
  local_signer_ = std::move(identity);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_link_signer(std::shared_ptr<const EdgeIdentity> identity) && {
  link_signer_ = std::move(identity);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_events(std::shared_ptr<EdgeEvents> events) && {
  events_ = std::move(events);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_reachability(std::shared_ptr<ReachabilityTracker> reachability) && {
  reachability_ = std::move(reachability);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_detection_sink(std::shared_ptr<DetectionSink> sink) && {
  detection_sink_ = std::move(sink);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_trust_scorer(
    std::shared_ptr<const persist::federation::TrustScoring> scorer) && {
  trust_scorer_ = std::move(scorer);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_blob_chunk_source(std::shared_ptr<BlobChunkSource> source) && {
  blob_chunk_source_ = std::move(source);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_fountain_holdings(std::shared_ptr<FountainHoldingRegistry> registry) && {
  fountain_holdings_ = std::move(registry);
  return std::move(*this);
}
EdgeBuilder EdgeBuilder::with_inbound_pipeline(std::shared_ptr<InboundPipeline> pipeline) && {
  pipeline_ = std::move(pipeline);
  return std::move(*this);
}

std::optional<std::string> read_preloaded_text(const std::string& path) {
  // Binary mode keeps the platform from translating line ends, so the UTF-8 check and the size
  // limit see the file's own bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream whole;
  whole << in.rdbuf();
  // An empty file sets the fail bit on `whole`, not the bad bit on `in`, so it passes here and is
  // turned away below as empty text.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(whole).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  // Copied into a string of its own, since the result must outlive `text`. Before `::` only
  // namespaces, types and templates are looked up, so the local variable `text` does not hide the
  // namespace.
  std::string trimmed(text::trim_unicode_white_space(text));
  // The limit counts bytes, not characters, and applies after trimming: a file of 300 bytes with
  // 50 trailing spaces leaves 250 and is kept, while 257 bytes of solid text are refused, not cut.
  if (trimmed.empty() || trimmed.size() > PRELOADED_TEXT_MAX_BYTES) return std::nullopt;
  return trimmed;
}

// The builder comes by value and is used up even when a check fails. The steps below copy or read
// its parts first and move them out last, so a new step must stand before the move of any part it
// reads.
std::expected<std::shared_ptr<Edge>, EdgeError> build_edge(EdgeBuilder builder) {
  if (!builder.directory_) return std::unexpected(EdgeError::config("directory not set"));
  if (!builder.outbound_queue_) return std::unexpected(EdgeError::config("outbound queue not set"));
  if (!builder.local_signer_) return std::unexpected(EdgeError::config("local signer not set"));
  if (builder.transports_.empty()) return std::unexpected(EdgeError::config("no transport configured"));

  auto edge = std::make_shared<Edge>(Edge::BuildKey{});
  Edge& e = *edge;
  // Moved first, so that `config` refers to the settings in their final place and stays valid for
  // the rest of the build.
  e.config_ = std::move(builder.config_);
  const EdgeConfig& config = e.config_;

  // Needs the signer, the directory and the queue still in the builder, so it comes before their
  // moves. The directory is only copied into the default reads, because the edge keeps it too. The
  // queue is handed over as the replay store only if it says it keeps replay horizons; otherwise
  // the verifier gets null.
  e.verifier_ = std::make_unique<EnvelopeVerifier>(
      EnvelopeVerifier::Settings{
          .local_key_id = builder.local_signer_->key_id(),
          .hybrid_policy = config.hybrid_policy,
          .max_envelope_bytes = config.max_body_bytes,
          .replay_window_secs = config.replay_window_secs,
          .replay_cache_capacity = static_cast<std::size_t>(config.replay_cache_capacity),
      },
      builder.verifier_directory_ ? std::move(builder.verifier_directory_)
                                  : std::make_shared<DirectoryVerifier>(builder.directory_),
      Timestamp::now, builder.outbound_queue_->keeps_replay_horizons() ? builder.outbound_queue_ : nullptr);

  // The configured capacity counts only for a bus made here; one given to the builder is taken as
  // it is.
  e.events_ = builder.events_ ? std::move(builder.events_)
                              : std::make_shared<EdgeEvents>(channel_capacity(config.event_channel_capacity));
  // A file that cannot be read or is refused does not fail the build: the text stays empty, just
  // as when no path is configured.
  if (config.preloaded_text_path) e.preloaded_text_ = read_preloaded_text(*config.preloaded_text_path);
  e.reachability_ = builder.reachability_
                        ? std::move(builder.reachability_)
                        : std::make_shared<ReachabilityTracker>(config.reachability_window_secs);
  // The observer is made by the pipeline, so without one it stays null even when the detector is
  // enabled.
  if (config.probe_detector_enabled && builder.pipeline_) {
    // A copy, so that setting `enabled` leaves the edge's own configuration as it was given.
    ProbePatternConfig settings = config.probe_detector;
    settings.enabled = true;
    e.probe_observer_ = builder.pipeline_->make_probe_observer(builder.directory_, std::move(settings),
                                                               builder.detection_sink_);
  }
  builder.detection_sink_.reset();  // only the observer uses it

  e.verified_feed_ = std::make_shared<VerifiedFeed>(channel_capacity(config.event_channel_capacity));
  e.metrics_ = std::make_unique<EdgeMetrics>();
  // Only the key ids are kept, and a repeated id collapses in the set. No lock is taken because
  // nobody else holds the edge yet.
  for (const CanonicalBootstrapPeer& peer : builder.canonical_bootstrap_peers_) {
    e.bootstrap_peer_ids_.insert(peer.key_id);
  }
  builder.canonical_bootstrap_peers_.clear();
  e.pending_opaque_ = std::make_unique<PendingOpaqueRequests>();
  e.pending_content_ = std::make_unique<PendingContentFetches>();
  e.pending_chunks_ = std::make_unique<PendingBlobChunkFetches>();
  e.opaque_subscribers_ = std::make_unique<OpaqueSubscriberRegistry>();
  e.outbound_queue_ = std::move(builder.outbound_queue_);
  // Comes after the queue has moved into the edge and before the signer leaves the builder, since
  // it reads both. It is given the subscriber registry by reference; that member is declared
  // earlier in `Edge`, so it is destroyed later than the intake.
  e.durable_intake_ = std::make_unique<DurableIntake>(e.outbound_queue_, builder.local_signer_->key_id(),
                                                      *e.opaque_subscribers_, DurableIntake::Settings{});

  e.transports_ = std::move(builder.transports_);
  e.directory_ = std::move(builder.directory_);
  e.local_signer_ = std::move(builder.local_signer_);
  e.link_signer_ = std::move(builder.link_signer_);
  e.engine_handle_ = std::move(builder.engine_handle_);
  e.mesh_transport_ = std::move(builder.mesh_transport_);
  e.trust_scorer_ = std::move(builder.trust_scorer_);
  e.blob_chunk_source_ = std::move(builder.blob_chunk_source_);
  e.fountain_holdings_ = std::move(builder.fountain_holdings_);
  e.pipeline_ = std::move(builder.pipeline_);
  return edge;
}

// --- run-time operations ------------------------------------------------------------------------

std::set<std::string> Edge::bootstrap_peer_ids() const {
  std::shared_lock lock(bootstrap_lock_);
  // Built from a range because the member's transparent comparator makes it a different type from
  // the returned set. The copy is complete before the lock is released, so the caller holds a
  // snapshot.
  return {bootstrap_peer_ids_.begin(), bootstrap_peer_ids_.end()};
}

bool Edge::is_bootstrap_peer(std::string_view key_id) const {
  std::shared_lock lock(bootstrap_lock_);
  // The set's `std::less<>` compares a string view directly, so no temporary string is made for
  // the lookup.
  return bootstrap_peer_ids_.contains(key_id);
}

void Edge::register_opaque_handler(std::uint32_t kind, std::shared_ptr<const OpaqueHandler> handler,
                                   std::chrono::milliseconds time_limit) {
  // Declared before the lock and so destroyed after it: a handler's captured state may run any
  // code as it is released, even a call back into this registry, which would deadlock under this
  // mutex.
  RegisteredOpaqueHandler previous;  // released after the lock
  std::scoped_lock lock(handlers_lock_);
  // A new kind gets an empty slot here, so first registration and replacement take the same path.
  // Storing a null handler in effect unregisters the kind, as the lookup treats it as absent.
  auto& slot = opaque_handlers_[kind];
  previous = std::exchange(slot, RegisteredOpaqueHandler{std::move(handler), time_limit});
}

std::shared_ptr<const OpaqueHandler> Edge::opaque_handler(std::uint32_t kind) const {
  auto registered = registered_opaque_handler(kind);
  return registered ? registered->handler : nullptr;
}

std::optional<RegisteredOpaqueHandler> Edge::registered_opaque_handler(std::uint32_t kind) const {
  std::scoped_lock lock(handlers_lock_);
  auto it = opaque_handlers_.find(kind);
  if (it == opaque_handlers_.end() || !it->second.handler) return std::nullopt;
  // The copy shares ownership of the handler, so a call in progress keeps it alive even if another
  // registration replaces it meanwhile.
  return it->second;
}

std::pair<std::uint64_t, OpaqueReceiver> Edge::subscribe_opaque(std::uint32_t kind, std::size_t capacity) {
  // The subscription is made before the intake is told of the kind, so that a receiver exists for
  // events that were waiting.
  auto subscription = opaque_subscribers_->subscribe(kind, capacity);
  durable_intake_->subscribed(kind);
  return subscription;
}

bool Edge::unsubscribe_opaque(std::uint64_t id) { return opaque_subscribers_->unsubscribe(id); }

void Edge::set_trust_threshold(std::optional<double> threshold) { trust_threshold_override_.set(threshold); }

void Edge::install_trust_resolver(std::shared_ptr<const persist::federation::TrustScoring> scorer) {
  trust_scoring_override_.set(std::move(scorer));
}

TrustSettings Edge::resolve_trust_settings() const {
  TrustSettings settings;
  settings.scorer = trust_scoring_override_.get();
  // Scorer and threshold fall back independently: an override threshold can apply to the builder's
  // scorer, and an override scorer to the configured threshold.
  if (!settings.scorer) settings.scorer = trust_scorer_;
  // Read once into a local, so a concurrent clear cannot fall between the test and the use. The
  // test is on presence, not value: with a configured 0.5 and the short-circuit off, an override
  // of 0.0 gives threshold 0.0 with the short-circuit on.
  if (const std::optional<double> threshold = trust_threshold_override_.get()) {
    settings.threshold = *threshold;
    settings.short_circuit_enabled = true;
  } else {
    settings.threshold = config_.trust_threshold;
    settings.short_circuit_enabled = config_.trust_short_circuit_enabled;
  }
  return settings;
}

void Edge::stop_listening() const {
  for (const auto& transport : transports_) transport->stop_listening();
}

// --- task start-up ------------------------------------------------------------------------------

Awaitable<void> transport_listen_task(std::shared_ptr<EdgeTransport> transport, InboundSender sender) {
  // The coroutine takes its parameters by value so that its frame owns them; it first runs after
  // the call that created it has returned, when a reference could already dangle.
  auto result = co_await transport->listen(std::move(sender));
  // A returned error ends only this task, and its future still completes normally; the log line is
  // where the failure shows. The other transports go on listening.
  if (!result) {
    log::log_event(EDGE_LOG_TARGET, log::LogLevel::Error, "transport listen exited",
                   {{"transport", transport->id()}, {"error", result.error().message()}});
  }
}

namespace {

// Given to one-shot waits that have no deadline of their own: a record's turn, and the end of the
// inbound loop.
constexpr auto NO_LIMIT = std::chrono::milliseconds::max();

// What the inbound loop shares with the judgings it started. Records are taken on the thread
// that queued them (no receiver is woken for each), one thread at a time (the channel lets one
// drain at once), so `last_turn` needs no lock of its own.
struct InboundLoop {
  std::size_t at_once = 1;
  asio::any_io_executor executor;
  Runtime* runtime = nullptr;  // the loop's, whichever thread takes a record
  std::shared_ptr<Edge> edge;
  std::function<void()> resume;  // the channel's: there is room again
  // Judgings started and not yet ended. `take_for_judging` raises it and `settle` lowers it; the
  // channel's `has_room` compares it with `at_once`.
  std::atomic<std::size_t> under_way{0};
  // Resolves when the record taken last has been dispatched. Empty until the first record is
  // taken.
  std::optional<OneShotReceiver<bool>> last_turn;
  std::mutex mutex;  // guards closed and finished
  bool closed = false;
  // Emptied by the one call that sends it, so the end is signalled at most once.
  std::optional<OneShotSender<bool>> finished;

  // Sent `finished` once the channel is closed and drained and no judging is left running.
  void settle(bool judging_ended, bool channel_closed) {
    // Carried out of the locked block, so that the send, which may wake the waiting loop, happens
    // with the mutex free.
    std::optional<OneShotSender<bool>> done;
    {
      std::scoped_lock lock(mutex);
      if (channel_closed) closed = true;
      // `fetch_sub` returns the count before the change: with 3 under way it gives 3 and leaves 2.
      // Lowering the count under the same mutex as `closed` means that, whichever comes last, the
      // close or the final judging, exactly that call sees both conditions met.
      const std::size_t left = judging_ended ? under_way.fetch_sub(1) - 1 : under_way.load();
      if (closed && left == 0 && finished) done = std::exchange(finished, std::nullopt);
    }
    if (done) done->send(true);
  }
};

// One record's judging: the costly part of its verification at once, beside the records taken
// before and after it, then its dispatch once the record taken before it was dispatched (`turn`
// ends then). A turn's sender dropped unsent (its task gone) also opens the turn. Its end makes
// room for the next record, taken on this thread.
Awaitable<void> judge_in_turn(std::shared_ptr<InboundLoop> loop, InboundEnvelope envelope,
                              std::optional<OneShotReceiver<bool>> turn, OneShotSender<bool> next_turn) {
  // The signature check may be another runtime's (the engine's, through the directory capsule):
  // this thread goes on with its connections meanwhile.
  if (!is_replication_frame(envelope.bytes)) {
    // Awaited apart from the braces: GCC 12 destroys a co_await's value inside an aggregate's
    // initializer twice.
    auto checked = co_await loop->edge->verifier().check_ahead_async(envelope.bytes, envelope.charge_more);
    // Stays on the envelope until `verify_inbound` takes it during dispatch. A replication frame
    // skips this step, as it carries no envelope to check.
    envelope.ahead = std::make_shared<CheckedAhead>(CheckedAhead{std::move(checked)});
  }
  // The first record has no predecessor and goes straight on. If records A and B are taken in that
  // order and B's check ends first, B waits here until A is dispatched, so what dispatch changes
  // is changed in channel order.
  if (turn) (void)co_await turn->receive_for(NO_LIMIT);
  (void)co_await dispatch_inbound_envelope(loop->edge, std::move(envelope));
  // The next record's turn opens before the bookkeeping, as it depends on the dispatch alone.
  // `settle` must come before `resume`: it lowers the count that `has_room` reads. With `at_once`
  // 1, resuming first would find 1 < 1 false, and the channel could stay stopped with records
  // queued.
  next_turn.send(true);
  loop->settle(true, false);
  loop->resume();
}

// Starts a record's judging as a task of its own, so that the thread that took it goes back to
// its connections while a verification runs, and a worker joins at once for it.
void take_for_judging(const std::shared_ptr<InboundLoop>& loop, InboundEnvelope envelope) {
  // Counted when taken, not when the task first runs, so the channel sees the place as used at
  // once: with `at_once` 4, the fourth record makes 4 < 4 false and the fifth stays queued.
  loop->under_way.fetch_add(1);
  // Size and kind are read now, because the envelope is moved into the judging below.
  const std::size_t size = envelope.bytes.size();
  const bool replication = is_replication_frame(envelope.bytes);
  // Links this record to the next: its judging gets the sender, and the receiver is kept for
  // whichever record is taken after it.
  auto [turn_sender, turn] = make_one_shot<bool>();
  // The exchange hands over the predecessor's receiver and stores this record's own in one step.
  // The coroutine does not run until it is spawned. It is held by a shared pointer because an
  // awaitable can only be moved, while the `start` closure has to be copyable to fit a copyable
  // function type.
  auto judging = std::make_shared<Awaitable<void>>(judge_in_turn(
      loop, std::move(envelope), std::exchange(loop->last_turn, std::move(turn)), std::move(turn_sender)));
  // A large envelope's verify and dispatch (its answer's sealing among them) run on the edge's
  // envelope threads: they hold a thread for a good part of a second, which every other send's
  // proof and answer on the runtime's workers would wait behind. A replication frame is no
  // envelope, and is taken as it was.
  if (EnvelopeThreads::large(size) && !replication) {
    // Running on other threads does not disturb the order, which rests on the turns and not on
    // where a judging runs.
    loop->edge->envelope_threads().spawn(std::move(*judging));
    return;
  }
  const auto start = [executor = loop->executor, judging] {
    // Moves the awaitable out of the shared holder, so `start` may be run only once.
    asio::co_spawn(executor, std::move(*judging), asio::detached);
  };
  // The runtime is the one noted when the loop began, as the thread taking a record may not belong
  // to it. When the loop runs outside any runtime, the task is spawned directly on its executor.
  if (loop->runtime != nullptr)
    loop->runtime->spawn(start);
  else
    start();
}

}  // namespace

Awaitable<void> run_inbound_loop(std::shared_ptr<Edge> edge, InboundReceiver receiver, std::size_t at_once) {
  // Shared, because the channel's callbacks and the judgings each hold it, on threads other than
  // this coroutine's.
  auto loop = std::make_shared<InboundLoop>();
  // Zero is raised to one: with 0, `has_room` would test 0 < 0 and no record would ever be taken.
  loop->at_once = std::max<std::size_t>(at_once, 1);
  loop->executor = co_await asio::this_coro::executor;
  loop->runtime = Runtime::current();
  loop->edge = std::move(edge);
  loop->resume = receiver.resumer();
  auto [finished_sender, finished] = make_one_shot<bool>();
  // Everything the callbacks use is set before `take_in_place`, since from that call on records
  // may be taken and the close reported on other threads.
  loop->finished.emplace(std::move(finished_sender));
  receiver.take_in_place(InboundTaking{
      // No record leaves the channel while `at_once` are judged: a full channel still holds back
      // the transports.
      .has_room = [loop] { return loop->under_way.load() < loop->at_once; },
      .take = [loop](InboundEnvelope&& envelope) { take_for_judging(loop, std::move(envelope)); },
      .closed = [loop] { loop->settle(false, true); },
  });
  // The loop ends only once the channel is closed and drained and no judging is left running.
  (void)co_await finished.receive_for(NO_LIMIT);
}

ListenerTasks spawn_listeners(const std::shared_ptr<Edge>& edge, Runtime& runtime) {
  asio::io_context& io = runtime.io_context();
  ListenerTasks tasks;
  auto [sender, receiver] =
      make_inbound_channel(io.get_executor(), INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
  for (const auto& transport : edge->transports()) {
    // Each task gets its own copy of the sender. An exception that leaves the task is delivered
    // through its future.
    tasks.listeners.push_back(asio::co_spawn(io, transport_listen_task(transport, sender), asio::use_future));
  }
  {
    // Gives up the sender held here, so that only the listen tasks keep the channel open. Their
    // ends then close it, which is what lets the inbound loop finish.
    [[maybe_unused]] InboundSender dropped = std::move(sender);
  }
  // One judging per worker may run at a time, so checks can fill the runtime without taking
  // records far ahead of it.
  tasks.run = asio::co_spawn(io, run_inbound_loop(edge, std::move(receiver), runtime.worker_count()),
                             asio::use_future);
  return tasks;
}

OutboundDispatchSettings outbound_dispatch_settings(const Edge& edge) {
  const EdgeConfig& c = edge.config();
  // The metrics handle points at the metrics but shares ownership of the whole edge, so the edge
  // must already be held by a shared pointer; otherwise `shared_from_this` throws
  // `std::bad_weak_ptr`. `not_known_grace` is not set here and keeps its default of ten seconds.
  return OutboundDispatchSettings{
      .queue = edge.outbound_queue_handle(),
      .transports = edge.transports(),
      .node_id = c.node_id,
      .poll_interval = c.outbound_poll_interval,
      .retry_base = c.outbound_retry_base,
      .retry_max = c.outbound_retry_max,
      .batch_size = c.outbound_batch_size,
      .claim_duration_secs = c.outbound_claim_duration_secs,
      .reachability = edge.reachability_handle(),
      .metrics = std::shared_ptr<EdgeMetrics>(std::const_pointer_cast<Edge>(edge.shared_from_this()),
                                              &edge.metrics()),
      .rows_added = edge.outbound_rows_added(),
      .store_state = nullptr,
      .envelope_threads = edge.envelope_threads_handle(),
  };
}

// --- inbound bytes entry ------------------------------------------------------------------------

std::expected<VerifiedEnvelope, InboundVerifyError> verify_inbound(const EnvelopeVerifier& verifier,
                                                                   InboundEnvelope& envelope) {
  // The exchange empties the field, so a check made ahead serves one admission; a second call with
  // the same record would verify it in full.
  if (std::shared_ptr<CheckedAhead> ahead = std::exchange(envelope.ahead, nullptr))
    return verifier.admit(std::move(*ahead), envelope.bytes, envelope.charge_more);
  return verifier.verify(envelope.bytes, envelope.charge_more);
}

Awaitable<InboundOutcome> dispatch_inbound_envelope(std::shared_ptr<Edge> edge, InboundEnvelope envelope) {
  // Tested before anything else, so a replication frame needs no trust settings and never reaches
  // the pipeline or the envelope verifier.
  if (is_replication_frame(envelope.bytes)) co_return route_replication_frame(*edge, std::move(envelope));
  // Resolved once for each record: a changed override applies from the next dispatch, and one
  // record is judged under one set of settings.
  TrustSettings trust = edge->resolve_trust_settings();
  if (InboundPipeline* pipeline = edge->inbound_pipeline()) {
    co_return co_await pipeline->dispatch(edge, std::move(envelope), std::move(trust));
  }
  // No pipeline: the verification stage alone, so a bare edge still tells good from bad bytes.
  edge->metrics().add_transport_bytes_in(envelope.transport_id, envelope.bytes.size());
  // The bytes were counted just above, before this check, so refused envelopes are part of the
  // transport's byte count too.
  auto verified = verify_inbound(edge->verifier(), envelope);
  if (!verified) {
    const InboundVerifyError& e = verified.error();
    envelope.judge(InboundVerdict::refused(e.kind_token(), e.key_id(), e.detail()));
    edge->metrics().inc_verify_failure(verified.error().kind());
    co_return InboundOutcome::VerifyFailed;
  }
  envelope.judge(InboundVerdict::taken_now());
  edge->metrics().inc_envelopes_received(verified->envelope.message_type);
  // The item holds its own copy of the envelope. Refused envelopes returned earlier, so
  // subscribers to the feed see only verified ones.
  edge->verified_feed().send(VerifiedFeedItem{verified->envelope, envelope.transport_id,
                                              verified->body_sha256, envelope.received_at});
  co_return InboundOutcome::Received;
}

Awaitable<InboundOutcome> dispatch_inbound_bytes(std::shared_ptr<Edge> edge, Bytes envelope_bytes,
                                                 std::string transport_id,
                                                 std::function<void(const InboundVerdict&)> on_judged) {
  // No authenticated peer is set, so bytes that begin with the replication magic are refused on
  // this path as coming from an unauthenticated sender.
  InboundEnvelope envelope{
      .bytes = std::move(envelope_bytes),
      .peer_text = std::nullopt,
      .transport_id = std::move(transport_id),
      .received_at = Timestamp::now(),
      .on_judged = std::move(on_judged),
  };
  co_return co_await dispatch_inbound_envelope(std::move(edge), std::move(envelope));
}

// --- replication frames -------------------------------------------------------------------------

bool is_replication_frame(ByteView bytes) {
  static constexpr std::string_view MAGIC = "MRPL";
  // The length is tested first, so that `std::equal` does not read past a short input: the three
  // bytes "MRP" give false, and "MRPL" with nothing after it gives true.
  return bytes.size() >= MAGIC.size() && std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin());
}

InboundOutcome route_replication_frame(const Edge& edge, InboundEnvelope envelope) {
  // Only a sender the transport proved may speak for a replication relationship.
  if (!envelope.peer_text || envelope.peer_text->empty()) {
    envelope.judge(InboundVerdict::refused("unauthenticated_sender"));
    log::log_event(EDGE_LOG_TARGET, log::LogLevel::Warn,
                   "replication frame without an authenticated sender dropped",
                   {{"transport", envelope.transport_id}});
    return InboundOutcome::VerifyFailed;
  }
  // The copied handle keeps the sink alive through the call below, even if it is replaced or
  // cleared meanwhile.
  std::shared_ptr<ReplicationFrameSink> sink = edge.replication_frame_sink();
  if (!sink) {
    log::log_event(EDGE_LOG_TARGET, log::LogLevel::Debug,
                   "replication frame dropped: replication not running",
                   {{"transport", envelope.transport_id}, {"peer", *envelope.peer_text}});
    return InboundOutcome::VerifyFailed;
  }
  envelope.judge(InboundVerdict::taken_now());
  edge.metrics().add_transport_bytes_in(envelope.transport_id, envelope.bytes.size());
  // Comes last because it moves the bytes out; the byte count above still needed their size.
  // Frames dropped earlier are not counted.
  sink->replication_frame(*envelope.peer_text, std::move(envelope.bytes).into_bytes());
  return InboundOutcome::Received;
}

}  // namespace morva::edge
