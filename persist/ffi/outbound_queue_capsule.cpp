// The outbound-queue capsule's table and tasks: the op read once in build_op, the queue
// operation run when the task runs, its result or its error's display text answered as JSON.
//
// The reporter's identity is a declared member of the reporting ops, read by the one op reader.
#include "persist/ffi/outbound_queue_capsule.hpp"

#include "base/json/json.hpp"
#include "persist/ffi/capsule_replies.hpp"

#include <limits>
#include <utility>

namespace morva::persist::ffi {

namespace {

namespace qop = records::queue_op;
namespace qres = records::queue_result;
using QueueRef = std::shared_ptr<store::OutboundQueue>;

using QueueOpReading = std::expected<records::OutboundQueueOp, json::ReadError>;

// Returns the read error as a value instead of answering it here, so a bad op can still become a
// task and be reported through the callback.
QueueOpReading read_queue_op(ByteView text) { return records::outbound_queue_op_from_slice(text); }

// Parse errors, queue errors and faults are all answered through this one Err form, so a caller
// has a single failure shape to handle.
records::OutboundQueueOpResult queue_err(std::string message) { return qres::Err{std::move(message)}; }

// Turns a queue call's result into an answer: an error becomes Err with its display text, a value
// goes through `make`. For T = void there is no value to hand over, so `make` is called without
// arguments; `unit` relies on that.
template <class T, class Make>
records::OutboundQueueOpResult queue_answer(store::QueueResult<T> result, Make make) {
  if (!result) return queue_err(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return make();
  } else {
    return make(std::move(*result));
  }
}

// Picks the queue call from the op's type and wraps what comes back. A failed reading returns
// before the queue is touched, which also makes the later `*read` valid.
records::OutboundQueueOpResult run_queue_op(store::OutboundQueue& queue, const QueueOpReading& read) {
  if (!read) return queue_err("outbound op parse failure: " + read.error().text());
  auto unit = [] { return records::OutboundQueueOpResult(qres::Unit{}); };
  auto rows = [](std::vector<records::OutboundQueueRow> r) {
    return records::OutboundQueueOpResult(qres::Rows{std::move(r)});
  };
  auto maybe_row = [](std::optional<records::OutboundQueueRow> r) {
    return records::OutboundQueueOpResult(qres::MaybeRowDetailed{std::move(r)});
  };
  auto count = [](std::int64_t n) { return records::OutboundQueueOpResult(qres::Count{n}); };
  // The cast hands std::visit the op's underlying variant rather than the op type wrapped around
  // it.
  return std::visit(
      [&](const auto& op) -> records::OutboundQueueOpResult {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, qop::EnqueueOutbound>) {
          return queue_answer(queue.enqueue_outbound(op), [](std::string id) {
            return records::OutboundQueueOpResult(qres::Enqueued{std::move(id)});
          });
        } else if constexpr (std::is_same_v<Op, qop::ClaimPendingOutbound>) {
          return queue_answer(
              queue.claim_pending_outbound(op.batch_size, op.claim_duration_seconds, op.claimed_by), rows);
        } else if constexpr (std::is_same_v<Op, qop::MarkTransportDelivered>) {
          return queue_answer(queue.mark_transport_delivered(op.queue_id, op.claimed_by, op.transport), unit);
        } else if constexpr (std::is_same_v<Op, qop::MarkTransportFailed>) {
          // The queue takes `claimed_by` second although the op declares it last. The neighbouring
          // arguments are text too, so a swapped pair would still compile; keep the order by name.
          return queue_answer(
              queue.mark_transport_failed(op.queue_id, op.claimed_by, op.error_class, op.error_detail,
                                          op.transport, op.next_attempt_after),
              [](records::FailureOutcome o) { return records::OutboundQueueOpResult(qres::Failure{o}); });
        } else if constexpr (std::is_same_v<Op, qop::MarkReplayResolved>) {
          return queue_answer(queue.mark_replay_resolved(op.queue_id, op.responder_key_id), unit);
        } else if constexpr (std::is_same_v<Op, qop::MatchAckToOutbound>) {
          return queue_answer(queue.match_ack_to_outbound(op.in_reply_to_sha256, op.ack_sender_key_id),
                              maybe_row);
        } else if constexpr (std::is_same_v<Op, qop::MarkAckReceived>) {
          return queue_answer(
              queue.mark_ack_received(op.queue_id, op.ack_sender_key_id, op.ack_envelope_bytes), unit);
        } else if constexpr (std::is_same_v<Op, qop::SweepAckTimeouts>) {
          return queue_answer(queue.sweep_ack_timeouts(), count);
        } else if constexpr (std::is_same_v<Op, qop::SweepTtlExpired>) {
          return queue_answer(queue.sweep_ttl_expired(), count);
        } else if constexpr (std::is_same_v<Op, qop::SweepExpiredClaims>) {
          return queue_answer(queue.sweep_expired_claims(), count);
        } else if constexpr (std::is_same_v<Op, qop::OutboundStatusOf>) {
          return queue_answer(queue.outbound_status(op.queue_id), maybe_row);
        } else if constexpr (std::is_same_v<Op, qop::ListOutbound>) {
          // The op's limit is unsigned but the queue takes a signed one. 9223372036854775808 is
          // one above the signed maximum and would turn negative in the cast below, so it is
          // answered as an invalid argument without calling the queue.
          if (op.limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return queue_err(records::OutboundQueueError(records::OutboundQueueError::Kind::InvalidArgument,
                                                         "limit out of range: " + std::to_string(op.limit))
                                 .message());
          return queue_answer(queue.list_outbound(op.filter, static_cast<std::int64_t>(op.limit)), rows);
        } else if constexpr (std::is_same_v<Op, qop::CancelOutbound>) {
          return queue_answer(queue.cancel_outbound(op.queue_id), unit);
        } else {
          // Stops the build when a new op type has no branch above; without it that op would fall
          // through into a replay.
          static_assert(std::is_same_v<Op, qop::ReplayAbandoned>);
          return queue_answer(queue.replay_abandoned(op.queue_id), unit);
        }
      },
      static_cast<const records::OutboundQueueOp::variant&>(*read));
}

// A queue that throws instead of returning its error.
std::string queue_fault(std::string_view what) {
  // The wording differs from "outbound op parse failure", so a caller can tell a throw while
  // running from an op that did not read.
  return to_json(queue_err("outbound op failed: " + std::string(what)));
}

// The op is read here, during the call, and the task captures the reading rather than the caller's
// pointer. An unreadable op still yields a task, whose answer is the parse failure.
TaskOpaque* queue_build_op(void* data, const std::uint8_t* op, std::size_t length, OpReplyCallback callback,
                           void* context) noexcept {
  // Copies the shared pointer, so the task keeps the queue alive even if the handle is released
  // before the task runs.
  QueueRef queue = *static_cast<const QueueRef*>(data);
  QueueOpReading read = read_queue_op(ByteView(op, length));
  return make_op_task(
      [queue = std::move(queue), read = std::move(read)] { return to_json(run_queue_op(*queue, read)); },
      &queue_fault, callback, context);
}

// Deletes the heap-held shared pointer made in new_outbound_queue_ops_handle, giving up the
// handle's one reference. Tasks already built keep theirs.
void queue_drop(void* data) noexcept { std::unique_ptr<QueueRef> reference(static_cast<QueueRef*>(data)); }

constexpr OpCapsuleTable QUEUE_TABLE{OUTBOUND_QUEUE_ABI_VERSION, 0, &queue_build_op, &queue_drop};

}  // namespace

// The C table passes only a `void*`, so the shared pointer itself is put on the heap. release()
// hands it to the handle, and queue_drop takes it back as the same type.
OpCapsuleHandle* new_outbound_queue_ops_handle(std::shared_ptr<store::OutboundQueue> queue) noexcept {
  auto reference = std::make_unique<QueueRef>(std::move(queue));
  return new_op_capsule_handle(reference.release(), &QUEUE_TABLE);
}

// Returns the very object whose address the handles carry, so a handle can be recognised by
// comparing pointers.
const OpCapsuleTable& outbound_queue_ops_table() { return QUEUE_TABLE; }

}  // namespace morva::persist::ffi
