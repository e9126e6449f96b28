// The outbound queue's three sweeps as the bulk benches run them: what rows each finds due, the
// store's call, and the same work in one transaction beside it. On SQLite that is the way the
// sweeps went before their turns (every due id read into memory, then an UPDATE each; the
// ended-claim sweep's one UPDATE); on PostgreSQL, where the store's sweep is one statement
// already, the plain UPDATE of every due row.
#pragma once

#include "bench/bench_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::bench {

struct QueueSweep {
  std::string_view status;   // of every row filled
  std::int64_t age_seconds;  // how long before now each row was enqueued, claimed or delivered
  persist::store::QueueResult<std::int64_t> (persist::store::OutboundQueue::*sweep)();
  std::string_view sqlite_due;     // the due ids (?1 now); empty: sqlite_update alone, over all due rows
  std::string_view sqlite_update;  // ?1 now, ?2 one id of sqlite_due
  std::string_view pg_update;      // $1 now, every due row
};

// Rows enqueued two hours ago with a time-to-live of one.
inline constexpr QueueSweep TTL_SWEEP{
    "pending",
    7200,
    &persist::store::OutboundQueue::sweep_ttl_expired,
    "SELECT queue_id FROM edge_outbound_queue WHERE status NOT IN ('delivered', 'abandoned') AND "
    "(julianday(?1) - julianday(enqueued_at)) * 86400 > ttl_seconds",
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN "
    "('delivered', 'abandoned')",
    "UPDATE morvalens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE status NOT IN ('delivered', 'abandoned') "
    "AND EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds"};

// Rows claimed until ten minutes ago.
inline constexpr QueueSweep CLAIM_SWEEP{
    "sending",
    600,
    &persist::store::OutboundQueue::sweep_expired_claims,
    "",
    "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL WHERE "
    "status = 'sending' AND claimed_until < ?1",
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
    "WHERE status = 'sending' AND claimed_until < $1"};

// Rows delivered ten minutes ago with a minute to be acknowledged, each retried.
inline constexpr QueueSweep ACK_SWEEP{
    "awaiting_ack",
    600,
    &persist::store::OutboundQueue::sweep_ack_timeouts,
    "SELECT queue_id FROM edge_outbound_queue WHERE status = 'awaiting_ack' AND (julianday(?1) - "
    "julianday(transport_delivered_at)) * 86400 > ack_timeout_seconds",
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = "
    "'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' WHERE queue_id = ?2 AND "
    "status = 'awaiting_ack'",
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, last_error_class "
    "= "
    "'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' WHERE status = "
    "'awaiting_ack' AND EXTRACT(EPOCH FROM ($1::timestamptz - transport_delivered_at)) > "
    "ack_timeout_seconds"};

// `sweep`'s SQLite side in one transaction, `now` as the store writes times; the rows it changed.
inline std::int64_t sqlite_sweep_in_one(const SqliteBenchStore& s, const QueueSweep& sweep,
                                        const std::string& now) {
  if (sweep.sqlite_due.empty()) return s.run(std::string(sweep.sqlite_update), {now});
  auto conn = s.backend()->lock();
  if (!conn->execute_script("BEGIN IMMEDIATE")) s.fail("begin");
  std::vector<std::string> due;
  auto read = conn->prepare(sweep.sqlite_due);
  if (!read || !read->bind_text(1, now)) s.fail(std::string(sweep.sqlite_due));
  while (read->step().value_or(false)) due.emplace_back(read->column_text(0));
  auto each = conn->prepare(sweep.sqlite_update);
  if (!each) s.fail(std::string(sweep.sqlite_update));
  std::int64_t changed = 0;
  for (const std::string& id : due) {
    each->reset();
    if (!each->bind_text(1, now) || !each->bind_text(2, id) || !each->step())
      s.fail(std::string(sweep.sqlite_update));
    changed += conn->changes();
  }
  if (!conn->execute_script("COMMIT")) s.fail("commit");
  return changed;
}

}  // namespace morva::bench
