// The outbound operations of the edge; see send_paths.hpp for their contracts.
#include "edge/send_paths.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/detector/inbound_gates.hpp"
#include "edge/envelope_signing.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

namespace morva::edge {

namespace {

using log::LogField;
using log::LogLevel;
using wire::MessageType;

// A negative count becomes 0 before the cast to unsigned: -1 ms would otherwise turn into a span
// of hundreds of millions of years. Here it only feeds the time-out text of ask_and_wait, not the
// wait itself.
Duration duration_of(std::chrono::milliseconds ms) {
  return Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)));
}

// The request was sent and taken; the answer is what did not come in time.
constexpr std::string_view OPAQUE_REQUEST_TIMED_OUT = "opaque request timed out awaiting response";
// The spacing of a request's sends again after a refusal that may pass later.
constexpr std::chrono::milliseconds REFUSED_REQUEST_FIRST_PAUSE{250};
// The pause doubles from the first one up to this cap: 250, 500, 1000, 2000, 4000, and then 4000
// ms for as long as the call's time lasts.
constexpr std::chrono::milliseconds REFUSED_REQUEST_MOST_PAUSE{4'000};
// Follows OPAQUE_REQUEST_TIMED_OUT and a colon in the final text. The placeholder takes the call's
// time-out as words, such as "5000 ms". These texts are formatted through fmt::runtime, so a
// placeholder that does not fit its argument shows up only when the error is built.
constexpr std::string_view OPAQUE_REQUEST_TAKEN =
    "the recipient took the request and no answer came within timeout_ms ({}); its handler may still be "
    "running, under a time_limit_ms of its own that may be longer";
// The transport gave the send up before the call's time ended: over the mesh, no path to the
// recipient was found (or no link came up on it) within its link time, the case of two nodes whose
// only common neighbour does not relay.
constexpr std::string_view OPAQUE_REQUEST_NOT_SENT =
    "opaque request not sent: the transport gave up before it reached the recipient: no path to it was found "
    "(a node between the two must relay, enable_transport=True) or no link to it came up";
// The same, to a recipient reached before over this transport: its path was there, so relaying is
// not what is missing.
constexpr std::string_view OPAQUE_REQUEST_NOT_SENT_AGAIN =
    "opaque request not sent: the transport gave up before it reached the recipient: no link to it came up, "
    "although it was reached before over this transport (it is down or cut off now)";
// The link was lost before the recipient could hold the request whole: it did not run there.
constexpr std::string_view OPAQUE_REQUEST_LOST =
    "opaque request not sent: the link went before the recipient could hold it whole, so it did not run "
    "there";
// The call's own time ended the send once all of the request had left: it may have run there.
constexpr std::string_view OPAQUE_REQUEST_LEFT_IN_TIME =
    "opaque request timed out awaiting response: all of the request had left for the recipient and neither "
    "its receipt nor an answer came within timeout_ms ({}); it may have run there";
// The call's own time ended the send: what had not happened within it, which a longer time-out
// may let happen.
constexpr std::string_view OPAQUE_REQUEST_NOT_SENT_IN_TIME =
    "opaque request timed out before it reached the recipient: no path to it was found (a node between the "
    "two must relay, enable_transport=True) or no link to it came up within timeout_ms ({})";
// Chosen in place of the text above when reached_before finds an earlier success; both take the
// same single argument, so either can go into the one format call.
constexpr std::string_view OPAQUE_REQUEST_NOT_SENT_IN_TIME_AGAIN =
    "opaque request timed out before it reached the recipient: no link to it came up within timeout_ms ({}), "
    "although it was reached before over this transport (a link takes a round trip or more: give timeout_ms "
    "that time besides the answer's)";

// How long past a call's deadline its send's own answer is still waited for: a transport that ends
// its send by the deadline says where the send stood (all of it had left or not), which the
// time-out alone does not; within the grace the host's bridge gives a call's task.
constexpr std::chrono::milliseconds SEND_ANSWER_MARGIN{200};

// The margin is subtracted from the maximum rather than added to the deadline for the comparison,
// because adding to a deadline near the clock's end would overflow. A call without a deadline,
// held as the maximum, therefore stays unbounded, while a deadline at 10.0 s gives 10.2 s.
SteadyClock::time_point answer_bound(SteadyClock::time_point deadline) {
  return deadline >= SteadyClock::time_point::max() - SEND_ANSWER_MARGIN ? SteadyClock::time_point::max()
                                                                         : deadline + SEND_ANSWER_MARGIN;
}

// A row counts only if both the peer and the transport match and a success is on record; having
// reached the peer over another transport does not. The result picks the wording of an error and
// nothing else, so a stale row cannot change whether a request is sent.
bool reached_before(const Edge& edge, std::string_view recipient, std::string_view transport_id) {
  for (const PeerReachability& row : edge.reachability().snapshot())
    if (row.peer_key_id == recipient && row.medium == transport_id && row.last_ok) return true;
  return false;
}

// The match is exact and knows no ranking: a wanted family is met by a recorded family only, and a
// wanted cohort by a cohort with the same id. Public and SelfOnly come out false here;
// check_recipient_cohort_scope settles both before it asks.
bool locality_matches(const wire::CohortScope& wanted, const wire::CohortScope& recorded) {
  if (std::holds_alternative<wire::cohort_scope::Family>(wanted))
    return std::holds_alternative<wire::cohort_scope::Family>(recorded);
  if (const auto* cohort = std::get_if<wire::cohort_scope::Cohort>(&wanted)) {
    const auto* other = std::get_if<wire::cohort_scope::Cohort>(&recorded);
    return other != nullptr && other->cohort_id == cohort->cohort_id;
  }
  return false;
}

// The recipient's recorded scope; none for every doubt (each logged as the check says).
std::optional<wire::CohortScope> recorded_scope(const Edge& edge, std::string_view recipient) {
  // An edge without a directory has no recorded scope for anyone, so a family or cohort send from
  // it can only fail to match.
  if (!edge.directory()) return std::nullopt;
  auto row = edge.directory()->peer_metadata_for(recipient);
  if (!row) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn, "peer_metadata_for failed; treating peer as Public",
                   {LogField("event", "edge.cohort_scope.persist_lookup_failed"),
                    LogField("key_id", recipient), LogField("error", row.error().message())});
    return std::nullopt;
  }
  // The tests run from the outside in, since each one dereferences what the one before proved to
  // be there: the row, its policy blob, the blob being an object. A peer without them is an
  // ordinary case and is not logged, unlike a failed lookup or a member that does not parse.
  if (!*row || !(*row)->policy_blob || !(*row)->policy_blob->is_object()) return std::nullopt;
  const json::Value* member = (*row)->policy_blob->find("cohort_scope");
  if (member == nullptr) return std::nullopt;
  auto scope = wire::cohort_scope_from_value(*member);
  if (!scope) {
    log::log_event(
        EDGE_LOG_TARGET, LogLevel::Warn,
        "policy_blob.cohort_scope failed to deserialize; treating peer as Public",
        {LogField("event", "edge.cohort_scope.malformed_policy_blob"), LogField("key_id", recipient),
         LogField("error", scope.error().text()), LogField("cohort_value", json::write_compact(*member))});
    return std::nullopt;
  }
  return *scope;
}

}  // namespace

// Passes at once without a scope or with a public one. SelfOnly compares the recipient with the
// edge's own key id, and the other scopes go through the directory by recorded_scope and
// locality_matches. A lookup that fails yields no scope and so counts as a mismatch: what follows
// then depends on the configured enforcement, not on the cause.
std::expected<void, EdgeError> check_recipient_cohort_scope(const Edge& edge,
                                                            std::string_view recipient_key_id,
                                                            const std::optional<wire::CohortScope>& scope) {
  if (!scope || std::holds_alternative<wire::cohort_scope::Public>(*scope)) return {};
  bool matched = false;
  if (std::holds_alternative<wire::cohort_scope::SelfOnly>(*scope)) {
    matched = recipient_key_id == edge.signer_key_id();
  } else if (auto recorded = recorded_scope(edge, recipient_key_id)) {
    matched = locality_matches(*scope, *recorded);
  }
  if (matched) return {};
  const std::optional<CohortEnforcement>& enforcement = edge.config().cohort_enforcement;
  // The mode is looked at only after the match was worked out, so directory failures and malformed
  // scopes are logged even where enforcement is off. Without a mode a mismatch passes silently,
  // WarnOnly logs it and passes, and any other mode refuses.
  if (!enforcement) return {};
  if (*enforcement == CohortEnforcement::WarnOnly) {
    log::log_event(EDGE_LOG_TARGET, LogLevel::Warn, "cohort_scope recipient refusal bypassed (WarnOnly mode)",
                   {LogField("event", "edge.cohort_scope.warn_only"), LogField("enforcement", "warn_only"),
                    LogField("cohort_scope", cohort_scope_text(*scope)),
                    LogField("recipient_key_id", recipient_key_id)});
    return {};
  }
  return std::unexpected(EdgeError::cohort_scope_recipient_refused(*scope, recipient_key_id));
}

// The limit is inclusive: with a limit of 1000, an envelope of 1000 bytes passes and one of 1001
// is an error.
std::expected<void, EdgeError> check_envelope_size(std::size_t size, std::uint64_t limit) {
  if (size <= limit) return {};
  return std::unexpected(
      EdgeError::config(fmt::format("envelope {} bytes exceeds max_body_bytes {}", size, limit)));
}

// Builds, signs, writes out and measures one envelope, then takes the digest of its body. Every
// send in this file goes through here, so the signing order and the size limit are the same for
// ephemeral, request and durable traffic. Nothing is sent or stored here, so a failure leaves
// nothing to undo.
std::expected<SealedEnvelope, EdgeError> seal_envelope(const Edge& edge, MessageType type,
                                                       std::string_view destination_key_id,
                                                       const json::Value& body,
                                                       const std::optional<wire::CohortScope>& scope,
                                                       const std::optional<wire::Digest32>& in_reply_to) {
  auto envelope = build_envelope(type, edge.signer_key_id(), destination_key_id, body, in_reply_to);
  MORVA_TRY(envelope);
  // Set before signing, so that the signer is handed the envelope in its final form; a field
  // changed after the signature could no longer be covered by it.
  envelope->cohort_scope = scope;
  MORVA_TRY(sign_envelope(edge.envelope_signer(), *envelope));
  std::string text;
  text.reserve(128);
  envelope->to_writer(text);
  // Measured on the written text, so the limit covers the whole envelope with its signature and
  // framing, not just the body the caller passed.
  MORVA_TRY(check_envelope_size(text.size(), edge.config().max_body_bytes));
  SealedEnvelope sealed;
  sealed.message_type = type;
  sealed.bytes.assign(text.begin(), text.end());
  // The digest is taken from the body as parsed back out of the final bytes, not from the value
  // passed in, so it matches what a reader of those bytes hashes. send_opaque_request uses this
  // digest as the key its answer is found by.
  auto reread = wire::EdgeEnvelope::from_slice(sealed.bytes);
  if (!reread) return std::unexpected(EdgeError::config("re-parse own envelope: " + reread.error().text()));
  sealed.body_sha256 = crypto::sha256(bytes_of(reread->body));
  return sealed;
}

Awaitable<std::expected<SendReceipt, EdgeError>> send_ephemeral(std::shared_ptr<Edge> edge,
                                                                std::string destination_key_id,
                                                                MessageType type, json::Value body,
                                                                std::optional<wire::CohortScope> scope,
                                                                SteadyClock::time_point deadline) {
  // Checked before sealing, so a refused recipient costs no signature and leaves no trace in the
  // metrics or the reachability record.
  MORVA_CO_TRY(check_recipient_cohort_scope(*edge, destination_key_id, scope));
  auto sealed = seal_envelope(*edge, type, destination_key_id, body, scope);
  MORVA_CO_TRY(sealed);
  if (edge->transports().empty()) co_return std::unexpected(EdgeError::config("no transport configured"));
  // Only the first configured transport is tried; a failure on it is returned and not retried on
  // the next one.
  const std::shared_ptr<EdgeTransport> transport = edge->transports().front();
  const std::string transport_id(transport->id());
  // Read now because the bytes are moved into the send below, while the byte counter and the
  // receipt still need their length afterwards.
  const std::size_t length = sealed->bytes.size();

  auto result = co_await transport->send_by(destination_key_id, std::move(sealed->bytes), deadline);
  if (!result) {
    const TransportError& e = result.error();
    // A failure of this node's own store says nothing of the peer, nor does the caller's deadline.
    const bool callers_time = e.kind() == TransportError::Kind::Timeout &&
                              deadline != SteadyClock::time_point::max() && time_left(deadline).count() == 0;
    if (!e.is_own_store() && !callers_time)
      edge->reachability().record_attempt(destination_key_id, transport_id,
                                          attempt::SendFailed{std::string(e.error_class())});
    // Counted for every transport error, including the caller's own time-out and a failure of the
    // own store, which the reachability record above leaves out.
    edge->metrics().inc_send_failure(transport_id, e.error_class());
    // The caller's own time-out is the caller's to tell, not an error of the transport.
    if (!callers_time)
      log::log_event(EDGE_LOG_TARGET, LogLevel::Error, "transport send error",
                     {LogField("event", "edge.send.transport_error"), LogField("transport_id", transport_id),
                      LogField("error_class", e.error_class()), LogField("error", e.message())});
    co_return std::unexpected(EdgeError::transport(e));
  }
  if (result->kind == TransportSendOutcome::Kind::Rejected) {
    const std::string code = std::to_string(result->code);
    // The peer's numeric code, as text, stands where a transport failure would have its error
    // class, in the reachability record as well as in the metric.
    edge->reachability().record_attempt(destination_key_id, transport_id, attempt::SendFailed{code});
    edge->metrics().inc_send_failure(transport_id, code);
    co_return std::unexpected(EdgeError::refused_by_peer(result->rejection_text(), result->refusal));
  }
  // Reached by any outcome but a rejection, so a merely queued envelope is recorded and counted as
  // sent too, before the check below turns it into an error for the caller.
  edge->reachability().record_attempt(destination_key_id, transport_id, attempt::Sent{});
  edge->metrics().add_transport_bytes_out(transport_id, length);
  edge->metrics().inc_envelopes_sent(type);
  if (result->kind == TransportSendOutcome::Kind::Queued)
    co_return std::unexpected(EdgeError::config(std::string(QUEUED_ON_EPHEMERAL_PATH)));
  co_return SendReceipt{transport_id, length, sealed->body_sha256};
}

// --- requests -----------------------------------------------------------------------------------

Awaitable<std::expected<OpaqueAnswer, EdgeError>> send_opaque_request(std::shared_ptr<Edge> edge,
                                                                      std::string recipient_key_id,
                                                                      std::uint32_t kind, Bytes payload,
                                                                      std::chrono::milliseconds timeout) {
  // Fixed once, before sealing, so that the time spent signing, sending and pausing all comes out
  // of the same budget. A caller that has already used part of its time calls the other overload
  // with its own deadline.
  const SteadyClock::time_point deadline = deadline_after(timeout);
  co_return co_await send_opaque_request(std::move(edge), std::move(recipient_key_id), kind,
                                         std::move(payload), timeout, deadline);
}

// Seals the request, registers a waiter under the body's digest, sends until the request is taken
// or finally refused, then waits for the answer in what is left of the time. The deadline governs
// every wait; timeout is used only for the error texts. Once the waiter is registered, each exit
// before the wait, and a wait that times out, must remove it, or it would stay in the table.
Awaitable<std::expected<OpaqueAnswer, EdgeError>> send_opaque_request(std::shared_ptr<Edge> edge,
                                                                      std::string recipient_key_id,
                                                                      std::uint32_t kind, Bytes payload,
                                                                      std::chrono::milliseconds timeout,
                                                                      SteadyClock::time_point deadline) {
  // The time-out bounds the whole call: the send as well as the wait for the answer. A large
  // request is written and signed on the edge's envelope threads.
  const std::size_t payload_bytes = payload.size();
  // The size was read beforehand because the lambda moves the payload out. Capturing by reference
  // works since this coroutine stays suspended, with its locals in place, until the work has run.
  auto sealed = co_await edge->envelope_threads().run(payload_bytes, [&] {
    return seal_envelope(*edge, MessageType::OpaqueRequest, recipient_key_id,
                         json::to_value(wire::OpaqueRequest{kind, std::move(payload)}));
  });
  MORVA_CO_TRY(sealed);
  PendingOpaqueRequests& table = edge->pending_opaque_requests();
  const wire::Digest32 key = sealed->body_sha256;
  // Registered before the first send, because an answer may arrive before the send itself reports
  // back and would then find nobody waiting. Two calls with the same payload to the same recipient
  // can share a digest, so the waiter's id goes into each removal to take out this call's entry
  // and not the other's.
  auto waiter = table.register_waiter(key, recipient_key_id);
  if (edge->transports().empty()) {
    table.remove(key, recipient_key_id, waiter.id);
    co_return std::unexpected(EdgeError::config("no transport configured"));
  }
  const std::shared_ptr<EdgeTransport> transport = edge->transports().front();
  const std::string transport_id(transport->id());
  // The transport ends its send by the call's deadline too, so that none goes on for nobody. A
  // refusal of the receiver's passing state (it has not rooted this edge yet, its directory is out
  // of reach) took nothing: the request goes again, spaced out, while the call's time lasts.
  auto finished = co_await finish_by(transport->send_by(recipient_key_id, sealed->bytes, deadline),
                                     answer_bound(deadline));
  // A pause is begun only if it fits in the time left. With 1000 ms and sends that take no time,
  // the request goes at 0, 250 and 750 ms; the next pause of 1000 does not fit in the remaining
  // 250, so the loop ends and the last refusal is reported at once instead of after the deadline.
  for (auto pause = REFUSED_REQUEST_FIRST_PAUSE;
       finished && *finished && (*finished)->kind == TransportSendOutcome::Kind::Rejected &&
       refusal_may_pass_later((*finished)->refusal) && time_left(deadline) > pause;
       pause = std::min(pause * 2, REFUSED_REQUEST_MOST_PAUSE)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    // The timer's error goes into this variable instead of being thrown, so an exception cannot
    // leave the coroutine here and skip the removal of the waiter.
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The same sealed bytes go out again, which is why they are not moved into the send. Sealing
    // anew could change the digest, and the waiter registered under the first one would no longer
    // match.
    finished = co_await finish_by(transport->send_by(recipient_key_id, sealed->bytes, deadline),
                                  answer_bound(deadline));
  }
  const std::string waited = fmt::format("{} ms", timeout.count());
  // The transport ended its send at the call's deadline: the call's own time-out.
  const bool callers_time = finished && !*finished &&
                            (*finished).error().kind() == TransportError::Kind::Timeout &&
                            time_left(deadline).count() == 0;
  // Comes before the general time-out below because the caller must learn the difference: here the
  // recipient may have run the request, so repeating it could run it twice.
  if (callers_time && !(*finished).error().never_taken()) {
    table.remove(key, recipient_key_id, waiter.id);
    co_return std::unexpected(
        EdgeError::timed_out(fmt::format(fmt::runtime(OPAQUE_REQUEST_LEFT_IN_TIME), waited)));
  }
  // An empty result means that the transport had not reported back even 200 ms after the deadline.
  if (!finished || callers_time) {
    table.remove(key, recipient_key_id, waiter.id);
    co_return std::unexpected(
        EdgeError::timed_out(fmt::format(fmt::runtime(reached_before(*edge, recipient_key_id, transport_id)
                                                          ? OPAQUE_REQUEST_NOT_SENT_IN_TIME_AGAIN
                                                          : OPAQUE_REQUEST_NOT_SENT_IN_TIME),
                                         waited)));
  }
  // From here on the transport did report, and not with a time-out at the call's deadline: what is
  // left is an earlier failure, a refusal or a request that was taken.
  auto& sent = *finished;
  if (!sent) {
    table.remove(key, recipient_key_id, waiter.id);
    // The transport's own link time ended the send before the call's: the peer is not reachable
    // now, which a longer time-out of the call does not mend; the transport's time beside it.
    if (sent.error().kind() == TransportError::Kind::Timeout)
      co_return std::unexpected(EdgeError::unreachable(
          fmt::format("{} ({})",
                      reached_before(*edge, recipient_key_id, transport_id) ? OPAQUE_REQUEST_NOT_SENT_AGAIN
                                                                            : OPAQUE_REQUEST_NOT_SENT,
                      sent.error().message())));
    // Tested after the time-out kind, which has a text of its own. Both become unreachable errors,
    // which tells the caller that the request did not run.
    if (sent.error().never_taken())
      co_return std::unexpected(
          EdgeError::unreachable(fmt::format("{} ({})", OPAQUE_REQUEST_LOST, sent.error().message())));
    // Any other failure leaves open whether the recipient got the request, so the transport's
    // error is passed on as it is.
    co_return std::unexpected(EdgeError::transport(sent.error()));
  }
  if (sent->kind == TransportSendOutcome::Kind::Rejected) {
    // The peer refused the request: no answer will come, so waiting out the time-out is pointless.
    table.remove(key, recipient_key_id, waiter.id);
    co_return std::unexpected(EdgeError::refused_by_peer(sent->rejection_text(), sent->refusal));
  }
  // Recorded before the answer is awaited: the peer was reached, whatever its handler does
  // afterwards.
  edge->reachability().record_attempt(recipient_key_id, transport_id, attempt::Sent{});
  edge->metrics().inc_envelopes_sent(MessageType::OpaqueRequest);
  // Little or no time may be left here, since answer_bound lets the send finish up to 200 ms past
  // the deadline.
  auto [how, answer] = co_await waiter.receiver.receive_for(time_left(deadline));
  switch (how) {
    // Neither this case nor the closed one removes the waiter, as its sending end has already been
    // used or dropped. Only a wait that ran out leaves a live entry, which is removed after the
    // switch.
    case OneShotWait::Value:
      co_return std::move(*answer);
    case OneShotWait::Closed:
      co_return std::unexpected(EdgeError::config("opaque request correlation channel dropped"));
    case OneShotWait::TimedOut:
      break;
  }
  table.remove(key, recipient_key_id, waiter.id);
  co_return std::unexpected(EdgeError::timed_out(fmt::format(
      "{}: {}", OPAQUE_REQUEST_TIMED_OUT, fmt::format(fmt::runtime(OPAQUE_REQUEST_TAKEN), waited))));
}

namespace {

// Register, send ephemerally, wait: the shape both digest-keyed fetches share.
template <typename Key, typename Answer>
Awaitable<std::expected<Answer, EdgeError>> ask_and_wait(std::shared_ptr<Edge> edge,
                                                         PendingAnswers<Key, Answer>& table, Key key,
                                                         std::string peer, MessageType type, json::Value body,
                                                         std::chrono::milliseconds timeout,
                                                         std::string_view timeout_text,
                                                         std::string_view closed_text) {
  // The time-out bounds the send as well as the wait for the answer.
  const SteadyClock::time_point deadline = deadline_after(timeout);
  // The three ways to run out of time below share this text. It is a config error, not the
  // timed_out kind that send_opaque_request returns, so callers cannot tell the two functions'
  // time-outs by the same kind.
  const auto timed_out = [&] {
    return EdgeError::config(fmt::format("{} {}", timeout_text, text::debug_duration(duration_of(timeout))));
  };
  // Registered before the send for the same reason as in send_opaque_request: a quick answer must
  // find its waiter.
  auto waiter = table.register_waiter(key, peer);
  // No scope is given, so the recipient check inside lets every peer through. The edge is copied
  // and not moved, which keeps it alive in this coroutine while the table is still needed.
  auto finished = co_await finish_by(
      send_ephemeral(edge, peer, type, std::move(body), std::nullopt, deadline), answer_bound(deadline));
  if (!finished) {
    table.remove(key, peer, waiter.id);
    co_return std::unexpected(timed_out());
  }
  auto& sent = *finished;
  if (!sent) {
    table.remove(key, peer, waiter.id);
    // The transport ended its send by the call's deadline: the call's own time-out.
    const auto* inner = std::get_if<TransportError>(&sent.error().inner());
    // Both tests are needed. A transport that gives up on its link after 5 s of a 30 s call keeps
    // its own error, and so does a failure of another kind that happens to arrive after the
    // deadline. The pointer is null when the error did not come from a transport.
    if (time_left(deadline).count() == 0 && inner != nullptr &&
        inner->kind() == TransportError::Kind::Timeout)
      co_return std::unexpected(timed_out());
    co_return std::unexpected(sent.error());
  }
  auto [how, answer] = co_await waiter.receiver.receive_for(time_left(deadline));
  switch (how) {
    case OneShotWait::Value:
      co_return std::move(*answer);
    case OneShotWait::Closed:
      co_return std::unexpected(EdgeError::config(std::string(closed_text)));
    case OneShotWait::TimedOut:
      break;
  }
  // Removed so that an answer arriving later finds no waiter of a call that has already returned.
  table.remove(key, peer, waiter.id);
  co_return std::unexpected(timed_out());
}

}  // namespace

Awaitable<std::expected<ContentFetchAnswer, EdgeError>> fetch_content(std::shared_ptr<Edge> edge,
                                                                      std::string peer_key_id,
                                                                      wire::Digest32 sha256,
                                                                      std::chrono::milliseconds timeout) {
  PendingContentFetches& table = edge->pending_content_fetches();
  // The waiter's key is the digest of the content asked for, not that of the request's body as
  // with opaque requests. The peer is part of the registration, so the same content can be asked
  // of two peers at once.
  co_return co_await ask_and_wait<wire::Digest32, ContentFetchAnswer>(
      edge, table, sha256, std::move(peer_key_id), MessageType::ContentFetch,
      json::to_value(wire::ContentFetch{sha256, std::nullopt}), timeout, "fetch_content timeout after",
      "fetch_content waiter closed before response arrived");
}

Awaitable<std::expected<BlobChunkAnswer, EdgeError>> fetch_blob_chunk(std::shared_ptr<Edge> edge,
                                                                      std::string holder_key_id,
                                                                      wire::Digest32 blob_sha256,
                                                                      wire::Digest32 chunk_sha256,
                                                                      std::chrono::milliseconds timeout) {
  PendingBlobChunkFetches& table = edge->blob_chunk_fetch_pending();
  // Both digests form the key, so the same chunk asked for as part of two different blobs has two
  // separate waiters.
  co_return co_await ask_and_wait<ChunkFetchKey, BlobChunkAnswer>(
      edge, table, ChunkFetchKey{blob_sha256, chunk_sha256}, std::move(holder_key_id),
      MessageType::BlobChunkFetch,
      json::to_value(wire::BlobChunkFetch{blob_sha256, chunk_sha256, std::nullopt}), timeout,
      "fetch_blob_chunk timeout after", "fetch_blob_chunk channel closed before response");
}

// --- durable send -------------------------------------------------------------------------------

std::expected<DurableReceipt, EdgeError> send_durable(const Edge& edge, std::string_view recipient_key_id,
                                                      MessageType type, const json::Value& body,
                                                      const DurableSendOptions& options) {
  // A durable send talks to no transport: it seals the envelope and stores it as a queue row.
  // Success means that the row is stored, not that the peer has it; await_ack watches for that by
  // the returned queue id.
  MORVA_TRY(check_recipient_cohort_scope(edge, recipient_key_id, options.scope));
  auto sealed = seal_envelope(edge, type, recipient_key_id, body, options.scope, options.in_reply_to);
  MORVA_TRY(sealed);
  persist::records::queue_op::EnqueueOutbound row;
  row.sender_key_id = edge.signer_key_id();
  row.destination_key_id = std::string(recipient_key_id);
  row.message_type = std::string(wire::wire_name(type));
  row.edge_schema_version = std::string(QUEUE_ROW_SCHEMA_VERSION);
  // Held to the largest 32-bit value before narrowing, so a size above 2147483647 is stored as
  // that number and does not turn negative. It has to be read before the next statement moves the
  // bytes away.
  row.body_size_bytes = static_cast<std::int32_t>(
      std::min<std::size_t>(sealed->bytes.size(), std::numeric_limits<std::int32_t>::max()));
  row.envelope_bytes = std::move(sealed->bytes);
  row.body_sha256 = sealed->body_sha256;
  row.requires_ack = options.requires_ack;
  row.ack_timeout_seconds = options.ack_timeout_seconds;
  row.max_attempts = 10;
  row.ttl_seconds = DURABLE_ROW_TTL_SECS;
  // The first attempt is due at once; a later time here would hold the row back.
  row.initial_next_attempt_after = Timestamp::now();
  auto queued = edge.outbound_queue().enqueue_outbound(row);
  if (!queued) return std::unexpected(EdgeError::persist("enqueue_outbound: " + queued.error().text()));
  // Advanced only after the row is stored, so that whoever follows this counter finds the row when
  // looking.
  edge.outbound_rows_added()->advance();
  // Kept as the answer a resend of that message gets again.
  if (options.in_reply_to) {
    // A failure here is logged and not returned: the row is already queued, and a caller that saw
    // an error might send the same answer a second time.
    if (auto kept = edge.durable_intake().answered(recipient_key_id, *options.in_reply_to, *queued); !kept)
      log::log_event(EDGE_LOG_TARGET, log::LogLevel::Warn, "durable answer row not remembered",
                     {{"queue_id", *queued}, {"error", kept.error().text()}});
  }

  edge.metrics().inc_envelopes_sent(type);
  edge.metrics().inc_durable_queue_depth(DeliveryClass::Durable);
  // Read after the increase, so the published depth includes the row just added.
  const auto depth = static_cast<double>(edge.metrics().durable_queue_depth(DeliveryClass::Durable));
  edge.events().publish(
      EdgeEvents::Category::Resource,
      resource_pressure_event("durable_queue_depth", "count", SEVERITY_INFO, depth, "durable enqueue"));
  return DurableReceipt{std::move(*queued), sealed->body_sha256};
}

std::expected<DurableReceipt, EdgeError> send_opaque_event(const Edge& edge,
                                                           std::string_view recipient_key_id,
                                                           std::uint32_t kind, Bytes payload) {
  // Leaves the send options at their defaults, so callers that need a scope, an acknowledgement or
  // a reply link use send_durable directly.
  return send_durable(edge, recipient_key_id, MessageType::OpaqueEvent,
                      json::to_value(wire::OpaqueEvent{kind, std::move(payload)}));
}

// Translates a stored row without changing it. Where a row lacks the time its status calls for,
// now stands in, so reading such a row twice can give two different times.
DurableOutcome durable_outcome_of(const persist::records::OutboundQueueRow& row, Timestamp now) {
  using persist::records::OutboundStatus;
  switch (row.status) {
    case OutboundStatus::Pending:
      // A negative count is raised to 0 before the cast, since -1 would otherwise read as
      // 4294967295 attempts.
      return durable_outcome::Pending{
          row.next_attempt_after, static_cast<std::uint32_t>(std::max<std::int32_t>(row.attempt_count, 0))};
    case OutboundStatus::Sending:
      return durable_outcome::Sending{};
    case OutboundStatus::AwaitingAck:
      return durable_outcome::AwaitingAck{row.transport_delivered_at.value_or(now)};
    case OutboundStatus::Delivered:
      return durable_outcome::Delivered{row.delivered_at.value_or(now)};
    case OutboundStatus::Abandoned:
      return durable_outcome::Abandoned{row.last_error_class, row.abandoned_at.value_or(now),
                                        row.abandoned_reason};
  }
  // Reached only by a status value outside the enumerators above; it is reported as still under
  // way rather than as delivered or abandoned.
  return durable_outcome::Sending{};
}

// Polls the queue on the calling thread and sleeps between reads, so it must not run on a thread
// that drives coroutines. Only a delivered row ends the wait early with true; a row that is absent
// or has any other status, abandoned included, is read again until the deadline and then gives
// false.
std::expected<bool, EdgeError> await_ack(EdgeOutboundQueue& queue, std::string_view queue_id,
                                         std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // The milliseconds the clock can still count from start. The time-out is compared with this
  // while still unsigned, because adding a huge value such as the largest 64-bit number would
  // overflow the clock.
  const auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count());
  // A deadline past the clock's range is no deadline.
  const Clock::time_point deadline =
      timeout_ms >= max_ms ? Clock::time_point::max()
                           : start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  for (;;) {
    auto row = queue.outbound_status(queue_id);
    if (!row) return std::unexpected(EdgeError::persist("outbound_status: " + row.error().text()));
    if (*row &&
        std::holds_alternative<durable_outcome::Delivered>(durable_outcome_of(**row, Timestamp::now())))
      return true;
    // Tested after the read, so a time-out of 0 still gets one look at the row. The sleep is not
    // cut short at the deadline: the call may return up to one interval late, but reads the row
    // once more before it gives up.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(AWAIT_ACK_POLL_INTERVAL);
  }
}

// --- directory reads ----------------------------------------------------------------------------

std::expected<std::vector<persist::records::TransportDestination>, EdgeError> list_transport_destinations_for(
    const Edge& edge, std::string_view occurrence_key_id) {
  // The same empty list as for a peer without destinations, so a caller cannot tell from it that
  // the edge has no directory.
  if (!edge.directory()) return std::vector<persist::records::TransportDestination>{};
  auto listed = edge.directory()->list_transport_destinations_for(occurrence_key_id);
  if (!listed)
    return std::unexpected(
        EdgeError::persist("list_transport_destinations_for: " + listed.error().message()));
  return std::move(*listed);
}

// There are three results to tell apart: keys, an empty optional when there is no directory or it
// has no keys for this id, and an error when the lookup fails or a stored key does not decode. A
// caller must not take the error for a peer without keys.
std::expected<std::optional<KexPublicKeys>, EdgeError> resolve_peer_kex_pubkeys(
    const Edge& edge, std::string_view occurrence_key_id) {
  if (!edge.directory()) return std::optional<KexPublicKeys>{};
  auto keys = edge.directory()->resolve_encryption_keys(occurrence_key_id);
  if (!keys) return std::unexpected(EdgeError::persist("resolve_encryption_keys: " + keys.error().message()));
  if (!*keys) return std::optional<KexPublicKeys>{};
  auto x25519 = base64_decode((*keys)->x25519_base64);
  if (!x25519) {
    return std::unexpected(
        EdgeError::persist(fmt::format("resolve_peer_kex_pubkeys({}): x25519 base64 decode: {}",
                                       occurrence_key_id, x25519.error().message())));
  }
  // The length must be settled before the copy below, which writes as many bytes as were decoded
  // into a destination that does not grow.
  if (x25519->size() != 32) {
    return std::unexpected(
        EdgeError::persist(fmt::format("resolve_peer_kex_pubkeys({}): x25519 wrong length ({}; expected 32)",
                                       occurrence_key_id, x25519->size())));
  }
  auto ml_kem = base64_decode((*keys)->ml_kem_768_base64);
  if (!ml_kem) {
    return std::unexpected(
        EdgeError::persist(fmt::format("resolve_peer_kex_pubkeys({}): ml-kem-768 base64 decode: {}",
                                       occurrence_key_id, ml_kem.error().message())));
  }
  KexPublicKeys result;
  std::copy(x25519->begin(), x25519->end(), result.x25519.begin());
  result.ml_kem_768 = std::move(*ml_kem);
  return std::optional<KexPublicKeys>{std::move(result)};
}

}  // namespace morva::edge
