// The pipeline's stages in their order (run_stages) and the one place the sender's verdict is set
// (run); the gates' rules are in inbound_gates.cpp, the queued answers in attestations.cpp. Opaque
// handlers run on the pipeline's own thread pool, and a request is answered on a detached task so
// the inbound loop never waits on a handler or on the answer's send.
#include "edge/detector/dispatch.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/text_forms.hpp"
#include "edge/detector/inbound_components.hpp"
#include "edge/detector/inbound_gates.hpp"
#include "edge/detector/probe_detector.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/inbound_support.hpp"
#include "edge/wire/attestation.hpp"
#include "edge/wire/bodies.hpp"
#include "edge/wire/claims.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <optional>
#include <set>
#include <vector>

namespace morva::edge {

namespace rec = persist::records;
using log::LogField;
using log::LogLevel;
using wire::MessageType;

// Takes one inbound envelope from verification to the verdict its sender hears.
// DispatchPipeline::run calls run_stages, which verifies the record, builds a Dispatch of
// references to it and passes that through the gates and routing steps in a fixed order. A gate
// that refuses writes its reason into the shared DispatchReport and returns false, which ends the
// run; run then turns the report's end into the verdict. The pipeline's Impl holds what outlives
// one envelope: the handler threads, the refusal limiter and the notices still waiting. Opaque
// requests leave the sequence and are answered by a task that owns copies of its input.
std::string_view dispatch_end_name(DispatchEnd end) {
  static constexpr std::array<std::string_view, 12> NAMES{
      "verify_rejected",       "cohort_scope_refused",     "trust_short_circuited",
      "content_body_rejected", "blob_chunk_body_rejected", "accord_refused",
      "acknowledgement",       "delegation_refused",       "durable_intake_unavailable",
      "durable_intake_full",   "schema_invalid",           "completed"};
  return NAMES[static_cast<std::size_t>(end)];
}

struct DispatchPipeline::Impl {
  explicit Impl(Options o)
      : options(o),
        handlers(handler_threads(o)),
        fork_pause(std::in_place, handler_threads(o),
                   [this](std::function<void()> task) { asio::post(handlers, std::move(task)); }) {}
  // A setting of 0 becomes one thread, because a pool without threads would never run a handler.
  // The pool and fork_pause both take their count from here, so the two agree on how many threads
  // there are.
  static std::size_t handler_threads(const Options& o) {
    return o.handler_threads == 0 ? 1 : o.handler_threads;
  }
  Options options;
  // Declared before `fork_pause`, whose callback posts to this pool: members are built in this
  // order, so the pool exists by the time the callback can be used.
  asio::thread_pool handlers;  // opaque handlers run here, off the dispatching task
  // Optional so that the destructor can end it ahead of the pool it posts to.
  std::optional<fork_pause::Pool> fork_pause;
  // One limiter serves both the accord gate and the delegation gate, so they share a sender's
  // budget: six refusals from one and four from the other within the window use up all ten.
  RefusalRateLimiter refusals;
  PendingNotices notices;  // delivery attestations and Withdraws still waiting in the queue
};

DispatchPipeline::DispatchPipeline(Options options) : impl_(std::make_unique<Impl>(options)) {}

DispatchPipeline::~DispatchPipeline() {
  // The order matters. fork_pause goes first, as it may still post to the pool; stop then keeps
  // handlers that have not started from running, and join waits for those already running, which
  // could otherwise use Impl's members after they are gone.
  impl_->fork_pause.reset();
  impl_->handlers.stop();
  impl_->handlers.join();
}

namespace {

void log_at(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log::log_event(EDGE_LOG_TARGET, level, message, fields);
}

// The result goes into the report's verify_outcome. The cast hands std::visit the variant that
// VerifyOutcome derives from, by reference, so nothing is copied.
std::string verify_outcome_text(const rec::VerifyOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const rec::outcome::HybridVerified&) { return std::string("HybridVerified"); },
          [](const rec::outcome::Ed25519VerifiedFallback&) { return std::string("Ed25519VerifiedFallback"); },
          [](const rec::outcome::Ed25519VerifiedHybridPending& p) {
            return "Ed25519VerifiedHybridPending { row_age: " +
                   text::debug_optional(p.row_age, text::debug_duration) + " }";
          },
      },
      static_cast<const rec::VerifyOutcome::variant&>(outcome));
}

std::string_view miss_reason_name(wire::MissReason reason) {
  // Indexed by the numeric value of the enum, so the names must keep the order of
  // wire::MissReason; a reason added or moved there needs the same change here.
  static constexpr std::array<std::string_view, 5> NAMES{"NotHeld", "Withdrawn", "Revoked", "PolicyDenied",
                                                         "DiskPressure"};
  return NAMES[static_cast<std::size_t>(reason)];
}

std::string_view reachability_medium(wire::TransportMedium medium) {
  // TcpTls and HttpOverTls share one name, so confirmations over either count towards the same
  // reachability medium. There is no default case, which lets a compiler warn when a new medium is
  // left out; the return after the switch covers values outside the enum.
  switch (medium) {
    case wire::TransportMedium::Mesh:
      return "mesh";
    case wire::TransportMedium::TcpTls:
    case wire::TransportMedium::HttpOverTls:
      return "http";
    case wire::TransportMedium::Other:
      return "other";
  }
  return "other";
}

// What every stage after verification reads.
struct Dispatch {
  // These are references, so a Dispatch is valid only as long as the edge, envelope, transport id
  // and report it was built from. Work that outlives run_stages has to build its own, as
  // answer_opaque_request_apart does.
  const Edge& edge;
  const VerifiedEnvelope& verified;
  const std::string& transport_id;
  // A reference member stays writable through a const Dispatch, which is how the gates set `end`,
  // `refusal` and `refusal_detail` although they take `d` as const.
  DispatchReport& report;
  [[nodiscard]] const wire::EdgeEnvelope& env() const { return verified.envelope; }
  [[nodiscard]] MessageType type() const { return verified.envelope.message_type; }
  [[nodiscard]] const std::string& signer() const { return verified.envelope.signing_key_id; }
  [[nodiscard]] const std::string& body() const { return verified.envelope.body; }
};

// --- stages 7 to 10: content and blob-chunk answers -----------------------------------------------

// false ends the dispatch (a gate failure).
bool content_and_chunk_answers(const Dispatch& d) {
  const Edge& edge = d.edge;
  const std::uint64_t ceiling = edge.config().max_content_body_bytes;
  // This stage has to come before match_acknowledgement. A chunk answer carries in_reply_to, and
  // that later stage ends the dispatch for such an envelope, so a chunk not handed over here would
  // never reach the fetch waiting for it.
  switch (d.type()) {
    case MessageType::ContentBody: {
      // The ceiling is passed along with the body, so size and integrity are judged together
      // before the content is read. A failure ends the dispatch, and the sender hears a refusal.
      if (auto gate = check_content_body(d.body(), ceiling); !gate) {
        log_at(LogLevel::Warn, "ContentBody rejected at dispatch gate (integrity)",
               {LogField("transport", d.transport_id), LogField("error", gate.error().message()),
                LogField("body_sha256", hex_encode(d.verified.body_sha256))});
        d.report.end = DispatchEnd::ContentBodyRejected;
        return false;
      }
      auto answer = wire::read_content_answer(d.body());
      // A body that passed the gate but does not read as an answer is no refusal: nothing is
      // delivered and the later stages still run.
      if (!answer) return true;
      // An external answer names where the content lies instead of carrying it. Its digest arrives
      // as hex text, and if that does not parse there is no key to find the waiting fetch by, so
      // nothing is delivered.
      if (const auto* external = std::get_if<wire::ContentBodyExternalProbe>(&*answer)) {
        if (auto digest = parse_sha256_hex(external->external_sha256_hex))
          edge.pending_content_fetches().deliver(
              *digest, d.signer(),
              content_answer::External{external->external_uri, external->external_sha256_hex});
      } else {
        const auto& content = std::get<wire::ContentBody>(*answer);
        edge.pending_content_fetches().deliver(content.sha256, d.signer(),
                                               content_answer::Content{content.bytes});
      }
      return true;
    }
    // A miss is used twice: here it is handed to the fetch waiting for the digest, and later
    // `attestations` answers the same envelope with a withdraws notice.
    case MessageType::ContentMiss: {
      if (auto miss = wire::read_body<wire::ContentMiss>(d.body()))
        edge.pending_content_fetches().deliver(
            miss->sha256, d.signer(), content_answer::Miss{std::string(miss_reason_name(miss->reason))});
      return true;
    }
    case MessageType::BlobChunkBody: {
      // Checked before the body is parsed, so an oversized one costs no decoding. The limit
      // applies to the body's text; a body of exactly the ceiling passes.
      if (d.body().size() > ceiling) {
        log_at(LogLevel::Warn, "BlobChunkBody rejected at dispatch gate (size cap)",
               {LogField("transport", d.transport_id), LogField("body_bytes", d.body().size()),
                LogField("max_content_body_bytes", ceiling)});
        d.report.end = DispatchEnd::BlobChunkBodyRejected;
        return false;
      }
      // The key is the pair of blob and chunk digests, because a fetch waits for one particular
      // chunk of one particular blob.
      if (auto chunk = wire::read_body<wire::BlobChunkBody>(d.body()))
        edge.blob_chunk_fetch_pending().deliver(ChunkFetchKey{chunk->blob_sha256, chunk->chunk_sha256},
                                                d.signer(), chunk_answer::Chunk{std::move(chunk->bytes)});
      return true;
    }
    case MessageType::BlobChunkMiss: {
      if (auto miss = wire::read_body<wire::BlobChunkMiss>(d.body()))
        edge.blob_chunk_fetch_pending().deliver(
            ChunkFetchKey{miss->blob_sha256, miss->chunk_sha256}, d.signer(),
            chunk_answer::Miss{std::string(miss_reason_name(miss->reason))});
      return true;
    }
    default:
      return true;
  }
}

// --- stage 11: blob-chunk responder ---------------------------------------------------------------

Awaitable<void> respond_blob_chunk_fetch(const Dispatch& d) {
  const Edge& edge = d.edge;
  const auto& source = edge.blob_chunk_source();
  // Without a source there is nothing to look the chunk up in, so the requester gets no reply at
  // all, not even a miss. The dispatch itself carries on.
  if (!source) {
    log_at(LogLevel::Debug, "BlobChunkFetch received but no BlobChunkSource wired; dropping",
           {LogField("transport", d.transport_id), LogField("signing_key_id", d.signer())});
    co_return;
  }
  auto request = wire::read_body<wire::BlobChunkFetch>(d.body());
  if (!request) co_return;
  const std::uint64_t ceiling = edge.config().max_content_body_bytes;
  std::optional<Bytes> chunk;
  // The starting values describe a plain miss. The NotHeld branch below can therefore stay empty,
  // and a chunk that is too large becomes a NotHeld reply simply by leaving `chunk` unset.
  wire::MissReason reason = wire::MissReason::NotHeld;
  std::string_view failure_line = "BlobChunkFetch responder: failed to build miss envelope";
  // Kept as a named, non-const value so that the visitor can move the bytes out of it instead of
  // copying a whole chunk.
  BlobChunkSource::Lookup lookup = source->get_chunk(request->blob_sha256, request->chunk_sha256);
  std::visit(Overloaded{
                 [&](Bytes& bytes) {
                   // The same ceiling that content_and_chunk_answers applies to incoming bodies.
                   // Here it is compared with the raw chunk, before it is written into an
                   // envelope.
                   if (bytes.size() <= ceiling) {
                     chunk = std::move(bytes);
                     failure_line = "BlobChunkFetch responder: failed to build body envelope";
                     return;
                   }
                   log_at(
                       LogLevel::Warn,
                       "BlobChunkFetch responder: chunk exceeds the content body ceiling, replying NotHeld",
                       {LogField("transport", d.transport_id), LogField("chunk_size", bytes.size()),
                        LogField("max", ceiling)});
                 },
                 [&](BlobChunkSource::NotHeld) {},
                 [&](ChunkRefusal refusal) {
                   // The refusal's number is shifted by one to step over NotHeld, the first miss
                   // reason: refusal 0 becomes reason 1, which miss_reason_name prints as
                   // Withdrawn. The two enums must keep their orders in step, or the requester is
                   // told a wrong reason.
                   reason = static_cast<wire::MissReason>(static_cast<std::uint8_t>(refusal) + 1);
                   failure_line = "BlobChunkFetch responder: failed to build refusal envelope";
                 },
             },
             lookup);
  // Static, so the lambda below can use it without capturing it.
  static constexpr EmissionTexts TEXTS{"chunk response envelope serialize",
                                       "re-parse chunk response envelope",
                                       "enqueue_outbound (chunk response)"};
  // A large chunk's answer is written and signed on the edge's envelope threads.
  const std::size_t chunk_bytes = chunk ? chunk->size() : 0;
  // The size is read beforehand because the lambda moves the chunk away. Capturing by reference
  // works here since this coroutine stays suspended, with its locals alive, until the run has
  // finished.
  auto queued = co_await edge.envelope_threads().run(chunk_bytes, [&] {
    // Both replies name the digest of the request's body as in_reply_to, which ties them to the
    // request. They use CHUNK_REPLY_ROW, a single attempt within 60 seconds, where an attestation
    // row gets 20 attempts within a day.
    return chunk
               ? queue_signed_envelope(edge.envelope_signer(), edge.outbound_queue(),
                                       MessageType::BlobChunkBody, d.signer(),
                                       json::to_value(wire::BlobChunkBody{
                                           request->blob_sha256, request->chunk_sha256, std::move(*chunk)}),
                                       d.verified.body_sha256, CHUNK_REPLY_ROW, TEXTS)
               : queue_signed_envelope(
                     edge.envelope_signer(), edge.outbound_queue(), MessageType::BlobChunkMiss, d.signer(),
                     json::to_value(wire::BlobChunkMiss{request->blob_sha256, request->chunk_sha256, reason}),
                     d.verified.body_sha256, CHUNK_REPLY_ROW, TEXTS);
  });
  // A reply that cannot be queued is only logged; the fetch envelope still counts as taken.
  if (!queued) log_at(LogLevel::Warn, failure_line, {LogField("error", queued.error().message())});
}

// --- refusals -------------------------------------------------------------------------------------

void queue_refusal(const Dispatch& d, RefusalRateLimiter& limiter, const wire::RefusalReason& reason,
                   std::string_view failure_line) {
  // The slot is used up by asking, even if the emission below then fails. When the limit is
  // reached only the notice is dropped: the calling gate still refuses the envelope and still
  // fills in the report.
  if (!limiter.allow(d.signer())) {
    log_at(LogLevel::Debug, "DeliveryRefusalAttestation rate-limited for this sender; not queued",
           {LogField("sender_key_id", d.signer())});
    return;
  }
  auto emitted = emit_refusal_attestation(d.edge.envelope_signer(), d.edge.outbound_queue(), reason,
                                          d.signer(), d.verified.body_sha256, d.transport_id);
  if (!emitted) log_at(LogLevel::Warn, failure_line, {LogField("error", emitted.error().message())});
}

// --- stage 12: accord-holder gate -----------------------------------------------------------------

bool accord_gate(const Dispatch& d, RefusalRateLimiter& limiter) {
  // Other types pass untouched. For an announcement the gate yields a reason only when it refuses,
  // so an empty result means it may go on.
  if (d.type() != MessageType::FederationAnnouncement) return true;
  const DirectoryVerifier directory(d.edge.directory());
  auto refusal = accord_holder_gate(d.body(), directory, Timestamp::now());
  if (!refusal) return true;
  log_at(LogLevel::Warn, "AccordCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate",
         {LogField("announcement_id", wire::announcement_id_from_hash(d.verified.body_sha256)),
          LogField("reason", refusal_reason_debug(*refusal))});
  d.edge.events().publish(EdgeEvents::Category::Path,
                          path_event(EVENT_PATH_LOST, d.verified.body_sha256, d.transport_id, d.signer(),
                                     SEVERITY_WARNING, "AccordCarrier refused at wire-layer gate"));
  // The log line and the event above appear for every refusal, while the attestation sent back is
  // rate-limited.
  queue_refusal(d, limiter, *refusal, "DeliveryRefusalAttestation emission failed");
  // Set whether or not a notice was queued, so the caller learns the reason even when the sender's
  // limit was reached.
  d.report.refusal = *refusal;
  d.report.end = DispatchEnd::AccordRefused;
  return false;
}

// --- stages 13 to 15: attestations ------------------------------------------------------------------

void attestations(const Dispatch& d, PendingNotices& notices) {
  const Edge& edge = d.edge;
  // Runs after accord_gate, so an announcement refused there is never confirmed. It runs before
  // the acknowledgement stage, which would otherwise end the dispatch for any of these types that
  // carries in_reply_to. Failures here are logged and do not change the verdict.
  switch (d.type()) {
    case MessageType::DeliveryAttestation: {
      auto a = wire::DeliveryAttestation::from_slice(bytes_of(d.body()));
      if (!a || a->peer_key_id != d.signer()) return;  // a peer confirms only its own reach
      const std::string_view medium = reachability_medium(a->transport_id);
      // The medium is the one named in the attestation, not the transport this envelope arrived
      // on: the peer reports over which path our earlier message reached it.
      edge.reachability().record_attempt(a->peer_key_id, medium, attempt::AttestationReceived{});
      edge.events().publish(EdgeEvents::Category::Path,
                            path_event(EVENT_PATH_DISCOVERED, d.verified.body_sha256, std::string(medium),
                                       a->peer_key_id, SEVERITY_INFO, "delivery attestation confirms reach"));
      return;
    }
    case MessageType::ContentMiss: {
      auto miss = wire::read_body<wire::ContentMiss>(d.body());
      if (!miss) return;
      // The notice goes back to the peer that reported the miss. A second miss for the same digest
      // while the first notice still waits queues nothing, and that counts as success.
      if (auto sent = emit_withdraws(edge.envelope_signer(), edge.outbound_queue(), notices, d.signer(),
                                     miss->sha256);
          !sent)
        log_at(LogLevel::Warn, "Withdraws emission failed",
               {LogField("holder_key_id", d.signer()), LogField("reason", miss_reason_name(miss->reason)),
                LogField("error", sent.error().message())});
      return;
    }
    // Both types are confirmed with the digest of their body. A peer that repeats one while the
    // confirmation still waits gets no second row.
    case MessageType::FederationAnnouncement:
    case MessageType::StewardDirective: {
      if (auto sent = emit_delivery_attestation(edge.envelope_signer(), edge.outbound_queue(), notices,
                                                d.signer(), d.verified.body_sha256, d.transport_id);
          !sent)
        log_at(
            LogLevel::Warn, "DeliveryAttestation emission failed",
            {LogField("message_type", wire::wire_name(d.type())), LogField("error", sent.error().message())});
      return;
    }
    default:
      return;
  }
}

// --- stage 16: acknowledgements ---------------------------------------------------------------------

// false: the envelope was an acknowledgement and goes no further.
bool match_acknowledgement(const Dispatch& d, ByteView raw) {
  // An OpaqueResponse carries in_reply_to as well, but it answers a request waiting in memory and
  // not a queued row, so it must pass through to correlate_opaque_response.
  if (d.type() == MessageType::OpaqueResponse || !d.env().in_reply_to) return true;
  // Set before the matching is tried, so the sender hears that its envelope was taken even when no
  // row matches or the queue fails.
  d.report.end = DispatchEnd::Acknowledgement;
  const wire::Digest32& digest = *d.env().in_reply_to;
  // The pointer form of dynamic_cast gives null when the queue does not offer the acknowledgement
  // interface, so that case can be logged instead of throwing.
  auto* queue = dynamic_cast<AcknowledgementQueue*>(&d.edge.outbound_queue());
  if (queue == nullptr) {
    log_at(LogLevel::Error, "match_ack_to_outbound failed",
           {LogField("error", "the outbound queue offers no acknowledgement matching")});
    return false;
  }
  // Two layers come back: an error means the lookup failed, while an empty value means it worked
  // and found nothing. The signer is part of the match along with the digest.
  auto row = queue->match_ack_to_outbound(digest, d.signer());
  if (!row) {
    log_at(LogLevel::Error, "match_ack_to_outbound failed", {LogField("error", row.error().text())});
    return false;
  }
  if (!*row) {
    log_at(LogLevel::Debug, "in_reply_to set but no matching outbound row; dropping",
           {LogField("in_reply_to", hex_encode(digest))});
    return false;
  }
  // The received bytes of the whole envelope are passed on with the row's id, not just its body.
  if (auto marked = queue->mark_ack_received((*row)->queue_id, d.signer(), raw); !marked)
    log_at(LogLevel::Error, "mark_ack_received failed", {LogField("error", marked.error().text())});
  return false;
}

// --- stage 17: delegation authority gate ----------------------------------------------------------

bool delegation_authority(const Dispatch& d, RefusalRateLimiter& limiter) {
  // This gate covers requests and events, the two types that hand a peer's payload to a handler or
  // subscriber. It runs before both are routed, so a refused sender causes no store entry and no
  // handler call.
  if (d.type() != MessageType::OpaqueRequest && d.type() != MessageType::OpaqueEvent) return true;
  if (!d.edge.config().delegation_authority_gate_enabled) return true;
  // The set gives the roots without duplicates and in sorted order; the vector is the form
  // delegation_gate takes them in.
  const std::set<std::string> root_set = d.edge.bootstrap_peer_ids();
  const std::vector<std::string> roots(root_set.begin(), root_set.end());
  auto sub = delegation_gate(d.edge.directory().get(), roots, d.signer(),
                             d.edge.config().delegation_graph_max_depth);
  if (!sub) return true;
  log_at(LogLevel::Warn, "envelope REFUSED at delegation authority gate",
         {LogField("event", "edge.delegation_gate.refused"), LogField("sender_key_id", d.signer()),
          LogField("message_type", wire::wire_name(d.type())),
          LogField("required_scope", DELEGATION_REQUIRED_SCOPE),
          LogField("sub_reason", sub_reason_debug(*sub))});
  // The same value goes to the sender and into the report, so both name the required scope and the
  // precise sub-reason.
  const wire::RefusalReason reason{
      wire::refusal_reason::DelegationNotAuthorized{std::string(DELEGATION_REQUIRED_SCOPE), *sub}};
  queue_refusal(d, limiter, reason, "DeliveryRefusalAttestation emission failed");
  d.report.refusal = reason;
  d.report.end = DispatchEnd::DelegationRefused;
  return false;
}

// --- stage 18: fountain holding claims ---------------------------------------------------------------

void record_fountain_holding_claim(const Dispatch& d) {
  if (d.type() != MessageType::FountainHoldingClaim) return;
  const auto& registry = d.edge.fountain_holdings();
  // An edge may have no registry; claims are then ignored without a log line, and the envelope
  // still completes.
  if (!registry) return;
  auto claim = wire::FountainHoldingClaim::deserialize_str_e(d.body());
  if (!claim) {
    log_at(LogLevel::Warn, "FountainHoldingClaim body parse failed at dispatch",
           {LogField("error", claim.error().text()), LogField("transport", d.transport_id),
            LogField("sender_key_id", d.signer())});
    return;
  }
  // A peer states only what it holds itself.
  if (claim->peer_id != d.signer()) {
    log_at(LogLevel::Warn, "FountainHoldingClaim names another peer than its signer; not recorded",
           {LogField("peer_id", claim->peer_id), LogField("sender_key_id", d.signer())});
    return;
  }
  // The claim is moved, so the signer check and its log line have to stay above this call.
  registry->record_claim(std::move(*claim));
}

// --- stages 19 and 20: opaque events and responses ---------------------------------------------------

// A resend of an event already taken (its acknowledgement was lost) gets the answer again, not a
// second delivery; the event is known by its sender and message id (the envelope's nonce, which a
// durable message keeps across its re-sends). Its event, if still waiting, is handed from the
// store.
void answer_repeat_again(const Dispatch& d, const persist::store::DurableTake& repeat) {
  const Edge& edge = d.edge;
  // The first delivery is known but no answer row has been recorded for it, so there is nothing to
  // send again.
  if (!repeat.answer_queue_id) {
    log_at(LogLevel::Debug, "OpaqueEvent repeat of one not yet answered; not delivered again",
           {LogField("sender_key_id", d.signer()), LogField("message_id", hex_encode(d.env().nonce))});
    return;
  }
  const std::string& answer_id = *repeat.answer_queue_id;
  // The returned id tells what happened: the same id means the existing row serves again, a
  // different one means a new row was made.
  auto again = queue_answer_again(edge.outbound_queue(), answer_id);
  if (!again) {
    log_at(LogLevel::Warn, "OpaqueEvent repeat: answer not queued again",
           {LogField("sender_key_id", d.signer()), LogField("error", again.error().text())});
    return;
  }
  if (*again != answer_id) {
    // The new id replaces the remembered one, so that the next repeat starts from the row that now
    // exists. If storing it fails, the answer is still on its way and only a warning is left.
    if (auto kept = edge.durable_intake().answered(d.signer(), d.verified.body_sha256, *again); !kept)
      log_at(LogLevel::Warn, "OpaqueEvent repeat: new answer row not remembered",
             {LogField("sender_key_id", d.signer()), LogField("error", kept.error().text())});
    // Done just for a new row, to let whoever watches the outbound rows notice that there is one
    // more.
    edge.outbound_rows_added()->advance();
  }
  log_at(LogLevel::Debug, "OpaqueEvent repeat answered again; not delivered again",
         {LogField("sender_key_id", d.signer()), LogField("answer_queue_id", *again)});
}

// Taken only once the event is in the receiver's store (handed on at once when a subscriber of
// its kind has room). false: the event is refused, and its sender sends it again.
bool route_opaque_event(const Dispatch& d) {
  auto event = wire::read_body<wire::OpaqueEvent>(d.body());
  if (!event) {
    // Refused, not taken: no subscriber could be handed it.
    d.report.end = DispatchEnd::BodyUnreadable;
    // The parse error travels in refusal_detail, which run passes into the verdict, so the sender
    // can see what was wrong with its body.
    d.report.refusal_detail = "OpaqueEvent body: " + event.error().text();
    return false;
  }
  // Dated outside the replay window, let in only as a message the store's memory holds: a re-send
  // of one taken, answered as taken and never taken anew (should that memory have gone since the
  // look, the message was still taken).
  if (d.verified.held) {
    answer_repeat_again(d, *d.verified.held);
    return true;
  }
  using Kind = persist::store::DurableTake::Kind;
  // The sender and nonce identify the message, which is how a re-send is recognised as a repeat.
  // Kind and payload are handed over in the same call, so the event is stored before its sender is
  // told it was taken.
  auto taken = d.edge.durable_intake().take(d.signer(), d.env().nonce, d.verified.body_sha256, event->kind,
                                            event->payload);
  // If the store cannot be reached the event is refused instead of accepted unrecorded, because an
  // accepted event is not sent again and would be lost.
  if (!taken) {
    log_at(LogLevel::Warn, "OpaqueEvent refused: the memory of durable messages taken is unavailable",
           {LogField("sender_key_id", d.signer()), LogField("error", taken.error().text())});
    d.report.end = DispatchEnd::DurableIntakeUnavailable;
    return false;
  }
  if (taken->kind == Kind::Full) {
    // The sender's to slow down, so summarised per sender.
    log::log_summarised(
        EDGE_LOG_TARGET, LogLevel::Info, "durable_intake_full", d.signer(),
        "OpaqueEvent refused: the sender's events waiting for a subscriber fill its bound; it sends it again",
        {LogField("kind", event->kind)});
    d.report.end = DispatchEnd::DurableIntakeFull;
    return false;
  }
  // A repeat still returns true below, so its sender hears "taken" and can stop sending.
  if (taken->kind == Kind::Repeat) answer_repeat_again(d, *taken);
  // A setting of 0 turns this off. Otherwise the process ends at that many new takes: with 3, the
  // counter returns 2 on the third take, and 2 + 1 matches. Repeats and full results are not
  // counted, and the counter is static, so it is shared by the whole process. SIGKILL cannot be
  // caught, so no cleanup runs and no verdict is given.
  if (const std::uint64_t kill_after = d.edge.config().kill_after_durable_takes;
      kill_after != 0 && taken->kind == Kind::Taken) {
    static std::atomic<std::uint64_t> takes{0};
    if (takes.fetch_add(1) + 1 == kill_after) std::raise(SIGKILL);  // taken, not answered
  }
  return true;
}

void correlate_opaque_response(const Dispatch& d) {
  // Nothing in this step changes the report. An unreadable, uncorrelated or late response is
  // logged and its envelope still counts as taken, since sending it again would not help.
  auto response = wire::read_body<wire::OpaqueResponse>(d.body());
  if (!response) {
    log_at(LogLevel::Warn, "OpaqueResponse body parse failed at dispatch",
           {LogField("error", response.error().text()), LogField("transport", d.transport_id)});
    return;
  }
  // Without this digest there is no key to find the waiting request by. It is the digest of the
  // request's body, which answer_opaque_request puts into the response.
  if (!d.env().in_reply_to) {
    log_at(LogLevel::Warn, "OpaqueResponse missing in_reply_to correlation token",
           {LogField("transport", d.transport_id)});
    return;
  }
  // Only the peer the request went to can complete it.
  if (!d.edge.pending_opaque_requests().deliver(*d.env().in_reply_to, d.signer(),
                                                OpaqueAnswer{response->status, std::move(response->payload)}))
    log_at(LogLevel::Debug, "OpaqueResponse with no matching pending request (late/duplicate)",
           {LogField("transport", d.transport_id)});
}

// --- stage 22: contribution fast paths ---------------------------------------------------------------

void route_contribution_submit(const Dispatch& d, const asio::any_io_executor& executor) {
  if (d.type() != MessageType::ContributionSubmit) return;
  const ContributionRouting routing = wire::read_contribution_dispatch(d.body());
  const std::string empty;
  // A key grant is only logged here. The log carries both the recipient named in the body and the
  // envelope's destination, so the two can be compared.
  if (routing.subject_kind == "key_grant") {
    log_at(LogLevel::Info, "key_grant addressed-delivery (point-to-point; not gossiped)",
           {LogField("event", "edge.dispatch.key_grant"), LogField("sender_key_id", d.signer()),
            LogField("recipient_key_id", routing.recipient_key_id.value_or(empty)),
            LogField("destination_key_id", d.env().destination_key_id)});
  } else if (routing.subject_kind == "takedown_notice") {
    const std::uint8_t cls = takedown_fast_path_class(routing);
    // Classes 0, 1 and 2 take the fast path, which here means an Info line and a resource event; 3
    // and above are logged at Debug and publish nothing.
    if (cls < 3) {
      log_at(LogLevel::Info, "takedown_notice fast-path triggered",
             {LogField("event", "edge.dispatch.takedown_fast_path"), LogField("sender_key_id", d.signer()),
              LogField("legal_basis", takedown_class_name(cls)),
              LogField("content_sha256_hex", routing.content_sha256_hex.value_or(empty))});
      d.edge.events().publish(EdgeEvents::Category::Resource,
                              resource_pressure_event("takedown_fast_path", "count", SEVERITY_WARNING, 1.0,
                                                      std::string(takedown_class_name(cls))));
    } else {
      log_at(LogLevel::Debug, "takedown_notice standard-dispatch (non-fast-path legal_basis)",
             {LogField("event", "edge.dispatch.takedown_standard"), LogField("sender_key_id", d.signer()),
              LogField("legal_basis", routing.legal_basis.value_or(empty))});
    }
  }
  const EdgeConfig& config = d.edge.config();
  // Checked for each subject kind, since the branches above do not return. All three conditions
  // must hold: server mode, the feature switched on and an external body.
  if (config.agent_mode != AgentMode::Server || !config.l1_cdn_edge_enabled ||
      routing.blob_body_kind != "external")
    return;
  // The three optional values are dereferenced below, so each has to be present; a missing one is
  // logged and ends this step alone.
  if (!routing.external_uri || !routing.content_sha256_hex || !config.l1_cdn_edge_external_uri_base) {
    log_at(LogLevel::Debug, "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution",
           {LogField("event", "edge.l1_cdn_edge.prefetch_skipped_missing_fields")});
    return;
  }
  log_at(LogLevel::Info, "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)",
         {LogField("event", "edge.l1_cdn_edge.prefetch_hook_fired"),
          LogField("external_uri", *routing.external_uri),
          LogField("external_sha256_hex", *routing.content_sha256_hex),
          LogField("operator_base", *config.l1_cdn_edge_external_uri_base)});
  // The prefetch itself is a stub: it runs detached, logs and ends.
  asio::post(executor, [uri = *routing.external_uri, sha = *routing.content_sha256_hex,
                        base = *config.l1_cdn_edge_external_uri_base] {
    log::log_event("morva_edge::multimedia", LogLevel::Info,
                   "L1-as-CDN-edge prefetch stub fired (full impl deferred post-v1.0)",
                   {LogField("event", "edge.l1_cdn_edge.prefetch_stub"), LogField("external_uri", uri),
                    LogField("external_sha256_hex", sha), LogField("operator_base", base)});
  });
}

// --- stage 23 -----------------------------------------------------------------------------------------

void typed_handler_step(const Dispatch& d) {
  // No operation registers a typed handler: every type past the opaque three stops here.
  if (static_cast<std::uint8_t>(d.type()) >= 3)
    log::log_summarised(EDGE_LOG_TARGET, LogLevel::Info, "no_handler", d.signer(),
                        "no handler registered; dropping",
                        {LogField("message_type", wire::wire_name(d.type()))});
}

}  // namespace

// --- stage 21: opaque requests (awaits the handler and the send) ------------------------------------

namespace {

Awaitable<void> answer_opaque_request(const Dispatch& d, DispatchPipeline::Impl& impl) {
  auto request = wire::read_body<wire::OpaqueRequest>(d.body());
  // run_stages has already refused bodies that do not read, so this check guards the dereferences
  // below; there is no verdict left to change on this task.
  if (!request) {
    log_at(LogLevel::Debug, "OpaqueRequest body parse failed at dispatch",
           {LogField("error", request.error().text()), LogField("transport", d.transport_id)});
    co_return;
  }
  // Starts out as the "no handler" answer, so the branch for an unknown kind only has to add its
  // text, and a registered handler replaces the whole value.
  wire::OpaqueResponse answer{request->kind, OPAQUE_STATUS_NO_HANDLER, Bytes{}};
  if (auto registered = d.edge.registered_opaque_handler(request->kind)) {
    const auto handler = registered->handler;
    auto executor = co_await asio::this_coro::executor;
    // The sending half goes to the pool thread and the receiving half stays here, so this
    // coroutine waits without blocking the executor it runs on.
    auto [tx, rx] = make_one_shot<wire::OpaqueResponse>();
    asio::post(impl.handlers, [handler, tx = std::move(tx), sender = d.signer(), payload = request->payload,
                               kind = request->kind]() mutable {
      try {
        // The task owns copies of the handler, sender, payload and kind, because after a timeout
        // this coroutine goes on, and may end, while the handler is still running.
        tx.send((*handler)(sender, payload));
      } catch (const std::exception& e) {
        log_at(LogLevel::Warn, "opaque handler raised; replying 500",
               {LogField("error", e.what()), LogField("kind", kind)});
        // An exception becomes a 500 answer at once, so the requester does not have to sit out the
        // time limit. The exception's own text stays in the local log and is not sent.
        tx.send(wire::OpaqueResponse{
            kind, 500, Bytes{'h', 'a', 'n', 'd', 'l', 'e', 'r', ' ', 'r', 'a', 'i', 's', 'e', 'd'}});
      }
    });
    // The limit is the one registered with this handler. It bounds the wait, not the handler: a
    // handler that overruns keeps its pool thread until it returns.
    auto [wait, value] = co_await rx.receive_for(registered->time_limit);
    if (wait == OneShotWait::Value) {
      answer = std::move(*value);
    } else {
      // The handler is this node's own code: its operator raises the limit or makes it answer sooner.
      log_at(LogLevel::Warn,
             "opaque request handler gave no answer within its time limit; answering the requester 504 "
             "\"handler timed out\" (a requester whose own timeout_ms was shorter has given up already, as "
             "timed out; raise time_limit_ms of register_opaque_handler, or answer sooner)",
             {LogField("kind", request->kind), LogField("time_limit_ms", registered->time_limit.count()),
              LogField("sender_key_id", d.signer())});
      const std::string_view text = "handler timed out";
      answer = wire::OpaqueResponse{request->kind, OPAQUE_STATUS_HANDLER_TIMEOUT, to_bytes(text)};
    }
  } else {
    // The sender is told (501); what a peer asks for that nobody serves is summarised per sender.
    log::log_summarised(EDGE_LOG_TARGET, LogLevel::Info, "opaque_request_unknown_kind", d.signer(),
                        "OpaqueRequest for unknown kind; replying 501 (no silent drop)",
                        {LogField("kind", request->kind)});
    const std::string_view text = "unknown kind";
    answer.payload.assign(text.begin(), text.end());
  }
  // Checked after the handler has run, so its effects stand even when no answer can leave.
  if (d.edge.transports().empty()) {
    log_at(LogLevel::Warn, "OpaqueRequest handled but no transport to ship the response back");
    co_return;
  }
  // A large answer is written and signed on the edge's envelope threads.
  const std::size_t answer_bytes = answer.payload.size();
  // An empty result means that building or signing failed and has been logged inside the lambda,
  // so the caller just ends. The lambda's references stay valid because this coroutine is
  // suspended until it returns.
  std::optional<Bytes> sealed =
      co_await d.edge.envelope_threads().run(answer_bytes, [&]() -> std::optional<Bytes> {
        // The digest of the request's body goes in as in_reply_to; the requester's
        // correlate_opaque_response needs it to find the waiting request.
        auto envelope = build_envelope(MessageType::OpaqueResponse, d.edge.signer_key_id(), d.signer(),
                                       json::to_value(answer), d.verified.body_sha256);
        if (!envelope) {
          log_at(LogLevel::Warn, "OpaqueResponse envelope build failed",
                 {LogField("error", envelope.error().message())});
          return std::nullopt;
        }
        if (auto signed_ok = sign_envelope(d.edge.envelope_signer(), *envelope); !signed_ok) {
          log_at(LogLevel::Warn, "OpaqueResponse sign failed",
                 {LogField("error", signed_ok.error().message())});
          return std::nullopt;
        }
        std::string text;
        envelope->to_writer(text);
        return to_bytes(text);
      });
  if (!sealed) co_return;
  // The answer leaves by the first transport, whichever one the request came in on. It is sent
  // directly and not queued, so a failed send is not repeated here.
  auto sent = co_await d.edge.transports().front()->send(d.signer(), std::move(*sealed));
  // The requester chooses how often it asks from where no answer goes back (a 501 to a sender
  // with no mesh destination): counted per requester, not a line a request.
  if (!sent)
    log::log_summarised(EDGE_LOG_TARGET, LogLevel::Info, "opaque_response_send_failed", d.signer(),
                        "OpaqueResponse transport send failed", {LogField("error", sent.error().message())});
}

// The same on a task of its own, which holds what it reads (`keep` holds `impl`).
Awaitable<void> answer_opaque_request_apart(std::shared_ptr<const void> keep, DispatchPipeline::Impl& impl,
                                            std::shared_ptr<Edge> edge, VerifiedEnvelope verified,
                                            std::string transport_id) {
  // A Dispatch needs a report to refer to, but run has long returned its own; whatever is written
  // into this one is discarded.
  DispatchReport unread;
  // The references point at this coroutine's parameters, which were taken by value and live in its
  // frame until it ends.
  const Dispatch request{*edge, verified, transport_id, unread};
  co_await answer_opaque_request(request, impl);
  // Nothing after this line uses `impl`, which `keep` has been holding alive; letting go any
  // earlier could destroy the pipeline while the handler's answer was awaited.
  keep.reset();
}

}  // namespace

Awaitable<DispatchReport> DispatchPipeline::run(std::shared_ptr<Edge> edge_handle, InboundEnvelope record,
                                                TrustSettings trust) {
  // The record is passed by reference and stays in this frame, because the verdict is given on it
  // after the stages have finished.
  DispatchReport report = co_await run_stages(std::move(edge_handle), record, std::move(trust));
  // The sender counts its envelope delivered only when every stage took it: a refusal at any
  // gate is a refusal, so a durable row is sent again instead of being marked delivered.
  if (report.end == DispatchEnd::Completed || report.end == DispatchEnd::Acknowledgement) {
    // For an opaque request this comes once its answering task has been started; the verdict says
    // the request was taken, not that it was answered.
    record.judge(InboundVerdict::taken_now());
  } else {
    // The end reached becomes the refusal's short name. The detail is what a stage left in
    // refusal_detail, for instance the parse error of an unreadable opaque body.
    record.judge(
        InboundVerdict::refused(dispatch_end_name(report.end), report.signer_key_id, report.refusal_detail));
  }
  co_return report;
}

Awaitable<DispatchReport> DispatchPipeline::run_stages(std::shared_ptr<Edge> edge_handle,
                                                       InboundEnvelope& record, TrustSettings trust) {
  // The reference stays valid because `edge_handle` is a parameter held in this frame across each
  // suspension. The task started for an opaque request gets its own shared pointer.
  const Edge& edge = *edge_handle;
  DispatchReport report;
  // 1. Every input counts its bytes, whatever becomes of it.
  edge.metrics().add_transport_bytes_in(record.transport_id, record.bytes.size());

  // 2. Verification.
  auto verified = verify_inbound(edge.verifier(), record);
  if (!verified) {
    const InboundVerifyError& e = verified.error();
    record.judge(InboundVerdict::refused(e.kind_token(), e.key_id(), e.detail()));
    edge.metrics().inc_verify_failure(e.kind());
    // The verifier's own error token is reported here, so a caller can tell one kind of
    // verification failure from another.
    report.verify_outcome = std::string(e.kind_token());
    // What a sender gets wrong is counted (metrics) and summarised per kind and sender.
    log::log_summarised(EDGE_LOG_TARGET, LogLevel::Info, fmt::format("verify_rejected:{}", e.kind_token()),
                        e.key_id().empty() ? record.transport_id : e.key_id(), "verify rejected",
                        {LogField("event", "edge.dispatch_inbound.verify_rejected"),
                         LogField("transport_id", record.transport_id),
                         LogField("verify_error_class", e.kind_token()), LogField("error", e.message())});
    co_return report;
  }

  // 3. Acceptance: counted as received from here on, whatever a later gate decides (the verdict
  // the sender hears waits for the last stage).
  report.outcome = InboundOutcome::Received;
  // Completed is only provisional: a later gate overwrites it before returning false, and whatever
  // passes every stage keeps it.
  report.end = DispatchEnd::Completed;
  report.message_type = verified->envelope.message_type;
  report.signer_key_id = verified->envelope.signing_key_id;
  report.verify_outcome = verify_outcome_text(verified->outcome);
  edge.metrics().inc_envelopes_received(verified->envelope.message_type);
  // Subscribers of this feed see each envelope that verified, including those a later gate
  // refuses, so being on the feed does not mean an envelope was accepted.
  edge.verified_feed().send(
      VerifiedFeedItem{verified->envelope, record.transport_id, verified->body_sha256, record.received_at});
  // It refers to the local `report`, so what the stages write through `d` is what co_return hands
  // back.
  const Dispatch d{edge, *verified, record.transport_id, report};

  // 4. Cohort scope.
  if (!check_sender_cohort_scope(d.env(), edge.directory().get(), edge.config().cohort_enforcement,
                                 &edge.events())) {
    // Replaces the verification text stored above, so here verify_outcome names the gate and no
    // longer how the signature was checked.
    report.verify_outcome = "cohort_scope_violation";
    report.end = DispatchEnd::CohortScopeRefused;
    co_return report;
  }

  // 5. Trust short-circuit.
  const TrustGate gate{trust.scorer.get(), trust.threshold, trust.short_circuit_enabled,
                       edge.config().trust_recursion_depth};
  // A score comes back only when the sender is to be cut off; an empty result means the envelope
  // goes on. This runs ahead of the stages that do work for the sender, such as reading chunks or
  // queueing attestations.
  if (auto score = trust_short_circuit_score(d.signer(), gate)) {
    report.verify_outcome = "trust_short_circuit";
    // The one refusal after acceptance that changes `outcome`; the other gates leave it at
    // Received and set just `end`.
    report.outcome = InboundOutcome::TrustShortCircuited;
    report.end = DispatchEnd::TrustShortCircuited;
    edge.metrics().inc_trust_short_circuits();
    edge.events().publish(EdgeEvents::Category::Resource,
                          EdgeEvent::trust_short_circuit(d.signer(), *score, trust.threshold));
    co_return report;
  }

  // 6. Probe-pattern detector.
  if (const auto& observer = edge.probe_observer())
    report.probe_verdict = observer->run(d.signer(), d.type(), record.transport_id);

  // 7 to 11. Content and chunk answers, the chunk responder.
  if (!content_and_chunk_answers(d)) co_return report;
  // Awaited in place, unlike an opaque request: the reply is queued and not sent, so there is no
  // handler and no transport to wait for.
  if (d.type() == MessageType::BlobChunkFetch) co_await respond_blob_chunk_fetch(d);

  // 12 to 15. Accord-holder gate, attestations.
  if (!accord_gate(d, impl_->refusals)) co_return report;
  // The accord gate must already have passed, since this step confirms announcements. Delegation
  // is checked later, but it concerns opaque requests and events, which get no attestation here.
  attestations(d, impl_->notices);

  // 16 and 17. Acknowledgements, delegation authority.
  if (!match_acknowledgement(d, record.bytes)) co_return report;
  // An acknowledgement has left by now, so an opaque request or event with in_reply_to never
  // reaches this gate or a handler.
  if (!delegation_authority(d, impl_->refusals)) co_return report;

  // 18 to 23. Routing by type.
  record_fountain_holding_claim(d);
  if (d.type() == MessageType::OpaqueEvent && !route_opaque_event(d)) co_return report;
  if (d.type() == MessageType::OpaqueResponse) correlate_opaque_response(d);
  // The answering task receives copies of the verified envelope and the transport id, because this
  // frame and the record may be gone before it finishes. shared_from_this keeps the pipeline, and
  // with it the handler pool, alive for as long as the task needs it.
  if (d.type() == MessageType::OpaqueRequest) {
    // A body that does not read is refused here, as an event's is: no handler can answer it.
    if (auto request = wire::read_body<wire::OpaqueRequest>(d.body()); !request) {
      report.end = DispatchEnd::BodyUnreadable;
      // The reason is written before returning, so that run can pass it to the sender together
      // with the refusal.
      report.refusal_detail = "OpaqueRequest body: " + request.error().text();
      co_return report;
    }
    // Answered on a task of its own: the inbound loop, which judges the envelopes after this one,
    // never waits for a handler or for the answer's send (two edges answering each other over
    // HTTPS would each wait on the other's loop).
    asio::co_spawn(
        co_await asio::this_coro::executor,
        answer_opaque_request_apart(shared_from_this(), *impl_, edge_handle, *verified, record.transport_id),
        asio::detached);
  }
  // Reached by each type that was not stopped earlier; this step and the next check the type
  // themselves and do nothing for those they do not handle.
  route_contribution_submit(d, co_await asio::this_coro::executor);
  typed_handler_step(d);
  co_return report;
}

Awaitable<InboundOutcome> DispatchPipeline::dispatch(std::shared_ptr<Edge> edge, InboundEnvelope envelope,
                                                     TrustSettings trust) {
  DispatchReport report = co_await run(std::move(edge), std::move(envelope), std::move(trust));
  // Reduces the report to its outcome. An announcement refused at the accord gate therefore still
  // gives Received here, although its sender was told it was refused; callers that need the
  // difference use run and look at `end`.
  co_return report.outcome;
}

std::shared_ptr<ProbePatternObserver> DispatchPipeline::make_probe_observer(
    std::shared_ptr<const persist::federation::FederationDirectory> directory, ProbePatternConfig settings,
    std::shared_ptr<DetectionSink> detection_sink) {
  ProbeDetectorSettings s;
  // The window is cut down to the allowed maximum without an error, so a larger setting behaves
  // like MAX_PROBE_WINDOW_SECS. The other values are passed on as given.
  s.window_secs = std::min(settings.window_secs, MAX_PROBE_WINDOW_SECS);
  s.entropy_threshold = settings.entropy_threshold;
  s.zscore_threshold = settings.z_score_threshold;
  s.pvalue_threshold = settings.p_value_threshold;
  s.min_samples = settings.min_samples;
  // An observer made here is always switched on. To go without detection an edge simply has no
  // observer, which run_stages checks before calling it.
  s.enabled = true;
  return std::make_shared<ProbePatternObserver>(std::make_shared<DirectoryVerifier>(std::move(directory)), s,
                                                std::move(detection_sink));
}

}  // namespace morva::edge
