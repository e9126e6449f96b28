// The outbound dispatcher and sweeper over an in-memory queue and a scripted transport: what each
// send outcome records on the row, the retry time, the row whose mark failed, the depth gauge,
// shutdown, and the sweeper's schedule.
#include "edge/outbound_dispatcher.hpp"

#include "base/byte_strings.hpp"
#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/wire/bodies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <set>
#include <span>
#include <thread>

namespace morva::edge {
namespace {
namespace outbound_dispatcher_cases {

using testing::ScriptedTransport;
using testing::test_runtime;
using namespace std::chrono_literals;

// Rows in memory with the queue's transitions; every call is recorded as a line of text.
class MemoryQueue final : public EdgeOutboundQueue {
 public:
  std::string add(std::string destination) {
    std::scoped_lock lock(mutex);
    rec::OutboundQueueRow row;
    row.queue_id = "q" + std::to_string(rows.size() + 1);
    row.destination_key_id = std::move(destination);
    row.envelope_bytes = Bytes{1, 2, 3};
    row.max_attempts = 10;
    row.next_attempt_after = Timestamp::now();
    rows.push_back(row);
    return row.queue_id;
  }
  Result<std::string> enqueue_outbound(const rec::queue_op::EnqueueOutbound&) override { return "unused"; }
  std::shared_ptr<void> on_rows_added(std::function<void()> heard) override {
    std::scoped_lock lock(mutex);
    listener = std::move(heard);
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::scoped_lock held(mutex);
      listener = nullptr;
    });
  }
  // As the store does for a row another writer added.
  void tell_added() {
    std::function<void()> heard;
    {
      std::scoped_lock lock(mutex);
      heard = listener;
    }
    if (heard) heard();
  }
  Result<std::optional<rec::OutboundQueueRow>> outbound_status(std::string_view id) override {
    std::scoped_lock lock(mutex);
    if (auto* row = find(id)) return std::optional<rec::OutboundQueueRow>(*row);
    return std::optional<rec::OutboundQueueRow>{};
  }
  Result<std::vector<rec::OutboundQueueRow>> claim_pending_outbound(
      std::int64_t batch, std::int64_t, std::string_view by,
      const persist::store::ClaimSpread& spread = {}) override {
    std::scoped_lock lock(mutex);
    ++claims;
    if (claim_error) return std::unexpected(EdgeError::persist(*claim_error));
    std::vector<rec::OutboundQueueRow> out;
    std::vector<std::string> left_out = spread.excluded_destinations;
    for (auto& row : rows) {
      if (static_cast<std::int64_t>(out.size()) >= batch) break;
      if (row.status != rec::OutboundStatus::Pending || row.next_attempt_after > Timestamp::now()) continue;
      if (std::ranges::find(left_out, row.destination_key_id) != left_out.end()) continue;
      if (spread.one_per_destination) left_out.push_back(row.destination_key_id);
      row.status = rec::OutboundStatus::Sending;
      ++row.attempt_count;
      row.claimed_by = std::string(by);
      out.push_back(row);
    }
    return out;
  }
  Result<void> mark_transport_delivered(std::string_view id, std::string_view by,
                                        std::string_view transport) override {
    std::scoped_lock lock(mutex);
    calls.push_back(fmt::format("delivered {} {} {}", id, by, transport));
    if (failing_delivered_marks > 0) {
      --failing_delivered_marks;
      return std::unexpected(EdgeError::persist("database is locked"));
    }
    auto* row = find(id);
    if (row == nullptr || row->status != rec::OutboundStatus::Sending)
      return std::unexpected(EdgeError::persist("not sending"));
    row->status = rec::OutboundStatus::Delivered;
    return {};
  }
  std::vector<Result<void>> mark_transport_delivered_each(
      std::span<const persist::store::OutboundQueue::DeliveredMark> marks, std::string_view by) override {
    {
      std::scoped_lock lock(mutex);
      mark_batches.push_back(marks.size());
    }
    return EdgeOutboundQueue::mark_transport_delivered_each(marks, by);
  }
  Result<rec::FailureOutcome> mark_transport_failed(std::string_view id, std::string_view,
                                                    std::string_view error_class, std::string_view detail,
                                                    std::string_view, Timestamp next) override {
    std::scoped_lock lock(mutex);
    calls.push_back(fmt::format("failed {} {} | {}", id, error_class, detail));
    if (failing_failed_marks > 0) {
      --failing_failed_marks;
      return std::unexpected(EdgeError::persist(failed_mark_error));
    }
    auto* row = find(id);
    if (row->attempt_count >= row->max_attempts) {
      row->status = rec::OutboundStatus::Abandoned;
      return rec::FailureOutcome{rec::failure_outcome::Abandoned{}};
    }
    row->status = rec::OutboundStatus::Pending;
    row->next_attempt_after = next;
    return rec::FailureOutcome{rec::failure_outcome::Retrying{row->attempt_count}};
  }
  Result<std::int64_t> reschedule_destination(std::string_view destination, std::optional<Timestamp> after,
                                              Timestamp through, Timestamp to) override {
    std::scoped_lock lock(mutex);
    std::int64_t moved = 0;
    for (auto& row : rows)
      if (row.destination_key_id == destination && row.status == rec::OutboundStatus::Pending &&
          (!after || row.next_attempt_after > *after) && row.next_attempt_after <= through) {
        row.next_attempt_after = to;
        ++moved;
      }
    return moved;
  }
  // Parks as the store does, after `on_park` (what happens while the park is being written).
  Result<std::int64_t> park_claimed(std::span<const persist::store::OutboundQueue::ParkedRow> parked,
                                    std::string_view by) override {
    if (on_park) std::exchange(on_park, nullptr)();
    ++parks;
    return EdgeOutboundQueue::park_claimed(parked, by);
  }
  Result<bool> hold_outbound(std::string_view id, std::string_view by, Timestamp next) override {
    std::scoped_lock lock(mutex);
    calls.push_back(fmt::format("held {} {}", id, by));
    if (hold_error) return std::unexpected(EdgeError::persist(*hold_error));
    auto* row = find(id);
    if (expire_before_hold) row->status = rec::OutboundStatus::Abandoned;  // the expiry sweep ran first
    if (row->status != rec::OutboundStatus::Sending || row->claimed_by != by) return false;
    row->status = rec::OutboundStatus::Pending;
    --row->attempt_count;
    row->next_attempt_after = next;
    return true;
  }
  Result<void> mark_replay_resolved(std::string_view id, std::string_view responder) override {
    std::scoped_lock lock(mutex);
    calls.push_back(fmt::format("replay {} {}", id, responder));
    find(id)->status = rec::OutboundStatus::Delivered;
    return {};
  }
  Result<std::int64_t> sweep_ack_timeouts() override { return sweep("ack"); }
  Result<std::int64_t> sweep_ttl_expired() override { return sweep("ttl"); }
  Result<std::int64_t> sweep_expired_claims() override {
    std::scoped_lock lock(mutex);
    for (auto& row : rows) {
      if (row.status == rec::OutboundStatus::Sending) row.status = rec::OutboundStatus::Pending;
    }
    ++sweeps["claims"];
    return 0;
  }
  Result<std::int64_t> sweep(const std::string& name) {
    std::scoped_lock lock(mutex);
    ++sweeps[name];
    if (sweep_error) return std::unexpected(EdgeError::persist(*sweep_error));
    return 0;
  }
  rec::OutboundQueueRow* find(std::string_view id) {
    for (auto& row : rows) {
      if (row.queue_id == id) return &row;
    }
    return nullptr;
  }
  rec::OutboundStatus status(std::string_view id) {
    std::scoped_lock lock(mutex);
    return find(id)->status;
  }
  std::vector<std::size_t> batches() {
    std::scoped_lock lock(mutex);
    return mark_batches;
  }
  std::vector<std::string> calls_made() {
    std::scoped_lock lock(mutex);
    return calls;
  }
  // The failure marks among them.
  std::vector<std::string> failures_marked() {
    std::scoped_lock lock(mutex);
    std::vector<std::string> failed;
    for (const std::string& call : calls)
      if (call.starts_with("failed ")) failed.push_back(call);
    return failed;
  }

  std::mutex mutex;
  std::vector<rec::OutboundQueueRow> rows;
  std::vector<std::string> calls;
  std::vector<std::size_t> mark_batches;  // rows of each mark_transport_delivered_each
  std::map<std::string, int> sweeps;
  std::atomic<int> claims{0};      // read by the test while the dispatcher claims
  std::function<void()> listener;  // the dispatcher's, while it listens
  std::function<void()> on_park;   // run once, by the dispatcher's next park
  std::atomic<int> parks{0};
  int failing_delivered_marks = 0;
  int failing_failed_marks = 0;
  std::string failed_mark_error = "invalid state transition: queue_id not in 'sending'";
  bool expire_before_hold = false;
  std::optional<std::string> hold_error;
  std::optional<std::string> claim_error;
  std::optional<std::string> sweep_error;
};

using morva::test::eventually;

struct Rig {
  std::shared_ptr<Runtime> runtime = test_runtime();
  std::shared_ptr<MemoryQueue> queue = std::make_shared<MemoryQueue>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<EdgeMetrics> metrics = std::make_shared<EdgeMetrics>();
  std::shared_ptr<ReachabilityTracker> reachability = std::make_shared<ReachabilityTracker>(3600);
  std::future<void> task;

  OutboundDispatchSettings settings(std::vector<std::shared_ptr<EdgeTransport>> transports) {
    return OutboundDispatchSettings{.queue = queue,
                                    .transports = std::move(transports),
                                    .node_id = "edge-test",
                                    .poll_interval = Duration::from_millis(10),
                                    .retry_base = Duration::from_secs(1),
                                    .retry_max = Duration::from_secs(3600),
                                    .batch_size = 32,
                                    .claim_duration_secs = 30,
                                    .reachability = reachability,
                                    .metrics = metrics,
                                    .rows_added = nullptr,
                                    .store_state = nullptr};
  }
  void start(std::vector<std::shared_ptr<EdgeTransport>> transports) {
    task =
        asio::co_spawn(runtime->io_context(),
                       run_outbound_dispatcher(settings(std::move(transports)), shutdown), asio::use_future);
  }
  void stop() {
    shutdown->set(true);
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
  }
};

TEST(OutboundRetry, DelayTable) {
  struct Case {
    std::int32_t attempt;
    std::uint64_t base;
    std::uint64_t cap;
    std::uint32_t jitter;
    std::uint64_t secs;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : std::vector<Case>{
           {-3, 1, 3600, 24, 1},  // attempts below 1 count as the first
           {0, 1, 3600, 24, 1},
           {1, 1, 3600, 0, 1},
           {2, 1, 3600, 0, 1},
           {2, 1, 3600, 24, 2},
           {3, 1, 3600, 24, 4},
           {13, 1, 3600, 0, 3168},   // capped
           {40, 1, 3600, 24, 4032},  // the exponent stops at 20, then the cap
           {5, 0, 3600, 24, 1},      // no base: at least a second
           {5, 100, 10, 12, 10},     // a cap below the base caps every attempt
           {21, max, max, 0,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 100 * 88 +
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) % 100 * 88 / 100},
           {1, 10, 3600, 49, 11},  // jitter taken modulo 25
       }) {
    EXPECT_EQ(outbound_retry_delay_secs(c.attempt, c.base, c.cap, c.jitter), c.secs)
        << c.attempt << " " << c.base << " " << c.cap << " " << c.jitter;
  }
  std::set<std::int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    const Timestamp before = Timestamp::now();
    const Timestamp at = next_outbound_attempt_after(2, Duration::from_secs(100), Duration::from_secs(3600));
    seen.insert(at.unix_seconds() - before.unix_seconds());
  }
  EXPECT_GE(*seen.begin(), 176);   // 200 s less 12 %
  EXPECT_LE(*seen.rbegin(), 225);  // 200 s plus 12 %, and the second that may tick over
  EXPECT_GT(seen.size(), 10u);
}

using Outcome = ScriptedTransport::Result;
struct OutcomeCase {
  std::string name;
  Outcome outcome;
  std::string call;
  rec::OutboundStatus status;
  std::optional<std::string> failed_class;  // the reachability sample's class
  bool requires_ack = false;
  bool sampled = true;  // a reachability sample is taken (not for this node's own store failing)
};

const std::vector<OutcomeCase>& outcome_cases() {
  static const std::vector<OutcomeCase> cases = {
      {"delivered", TransportSendOutcome::delivered(), "delivered q1 edge-test mesh",
       rec::OutboundStatus::Delivered, std::nullopt},
      // Neither a parked envelope nor a refusal is taken by the receiver: both are retried
      // (a parked row that waits for its acknowledgement waits for it: see below).
      {"queued", TransportSendOutcome::queued(),
       "failed q1 held | held by the transport, not taken by the receiver", rec::OutboundStatus::Pending,
       std::nullopt},
      {"queued, acknowledgement asked for", TransportSendOutcome::queued(), "delivered q1 edge-test mesh",
       rec::OutboundStatus::Delivered, std::nullopt, true},
      {"replay", TransportSendOutcome::rejected(409, "replay detected", "replay_detected"),
       "failed q1 replay_detected | reject replay_detected: replay detected", rec::OutboundStatus::Pending,
       "replay detected"},
      {"a code the receiver named no token for", TransportSendOutcome::rejected(503, "busy"),
       "failed q1 reject 503 | reject 503: busy", rec::OutboundStatus::Pending, "busy"},
      {"refused", TransportSendOutcome::rejected(403, "policy_denied"),
       "failed q1 refused | reject 403: policy_denied", rec::OutboundStatus::Pending, "policy_denied"},
      {"timeout", std::unexpected(TransportError::timeout(Duration::from_secs(30))),
       "failed q1 timeout | transport timeout after 30s", rec::OutboundStatus::Pending, "timeout"},
      {"this node's own store failing",
       std::unexpected(TransportError::own_store(BLACKHOLE_CHECK_FAILED, "backend: disk I/O error")),
       "failed q1 io | transport-level i/o error: blackhole_list (check): backend: disk I/O error",
       rec::OutboundStatus::Pending, std::nullopt, false, false},
  };
  return cases;
}

class OutboundDispatcherOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutboundDispatcherOutcomes, EachOutcomeRecordedOnTheRow) {
  const OutcomeCase& c = GetParam();
  Rig rig;
  rig.queue->add("bob");
  rig.queue->rows[0].requires_ack = c.requires_ack;
  rig.metrics->inc_durable_queue_depth(DeliveryClass::Durable);
  auto transport = std::make_shared<ScriptedTransport>(c.outcome);
  auto other = std::make_shared<ScriptedTransport>(TransportSendOutcome::delivered(), "http");
  rig.start({transport, other});
  ASSERT_TRUE(eventually([&] { return !rig.queue->calls_made().empty(); }));
  rig.stop();
  EXPECT_EQ(rig.queue->calls_made(), std::vector<std::string>{c.call});
  EXPECT_EQ(rig.queue->status("q1"), c.status);
  EXPECT_EQ(transport->sent.size(), 1u);
  EXPECT_TRUE(other->sent.empty());  // only the first transport carries rows
  EXPECT_EQ(transport->sent[0], (std::pair<std::string, Bytes>{"bob", Bytes{1, 2, 3}}));
  const auto samples = rig.reachability->snapshot();
  ASSERT_EQ(samples.size(), c.sampled ? 1u : 0u);
  if (c.sampled) {
    EXPECT_EQ(samples[0].successes == 0, c.failed_class.has_value());
    EXPECT_EQ(samples[0].last_error, c.failed_class);
  }
  // Bytes out count what the transport took, as the ephemeral path counts them.
  const bool taken = c.outcome && c.outcome->kind != TransportSendOutcome::Kind::Rejected;
  const auto bytes_out = rig.metrics->snapshot().transport_bytes_out_total;
  EXPECT_EQ(bytes_out.contains("mesh") ? bytes_out.at("mesh") : 0u, taken ? 3u : 0u);
  EXPECT_FALSE(bytes_out.contains("http"));
  // The gauge falls once the row has left the send stage, not when it is to be retried.
  EXPECT_EQ(rig.metrics->durable_queue_depth(DeliveryClass::Durable),
            c.status == rec::OutboundStatus::Pending ? 1u : 0u);
  if (c.status == rec::OutboundStatus::Pending) {
    const auto wait = rig.queue->rows[0].next_attempt_after.unix_seconds() - Timestamp::now().unix_seconds();
    EXPECT_GE(wait, 0);  // first failure: attempt 2 of base 1 s, so 1 or 2 s ahead
    EXPECT_LE(wait, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundDispatcherOutcomes, ::testing::ValuesIn(outcome_cases()),
                         morva::test::row_names(outcome_cases(), &OutcomeCase::name));

// A row of this edge's identity goes out freshly timed and signed over its stored body and nonce
// (the message's id, by which the receiver knows a re-send), so a receiver whose replay window is
// long past the enqueue still takes it; a row of another signer goes out as stored.
TEST(OutboundDispatcher, EachSendIsFreshlyTimedOverTheStoredBodyAndId) {
  const SeededIdentity self("edge-self", 7);
  const auto stored_envelope = [](const SeededIdentity& signer) {
    auto envelope = build_envelope(wire::MessageType::OpaqueEvent, signer.key_id, "bob",
                                   json::to_value(wire::OpaqueEvent{40, Bytes{'h', 'i'}}));
    EXPECT_TRUE(envelope);
    envelope->sent_at = Timestamp::from_unix_seconds(1'700'000'000);  // enqueued long ago
    EXPECT_TRUE(sign_envelope(*signer.identity, *envelope));
    std::string text;
    envelope->to_writer(text);
    return std::pair{*envelope, to_bytes(text)};
  };
  const auto [own, own_bytes] = stored_envelope(self);
  const auto [foreign, foreign_bytes] = stored_envelope(SeededIdentity("someone-else", 9));
  Rig rig;
  rig.queue->add("bob");
  rig.queue->add("bob");
  rig.queue->rows[0].envelope_bytes = own_bytes;
  rig.queue->rows[1].envelope_bytes = foreign_bytes;
  // Refused by a receiver that answers (one that does not is backed off, its rows tried one at a time).
  auto transport = std::make_shared<ScriptedTransport>(TransportSendOutcome::rejected(503, "busy"));
  const Timestamp before = Timestamp::now();
  rig.task = asio::co_spawn(rig.runtime->io_context(),
                            run_outbound_dispatcher(rig.settings({transport}), rig.shutdown, self.identity),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return rig.queue->calls_made().size() == 2; }));
  // The failed rows come back at once: the second send of the own row is fresh again.
  transport->set_result(TransportSendOutcome::delivered());
  {
    std::scoped_lock lock(rig.queue->mutex);
    for (auto& row : rig.queue->rows) row.next_attempt_after = Timestamp::now();
  }
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q2") == rec::OutboundStatus::Delivered; }));
  rig.stop();

  std::vector<wire::EdgeEnvelope> sent_own;
  for (const auto& [to, bytes] : transport->sent) {
    EXPECT_EQ(to, "bob");
    auto sent = wire::EdgeEnvelope::from_slice(bytes);
    ASSERT_TRUE(sent);
    if (sent->signing_key_id == "someone-else") {
      EXPECT_EQ(bytes, foreign_bytes);
      continue;
    }
    EXPECT_EQ(sent->body, own.body);  // acknowledgements match the same body digest
    EXPECT_EQ(sent->message_type, own.message_type);
    EXPECT_EQ(sent->destination_key_id, own.destination_key_id);
    EXPECT_EQ(sent->nonce, own.nonce);
    EXPECT_GE(sent->sent_at, before);
    // Signed anew, over the new time.
    wire::EdgeEnvelope resigned = *sent;
    ASSERT_TRUE(sign_envelope(*self.identity, resigned));
    EXPECT_EQ(resigned.signature, sent->signature);
    EXPECT_TRUE(sent->signature_pqc);
    sent_own.push_back(*sent);
  }
  ASSERT_EQ(sent_own.size(), 2u);
  EXPECT_EQ(sent_own[0].nonce, sent_own[1].nonce);
  EXPECT_LE(sent_own[0].sent_at, sent_own[1].sent_at);
}

// A large row is resealed on the edge's envelope threads: while that is under way the runtime's
// one worker runs another task, and the row then goes out signed anew.
TEST(OutboundDispatcher, ALargeRowIsResealedOffTheRuntimesWorkers) {
  const SeededIdentity self("edge-self", 7);
  auto envelope = build_envelope(wire::MessageType::OpaqueEvent, self.key_id, "bob",
                                 json::to_value(wire::OpaqueEvent{40, Bytes(1 << 20, 'x')}));
  ASSERT_TRUE(envelope);
  envelope->sent_at = Timestamp::from_unix_seconds(1'700'000'000);
  ASSERT_TRUE(sign_envelope(*self.identity, *envelope));
  std::string stored;
  envelope->to_writer(stored);
  Rig rig;
  rig.runtime = testing::one_worker_runtime();
  rig.queue->add("bob");
  rig.queue->rows[0].envelope_bytes = to_bytes(stored);
  auto transport = std::make_shared<ScriptedTransport>();
  auto threads = std::make_shared<EnvelopeThreads>();
  OutboundDispatchSettings settings = rig.settings({transport});
  settings.envelope_threads = threads;
  rig.task = asio::co_spawn(rig.runtime->io_context(),
                            run_outbound_dispatcher(std::move(settings), rig.shutdown, self.identity),
                            asio::use_future);
  EXPECT_TRUE(testing::worker_runs_during(*rig.runtime, *threads, 1, "the row's reseal"))
      << "the runtime's one worker ran nothing while the row was resealed";
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
  rig.stop();
  ASSERT_EQ(transport->sent.size(), 1u);
  auto sent = wire::EdgeEnvelope::from_slice(transport->sent[0].second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, envelope->body);
  EXPECT_EQ(sent->nonce, envelope->nonce);
  EXPECT_GT(sent->sent_at, envelope->sent_at);
}

// Until the host makes the destination known (after a restart, before it primes its peers), a
// due row is held, not sent and not counted as an attempt; once known it is sent.
TEST(OutboundDispatcher, ARowForADestinationNotYetKnownWaitsWithoutSpendingAttempts) {
  Rig rig;
  rig.queue->add("bob");
  auto transport = std::make_shared<ScriptedTransport>();
  transport->destinations_known = false;
  const Timestamp before = Timestamp::now();
  rig.start({transport});
  ASSERT_TRUE(eventually([&] { return !rig.queue->calls_made().empty(); }, 20s));
  EXPECT_EQ(rig.queue->calls_made().front(), "held q1 edge-test");
  {
    std::scoped_lock lock(rig.queue->mutex);
    const rec::OutboundQueueRow& row = rig.queue->rows[0];
    EXPECT_EQ(row.attempt_count, 0);
    EXPECT_GE(row.next_attempt_after, before);  // looked at again a little later
    std::scoped_lock sent(transport->mutex);
    EXPECT_TRUE(transport->sent.empty());
  }
  transport->destinations_known = true;
  {
    std::scoped_lock lock(rig.queue->mutex);
    rig.queue->rows[0].next_attempt_after = Timestamp::now();
  }
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }, 20s));
  rig.stop();
  std::scoped_lock lock(rig.queue->mutex);
  EXPECT_EQ(rig.queue->rows[0].attempt_count, 1);
}

// The dispatcher's log lines at warning and above, for as long as it lives.
class OutboundWarnings final : public log::LogBackend {
 public:
  OutboundWarnings() { log::install_backend(*this); }
  ~OutboundWarnings() override { log::install_backend(log::stderr_backend()); }
  OutboundWarnings(const OutboundWarnings&) = delete;
  OutboundWarnings& operator=(const OutboundWarnings&) = delete;

  log::Severity threshold(std::string_view) override { return log::Severity::Warn; }
  void write(const log::LogRecord& record) override {
    if (record.target != OUTBOUND_LOG_TARGET) return;
    std::scoped_lock lock(mutex_);
    lines_.emplace_back(record.text);
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A row the expiry sweep ended between its claim and its hold is where the queue put it: the
// hold has nothing to do and that is no failure. Only a hold the queue could not make is one.
struct HoldCase {
  std::string name;
  bool expire_before_hold;
  std::optional<std::string> hold_error;
  rec::OutboundStatus status;
  std::vector<std::string> logged;
};

const std::vector<HoldCase>& hold_cases() {
  static const std::vector<HoldCase> cases = {
      {"held", false, std::nullopt, rec::OutboundStatus::Pending, {}},
      {"expired before the hold", true, std::nullopt, rec::OutboundStatus::Abandoned, {}},
      {"the queue failed",
       false,
       "database is locked",
       rec::OutboundStatus::Sending,
       {"outbound queue: the store does not answer; sends wait until it does (check that the database is up "
        "and reachable) queue_id=q1 error=database is locked"}},
      // A server that answers but refuses the login is no server away: the login is what to mend.
      {"the server refuses the login",
       false,
       "connection to server at \"db\" failed: FATAL:  password authentication failed for user \"node\"",
       rec::OutboundStatus::Sending,
       {"outbound queue: the database server refuses this engine's login; sends wait until it is let in "
        "(mend "
        "the DSN's user and password, or the server's pg_hba.conf) queue_id=q1 error=connection to server at "
        "\"db\" failed: FATAL:  password authentication failed for user \"node\""}},
  };
  return cases;
}

class OutboundDispatcherHolds : public ::testing::TestWithParam<HoldCase> {};

TEST_P(OutboundDispatcherHolds, AHoldOnARowThatLeftItsClaimIsNoFailure) {
  const HoldCase& c = GetParam();
  OutboundWarnings warnings;
  Rig rig;
  rig.queue->add("bob");
  rig.queue->expire_before_hold = c.expire_before_hold;
  rig.queue->hold_error = c.hold_error;
  auto transport = std::make_shared<ScriptedTransport>();
  transport->destinations_known = false;
  rig.start({transport});
  ASSERT_TRUE(eventually([&] { return !rig.queue->calls_made().empty(); }));
  rig.stop();
  EXPECT_EQ(rig.queue->calls_made().front(), "held q1 edge-test");
  EXPECT_EQ(rig.queue->status("q1"), c.status);
  EXPECT_EQ(warnings.lines(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutboundDispatcherHolds, ::testing::ValuesIn(hold_cases()),
                         morva::test::row_names(hold_cases(), &HoldCase::name));

TEST(OutboundDispatcher, RowWhoseMarkFailedIsMarkedNotSentAgain) {
  Rig rig;
  rig.queue->add("bob");
  rig.queue->failing_delivered_marks = 1;
  auto transport = std::make_shared<ScriptedTransport>();
  rig.start({transport});
  ASSERT_TRUE(eventually([&] { return rig.queue->calls_made().size() == 1; }));
  EXPECT_EQ(rig.queue->status("q1"), rec::OutboundStatus::Sending);
  // The claim runs out; the row is claimed again.
  ASSERT_TRUE(rig.queue->sweep_expired_claims());
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
  rig.stop();
  EXPECT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(rig.queue->calls_made().size(), 2u);
}

TEST(OutboundDispatcher, Abandoned) {
  Rig rig;
  rig.queue->add("bob");
  rig.queue->rows[0].max_attempts = 1;
  rig.metrics->inc_durable_queue_depth(DeliveryClass::Durable);
  rig.start({std::make_shared<ScriptedTransport>(std::unexpected(TransportError::unreachable("x")))});
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Abandoned; }));
  rig.stop();
  EXPECT_EQ(rig.metrics->durable_queue_depth(DeliveryClass::Durable), 0u);
}

TEST(OutboundDispatcher, StartAndShutdown) {
  {  // No transport: the task ends at once and claims nothing.
    Rig rig;
    rig.queue->add("bob");
    rig.start({});
    ASSERT_EQ(rig.task.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(rig.queue->claims.load(), 0);
    EXPECT_EQ(rig.queue->status("q1"), rec::OutboundStatus::Pending);
  }
  {  // Already asked to stop: no claim.
    Rig rig;
    rig.shutdown->set(true);
    rig.start({std::make_shared<ScriptedTransport>()});
    ASSERT_EQ(rig.task.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(rig.queue->claims.load(), 0);
  }
  {  // A failing claim waits and tries again; the signal ends the wait early.
    Rig rig;
    rig.queue->claim_error = "pool: exhausted";
    auto settings = rig.settings({std::make_shared<ScriptedTransport>()});
    settings.poll_interval = Duration::from_secs(3600);
    rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                              asio::use_future);
    ASSERT_TRUE(eventually([&] { return rig.queue->claims.load() == 1; }));
    rig.stop();
    EXPECT_EQ(rig.queue->claims.load(), 1);
  }
}

TEST(OutboundDispatcher, AnAddedRowEndsTheIdleWait) {
  // With an hour's poll only the wake-up can bring the row out.
  Rig rig;
  auto rows_added = std::make_shared<ChangeSignal>();
  auto settings = rig.settings({std::make_shared<ScriptedTransport>()});
  settings.poll_interval = Duration::from_secs(3600);
  settings.rows_added = rows_added;
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock lock(rig.queue->mutex);
    return rig.queue->claims.load() == 1;
  }));
  rig.queue->add("bob");
  rows_added->advance();
  EXPECT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
  rig.stop();
}

TEST(OutboundDispatcher, ARowAnotherWriterOfTheStoreAddsEndsTheIdleWait) {
  // The queue tells of a row written beside the edge (the engine's own method on the same store):
  // with an hour's poll only that can bring it out, and once the dispatcher ends nobody listens.
  Rig rig;
  auto settings = rig.settings({std::make_shared<ScriptedTransport>()});
  settings.poll_interval = Duration::from_secs(3600);
  settings.rows_added = std::make_shared<ChangeSignal>();
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock lock(rig.queue->mutex);
    return rig.queue->claims.load() == 1 && rig.queue->listener;
  }));
  rig.queue->add("bob");
  rig.queue->tell_added();
  EXPECT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
  rig.stop();
  std::scoped_lock lock(rig.queue->mutex);
  EXPECT_FALSE(rig.queue->listener) << "the dispatcher's handle went with it";
}

// A transport whose sends wait for the next release after their start, counting how many wait at
// once.
class GatedTransport final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string destination, Bytes) override {
    {
      std::scoped_lock lock(mutex);
      ++per_destination[destination];
    }
    const std::uint64_t round = released.generation();
    const std::size_t now = ++in_flight;
    std::size_t seen = most_in_flight.load();
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    (void)co_await released.changed_since(round, SteadyClock::now() + 20s);
    --in_flight;
    co_return TransportSendOutcome::delivered();
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  bool knows_destination(std::string_view) const override { return true; }

  ChangeSignal released;
  std::mutex mutex;
  std::map<std::string, int> per_destination;  // sends started, guarded by `mutex`
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> most_in_flight{0};
};

// Each destination's sends in flight stay within its own window: one while it has not answered
// yet, opening by one with each answer (a round answered doubles it) to eight; every row is marked
// once it is answered.
TEST(OutboundDispatcher, EachDestinationsWindowOpensAsItAnswers) {
  Rig rig;
  for (int i = 0; i < 20; ++i) rig.queue->add("bob");
  for (int i = 0; i < 20; ++i) rig.queue->add("carol");
  auto transport = std::make_shared<GatedTransport>();
  rig.start({transport});
  std::size_t answered = 0;
  for (std::size_t window : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(fmt::format("window {}", window));
    ASSERT_TRUE(eventually([&] { return transport->in_flight.load() == 2 * window; }));
    std::this_thread::sleep_for(50ms);  // room for one more, which must not start
    EXPECT_EQ(transport->most_in_flight.load(), 2 * window);
    {
      std::scoped_lock lock(transport->mutex);
      EXPECT_EQ(transport->per_destination["bob"], static_cast<int>(answered / 2 + window));
      EXPECT_EQ(transport->per_destination["carol"], static_cast<int>(answered / 2 + window));
    }
    EXPECT_EQ(rig.queue->calls_made().size(), answered);
    answered += 2 * window;
    transport->released.advance();
    ASSERT_TRUE(eventually([&] { return rig.queue->calls_made().size() == answered; }));
  }
  // 15 of each answered: the last five of each go together, their windows at eight.
  ASSERT_TRUE(eventually([&] { return transport->in_flight.load() == 10; }));
  transport->released.advance();
  ASSERT_TRUE(eventually([&] { return rig.queue->calls_made().size() == 40; }));
  rig.stop();
  EXPECT_EQ(transport->most_in_flight.load(), 16u);
  for (int i = 1; i <= 40; ++i)
    EXPECT_EQ(rig.queue->status("q" + std::to_string(i)), rec::OutboundStatus::Delivered);
}

// Destinations first met while the newcomers' place is full (each place of it held by a first
// send not answered yet) wait outside the claims, their rows parked in the queue: each is given
// back once, not claimed and given back over and over until a send ends, and they go in their
// turn as first sends turn overdue; the sends of destinations that do not answer never take the
// part of the bound kept for those that do. Once the others answer, they all go.
TEST(OutboundDispatcher, RowsTurnedAwayAtTheBoundAreNotClaimedAgainUntilItHasRoom) {
  Rig rig;
  constexpr std::size_t DESTINATIONS = 4000;  // more than the newcomers' place and the group
  for (std::size_t i = 0; i < DESTINATIONS; ++i) rig.queue->add(fmt::format("peer-{}", i));
  auto transport = std::make_shared<GatedTransport>();
  auto settings = rig.settings({transport});
  settings.batch_size = DESTINATIONS;
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  const auto given_back = [&] {
    std::vector<std::string> held;
    for (const std::string& call : rig.queue->calls_made())
      if (call.starts_with("held ")) held.push_back(call);
    return held;
  };
  ASSERT_TRUE(eventually([&] { return !given_back().empty(); }));
  const std::size_t first_wave = transport->in_flight.load();
  // Later turns go as the first sends turn overdue; polls go on meanwhile, and no send ends.
  ASSERT_TRUE(eventually([&] { return transport->in_flight.load() > first_wave; }, 30s));
  const int claims = rig.queue->claims.load();
  ASSERT_TRUE(eventually([&] { return rig.queue->claims.load() >= claims + 5; }));
  const std::vector<std::string> held = given_back();
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()).size(), held.size())
      << "a row turned away was claimed and given back again";
  EXPECT_LE(first_wave, 256u) << "more first sends at once than the newcomers' place";
  EXPECT_LE(transport->most_in_flight.load(), 4096u - 512u)
      << "sends not answered took the part of the bound kept for destinations that answer";
  const auto delivered = [&] {
    std::scoped_lock lock(rig.queue->mutex);
    return std::ranges::count_if(rig.queue->rows, [](const rec::OutboundQueueRow& row) {
      return row.status == rec::OutboundStatus::Delivered;
    });
  };
  ASSERT_TRUE(eventually([&] {
    transport->released.advance();
    return delivered() == static_cast<std::ptrdiff_t>(DESTINATIONS);
  }));
  rig.stop();
}

// The marks of sends that end together are written together, and each row keeps its own answer:
// a refused mark among them leaves the others delivered, and its row is marked, not sent again,
// once it comes back.
TEST(OutboundDispatcher, MarksOfSendsEndingTogetherAreWrittenTogether) {
  Rig rig;
  std::map<std::string, int> each;
  for (int i = 1; i <= 8; ++i) {
    rig.queue->add(fmt::format("peer-{}", i));
    each[fmt::format("peer-{}", i)] = 1;
  }
  rig.queue->failing_delivered_marks = 1;
  auto transport = std::make_shared<GatedTransport>();
  rig.start({transport});
  ASSERT_TRUE(eventually([&] { return transport->in_flight.load() == 8; }));
  transport->released.advance();
  ASSERT_TRUE(eventually([&] { return rig.queue->calls_made().size() == 8; }));
  const std::vector<std::size_t> batches = rig.queue->batches();
  EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), std::size_t{0}), 8u);
  // The eight sends end at once: their marks queue on the strand behind the first one's.
  EXPECT_LT(batches.size(), 8u);
  int delivered = 0;
  for (int i = 1; i <= 8; ++i)
    delivered += rig.queue->status("q" + std::to_string(i)) == rec::OutboundStatus::Delivered;
  EXPECT_EQ(delivered, 7);
  ASSERT_TRUE(rig.queue->sweep_expired_claims());
  ASSERT_TRUE(eventually([&] { return rig.queue->calls_made().size() == 9; }));
  rig.stop();
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(rig.queue->status("q" + std::to_string(i)), rec::OutboundStatus::Delivered) << i;
  std::scoped_lock lock(transport->mutex);
  EXPECT_EQ(transport->per_destination, each);
}

// A row the edge adds while another is still in flight goes out at once, not after it.
TEST(OutboundDispatcher, AnAddedRowStartsBesideOneInFlight) {
  Rig rig;
  auto rows_added = std::make_shared<ChangeSignal>();
  auto transport = std::make_shared<GatedTransport>();
  auto settings = rig.settings({transport});
  settings.poll_interval = Duration::from_secs(3600);
  settings.rows_added = rows_added;
  rig.queue->add("bob");
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return transport->in_flight.load() == 1; }));
  rig.queue->add("carol");
  rows_added->advance();
  EXPECT_TRUE(eventually([&] { return transport->in_flight.load() == 2; }));
  transport->released.advance();
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q2") == rec::OutboundStatus::Delivered; }));
  rig.stop();
  EXPECT_EQ(rig.queue->status("q1"), rec::OutboundStatus::Delivered);
}

// Each destination answers as the test sets it: after a pause (none: at once) or once released,
// with the result it is given; every send's start is kept.
class PacedTransport final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  struct Answer {
    std::chrono::milliseconds after{0};  // max(): when released
    Result result = TransportSendOutcome::delivered();
  };
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string destination, Bytes) override {
    Answer answer;
    std::uint64_t seen = 0;
    {
      std::scoped_lock lock(mutex);
      starts[destination].push_back(SteadyClock::now());
      answer = answers[destination];
      seen = released_at;
    }
    if (answer.after.count() > 0) {
      const auto until = answer.after == std::chrono::milliseconds::max() ? SteadyClock::now() + 60s
                                                                          : SteadyClock::now() + answer.after;
      while (SteadyClock::now() < until && released.generation() == seen)
        (void)co_await released.changed_since(seen, until);
      std::scoped_lock lock(mutex);
      answer.result = answers[destination].result;  // as it stands when the answer comes
    }
    co_return answer.result;
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  bool knows_destination(std::string_view) const override { return true; }
  void answer(const std::string& destination, Answer how) {
    std::scoped_lock lock(mutex);
    answers[destination] = std::move(how);
  }
  // Every send waiting ends now.
  void release() {
    {
      std::scoped_lock lock(mutex);
      released_at = released.generation() + 1;
    }
    released.advance();
  }
  std::vector<SteadyClock::time_point> started(const std::string& destination) {
    std::scoped_lock lock(mutex);
    return starts[destination];
  }

  std::mutex mutex;  // guards answers, starts, released_at
  std::map<std::string, Answer> answers;
  std::map<std::string, std::vector<SteadyClock::time_point>> starts;
  std::uint64_t released_at = 0;
  ChangeSignal released;
};

// However many destinations fail or dawdle, one that answers is never kept waiting for a place:
// dead and slow destinations, whether first met beside it or known before, hold their places
// together up to a bound, and once their sends are overdue those places serve the others.
TEST(OutboundDispatcher, AnAnsweringDestinationAlwaysHasAPlaceBesideDeadAndSlowOnes) {
  const auto dead = std::unexpected(TransportError::timeout(Duration::from_secs(20)));
  for (bool dawdlers_known_before : {false, true}) {
    SCOPED_TRACE(dawdlers_known_before ? "dawdlers failed before" : "dawdlers first met beside it");
    Rig rig;
    auto transport = std::make_shared<PacedTransport>();
    // More of them than there are places.
    std::vector<std::string> dawdlers{"slow-1", "slow-2", "slow-3"};
    for (int i = 1; i <= 9; ++i) dawdlers.push_back(fmt::format("dead-{}", i));
    auto settings = rig.settings({transport});
    settings.poll_interval = Duration::from_secs(3600);  // only the wake-ups bring rows out
    settings.rows_added = std::make_shared<ChangeSignal>();
    settings.retry_base = Duration::from_secs(0);  // failed rows come back at once
    rig.queue->add("live");                        // it answered before
    if (dawdlers_known_before) {
      // Their sends failed before: the dispatcher knows them as failing.
      for (const std::string& d : dawdlers) {
        transport->answer(d, {.result = std::unexpected(TransportError::io("mesh link closed: Timeout"))});
        rig.queue->add(d);
      }
    }
    rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                              asio::use_future);
    ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
    if (dawdlers_known_before) {
      ASSERT_TRUE(eventually([&] {
        return std::ranges::count_if(rig.queue->calls_made(), [](const std::string& call) {
                 return call.starts_with("failed");
               }) == static_cast<std::ptrdiff_t>(dawdlers.size());
      }));
    }
    const auto hang_from = SteadyClock::now();
    for (const std::string& d : dawdlers)
      transport->answer(d, {.after = std::chrono::milliseconds::max(),
                            .result = d.starts_with("dead") ? PacedTransport::Result(dead)
                                                            : TransportSendOutcome::delivered()});
    for (int i = 0; i < 12; ++i)
      for (const std::string& d : dawdlers) rig.queue->add(d);
    settings.rows_added->advance();
    // The live destination's rows, one at a time: each is delivered before any dawdler's send in
    // flight when it was queued turns overdue (so it waited for none to give its place back), and
    // while no dawdler's send has ended.
    auto dawdler_sends = [&] {
      std::vector<SteadyClock::time_point> starts;
      for (const std::string& d : dawdlers)
        for (const auto& at : transport->started(d))
          if (at >= hang_from) starts.push_back(at);
      return starts;
    };
    auto failed_marks = [&] {
      return std::ranges::count_if(rig.queue->calls_made(),
                                   [](const std::string& call) { return call.starts_with("failed"); });
    };
    const auto failed_before = failed_marks();
    auto live_row = [&] {
      const std::string id = rig.queue->add("live");
      const std::vector<SteadyClock::time_point> in_flight = dawdler_sends();
      settings.rows_added->advance();
      ASSERT_TRUE(eventually([&] { return rig.queue->status(id) == rec::OutboundStatus::Delivered; }, 30s));
      const auto done = SteadyClock::now();
      EXPECT_EQ(failed_marks(), failed_before) << "a dawdler's send ended before the live row went";
      if (!in_flight.empty()) {
        EXPECT_LT(done, std::ranges::min(in_flight) + OUTBOUND_ANSWER_WAIT)
            << "the live row waited for a dawdler's window to close";
      }
    };
    // While their first sends hang, and again once every one of them is overdue (which gives
    // its place back, but not its link): the places serve the live destination.
    ASSERT_TRUE(eventually([&] { return !dawdler_sends().empty(); }));
    for (int i = 0; i < 5; ++i) live_row();
    const auto all_overdue = std::ranges::max(dawdler_sends()) + 3 * OUTBOUND_ANSWER_WAIT;
    ASSERT_TRUE(eventually([&] { return SteadyClock::now() > all_overdue; }, 30s));
    for (int i = 0; i < 5; ++i) {
      const std::string id = rig.queue->add("live");
      settings.rows_added->advance();
      ASSERT_TRUE(eventually([&] { return rig.queue->status(id) == rec::OutboundStatus::Delivered; }, 30s));
      EXPECT_EQ(failed_marks(), failed_before) << "a dawdler's send ended before the live row went";
    }
    // Each held its own window of one: not heard from yet, or tried again one row at a time.
    for (const std::string& d : dawdlers) {
      std::size_t hanging = 0;
      for (const auto& at : transport->started(d)) hanging += at >= hang_from ? 1 : 0;
      EXPECT_LE(hanging, 1u) << d;
    }
    // Sends started from here on answer at once, or the stop would wait for them.
    for (const std::string& d : dawdlers) transport->answer(d, {.result = dead});
    transport->release();
    rig.stop();
  }
}

// A destination that goes away with sends in flight fails once for all of them: its next try
// comes after the first round's back-off, not after one doubled for every send it lost.
TEST(OutboundDispatcher, AnOutageWithSendsInFlightIsOneFailure) {
  Rig rig;
  auto transport = std::make_shared<PacedTransport>();
  auto settings = rig.settings({transport});
  settings.rows_added = std::make_shared<ChangeSignal>();
  // Three answered open its window to four.
  for (int i = 0; i < 3; ++i) rig.queue->add("bob");
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q3") == rec::OutboundStatus::Delivered; }));
  transport->answer("bob", {.after = std::chrono::milliseconds::max(),
                            .result = std::unexpected(TransportError::io("mesh link closed: Timeout"))});
  for (int i = 0; i < 6; ++i) rig.queue->add("bob");
  settings.rows_added->advance();
  ASSERT_TRUE(eventually([&] { return transport->started("bob").size() == 7; }));
  // Its window is full, and closes to one as its sends go unanswered: no more start.
  std::this_thread::sleep_for(OUTBOUND_ANSWER_WAIT + 200ms);
  EXPECT_EQ(transport->started("bob").size(), 7u);
  // It went away: every send in flight fails at once; it is back right after.
  transport->release();
  ASSERT_TRUE(eventually([&] { return rig.queue->failures_marked().size() == 4; }));
  const auto failed_at = SteadyClock::now();
  transport->answer("bob", {});
  ASSERT_TRUE(eventually([&] { return transport->started("bob").size() > 7; }, 20s));
  // One try goes first, then, once it reached the destination, the others.
  // The first round's back-off: a second, less its jitter, and the claim's rounding of the row's
  // whole-second due time.
  EXPECT_LT(transport->started("bob")[7] - failed_at, 3s);
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 4; i <= 9; ++i)
          if (rig.queue->status("q" + std::to_string(i)) != rec::OutboundStatus::Delivered) return false;
        return true;
      },
      20s));
  rig.stop();
}

// Sends answer at once, but the one that starts while `hang` is set, which waits for `release`
// and then fails as a time-out.
class OneLostSend final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string, Bytes) override {
    ++sends;
    if (!hang.exchange(false)) co_return TransportSendOutcome::delivered();
    hanging = true;
    (void)co_await released.changed_since(0, SteadyClock::now() + 60s);
    co_return std::unexpected(TransportError::timeout(Duration::from_secs(27)));
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  std::atomic<bool> hang{false};
  std::atomic<bool> hanging{false};
  std::atomic<int> sends{0};
  ChangeSignal released;
};

// A send that times out while the destination answered another send after it started failed on a
// path the destination does not answer on: its row goes again at once, its attempt given back, and
// the destination is not backed off.
TEST(OutboundDispatcher, ASendLostWhileItsDestinationAnswersAnotherSpendsNoAttempt) {
  Rig rig;
  auto transport = std::make_shared<OneLostSend>();
  auto settings = rig.settings({transport});
  settings.poll_interval = Duration::from_secs(3600);
  settings.rows_added = std::make_shared<ChangeSignal>();
  rig.queue->add("bob");
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }));
  transport->hang = true;
  rig.queue->add("bob");
  settings.rows_added->advance();
  ASSERT_TRUE(eventually([&] { return transport->hanging.load(); }));
  rig.queue->add("bob");
  settings.rows_added->advance();
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q3") == rec::OutboundStatus::Delivered; }));
  transport->released.advance();
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q2") == rec::OutboundStatus::Delivered; }));
  const std::vector<std::string> calls = rig.queue->calls_made();
  EXPECT_TRUE(std::ranges::none_of(calls, [](const std::string& c) { return c.starts_with("failed"); }))
      << fmt::format("{}", fmt::join(calls, "; "));
  EXPECT_TRUE(std::ranges::find(calls, "held q2 edge-test") != calls.end());
  EXPECT_EQ(transport->sends.load(), 4);
  rig.stop();
  EXPECT_EQ(rig.queue->rows[1].attempt_count, 1);
}

// A row claimed while its destination backs off is parked until the back-off ends; the
// destination heard again while that park is being written has the row due at once, not at the
// end of a back-off that no longer holds.
TEST(OutboundDispatcher, ARowParkedAsItsDestinationIsHeardAgainIsDueAtOnce) {
  Rig rig;
  auto transport = std::make_shared<testing::CutPeers>();
  auto settings = rig.settings({transport});
  settings.poll_interval = Duration::from_secs(3600);
  settings.retry_base = Duration::from_secs(600);
  settings.rows_added = std::make_shared<ChangeSignal>();
  rig.queue->add("bob");
  {
    std::scoped_lock lock(rig.queue->mutex);
    rig.queue->rows[0].max_attempts = 1;  // abandoned on its failure: the lane's back-off alone holds
  }
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Abandoned; }, 30s))
      << "the first row never failed";
  std::atomic<bool> parked{false};
  {
    std::scoped_lock lock(rig.queue->mutex);
    rig.queue->on_park = [&] {
      parked = true;
      transport->back("bob");
    };
  }
  rig.queue->add("bob");
  settings.rows_added->advance();
  ASSERT_TRUE(eventually([&] { return parked.load(); }, 30s))
      << "the row claimed in the back-off was not parked";
  EXPECT_TRUE(eventually([&] { return rig.queue->status("q2") == rec::OutboundStatus::Delivered; }, 30s))
      << "the row waited out a back-off its destination's return had ended";
  rig.stop();
}

// Rows claimed one by one while their destination's first send is out unanswered are parked, each
// park to the same moment on this clock, which each reads anew on the queue's (a few nanoseconds
// apart, either way): as the send is answered every one of them is due at once, not only those at
// or before the latest park's instant.
TEST(OutboundDispatcher, RowsParkedBehindAnUnansweredSendAreAllDueAsItIsAnswered) {
  Rig rig;
  auto transport = std::make_shared<GatedTransport>();
  auto settings = rig.settings({transport});
  settings.poll_interval = Duration::from_secs(3600);
  settings.claim_duration_secs = 600;  // the parks last far longer than the test
  settings.rows_added = std::make_shared<ChangeSignal>();
  rig.queue->add("bob");
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return transport->in_flight.load() == 1; }, 30s))
      << "the first send never left";
  std::this_thread::sleep_for(OUTBOUND_ANSWER_WAIT);  // unanswered: the lane closes to what is out
  constexpr int ROWS = 16;
  for (int row = 2; row <= ROWS; ++row) {
    const int parks = rig.queue->parks.load();
    rig.queue->add("bob");
    settings.rows_added->advance();
    ASSERT_TRUE(eventually([&] { return rig.queue->parks.load() > parks; }, 30s))
        << "row " << row << " not parked";
  }
  EXPECT_EQ(transport->in_flight.load(), 1u);
  const auto waiting = [&] {
    std::vector<std::string> ids;
    std::scoped_lock lock(rig.queue->mutex);
    for (const rec::OutboundQueueRow& row : rig.queue->rows)
      if (row.status != rec::OutboundStatus::Delivered) ids.push_back(row.queue_id);
    return ids;
  };
  EXPECT_TRUE(eventually(
      [&] {
        transport->released.advance();  // each send answered as it comes
        return waiting().empty();
      },
      30s))
      << fmt::format("{}", fmt::join(waiting(), ", "))
      << " waited out their park after their destination answered";
  rig.stop();
}

// A row far into its back-off (its attempts grew while its destination was away) waits in the
// queue while the destination's lane opens again; a later row of it reaching the destination
// makes the earlier one due at once, not at the end of its own back-off.
TEST(OutboundDispatcher, ARowBackedOffOnTheWayIsDueAtOnceWhenALaterRowReachesItsDestination) {
  Rig rig;
  auto transport =
      std::make_shared<ScriptedTransport>(std::unexpected(TransportError::timeout(Duration::from_secs(27))));
  auto settings = rig.settings({transport});
  settings.poll_interval = Duration::from_secs(3600);
  settings.rows_added = std::make_shared<ChangeSignal>();
  rig.queue->add("bob");
  {
    std::scoped_lock lock(rig.queue->mutex);
    rig.queue->rows[0].attempt_count = 7;  // its next back-off is two minutes and more
  }
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  ASSERT_TRUE(eventually([&] { return rig.queue->failures_marked().size() == 1; }, 30s)) << "never tried";
  transport->set_result(TransportSendOutcome::delivered());
  rig.queue->add("bob");
  settings.rows_added->advance();
  ASSERT_TRUE(eventually([&] { return rig.queue->status("q2") == rec::OutboundStatus::Delivered; }, 30s))
      << "the lane's own back-off never let the later row go";
  EXPECT_TRUE(eventually([&] { return rig.queue->status("q1") == rec::OutboundStatus::Delivered; }, 30s))
      << "the row waited out its back-off while its destination answered";
  rig.stop();
}

// A row for a key no node has announced waits without an attempt only for a grace after the
// destination is first found unknown; then it is unreachable like any other: each try is an
// attempt, and the destination backs off, its rows left in the queue meanwhile.
TEST(OutboundDispatcher, ADestinationStillUnknownAfterTheGraceBacksOffWithAttemptsCounted) {
  Rig rig;
  auto transport = std::make_shared<ScriptedTransport>();
  transport->destinations_known = false;
  auto settings = rig.settings({transport});
  settings.not_known_grace = 0ms;
  for (int i = 0; i < 5; ++i) rig.queue->add("nobody");
  rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                            asio::use_future);
  std::this_thread::sleep_for(3500ms);
  rig.stop();
  const std::vector<std::string> calls = rig.queue->failures_marked();
  ASSERT_FALSE(calls.empty());
  for (const std::string& call : calls)
    EXPECT_TRUE(call.find("unreachable | destination unreachable: no destination known for "
                          "destination_key_id=nobody") != std::string::npos)
        << call;
  // One try a round: at once, about a second later, then about two after that.
  EXPECT_LE(calls.size(), 3u);
  std::int32_t attempts = 0;
  {
    std::scoped_lock lock(rig.queue->mutex);
    for (const auto& row : rig.queue->rows) {
      attempts += row.attempt_count;
      EXPECT_EQ(row.status, rec::OutboundStatus::Pending);
    }
  }
  EXPECT_EQ(attempts, static_cast<std::int32_t>(calls.size()));
  std::scoped_lock lock(transport->mutex);
  EXPECT_TRUE(transport->sent.empty());
}

// The outbound target's records at WARNING and above, and its INFO lines about the store.
struct OutboundLines final : log::LogBackend {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::Severity threshold(std::string_view /*target*/) override { return log::Severity::Info; }
  void write(const log::LogRecord& record) override {
    if (record.target != OUTBOUND_LOG_TARGET) return;
    if (record.severity < log::Severity::Warn &&
        record.text.find("store answers") == std::string_view::npos &&
        record.text.find("refused") == std::string_view::npos)
      return;
    std::scoped_lock lock(mutex);
    lines.push_back(fmt::format("{} {}", record.severity == log::Severity::Info ? "INFO" : "WARNING",
                                record.text.substr(0, record.text.find(';'))));
  }
  std::vector<std::string> taken() {
    std::scoped_lock lock(mutex);
    return std::exchange(lines, {});
  }
};

// A store that stops answering is one WARNING, however many claims fail, and one INFO when it
// answers again; a send that outlived its claim, refused its mark, is the queue's guard at work.
TEST(OutboundDispatcher, AStoreOutageIsTwoLinesAndAnOutlivedClaimNone) {
  OutboundLines lines;
  log::install_backend(lines);
  {
    Rig rig;
    {
      std::scoped_lock lock(rig.queue->mutex);
      rig.queue->claim_error = "backend: server closed the connection";
    }
    rig.start({std::make_shared<ScriptedTransport>()});
    ASSERT_TRUE(eventually([&] { return rig.queue->claims.load() >= 20; }));
    {
      std::scoped_lock lock(rig.queue->mutex);
      rig.queue->claim_error.reset();
    }
    const int claims = rig.queue->claims.load();
    ASSERT_TRUE(eventually([&] { return rig.queue->claims.load() >= claims + 3; }));
    rig.stop();
    EXPECT_EQ(lines.taken(), (std::vector<std::string>{"WARNING outbound queue: the store does not answer",
                                                       "INFO outbound queue: the store answers again"}));
  }
  // A mark the queue refuses by its own rules (the row left this claim, whatever the clock says)
  // is no outage; a mark the store does not answer is one while the claim holds.
  const std::vector<std::string> outage{"WARNING outbound queue: the store does not answer",
                                        "INFO outbound queue: the store answers again"};
  const std::string refused = "invalid state transition: queue_id not in 'sending'";
  const std::string gone = "backend: server closed the connection";
  struct MarkCase {
    std::uint64_t claim_secs;
    std::string error;
    std::vector<std::string> shown;
  };
  for (const auto& [claim_secs, error, shown] : {MarkCase{0, refused, {}}, MarkCase{0, gone, {}},
                                                 MarkCase{30, refused, {}}, MarkCase{30, gone, outage}}) {
    Rig rig;
    rig.queue->add("bob");
    rig.queue->failing_failed_marks = 1;
    rig.queue->failed_mark_error = error;
    auto settings = rig.settings(
        {std::make_shared<ScriptedTransport>(std::unexpected(TransportError::unreachable("x")))});
    settings.claim_duration_secs = claim_secs;
    settings.retry_base = Duration::from_secs(0);
    rig.task = asio::co_spawn(rig.runtime->io_context(), run_outbound_dispatcher(settings, rig.shutdown),
                              asio::use_future);
    ASSERT_TRUE(eventually([&] {
      std::scoped_lock lock(rig.queue->mutex);
      return rig.queue->calls.size() >= 1;
    }));
    const int claims = rig.queue->claims.load();
    ASSERT_TRUE(eventually([&] { return rig.queue->claims.load() >= claims + 2; }));
    rig.stop();
    EXPECT_EQ(lines.taken(), shown) << claim_secs << " " << error;
  }
  log::install_backend(log::stderr_backend());
}

// Every refusal of a row is told, by its destination and refusal, with the row and what the
// receiver said: a WARNING for one this side must mend (a replay refused among them), an INFO for
// the receiver's passing state.
TEST(OutboundDispatcher, ARefusedRowIsToldAsAWarningOrForAPassingStateAsInfo) {
  OutboundLines lines;
  log::install_backend(lines);
  struct Case {
    TransportSendOutcome outcome;
    std::string destination;
    std::string shown;
  };
  for (const auto& [outcome, destination, shown] :
       {Case{TransportSendOutcome::rejected(409, "replay detected", "replay_detected"), "refusing-1",
             "WARNING dispatcher: the receiver refused a row's envelope queue_id=q1 "
             "attempt=1 error_class=replay_detected error=reject "
             "replay_detected: replay detected source=refusing-1"},
        Case{TransportSendOutcome::rejected(503, "full", "replay_window_full"), "refusing-2",
             "INFO dispatcher: the receiver refused a row's envelope queue_id=q1 "
             "attempt=1 error_class=replay_window_full error=reject replay_window_full: full "
             "source=refusing-2"},
        Case{TransportSendOutcome::rejected(503, "busy"), "refusing-3",
             "INFO dispatcher: the receiver refused a row's envelope queue_id=q1 "
             "attempt=1 error_class=reject 503 error=reject 503: busy source=refusing-3"}}) {
    // The summariser is the process's: a destination of each run's own keeps a repeated run
    // (--gtest_repeat) from meeting the minute an earlier one opened.
    static int runs = 0;
    const std::string own = fmt::format("-{}", ++runs);
    Rig rig;
    rig.queue->add(destination + own);
    rig.start({std::make_shared<ScriptedTransport>(outcome)});
    ASSERT_TRUE(eventually([&] { return !rig.queue->calls_made().empty(); }));
    rig.stop();
    EXPECT_EQ(lines.taken(), std::vector<std::string>{shown + own});
  }
  log::install_backend(log::stderr_backend());
}

TEST(OutboundSweeper, RunsAtOnceThenOnItsPeriodsUntilTheSignalChanges) {
  for (bool stop_value : {true, false}) {
    auto runtime = test_runtime();
    auto queue = std::make_shared<MemoryQueue>();
    queue->sweep_error = "sweep_ttl_expired: disk I/O error";  // failures do not end the task
    auto shutdown = std::make_shared<ShutdownSignal>();
    auto task = asio::co_spawn(
        runtime->io_context(),
        run_outbound_sweeper(queue, shutdown, {.ack = 40ms, .ttl = 3600s, .claims = 40ms}), asio::use_future);
    ASSERT_TRUE(eventually([&] {
      std::scoped_lock lock(queue->mutex);
      return queue->sweeps["ack"] >= 3 && queue->sweeps["claims"] >= 3;
    }));
    shutdown->set(stop_value);
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    std::scoped_lock lock(queue->mutex);
    EXPECT_EQ(queue->sweeps["ttl"], 1);  // its first tick only
  }
}

}  // namespace outbound_dispatcher_cases
}  // namespace
}  // namespace morva::edge
