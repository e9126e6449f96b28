// The outbound queue's state machine on both backends from one table of cases, its refusals, two
// claimers racing, and damaged stored rows.
#include "persist/store/queue/outbound_queue.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/queue/sqlite_outbound_queue_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_refusal.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace outbound_queue_cases {

using records::AbandonReason;
using records::OutboundQueueError;
using records::OutboundQueueRow;
using records::OutboundStatus;
using testing::DualBackends;

const Timestamp T0 = Timestamp::from_unix_seconds(1'900'000'000);
Timestamp at(std::int64_t seconds) { return Timestamp::from_unix_seconds(T0.unix_seconds() + seconds); }

constexpr std::string_view SENDER = "sender-a";
constexpr std::string_view RECEIVER = "edge-a";  // the edge the durable messages are addressed to
constexpr std::string_view PEER = "peer-b";
constexpr std::string_view OTHER_PEER = "peer-c";
constexpr std::string_view WORKER = "worker-1";
// A UUID that names no row, so Postgres reads it as an id.
constexpr std::string_view NO_SUCH_ID = "00000000-0000-4000-8000-000000000000";

records::Sha256Bytes digest(std::uint8_t seed) {
  records::Sha256Bytes d{};
  d.fill(seed);
  return d;
}

records::queue_op::EnqueueOutbound envelope(Timestamp due, std::uint8_t seed = 1, bool requires_ack = false,
                                            std::int32_t max_attempts = 3, std::int64_t ttl_seconds = 3600) {
  records::queue_op::EnqueueOutbound e;
  e.sender_key_id = SENDER;
  e.destination_key_id = PEER;
  e.message_type = "deliver";
  e.edge_schema_version = "1.0";
  e.envelope_bytes = {seed, 2, 3};
  e.body_sha256 = digest(seed);
  e.body_size_bytes = 3;
  e.requires_ack = requires_ack;
  if (requires_ack) e.ack_timeout_seconds = 30;
  e.max_attempts = max_attempts;
  e.ttl_seconds = ttl_seconds;
  e.initial_next_attempt_after = due;
  return e;
}

// One backend under test: its queue on a clock the case moves, and direct access to its table.
struct Harness {
  std::shared_ptr<OutboundQueue> queue;
  Timestamp now = T0;
  std::function<void(std::string_view id, Timestamp t)> set_enqueued_at;
  std::function<void()> clear;
  std::function<void(std::string)> close_store;  // as a closing engine does (store_refusal.hpp)
  // The durable intake rows of a sender and the distinct seqs among them.
  std::function<std::pair<std::int64_t, std::int64_t>(std::string_view sender)> intake_rows;
  // Another queue object of the same backend, on its own clock (the engine makes one a call).
  std::function<std::shared_ptr<OutboundQueue>(QueueClock)> queue_on;
  bool postgres = false;

  OutboundQueue* operator->() const { return queue.get(); }

  // Enqueued now, born at `born` (the Postgres server would otherwise stamp its own clock).
  std::string enqueue(const records::queue_op::EnqueueOutbound& e, Timestamp born = T0) {
    auto id = queue->enqueue_outbound(e);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    if (!id) return {};
    set_enqueued_at(*id, born);
    return *id;
  }
  OutboundQueueRow row(std::string_view id) {
    auto r = queue->outbound_status(id);
    EXPECT_TRUE(r.has_value() && r->has_value()) << (r ? "no row" : r.error().message());
    return r && *r ? **r : OutboundQueueRow{};
  }
  std::vector<OutboundQueueRow> claim(std::int64_t batch = 10, std::string_view by = WORKER) {
    auto rows = queue->claim_pending_outbound(batch, 30, by);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    return rows ? *rows : std::vector<OutboundQueueRow>{};
  }
  // Enqueued and claimed once.
  std::string sending(const records::queue_op::EnqueueOutbound& e) {
    std::string id = enqueue(e);
    EXPECT_EQ(claim().size(), 1u);
    return id;
  }
};

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

void sqlite_set_time(SqliteBackend& backend, std::string_view column, std::string_view id,
                     const std::string& text) {
  auto conn = backend.lock();
  auto stmt =
      conn->prepare(fmt::format("UPDATE edge_outbound_queue SET {} = ?1 WHERE queue_id = ?2", column));
  ASSERT_TRUE(stmt.has_value());
  const SqliteValue params[] = {text, std::string(id)};
  ASSERT_TRUE(bind_values(*stmt, params).has_value());
  ASSERT_TRUE(stmt->step().has_value());
}

std::unique_ptr<Harness> sqlite_harness(DualBackends& b) {
  for (auto key : {SENDER, PEER, OTHER_PEER}) testing::insert_fixture_key(b.sqlite(), std::string(key));
  auto h = std::make_unique<Harness>();
  Harness* raw = h.get();
  h->queue = sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                                   [raw] { return raw->now; });
  h->set_enqueued_at = [&b](std::string_view id, Timestamp t) {
    sqlite_set_time(b.sqlite(), "enqueued_at", id, sqlite_time_text(t));
  };
  h->clear = [&b] {
    b.sqlite_exec("DELETE FROM edge_outbound_queue");
    b.sqlite_exec("DELETE FROM edge_durable_intake");
    b.sqlite_exec("DELETE FROM edge_replay_horizon");
  };
  h->close_store = [&b](std::string reason) { refuse_new_work(b.sqlite(), std::move(reason)); };
  h->queue_on = [&b](QueueClock clock) {
    return sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                                 std::move(clock));
  };
  h->intake_rows = [&b](std::string_view sender) {
    std::pair<std::int64_t, std::int64_t> counted{-1, -1};
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(
        "SELECT COUNT(*), COUNT(DISTINCT seq) FROM edge_durable_intake WHERE sender_key_id = ?1");
    EXPECT_TRUE(stmt.has_value());
    const SqliteValue params[] = {std::string(sender)};
    EXPECT_TRUE(bind_values(*stmt, params).has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    counted = {*sqlite_read<std::int64_t>(*stmt, 0), *sqlite_read<std::int64_t>(*stmt, 1)};
    return counted;
  };
  return h;
}

std::unique_ptr<Harness> postgres_harness(DualBackends& b, PostgresBackend& pg) {
  for (auto key : {SENDER, PEER, OTHER_PEER}) testing::insert_fixture_key(pg, std::string(key));
  auto h = std::make_unique<Harness>();
  Harness* raw = h.get();
  h->postgres = true;
  h->queue = postgres_outbound_queue(std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), &pg),
                                     [raw] { return raw->now; });
  h->set_enqueued_at = [&b](std::string_view id, Timestamp t) {
    const PgParam params[] = {PgParam::text(pg_timestamp_text(t)), PgParam::text(id)};
    b.pg_exec("UPDATE morvalens.edge_outbound_queue SET enqueued_at = $1 WHERE queue_id = $2::uuid", params);
  };
  h->clear = [&b] {
    b.pg_exec("DELETE FROM morvalens.edge_outbound_queue");
    b.pg_exec("DELETE FROM morvalens.edge_durable_intake");
    b.pg_exec("DELETE FROM morvalens.edge_replay_horizon");
  };
  h->close_store = [&pg](std::string reason) { refuse_new_work(pg, std::move(reason)); };
  h->queue_on = [&pg](QueueClock clock) {
    return postgres_outbound_queue(std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), &pg),
                                   std::move(clock));
  };
  h->intake_rows = [&pg](std::string_view sender) {
    auto conn = pg.pool_get();
    EXPECT_TRUE(conn.has_value());
    const PgParam params[] = {PgParam::text(sender)};
    auto r = (*conn)->execute(
        "SELECT COUNT(*), COUNT(DISTINCT seq) FROM morvalens.edge_durable_intake WHERE sender_key_id = $1",
        params);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return std::pair{*pg_queue_get_i64_at(PgRow{&*r, 0}, 0), *pg_queue_get_i64_at(PgRow{&*r, 0}, 1)};
  };
  return h;
}

// Runs `body` on a harness per backend (Postgres skipped without a test cluster).
void on_both(DualBackends& b, const std::function<void(Harness&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    body(*sqlite_harness(b));
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  body(*postgres_harness(b, *pg));
}

struct Case {
  std::string_view name;
  std::function<void(Harness&)> run;
};

const std::vector<Case>& state_machine_cases() {
  static const std::vector<Case> cases = {
      {"a row due now is claimed, one due later is not",
       [](Harness& h) {
         std::string due = h.enqueue(envelope(T0, 1));
         h.enqueue(envelope(at(1), 2));
         auto rows = h.claim();
         ASSERT_EQ(rows.size(), 1u);
         const OutboundQueueRow& r = rows[0];
         EXPECT_EQ(r.queue_id, due);
         EXPECT_EQ(r.status, OutboundStatus::Sending);
         EXPECT_EQ(r.attempt_count, 1);
         EXPECT_EQ(r.last_attempt_at, T0);
         EXPECT_EQ(r.claimed_until, at(30));
         EXPECT_EQ(r.claimed_by, std::string(WORKER));
         EXPECT_EQ(r, h.row(due));
       }},
      {"batch size 0 claims nothing; a small batch takes the earliest due",
       [](Harness& h) {
         std::string late = h.enqueue(envelope(T0, 1));
         std::string early = h.enqueue(envelope(at(-20), 2));
         std::string middle = h.enqueue(envelope(at(-10), 3));
         EXPECT_TRUE(h.claim(0).empty());
         EXPECT_EQ(h.row(early).status, OutboundStatus::Pending);
         auto rows = h.claim(2);
         std::set<std::string> ids;
         for (const auto& r : rows) ids.insert(r.queue_id);
         EXPECT_EQ(ids, (std::set<std::string>{early, middle}));
         EXPECT_EQ(h.row(late).status, OutboundStatus::Pending);
       }},
      {"delivery without acknowledgement ends the row; a second report is refused",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0));
         h.now = at(5);
         ASSERT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Delivered);
         EXPECT_EQ(r.delivered_at, at(5));
         EXPECT_EQ(r.transport_delivered_at, at(5));
         EXPECT_EQ(r.last_transport, "quic");
         EXPECT_FALSE(r.claimed_by || r.claimed_until);
         EXPECT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")),
                   "invalid state transition: queue_id " + id + " not in 'sending'");
       }},
      {"delivery of a row that wants an acknowledgement waits for it",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 1, true));
         ASSERT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::AwaitingAck);
         EXPECT_FALSE(r.delivered_at);
         EXPECT_EQ(r.transport_delivered_at, T0);
       }},
      {"transport reports count only from the claim that holds the row",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0));
         const std::string refused = "invalid state transition: queue_id " + id + " is held by another claim";
         EXPECT_EQ(error_of(h->mark_transport_delivered(id, "worker-2", "quic")), refused);
         EXPECT_EQ(error_of(h->mark_transport_failed(id, "worker-2", "io", "reset", "quic", at(10))),
                   refused);
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Sending);
         EXPECT_EQ(r.claimed_by, std::string(WORKER));
         EXPECT_EQ(error_of(h->mark_transport_delivered(NO_SUCH_ID, WORKER, "quic")),
                   "invalid state transition: queue_id " + std::string(NO_SUCH_ID) + " not in 'sending'");
       }},
      {"failures retry until the attempts are spent",
       [](Harness& h) {
         std::string id = h.enqueue(envelope(T0, 1, false, 3));
         for (std::int32_t attempt = 1; attempt <= 3; ++attempt) {
           h.now = at(attempt * 10);
           ASSERT_EQ(h.claim().size(), 1u);
           auto outcome = h->mark_transport_failed(id, WORKER, "io", "reset", "quic", at(attempt * 10 + 5));
           ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
           if (attempt < 3) {
             EXPECT_EQ(*outcome, records::FailureOutcome(records::failure_outcome::Retrying{attempt}));
             OutboundQueueRow r = h.row(id);
             EXPECT_EQ(r.status, OutboundStatus::Pending);
             EXPECT_EQ(r.next_attempt_after, at(attempt * 10 + 5));
             EXPECT_EQ(r.last_error_class, "io");
             EXPECT_FALSE(r.claimed_by);
           } else {
             EXPECT_EQ(*outcome, records::FailureOutcome(records::failure_outcome::Abandoned{}));
           }
         }
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Abandoned);
         EXPECT_EQ(r.abandoned_reason, AbandonReason::MaxAttempts);
         EXPECT_EQ(r.abandoned_at, at(30));
         EXPECT_EQ(r.last_error_detail, "reset");
       }},
      {"a failure past the time to live abandons it as expired; at the limit it retries",
       [](Harness& h) {
         std::string exact = h.sending(envelope(T0, 1, false, 5, 100));
         h.now = at(100);
         EXPECT_EQ(*h->mark_transport_failed(exact, WORKER, "io", "x", "quic", at(200)),
                   records::FailureOutcome(records::failure_outcome::Retrying{1}));
         h.clear();
         h.now = T0;
         std::string spent = h.sending(envelope(T0, 2, false, 1, 100));
         h.now = at(101);
         EXPECT_EQ(*h->mark_transport_failed(spent, WORKER, "io", "x", "quic", at(200)),
                   records::FailureOutcome(records::failure_outcome::Abandoned{}));
         EXPECT_EQ(h.row(spent).abandoned_reason, AbandonReason::TtlExpired);  // expiry wins over attempts
       }},
      {"the lifetime runs from the engine's clock at enqueue; exactly the lifetime is not past it",
       [](Harness& h) {
         // Stamped by the queue itself, not set afterwards: the row is born at the queue's now.
         auto id = h->enqueue_outbound(envelope(T0, 1, false, 5, 10));
         ASSERT_TRUE(id.has_value()) << id.error().message();
         EXPECT_EQ(h.row(*id).enqueued_at, T0);
         for (const auto& [age_ms, abandoned] : {std::pair{9'500, false}, {10'000, false}, {10'001, true}}) {
           h.now = Timestamp::from_unix_millis(T0.unix_seconds() * 1000 + age_ms);
           ASSERT_EQ(h.claim().size(), 1u) << age_ms;
           auto outcome = h->mark_transport_failed(*id, WORKER, "io", "x", "quic", h.now);
           ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
           EXPECT_EQ(std::holds_alternative<records::failure_outcome::Abandoned>(*outcome), abandoned)
               << age_ms;
         }
         EXPECT_EQ(h.row(*id).abandoned_reason, AbandonReason::TtlExpired);
       }},
      {"a held row is pending again with its attempt given back; only its claimer may hold it",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 1, false, 1));
         EXPECT_EQ(error_of(h->hold_outbound(id, "worker-2", at(5))),
                   "invalid state transition: queue_id " + id + " is held by another claim");
         ASSERT_EQ(error_of(h->hold_outbound(id, WORKER, at(5))), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Pending);
         EXPECT_EQ(r.attempt_count, 0);
         EXPECT_EQ(r.next_attempt_after, at(5));
         EXPECT_FALSE(r.claimed_by || r.claimed_until);
         EXPECT_EQ(error_of(h->hold_outbound(id, WORKER, at(5))),
                   "invalid state transition: queue_id " + id + " not in 'sending'");
         // Held any number of times, its one attempt is still there to spend.
         h.now = at(5);
         for (int i = 0; i < 3; ++i) {
           ASSERT_EQ(h.claim().size(), 1u);
           ASSERT_EQ(error_of(h->hold_outbound(id, WORKER, at(5))), "ok");
         }
         ASSERT_EQ(h.claim().size(), 1u);
         EXPECT_EQ(*h->mark_transport_failed(id, WORKER, "io", "x", "quic", at(9)),
                   records::FailureOutcome(records::failure_outcome::Abandoned{}));
         EXPECT_EQ(h.row(id).abandoned_reason, AbandonReason::MaxAttempts);
       }},
      {"a hold that comes after a sweep moved its row is refused as a transition and changes nothing",
       [](Harness& h) {
         // Expired while claimed: the row stays abandoned.
         std::string expired = h.sending(envelope(T0, 1, false, 3, 10));
         h.now = at(11);
         ASSERT_EQ(*h->sweep_ttl_expired(), 1);
         auto refused = h->hold_outbound(expired, WORKER, at(20));
         ASSERT_FALSE(refused.has_value());
         EXPECT_EQ(refused.error().kind(), OutboundQueueError::Kind::InvalidStateTransition);
         EXPECT_EQ(h.row(expired).status, OutboundStatus::Abandoned);
         EXPECT_EQ(h.row(expired).abandoned_reason, AbandonReason::TtlExpired);
         // Claim lapsed and given back: pending as the sweep left it, due as before.
         h.clear();
         h.now = T0;
         std::string lapsed = h.sending(envelope(T0, 2));
         h.now = at(31);
         ASSERT_EQ(*h->sweep_expired_claims(), 1);
         refused = h->hold_outbound(lapsed, WORKER, at(40));
         ASSERT_FALSE(refused.has_value());
         EXPECT_EQ(refused.error().kind(), OutboundQueueError::Kind::InvalidStateTransition);
         OutboundQueueRow r = h.row(lapsed);
         EXPECT_EQ(r.status, OutboundStatus::Pending);
         EXPECT_EQ(r.next_attempt_after, T0);
         EXPECT_EQ(r.attempt_count, 1);
       }},
      {"a claim whose holder never reported is claimed again once the claim sweep has run",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 1));
         EXPECT_TRUE(h.claim(10, "worker-2").empty());  // still held
         h.now = at(30);
         EXPECT_EQ(*h->sweep_expired_claims(), 0);  // ends exactly now: not lapsed yet
         h.now = at(31);
         EXPECT_EQ(*h->sweep_expired_claims(), 1);
         auto again = h.claim(10, "worker-2");
         ASSERT_EQ(again.size(), 1u);
         EXPECT_EQ(again[0].queue_id, id);
         EXPECT_EQ(again[0].attempt_count, 2);
         EXPECT_EQ(again[0].claimed_by, std::string("worker-2"));
         // The first holder's late report no longer counts.
         EXPECT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")),
                   "invalid state transition: queue_id " + id + " is held by another claim");
         ASSERT_EQ(error_of(h->mark_transport_delivered(id, "worker-2", "quic")), "ok");
       }},
      {"the durable-message memory knows a message by sender and id, with its answer, and a look "
       "finds what a take would answer without taking",
       [](Harness& h) {
         const DurableMessageId m1{1}, m2{2};
         auto take = [&](std::string_view sender, const DurableMessageId& m, std::uint8_t body = 7) {
           auto taken =
               h->take_durable_message(RECEIVER, sender, m, digest(body), DurableEvent{5, {body}}, 100, 3);
           EXPECT_TRUE(taken.has_value()) << taken.error().message();
           return taken ? *taken : DurableTake{DurableTake::Kind::Repeat, "failed"};
         };
         auto find = [&](std::string_view receiver, std::string_view sender, const DurableMessageId& m) {
           auto found = h->find_durable_message(receiver, sender, m, 100);
           EXPECT_TRUE(found.has_value()) << found.error().message();
           return found.value_or(DurableTake{DurableTake::Kind::Full, "failed"});
         };
         const DurableTake taken{}, repeat{DurableTake::Kind::Repeat, std::nullopt, true};
         EXPECT_EQ(find(RECEIVER, SENDER, m1), std::nullopt);
         EXPECT_EQ(find(RECEIVER, SENDER, m1), std::nullopt);  // the look took nothing
         EXPECT_EQ(take(SENDER, m1), taken);
         EXPECT_EQ(find(RECEIVER, SENDER, m1), repeat);
         EXPECT_EQ(find("edge-b", SENDER, m1), std::nullopt);  // another receiver's memory
         EXPECT_EQ(find(RECEIVER, PEER, m1), std::nullopt);
         EXPECT_EQ(take(SENDER, m1), repeat);
         EXPECT_EQ(take(SENDER, m2), taken);  // same body, another message
         EXPECT_EQ(take(PEER, m1), taken);    // same id, another sender
         // The answer goes to the latest message with that body.
         ASSERT_EQ(error_of(h->answer_durable_message(RECEIVER, SENDER, digest(7), "answer-row")), "ok");
         EXPECT_EQ(take(SENDER, m2), (DurableTake{DurableTake::Kind::Repeat, "answer-row", true}));
         EXPECT_EQ(take(SENDER, m1), repeat);
         EXPECT_EQ(find(RECEIVER, SENDER, m2), (DurableTake{DurableTake::Kind::Repeat, "answer-row", true}));
         EXPECT_EQ(error_of(h->take_durable_message(RECEIVER, SENDER, m1, digest(7), {}, 0, 3)),
                   "invalid argument: retention_seconds and per_sender_limit must be >= 1: 0, 3");
         EXPECT_EQ(error_of(h->find_durable_message(RECEIVER, SENDER, m1, 0)),
                   "invalid argument: retention_seconds and per_sender_limit must be >= 1: 0, 1");
         // Retention: exactly the retention later it is still known; past it, a message whose
         // event is gone is a new one, while one still waiting stays a repeat.
         ASSERT_EQ(error_of(h->hand_durable_message(RECEIVER, SENDER, m1)), "ok");
         h.now = at(100);
         EXPECT_EQ(find(RECEIVER, SENDER, m1), (DurableTake{DurableTake::Kind::Repeat, std::nullopt, false}));
         EXPECT_EQ(take(SENDER, m1), (DurableTake{DurableTake::Kind::Repeat, std::nullopt, false}));
         h.now = at(101);
         EXPECT_EQ(find(RECEIVER, SENDER, m1), std::nullopt);
         EXPECT_EQ(find(RECEIVER, SENDER, m2), (DurableTake{DurableTake::Kind::Repeat, "answer-row", true}));
         EXPECT_EQ(take(SENDER, m1), taken);
         EXPECT_EQ(take(SENDER, m2), (DurableTake{DurableTake::Kind::Repeat, "answer-row", true}));
       }},
      {"a repeat takes no place of its sender's bound",
       [](Harness& h) {
         const DurableMessageId m1{1}, m2{2}, m3{3};
         auto take = [&](const DurableMessageId& m) {
           auto taken =
               h->take_durable_message(RECEIVER, SENDER, m, digest(m[0]), DurableEvent{5, {m[0]}}, 100, 2);
           EXPECT_TRUE(taken.has_value()) << taken.error().message();
           return taken ? taken->kind : DurableTake::Kind::Full;
         };
         EXPECT_EQ(take(m1), DurableTake::Kind::Taken);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(take(m1), DurableTake::Kind::Repeat);
         // Two messages fit: the second is taken and the first still known.
         EXPECT_EQ(take(m2), DurableTake::Kind::Taken);
         EXPECT_EQ(take(m1), DurableTake::Kind::Repeat);
         // A third would put the first, still waiting, beyond the bound.
         EXPECT_EQ(take(m3), DurableTake::Kind::Full);
       }},
      {"a life's replay span only widens, to the nanosecond, lists what it took, is kept whatever the "
       "clock, and is its receiver's own",
       [](Harness& h) {
         const auto nanos_of = [](Timestamp t) {
           return t.unix_seconds() * 1'000'000'000 + static_cast<std::int64_t>(t.subsec_nanos());
         };
         // Each span as "sender low..high" with what it refuses wholesale and what it lists.
         auto horizons = [&](std::string_view receiver) {
           auto kept = h->replay_horizons(receiver);
           EXPECT_TRUE(kept.has_value()) << kept.error().message();
           std::vector<std::string> out;
           for (ReplayHorizon& span : kept.value_or(std::vector<ReplayHorizon>{})) {
             std::string text =
                 fmt::format("{} {}..{}", span.sender_key_id, nanos_of(span.low), nanos_of(span.high));
             if (span.forgotten_to) text += fmt::format(" all to {}", nanos_of(*span.forgotten_to));
             std::ranges::sort(span.taken, {}, [](const ReplayHorizon::Taken& t) { return t.sent_at; });
             for (const ReplayHorizon::Taken& t : span.taken)
               text += fmt::format(" {}:{}", nanos_of(t.sent_at), hex_encode(t.nonce));
             out.push_back(std::move(text));
           }
           std::ranges::sort(out);
           return out;
         };
         auto raise = [&](std::string_view receiver, std::string_view sender, std::string_view life,
                          Timestamp t, std::uint8_t nonce) {
           const Bytes n{nonce};
           EXPECT_EQ(error_of(h->raise_replay_horizon(receiver, sender, life, t, n)), "ok");
         };
         const auto ns = [&](Timestamp t) { return std::to_string(nanos_of(t)); };
         const Timestamp just_after = Timestamp::from_unix_nanos(at(20).unix_seconds() * 1'000'000'000 + 1);
         raise(RECEIVER, SENDER, "life-1", at(10), 1);
         raise(RECEIVER, SENDER, "life-1", at(5), 2);  // widens down
         raise(RECEIVER, SENDER, "life-1", at(7), 3);  // inside: listed, the span as it was
         raise(RECEIVER, SENDER, "life-1", at(7), 3);  // the same again: listed once
         raise(RECEIVER, PEER, "life-1", at(3), 4);
         raise(RECEIVER, SENDER, "life-2", just_after, 5);
         raise("edge-b", SENDER, "life-9", at(50), 6);  // another edge on the same store
         const std::vector<std::string> mine = {
             std::string(PEER) + " " + ns(at(3)) + ".." + ns(at(3)) + " " + ns(at(3)) + ":04",
             std::string(SENDER) + " " + ns(at(5)) + ".." + ns(at(10)) + " " + ns(at(5)) + ":02 " +
                 ns(at(7)) + ":03 " + ns(at(10)) + ":01",
             std::string(SENDER) + " " + ns(just_after) + ".." + ns(just_after) + " " + ns(just_after) +
                 ":05",
         };
         EXPECT_EQ(horizons(RECEIVER), mine);
         h.now = at(1'000'000);  // a clock far ahead forgets nothing
         EXPECT_EQ(horizons(RECEIVER), mine);
         EXPECT_EQ(horizons("edge-b"),
                   std::vector<std::string>{std::string(SENDER) + " " + ns(at(50)) + ".." + ns(at(50)) + " " +
                                            ns(at(50)) + ":06"});
         EXPECT_EQ(error_of(h->raise_replay_horizon(RECEIVER, SENDER, "life-3",
                                                    Timestamp::from_unix_seconds(10'000'000'000), Bytes{7})),
                   "invalid argument: replay horizon out of range: 10000000000 s");

         // Past its bound a life forgets the earliest it listed and refuses all dated up to them.
         const std::size_t listed = OutboundQueue::MAX_REPLAY_TAKEN_LISTED;
         for (std::size_t n = 0; n < listed + 3; ++n) {
           const Bytes nonce{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
           ASSERT_EQ(error_of(h->raise_replay_horizon(RECEIVER, "flooder", "life-1",
                                                      at(100 + static_cast<std::int64_t>(n)), nonce)),
                     "ok");
         }
         auto kept = h->replay_horizons(RECEIVER);
         ASSERT_TRUE(kept.has_value());
         const auto flood = std::ranges::find(*kept, std::string("flooder"), &ReplayHorizon::sender_key_id);
         ASSERT_NE(flood, kept->end());
         EXPECT_EQ(flood->taken.size(), listed);
         EXPECT_EQ(flood->forgotten_to, at(102));
         EXPECT_EQ(flood->low, at(100));
         EXPECT_EQ(flood->high, at(100 + static_cast<std::int64_t>(listed) + 2));
       }},
      {"past its bound of lives a sender's closest spans are joined, never the current one, and every "
       "instant taken stays covered",
       [](Harness& h) {
         const std::size_t lives = OutboundQueue::MAX_REPLAY_LIVES + 4;
         std::vector<Timestamp> taken;
         for (std::size_t n = 0; n < lives; ++n) {
           // Lives far apart but for two pairs that sit close: those are joined first.
           const std::int64_t base = static_cast<std::int64_t>(n) * 1000 - (n == 5 || n == 9 ? 990 : 0);
           for (std::int64_t d : {0, 2}) {
             taken.push_back(at(base + d));
             ASSERT_EQ(error_of(h->raise_replay_horizon(RECEIVER, SENDER, fmt::format("life-{}", n),
                                                        taken.back(), Bytes{static_cast<std::uint8_t>(d)})),
                       "ok");
           }
         }
         auto kept = h->replay_horizons(RECEIVER);
         ASSERT_TRUE(kept.has_value()) << kept.error().message();
         EXPECT_EQ(kept->size(), OutboundQueue::MAX_REPLAY_LIVES);
         // Each instant taken is refused: listed, or in a span refused wholesale.
         for (const Timestamp t : taken)
           EXPECT_TRUE(std::ranges::any_of(*kept, [&](const ReplayHorizon& s) {
             return s.low <= t && t <= s.high &&
                    ((s.forgotten_to && t <= *s.forgotten_to) ||
                     std::ranges::any_of(s.taken,
                                         [&](const ReplayHorizon::Taken& k) { return k.sent_at == t; }));
           })) << t.unix_seconds();
         // The newest life, still running, keeps its own span and its list.
         const Timestamp last = at(static_cast<std::int64_t>(lives - 1) * 1000);
         EXPECT_TRUE(std::ranges::any_of(*kept, [&](const ReplayHorizon& s) {
           return s.low == last && s.high == at(static_cast<std::int64_t>(lives - 1) * 1000 + 2) &&
                  !s.forgotten_to && s.taken.size() == 2;
         }));
         // The pairs that sat close were joined, not lives a thousand seconds apart, and a joined
         // span refuses all it covers.
         EXPECT_TRUE(std::ranges::any_of(*kept, [&](const ReplayHorizon& s) {
           return s.low == at(4000) && s.high == at(4012) && s.forgotten_to == at(4012) && s.taken.empty();
         }));
       }},
      {"edges sharing a store keep their own durable messages, events, bounds and answers",
       [](Harness& h) {
         constexpr std::string_view OTHER = "edge-b";
         auto take = [&](std::string_view receiver, const DurableMessageId& m, std::uint8_t body) {
           auto taken =
               h->take_durable_message(receiver, SENDER, m, digest(body), DurableEvent{5, {body}}, 100, 1);
           EXPECT_TRUE(taken.has_value()) << taken.error().message();
           return taken ? taken->kind : DurableTake::Kind::Full;
         };
         auto waiting = [&](std::string_view receiver) {
           auto events = h->waiting_durable_events(receiver, 5, 10);
           EXPECT_TRUE(events.has_value()) << events.error().message();
           std::vector<std::uint8_t> bodies;
           for (const auto& e : events ? *events : std::vector<WaitingDurableEvent>{})
             bodies.push_back(e.event.payload.at(0));
           return bodies;
         };
         using K = DurableTake::Kind;
         using Bodies = std::vector<std::uint8_t>;
         const DurableMessageId m1{1}, m2{2};
         EXPECT_EQ(take(RECEIVER, m1, 10), K::Taken);
         EXPECT_EQ(take(OTHER, m1, 20), K::Taken);  // one sender, one id, two addressees
         EXPECT_EQ(waiting(RECEIVER), Bodies{10});
         EXPECT_EQ(waiting(OTHER), Bodies{20});
         ASSERT_EQ(error_of(h->hand_durable_message(RECEIVER, SENDER, m1)), "ok");
         EXPECT_EQ(waiting(RECEIVER), Bodies{});
         EXPECT_EQ(waiting(OTHER), Bodies{20});
         // Each addressee's bound (1 here) holds its own rows only.
         EXPECT_EQ(take(OTHER, m2, 21), K::Full);
         EXPECT_EQ(take(RECEIVER, m2, 11), K::Taken);
         ASSERT_EQ(error_of(h->answer_durable_message(RECEIVER, SENDER, digest(11), "answer-a")), "ok");
         auto again = h->take_durable_message(RECEIVER, SENDER, m2, digest(11), {}, 100, 1);
         ASSERT_TRUE(again.has_value());
         EXPECT_EQ(again->answer_queue_id, std::optional<std::string>("answer-a"));
         auto other_again = h->take_durable_message(OTHER, SENDER, m1, digest(20), {}, 100, 1);
         ASSERT_TRUE(other_again.has_value());
         EXPECT_EQ(other_again->answer_queue_id, std::nullopt);
         // A sweep of one addressee drops its own events only.
         h.now = at(50);
         auto dropped = h->sweep_durable_intake(RECEIVER, 100, 10);
         ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
         ASSERT_EQ(dropped->size(), 1u);
         EXPECT_EQ((*dropped)[0].message_id, m2);
         EXPECT_EQ(waiting(OTHER), Bodies{20});
       }},
      {"a message keeps its event until a subscriber has it",
       [](Harness& h) {
         auto take = [&](std::uint8_t n, std::uint32_t kind) {
           auto taken = h->take_durable_message(RECEIVER, SENDER, DurableMessageId{n}, digest(n),
                                                DurableEvent{kind, {n, n}}, 1000, 10);
           EXPECT_TRUE(taken.has_value()) << taken.error().message();
         };
         auto waiting = [&](std::uint32_t kind) {
           auto events = h->waiting_durable_events(RECEIVER, kind, 10);
           EXPECT_TRUE(events.has_value()) << events.error().message();
           std::vector<std::pair<std::uint8_t, Bytes>> out;
           for (const auto& e : events ? *events : std::vector<WaitingDurableEvent>{}) {
             EXPECT_EQ(e.sender_key_id, SENDER);
             EXPECT_EQ(e.event.kind, kind);
             out.emplace_back(e.message_id[0], e.event.payload);
           }
           return out;
         };
         take(1, 7);
         h.now = at(1);
         take(2, 8);
         h.now = at(2);
         take(3, 7);
         using Waiting = std::vector<std::pair<std::uint8_t, Bytes>>;
         EXPECT_EQ(waiting(7), (Waiting{{1, {1, 1}}, {3, {3, 3}}}));  // the longest waiting first
         EXPECT_EQ(waiting(8), (Waiting{{2, {2, 2}}}));
         ASSERT_EQ(error_of(h->hand_durable_message(RECEIVER, SENDER, DurableMessageId{1})), "ok");
         EXPECT_EQ(waiting(7), (Waiting{{3, {3, 3}}}));
         auto again = h->take_durable_message(RECEIVER, SENDER, DurableMessageId{1}, digest(1), {}, 1000, 10);
         ASSERT_TRUE(again.has_value());
         EXPECT_EQ(*again, (DurableTake{DurableTake::Kind::Repeat, std::nullopt, false}));  // handed
         // Waited past their limit: dropped and told, the memory kept until the retention.
         h.now = at(12);
         auto dropped = h->sweep_durable_intake(RECEIVER, 20, 10);
         ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
         ASSERT_EQ(dropped->size(), 1u);
         EXPECT_EQ((*dropped)[0].message_id[0], 2);
         EXPECT_EQ((*dropped)[0].event.kind, 8u);
         EXPECT_TRUE((*dropped)[0].event.payload.empty());
         EXPECT_TRUE(waiting(8).empty());
         EXPECT_EQ(waiting(7).size(), 1u);
         EXPECT_EQ(h.intake_rows(SENDER).first, 3);
         h.now = at(21);
         auto later = h->sweep_durable_intake(RECEIVER, 20, 10);
         ASSERT_TRUE(later.has_value()) << later.error().message();
         ASSERT_EQ(later->size(), 1u);
         EXPECT_EQ((*later)[0].message_id[0], 3);
         EXPECT_EQ(h.intake_rows(SENDER).first, 2);  // message 1, handed, is past its retention
         EXPECT_EQ(error_of(h->waiting_durable_events(RECEIVER, 7, -1)),
                   "invalid argument: limit must be >= 0: -1");
       }},
      {"a sender's flood evicts only its own oldest messages, never one still waiting",
       [](Harness& h) {
         auto take = [&](std::string_view sender, std::uint8_t n) {
           auto taken = h->take_durable_message(RECEIVER, sender, DurableMessageId{n}, digest(n),
                                                DurableEvent{1, {n}}, 1000, 3);
           EXPECT_TRUE(taken.has_value()) << taken.error().message();
           return taken ? taken->kind : DurableTake::Kind::Full;
         };
         auto hand = [&](std::string_view sender, std::uint8_t n) {
           EXPECT_EQ(error_of(h->hand_durable_message(RECEIVER, sender, DurableMessageId{n})), "ok");
         };
         using K = DurableTake::Kind;
         EXPECT_EQ(take(PEER, 200), K::Taken);
         for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(take(SENDER, n), K::Taken);
         EXPECT_EQ(take(SENDER, 4), K::Full);  // would push out message 1, still waiting
         EXPECT_EQ(h.intake_rows(SENDER).first, 3);
         hand(SENDER, 1);
         EXPECT_EQ(take(SENDER, 4), K::Taken);
         for (std::uint8_t n = 2; n <= 10; ++n) hand(SENDER, n);
         for (std::uint8_t n = 5; n <= 10; ++n) {
           EXPECT_EQ(take(SENDER, n), K::Taken);
           hand(SENDER, n);
         }
         EXPECT_EQ(take(PEER, 200), K::Repeat);  // untouched by the flood
         for (std::uint8_t n = 8; n <= 10; ++n) EXPECT_EQ(take(SENDER, n), K::Repeat);
         EXPECT_EQ(take(SENDER, 1), K::Taken);  // pushed out of the sender's own bound
         EXPECT_EQ(h.intake_rows(SENDER), (std::pair<std::int64_t, std::int64_t>{3, 3}));
       }},
      {"an acknowledgement matches on digest and destination only",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 7, true));
         auto before = h->match_ack_to_outbound(digest(7), PEER);
         ASSERT_TRUE(before.has_value());
         EXPECT_FALSE(*before);  // still sending
         ASSERT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")), "ok");
         EXPECT_FALSE(*h->match_ack_to_outbound(digest(7), OTHER_PEER));
         EXPECT_FALSE(*h->match_ack_to_outbound(digest(8), PEER));
         auto matched = h->match_ack_to_outbound(digest(7), PEER);
         ASSERT_TRUE(matched.has_value() && matched->has_value());
         EXPECT_EQ((*matched)->queue_id, id);
         const Bytes ack = {9, 9};
         EXPECT_EQ(
             error_of(h->mark_ack_received(id, OTHER_PEER, ack)),
             "invalid state transition: queue_id " + id + " awaits its acknowledgement from another key");
         EXPECT_EQ(h.row(id).status, OutboundStatus::AwaitingAck);
         h.now = at(3);
         ASSERT_EQ(error_of(h->mark_ack_received(id, PEER, ack)), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Delivered);
         EXPECT_EQ(r.ack_envelope_bytes, ack);
         EXPECT_EQ(r.ack_received_at, at(3));
         EXPECT_EQ(r.delivered_at, at(3));
         EXPECT_FALSE(*h->match_ack_to_outbound(digest(7), PEER));  // delivered rows match nothing
       }},
      {"an acknowledgement finds its row again once it is sent again, never a retried or abandoned one",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 7, true, 3));
         std::string spent = h.sending(envelope(T0, 7, true, 1));  // the same body to the same peer
         for (const auto& sent : {id, spent})
           ASSERT_EQ(error_of(h->mark_transport_delivered(sent, WORKER, "quic")), "ok");
         h.now = at(31);
         EXPECT_EQ(*h->sweep_ack_timeouts(), 2);
         EXPECT_FALSE(*h->match_ack_to_outbound(digest(7), PEER));  // one pending again, one abandoned
         h.now = at(91);
         ASSERT_EQ(h.claim().size(), 1u);
         ASSERT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")), "ok");
         auto matched = h->match_ack_to_outbound(digest(7), PEER);
         ASSERT_TRUE(matched.has_value() && matched->has_value());
         EXPECT_EQ((*matched)->queue_id, id);
         ASSERT_EQ(error_of(h->mark_ack_received(id, PEER, Bytes{1})), "ok");
         EXPECT_FALSE(*h->match_ack_to_outbound(digest(7), PEER));
       }},
      {"an acknowledgement for a pending row is refused",
       [](Harness& h) {
         std::string id = h.enqueue(envelope(T0, 1, true));
         EXPECT_EQ(error_of(h->mark_ack_received(id, PEER, Bytes{1})),
                   "invalid state transition: queue_id " + id + " not in 'awaiting_ack'");
       }},
      {"the acknowledgement sweep retries or abandons rows waited on too long",
       [](Harness& h) {
         std::string retry = h.sending(envelope(T0, 1, true, 3));
         std::string spent = h.sending(envelope(T0, 2, true, 1));
         std::string expired = h.sending(envelope(T0, 3, true, 3, 20));
         for (const auto& id : {retry, spent, expired})
           ASSERT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")), "ok");
         h.now = at(30);  // waited exactly ack_timeout_seconds
         EXPECT_EQ(*h->sweep_ack_timeouts(), 0);
         h.now = at(31);
         EXPECT_EQ(*h->sweep_ack_timeouts(), 3);
         EXPECT_EQ(h.row(expired).abandoned_reason, AbandonReason::TtlExpired);  // expiry wins over attempts
         EXPECT_EQ(h.row(expired).last_error_class, "ack_timeout");
         OutboundQueueRow r = h.row(retry);
         EXPECT_EQ(r.status, OutboundStatus::Pending);
         EXPECT_EQ(r.next_attempt_after, at(91));
         EXPECT_EQ(r.attempt_count, 1);
         EXPECT_EQ(r.last_error_class, "ack_timeout");
         EXPECT_EQ(r.last_error_detail, "no ACK before ack_timeout_seconds expired");
         OutboundQueueRow s = h.row(spent);
         EXPECT_EQ(s.status, OutboundStatus::Abandoned);
         EXPECT_EQ(s.abandoned_reason, AbandonReason::MaxAttempts);
         EXPECT_EQ(s.abandoned_at, at(31));
         EXPECT_EQ(s.transport_delivered_at, T0);
         EXPECT_EQ(s.last_error_class, "ack_timeout");
         EXPECT_EQ(r.abandoned_at, std::nullopt);
         EXPECT_EQ(r.abandoned_reason, std::nullopt);
       }},
      {"the expiry sweep abandons live rows past their time to live and clears claims",
       [](Harness& h) {
         std::string pending = h.enqueue(envelope(at(50), 1, false, 3, 100));
         std::string sending = h.sending(envelope(T0, 2, false, 3, 100));
         std::string young = h.enqueue(envelope(at(50), 3, false, 3, 1000));
         h.now = at(100);
         EXPECT_EQ(*h->sweep_ttl_expired(), 0);
         h.now = at(101);
         EXPECT_EQ(*h->sweep_ttl_expired(), 2);
         for (const auto& id : {pending, sending}) {
           OutboundQueueRow r = h.row(id);
           EXPECT_EQ(r.status, OutboundStatus::Abandoned);
           EXPECT_EQ(r.abandoned_reason, AbandonReason::TtlExpired);
           EXPECT_FALSE(r.claimed_by || r.claimed_until);
         }
         EXPECT_EQ(h.row(young).status, OutboundStatus::Pending);
         EXPECT_EQ(error_of(h->mark_transport_delivered(sending, WORKER, "quic")),
                   "invalid state transition: queue_id " + sending + " not in 'sending'");
       }},
      {"lapsed claims go back to pending and keep their attempt",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0));
         h.now = at(30);  // the claim ends exactly now
         EXPECT_EQ(*h->sweep_expired_claims(), 0);
         h.now = at(31);
         EXPECT_EQ(*h->sweep_expired_claims(), 1);
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Pending);
         EXPECT_EQ(r.attempt_count, 1);
         EXPECT_FALSE(r.claimed_by || r.claimed_until);
         EXPECT_EQ(h.claim().size(), 1u);  // due again at once
       }},
      {"an already-seen report counts only from the destination and only on live rows that were sent",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 1));
         ASSERT_EQ(error_of(h->mark_replay_resolved(id, OTHER_PEER)), "ok");
         EXPECT_EQ(h.row(id).status, OutboundStatus::Sending);
         h.now = at(2);
         ASSERT_EQ(error_of(h->mark_replay_resolved(id, PEER)), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Delivered);
         EXPECT_EQ(r.delivered_at, at(2));
         EXPECT_FALSE(r.claimed_by);
         std::string gone = h.enqueue(envelope(T0, 2));
         ASSERT_EQ(error_of(h->cancel_outbound(gone)), "ok");
         OutboundQueueRow before = h.row(gone);
         ASSERT_EQ(error_of(h->mark_replay_resolved(gone, PEER)), "ok");
         EXPECT_EQ(h.row(gone), before);
         std::string unsent = h.enqueue(envelope(T0, 3));
         OutboundQueueRow waiting = h.row(unsent);
         ASSERT_EQ(error_of(h->mark_replay_resolved(unsent, PEER)), "ok");
         EXPECT_EQ(h.row(unsent), waiting);
       }},
      {"cancel abandons live rows and leaves final or unknown ones alone",
       [](Harness& h) {
         std::string id = h.sending(envelope(T0, 1));
         h.now = at(4);
         ASSERT_EQ(error_of(h->cancel_outbound(id)), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Abandoned);
         EXPECT_EQ(r.abandoned_reason, AbandonReason::OperatorCancel);
         EXPECT_EQ(r.abandoned_at, at(4));
         EXPECT_FALSE(r.claimed_by || r.claimed_until);
         h.now = at(9);
         ASSERT_EQ(error_of(h->cancel_outbound(id)), "ok");
         EXPECT_EQ(h.row(id), r);
         std::string delivered = h.sending(envelope(T0, 2));
         ASSERT_EQ(error_of(h->mark_transport_delivered(delivered, WORKER, "quic")), "ok");
         OutboundQueueRow d = h.row(delivered);
         ASSERT_EQ(error_of(h->cancel_outbound(delivered)), "ok");
         EXPECT_EQ(h.row(delivered), d);
         EXPECT_EQ(error_of(h->cancel_outbound(NO_SUCH_ID)), "ok");
       }},
      {"replay brings an abandoned row back with a fresh budget; its age still counts",
       [](Harness& h) {
         std::string id = h.enqueue(envelope(T0, 1, false, 1, 100));
         EXPECT_EQ(error_of(h->replay_abandoned(id)),
                   "invalid state transition: queue_id " + id + " not in 'abandoned'");
         ASSERT_EQ(h.claim().size(), 1u);
         ASSERT_TRUE(h->mark_transport_failed(id, WORKER, "io", "x", "quic", at(10)).has_value());
         ASSERT_EQ(h.row(id).abandoned_reason, AbandonReason::MaxAttempts);
         h.now = at(50);
         ASSERT_EQ(error_of(h->replay_abandoned(id)), "ok");
         OutboundQueueRow r = h.row(id);
         EXPECT_EQ(r.status, OutboundStatus::Pending);
         EXPECT_EQ(r.attempt_count, 0);
         EXPECT_EQ(r.next_attempt_after, at(50));
         EXPECT_FALSE(r.abandoned_at || r.abandoned_reason || r.last_error_class || r.last_error_detail);
         EXPECT_EQ(r.last_transport, "quic");
         h.now = at(101);
         EXPECT_EQ(*h->sweep_ttl_expired(), 1);
         EXPECT_EQ(h.row(id).abandoned_reason, AbandonReason::TtlExpired);
       }},
      {"listing filters combine, include their start time and come oldest first",
       [](Harness& h) {
         std::string old_one = h.sending(envelope(T0, 1, true));
         ASSERT_EQ(error_of(h->mark_transport_delivered(old_one, WORKER, "quic")), "ok");
         std::vector<std::string> awaiting;
         for (std::uint8_t i = 2; i <= 4; ++i)
           awaiting.push_back(h.enqueue(envelope(T0, i, true), at(i * 10)));
         ASSERT_EQ(h.claim().size(), 3u);
         for (const auto& id : awaiting)
           ASSERT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")), "ok");
         h.enqueue(envelope(T0, 5), at(30));  // pending, not listed under the status filter
         records::OutboundFilter filter;
         filter.status = OutboundStatus::AwaitingAck;
         filter.enqueued_after = at(20);
         auto listed = h->list_outbound(filter, 2);
         ASSERT_TRUE(listed.has_value()) << listed.error().message();
         std::vector<std::string> ids;
         for (const auto& r : *listed) ids.push_back(r.queue_id);
         EXPECT_EQ(ids, (std::vector<std::string>{awaiting[0], awaiting[1]}));
         filter = {};
         filter.message_type = "";  // a present empty text is a real filter
         EXPECT_TRUE(h->list_outbound(filter, 100)->empty());
         EXPECT_EQ(h->list_outbound({}, 100)->size(), 5u);
         EXPECT_EQ(error_of(h->list_outbound({}, -1)), "invalid argument: limit must be >= 0: -1");
       }},
      {"enqueue refuses what the table forbids before writing anything",
       [](Harness& h) {
         auto with = [](auto change) {
           auto e = envelope(T0);
           change(e);
           return e;
         };
         using E = records::queue_op::EnqueueOutbound;
         const std::vector<std::pair<E, std::string>> refused = {
             {with([](E& e) { e.max_attempts = 0; }),
              "invalid argument: max_attempts + ttl_seconds must be > 0"},
             {with([](E& e) { e.ttl_seconds = 0; }),
              "invalid argument: max_attempts + ttl_seconds must be > 0"},
             {with([](E& e) { e.body_size_bytes = 0; }), "invalid argument: body_size_bytes out of range: 0"},
             {with([](E& e) { e.body_size_bytes = 8388609; }),
              "invalid argument: body_size_bytes out of range: 8388609"},
             {with([](E& e) { e.requires_ack = true; }),
              "invalid argument: ack_timeout_seconds required when requires_ack=true"},
             {with([](E& e) {
                e.requires_ack = true;
                e.ack_timeout_seconds = 0;
              }),
              "invalid argument: ack_timeout_seconds required when requires_ack=true"},
             {with([](E& e) { e.ttl_seconds = MAX_QUEUE_SPAN_SECONDS + 1; }),
              "invalid argument: ttl_seconds out of range: 9223372036854776"},
         };
         for (const auto& [e, text] : refused) EXPECT_EQ(error_of(h->enqueue_outbound(e)), text);
         auto unknown = h->enqueue_outbound(with([](E& e) { e.destination_key_id = "nobody"; }));
         ASSERT_FALSE(unknown.has_value());
         EXPECT_EQ(unknown.error().kind(), OutboundQueueError::Kind::Backend);
         EXPECT_TRUE(unknown.error().message().starts_with("backend: enqueue_outbound: "))
             << unknown.error().message();
         EXPECT_TRUE(h->list_outbound({}, 10)->empty());
         // Without an acknowledgement the time-out is stored as given.
         std::string id = h.enqueue(with([](E& e) { e.ack_timeout_seconds = 5; }));
         EXPECT_EQ(h.row(id).ack_timeout_seconds, 5);
       }},
      {"claims refuse a negative batch and a claim end past the time type",
       [](Harness& h) {
         EXPECT_EQ(error_of(h->claim_pending_outbound(-1, 30, WORKER)),
                   "invalid argument: batch_size must be >= 0: -1");
         EXPECT_EQ(error_of(h->claim_pending_outbound(1, MAX_QUEUE_SPAN_SECONDS + 1, WORKER)),
                   "invalid argument: claim_duration_seconds out of range: 9223372036854776");
       }},
      {"fast enqueues at one instant get distinct ids; unknown ids read as none",
       [](Harness& h) {
         std::set<std::string> ids;
         for (int i = 0; i < 50; ++i) {
           auto id = h->enqueue_outbound(envelope(T0));
           ASSERT_TRUE(id.has_value()) << id.error().message();
           ids.insert(*id);
         }
         EXPECT_EQ(ids.size(), 50u);
         auto none = h->outbound_status(NO_SUCH_ID);
         ASSERT_TRUE(none.has_value());
         EXPECT_FALSE(*none);
       }},
  };
  return cases;
}

// One set of backends and harnesses for the whole table, each row on a cleared queue.
class OutboundQueueStateMachine : public testing::DualBackendRows<Case> {
 protected:
  static void SetUpTestSuite() {
    DualBackendRows::SetUpTestSuite();
    sqlite_ = sqlite_harness(backends());
  }
  static void TearDownTestSuite() {
    postgres_.reset();
    sqlite_.reset();
    DualBackendRows::TearDownTestSuite();
  }
  void run_row(Harness& h) const {
    h.clear();
    h.now = T0;
    GetParam().run(h);
  }

  static inline std::unique_ptr<Harness> sqlite_;
  static inline std::unique_ptr<Harness> postgres_;
};

TEST_P(OutboundQueueStateMachine, OnBothBackends) {
  {
    SCOPED_TRACE("sqlite");
    run_row(*sqlite_);
  }
  if (!postgres_) {
    MORVA_PG_BACKEND_OR_SKIP(backends(), pg);
    postgres_ = postgres_harness(backends(), *pg);
  }
  SCOPED_TRACE("postgres");
  run_row(*postgres_);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundQueueStateMachine, ::testing::ValuesIn(state_machine_cases()),
                         morva::test::row_names(state_machine_cases(), &Case::name));

// Takes of one sender racing (as one sender's envelopes arriving on several connections do): the
// sender keeps exactly its bound, each row with a seq of its own.
TEST(OutboundQueue, ConcurrentTakesOfOneSenderKeepItsBound) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    constexpr std::int64_t BOUND = 40;
    constexpr int EACH = 30;
    std::uint8_t round = 0;
    for (int threads : {4, 16}) {
      ++round;
      const std::string sender = fmt::format("{}-{}", SENDER, threads);
      std::vector<std::string> failures(static_cast<std::size_t>(threads));
      std::vector<std::thread> racers;
      for (int t = 0; t < threads; ++t) {
        racers.emplace_back([&, t] {
          for (int i = 0; i < EACH; ++i) {
            DurableMessageId id{round, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
            auto taken =
                h->take_durable_message(RECEIVER, sender, id, digest(1), DurableEvent{1, {1}}, 1000, BOUND);
            // Another racer's event not handed yet may hold the bound: sent again, as a sender does.
            while (taken && taken->kind == DurableTake::Kind::Full) {
              std::this_thread::yield();
              taken =
                  h->take_durable_message(RECEIVER, sender, id, digest(1), DurableEvent{1, {1}}, 1000, BOUND);
            }
            auto handed = taken ? h->hand_durable_message(RECEIVER, sender, id) : QueueResult<void>();
            if (!taken || taken->kind != DurableTake::Kind::Taken || !handed) {
              failures[static_cast<std::size_t>(t)] = !taken    ? taken.error().message()
                                                      : !handed ? handed.error().message()
                                                                : "not taken";
              return;
            }
          }
        });
      }
      for (std::thread& racer : racers) racer.join();
      for (const std::string& failure : failures) EXPECT_EQ(failure, "") << threads << " threads";
      EXPECT_EQ(h.intake_rows(sender), (std::pair<std::int64_t, std::int64_t>{BOUND, BOUND}))
          << threads << " threads";
    }
  });
}

// Once the store is closed for good, every holder of the backend is refused, reads and writes
// alike, with the closing reason.
TEST(OutboundQueue, AClosedStoreRefusesEveryOperation) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    const std::string id = h.enqueue(envelope(T0, 1));
    h.close_store("engine has been closed");
    const auto refused = [](const auto& result) {
      return !result && result.error().message().find("engine has been closed") != std::string::npos;
    };
    EXPECT_TRUE(refused(h->enqueue_outbound(envelope(T0, 2))));
    EXPECT_TRUE(refused(h->claim_pending_outbound(10, 30, WORKER)));
    EXPECT_TRUE(refused(h->outbound_status(id)));
    EXPECT_TRUE(refused(h->cancel_outbound(id)));
    EXPECT_TRUE(refused(h->sweep_expired_claims()));
  });
}

// Dispatchers racing as the edges of one database do: each claims small batches and marks every
// row it got delivered until none is left. Every row is handed to one of them once, and each mark
// finds its row still the marker's.
TEST(OutboundQueue, ConcurrentClaimersNeverShareARow) {
  DualBackends b;
  auto race = [](std::vector<std::shared_ptr<OutboundQueue>> queues, Harness& h) {
    constexpr int ROWS = 60;
    for (int i = 0; i < ROWS; ++i)
      ASSERT_FALSE(h.enqueue(envelope(T0, static_cast<std::uint8_t>(i))).empty());
    const std::size_t workers = queues.size();
    std::vector<std::vector<std::string>> taken(workers);
    std::vector<std::string> failures(workers);
    auto drain = [&](std::size_t who) {
      const std::string name = fmt::format("w{}", who);
      for (;;) {
        auto rows = queues[who]->claim_pending_outbound(3, 30, name);
        if (!rows) {
          failures[who] = rows.error().message();
          return;
        }
        if (rows->empty()) return;
        for (const auto& r : *rows) {
          taken[who].push_back(r.queue_id);
          if (auto marked = queues[who]->mark_transport_delivered(r.queue_id, name, "quic"); !marked) {
            failures[who] = marked.error().message();
            return;
          }
        }
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(drain, w);
    for (auto& t : threads) t.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    std::multiset<std::string> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(ROWS));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(ROWS));
    for (const std::string& id : std::set<std::string>(all.begin(), all.end())) {
      const OutboundQueueRow r = h.row(id);
      EXPECT_EQ(r.status, OutboundStatus::Delivered) << id;
      EXPECT_EQ(r.attempt_count, 1) << id;
    }
  };
  on_both(b, [&](Harness& h) {
    if (!h.postgres) {
      SCOPED_TRACE("one connection");
      race({h.queue, h.queue, h.queue, h.queue}, h);
      h.clear();
      // Another connection to the same file stands for another process.
      SCOPED_TRACE("two connections");
      auto other = b.another_sqlite();
      ASSERT_TRUE(other);
      auto second = sqlite_outbound_queue(other, [] { return T0; });
      race({h.queue, second, h.queue, second}, h);
      return;
    }
    // Each operation takes a pooled connection of its own: four sessions at once.
    race({h.queue, h.queue, h.queue, h.queue}, h);
  });
}

// A backend's queues tell its listeners of each row taken, whichever queue object wrote it (the
// engine makes one per call); a refused row is told to nobody, another backend's rows are not
// heard, and a dropped handle hears no more.
TEST(OutboundQueue, ListenersHearEveryRowTheirBackendTakes) {
  DualBackends b;
  on_both(b, [&](Harness& h) {
    int heard = 0;
    auto handle = h->on_rows_added([&heard] { ++heard; });
    ASSERT_TRUE(handle);
    h.enqueue(envelope(T0, 1));
    EXPECT_EQ(heard, 1);
    auto refused = envelope(T0, 2);
    refused.destination_key_id = "nobody";
    EXPECT_FALSE(h->enqueue_outbound(refused).has_value());
    EXPECT_EQ(heard, 1) << "a refused row is no row";
    if (!h.postgres) {
      auto same = sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                                        [] { return T0; });
      ASSERT_TRUE(same->enqueue_outbound(envelope(T0, 3)).has_value());
      EXPECT_EQ(heard, 2) << "another queue object of the same backend";
      auto other = b.another_sqlite();
      ASSERT_TRUE(other);
      ASSERT_TRUE(
          sqlite_outbound_queue(other, [] { return T0; })->enqueue_outbound(envelope(T0, 4)).has_value());
      EXPECT_EQ(heard, 2) << "another backend (as another process) is not heard";
    }
    handle.reset();
    h.enqueue(envelope(T0, 5));
    EXPECT_EQ(heard, h.postgres ? 1 : 2) << "the dropped handle hears no more";
  });
}

// An id that is not a UUID names no row on either backend: PostgreSQL's uuid column would refuse
// the text itself, a failure no retry mends.
TEST(OutboundQueue, ANonUuidIdNamesNoRowOnBothBackends) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    const std::string id = "not-a-uuid";
    auto status = h->outbound_status(id);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_FALSE(*status);
    EXPECT_EQ(error_of(h->mark_ack_received(id, PEER, Bytes{1})),
              "invalid state transition: queue_id " + id + " not in 'awaiting_ack'");
    EXPECT_EQ(error_of(h->mark_transport_delivered(id, WORKER, "quic")),
              "invalid state transition: queue_id " + id + " not in 'sending'");
    auto failed = h->mark_transport_failed(id, WORKER, "io", "x", "quic", at(1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "invalid state transition: queue_id " + id + " not in 'sending'");
    EXPECT_EQ(error_of(h->hold_outbound(id, WORKER, at(1))),
              "invalid state transition: queue_id " + id + " not in 'sending'");
    EXPECT_EQ(error_of(h->replay_abandoned(id)),
              "invalid state transition: queue_id " + id + " not in 'abandoned'");
    EXPECT_EQ(error_of(h->cancel_outbound(id)), "ok");
    EXPECT_EQ(error_of(h->mark_replay_resolved(id, PEER)), "ok");
  });
}

// Delivered marks written together: each row keeps its own answer and transport, in the order
// given, and a refusal among them (another claim's row, a row named twice, one delivered before,
// ids that name no row) leaves the others marked.
TEST(OutboundQueue, DeliveredMarksTogetherKeepEachRowsOwnOutcome) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    const std::string plain = h.sending(envelope(T0, 1));
    const std::string acked = h.sending(envelope(T0, 2, true));
    const std::string theirs = h.enqueue(envelope(T0, 3));
    ASSERT_EQ(h.claim(10, "worker-2").size(), 1u);
    const std::string before = h.sending(envelope(T0, 4));
    ASSERT_EQ(error_of(h->mark_transport_delivered(before, WORKER, "quic")), "ok");
    const std::string refused = "invalid state transition: queue_id ";
    const std::vector<std::pair<OutboundQueue::DeliveredMark, std::string>> rows = {
        {{acked, "tcp"}, "ok"},
        {{theirs, "quic"}, refused + theirs + " is held by another claim"},
        {{plain, "lora"}, "ok"},
        {{acked, "quic"}, refused + acked + " not in 'sending'"},
        {{before, "quic"}, refused + before + " not in 'sending'"},
        {{NO_SUCH_ID, "quic"}, refused + std::string(NO_SUCH_ID) + " not in 'sending'"},
        {{"not-a-uuid", "quic"}, refused + "not-a-uuid not in 'sending'"},
    };
    std::vector<OutboundQueue::DeliveredMark> marks;
    for (const auto& row : rows) marks.push_back(row.first);
    const auto marked = h->mark_transport_delivered_each(marks, WORKER);
    ASSERT_EQ(marked.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(error_of(marked[i]), rows[i].second) << i;
    EXPECT_EQ(h.row(acked).status, OutboundStatus::AwaitingAck);
    EXPECT_EQ(h.row(acked).last_transport, "tcp");
    EXPECT_EQ(h.row(plain).status, OutboundStatus::Delivered);
    EXPECT_EQ(h.row(plain).last_transport, "lora");
    EXPECT_EQ(h.row(theirs).status, OutboundStatus::Sending);
    EXPECT_EQ(h.row(theirs).claimed_by, "worker-2");
    EXPECT_EQ(h.row(before).last_transport, "quic");
    EXPECT_TRUE(h->mark_transport_delivered_each({}, WORKER).empty());
  });
}

// A damaged row is never taken for an absent one: its status read and a listing that reaches it
// fail, naming the row and the column that does not read.
struct DamagedReadCase {
  std::string_view name;
  std::string sqlite_change;  // an UPDATE's assignments
  std::string pg_change;
  std::string column;  // as the failure names it
};

const std::vector<DamagedReadCase>& damaged_read_cases() {
  static const std::vector<DamagedReadCase> cases = {
      {"a 31-byte digest", "body_sha256 = zeroblob(31)", "body_sha256 = decode(repeat('00', 31), 'hex')",
       "body_sha256"},
      {"a time that does not parse", "enqueued_at = 'yesterday'", "enqueued_at = 'infinity'", "enqueued_at"},
  };
  return cases;
}

class OutboundQueueDamagedReads : public ::testing::TestWithParam<DamagedReadCase> {};

TEST_P(OutboundQueueDamagedReads, FailNamingTheRowAndColumn) {
  const DamagedReadCase& c = GetParam();
  DualBackends b;
  on_both(b, [&](Harness& h) {
    std::string damaged = h.enqueue(envelope(T0, 1));
    h.enqueue(envelope(T0, 2));
    if (h.postgres) {
      b.pg_exec(
          "ALTER TABLE morvalens.edge_outbound_queue DROP CONSTRAINT IF EXISTS body_sha256_correct_length");
      const PgParam id[] = {PgParam::text(damaged)};
      b.pg_exec("UPDATE morvalens.edge_outbound_queue SET " + c.pg_change + " WHERE queue_id = $1::uuid", id);
    } else {
      b.sqlite_exec("PRAGMA ignore_check_constraints = ON");
      b.sqlite_exec("UPDATE edge_outbound_queue SET " + c.sqlite_change + " WHERE queue_id = '" + damaged +
                    "'");
      b.sqlite_exec("PRAGMA ignore_check_constraints = OFF");
    }
    const auto names_the_row = [&](std::string_view read, const std::string& message) {
      EXPECT_TRUE(message.starts_with(read)) << message;
      EXPECT_NE(message.find("edge_outbound_queue row " + damaged + " does not read: "), std::string::npos)
          << message;
      EXPECT_NE(message.find(c.column), std::string::npos) << message;
    };
    auto status = h->outbound_status(damaged);
    ASSERT_FALSE(status.has_value()) << "read as " << (*status ? "a row" : "no row");
    EXPECT_EQ(status.error().kind(), records::OutboundQueueError::Kind::Backend);
    names_the_row("backend: outbound_status: ", status.error().message());
    auto listed = h->list_outbound(records::OutboundFilter{}, 10);
    ASSERT_FALSE(listed.has_value()) << listed->size() << " rows listed";
    names_the_row("backend: list_outbound: ", listed.error().message());
    h.clear();
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundQueueDamagedReads, ::testing::ValuesIn(damaged_read_cases()),
                         morva::test::row_names(damaged_read_cases(), &DamagedReadCase::name));

// A stored time that does not read fails the plain reads (above) and is passed over by a claim;
// the sweeps pass over it and still do their work on the other rows.
TEST(OutboundQueue, SqliteDamagedTimeIsSkippedByClaimsAndSweeps) {
  DualBackends b;
  auto harness = sqlite_harness(b);
  Harness& h = *harness;
  std::string damaged = h.enqueue(envelope(T0, 1, false, 3, 10));
  std::string expired = h.enqueue(envelope(T0, 2, false, 3, 10));
  sqlite_set_time(b.sqlite(), "enqueued_at", damaged, "yesterday");
  h.now = at(100);
  EXPECT_EQ(*h->sweep_ttl_expired(), 1);
  EXPECT_EQ(h.row(expired).status, OutboundStatus::Abandoned);
  // The claim passes over the damaged row, due first, and hands out the readable ones; the
  // damaged row stays pending, unclaimed, and its attempts unspent.
  std::string fine = h.enqueue(envelope(at(-5), 3, false, 3, 1000), at(90));
  std::string later = h.enqueue(envelope(at(-4), 4, false, 3, 1000), at(90));
  sqlite_set_time(b.sqlite(), "next_attempt_after", damaged, sqlite_time_text(at(-10)));
  for (std::int64_t batch : {1, 10}) {
    SCOPED_TRACE(batch);
    auto claim = h->claim_pending_outbound(batch, 30, WORKER);
    ASSERT_TRUE(claim.has_value()) << claim.error().message();
    ASSERT_EQ(claim->size(), 1u);
    EXPECT_EQ(claim->front().queue_id, batch == 1 ? fine : later);
  }
  b.sqlite_exec("UPDATE edge_outbound_queue SET enqueued_at = '" + sqlite_time_text(T0) +
                "' WHERE queue_id = '" + damaged + "'");
  OutboundQueueRow kept = h.row(damaged);
  EXPECT_EQ(kept.status, OutboundStatus::Pending);
  EXPECT_EQ(kept.attempt_count, 0);
  EXPECT_FALSE(kept.claimed_by);
}

// Delivered marks from many threads at once, each thread on its own queue object and clock, as
// Python threads and dispatchers of one engine make them: every call gets its own row's answer
// (a row of another claim refused, or found delivered by its claimer first; of two marks of one
// row exactly one lands; an unknown id refused), and each row keeps its own caller's transport
// and time however the marks were written together.
TEST(OutboundQueue, ConcurrentDeliveredMarksKeepEachCallersOwnOutcome) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    constexpr int MINE = 48, THEIRS = 8, THREADS = 12;
    std::vector<std::string> mine, theirs;
    for (int i = 0; i < MINE; ++i) mine.push_back(h.enqueue(envelope(T0, static_cast<std::uint8_t>(i))));
    ASSERT_EQ(h.claim(MINE).size(), static_cast<std::size_t>(MINE));
    for (int i = 0; i < THEIRS; ++i)
      theirs.push_back(h.enqueue(envelope(T0, static_cast<std::uint8_t>(100 + i))));
    ASSERT_EQ(h.claim(THEIRS, "worker-2").size(), static_cast<std::size_t>(THEIRS));
    const std::string refused = "invalid state transition: queue_id ";
    struct Call {
      std::vector<std::string> ids;
      std::string by;
      std::vector<std::string> answers = {};
      int thread = 0;
    };
    std::vector<Call> calls;
    for (int i = 0; i < MINE; ++i)
      calls.push_back({{mine[static_cast<std::size_t>(i)]}, std::string(WORKER)});
    for (int i = 0; i < 8; ++i) calls.push_back({{mine[static_cast<std::size_t>(i)]}, std::string(WORKER)});
    for (const std::string& id : theirs) {
      calls.push_back({{id}, std::string(WORKER)});
      calls.push_back({{id}, "worker-2"});
    }
    calls.push_back({{std::string(NO_SUCH_ID)}, std::string(WORKER)});
    // Several rows in one call, one of them named twice.
    calls.push_back({{mine[40], mine[41], mine[40]}, std::string(WORKER)});
    std::vector<std::vector<std::size_t>> of_thread(THREADS);
    for (std::size_t c = 0; c < calls.size(); ++c) {
      calls[c].thread = static_cast<int>(c % THREADS);
      of_thread[c % THREADS].push_back(c);
    }
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        auto queue = h.queue_on([t] { return at(t + 1); });
        ready.fetch_add(1);
        while (ready.load() < THREADS) std::this_thread::yield();
        for (std::size_t c : of_thread[static_cast<std::size_t>(t)]) {
          Call& call = calls[c];
          const std::string transport = fmt::format("t{}", c);
          if (call.ids.size() == 1) {
            call.answers.push_back(
                error_of(queue->mark_transport_delivered(call.ids[0], call.by, transport)));
            continue;
          }
          std::vector<OutboundQueue::DeliveredMark> marks;
          for (const std::string& id : call.ids) marks.push_back({id, transport});
          for (const auto& answer : queue->mark_transport_delivered_each(marks, call.by))
            call.answers.push_back(error_of(answer));
        }
      });
    for (std::thread& thread : threads) thread.join();

    std::map<std::string, std::vector<std::size_t>> landed;  // the calls whose mark of a row landed
    for (std::size_t c = 0; c < calls.size(); ++c) {
      const Call& call = calls[c];
      ASSERT_EQ(call.answers.size(), call.ids.size());
      for (std::size_t k = 0; k < call.ids.size(); ++k) {
        const std::string& id = call.ids[k];
        const std::string& answer = call.answers[k];
        if (answer == "ok") {
          landed[id].push_back(c);
        } else if (id == NO_SUCH_ID || call.by == WORKER) {
          const bool other_claim = std::ranges::find(theirs, id) != theirs.end();
          if (!other_claim || answer != refused + id + " is held by another claim") {
            EXPECT_EQ(answer, refused + id + " not in 'sending'") << c;
          }
        } else {
          ADD_FAILURE() << "the claimer's mark of " << id << " was refused: " << answer;
        }
      }
    }
    EXPECT_EQ(landed.count(std::string(NO_SUCH_ID)), 0u);
    for (const std::string& id : theirs) {
      ASSERT_EQ(landed[id].size(), 1u) << id;
      EXPECT_EQ(calls[landed[id][0]].by, "worker-2") << id;
    }
    for (const std::string& id : mine) ASSERT_EQ(landed[id].size(), 1u) << id;
    for (const auto& [id, by] : landed) {
      const OutboundQueueRow r = h.row(id);
      EXPECT_EQ(r.status, OutboundStatus::Delivered) << id;
      EXPECT_EQ(r.last_transport, fmt::format("t{}", by[0])) << id;
      EXPECT_EQ(r.transport_delivered_at, at(calls[by[0]].thread + 1)) << id;
      EXPECT_FALSE(r.claimed_by) << id;
    }
  });
}

// The spread claim a dispatcher makes: earliest due first, the destinations left out never
// claimed, and with one a destination only its earliest due row. Destinations A, B and C (three
// registered keys), their rows due at the seconds given.
TEST(OutboundQueue, SpreadClaimTakesEachDestinationsEarliestOutsideThoseLeftOut) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    const std::string_view a = SENDER, bb = PEER, c = OTHER_PEER;
    const std::vector<std::pair<std::string_view, int>> rows = {{a, -30},  {a, -20}, {a, -10},
                                                                {bb, -25}, {bb, -5}, {c, -15}};
    struct Case {
      std::string_view name;
      std::int64_t batch;
      ClaimSpread spread;
      std::vector<std::pair<std::string_view, int>> claimed;  // in due order
    };
    const Case cases[] = {
        {"one a destination", 10, {true, {}}, {{a, -30}, {bb, -25}, {c, -15}}},
        {"one a destination, the earliest two", 2, {true, {}}, {{a, -30}, {bb, -25}}},
        {"one a destination, A left out", 10, {true, {std::string(a)}}, {{bb, -25}, {c, -15}}},
        {"B left out", 3, {false, {std::string(bb)}}, {{a, -30}, {a, -20}, {c, -15}}},
        {"every destination left out", 10, {true, {std::string(a), std::string(bb), std::string(c)}}, {}},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      h.clear();
      std::map<std::string, std::pair<std::string_view, int>> of;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        auto e = envelope(at(rows[i].second), static_cast<std::uint8_t>(i));
        e.destination_key_id = rows[i].first;
        of[h.enqueue(e)] = rows[i];
      }
      auto claimed = h->claim_pending_outbound(k.batch, 30, WORKER, k.spread);
      ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
      std::vector<std::pair<std::string_view, int>> got;
      for (const OutboundQueueRow& row : *claimed) {
        EXPECT_EQ(row.status, OutboundStatus::Sending);
        got.push_back(of[row.queue_id]);
      }
      std::ranges::sort(got, {}, &std::pair<std::string_view, int>::second);
      EXPECT_EQ(got, k.claimed);
    }
  });
}

// A row to `destination` due at at(`due`), of envelope `seed`; its queue id.
std::string enqueue_to(Harness& h, std::string_view destination, int due, std::uint8_t seed) {
  auto e = envelope(at(due), seed);
  e.destination_key_id = destination;
  return h.enqueue(e);
}

// A destination's rows parked (due later, as a dispatcher parks a destination that does not
// answer) are out of every claim until then, past which or once let go they come back in the
// order they were queued; a row due after the park, a row out for sending and another
// destination's rows stay as they were.
TEST(OutboundQueue, ParkedDestinationsRowsWaitAndComeBackInTheirOrder) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    auto enqueue = [&](std::string_view destination, int due, std::uint8_t n) {
      return enqueue_to(h, destination, due, n);
    };
    const ClaimSpread one_each{true, {}};
    const std::string sending = enqueue(SENDER, -40, 1);
    auto first = h->claim_pending_outbound(1, 30, WORKER, one_each);
    ASSERT_TRUE(first.has_value() && first->size() == 1u);
    ASSERT_EQ(first->front().queue_id, sending);
    const std::string a1 = enqueue(SENDER, -10, 2), a2 = enqueue(SENDER, -30, 3),
                      a3 = enqueue(SENDER, -20, 4);
    const std::string later = enqueue(SENDER, 100, 5), other = enqueue(PEER, -25, 6);
    auto parked = h->reschedule_destination(SENDER, std::nullopt, at(50), at(50));
    ASSERT_TRUE(parked.has_value()) << parked.error().message();
    EXPECT_EQ(*parked, 3);
    auto claimed = h->claim_pending_outbound(10, 30, WORKER, one_each);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    ASSERT_EQ(claimed->size(), 1u);
    EXPECT_EQ(claimed->front().queue_id, other);
    EXPECT_EQ(h.row(sending).status, OutboundStatus::Sending);
    EXPECT_EQ(h.row(later).next_attempt_after, at(100));
    // Let go: what was parked to at(50) is due now, the row due later is not.
    auto released = h->reschedule_destination(SENDER, at(0), at(50), at(0));
    ASSERT_TRUE(released.has_value()) << released.error().message();
    EXPECT_EQ(*released, 3);
    EXPECT_EQ(h.row(later).next_attempt_after, at(100));
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
      auto one = h->claim_pending_outbound(1, 30, WORKER, one_each);
      ASSERT_TRUE(one.has_value()) << one.error().message();
      for (const OutboundQueueRow& row : *one) order.push_back(row.queue_id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{a1, a2, a3}));
    auto refused = h->reschedule_destination("", std::nullopt, at(50), at(50));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), OutboundQueueError::Kind::InvalidArgument);
  });
}

// A pass's parks in one call: each claimed row is pending again at its destination's instant, its
// attempt given back, with every pending row of its destination due by then; a row due after it,
// a row another claim holds, a row that left the claim and another destination's rows stay as
// they were, and the next claims take none of the parked until their instant.
TEST(OutboundQueue, ParkedClaimsWaitWithTheirDestinationsRowsInOneCall) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    auto enqueue = [&](std::string_view destination, int due, std::uint8_t n) {
      return enqueue_to(h, destination, due, n);
    };
    const ClaimSpread one_each{true, {}};
    const std::string s1 = enqueue(SENDER, -40, 1), p1 = enqueue(PEER, -39, 2),
                      o1 = enqueue(OTHER_PEER, -38, 3);
    auto claimed = h->claim_pending_outbound(3, 30, WORKER, one_each);
    ASSERT_TRUE(claimed.has_value() && claimed->size() == 3u);
    const std::string s2 = enqueue(SENDER, -10, 4), s3 = enqueue(SENDER, 40, 5),
                      s_later = enqueue(SENDER, 100, 6);
    const std::string p2 = enqueue(PEER, -5, 7), o2 = enqueue(OTHER_PEER, -4, 8);
    // The claim sweep took the peer's row back before the park: it is no longer this claim's.
    ASSERT_TRUE(h->hold_outbound(p1, WORKER, at(-39)).has_value());
    const OutboundQueue::ParkedRow parks[] = {{s1, SENDER, at(50)}, {p1, PEER, at(60)}};
    auto moved = h->park_claimed(parks, WORKER);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(*moved, 5);  // s1 (held), s2, s3; p1 and p2
    for (const auto& [id, due] :
         {std::pair{s1, 50}, {s2, 50}, {s3, 50}, {s_later, 100}, {p1, 60}, {p2, 60}}) {
      SCOPED_TRACE(due);
      EXPECT_EQ(h.row(id).status, OutboundStatus::Pending);
      EXPECT_EQ(h.row(id).next_attempt_after, at(due));
    }
    EXPECT_EQ(h.row(s1).attempt_count, 0) << "the park's claimed row keeps its attempt";
    EXPECT_EQ(h.row(o1).status, OutboundStatus::Sending);
    auto next = h->claim_pending_outbound(10, 30, WORKER, one_each);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ(next->front().queue_id, o2);
    // A claimer that holds none of them parks nothing of theirs.
    const OutboundQueue::ParkedRow foreign[] = {{o1, OTHER_PEER, at(70)}};
    auto none = h->park_claimed(foreign, "worker-2");
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_EQ(*none, 0);
    EXPECT_EQ(h.row(o1).status, OutboundStatus::Sending);
  });
}

// On Postgres a destination whose earliest due row another claim holds (locked in its
// transaction) gives no row to the spread claim, so two of its rows are not sent at once; when
// every row the claim would take is held so, it looks past them and takes what is free.
TEST(OutboundQueue, PostgresSpreadClaimLeavesADestinationWhoseEarliestIsHeld) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  auto enqueue = [&](std::string_view destination, int due) {
    auto e = envelope(at(due), static_cast<std::uint8_t>(due + 100));
    e.destination_key_id = destination;
    return h.enqueue(e);
  };
  const std::string a_first = enqueue(SENDER, -30), a_second = enqueue(SENDER, -20);
  const std::string b_first = enqueue(PEER, -25);
  auto holder = pg->pool_get();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->execute("BEGIN").has_value());
  const PgParam key[] = {PgParam::text(a_first)};
  ASSERT_TRUE(
      (*holder)
          ->execute("SELECT 1 FROM morvalens.edge_outbound_queue WHERE queue_id = $1::uuid FOR UPDATE", key)
          .has_value());
  const ClaimSpread one_each{true, {}};
  auto claimed = h->claim_pending_outbound(10, 30, WORKER, one_each);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().queue_id, b_first);
  // Only A's rows are left: its earliest held, the claim takes what is free.
  claimed = h->claim_pending_outbound(10, 30, WORKER, one_each);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().queue_id, a_second);
  ASSERT_TRUE((*holder)->execute("ROLLBACK").has_value());
  EXPECT_EQ(h.row(a_first).status, OutboundStatus::Pending);
}

// Dispatchers claiming and parking at once over destinations they share, as eight of them do on
// one database, beside a host letting destinations go and the sweeps: the parks lock pending rows
// of several destinations each, and none of the calls fails (a deadlock between two of them is no
// store outage). Every row ends pending, its
// attempts given back, none left claimed.
TEST(OutboundQueue, PostgresDispatchersClaimingAndParkingAtOnceAllSucceed) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  constexpr int DESTINATIONS = 6, ROWS_EACH = 30, DISPATCHERS = 8, ROUNDS = 25;
  std::vector<std::string> destinations;
  for (int d = 0; d < DESTINATIONS; ++d) {
    destinations.push_back(fmt::format("dest-{}", d));
    testing::insert_fixture_key(*pg, destinations.back());
  }
  std::vector<std::string> ids;
  for (int d = 0; d < DESTINATIONS; ++d)
    for (int n = 0; n < ROWS_EACH; ++n)
      ids.push_back(enqueue_to(h, destinations[static_cast<std::size_t>(d)], -100,
                               static_cast<std::uint8_t>(d * ROWS_EACH + n)));
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto failed = [&](std::string text) {
    std::scoped_lock lock(failures_mutex);
    failures.push_back(std::move(text));
  };
  std::vector<std::thread> dispatchers;
  for (int k = 0; k < DISPATCHERS; ++k)
    dispatchers.emplace_back([&, k] {
      auto queue = h.queue_on([] { return T0; });
      const std::string by = fmt::format("dispatcher-{}", k);
      const ClaimSpread spread{k % 2 == 0, {}};
      for (int round = 0; round < ROUNDS; ++round) {
        auto claimed = queue->claim_pending_outbound(DESTINATIONS, 30, by, spread);
        if (!claimed) return failed("claim: " + claimed.error().message());
        std::vector<OutboundQueue::ParkedRow> parks;
        for (const OutboundQueueRow& row : *claimed)
          parks.push_back({row.queue_id, row.destination_key_id, at(-50 + round % 3)});
        // Each dispatcher parks its destinations in an order of its own.
        std::ranges::sort(parks, [&](const auto& x, const auto& y) {
          return (k % 2 == 0) == (x.destination_key_id < y.destination_key_id);
        });
        std::ranges::rotate(
            parks, parks.begin() + static_cast<std::ptrdiff_t>(parks.empty() ? 0 : (k / 2) % parks.size()));
        auto moved = queue->park_claimed(parks, by);
        if (!moved) return failed("park_claimed: " + moved.error().message());
      }
    });
  // Beside them, a host letting destinations go and the sweeps, each over many rows at once.
  dispatchers.emplace_back([&] {
    auto queue = h.queue_on([] { return T0; });
    for (int round = 0; round < ROUNDS; ++round) {
      for (const std::string& destination : destinations) {
        auto released = queue->reschedule_destination(destination, std::nullopt, at(0), at(-60));
        if (!released) return failed("reschedule_destination: " + released.error().message());
      }
      if (auto swept = queue->sweep_expired_claims(); !swept)
        return failed("sweep_expired_claims: " + swept.error().message());
      if (auto swept = queue->sweep_ttl_expired(); !swept)
        return failed("sweep_ttl_expired: " + swept.error().message());
    }
  });
  for (std::thread& t : dispatchers) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  for (const std::string& id : ids) {
    const OutboundQueueRow row = h.row(id);
    EXPECT_EQ(row.status, OutboundStatus::Pending) << id;
    EXPECT_EQ(row.attempt_count, 0) << id;
  }
}

// A park the server ends as a deadlock's victim (another session took the row it waits for and
// then waits for one the park holds) runs again at once and parks what it would have.
TEST(OutboundQueue, PostgresParkChosenAsADeadlocksVictimRunsAgain) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  std::vector<std::string> rows;
  for (std::uint8_t n = 1; n <= 4; ++n) rows.push_back(enqueue_to(h, PEER, -40 + n, n));
  auto claimed = h->claim_pending_outbound(1, 30, WORKER);
  ASSERT_TRUE(claimed.has_value() && claimed->size() == 1u);
  std::ranges::sort(rows);  // the order the park takes its rows in
  auto other = pg->pool_get();
  ASSERT_TRUE(other.has_value());
  PgConn& side = **other;
  // This session waits long before it looks for a cycle, so the park is the one that finds it.
  ASSERT_TRUE(side.execute("BEGIN").has_value());
  ASSERT_TRUE(side.execute("SET LOCAL deadlock_timeout = '60s'").has_value());
  const auto lock_row = [&side](const std::string& id) {
    const PgParam key[] = {PgParam::text(id)};
    return side.execute("SELECT 1 FROM morvalens.edge_outbound_queue WHERE queue_id = $1::uuid FOR UPDATE",
                        key);
  };
  ASSERT_TRUE(lock_row(rows.back()).has_value());
  std::atomic<bool> parked{false};
  std::optional<QueueResult<std::int64_t>> park;
  std::thread parker([&] {
    const OutboundQueue::ParkedRow parks[] = {{claimed->front().queue_id, PEER, at(50)}};
    park = h->park_claimed(parks, WORKER);
    parked = true;
  });
  // The park holds the first rows and waits for the last.
  auto watcher = pg->pool_get();
  ASSERT_TRUE(watcher.has_value());
  bool waiting = false;
  for (int tries = 0; tries < 1000 && !waiting && !parked; ++tries) {
    auto seen = (*watcher)->execute(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%held AS%'");
    ASSERT_TRUE(seen.has_value()) << seen.error().message;
    waiting = seen->text(0, 0) != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << "the park never waited for the row this session holds";
  auto cycle = lock_row(rows.front());  // returns once the server has ended the park's statement
  EXPECT_TRUE(cycle.has_value()) << cycle.error().message;
  EXPECT_FALSE(parked) << "the park ended while this session still held its rows";
  ASSERT_TRUE(side.execute("COMMIT").has_value());
  parker.join();
  ASSERT_TRUE(park && park->has_value()) << (park ? park->error().message() : "no answer");
  EXPECT_EQ(**park, 4);
  for (const std::string& id : rows) EXPECT_EQ(h.row(id).next_attempt_after, at(50));
}

// Marks of one claim's rows made from a thread each, as a host's sends ending together make them,
// while another row of the claim has a different end: reported failed or held before, or never
// reported at all (its send still running, or its host gone). Every mark lands with its own
// answer and nothing waits for the row that never comes; that row stays where its report left it.
TEST(OutboundQueue, MarksOfAClaimLandWhateverBecomesOfItsOtherRows) {
  DualBackends b;
  on_both(b, [](Harness& h) {
    struct Case {
      std::string_view name;
      std::function<void(Harness&, const std::string&)> fate;
      OutboundStatus left;
    };
    const Case cases[] = {
        {"never reported", [](Harness&, const std::string&) {}, OutboundStatus::Sending},
        {"failed",
         [](Harness& h, const std::string& id) {
           EXPECT_TRUE(h->mark_transport_failed(id, WORKER, "io", "reset", "quic", at(5)).has_value());
         },
         OutboundStatus::Pending},
        {"held",
         [](Harness& h, const std::string& id) {
           EXPECT_EQ(error_of(h->hold_outbound(id, WORKER, at(5))), "ok");
         },
         OutboundStatus::Pending},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      h.clear();
      constexpr int ROWS = 8;
      for (int i = 0; i < ROWS; ++i) h.enqueue(envelope(T0, static_cast<std::uint8_t>(i)));
      std::vector<std::string> ids;
      for (const OutboundQueueRow& row : h.claim(ROWS)) ids.push_back(row.queue_id);
      ASSERT_EQ(ids.size(), static_cast<std::size_t>(ROWS));
      c.fate(h, ids.back());
      // Two bursts: the second finds marks that came in company before.
      for (const auto& [first, last] : {std::pair{0, 3}, std::pair{3, ROWS - 1}}) {
        std::vector<std::string> answers(static_cast<std::size_t>(last - first));
        std::atomic<int> ready = 0;
        std::vector<std::thread> threads;
        for (int i = first; i < last; ++i)
          threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < last - first) std::this_thread::yield();
            answers[static_cast<std::size_t>(i - first)] =
                error_of(h->mark_transport_delivered(ids[static_cast<std::size_t>(i)], WORKER, "quic"));
          });
        for (std::thread& thread : threads) thread.join();
        for (int i = first; i < last; ++i) {
          EXPECT_EQ(answers[static_cast<std::size_t>(i - first)], "ok") << i;
          EXPECT_EQ(h.row(ids[static_cast<std::size_t>(i)]).status, OutboundStatus::Delivered) << i;
        }
      }
      EXPECT_EQ(h.row(ids.back()).status, c.left);
    }
  });
}

// Marks that wait while another is being written go together into one statement; when the
// server ends that statement's session, every call in it fails with the same error and none of
// its rows moves, and marks made after it are written on a new connection.
TEST(OutboundQueue, PostgresMarksWrittenTogetherFailTogether) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  constexpr int WAITING = 6;
  std::vector<std::string> ids;
  for (int i = 0; i <= WAITING; ++i) ids.push_back(h.enqueue(envelope(T0, static_cast<std::uint8_t>(i))));
  ASSERT_EQ(h.claim(WAITING + 1).size(), static_cast<std::size_t>(WAITING + 1));
  // ids[0] is written first, alone; ids[1] holds back the statement of the marks waiting behind it.
  auto lock_row = [&](const std::string& id) {
    auto conn = pg->pool_get();
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE((*conn)->execute("BEGIN").has_value());
    const PgParam key[] = {PgParam::text(id)};
    EXPECT_TRUE(
        (*conn)
            ->execute("SELECT 1 FROM morvalens.edge_outbound_queue WHERE queue_id = $1::uuid FOR UPDATE", key)
            .has_value());
    return std::move(*conn);
  };
  auto first = lock_row(ids[0]);
  auto held = lock_row(ids[1]);
  auto watcher = pg->pool_get();
  ASSERT_TRUE(watcher.has_value());
  // The session of a mark statement waiting on a row lock, its text containing `part`.
  auto waiting_session = [&](std::string_view part) -> std::string {
    const PgParam like[] = {PgParam::text(fmt::format("%{}%", part))};
    for (int tries = 0; tries < 500; ++tries) {
      auto found = (*watcher)->execute(
          "SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock' AND query LIKE $1",
          like);
      EXPECT_TRUE(found.has_value());
      if (found && found->rows() > 0) return std::string(found->text(0, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  };
  std::string alone;
  std::thread writer([&] { alone = error_of(h->mark_transport_delivered(ids[0], WORKER, "quic")); });
  ASSERT_FALSE(waiting_session("WHERE queue_id = $3::uuid").empty());
  std::atomic<int> started = 0;
  std::vector<std::string> answers(WAITING);
  std::vector<std::thread> marks;
  for (int i = 0; i < WAITING; ++i)
    marks.emplace_back([&, i] {
      started.fetch_add(1);
      answers[static_cast<std::size_t>(i)] =
          error_of(h->mark_transport_delivered(ids[static_cast<std::size_t>(i + 1)], WORKER, "quic"));
    });
  while (started.load() < WAITING) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them waiting behind ids[0]
  ASSERT_TRUE(first->execute("COMMIT").has_value());
  writer.join();
  EXPECT_EQ(alone, "ok");
  const std::string together = waiting_session("FROM m WHERE q.queue_id = ANY(m.id)");
  ASSERT_FALSE(together.empty()) << "the waiting marks were not written in one statement";
  const PgParam pid[] = {PgParam::text(together)};
  ASSERT_TRUE((*watcher)->execute("SELECT pg_terminate_backend($1::int)", pid).has_value());
  // The session gone (the signal is not waited for), a mark that came too late for its statement
  // (a slow thread on a loaded machine) is written after it once the row is free, and lands.
  for (int tries = 0; tries < 500; ++tries) {
    auto left = (*watcher)->execute("SELECT 1 FROM pg_stat_activity WHERE pid = $1::int", pid);
    ASSERT_TRUE(left.has_value());
    if (left->rows() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held->execute("ROLLBACK").has_value());
  for (std::thread& mark : marks) mark.join();
  std::vector<OutboundQueue::DeliveredMark> again;
  std::string failed_with;  // the one error of every call in the statement
  for (int i = 1; i <= WAITING; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    const std::string& answer = answers[static_cast<std::size_t>(i - 1)];
    if (answer == "ok") {
      EXPECT_NE(h.row(id).status, OutboundStatus::Sending) << i;
      continue;
    }
    if (failed_with.empty()) failed_with = answer;
    EXPECT_EQ(answer, failed_with) << i;
    EXPECT_EQ(h.row(id).status, OutboundStatus::Sending) << i;
    again.push_back({id, "quic"});
  }
  EXPECT_GE(again.size(), 2u) << "no statement of several marks failed together";
  for (const auto& answer : h->mark_transport_delivered_each(again, WORKER))
    EXPECT_EQ(error_of(answer), "ok");
}

// On Postgres the claim is one statement: a claimed row that does not read is given back as it
// was before the claim (pending, unclaimed, attempts and last attempt unchanged) and the places
// left are claimed without it.
TEST(OutboundQueue, PostgresClaimGivesADamagedRowBackAsItWas) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  h.now = at(100);
  std::string damaged = h.enqueue(envelope(at(-10), 1, false, 3, 1000), at(90));
  std::string fine = h.enqueue(envelope(at(-5), 2, false, 3, 1000), at(90));
  std::string later = h.enqueue(envelope(at(-4), 3, false, 3, 1000), at(90));
  const PgParam params[] = {PgParam::text(pg_timestamp_text(at(-10))),
                            PgParam::text(pg_timestamp_text(at(7))), PgParam::text(damaged)};
  b.pg_exec(
      "UPDATE morvalens.edge_outbound_queue SET next_attempt_after = $1, last_attempt_at = $2, "
      "transport_delivered_at = 'infinity' WHERE queue_id = $3::uuid",
      params);
  auto ids = [](const std::vector<OutboundQueueRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.queue_id);
    return out;
  };
  EXPECT_EQ(ids(h.claim(1)), std::vector<std::string>{fine});
  EXPECT_EQ(ids(h.claim(10)), std::vector<std::string>{later});
  const PgParam mend[] = {PgParam::text(damaged)};
  b.pg_exec(
      "UPDATE morvalens.edge_outbound_queue SET transport_delivered_at = NULL WHERE queue_id = $1::uuid",
      mend);
  OutboundQueueRow kept = h.row(damaged);
  EXPECT_EQ(kept.status, OutboundStatus::Pending);
  EXPECT_EQ(kept.attempt_count, 0);
  EXPECT_EQ(kept.last_attempt_at, std::optional<Timestamp>(at(7)));
  EXPECT_FALSE(kept.claimed_by);
  EXPECT_FALSE(kept.claimed_until);
}

// 1,999 copies of the pending row `model`, each due a millisecond after the one before, and the
// table analysed as autovacuum would leave a backlog's.
void pg_backlog_analysed(DualBackends& b, std::string_view model) {
  const PgParam params[] = {PgParam::text(model)};
  b.pg_exec(
      "INSERT INTO morvalens.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
      "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
      "next_attempt_after, max_attempts, ttl_seconds, requires_ack) SELECT sender_key_id, "
      "destination_key_id, "
      "message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
      "next_attempt_after + n * interval '1 ms', max_attempts, ttl_seconds, requires_ack "
      "FROM morvalens.edge_outbound_queue, generate_series(1, 1999) AS n WHERE queue_id = $1::uuid",
      params);
  b.pg_exec("ANALYZE morvalens.edge_outbound_queue");
}

// Twelve runs of the one statement whose text is like `pattern`: the server's five trial plans,
// then the generic one kept. The pool hands out the connection returned last, the one they used.
void expect_one_plan_kept(PostgresBackend& pg, std::string_view pattern) {
  auto conn = pg.pool_get();
  ASSERT_TRUE(conn.has_value());
  auto plans = (*conn)->execute(
      "SELECT generic_plans, custom_plans FROM pg_prepared_statements WHERE statement LIKE '" +
      std::string(pattern) + "'");
  ASSERT_TRUE(plans.has_value()) << plans.error().message;
  ASSERT_EQ(plans->rows(), 1);
  EXPECT_EQ(*pg_queue_get_i64_at(PgRow{&*plans, 0}, 1), 5);
  EXPECT_EQ(*pg_queue_get_i64_at(PgRow{&*plans, 0}, 0), 7);
}

// The claim's prepared statement keeps one plan: a backlog the server has statistics for made the
// plan kept for `LIMIT $2` look dearer than one planned for the call's own size, so each claim was
// planned again (hundreds of microseconds of the server's time a claim). Claims of one and three
// share the statement; after the server's five trial plans, none is planned again.
TEST(OutboundQueue, PostgresKeepsOnePlanForTheClaim) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  h.now = at(100);
  pg_backlog_analysed(b, h.enqueue(envelope(at(-10), 1), at(90)));
  std::size_t claimed = 0;
  for (int i = 0; i < 12; ++i) claimed += h.claim(i % 2 ? 3 : 1).size();
  EXPECT_EQ(claimed, 24u);
  expect_one_plan_kept(*pg, "%SKIP LOCKED%");
}

// Marks written together keep one plan whatever their number: with each call's array lengths
// known to the planner, the statement was planned again on every call (a hundred microseconds of
// the server's time a call, more than its execution's share of a row).
TEST(OutboundQueue, PostgresKeepsOnePlanForMarksWrittenTogether) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  h.now = at(100);
  pg_backlog_analysed(b, h.enqueue(envelope(at(-10), 1), at(90)));
  for (int call = 0; call < 12; ++call) {
    const auto rows = h.claim(2 + call % 3);
    std::vector<OutboundQueue::DeliveredMark> marks;
    for (const auto& row : rows) marks.push_back({row.queue_id, "quic"});
    for (const auto& marked : h->mark_transport_delivered_each(marks, WORKER))
      EXPECT_EQ(error_of(marked), "ok");
  }
  expect_one_plan_kept(*pg, "%FROM m WHERE q.queue_id = ANY(m.id)%");
}

// The dispatcher's spread claim keeps one plan too: planned for each call's own values (the
// destinations left out, one a destination or not, the count), it was planned again on every call.
TEST(OutboundQueue, PostgresKeepsOnePlanForTheSpreadClaim) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  h.now = at(100);
  pg_backlog_analysed(b, h.enqueue(envelope(at(-10), 1), at(90)));
  for (int call = 0; call < 12; ++call) {
    const bool one_each = call % 2 == 0;  // every call a spread one: one a destination, or some left out
    const ClaimSpread spread{one_each, one_each && call % 4 == 0
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{std::string(OTHER_PEER)}};
    auto rows = h->claim_pending_outbound(1 + call % 3, 30, WORKER, spread);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_FALSE(rows->empty());
    for (const auto& row : *rows)
      EXPECT_EQ(error_of(h->mark_transport_delivered(row.queue_id, WORKER, "quic")), "ok");
  }
  expect_one_plan_kept(*pg, "%FROM firsts ORDER BY%");
}

// The generic plan of each statement prepared on `conn` whose text meets `where` (a condition on
// pg_prepared_statements' `statement`), as its text and its plan's lines.
template <class Conn>
std::vector<std::pair<std::string, std::string>> generic_plans(Conn& conn, std::string_view where) {
  std::vector<std::pair<std::string, std::string>> plans;
  EXPECT_TRUE(conn.execute("SET plan_cache_mode = force_generic_plan").has_value());
  auto statements = conn.execute(fmt::format(
      "SELECT name, cardinality(parameter_types)::bigint, statement FROM pg_prepared_statements WHERE {}",
      where));
  EXPECT_TRUE(statements.has_value()) << statements.error().message;
  for (int i = 0; statements && i < statements->rows(); ++i) {
    const PgRow row{&*statements, i};
    std::string nulls;
    for (std::int64_t n = *pg_queue_get_i64_at(row, 1); n > 0; --n) nulls += n > 1 ? "NULL, " : "NULL";
    auto plan = conn.execute(fmt::format("EXPLAIN EXECUTE {}({})", *pg_queue_get_string_at(row, 0), nulls));
    EXPECT_TRUE(plan.has_value()) << plan.error().message;
    std::string text;
    for (int line = 0; plan && line < plan->rows(); ++line)
      text += *pg_queue_get_string_at(PgRow{&*plan, line}, 0) + "\n";
    plans.emplace_back(*pg_queue_get_string_at(row, 2), std::move(text));
  }
  EXPECT_TRUE(conn.execute("RESET plan_cache_mode").has_value());
  return plans;
}

// Every statement that names a row by its id (or rows by theirs) finds it by the key, also under
// statistics taken while every row was pending: the planner then counts a state's rows as none and
// would rather read all the rows in that state through an index on it, a read that grows with the
// rows in flight (a mark visited 5 times the buffers at four dispatchers).
TEST(OutboundQueue, PostgresFindsARowByItsIdUnderAnyStatistics) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  h.now = at(100);
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 7; ++i) ids.push_back(h.enqueue(envelope(at(-60 + i), i + 1, i == 5), at(90)));
  pg_backlog_analysed(b, h.enqueue(envelope(at(0), 9), at(90)));

  ASSERT_EQ(h.claim(7).size(), 7u);
  EXPECT_EQ(error_of(h->mark_transport_delivered(ids[0], WORKER, "quic")), "ok");
  EXPECT_EQ(error_of(h->mark_transport_failed(ids[1], WORKER, "timeout", "t", "quic", at(200))), "ok");
  EXPECT_EQ(error_of(h->hold_outbound(ids[2], WORKER, at(200))), "ok");
  EXPECT_EQ(error_of(h->mark_replay_resolved(ids[3], PEER)), "ok");
  EXPECT_EQ(error_of(h->cancel_outbound(ids[4])), "ok");
  EXPECT_EQ(error_of(h->replay_abandoned(ids[4])), "ok");
  EXPECT_EQ(error_of(h->mark_transport_delivered(ids[5], WORKER, "quic")), "ok");
  const Bytes ack = {7};
  EXPECT_EQ(error_of(h->mark_ack_received(ids[5], PEER, ack)), "ok");
  const OutboundQueue::DeliveredMark together[] = {{ids[6], "quic"}, {NO_SUCH_ID, "quic"}};
  EXPECT_EQ(error_of(h->mark_transport_delivered_each(together, WORKER).front()), "ok");

  // The pool hands out the connection returned last: the one every operation above used.
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  const auto plans = generic_plans(
      **conn, "statement LIKE '%WHERE queue_id = $%' OR statement LIKE '%WHERE q.queue_id = m.queue_id%'");
  EXPECT_GE(plans.size(), 8u);
  for (const auto& [statement, text] : plans) {
    SCOPED_TRACE(statement);
    EXPECT_NE(text.find("edge_outbound_queue_pkey"), std::string::npos) << text;
    for (std::string_view other : {"_pending_dispatch", "_awaiting_ack_sweep", "_body_sha256_awaiting",
                                   "_destination", "_status_enqueued", "_claimed_until_sweep"})
      EXPECT_EQ(text.find(fmt::format("edge_outbound_queue{} ", other)), std::string::npos) << text;
  }
}

// A take past the per-sender bound finds the messages it puts beyond it, and trims them, through
// the sender's seq index, also under statistics of a sender with thousands of rows: a generic plan
// cannot tell how much of the sender `seq <= $2 - $3` covers, and read every row of the table.
TEST(OutboundQueue, PostgresIntakeBoundWalksTheSeqIndexUnderAnyStatistics) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto harness = postgres_harness(b, *pg);
  Harness& h = *harness;
  h.now = at(100);
  b.pg_exec(
      "INSERT INTO morvalens.edge_durable_intake (receiver_key_id, sender_key_id, message_id, body_sha256, "
      "seq, taken_at, kind, payload) SELECT 'elsewhere', 'many', decode(lpad(to_hex(n), 32, '0'), 'hex'), "
      "sha256(int8send(n)), n, now(), 5, NULL FROM generate_series(1, 3000) AS n");
  b.pg_exec("ANALYZE morvalens.edge_durable_intake");
  for (std::uint8_t n = 1; n <= 4; ++n) {
    auto taken = h->take_durable_message(RECEIVER, SENDER, DurableMessageId{n}, digest(n),
                                         DurableEvent{5, {}}, 100, 2);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    ASSERT_EQ(taken->kind, DurableTake::Kind::Taken);
    ASSERT_EQ(error_of(h->hand_durable_message(RECEIVER, SENDER, DurableMessageId{n})), "ok");
  }

  // The pool hands out the connection returned last: the one the takes used.
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  const auto plans =
      generic_plans(**conn,
                    "statement LIKE '%edge_durable_intake WHERE%seq <=%' "
                    "OR statement LIKE 'DELETE FROM morvalens.edge_durable_intake WHERE%seq%'");
  EXPECT_EQ(plans.size(), 2u);
  for (const auto& [statement, text] : plans) {
    SCOPED_TRACE(statement);
    EXPECT_NE(text.find("edge_durable_intake_receiver_sender_seq"), std::string::npos) << text;
    EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
  }
}

// The SQLite decoder over literal rows: the good row, then one damaged column at a time.
struct Column {
  std::string name;
  std::string literal;
};
using ColumnChanges = std::vector<std::pair<std::string, std::string>>;

const std::vector<Column>& good_columns() {
  static const std::vector<Column> good = {
      {"queue_id", "'q1'"},
      {"sender_key_id", "'s'"},
      {"destination_key_id", "'d'"},
      {"message_type", "'m'"},
      {"edge_schema_version", "'1'"},
      {"envelope_bytes", "x'0102'"},
      {"body_sha256", "zeroblob(32)"},
      {"body_size_bytes", "2"},
      {"status", "'awaiting_ack'"},
      {"enqueued_at", "'2030-01-01T00:00:00+00:00'"},
      {"next_attempt_after", "'2030-01-01T00:00:00.250+00:00'"},
      {"last_attempt_at", "NULL"},
      {"transport_delivered_at", "'2030-01-01T00:00:01+00:00'"},
      {"delivered_at", "NULL"},
      {"abandoned_at", "NULL"},
      {"abandoned_reason", "NULL"},
      {"attempt_count", "1"},
      {"max_attempts", "3"},
      {"ttl_seconds", "60"},
      {"last_error_class", "NULL"},
      {"last_error_detail", "NULL"},
      {"last_transport", "'quic'"},
      {"requires_ack", "2"},
      {"ack_timeout_seconds", "0"},
      {"ack_envelope_bytes", "NULL"},
      {"ack_received_at", "NULL"},
      {"claimed_until", "NULL"},
      {"claimed_by", "NULL"},
  };
  return good;
}

// The good row with `changes` made, decoded: "ok" or the refusal.
std::string decode_outbound(SqliteBackend& backend, const ColumnChanges& changes) {
  const std::vector<Column>& good = good_columns();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string literal = good[i].literal;
    for (const auto& [name, value] : changes)
      if (name == good[i].name) literal = value;
    sql += (i ? ", " : "") + literal + " AS " + good[i].name;
  }
  auto conn = backend.lock();
  auto stmt = conn->prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  auto row = sqlite_row_to_outbound_queue_row(*stmt);
  return row ? std::string("ok") : row.error().message;
}

// The plans of the lookups that must go through one index, with the statistics a new file has
// (none): every claim's pick walks the due-rows index from its earliest entry (else SQLite would
// take the (status, enqueued_at) index and sort every pending row for each claim, a cost that grows
// with the backlog); an acknowledgement finds its row through the digest (else SQLite read every
// awaiting row of the destination for each acknowledgement).
struct SqlitePlanCase {
  const char* name;
  std::string sql;
  std::string plan;
};

const std::vector<SqlitePlanCase>& sqlite_plan_cases() {
  static const std::vector<SqlitePlanCase> cases = {
      {"claim pick", std::string(SQLITE_CLAIM_PICK_SQL),
       "SEARCH edge_outbound_queue USING INDEX edge_outbound_queue_pending_dispatch "
       "(next_attempt_after<?)\n"},
      {"acknowledgement match",
       std::string(SQLITE_OUTBOUND_ROW_QUERY) + std::string(SQLITE_ACK_MATCH_CONDITION),
       "SEARCH edge_outbound_queue USING INDEX edge_outbound_queue_unacked_by_digest (body_sha256=? AND "
       "destination_key_id=?)\n"},
  };
  return cases;
}

class SqliteQueuePlans : public ::testing::TestWithParam<SqlitePlanCase> {};

TEST_P(SqliteQueuePlans, GoThroughTheirIndex) {
  DualBackends b;
  auto conn = b.sqlite().lock();
  auto plan = conn->prepare("EXPLAIN QUERY PLAN " + GetParam().sql);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  std::string steps;
  for (;;) {
    auto more = plan->step();
    ASSERT_TRUE(more.has_value()) << more.error().message;
    if (!*more) break;
    auto detail = sqlite_read<std::string>(*plan, 3);
    ASSERT_TRUE(detail.has_value()) << detail.error().message;
    steps += *detail + "\n";
  }
  EXPECT_EQ(steps, GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(Lookups, SqliteQueuePlans, ::testing::ValuesIn(sqlite_plan_cases()),
                         morva::test::row_names(sqlite_plan_cases(), &SqlitePlanCase::name));

// Statements the connection compiles, counted by an authorizer: SQLite asks it only while it
// compiles one (a statement compiled again counts too; installing it expires the cached ones).
struct CompileCounter {
  SqliteBackend& backend;
  int compiled = 0;
  explicit CompileCounter(SqliteBackend& b) : backend(b) {
    auto conn = backend.lock();
    sqlite3_set_authorizer(conn->handle(), &CompileCounter::count, this);
  }
  ~CompileCounter() {
    auto conn = backend.lock();
    sqlite3_set_authorizer(conn->handle(), nullptr, nullptr);
  }
  CompileCounter(const CompileCounter&) = delete;
  CompileCounter& operator=(const CompileCounter&) = delete;
  static int count(void* self, int action, const char*, const char*, const char*, const char*) {
    // One SQLITE_SELECT, INSERT, UPDATE, DELETE or TRANSACTION call a compiled statement.
    if (action == SQLITE_SELECT || action == SQLITE_INSERT || action == SQLITE_UPDATE ||
        action == SQLITE_DELETE || action == SQLITE_TRANSACTION)
      ++static_cast<CompileCounter*>(self)->compiled;
    return SQLITE_OK;
  }
};

// What one envelope costs the queues of both ends, once the statements are compiled: the sender
// enqueues, claims and marks its row delivered, the receiver takes the message, hands its event
// on and answers it. No statement is compiled again for later envelopes, transaction control and
// statements whose plan reads a bound value (a LIMIT) included.
TEST(OutboundQueue, SqliteCompilesNoStatementPerEnvelope) {
  DualBackends b;
  auto h = sqlite_harness(b);
  CompileCounter counter(b.sqlite());
  const auto one_envelope = [&](std::uint8_t n) {
    auto id = h->queue->enqueue_outbound(envelope(h->now, n));
    ASSERT_EQ(error_of(id), "ok");
    ASSERT_EQ(h->claim(1).size(), 1u);
    ASSERT_EQ(error_of(h->queue->mark_transport_delivered(*id, WORKER, "mesh")), "ok");
    auto taken = h->queue->take_durable_message(RECEIVER, SENDER, DurableMessageId{n}, digest(n),
                                                DurableEvent{1, {n}}, 1000, 100);
    ASSERT_EQ(error_of(taken), "ok");
    ASSERT_EQ(error_of(h->queue->hand_durable_message(RECEIVER, SENDER, DurableMessageId{n})), "ok");
    ASSERT_EQ(error_of(h->queue->answer_durable_message(RECEIVER, SENDER, digest(n), *id)), "ok");
  };
  one_envelope(1);
  ASSERT_GT(counter.compiled, 0);  // the counter sees the first envelope's statements
  counter.compiled = 0;
  for (std::uint8_t n = 2; n < 6; ++n) one_envelope(n);
  EXPECT_EQ(counter.compiled, 0);
}

TEST(OutboundQueue, SqliteRowDecoder) {
  DualBackends b;
  const std::vector<Column>& good = good_columns();
  EXPECT_EQ(decode_outbound(b.sqlite(), {}), "ok");
  {
    auto conn = b.sqlite().lock();
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < good.size(); ++i)
      sql += (i ? ", " : "") + good[i].literal + " AS " + good[i].name;
    auto stmt = conn->prepare(sql);
    ASSERT_TRUE(stmt.has_value() && *stmt->step());
    auto row = sqlite_row_to_outbound_queue_row(*stmt);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->status, OutboundStatus::AwaitingAck);
    EXPECT_TRUE(row->requires_ack);  // any integer but 0
    EXPECT_EQ(row->ack_timeout_seconds, 0);
    EXPECT_EQ(row->next_attempt_after, *Timestamp::from_unix(1'893'456'000, 250'000'000));
    EXPECT_FALSE(row->last_attempt_at);
  }
  // A body size past 32 bits is the row layer's range refusal.
  EXPECT_NE(decode_outbound(b.sqlite(), {{"body_size_bytes", "2147483648"}}), "ok");
}

struct Damage {
  std::string_view name;
  ColumnChanges changes;
  std::string expected;
};

const std::vector<Damage>& damage_cases() {
  static const std::vector<Damage> cases = {
      {"status in another case",
       {{"status", "'Pending'"}},
       "Conversion error from type Text at index: 8, unknown status: Pending"},
      {"an error class where a reason belongs",
       {{"abandoned_reason", "'ack_timeout'"}},
       "Conversion error from type Text at index: 15, unknown abandoned_reason: ack_timeout"},
      {"a short digest",
       {{"body_sha256", "zeroblob(31)"}},
       "Conversion error from type Blob at index: 6, body_sha256 wrong length: 31"},
      {"status wins over the digest",
       {{"status", "'gone'"}, {"body_sha256", "zeroblob(33)"}},
       "Conversion error from type Text at index: 8, unknown status: gone"},
      {"a damaged optional time",
       {{"claimed_until", "'soon'"}},
       "Conversion error from type Text at index: 26, edge_outbound_queue.claimed_until \"soon\" does not "
       "read as "
       "RFC 3339: " +
           std::string(parse_rfc3339("soon").error().message())},
  };
  return cases;
}

class OutboundQueueSqliteRowDamage : public testing::DualBackendRows<Damage> {};

TEST_P(OutboundQueueSqliteRowDamage, IsRefused) {
  EXPECT_EQ(decode_outbound(backends().sqlite(), GetParam().changes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundQueueSqliteRowDamage, ::testing::ValuesIn(damage_cases()),
                         morva::test::row_names(damage_cases(), &Damage::name));

}  // namespace outbound_queue_cases
}  // namespace
}  // namespace morva::persist::store
