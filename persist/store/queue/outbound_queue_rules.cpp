// The checks, the span arithmetic and the refusal texts. A span past MAX_QUEUE_SPAN_SECONDS is
// refused at enqueue, since a sweep could never turn it into an instant to test.
#include "persist/store/queue/outbound_queue_rules.hpp"

#include "persist/store/skipped_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

namespace morva::persist::store::queue_rules {

using records::OutboundQueueError;

OutboundQueueError invalid_argument(std::string text) {
  return {OutboundQueueError::Kind::InvalidArgument, std::move(text)};
}

OutboundQueueError invalid_transition(std::string text) {
  return {OutboundQueueError::Kind::InvalidStateTransition, std::move(text)};
}

OutboundQueueError backend(std::string_view step, std::string_view detail) {
  return {OutboundQueueError::Kind::Backend, fmt::format("{}: {}", step, detail)};
}

std::string damaged_row(const std::optional<std::string>& queue_id, std::string_view why) {
  return undecodable_row(TABLE, queue_id ? *queue_id : std::string("(queue_id unreadable)"), why);
}

namespace {

QueueResult<void> check_span(std::string_view name, std::int64_t seconds) {
  // The limit itself passes at both ends and one second beyond it is refused. add_seconds uses the
  // same test, so a span accepted here can later fail only where the instant itself leaves the
  // time type.
  if (seconds > MAX_QUEUE_SPAN_SECONDS || seconds < -MAX_QUEUE_SPAN_SECONDS)
    return std::unexpected(invalid_argument(fmt::format("{} out of range: {}", name, seconds)));
  return {};
}

}  // namespace

QueueResult<void> check_enqueue(const records::queue_op::EnqueueOutbound& row) {
  // A budget of 1 means one send: the claim raises attempt_count to 1, and abandon_reason then
  // finds 1 >= 1 at the first failure.
  if (row.max_attempts < 1 || row.ttl_seconds < 1)
    return std::unexpected(invalid_argument("max_attempts + ttl_seconds must be > 0"));
  if (row.body_size_bytes < 1 || row.body_size_bytes > MAX_BODY_SIZE_BYTES)
    return std::unexpected(
        invalid_argument(fmt::format("body_size_bytes out of range: {}", row.body_size_bytes)));
  // The time-out must be present and positive for a row that needs an acknowledgement. A row that
  // needs none may still carry one, and its span is tested at the end in either case.
  if (row.requires_ack && (!row.ack_timeout_seconds || *row.ack_timeout_seconds < 1))
    return std::unexpected(invalid_argument("ack_timeout_seconds required when requires_ack=true"));
  // Spans the sweeps turn into instants: past the limit they could never be tested.
  if (auto ttl = check_span("ttl_seconds", row.ttl_seconds); !ttl) return ttl;
  if (row.ack_timeout_seconds) return check_span("ack_timeout_seconds", *row.ack_timeout_seconds);
  return {};
}

QueueResult<Timestamp> check_claim(std::int64_t batch_size, std::int64_t claim_duration_seconds,
                                   Timestamp now) {
  // Zero is accepted: the claim loop then has nothing to fill and returns an empty batch.
  if (batch_size < 0)
    return std::unexpected(invalid_argument(fmt::format("batch_size must be >= 0: {}", batch_size)));
  auto until = add_seconds(now, claim_duration_seconds);
  if (!until)
    return std::unexpected(
        invalid_argument(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds)));
  return *until;
}

QueueResult<void> check_limit(std::int64_t limit) {
  if (limit < 0) return std::unexpected(invalid_argument(fmt::format("limit must be >= 0: {}", limit)));
  return {};
}

QueueResult<Timestamp> check_intake(std::int64_t retention_seconds, std::int64_t per_sender_limit,
                                    Timestamp now) {
  if (retention_seconds < 1 || per_sender_limit < 1)
    return std::unexpected(invalid_argument(fmt::format(
        "retention_seconds and per_sender_limit must be >= 1: {}, {}", retention_seconds, per_sender_limit)));
  // Retention is at least 1 here, so the negation cannot overflow. With now at 1,000,000 s and a
  // retention of 3,600, the cut-off is 996,400; callers compare strictly, so a message taken
  // exactly then is still remembered.
  auto cutoff = add_seconds(now, -retention_seconds);
  if (!cutoff)
    return std::unexpected(
        invalid_argument(fmt::format("retention_seconds out of range: {}", retention_seconds)));
  return *cutoff;
}

FoundIntake found_intake(std::optional<std::string> answer_queue_id, bool waiting, bool expired) {
  // Both flags are needed to forget. An old message whose event still waits comes back as a repeat
  // with waiting set, so its undelivered event is not recorded a second time.
  if (expired && !waiting) return {std::nullopt, true};
  return {DurableTake{DurableTake::Kind::Repeat, std::move(answer_queue_id), waiting}, false};
}

QueueResult<std::int64_t> horizon_nanos(Timestamp at) {
  constexpr std::int64_t NANOS = 1'000'000'000;
  // Integer division gives 9,223,372,036 whole seconds, and the limit steps back to 9,223,372,035
  // so that adding an ordinary fraction of a second after the multiplication still fits in 64
  // bits. FIRST_SECOND mirrors this on the negative side.
  constexpr std::int64_t LAST_SECOND = std::numeric_limits<std::int64_t>::max() / NANOS - 1;
  constexpr std::int64_t FIRST_SECOND = std::numeric_limits<std::int64_t>::min() / NANOS + 1;
  if (at.unix_seconds() > LAST_SECOND || at.unix_seconds() < FIRST_SECOND)
    return std::unexpected(
        invalid_argument(fmt::format("replay horizon out of range: {} s", at.unix_seconds())));
  return at.unix_seconds() * NANOS + static_cast<std::int64_t>(at.subsec_nanos());
}

JoinedLives join_lives(std::vector<LifeSpan> spans, std::size_t keep) {
  JoinedLives out;
  // At least one span has to survive, since a join needs a neighbour to go into.
  if (keep == 0) keep = 1;
  std::sort(spans.begin(), spans.end(), [](const LifeSpan& a, const LifeSpan& b) {
    return std::tie(a.low_ns, a.high_ns) < std::tie(b.low_ns, b.high_ns);
  });
  // changed is indexed like the sorted spans, while order holds the indices of the survivors in
  // time order. Joined spans are erased from order and not from spans, so indices and references
  // stay valid.
  std::vector<bool> changed(spans.size(), false);
  std::vector<std::size_t> order(spans.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto gap = [&](std::size_t a, std::size_t b) {
    // Saturating: spans far apart compare as far apart, never wrap round.
    const std::int64_t low = spans[b].low_ns;
    const std::int64_t high = spans[a].high_ns;
    if (high > 0 && low < std::numeric_limits<std::int64_t>::min() + high)
      return std::numeric_limits<std::int64_t>::min();
    if (high < 0 && low > std::numeric_limits<std::int64_t>::max() + high)
      return std::numeric_limits<std::int64_t>::max();
    return low - high;
  };
  // With [0,10], [12,20], [100,110] and keep 2, the gaps are 2 and 80, so the first pair becomes
  // [0,20] under the first life's id and the second id is dropped. Overlapping spans have a
  // negative gap and go first; on a tie the earliest pair wins.
  while (order.size() > keep) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < order.size(); ++i)
      if (gap(order[i], order[i + 1]) < gap(order[best], order[best + 1])) best = i;
    LifeSpan& into = spans[order[best]];
    const LifeSpan& from = spans[order[best + 1]];
    into.low_ns = std::min(into.low_ns, from.low_ns);
    into.high_ns = std::max(into.high_ns, from.high_ns);
    changed[order[best]] = true;
    out.dropped.push_back(from.life_id);
    // The absorbed span may itself have been widened by an earlier step. Its row is to be deleted,
    // so it must not also count as one to rewrite.
    changed[order[best + 1]] = false;
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (std::size_t i : order)
    if (changed[i]) out.changed.push_back(spans[i]);
  return out;
}

std::optional<Timestamp> add_seconds(Timestamp t, std::int64_t seconds) {
  // The bound also makes the negation below sound, as the lowest 64-bit value has no positive
  // counterpart.
  if (seconds > MAX_QUEUE_SPAN_SECONDS || seconds < -MAX_QUEUE_SPAN_SECONDS) return std::nullopt;
  if (seconds >= 0) return t.checked_add(Duration::from_secs(static_cast<std::uint64_t>(seconds)));
  return t.checked_sub(Duration::from_secs(static_cast<std::uint64_t>(-seconds)));
}

bool more_than_passed(Timestamp since, std::int64_t seconds, Timestamp now) {
  if (seconds < 0) return true;
  auto deadline = add_seconds(since, seconds);
  // With since at 100 and 60 seconds, 160 has not passed and anything later has. A deadline that
  // cannot be represented gives false, so such a row does not expire.
  return deadline && now > *deadline;
}

std::optional<records::AbandonReason> abandon_reason(std::int32_t attempt_count, std::int32_t max_attempts,
                                                     bool ttl_passed) {
  // Time-to-live is named first even when the attempts are used up as well. attempt_count already
  // includes the attempt being judged, because the claim added it.
  if (ttl_passed) return records::AbandonReason::TtlExpired;
  if (attempt_count >= max_attempts) return records::AbandonReason::MaxAttempts;
  return std::nullopt;
}

std::string not_in(std::string_view queue_id, std::string_view status) {
  return fmt::format("queue_id {} not in '{}'", queue_id, status);
}

std::string held_by_another_claim(std::string_view queue_id) {
  return fmt::format("queue_id {} is held by another claim", queue_id);
}

std::string ack_from_another_key(std::string_view queue_id) {
  return fmt::format("queue_id {} awaits its acknowledgement from another key", queue_id);
}

OutboundQueueError refused_transport_report(std::string_view queue_id, const std::optional<RowGuard>& found) {
  // The guarded write needed both the state and the claimant to match. If the row is still
  // sending, the claimant must be what differed; a missing row and any other state share the
  // second text.
  if (found && found->status == records::OutboundStatus::Sending)
    return invalid_transition(held_by_another_claim(queue_id));
  return invalid_transition(not_in(queue_id, "sending"));
}

OutboundQueueError refused_ack(std::string_view queue_id, const std::optional<RowGuard>& found) {
  if (found && found->status == records::OutboundStatus::AwaitingAck)
    return invalid_transition(ack_from_another_key(queue_id));
  return invalid_transition(not_in(queue_id, "awaiting_ack"));
}

}  // namespace morva::persist::store::queue_rules
