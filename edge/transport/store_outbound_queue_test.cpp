// The store's queue behind the edge's view: a hold answers whether it held the row, and a row that
// a sweep moved first is no failure; the durable intake over it keeps each event until a
// subscriber of its kind has it, and the verifier's replay horizons refuse what it took before,
// across restarts, on both backends; the dispatcher over it serves a live destination at once
// beside one that never answers, and beside any number that answered and froze.
#include "edge/transport/store_outbound_queue.hpp"

#include "base/byte_strings.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/durable_intake.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/seeded_identity.hpp"
#include "edge/transport/silent_peers_test_support.hpp"
#include "edge/verify.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morva::edge {
namespace {

namespace store = persist::store;

using OpenQueue = std::function<std::shared_ptr<store::OutboundQueue>(store::QueueClock)>;
using testing::CutPeers;
using testing::HeardListener;

// `run` over a queue of each backend opened on its clock, the two fixture keys in place; the
// PostgreSQL half is skipped without a DSN.
void run_on_both(store::testing::DualBackends& backends, const std::function<void(const OpenQueue&)>& run) {
  {
    SCOPED_TRACE("sqlite");
    for (const char* key : {"sender-a", "peer-b"}) store::testing::insert_fixture_key(backends.sqlite(), key);
    run([&](store::QueueClock clock) {
      return store::sqlite_outbound_queue(
          std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &backends.sqlite()),
          std::move(clock));
    });
  }
  store::PostgresBackend* pg = backends.postgres();
  if (pg == nullptr) GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  SCOPED_TRACE("postgres");
  run([&](store::QueueClock clock) {
    return store::postgres_outbound_queue(
        std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg), std::move(clock));
  });
}

// A row from the fixture sender to `destination`, due at `due`.
persist::records::queue_op::EnqueueOutbound row_to(std::string destination, std::int32_t max_attempts,
                                                   std::int64_t ttl_seconds, Timestamp due) {
  persist::records::queue_op::EnqueueOutbound row;
  row.sender_key_id = "sender-a";
  row.destination_key_id = std::move(destination);
  row.message_type = "deliver";
  row.edge_schema_version = "1.0.0";
  row.envelope_bytes = {1, 2, 3};
  row.body_size_bytes = 3;
  row.max_attempts = max_attempts;
  row.ttl_seconds = ttl_seconds;
  row.initial_next_attempt_after = due;
  return row;
}

// The two fixture senders, registered in a directory of their own, and the receiver "me" that
// verifies their requests over a store's replay horizons.
struct TwoSenders {
  SeededIdentity sender{"sender-a", 5};
  SeededIdentity other{"peer-b", 6};
  std::shared_ptr<persist::federation::testing::FakeDirectory> directory = [this] {
    auto d = std::make_shared<persist::federation::testing::FakeDirectory>();
    d->keys = {sender.row(), other.row()};
    return d;
  }();

  [[nodiscard]] std::unique_ptr<EnvelopeVerifier> receiver(const Clock& clock,
                                                           std::shared_ptr<StoreOutboundQueue> queue) const {
    return std::make_unique<EnvelopeVerifier>(
        EnvelopeVerifier::Settings{"me", persist::records::policy::Strict{}, 8'388'608, 300, 100'000},
        std::make_shared<DirectoryVerifier>(directory, clock), clock, std::move(queue));
  }
};

// A request from `who` to "me", signed as sent at `sent_at`.
Bytes signed_request(const SeededIdentity& who, Timestamp sent_at) {
  auto envelope =
      build_envelope(wire::MessageType::OpaqueRequest, who.key_id, "me", wire::OpaqueEvent{7, {1, 2}});
  EXPECT_TRUE(envelope);
  envelope->sent_at = sent_at;
  EXPECT_TRUE(sign_envelope(*who.identity, *envelope));
  std::string text;
  envelope->to_writer(text);
  return to_bytes(text);
}

// "taken", or the refusal's token.
std::string verdict_of(const std::expected<VerifiedEnvelope, InboundVerifyError>& verdict) {
  return verdict ? std::string("taken") : std::string(verdict.error().kind_token());
}

TEST(StoreOutboundQueue, AHoldOnARowASweepMovedFirstIsNoFailure) {
  store::testing::DualBackends backends;
  for (const char* key : {"sender-a", "peer-b"}) store::testing::insert_fixture_key(backends.sqlite(), key);
  Timestamp now = Timestamp::from_unix_seconds(1'900'000'000);
  StoreOutboundQueue queue(store::sqlite_outbound_queue(
      std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &backends.sqlite()),
      [&] { return now; }));
  auto id = queue.enqueue_outbound(row_to("peer-b", 3, 10, now));
  ASSERT_TRUE(id.has_value()) << id.error().text();

  ASSERT_EQ(queue.claim_pending_outbound(1, 30, "edge-1")->size(), 1u);
  auto held = queue.hold_outbound(*id, "edge-1", now);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_TRUE(*held);

  // Claimed again, then ended by the expiry sweep before the hold comes.
  ASSERT_EQ(queue.claim_pending_outbound(1, 30, "edge-1")->size(), 1u);
  now = now.checked_add(Duration::from_secs(11)).value();
  ASSERT_EQ(queue.sweep_ttl_expired(), 1);
  held = queue.hold_outbound(*id, "edge-1", now);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_FALSE(*held);
  EXPECT_EQ((*queue.outbound_status(*id))->status, persist::records::OutboundStatus::Abandoned);
}

// One edge's intake over a store, restarted at will (the store outlives it).
struct IntakeLife {
  std::shared_ptr<EdgeOutboundQueue> queue;
  Timestamp* now;
  std::string receiver = "me";  // the edge's own key
  std::unique_ptr<OpaqueSubscriberRegistry> subscribers = std::make_unique<OpaqueSubscriberRegistry>();
  std::unique_ptr<DurableIntake> intake = start();
  std::unique_ptr<DurableIntake> start() {
    return std::make_unique<DurableIntake>(queue, receiver, *subscribers,
                                           DurableIntake::Settings{1000, 4, 100}, [this] { return *now; });
  }
  void restart() {
    intake.reset();
    subscribers = std::make_unique<OpaqueSubscriberRegistry>();
    intake = start();
  }
  DurableIntake::Take::Kind take(std::string_view sender, std::uint8_t n, std::uint32_t kind) {
    wire::Digest32 body{};
    body.fill(n);
    auto taken = intake->take(sender, wire::Nonce{n}, body, kind, Bytes{n});
    EXPECT_TRUE(taken.has_value()) << taken.error().text();
    return taken ? taken->kind : DurableIntake::Take::Kind::Full;
  }
  OpaqueReceiver subscribe(std::uint32_t kind, std::size_t capacity = 0) {
    auto [id, receiver] = subscribers->subscribe(kind, capacity);
    intake->subscribed(kind);
    return std::move(receiver);
  }
};

// The first byte of the payload of each item the receiver holds now, each dropped once read (its
// subscriber has had it).
std::vector<std::uint8_t> drain(OpaqueReceiver& receiver) {
  std::vector<std::uint8_t> got;
  while (auto item = receiver.recv_for(std::chrono::milliseconds(0))) got.push_back(item->payload.at(0));
  return got;
}

TEST(StoreOutboundQueue, AnEventStaysInTheStoreUntilASubscriberOfItsKindHasIt) {
  store::testing::DualBackends backends;
  auto run = [](const OpenQueue& open) {
    Timestamp now = Timestamp::from_unix_seconds(1'900'000'000);
    using K = DurableIntake::Take::Kind;
    using Got = std::vector<std::uint8_t>;
    IntakeLife life{std::make_shared<StoreOutboundQueue>(open([&now] { return now; })), &now};
    // Nobody subscribed yet: taken, kept, and a re-send is a repeat.
    EXPECT_EQ(life.take("alice", 1, 7), K::Taken);
    EXPECT_EQ(life.take("alice", 2, 8), K::Taken);
    EXPECT_EQ(life.take("alice", 1, 7), K::Repeat);
    // A restart (a kill is the same to the store) keeps them for the subscriber that comes later.
    life.restart();
    EXPECT_EQ(life.take("alice", 1, 7), K::Repeat);
    OpaqueReceiver sevens = life.subscribe(7);
    EXPECT_EQ(drain(sevens), Got{1});
    OpaqueReceiver eights = life.subscribe(8, 1);
    // A full channel: the next events wait in the store and follow as it drains, in order.
    EXPECT_EQ(life.take("alice", 3, 8), K::Taken);
    EXPECT_EQ(life.take("alice", 4, 8), K::Taken);
    EXPECT_EQ(drain(eights), (Got{2, 3, 4}));
    // An event its receiver received but gave back (its subscriber went first) waits for the next.
    {
      auto [id, nines] = life.subscribers->subscribe(9, 0);
      life.intake->subscribed(9);
      EXPECT_EQ(life.take("alice", 5, 9), K::Taken);
      auto item = nines.recv_for(std::chrono::milliseconds(0));
      ASSERT_TRUE(item.has_value());
      life.subscribers->unsubscribe(id);
      item->not_handed();
    }
    OpaqueReceiver later = life.subscribe(9);
    EXPECT_EQ(drain(later), Got{5});
    // Everything was had: nothing is handed again after a restart.
    life.restart();
    for (std::uint32_t kind : {7u, 8u, 9u}) {
      OpaqueReceiver again = life.subscribe(kind);
      EXPECT_EQ(drain(again), Got{}) << kind;
    }
    // Events nobody takes fill their sender's bound: the next is refused (and sent again), while
    // another sender's are taken; past their wait they are dropped and the sender may go on.
    for (std::uint8_t n = 11; n <= 14; ++n) EXPECT_EQ(life.take("bob", n, 99), K::Taken);
    EXPECT_EQ(life.take("bob", 15, 99), K::Full);
    EXPECT_EQ(life.take("carol", 15, 99), K::Taken);
    now = now.checked_add(Duration::from_secs(101)).value();
    OpaqueReceiver late = life.subscribe(99);  // a subscription sweeps first
    EXPECT_EQ(drain(late), Got{});
    EXPECT_EQ(life.take("bob", 15, 99), K::Taken);
    EXPECT_EQ(drain(late), Got{15});
  };
  run_on_both(backends, run);
}

// Two edges on one database (each its own key, one store): each subscriber gets the events
// addressed to its own edge and no other, whichever subscribes first, across restarts, and one
// sender's message id reaching both edges is two messages.
TEST(StoreOutboundQueue, TwoEdgesSharingAStoreEachGetOnlyTheEventsAddressedToThem) {
  store::testing::DualBackends backends;
  auto run = [](const OpenQueue& open) {
    Timestamp now = Timestamp::from_unix_seconds(1'900'000'000);
    using K = DurableIntake::Take::Kind;
    using Got = std::vector<std::uint8_t>;
    const auto queue = std::make_shared<StoreOutboundQueue>(open([&now] { return now; }));
    IntakeLife a{queue, &now, "edge-a"};
    IntakeLife b{queue, &now, "edge-b"};
    for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(a.take("alice", n, 7), K::Taken);
    for (std::uint8_t n = 11; n <= 12; ++n) EXPECT_EQ(b.take("alice", n, 7), K::Taken);
    // A message id edge B took is new to edge A.
    EXPECT_EQ(a.take("alice", 11, 7), K::Taken);
    EXPECT_EQ(b.take("alice", 11, 7), K::Repeat);
    // B subscribes first, then both restart before A does.
    OpaqueReceiver at_b = b.subscribe(7);
    EXPECT_EQ(drain(at_b), (Got{11, 12}));
    a.restart();
    b.restart();
    OpaqueReceiver b_again = b.subscribe(7);
    EXPECT_EQ(drain(b_again), Got{});
    OpaqueReceiver at_a = a.subscribe(7);
    EXPECT_EQ(drain(at_a), (Got{1, 2, 3, 11}));
    // Live events too reach their own edge only.
    EXPECT_EQ(b.take("alice", 20, 7), K::Taken);
    EXPECT_EQ(drain(at_a), Got{});
    EXPECT_EQ(drain(b_again), Got{20});
  };
  run_on_both(backends, run);
}

// A restart whose clock went back (a boot that corrects a clock that ran fast) starts the
// replay memory earlier than the last life's: what a sender signed and had taken just before is
// then "signed after the start" and inside the window again. The store's per-sender horizon
// refuses it, and the sender's next envelope is taken; the control restarts without the step.
TEST(StoreOutboundQueue, AnEnvelopeTakenBeforeARestartIsRefusedWhenTheClockWentBack) {
  store::testing::DualBackends backends;
  const TwoSenders senders;
  auto run = [&](const OpenQueue& open) {
    for (const std::int64_t step_back_ms : {0, 30'000, 120'000}) {
      SCOPED_TRACE(step_back_ms);
      // Each case on a time of its own, so the horizons of one do not answer for another.
      Timestamp now = Timestamp::from_unix_seconds(1'900'000'000 + step_back_ms * 10);
      const Clock clock = [&now] { return now; };
      const auto queue = std::make_shared<StoreOutboundQueue>(open(clock));
      auto receiver = senders.receiver(clock, queue);
      const Timestamp first_life = now;
      const Bytes request = signed_request(senders.sender, first_life);
      EXPECT_EQ(verdict_of(receiver->verify(request)), "taken");
      now = Timestamp::from_unix_millis(first_life.unix_millis() + 2'000);
      EXPECT_EQ(verdict_of(receiver->verify(request)), "replay_detected");

      now = Timestamp::from_unix_millis(now.unix_millis() + 1'000 - step_back_ms);
      receiver = senders.receiver(clock, queue);
      EXPECT_EQ(verdict_of(receiver->verify(request)), "replay_detected");
      // The sender's clock went on: what it signs next is new, and another sender is not held up.
      EXPECT_EQ(verdict_of(receiver->verify(
                    signed_request(senders.sender, first_life.checked_add(Duration::from_secs(4)).value()))),
                "taken");
      EXPECT_EQ(verdict_of(receiver->verify(signed_request(senders.other, now))), "taken");
    }
  };
  run_on_both(backends, run);
}

// The replay memory begins afresh at each start, and an envelope dated ahead of the receiver's
// clock claims to be signed after the start: the horizon kept in the store refuses it after a
// restart, while what its sender signs after it is taken, and another sender is not held up.
TEST(StoreOutboundQueue, AnEnvelopeDatedAheadOfTheReceiverIsNotTakenAgainAfterARestart) {
  store::testing::DualBackends backends;
  const TwoSenders senders;
  auto run = [&](const OpenQueue& open) {
    Timestamp now = Timestamp::from_unix_seconds(1'900'000'000);
    const Clock clock = [&now] { return now; };
    const auto queue = std::make_shared<StoreOutboundQueue>(open(clock));
    const auto signed_by = [&](const SeededIdentity& who, std::int64_t ms_from_now) {
      return signed_request(who, Timestamp::from_unix_millis(now.unix_millis() + ms_from_now));
    };
    const SeededIdentity& ahead_sender = senders.sender;
    auto receiver = senders.receiver(clock, queue);
    const Bytes early = signed_by(ahead_sender, 200'000);  // its clock 200 s ahead
    const Bytes next = signed_by(ahead_sender, 200'400);
    const Bytes right = signed_by(senders.other, 0);
    EXPECT_EQ(verdict_of(receiver->verify(early)), "taken");
    EXPECT_EQ(verdict_of(receiver->verify(next)), "taken");
    EXPECT_EQ(verdict_of(receiver->verify(right)), "taken");
    EXPECT_EQ(verdict_of(receiver->verify(early)), "replay_detected");

    now = Timestamp::from_unix_millis(now.unix_millis() + 10'000);
    receiver = senders.receiver(clock, queue);
    EXPECT_EQ(verdict_of(receiver->verify(early)), "replay_detected");
    EXPECT_EQ(verdict_of(receiver->verify(next)), "replay_detected");
    EXPECT_EQ(verdict_of(receiver->verify(right)), "replay_detected");  // signed before the start
    EXPECT_EQ(verdict_of(receiver->verify(signed_by(ahead_sender, 200'000))), "taken");
    EXPECT_EQ(verdict_of(receiver->verify(signed_by(senders.other, 0))), "taken");
  };
  run_on_both(backends, run);
}

// Lives of one receiver over one store, each started with its clock stepped from the real time
// by `offset_ms`, `gap_ms` of real time after the last; in each, every envelope any earlier life
// took is sent again, then `fresh` requests dated by the receiver's clock (from another sender
// when `other_sender`). Every replay is
// refused, every fresh request taken: a clock that ran ahead must not make the store forget what
// a clock set back would let through, and what a sender signs after (or, its clock set back,
// before) what was taken must not be refused for it.
struct RestartLife {
  std::int64_t offset_ms;
  int fresh;
  bool other_sender = false;
};
struct RestartCase {
  const char* name;
  std::int64_t gap_ms;
  std::vector<RestartLife> lives;
};

const std::vector<RestartCase>& restart_cases() {
  static const std::vector<RestartCase> cases = {
      {"clock 400 s ahead taking nothing, then 120 s behind", 2'000, {{0, 3}, {400'000, 0}, {-120'000, 3}}},
      {"clock 400 s ahead taking another sender's, then 120 s behind",
       2'000,
       {{0, 3}, {400'000, 3, true}, {-120'000, 3}}},
      {"clock 400 s ahead, then 120 s behind, taking in each", 2'000, {{0, 3}, {400'000, 3}, {-120'000, 3}}},
      {"clock an hour behind, then right again", 2'000, {{0, 3}, {-3'600'000, 3}, {0, 3}}},
      {"restarted within 200 ms, requests dated now", 150, {{0, 3}, {0, 3}, {0, 3}}},
      // The second start's clock sits inside the first one's span: what it took there is refused,
      // the fresh request dated between two of them is not.
      {"clock set back into what the last start took", 2'000, {{0, 3}, {-2'015, 3}, {0, 3}}},
  };
  return cases;
}

TEST(StoreOutboundQueue, RestartsWithTheClockSteppedRefuseEveryReplayAndTakeEveryFreshRequest) {
  store::testing::DualBackends backends;
  const TwoSenders senders;
  auto run = [&](const OpenQueue& open) {
    std::int64_t base_s = 1'900'000'000;
    for (const RestartCase& c : restart_cases()) {
      SCOPED_TRACE(c.name);
      base_s += 100'000;  // each case on a time of its own, the store shared
      std::int64_t real_ms = base_s * 1000;
      Timestamp now = Timestamp::from_unix_millis(real_ms);
      const Clock clock = [&now] { return now; };
      const auto queue = std::make_shared<StoreOutboundQueue>(open(clock));
      std::vector<Bytes> taken;
      for (std::size_t life = 0; life < c.lives.size(); ++life) {
        SCOPED_TRACE(life);
        now = Timestamp::from_unix_millis(real_ms + c.lives[life].offset_ms);
        const auto receiver = senders.receiver(clock, queue);
        for (std::size_t i = 0; i < taken.size(); ++i)
          EXPECT_FALSE(receiver->verify(taken[i]).has_value())
              << "replay of envelope " << i << " taken again";
        for (int i = 0; i < c.lives[life].fresh; ++i) {
          now = Timestamp::from_unix_millis(now.unix_millis() + 10);
          real_ms += 10;
          const Bytes request =
              signed_request(c.lives[life].other_sender ? senders.other : senders.sender, now);
          auto verdict = receiver->verify(request);
          EXPECT_TRUE(verdict.has_value()) << "fresh request " << i << ": " << verdict.error().message();
          if (verdict) taken.push_back(request);
        }
        real_ms += c.gap_ms;
      }
    }
  };
  run_on_both(backends, run);
}

// Whether `pred` holds within `limit`, looked at every 5 ms.
template <typename Pred>
bool holds_within(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!pred() && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

// Whether the queue holds row `id` delivered.
bool is_delivered(StoreOutboundQueue& queue, const std::string& id) {
  auto row = queue.outbound_status(id);
  return row && *row && (**row).status == persist::records::OutboundStatus::Delivered;
}

// The dispatcher's settings over `queue` and `transport`: quick polls, a one-second back-off base.
OutboundDispatchSettings dispatch_settings(std::shared_ptr<EdgeOutboundQueue> queue,
                                           std::shared_ptr<EdgeTransport> transport, std::string node_id,
                                           std::uint64_t claim_secs) {
  return OutboundDispatchSettings{.queue = std::move(queue),
                                  .transports = {std::move(transport)},
                                  .node_id = std::move(node_id),
                                  .poll_interval = Duration::from_millis(10),
                                  .retry_base = Duration::from_secs(1),
                                  .retry_max = Duration::from_secs(3600),
                                  .batch_size = 32,
                                  .claim_duration_secs = claim_secs,
                                  .reachability = nullptr,
                                  .metrics = nullptr,
                                  .rows_added = nullptr,
                                  .store_state = nullptr};
}

// A peer that never answers: each send to it waits out its time-out; every other is taken at once.
class OneSilentPeer final : public EdgeTransport {
 public:
  static constexpr auto TIME_OUT = std::chrono::seconds(3);
  std::string_view id() const override { return "mesh"; }
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination,
                                                                      Bytes) override {
    if (destination != "peer-silent") co_return TransportSendOutcome::delivered();
    if (silent_sends.fetch_add(1) == 0) {
      std::scoped_lock lock(mutex);
      first_silent = SteadyClock::now();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, TIME_OUT);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::unexpected(TransportError::timeout(Duration::from_secs(3)));
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  std::atomic<int> silent_sends{0};
  std::mutex mutex;
  std::optional<SteadyClock::time_point> first_silent;  // guarded by `mutex`
};

// 80 rows for the silent peer are due first; the live peer's 20, queued behind them, all leave
// while the silent peer's first send is unanswered, and the silent peer's other rows wait in the
// queue with their attempts unspent.
TEST(StoreOutboundQueue, ALivePeerIsServedAtOnceWhileAPeerThatNeverAnswersWaits) {
  using namespace std::chrono_literals;
  store::testing::DualBackends backends;
  store::testing::insert_fixture_key(backends.sqlite(), "peer-silent");
  if (store::PostgresBackend* pg = backends.postgres())
    for (const char* key : {"sender-a", "peer-b", "peer-silent"})
      store::testing::insert_fixture_key(*pg, key);
  run_on_both(backends, [](const OpenQueue& open) {
    auto queue = std::make_shared<StoreOutboundQueue>(open(Timestamp::now));
    auto enqueue = [&](const char* destination) {
      auto id = queue->enqueue_outbound(row_to(destination, 10, 3600, Timestamp::now()));
      EXPECT_TRUE(id.has_value()) << id.error().text();
      return id.value_or("");
    };
    std::vector<std::string> silent;
    std::vector<std::string> live;
    for (int i = 0; i < 80; ++i) silent.push_back(enqueue("peer-silent"));
    for (int i = 0; i < 20; ++i) live.push_back(enqueue("peer-b"));

    auto runtime = testing::test_runtime();
    auto shutdown = std::make_shared<ShutdownSignal>();
    auto transport = std::make_shared<OneSilentPeer>();
    OutboundDispatchSettings settings = dispatch_settings(queue, transport, "edge-test", 30);
    auto task =
        asio::co_spawn(runtime->io_context(), run_outbound_dispatcher(settings, shutdown), asio::use_future);
    auto delivered = [&] {
      return std::ranges::all_of(live, [&](const std::string& id) {
        auto row = queue->outbound_status(id);
        return row && *row && (**row).status == persist::records::OutboundStatus::Delivered;
      });
    };
    ASSERT_TRUE(holds_within(delivered, 30s));
    const auto live_done = SteadyClock::now();
    {
      std::scoped_lock lock(transport->mutex);
      ASSERT_TRUE(transport->first_silent.has_value()) << "the silent peer was never tried";
      EXPECT_LT(live_done, *transport->first_silent + OneSilentPeer::TIME_OUT)
          << "the live peer's rows waited for the silent peer's send to end";
    }
    EXPECT_EQ(transport->silent_sends.load(), 1) << "the silent peer holds more than its window of one";
    shutdown->set(true);
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
    int waiting = 0;
    for (const std::string& id : silent) {
      auto row = queue->outbound_status(id);
      ASSERT_TRUE(row && *row);
      if ((**row).attempt_count == 0 && (**row).status == persist::records::OutboundStatus::Pending)
        ++waiting;
    }
    EXPECT_GE(waiting, 79) << "the silent peer's other rows wait untouched";
  });
}

using testing::SilentPeers;

// The keys of `groups` on both backends, beside the fixture's own.
void insert_keys(store::testing::DualBackends& backends,
                 std::initializer_list<std::vector<std::string>> groups) {
  for (const auto& keys : groups)
    for (const std::string& key : keys) store::testing::insert_fixture_key(backends.sqlite(), key);
  if (store::PostgresBackend* pg = backends.postgres()) {
    for (const char* key : {"sender-a", "peer-b"}) store::testing::insert_fixture_key(*pg, key);
    for (const auto& keys : groups)
      for (const std::string& key : keys) store::testing::insert_fixture_key(*pg, key);
  }
}

// A dispatcher over a queue and peers of `kinds`, woken as rows are queued, after each frozen
// peer and then the live peer ("peer-b") answered once.
struct BesideFrozenPeers {
  BesideFrozenPeers(const OpenQueue& open, SilentPeers::Kinds kinds)
      : queue(std::make_shared<StoreOutboundQueue>(open(Timestamp::now))),
        transport(std::make_shared<SilentPeers>(std::move(kinds))),
        settings(dispatch_settings(queue, transport, "edge-test", 60)) {
    settings.rows_added = std::make_shared<ChangeSignal>();
    task =
        asio::co_spawn(runtime->io_context(), run_outbound_dispatcher(settings, shutdown), asio::use_future);
  }
  std::string enqueue(const std::string& destination) {
    auto id = queue->enqueue_outbound(row_to(destination, 10, 3600, Timestamp::now()));
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or("");
  }
  bool delivered(const std::string& id) { return is_delivered(*queue, id); }
  // Whether `ids`, queued, are all delivered within `limit`.
  bool go(const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
    settings.rows_added->advance();
    return holds_within(
        [&] { return std::ranges::all_of(ids, [&](const auto& id) { return delivered(id); }); }, limit);
  }
  bool answered_once(const std::vector<std::string>& frozen) {
    std::vector<std::string> first;
    for (const std::string& peer : frozen) first.push_back(enqueue(peer));
    return go(first, std::chrono::seconds(30)) && go({enqueue("peer-b")}, std::chrono::seconds(30));
  }
  // Stopped first, then the hanging sends let go, again until it has stopped: a send that began
  // as it stopped hangs as the others did.
  bool stopped() {
    shutdown->set(true);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    do transport->release();
    while (task.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
           SteadyClock::now() < deadline);
    return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  std::shared_ptr<StoreOutboundQueue> queue;
  std::shared_ptr<SilentPeers> transport;
  std::shared_ptr<Runtime> runtime = testing::test_runtime();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  OutboundDispatchSettings settings;
  std::future<void> task;
};

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// `count` peers fall silent at once: frozen ones answer once and then freeze, ghosts never answer.
// Each then has 40 rows due at once (two past the bound on sends in flight, one at 20,000), beside three
// ghosts, three slow peers and two unannounced keys with rows of their own, and then, right after or `behind`
// later, the live peer, which answered a moment before, has 20, and a newcomer, never heard from, 20. The
// live peer's and the newcomer's rows all arrive while every silent peer that was tried still has its first
// send unanswered: what a silent peer holds is its own window (two for one that answered once, one for a
// ghost), however many there are, and past the bound the sends of those not answering stay below the part of
// it kept for those that answer.
struct SilentCase {
  int count;
  bool answered_before;  // frozen, else ghosts
  std::chrono::milliseconds behind;
  [[nodiscard]] bool past_the_bound() const { return count > 1024; }
  // Past the bound two each, one each at 20,000 (so that queueing them stays well inside the
  // silent peers' time-out on a loaded machine).
  [[nodiscard]] int rows_each() const { return !past_the_bound() ? 40 : count < 20'000 ? 2 : 1; }
};

std::vector<SilentCase> silent_cases() {
  using namespace std::chrono_literals;
  std::vector<SilentCase> cases;
  for (int count : {1, 3, 5, 8, 16, 32, 64})
    for (auto behind : {0ms, 500ms, 3000ms}) cases.push_back({count, true, behind});
  for (int count : {1, 5, 16, 64, 4000, 20'000})
    for (auto behind : {0ms, 3000ms}) cases.push_back({count, false, behind});
  return cases;
}

class ALivePeerAndANewcomerBesideSilentPeers : public ::testing::TestWithParam<SilentCase> {};

TEST_P(ALivePeerAndANewcomerBesideSilentPeers, AreServedWhileEverySilentPeersFirstSendIsUnanswered) {
  using namespace std::chrono_literals;
  const SilentCase c = GetParam();
  std::vector<std::string> silent;
  for (int i = 1; i <= c.count; ++i)
    silent.push_back(fmt::format("{}-{}", c.answered_before ? "peer-frozen" : "peer-silent-ghost", i));
  const std::vector<std::string> ghosts{"peer-ghost-1", "peer-ghost-2", "peer-ghost-3"};
  const std::vector<std::string> slow{"peer-slow-1", "peer-slow-2", "peer-slow-3"};
  const std::vector<std::string> unannounced{"peer-unannounced-1", "peer-unannounced-2"};
  const std::string newcomer = "peer-newcomer";
  // Those whose sends hang: the silent peers and the ghosts beside them.
  std::vector<std::string> hanging = ghosts;
  hanging.insert(hanging.end(), silent.begin(), silent.end());
  const std::vector<std::string> frozen = c.answered_before ? silent : std::vector<std::string>{};
  const std::vector<std::string>& never_answering = c.answered_before ? ghosts : hanging;
  const SilentPeers::Kinds kinds{.frozen = as_set(frozen),
                                 .ghosts = as_set(never_answering),
                                 .slow = as_set(slow),
                                 .unannounced = as_set(unannounced)};
  store::testing::DualBackends backends;
  insert_keys(backends, {silent, ghosts, slow, unannounced, {newcomer}});
  run_on_both(backends, [&](const OpenQueue& open) {
    BesideFrozenPeers run(open, kinds);
    ASSERT_TRUE(run.answered_once(frozen));
    // Then every silent peer's rows at once, the others' beside them, the live peer's and the
    // newcomer's last.
    for (const std::string& peer : silent)
      for (int i = 0; i < c.rows_each(); ++i) run.enqueue(peer);
    for (const auto& peers : {ghosts, slow, unannounced})
      for (const std::string& peer : peers)
        for (int i = 0; i < 10; ++i) run.enqueue(peer);
    if (c.behind.count() > 0) {
      run.settings.rows_added->advance();
      // Every silent peer's first send is out before the live rows are queued (past the bound, as
      // many as the newcomers' place takes at once).
      ASSERT_TRUE(holds_within(
          [&] {
            if (c.past_the_bound())
              return std::ranges::count_if(
                         hanging, [&](const auto& p) { return !run.transport->hung(p).empty(); }) >= 256;
            return std::ranges::all_of(hanging,
                                       [&](const auto& p) { return !run.transport->hung(p).empty(); });
          },
          30s));
      std::this_thread::sleep_for(c.behind);
    }
    std::vector<std::string> answering;
    for (int i = 0; i < 20; ++i) answering.push_back(run.enqueue("peer-b"));
    for (int i = 0; i < 20; ++i) answering.push_back(run.enqueue(newcomer));
    ASSERT_TRUE(run.go(answering, 60s));
    // By then no silent peer's send has ended: each tried one still has its first send out,
    // unanswered, and no more than its own window.
    EXPECT_EQ(run.transport->hung_ended(), 0u) << "a silent peer's send ended before the live rows arrived";
    std::size_t tried = 0;
    std::size_t out_in_all = 0;  // of the sends the dispatcher still waits for (its claim less a tenth)
    const auto waited_from = SteadyClock::now() - 54s;
    for (const std::string& peer : hanging) {
      const std::vector<SteadyClock::time_point> starts = run.transport->hung(peer);
      const std::size_t out = starts.size();
      tried += out > 0 ? 1 : 0;
      out_in_all +=
          static_cast<std::size_t>(std::ranges::count_if(starts, [&](auto at) { return at > waited_from; }));
      EXPECT_LE(out, c.answered_before && peer.starts_with("peer-frozen") ? 2u : 1u) << peer;
    }
    EXPECT_GT(tried, 0u) << "no silent peer was tried";
    if (c.behind.count() > 0 && !c.past_the_bound()) {
      EXPECT_EQ(tried, hanging.size());
    }
    EXPECT_LE(out_in_all, 4096u - 512u)
        << "silent peers took the part of the bound kept for those that answer";
    ASSERT_TRUE(run.stopped());
  });
}

INSTANTIATE_TEST_SUITE_P(StoreOutboundQueue, ALivePeerAndANewcomerBesideSilentPeers,
                         ::testing::ValuesIn(silent_cases()),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                           return fmt::format("{}{}Behind{}ms",
                                              info.param.answered_before ? "Frozen" : "Ghosts",
                                              info.param.count, info.param.behind.count());
                         });

// A receiver killed right after its take: the send of the row it took hangs on the old link until
// that link's stale time. Restarted, it is heard again (as the mesh transport hears an announce or
// a link from it): the transport tells its listeners, then ends the sends waiting on the old link,
// as the mesh transport does; from then on sends reach it, and a message it took before is known
// to it again (delivered).
class RestartedReceiver final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  static constexpr auto STALE = std::chrono::seconds(60);
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string, Bytes) override {
    std::uint64_t seen = 0;
    {
      std::scoped_lock lock(mutex_);
      ++sends_;
      if (restarted_) co_return TransportSendOutcome::delivered();
      ++taken_;  // taken, then killed before its answer left
      seen = heard_.generation();
    }
    const bool superseded = co_await heard_.changed_since(seen, SteadyClock::now() + STALE);
    std::scoped_lock lock(mutex_);
    if (!superseded) stale_ended_ = true;
    co_return std::unexpected(TransportError::io(superseded ? "mesh link superseded: the peer was heard again"
                                                            : "mesh link closed: Stale"));
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  std::shared_ptr<void> on_heard_again(std::function<void(const std::string&)> listener) override {
    return listener_.hold(std::move(listener));
  }
  // Started again and heard: listeners first, then the old link's sends end.
  void restart(const std::string& key_id) {
    {
      std::scoped_lock lock(mutex_);
      restarted_ = true;
    }
    listener_.tell(key_id);
    heard_.advance();
  }
  int taken() {
    std::scoped_lock lock(mutex_);
    return taken_;
  }
  int sends() {
    std::scoped_lock lock(mutex_);
    return sends_;
  }
  bool stale_ended() {
    std::scoped_lock lock(mutex_);
    return stale_ended_;
  }

 private:
  std::mutex mutex_;  // guards all below
  int taken_ = 0;
  int sends_ = 0;
  bool restarted_ = false;
  bool stale_ended_ = false;
  HeardListener listener_;
  ChangeSignal heard_;
};

// The receiver is killed right after it took the row and is restarted: the row goes again at once
// on the new link and is delivered before the old link's stale time would have ended its send,
// its attempt given back (a send lost on a path the destination no longer answers on spends none),
// and the destination is not backed off for it.
TEST(StoreOutboundQueue, ARowTakenByAReceiverKilledAndRestartedIsDeliveredOnTheNewLinkAtOnce) {
  using namespace std::chrono_literals;
  store::testing::DualBackends backends;
  insert_keys(backends, {});
  run_on_both(backends, [](const OpenQueue& open) {
    auto queue = std::make_shared<StoreOutboundQueue>(open(Timestamp::now));
    auto transport = std::make_shared<RestartedReceiver>();
    auto runtime = testing::test_runtime();
    auto shutdown = std::make_shared<ShutdownSignal>();
    OutboundDispatchSettings settings = dispatch_settings(queue, transport, "edge-test", 90);
    settings.poll_interval = Duration::from_secs(3600);  // only the wake-ups bring rows out
    settings.rows_added = std::make_shared<ChangeSignal>();
    auto task =
        asio::co_spawn(runtime->io_context(), run_outbound_dispatcher(settings, shutdown), asio::use_future);
    auto id = queue->enqueue_outbound(row_to("peer-b", 2, 3600, Timestamp::now()));
    ASSERT_TRUE(id.has_value()) << id.error().text();
    settings.rows_added->advance();
    ASSERT_TRUE(holds_within([&] { return transport->taken() == 1; }, 30s))
        << "the receiver never took the row";
    transport->restart("peer-b");
    ASSERT_TRUE(holds_within([&] { return is_delivered(*queue, *id); }, 30s))
        << "the row was not delivered after the restart";
    EXPECT_FALSE(transport->stale_ended()) << "the row waited out the old link's stale time";
    EXPECT_EQ(transport->sends(), 2);
    auto row = queue->outbound_status(*id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).attempt_count, 1) << "the send lost on the old link spent an attempt";
    shutdown->set(true);
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  });
}

// Rows that failed over a cut back off for ten minutes and more; the peer told back with the
// connection has its backed-off rows due at once, not at their retry, while a row its host
// queued for later keeps its time and another peer, not back, keeps its back-off.
TEST(StoreOutboundQueue, ThePeersBackedOffRowsAreDueAtOnceWhenItIsBack) {
  using namespace std::chrono_literals;
  store::testing::DualBackends backends;
  insert_keys(backends, {{"peer-c"}});
  run_on_both(backends, [](const OpenQueue& open) {
    auto queue = std::make_shared<StoreOutboundQueue>(open(Timestamp::now));
    auto transport = std::make_shared<CutPeers>();
    auto runtime = testing::test_runtime();
    auto shutdown = std::make_shared<ShutdownSignal>();
    OutboundDispatchSettings settings = dispatch_settings(queue, transport, "edge-test", 90);
    settings.retry_base = Duration::from_secs(600);
    auto task =
        asio::co_spawn(runtime->io_context(), run_outbound_dispatcher(settings, shutdown), asio::use_future);
    auto failed = queue->enqueue_outbound(row_to("peer-b", 5, 14400, Timestamp::now()));
    auto other = queue->enqueue_outbound(row_to("peer-c", 5, 14400, Timestamp::now()));
    auto later = queue->enqueue_outbound(
        row_to("peer-b", 5, 14400, *Timestamp::now().checked_add(Duration::from_secs(2 * 3600))));
    ASSERT_TRUE(failed && other && later)
        << (failed ? other ? later.error().text() : other.error().text() : failed.error().text());
    ASSERT_TRUE(
        holds_within([&] { return transport->sends("peer-b") == 1 && transport->sends("peer-c") == 1; }, 30s))
        << "the rows were never tried over the cut";
    transport->back("peer-b");
    ASSERT_TRUE(holds_within([&] { return is_delivered(*queue, *failed); }, 30s))
        << "the row waited out its back-off after its peer was back";
    std::this_thread::sleep_for(300ms);  // many polls: neither row below goes early
    EXPECT_FALSE(is_delivered(*queue, *later)) << "a row queued for later went early";
    EXPECT_EQ(transport->sends("peer-c"), 1) << "a peer not back was tried again";
    shutdown->set(true);
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  });
}

// A receiver over a store: its verifier and durable intake take each envelope as the edge's
// pipeline does (a refusal is the refusal's token, an opaque event is taken or known again by
// its intake), and the answer to each of the first `lost` sends is lost after the take (as when
// the receiver is killed between its take and its answer); with `restarts`, the receiver starts
// again after each of those, and its clock moves `ahead_after_loss` past the sender's on each.
class LosingAnswers final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  LosingAnswers(const TwoSenders& senders, std::shared_ptr<StoreOutboundQueue> store, int lost, bool restarts,
                Duration ahead_after_loss = Duration::from_secs(0))
      : senders_(senders),
        store_(std::move(store)),
        lost_(lost),
        restarts_(restarts),
        ahead_after_loss_(ahead_after_loss) {
    start();
  }
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string, Bytes bytes) override {
    std::scoped_lock lock(mutex_);
    auto sent = wire::EdgeEnvelope::from_slice(bytes);
    EXPECT_TRUE(sent.has_value());
    if (sent) sent_.push_back({sent->nonce, sent->sent_at});
    auto verified = receiver_->verify(bytes);
    verdicts_.push_back(verdict_of(verified));
    if (!verified) co_return TransportSendOutcome::rejected(422, "refused", verified.error().kind_token());
    auto event = wire::read_body<wire::OpaqueEvent>(verified->envelope.body);
    EXPECT_TRUE(event.has_value());
    auto taken = intake_->take(verified->envelope.signing_key_id, verified->envelope.nonce,
                               verified->body_sha256, event->kind, event->payload);
    EXPECT_TRUE(taken.has_value()) << taken.error().text();
    if (lost_ > 0) {
      --lost_;
      ahead_secs_.fetch_add(ahead_after_loss_.secs);
      if (restarts_) start();
      co_return std::unexpected(TransportError::timeout(Duration::from_secs(1)));
    }
    co_return TransportSendOutcome::delivered();
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  std::vector<std::string> verdicts() {
    std::scoped_lock lock(mutex_);
    return verdicts_;
  }
  // The message id and time of each envelope sent.
  std::vector<std::pair<wire::Nonce, Timestamp>> sent() {
    std::scoped_lock lock(mutex_);
    return sent_;
  }
  // The events of `kind` its subscriber has had, across its starts.
  std::vector<Bytes> had(std::uint32_t kind) {
    std::scoped_lock lock(mutex_);
    auto [id, receiver] = subscribers_->subscribe(kind, 0);
    intake_->subscribed(kind);
    std::vector<Bytes> got;
    while (auto item = receiver.recv_for(std::chrono::milliseconds(0))) got.push_back(item->payload);
    subscribers_->unsubscribe(id);
    return got;
  }

 private:
  void start() {
    const Clock clock = [this] {
      return *Timestamp::now().checked_add(Duration::from_secs(ahead_secs_.load()));
    };
    receiver_ = senders_.receiver(clock, store_);
    intake_.reset();
    subscribers_ = std::make_unique<OpaqueSubscriberRegistry>();
    intake_ = std::make_unique<DurableIntake>(store_, "me", *subscribers_, DurableIntake::Settings{}, clock);
  }
  const TwoSenders& senders_;
  std::shared_ptr<StoreOutboundQueue> store_;
  std::mutex mutex_;  // guards all below
  int lost_;
  bool restarts_;
  Duration ahead_after_loss_;
  std::atomic<std::uint64_t> ahead_secs_{0};  // the receiver's clock ahead of the sender's
  std::unique_ptr<EnvelopeVerifier> receiver_;
  std::unique_ptr<OpaqueSubscriberRegistry> subscribers_;
  std::unique_ptr<DurableIntake> intake_;
  std::vector<std::string> verdicts_;
  std::vector<std::pair<wire::Nonce, Timestamp>> sent_;
};

// A durable event the receiver took, whose answer was lost (the receiver killed after its take),
// sent again as it was stored, the same signed bytes, or signed afresh, within the receiver's
// replay window or dated past it (a row that waited, a clock behind the receiver's): the re-send
// is answered as taken, the row settled delivered, and the subscriber has the event once.
TEST(StoreOutboundQueue, ARowTheReceiverTookWhoseAnswerWasLostIsSettledDeliveredOnTheNextTry) {
  using namespace std::chrono_literals;
  store::testing::DualBackends backends;
  const TwoSenders senders;
  if (store::PostgresBackend* pg = backends.postgres())
    for (const char* key : {"sender-a", "peer-b"}) store::testing::insert_fixture_key(*pg, key);
  store::testing::insert_fixture_key(backends.sqlite(), "me");
  if (store::PostgresBackend* pg = backends.postgres()) store::testing::insert_fixture_key(*pg, "me");
  struct Case {
    const char* name;
    bool resealed;
    bool restarts;
    std::uint64_t ahead_after_loss_secs = 0;
  };
  // Past the receiver's replay window (300 s) at each re-send.
  constexpr std::uint64_t PAST_THE_WINDOW = 400;
  int round = 0;
  run_on_both(backends, [&](const OpenQueue& open) {
    for (const Case& c :
         {Case{"the same bytes, one life", false, false},
          Case{"the same bytes, restarted after each lost answer", false, true},
          Case{"signed afresh, restarted after each lost answer", true, true},
          Case{"the same bytes past the window, one life", false, false, PAST_THE_WINDOW},
          Case{"the same bytes past the window, restarted after each lost answer", false, true,
               PAST_THE_WINDOW},
          Case{"signed afresh behind the receiver's clock, restarted", true, true, PAST_THE_WINDOW}}) {
      SCOPED_TRACE(c.name);
      const std::uint32_t kind = 40 + static_cast<std::uint32_t>(++round);
      auto queue = std::make_shared<StoreOutboundQueue>(open(Timestamp::now));
      auto envelope = build_envelope(wire::MessageType::OpaqueEvent, senders.sender.key_id, "me",
                                     wire::OpaqueEvent{kind, {9, 9}});
      ASSERT_TRUE(envelope);
      ASSERT_TRUE(sign_envelope(*senders.sender.identity, *envelope));
      std::string text;
      envelope->to_writer(text);
      auto row = row_to("me", 10, 3600, Timestamp::now());
      row.message_type = "opaque_event";
      row.envelope_bytes = to_bytes(text);
      row.body_size_bytes = static_cast<std::int64_t>(text.size());
      auto id = queue->enqueue_outbound(row);
      ASSERT_TRUE(id.has_value()) << id.error().text();
      auto transport = std::make_shared<LosingAnswers>(senders, queue, 2, c.restarts,
                                                       Duration::from_secs(c.ahead_after_loss_secs));
      auto runtime = testing::test_runtime();
      auto shutdown = std::make_shared<ShutdownSignal>();
      OutboundDispatchSettings settings = dispatch_settings(queue, transport, "edge-test", 60);
      settings.retry_base = Duration::from_secs(0);  // a failed row is due again at once
      auto task = asio::co_spawn(
          runtime->io_context(),
          run_outbound_dispatcher(
              settings, shutdown,
              c.resealed ? std::shared_ptr<const EdgeIdentity>(senders.sender.identity) : nullptr),
          asio::use_future);
      EXPECT_TRUE(holds_within([&] { return is_delivered(*queue, *id); }, 30s))
          << fmt::format("{}", fmt::join(transport->verdicts(), " "));
      shutdown->set(true);
      ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
      auto settled = queue->outbound_status(*id);
      ASSERT_TRUE(settled && *settled);
      EXPECT_EQ((**settled).attempt_count, 3);
      EXPECT_EQ(transport->verdicts(), (std::vector<std::string>{"taken", "taken", "taken"}));
      EXPECT_EQ(transport->had(kind), (std::vector<Bytes>{{9, 9}}));
      // Every send carries the row's message id; signed afresh, each a later time than the last.
      Timestamp previous = envelope->sent_at;
      for (const auto& [nonce, sent_at] : transport->sent()) {
        EXPECT_EQ(nonce, envelope->nonce);
        if (c.resealed)
          EXPECT_LT(previous, sent_at);
        else
          EXPECT_EQ(previous, sent_at);
        previous = sent_at;
      }
    }
  });
}

// A message is its verified sender's: another sender's envelope under the same message id, with
// other content, is never answered as the first one's repeat (dated past the window it is refused,
// inside it taken and handed as that sender's own message), and the first one's bytes carrying
// other content do not verify; the sender's own re-send past the window is answered as taken.
TEST(StoreOutboundQueue, AMessageIdIsKnownAgainOnlyFromItsVerifiedSender) {
  store::testing::DualBackends backends;
  const TwoSenders senders;
  store::testing::insert_fixture_key(backends.sqlite(), "me");
  if (store::PostgresBackend* pg = backends.postgres()) store::testing::insert_fixture_key(*pg, "me");
  constexpr std::uint32_t KIND = 60;
  const Timestamp now = Timestamp::now();
  const Timestamp past_the_window = *now.checked_sub(Duration::from_secs(400));
  auto event = [&](const SeededIdentity& who, const wire::Nonce& nonce, Bytes payload, Timestamp sent_at) {
    auto envelope = build_envelope(wire::MessageType::OpaqueEvent, who.key_id, "me",
                                   wire::OpaqueEvent{KIND, std::move(payload)});
    EXPECT_TRUE(envelope);
    envelope->nonce = nonce;
    envelope->sent_at = sent_at;
    EXPECT_TRUE(sign_envelope(*who.identity, *envelope));
    return *envelope;
  };
  auto bytes_of = [](const wire::EdgeEnvelope& envelope) {
    std::string text;
    envelope.to_writer(text);
    return to_bytes(text);
  };
  run_on_both(backends, [&](const OpenQueue& open) {
    auto queue = std::make_shared<StoreOutboundQueue>(open(Timestamp::now));
    auto receiver = senders.receiver(Timestamp::now, queue);
    OpaqueSubscriberRegistry subscribers;
    DurableIntake intake(queue, "me", subscribers, DurableIntake::Settings{});
    // "held" (answered as taken from the memory), "taken", "repeat", or the refusal's token.
    auto judged = [&](const Bytes& bytes) -> std::string {
      auto verified = receiver->verify(bytes);
      if (!verified) return std::string(verified.error().kind_token());
      if (verified->held) return "held";
      auto body = wire::read_body<wire::OpaqueEvent>(verified->envelope.body);
      EXPECT_TRUE(body.has_value());
      auto taken = intake.take(verified->envelope.signing_key_id, verified->envelope.nonce,
                               verified->body_sha256, body->kind, body->payload);
      EXPECT_TRUE(taken.has_value()) << taken.error().text();
      return taken && taken->kind == DurableIntake::Take::Kind::Repeat ? "repeat" : "taken";
    };
    const wire::Nonce id{7, 7, 7};
    const wire::EdgeEnvelope first = event(senders.sender, id, {1}, now);
    EXPECT_EQ(judged(bytes_of(first)), "taken");
    EXPECT_EQ(judged(bytes_of(event(senders.other, id, {2}, past_the_window))), "replay_detected");
    wire::EdgeEnvelope altered = first;
    altered.body = event(senders.sender, id, {2}, now).body;
    EXPECT_EQ(judged(bytes_of(altered)), "signature_mismatch");
    altered.sent_at = past_the_window;
    EXPECT_EQ(judged(bytes_of(altered)), "signature_mismatch");
    EXPECT_EQ(judged(bytes_of(event(senders.other, id, {2}, now))), "taken");
    EXPECT_EQ(judged(bytes_of(event(senders.sender, id, {1}, past_the_window))), "held");
    EXPECT_EQ(judged(bytes_of(event(senders.sender, id, {1}, *now.checked_add(Duration::from_secs(1))))),
              "repeat");
    auto [subscription, got] = subscribers.subscribe(KIND, 0);
    intake.subscribed(KIND);
    std::vector<std::pair<std::string, Bytes>> had;
    while (auto item = got.recv_for(std::chrono::milliseconds(0)))
      had.emplace_back(item->sender_key_id, item->payload);
    subscribers.unsubscribe(subscription);
    EXPECT_EQ(had, (std::vector<std::pair<std::string, Bytes>>{{"sender-a", {1}}, {"peer-b", {2}}}));
  });
}

// A receiver that goes away and comes back: while it is away each send to it hangs until the test
// lets it go, far past any time-out (a transport that does not keep its own); back, it takes
// every new envelope at once, as every other destination does.
class ReceiverAway final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string destination, Bytes) override {
    if (destination != "peer-b" || !away_.load()) co_return TransportSendOutcome::delivered();
    hung_.fetch_add(1);
    const std::uint64_t seen = released_.generation();
    (void)co_await released_.changed_since(seen, SteadyClock::now() + std::chrono::minutes(10));
    returned_.fetch_add(1);
    co_return TransportSendOutcome::delivered();
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  void set_away(bool away) { away_.store(away); }
  [[nodiscard]] int hung() const { return hung_.load(); }
  // How many of the sends that hung have ended (none before the release).
  [[nodiscard]] int returned() const { return returned_.load(); }
  void release() { released_.advance(); }

 private:
  std::atomic<bool> away_{false};
  std::atomic<int> hung_{0};
  std::atomic<int> returned_{0};
  ChangeSignal released_;
};

// Two edges send through one queue to a receiver that goes away with their sends in flight,
// which never end on their own: each send the edges wait for returns by its time-out (its row is
// the queue's again while the transport still holds the send), and once the receiver is back its
// rows and another destination's go out while those sends still hang.
TEST(StoreOutboundQueue, ASendReturnsByItsTimeOutAndAnAnsweringDestinationsRowsGoOutBesideIt) {
  using namespace std::chrono_literals;
  store::testing::DualBackends backends;
  store::testing::insert_fixture_key(backends.sqlite(), "peer-c");
  if (store::PostgresBackend* pg = backends.postgres())
    for (const char* key : {"sender-a", "peer-b", "peer-c"}) store::testing::insert_fixture_key(*pg, key);
  run_on_both(backends, [](const OpenQueue& open) {
    constexpr std::uint64_t CLAIM_SECS = 4;
    auto transport = std::make_shared<ReceiverAway>();
    auto runtime = testing::test_runtime();
    auto shutdown = std::make_shared<ShutdownSignal>();
    std::vector<std::shared_ptr<StoreOutboundQueue>> queues;
    std::vector<std::future<void>> tasks;
    for (const char* node : {"edge-a", "edge-b"}) {
      queues.push_back(std::make_shared<StoreOutboundQueue>(open(Timestamp::now)));
      OutboundDispatchSettings settings = dispatch_settings(queues.back(), transport, node, CLAIM_SECS);
      tasks.push_back(asio::co_spawn(runtime->io_context(), run_outbound_dispatcher(settings, shutdown),
                                     asio::use_future));
    }
    auto queue = queues.front();
    auto enqueue = [&](const char* destination) {
      auto id = queue->enqueue_outbound(row_to(destination, 10, 3600, Timestamp::now()));
      EXPECT_TRUE(id.has_value()) << id.error().text();
      return id.value_or("");
    };
    auto all_delivered = [&](const std::vector<std::string>& ids) {
      return std::ranges::all_of(ids, [&](const std::string& id) { return is_delivered(*queue, id); });
    };
    const std::vector<std::string> answered{enqueue("peer-b")};
    ASSERT_TRUE(holds_within([&] { return all_delivered(answered); }, 10s));
    // It goes away with the edges' sends in flight.
    transport->set_away(true);
    std::vector<std::string> receivers;
    for (int i = 0; i < 30; ++i) receivers.push_back(enqueue("peer-b"));
    ASSERT_TRUE(holds_within([&] { return transport->hung() >= 2; }, 10s));
    // Every send the edges wait for returns by its time-out: each row claimed then is the queue's
    // again (pending, or claimed anew for its next attempt) while the transport still holds every
    // send that hung. The queue takes a row back only from its claim's holder (no sweep runs here),
    // so the row back is the edge's own return.
    std::map<std::string, std::int32_t> in_flight;  // queue id: its attempts
    for (const std::string& id : receivers) {
      auto row = queue->outbound_status(id);
      ASSERT_TRUE(row && *row);
      if ((**row).status == persist::records::OutboundStatus::Sending) in_flight[id] = (**row).attempt_count;
    }
    EXPECT_FALSE(in_flight.empty());
    EXPECT_TRUE(holds_within(
        [&] {
          return std::ranges::all_of(in_flight, [&](const auto& sent) {
            auto row = queue->outbound_status(sent.first);
            return row && *row &&
                   ((**row).status != persist::records::OutboundStatus::Sending ||
                    (**row).attempt_count > sent.second);
          });
        },
        30s));
    EXPECT_EQ(transport->returned(), 0) << "a row came back only once the transport let its send go";
    // Back: its rows and another destination's go out beside the sends still hanging.
    transport->set_away(false);
    std::vector<std::string> others;
    for (int i = 0; i < 10; ++i) others.push_back(enqueue("peer-c"));
    EXPECT_TRUE(holds_within([&] { return all_delivered(others); }, 30s));
    EXPECT_EQ(transport->returned(), 0) << "another destination waited behind the hanging sends";
    EXPECT_TRUE(holds_within([&] { return all_delivered(receivers); }, 60s));
    EXPECT_EQ(transport->returned(), 0) << "the receiver, back, waited behind its lost sends";
    transport->release();
    shutdown->set(true);
    for (auto& task : tasks) ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  });
}

// Holds the first signature check until `together` checks in all have begun (at most five
// seconds): the envelopes handed in behind the first are checked while it waits.
class FirstCheckHeld final : public VerifierDirectory {
 public:
  FirstCheckHeld(std::shared_ptr<const persist::federation::FederationDirectory> directory, int together)
      : inner_(std::move(directory)), together_(together) {}
  std::expected<persist::records::VerifyOutcome, persist::federation::DirectoryVerifyFailure>
  verify_hybrid_via_directory(ByteView canonical_bytes, std::string_view key_id,
                              std::string_view ed25519_sig_b64,
                              std::optional<std::string_view> ml_dsa_65_sig_b64,
                              const persist::records::HybridPolicy& policy,
                              std::optional<Duration> row_age) const override {
    {
      std::unique_lock lock(mutex_);
      const bool first = begun_++ == 0;
      begun_changed_.notify_all();
      if (first)
        held_long_ =
            !begun_changed_.wait_for(lock, std::chrono::seconds(5), [&] { return begun_ >= together_; });
    }
    const std::scoped_lock reading(inner_mutex_);  // the fake directory reads one at a time
    return inner_.verify_hybrid_via_directory(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                              policy, row_age);
  }
  std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders() const override {
    const std::scoped_lock reading(inner_mutex_);
    return inner_.list_accord_holders();
  }
  std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError> lookup_ed25519_pubkey(
      std::string_view key_id) const override {
    const std::scoped_lock reading(inner_mutex_);
    return inner_.lookup_ed25519_pubkey(key_id);
  }
  bool signer_registered(std::string_view key_id) const override {
    const std::scoped_lock reading(inner_mutex_);
    return inner_.signer_registered(key_id);
  }
  // Whether the first check waited in vain for the others (they were not checked beside it).
  [[nodiscard]] bool held_long() const {
    std::scoped_lock lock(mutex_);
    return held_long_;
  }

 private:
  DirectoryVerifier inner_;
  mutable std::mutex inner_mutex_;
  int together_;
  mutable std::mutex mutex_;
  mutable std::condition_variable begun_changed_;
  mutable int begun_ = 0;
  mutable bool held_long_ = false;
};

// The receiving edge "me" over a store's queue with the inbound pipeline, its inbound loop
// judging up to `at_once` records of a channel the test feeds; the first signature check is held
// until `together` checks have begun. The checks read a directory of their own: the stages' one
// is read by one dispatch at a time.
struct JudgingEdge {
  TwoSenders senders;
  TwoSenders stages_reads;
  SeededIdentity me{"me", 7};
  std::shared_ptr<Runtime> runtime = *Runtime::start({.workers = 4, .thread_name = "edge-test"});
  std::shared_ptr<FirstCheckHeld> checks;
  std::shared_ptr<Edge> edge;
  std::optional<InboundSender> feed;
  std::future<void> loop;

  JudgingEdge(std::shared_ptr<StoreOutboundQueue> queue, std::size_t at_once, int together)
      : checks(std::make_shared<FirstCheckHeld>(senders.directory, together)) {
    auto built = build_edge(EdgeBuilder()
                                .with_directory(stages_reads.directory)
                                .with_verifier_directory(checks)
                                .with_outbound_queue(std::move(queue))
                                .with_local_signer(me.identity)
                                .with_transport(std::make_shared<testing::ScriptedTransport>())
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    EXPECT_TRUE(built) << built.error().message();
    edge = *built;
    auto [sender, receiver] =
        make_inbound_channel(runtime->io_context().get_executor(), 16, InboundJudging::Reported);
    feed = std::move(sender);
    loop = asio::co_spawn(runtime->io_context(), run_inbound_loop(edge, std::move(receiver), at_once),
                          asio::use_future);
  }
  // Queues `bytes`; its verdict comes through the receiver.
  OneShotReceiver<InboundVerdict> hand_in(Bytes bytes) {
    auto [verdict, receiver] = make_one_shot<InboundVerdict>();
    InboundEnvelope record{.bytes = std::move(bytes),
                           .peer_text = std::nullopt,
                           .transport_id = "http",
                           .received_at = Timestamp::now(),
                           .verdict = std::move(verdict)};
    EXPECT_EQ(feed->try_send(record), InboundSender::Offered::Queued);
    return std::move(receiver);
  }
  // Closes the channel and waits for the loop's end.
  void close() {
    feed.reset();
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // "taken", the refusal's token, or "none" when no verdict came.
  std::string verdict(OneShotReceiver<InboundVerdict>& receiver) const {
    auto [how, v] = testing::run_on(*runtime, receiver.receive_for(std::chrono::seconds(20)));
    if (how != OneShotWait::Value) return "none";
    return v->taken ? std::string("taken") : v->refusal;
  }
};

// `type` from "sender-a" to "me" carrying event payload {n}.
Bytes signed_envelope(const SeededIdentity& who, wire::MessageType type, std::uint8_t n) {
  auto envelope = build_envelope(type, who.key_id, "me", wire::OpaqueEvent{7, {n}});
  EXPECT_TRUE(envelope);
  EXPECT_TRUE(sign_envelope(*who.identity, *envelope));
  std::string text;
  envelope->to_writer(text);
  return to_bytes(text);
}

void insert_fixture_keys_on_postgres(store::testing::DualBackends& backends) {
  if (store::PostgresBackend* pg = backends.postgres())
    for (const char* key : {"sender-a", "peer-b"}) store::testing::insert_fixture_key(*pg, key);
}

// Two copies of one envelope checked at once, before either is admitted: one is taken, the other
// refused as a replay (any type but an event, whose copy the store's memory of durable messages
// answers as taken), and an event reaches its subscriber once.
TEST(StoreOutboundQueue, TwoCopiesOfOneEnvelopeJudgedAtOnceAreTakenOnce) {
  store::testing::DualBackends backends;
  insert_fixture_keys_on_postgres(backends);
  run_on_both(backends, [](const OpenQueue& open) {
    for (const wire::MessageType type :
         {wire::MessageType::OpaqueEvent, wire::MessageType::DeliveryAttestation}) {
      SCOPED_TRACE(wire::wire_name(type));
      JudgingEdge rig(std::make_shared<StoreOutboundQueue>(open(Timestamp::now)), 2, 2);
      auto [id, sevens] = rig.edge->subscribe_opaque(7, 0);
      const Bytes bytes = signed_envelope(rig.senders.sender, type, 1);
      auto first = rig.hand_in(bytes);
      auto second = rig.hand_in(bytes);
      std::multiset<std::string> verdicts{rig.verdict(first), rig.verdict(second)};
      rig.close();
      EXPECT_FALSE(rig.checks->held_long());
      const bool event = type == wire::MessageType::OpaqueEvent;
      EXPECT_EQ(verdicts, (std::multiset<std::string>{"taken", event ? "taken" : "replay_detected"}));
      const std::size_t events = event ? 1 : 0;
      EXPECT_EQ(drain(sevens).size(), events);
      (void)rig.edge->unsubscribe_opaque(id);
    }
  });
}

// Envelopes of one sender checked out of order (the first held until the others were checked)
// are still taken in the order they came: their events reach the subscriber in that order.
TEST(StoreOutboundQueue, EventsCheckedOutOfOrderReachTheSubscriberInTheOrderTheyCame) {
  store::testing::DualBackends backends;
  insert_fixture_keys_on_postgres(backends);
  run_on_both(backends, [](const OpenQueue& open) {
    constexpr std::uint8_t COUNT = 4;
    JudgingEdge rig(std::make_shared<StoreOutboundQueue>(open(Timestamp::now)), COUNT, COUNT);
    auto [id, sevens] = rig.edge->subscribe_opaque(7, 0);
    std::vector<OneShotReceiver<InboundVerdict>> verdicts;
    for (std::uint8_t n = 0; n < COUNT; ++n)
      verdicts.push_back(rig.hand_in(signed_envelope(rig.senders.sender, wire::MessageType::OpaqueEvent, n)));
    for (auto& v : verdicts) EXPECT_EQ(rig.verdict(v), "taken");
    rig.close();
    EXPECT_FALSE(rig.checks->held_long());
    EXPECT_EQ(drain(sevens), (std::vector<std::uint8_t>{0, 1, 2, 3}));
    (void)rig.edge->unsubscribe_opaque(id);
  });
}

}  // namespace
}  // namespace morva::edge
