// The round tasks, the feed that steps the peers' frames, the per-peer reply outboxes (at most 64
// frames waiting; a peer that cannot keep up loses the rest) and the fan-out that lets several
// runtimes share one edge's replication frames.
#include "edge/replication/runtime.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "edge/async_support.hpp"
#include "edge/replication/replication_node.hpp"
#include "edge/transport/https_replication_frame.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>

namespace morva::edge::replication {

namespace {

using log::LogField;
using log::LogLevel;
using SendResult = std::expected<TransportSendOutcome, TransportError>;

// The most reply frames waiting for one peer; a peer that cannot keep up loses the rest.
constexpr std::size_t OUTBOX_LIMIT = 64;

void warn(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log::log_event(SCHEDULER_LOG_TARGET, LogLevel::Warn, message, fields);
}

// The peer's side took the frame (not only the transport, for later).
bool taken(const SendResult& sent) { return sent && sent->kind == TransportSendOutcome::Kind::Delivered; }

std::optional<std::string> send_failure(const SendResult& sent) {
  if (!sent) return sent.error().message();
  if (sent->kind == TransportSendOutcome::Kind::Rejected)
    return fmt::format("rejected ({}): {}", sent->code, sent->reason);
  return std::nullopt;  // delivered, or held by the transport for later
}

}  // namespace

struct ReplicationRuntime::RoundTask {
  RoundTask(asio::any_io_executor executor, PeerKey k, std::shared_ptr<Coordinator> c)
      : key(std::move(k)), coordinator(std::move(c)), wake(std::move(executor)) {}

  void halt() {
    stop = true;
    wake.notify();
  }
  void post(const StepResult& result) {
    {
      std::scoped_lock lock(mutex);
      if (const auto* done = std::get_if<StepRoundDone>(&result)) {
        this->done = *done;
      } else {
        ++activity;
        if (const auto* reply = std::get_if<StepReply>(&result); reply && reply->cut) cut = *reply->cut;
      }
    }
    wake.notify();
  }
  // The peer took a frame of ours: the exchange still moves.
  void moved() {
    {
      std::scoped_lock lock(mutex);
      ++activity;
    }
    wake.notify();
  }

  PeerKey key;
  std::shared_ptr<Coordinator> coordinator;  // its own: a later registration does not replace it
  std::atomic<bool> stop{false};
  Notifier wake;                      // a stop or a step of its coordinator
  std::mutex mutex;                   // guards every member below
  std::uint64_t activity = 0;         // steps of the coordinator and sends that kept the round going
  std::optional<StepRoundDone> done;  // the deliver that ended the round's own exchange
  bool cut = false;                   // the last answer to a fetch stopped at the frame
  std::uint64_t rounds_started = 0;
  std::uint64_t rounds_complete = 0;
  std::uint64_t rounds_partial = 0;
  std::uint64_t rounds_timed_out = 0;
};

struct ReplicationRuntime::Shared : std::enable_shared_from_this<Shared> {
  using Frame = std::pair<std::string, Bytes>;

  Shared(asio::any_io_executor ex, std::shared_ptr<EdgeTransport> t, std::shared_ptr<ReplicationBridge> b,
         ReplicationSettings s)
      : executor(ex),
        transport(std::move(t)),
        bridge(std::move(b)),
        settings(s),
        frames(ex, std::max<std::size_t>(s.inbound_frames, 1)) {}

  // From the edge's inbound loop: never waits.
  void offer(const std::string& sender, Bytes frame) {
    if (stopping) return;
    if (!frames.try_send(asio::error_code{}, Frame{sender, std::move(frame)})) {
      count([](RuntimeCounters& c) { ++c.frames_dropped; });
      warn("replication frame dropped: the feed's queue is full", {LogField("peer", sender)});
    }
  }

  template <class F>
  void count(F f) {
    std::scoped_lock lock(counters_mutex);
    f(counters);
  }

  void task_started() {
    std::scoped_lock lock(tasks_mutex);
    ++tasks;
  }
  void task_ended() {
    std::scoped_lock lock(tasks_mutex);
    if (--tasks == 0) tasks_done.notify_all();
  }
  void wait_tasks() {
    std::unique_lock lock(tasks_mutex);
    tasks_done.wait(lock, [&] { return tasks == 0; });
  }

  // A reply of the feed: queued per peer and sent in order by one task per busy peer.
  void enqueue_reply(const std::string& peer, Bytes frame) {
    bool start = false;
    {
      std::scoped_lock lock(outbox_mutex);
      Outbox& box = outboxes[peer];
      if (box.frames.size() >= OUTBOX_LIMIT) {
        count([](RuntimeCounters& c) { ++c.replies_failed; });
        warn("replication reply dropped: too many waiting for the peer", {LogField("peer", peer)});
        return;
      }
      box.frames.push_back(std::move(frame));
      if (!box.draining && !stopping) box.draining = start = true;
    }
    if (start) {
      task_started();
      asio::co_spawn(executor, drain(shared_from_this(), peer), asio::detached);
    }
  }

  static Awaitable<void> drain(std::shared_ptr<Shared> self, std::string peer) {
    for (;;) {
      Bytes frame;
      {
        std::scoped_lock lock(self->outbox_mutex);
        Outbox& box = self->outboxes[peer];
        if (box.frames.empty() || self->stopping) {
          box.draining = false;
          box.frames.clear();
          break;
        }
        frame = std::move(box.frames.front());
        box.frames.pop_front();
      }
      SendResult sent = co_await self->transport->send(peer, std::move(frame));
      if (auto failure = send_failure(sent)) {
        self->count([](RuntimeCounters& c) { ++c.replies_failed; });
        warn("replication reply not sent",
             {LogField("peer", peer), LogField("error", "transport: " + *failure)});
      } else if (taken(sent)) {
        self->moved(peer);
      }
    }
    self->task_ended();
  }

  // Tells the round tasks with `peer` that a frame to it went out.
  void moved(const std::string& peer) {
    std::vector<std::shared_ptr<RoundTask>> tasks;
    {
      std::scoped_lock lock(rounds_mutex);
      for (const auto& [c, weak] : rounds)
        if (auto t = weak.lock(); t && t->key.peer_key_id == peer) tasks.push_back(std::move(t));
    }
    for (const auto& t : tasks) t->moved();
  }

  // Tells the round task of `coordinator`, if it has one, what its step gave.
  void observe(const Coordinator& coordinator, const StepResult& result) {
    std::shared_ptr<RoundTask> task;
    {
      std::scoped_lock lock(rounds_mutex);
      auto it = rounds.find(&coordinator);
      if (it != rounds.end()) task = it->second.lock();
    }
    count([&](RuntimeCounters& c) {
      ++c.frames_received;
      if (const auto* done = std::get_if<StepRoundDone>(&result)) c.envelopes_accepted += done->accepted;
    });
    if (task) task->post(result);
  }

  static Awaitable<void> feed(std::shared_ptr<Shared> self) {
    for (;;) {
      auto [error, frame] =
          co_await self->frames.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (error || self->stopping) break;
      auto received = self->node->receive(frame.first, frame.second);
      if (!received) {
        // A reply the transport refused is counted by its sender; the rest are refusals.
        if (received.error().kind() != ReplicationError::Kind::Transport) {
          self->count([](RuntimeCounters& c) { ++c.frames_refused; });
          log::log_event(SCHEDULER_LOG_TARGET, LogLevel::Debug, "replication frame refused",
                         {LogField("peer", frame.first), LogField("reason", received.error().message())});
        }
      }
    }
    self->task_ended();
  }

  // True when the round moved records and more may follow: records taken here, or records sent
  // while the summary's later turns are still to come.
  static Awaitable<bool> one_round(std::shared_ptr<Shared> self, std::shared_ptr<RoundTask> task) {
    const Coordinator& c = *task->coordinator;
    const std::uint64_t sent_before = c.progress().records_sent;
    log::log_event(SCHEDULER_LOG_TARGET, LogLevel::Info, "anti_entropy_round",
                   {LogField("peer", c.peer_key_id()), LogField("kind", wire::wire_name(c.kind()))});
    self->count([](RuntimeCounters& n) { ++n.rounds_started; });
    {
      std::scoped_lock lock(task->mutex);
      task->done.reset();
      ++task->rounds_started;
    }
    const StepResult start = task->coordinator->step(RoundStart{});
    for (const wire::ReplicationMessage& message : std::get<StepReply>(start).messages) {
      SendResult sent = co_await self->transport->send(c.peer_key_id(), encode_replication_frame(message));
      if (taken(sent)) task->moved();
      if (auto failure = send_failure(sent)) {
        self->count([](RuntimeCounters& n) { ++n.rounds_send_failed; });
        warn("coordinator error during round",
             {LogField("peer", c.peer_key_id()), LogField("kind", wire::wire_name(c.kind())),
              LogField("error", "transport: " + *failure)});
        co_return false;
      }
    }
    // Each reply of the peer, stepped by the feed, and each frame it took gives the next one a
    // fresh time-out: only silence ends the round early.
    auto deadline = SteadyClock::now() + self->settings.round_timeout;
    std::uint64_t seen = 0;
    {
      std::scoped_lock lock(task->mutex);
      seen = task->activity;
    }
    for (;;) {
      if (task->stop) co_return false;
      std::optional<std::uint64_t> accepted;  // set once the round has ended
      {
        std::scoped_lock lock(task->mutex);
        // Our exchange ended, and the peer's has too unless our last answer left it more to fetch.
        if (task->done && !task->cut) {
          const bool partial = task->done->outcome == RoundOutcome::Partial;
          ++(partial ? task->rounds_partial : task->rounds_complete);
          self->count([&](RuntimeCounters& n) { ++(partial ? n.rounds_partial : n.rounds_complete); });
          accepted = task->done->accepted;
        }
        if (!accepted && task->activity != seen) {
          seen = task->activity;
          deadline = SteadyClock::now() + self->settings.round_timeout;
        }
      }
      if (accepted)
        co_return *accepted > 0 ||
            (c.progress().records_sent > sent_before && task->coordinator->summary_continues());
      if (SteadyClock::now() >= deadline) {
        {
          std::scoped_lock lock(task->mutex);
          ++task->rounds_timed_out;
          task->cut = false;  // the peer that went silent asks nothing more of this round
        }
        self->count([](RuntimeCounters& n) { ++n.rounds_timed_out; });
        warn("round timed out waiting for peer reply",
             {LogField("peer", c.peer_key_id()), LogField("kind", wire::wire_name(c.kind()))});
        co_return false;
      }
      (void)co_await task->wake.wait_until(deadline);
    }
  }

  static Awaitable<void> run_initiator(std::shared_ptr<Shared> self, std::shared_ptr<RoundTask> task) {
    const auto cadence =
        std::max<std::chrono::milliseconds>(self->settings.cadence, std::chrono::milliseconds(1));
    auto next = SteadyClock::now();
    while (!task->stop) {
      // A round that moved records is followed at once: a set past one summary frame arrives in
      // one run of rounds, not one turn a cadence. A round that moved nothing waits for the tick.
      if (co_await one_round(self, task)) continue;
      // Missed ticks are skipped: the next round falls on the cadence grid.
      const auto now = SteadyClock::now();
      while (next <= now) next += cadence;
      while (!task->stop && SteadyClock::now() < next) (void)co_await task->wake.wait_until(next);
    }
    {
      std::scoped_lock lock(self->rounds_mutex);
      auto it = self->rounds.find(task->coordinator.get());
      if (it != self->rounds.end() && it->second.lock() == task) self->rounds.erase(it);
    }
    self->task_ended();
  }

  void halt_rounds() {
    std::vector<std::shared_ptr<RoundTask>> live;
    {
      std::scoped_lock lock(rounds_mutex);
      for (auto& [c, weak] : rounds)
        if (auto t = weak.lock()) live.push_back(std::move(t));
    }
    for (auto& t : live) t->halt();
  }

  struct Outbox {
    std::deque<Bytes> frames;
    bool draining = false;
  };

  asio::any_io_executor executor;
  std::shared_ptr<EdgeTransport> transport;
  std::shared_ptr<ReplicationBridge> bridge;
  ReplicationSettings settings;
  std::unique_ptr<ReplicationNode> node;  // the registry and the receive path
  asio::experimental::concurrent_channel<void(asio::error_code, Frame)> frames;
  std::atomic<bool> stopping{false};
  std::mutex counters_mutex;  // guards counters
  RuntimeCounters counters;
  std::mutex rounds_mutex;  // guards rounds
  std::map<const Coordinator*, std::weak_ptr<RoundTask>> rounds;
  std::mutex outbox_mutex;  // guards outboxes
  std::map<std::string, Outbox> outboxes;
  std::mutex tasks_mutex;  // guards tasks
  std::condition_variable tasks_done;
  std::size_t tasks = 0;
};

ReplicationRuntime::ReplicationRuntime(std::shared_ptr<Runtime> runtime, std::shared_ptr<Shared> shared)
    : runtime_(std::move(runtime)), shared_(std::move(shared)) {}

std::unique_ptr<ReplicationRuntime> ReplicationRuntime::start(
    std::shared_ptr<Runtime> runtime,
    std::shared_ptr<const persist::federation::FederationDirectory> directory,
    std::shared_ptr<EdgeTransport> transport, std::vector<PeerKey> initial, ReplicationSettings settings,
    std::optional<std::vector<std::string>> key_publish_set) {
  std::vector<std::string> subjects;
  subjects.reserve(initial.size());
  for (const PeerKey& key : initial) subjects.push_back(key.peer_key_id);
  auto bridge = std::make_shared<ReplicationBridge>(std::move(directory), std::move(subjects),
                                                    std::move(key_publish_set), settings.cache_capacity,
                                                    settings.page_limit);
  return start_with_bridge(std::move(runtime), std::move(bridge), std::move(transport), std::move(initial),
                           settings);
}

std::unique_ptr<ReplicationRuntime> ReplicationRuntime::start_with_bridge(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<ReplicationBridge> bridge,
    std::shared_ptr<EdgeTransport> transport, std::vector<PeerKey> initial, ReplicationSettings settings) {
  auto shared =
      std::make_shared<Shared>(runtime->io_context().get_executor(), std::move(transport), bridge, settings);
  Shared* raw = shared.get();  // the node lives inside `shared`
  shared->node = std::make_unique<ReplicationNode>(
      bridge, bridge,
      [raw](const std::string& peer, Bytes frame) -> std::expected<void, TransportError> {
        raw->enqueue_reply(peer, std::move(frame));
        return {};
      },
      [raw](const Coordinator& c, const StepResult& result) { raw->observe(c, result); },
      std::clamp<std::size_t>(settings.frame_bytes, 1, wire::REPLICATION_FRAME_MAX_BYTES),
      settings.round_timeout);
  std::unique_ptr<ReplicationRuntime> rt(new ReplicationRuntime(std::move(runtime), shared));
  shared->task_started();
  asio::co_spawn(shared->executor, Shared::feed(shared), asio::detached);
  std::scoped_lock lock(rt->state_mutex_);
  for (const PeerKey& key : initial) (void)rt->add_initiator_locked(key);
  return rt;
}

ReplicationRuntime::~ReplicationRuntime() { stop(); }

void ReplicationRuntime::start_round_task(const PeerKey& key, std::shared_ptr<Coordinator> coordinator) {
  auto task = std::make_shared<RoundTask>(shared_->executor, key, coordinator);
  {
    std::scoped_lock lock(shared_->rounds_mutex);
    shared_->rounds[coordinator.get()] = task;
  }
  initiators_[key] = task;
  shared_->task_started();
  asio::co_spawn(shared_->executor, Shared::run_initiator(shared_, task), asio::detached);
}

std::expected<void, ReplicationError> ReplicationRuntime::add_initiator_locked(const PeerKey& key) {
  if (stopped_) return std::unexpected(ReplicationError::stopped());
  if (initiators_.contains(key)) return {};
  start_round_task(key, shared_->node->put_peer(key.peer_key_id, key.kind, CoordinatorRole::Initiator));
  return {};
}

void ReplicationRuntime::remove_peer_locked(const PeerKey& key) {
  if (auto it = initiators_.find(key); it != initiators_.end()) {
    it->second->halt();  // ends after the round in progress
    initiators_.erase(it);
  }
  shared_->node->remove_peer(key);
}

void ReplicationRuntime::register_peer(PeerKey key) {
  std::scoped_lock lock(state_mutex_);
  if (stopped_) return;
  (void)shared_->node->put_peer(key.peer_key_id, key.kind, CoordinatorRole::Responder);
}

std::expected<void, ReplicationError> ReplicationRuntime::register_initiator_peer(PeerKey key) {
  std::scoped_lock lock(state_mutex_);
  return add_initiator_locked(key);
}

std::expected<void, ReplicationError> ReplicationRuntime::remove_peer(const PeerKey& key) {
  std::scoped_lock lock(state_mutex_);
  if (stopped_) return std::unexpected(ReplicationError::stopped());
  remove_peer_locked(key);
  return {};
}

std::expected<void, ReplicationError> ReplicationRuntime::set_peers(const std::vector<PeerKey>& desired) {
  std::scoped_lock lock(state_mutex_);
  if (stopped_) return std::unexpected(ReplicationError::stopped());
  const std::set<PeerKey> wanted(desired.begin(), desired.end());
  std::vector<PeerKey> current;
  for (const auto& [key, task] : initiators_) current.push_back(key);
  for (const PeerKey& key : wanted)
    if (auto added = add_initiator_locked(key); !added) return added;
  for (const PeerKey& key : current)
    if (!wanted.contains(key)) remove_peer_locked(key);
  return {};
}

void ReplicationRuntime::stop() {
  std::scoped_lock lock(state_mutex_);
  if (stopped_) return;
  stopped_ = true;
  shared_->stopping = true;
  initiators_.clear();
  shared_->halt_rounds();
  shared_->frames.close();
  shared_->wait_tasks();
}

bool ReplicationRuntime::stopped() const {
  std::scoped_lock lock(state_mutex_);
  return stopped_;
}

std::size_t ReplicationRuntime::registered_count() const {
  std::scoped_lock lock(state_mutex_);
  return stopped_ ? 0 : shared_->node->size();
}

std::set<PeerKey> ReplicationRuntime::active_initiators() const {
  std::scoped_lock lock(state_mutex_);
  std::set<PeerKey> out;
  for (const auto& [key, task] : initiators_) out.insert(key);
  return out;
}

RuntimeCounters ReplicationRuntime::counters() const {
  std::scoped_lock lock(shared_->counters_mutex);
  return shared_->counters;
}

std::vector<PeerStatus> ReplicationRuntime::peer_status() const {
  std::scoped_lock lock(state_mutex_);
  std::vector<PeerStatus> out;
  if (stopped_) return out;
  for (const std::shared_ptr<Coordinator>& c : shared_->node->all()) {
    PeerStatus status{c->peer_key(), c->role(), 0, 0, 0, 0, c->progress()};
    std::shared_ptr<RoundTask> task;
    {
      std::scoped_lock rounds_lock(shared_->rounds_mutex);
      if (auto it = shared_->rounds.find(c.get()); it != shared_->rounds.end()) task = it->second.lock();
    }
    if (task) {
      std::scoped_lock task_lock(task->mutex);
      status.rounds_started = task->rounds_started;
      status.rounds_complete = task->rounds_complete;
      status.rounds_partial = task->rounds_partial;
      status.rounds_timed_out = task->rounds_timed_out;
    }
    out.push_back(std::move(status));
  }
  return out;
}

// --- the edge's frames --------------------------------------------------------------------------

namespace {

class FrameFanout final : public ReplicationFrameSink {
 public:
  void add(std::weak_ptr<ReplicationRuntime::Shared> target) {
    std::scoped_lock lock(mutex_);
    targets_.push_back(std::move(target));
  }
  void replication_frame(const std::string& sender_key_id, Bytes frame) override {
    std::vector<std::shared_ptr<ReplicationRuntime::Shared>> live;
    {
      std::scoped_lock lock(mutex_);
      std::erase_if(targets_, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : targets_)
        if (auto t = weak.lock()) live.push_back(std::move(t));
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i + 1 == live.size())
        live[i]->offer(sender_key_id, std::move(frame));
      else
        live[i]->offer(sender_key_id, frame);
    }
  }

 private:
  std::mutex mutex_;  // guards targets_
  std::vector<std::weak_ptr<ReplicationRuntime::Shared>> targets_;
};

std::mutex& attach_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void attach_replication(Edge& edge, const ReplicationRuntime& runtime) {
  std::scoped_lock lock(attach_mutex());
  auto fanout = std::dynamic_pointer_cast<FrameFanout>(edge.replication_frame_sink());
  if (!fanout) {
    fanout = std::make_shared<FrameFanout>();
    edge.set_replication_frame_sink(fanout);
  }
  fanout->add(runtime.shared());
}

}  // namespace morva::edge::replication
