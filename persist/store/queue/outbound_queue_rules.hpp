// What both queue backends decide the same way: argument checks made before any SQL, the span
// arithmetic (seconds to instants, never past the time type), the expiry and acknowledgement
// tests, and the texts of refused transitions.
//
// Invariants: every check is pure and reads no clock; an out-of-range span is an InvalidArgument,
// never an overflow.
// Not here: statements (outbound_queue_sqlite.cpp, outbound_queue_postgres.cpp).
#pragma once

#include "persist/store/queue/outbound_queue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store::queue_rules {

[[nodiscard]] records::OutboundQueueError invalid_argument(std::string text);
[[nodiscard]] records::OutboundQueueError invalid_transition(std::string text);
// Backend "{step}: {detail}".
[[nodiscard]] records::OutboundQueueError backend(std::string_view step, std::string_view detail);
// The text of a stored row that does not decode: "edge_outbound_queue row {queue_id} does not read:
// {decoder's text}" (undecodable_row; the decoder's text names the column).
[[nodiscard]] std::string damaged_row(const std::optional<std::string>& queue_id, std::string_view why);

// The enqueue checks, in order: budgets, body size, acknowledgement time-out, then the spans.
[[nodiscard]] QueueResult<void> check_enqueue(const records::queue_op::EnqueueOutbound& row);
// A claim's batch size (not negative) and its end (now + seconds, representable).
[[nodiscard]] QueueResult<Timestamp> check_claim(std::int64_t batch_size, std::int64_t claim_duration_seconds,
                                                 Timestamp now);
[[nodiscard]] QueueResult<void> check_limit(std::int64_t limit);
// The durable-message memory's retention and per-sender limit (both at least 1); the instant
// before which taken messages are forgotten.
[[nodiscard]] QueueResult<Timestamp> check_intake(std::int64_t retention_seconds,
                                                  std::int64_t per_sender_limit, Timestamp now);
// Whether a sender's message numbered `seq` (numbers start at 1) leaves any of its earlier ones
// beyond the per-sender bound: until then the look for a waiting one there and the trim of those
// there find nothing, and are not run.
[[nodiscard]] constexpr bool past_intake_bound(std::int64_t seq, std::int64_t per_sender_limit) {
  return seq > per_sender_limit;
}

// A message's memory as stored (its answer, whether its event still waits, whether it was taken
// before the retention's cut-off): a repeat while within the retention or its event waits; past
// both it is forgotten, and a take records the message anew.
struct FoundIntake {
  std::optional<DurableTake> repeat;
  bool forgotten = false;
};
[[nodiscard]] FoundIntake found_intake(std::optional<std::string> answer_queue_id, bool waiting,
                                       bool expired);

// A replay horizon as stored, in nanoseconds since the epoch (a leap second counts into the next
// second, so never below `at`); InvalidArgument outside the column's span (years 1677 to 2262).
[[nodiscard]] QueueResult<std::int64_t> horizon_nanos(Timestamp at);

// One life of a receiver (one start of its verifier): the span of sent_at, in nanoseconds, of what
// it took from one sender.
struct LifeSpan {
  std::string life_id;
  std::int64_t low_ns = 0;
  std::int64_t high_ns = 0;
  friend bool operator==(const LifeSpan&, const LifeSpan&) = default;
};
// What keeps at most `keep` of `spans` (the lives of one receiver and sender): each step joins
// the two neighbours in time with the least between them into the hull of both, which refuses
// everything either did and the least besides. `changed` holds the spans to write again,
// `dropped` the ids to delete.
struct JoinedLives {
  std::vector<LifeSpan> changed;
  std::vector<std::string> dropped;
};
[[nodiscard]] JoinedLives join_lives(std::vector<LifeSpan> spans, std::size_t keep);

// `t` plus `seconds` (either sign), or none past the span limit or the time type.
[[nodiscard]] std::optional<Timestamp> add_seconds(Timestamp t, std::int64_t seconds);
// Strictly more than `seconds` have passed from `since` to `now`; equality has not. A span past
// the limit never passes; a negative one always has.
[[nodiscard]] bool more_than_passed(Timestamp since, std::int64_t seconds, Timestamp now);

// The reason a transport failure or an acknowledgement time-out abandons a row, or none to retry.
[[nodiscard]] std::optional<records::AbandonReason> abandon_reason(std::int32_t attempt_count,
                                                                   std::int32_t max_attempts,
                                                                   bool ttl_passed);

// "queue_id {} not in 'sending'" and its siblings.
[[nodiscard]] std::string not_in(std::string_view queue_id, std::string_view status);
[[nodiscard]] std::string held_by_another_claim(std::string_view queue_id);
[[nodiscard]] std::string ack_from_another_key(std::string_view queue_id);

// What a guarded write that changed nothing found on the row, to choose the refusal's text.
struct RowGuard {
  records::OutboundStatus status = records::OutboundStatus::Pending;
  std::optional<std::string> claimed_by;
  std::string destination_key_id;
};
// The refusal of a transport report on a row in `found` (none: no such row).
[[nodiscard]] records::OutboundQueueError refused_transport_report(std::string_view queue_id,
                                                                   const std::optional<RowGuard>& found);
[[nodiscard]] records::OutboundQueueError refused_ack(std::string_view queue_id,
                                                      const std::optional<RowGuard>& found);

// What a row that does not decode does: fail the operation, naming the row (every read and
// write), or, for the claim's look at a due row before it takes it, leave only itself out with the
// skip report.
enum class DamagedRow : bool { fails, is_skipped };

inline constexpr std::string_view ACK_TIMEOUT_CLASS = "ack_timeout";
inline constexpr std::string_view ACK_TIMEOUT_DETAIL = "no ACK before ack_timeout_seconds expired";
inline constexpr std::string_view TABLE = "edge_outbound_queue";

}  // namespace morva::persist::store::queue_rules
