// `EdgeTransport`: the one interface through which the edge core moves envelope bytes. A send
// path hands signed envelope bytes to `send`; `listen` feeds every envelope the transport
// receives into the edge's inbound channel until the transport stops.
//
// The inbound channel is bounded (1024 records by default) and has many senders and one
// receiver: a sender waits for room while it is full, and the receiver sees the end of the
// channel only after every sender is gone and every queued record was taken.
// Thread safety: a transport is shared between tasks; `send` may run concurrently from several
// send paths while `listen` runs. Senders are copied freely; the receiver belongs to one task.
// Not here: how a transport reaches a peer (the transports themselves).
#pragma once

#include "base/bytes.hpp"
#include "base/large_blocks.hpp"
#include "base/time.hpp"
#include "edge/async_support.hpp"
#include "edge/edge_error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace morva::edge {

// What a transport's send completed with.
struct TransportSendOutcome {
  enum class Kind : std::uint8_t { Delivered, Rejected, Queued };
  Kind kind = Kind::Delivered;
  std::uint32_t code = 0;  // Rejected only
  std::string reason;      // Rejected only
  // Rejected only: the receiver's refusal token as this edge knows it (known_refusal_token);
  // GENERIC_REFUSAL_TOKEN for a refusal of the envelope (a 4xx code other than 408 and 429) that
  // names none, since sending the same bytes again meets the same verdict; empty otherwise.
  std::string refusal;

  static TransportSendOutcome delivered() { return {}; }
  static TransportSendOutcome rejected(std::uint32_t code, std::string reason,
                                       std::string_view refusal = {}) {
    if (refusal.empty() && code >= 400 && code < 500 && code != 408 && code != 429)
      refusal = GENERIC_REFUSAL_TOKEN;
    return {Kind::Rejected, code, std::move(reason),
            refusal.empty() ? std::string() : std::string(known_refusal_token(refusal))};
  }
  // The mesh transport's store-and-forward took the envelope.
  static TransportSendOutcome queued() { return {Kind::Queued, 0, {}, {}}; }
  // Rejected only, as the sender reads it: "reject {refusal}: {reason}" when the receiver named its
  // refusal ("reject unknown_key: ..."), "reject {code}: {reason}" for an answer that names none.
  [[nodiscard]] std::string rejection_text() const;
  friend bool operator==(const TransportSendOutcome&, const TransportSendOutcome&) = default;
};

// What the receiving edge made of one envelope: taken (every stage of its pipeline took it) or
// refused, with the refusal's class token ("replay_detected", "trust_short_circuited", ...) and
// what its sender is told (inbound_refusal_reason: the token, which key, what to do).
struct InboundVerdict {
  bool taken = false;
  std::string refusal;
  std::string reason;
  static InboundVerdict taken_now() { return {true, {}, {}}; }
  static InboundVerdict refused(std::string_view token, std::string_view key_id = {},
                                std::string_view detail = {}) {
    return {false, std::string(token), inbound_refusal_reason(token, key_id, detail)};
  }
};

// A received envelope's bytes: a transport's Bytes, or a body buffer handed on as it was read
// (a large body is then not copied, and its block stays out of malloc).
class EnvelopeBytes {
 public:
  EnvelopeBytes() = default;
  explicit(false) EnvelopeBytes(Bytes bytes) : held_(std::move(bytes)) {}
  explicit EnvelopeBytes(LargeText text) : held_(std::move(text)) {}

  [[nodiscard]] ByteView view() const {
    if (const auto* text = std::get_if<LargeText>(&held_))
      return {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
    return std::get<Bytes>(held_);
  }
  explicit(false) operator ByteView() const { return view(); }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  friend bool operator==(const EnvelopeBytes& a, ByteView b) { return std::ranges::equal(a.view(), b); }
  // As Bytes: moved out when held as Bytes, else copied.
  [[nodiscard]] Bytes into_bytes() && {
    if (auto* bytes = std::get_if<Bytes>(&held_)) return std::move(*bytes);
    const ByteView v = view();
    return {v.begin(), v.end()};
  }

 private:
  std::variant<Bytes, LargeText> held_;
};

struct CheckedAhead;  // edge/verify.hpp

// One received envelope as a transport hands it in; moved, never shared.
struct InboundEnvelope {
  EnvelopeBytes bytes;                   // exactly as received, not yet parsed
  std::optional<std::string> peer_text;  // transport context; the pipeline does not read it
  std::string transport_id;              // the receiving transport's id ("mesh", "http", ...)
  Timestamp received_at;
  // Set by a transport that answers its sender only once the envelope is judged (on a channel
  // that judges); dropped unreported, the envelope counts as not taken.
  std::optional<OneShotSender<InboundVerdict>> verdict = std::nullopt;
  // Told the first report too, on the reporting thread, before `verdict` carries it: for a
  // transport that answers at once instead of waking a task of its own to do it.
  std::function<void(const InboundVerdict&)> on_judged = nullptr;
  // What the transport keeps charged for the envelope (its part of a buffer budget), given back
  // once the envelope itself is gone, judged or not.
  std::shared_ptr<const void> keeps = nullptr;
  // Charges `n` more bytes to the same budget for as long as the handle it returns lives (what
  // judging the envelope holds beside its bytes); null when the budget has no room for them.
  // Unset: the transport keeps no budget.
  std::function<std::shared_ptr<const void>(std::size_t)> charge_more = nullptr;
  // Set by the inbound loop: what verification checked of the envelope ahead of its turn, which
  // the turn then only admits. Transports leave it unset.
  std::shared_ptr<CheckedAhead> ahead = nullptr;

  // Reports the verdict; only the first report counts.
  void judge(InboundVerdict v) {
    if (on_judged) {
      on_judged(v);
      on_judged = nullptr;
    }
    if (!verdict) return;
    verdict->send(std::move(v));
    verdict.reset();
  }
};

inline constexpr std::size_t INBOUND_CHANNEL_CAPACITY = 1024;

// How long the HTTPS server holds a request for its envelope's verdict; past it the request is
// answered "retry later", and an envelope the edge takes later reaches it as a repeat of the
// sender's resend. The mesh sets no such time: its sender's resource time-out bounds the wait.
inline constexpr std::chrono::milliseconds INBOUND_VERDICT_WAIT{20'000};

// Whether a channel's receiver judges the envelopes it takes (the edge's inbound loop does) or
// only takes them.
enum class InboundJudging : std::uint8_t { None, Reported };

namespace detail {
struct InboundChannelState;
}

// A sending half of the inbound channel. The channel ends when the last sending half is gone.
class InboundSender {
 public:
  // Waits for room; false when the receiver is gone (the record is dropped).
  Awaitable<bool> send(InboundEnvelope envelope);
  enum class Offered : std::uint8_t { Queued, Full, Closed };
  // Queues at once when there is room, without a coroutine of its own. Full: `envelope` is left
  // as it was, for `send`; Closed: dropped, as by `send`.
  Offered try_send(InboundEnvelope& envelope) const;
  // Whether the receiver reports a verdict on every envelope that carries a verdict sender.
  [[nodiscard]] bool judges() const;

 private:
  friend std::pair<InboundSender, class InboundReceiver> make_inbound_channel(asio::any_io_executor,
                                                                              std::size_t, InboundJudging);
  struct Token;
  explicit InboundSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;  // shared by every copy; its end closes the sending side
};

// How a consumer takes records on its senders' threads instead of waiting for them
// (`InboundReceiver::take_in_place`).
struct InboundTaking {
  // Whether another record may leave the channel now. Asked under the channel's lock before
  // each one: cheap, and takes no lock of its own.
  std::function<bool()> has_room;
  // Each record, in the channel's order, on the thread that drains it; what the consumer does not
  // move out of it is dropped once it returns. Quick: work of any length goes to a task of its
  // own, so the thread goes back to its own connections.
  std::function<void(InboundEnvelope&&)> take;
  // Once, when every sender is gone and nothing is left queued.
  std::function<void()> closed;
};

class InboundReceiver {
 public:
  InboundReceiver(InboundReceiver&&) noexcept = default;
  InboundReceiver& operator=(InboundReceiver&&) noexcept = default;
  InboundReceiver(const InboundReceiver&) = delete;
  InboundReceiver& operator=(const InboundReceiver&) = delete;
  ~InboundReceiver();

  // The next record; none once every sender is gone and the queue is drained.
  Awaitable<std::optional<InboundEnvelope>> receive();
  // The next record if one is queued now.
  [[nodiscard]] std::optional<InboundEnvelope> try_receive();

  // From now on no receiver is woken: a sender that queues a record while no other thread drains
  // the channel takes the queued records out itself, oldest first, and hands each to `taking`,
  // until the queue is empty or `has_room` says no. What is queued already is taken here. Once
  // at most; `receive` and `try_receive` are not used after it.
  void take_in_place(InboundTaking taking);
  // The consumer has room again: drains on the calling thread unless another thread drains.
  // Callable from any thread, also from a handle's copy held after the receiver is gone.
  [[nodiscard]] std::function<void()> resumer() const;

 private:
  friend std::pair<InboundSender, InboundReceiver> make_inbound_channel(asio::any_io_executor, std::size_t,
                                                                        InboundJudging);
  explicit InboundReceiver(std::shared_ptr<detail::InboundChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::InboundChannelState> state_;
};

// A fresh channel; `capacity` 0 is taken as 1. Waits run on `executor`'s context.
[[nodiscard]] std::pair<InboundSender, InboundReceiver> make_inbound_channel(
    asio::any_io_executor executor, std::size_t capacity = INBOUND_CHANNEL_CAPACITY,
    InboundJudging judging = InboundJudging::None);

class EdgeTransport {
 public:
  virtual ~EdgeTransport() = default;

  // The stable id ("mesh", "http"): the key of the per-transport metrics and the reachability
  // medium. Constant for the transport's life.
  [[nodiscard]] virtual std::string_view id() const = 0;

  // Delivers one signed envelope, sent exactly as given, to the agent owning
  // `destination_key_id`.
  virtual Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination_key_id,
                                                                              Bytes envelope) = 0;

  // The same for a caller that stops waiting at `deadline` (a request's time-out): a transport
  // whose send can outlast it ends the send by then (a time-out, its link closed) instead of
  // carrying on for nobody. By default the transport's own times bound it, as `send` does.
  virtual Awaitable<std::expected<TransportSendOutcome, TransportError>> send_by(
      std::string destination_key_id, Bytes envelope, SteadyClock::time_point /*deadline*/) {
    return send(std::move(destination_key_id), std::move(envelope));
  }

  // Whether a send to `destination_key_id` could leave now (a route or a holding place for it is
  // known). A durable row for a destination not known yet waits without spending an attempt.
  [[nodiscard]] virtual bool knows_destination(std::string_view) const { return true; }

  // `listener` hears, from any thread, of each destination key id the transport hears from again
  // while a send to it may be out on a path it no longer answers on (an announce, a link from it,
  // a reconnect), told before those sends end; until the returned handle is dropped. A transport
  // that tells nobody returns no handle.
  [[nodiscard]] virtual std::shared_ptr<void> on_heard_again(
      std::function<void(const std::string&)> /*listener*/) {
    return nullptr;
  }

  // Runs for the transport's life, pushing one record per received envelope; returns only when
  // the transport stops (success) or fails.
  virtual Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) = 0;

  // Stops taking connections from peers: once it returns, the transport's listening sockets are
  // closed and its open connections are being closed; `listen` then ends. Idempotent; blocks for
  // a bounded time, so never call it on the transport's own runtime threads.
  virtual void stop_listening() {}
};

}  // namespace morva::edge
