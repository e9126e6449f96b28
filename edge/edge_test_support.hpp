// Test support for the edge core: software identities with their directory rows, an in-memory
// outbound queue, an in-memory network of transports (two edges in one process), a transport
// whose sends are scripted, and a way to run an edge coroutine to its end from a test.
#pragma once

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "base/test_must.hpp"
#include "base/test_wait.hpp"
#include "edge/detector/inbound_components.hpp"
#include "edge/edge.hpp"
#include "edge/identity.hpp"
#include "edge/outbound_queue.hpp"
#include "edge/seeded_identity.hpp"
#include "edge/transport.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::testing {

namespace rec = persist::records;

// Runs `task` on `runtime` and waits for its result.
template <typename T>
T run_on(Runtime& runtime, Awaitable<T> task) {
  return asio::co_spawn(runtime.io_context(), std::move(task), asio::use_future).get();
}

[[nodiscard]] inline std::shared_ptr<Runtime> test_runtime() {
  return morva::test::must(Runtime::start({.workers = 2, .thread_name = "edge-test"}), "the test runtime");
}

[[nodiscard]] inline std::shared_ptr<Runtime> one_worker_runtime() {
  return morva::test::must(Runtime::start({.workers = 1, .thread_name = "one-worker"}),
                           "the one-worker runtime");
}

// Whether the runtime's one worker runs a task while the `nth` task on `threads` (`what`) is under
// way: waits for it to begin there (failing by name at a bound), then has the worker tell whether
// it has ended yet.
[[nodiscard]] inline bool worker_runs_during(Runtime& runtime, const EnvelopeThreads& threads,
                                             std::uint64_t nth, std::string_view what) {
  if (!morva::test::eventually([&] { return threads.started() >= nth; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1))) {
    ADD_FAILURE() << what << " never began on the envelope threads";
    return false;
  }
  auto ran = std::make_shared<std::promise<bool>>();
  asio::post(runtime.io_context(), [ran, &threads, nth] { ran->set_value(threads.ended() < nth); });
  std::future<bool> told = ran->get_future();
  if (!morva::test::ends_within(told, "the task on the runtime's one worker")) return false;
  return told.get();
}

// A hybrid software identity and the directory row that registers it.
struct TestIdentity : SeededIdentity {
  TestIdentity(std::string id, std::uint8_t seed) : SeededIdentity(std::move(id), seed) {
    if (!imported) throw morva::test::StepFailed("importing the test identity's Ed25519 seed");
  }
};

// Chunks held in memory by (blob, chunk); anything else is not held.
class MapChunkSource final : public BlobChunkSource {
 public:
  std::map<std::pair<wire::Digest32, wire::Digest32>, Lookup> chunks;
  Lookup get_chunk(const wire::Digest32& blob, const wire::Digest32& chunk) const override {
    auto it = chunks.find({blob, chunk});
    return it == chunks.end() ? Lookup{NotHeld{}} : it->second;
  }
};

inline wire::Digest32 digest_of(std::string_view text) {
  return crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Rows kept in memory; ids "q-1", "q-2", ...
class FakeOutboundQueue final : public EdgeOutboundQueue {
 public:
  std::expected<std::string, EdgeError> enqueue_outbound(const rec::queue_op::EnqueueOutbound& row) override {
    std::scoped_lock lock(mutex);
    if (fail_with) return std::unexpected(EdgeError::persist(*fail_with));
    const std::string id = "q-" + std::to_string(rows.size() + 1);
    rows.push_back(row);
    rec::OutboundQueueRow stored;
    stored.queue_id = id;
    stored.sender_key_id = row.sender_key_id;
    stored.destination_key_id = row.destination_key_id;
    stored.message_type = row.message_type;
    stored.edge_schema_version = row.edge_schema_version;
    stored.envelope_bytes = row.envelope_bytes;
    stored.body_sha256 = row.body_sha256;
    stored.body_size_bytes = row.body_size_bytes;
    stored.requires_ack = row.requires_ack;
    stored.ack_timeout_seconds = row.ack_timeout_seconds;
    stored.max_attempts = row.max_attempts;
    stored.ttl_seconds = row.ttl_seconds;
    stored.status = rec::OutboundStatus::Pending;
    statuses[id] = stored;
    return id;
  }
  std::expected<std::optional<rec::OutboundQueueRow>, EdgeError> outbound_status(
      std::string_view queue_id) override {
    std::scoped_lock lock(mutex);
    if (status_fail_with) return std::unexpected(EdgeError::persist(*status_fail_with));
    auto it = statuses.find(std::string(queue_id));
    if (it == statuses.end()) return std::optional<rec::OutboundQueueRow>{};
    return std::optional<rec::OutboundQueueRow>{it->second};
  }
  void set_status(const std::string& id, rec::OutboundStatus status) {
    std::scoped_lock lock(mutex);
    statuses[id].status = status;
  }

  std::mutex mutex;
  std::vector<rec::queue_op::EnqueueOutbound> rows;
  std::map<std::string, rec::OutboundQueueRow> statuses;
  std::optional<std::string> fail_with;
  std::optional<std::string> status_fail_with;
};

// Edges in one process: each listening transport registers its inbound sender under its edge's
// key id; a send pushes the bytes into the destination's channel.
class MemoryNetwork {
 public:
  void attach(const std::string& key_id, InboundSender sender) {
    std::scoped_lock lock(mutex_);
    senders_.insert_or_assign(key_id, std::move(sender));
  }
  void detach_all() {
    std::scoped_lock lock(mutex_);
    senders_.clear();
  }
  [[nodiscard]] std::optional<InboundSender> sender_of(const std::string& key_id) {
    std::scoped_lock lock(mutex_);
    auto it = senders_.find(key_id);
    if (it == senders_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, InboundSender> senders_;
};

class MemoryTransport final : public EdgeTransport {
 public:
  MemoryTransport(std::shared_ptr<MemoryNetwork> network, std::string own_key_id,
                  std::string_view id = "mesh")
      : network_(std::move(network)), own_key_id_(std::move(own_key_id)), id_(id) {}

  std::string_view id() const override { return id_; }

  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination_key_id,
                                                                      Bytes envelope) override {
    auto sender = network_->sender_of(destination_key_id);
    if (!sender) co_return std::unexpected(TransportError::unreachable(destination_key_id));
    InboundEnvelope record{std::move(envelope), own_key_id_, std::string(id_), Timestamp::now()};
    if (!co_await sender->send(std::move(record)))
      co_return std::unexpected(TransportError::io("receiver gone"));
    co_return TransportSendOutcome::delivered();
  }

  // Registers the edge's inbound sender and returns at once: the network keeps it.
  Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override {
    network_->attach(own_key_id_, std::move(sender));
    co_return std::expected<void, TransportError>{};
  }

 private:
  std::shared_ptr<MemoryNetwork> network_;
  std::string own_key_id_;
  std::string_view id_;
};

// The one listener a test transport tells of the destinations it hears again.
class HeardListener {
 public:
  std::shared_ptr<void> hold(std::function<void(const std::string&)> listener) {
    auto held = std::make_shared<std::function<void(const std::string&)>>(std::move(listener));
    std::scoped_lock lock(mutex_);
    listener_ = held;
    return held;
  }
  void tell(const std::string& key_id) {
    std::shared_ptr<std::function<void(const std::string&)>> told;
    {
      std::scoped_lock lock(mutex_);
      told = listener_.lock();
    }
    if (told) (*told)(key_id);
  }

 private:
  std::mutex mutex_;  // guards listener_
  std::weak_ptr<std::function<void(const std::string&)>> listener_;
};

// Peers behind a cut connection: each send to one fails as its link ends with the connection,
// until the connection is made again and the transport tells who is back with it.
class CutPeers final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  std::string_view id() const override { return "mesh"; }
  Awaitable<Result> send(std::string destination, Bytes) override {
    std::scoped_lock lock(mutex_);
    ++sends_[destination];
    if (back_.contains(destination)) co_return TransportSendOutcome::delivered();
    co_return std::unexpected(TransportError::io("mesh link closed: ConnectionLost"));
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  std::shared_ptr<void> on_heard_again(std::function<void(const std::string&)> listener) override {
    return listener_.hold(std::move(listener));
  }
  void back(const std::string& key_id) {
    {
      std::scoped_lock lock(mutex_);
      back_.insert(key_id);
    }
    listener_.tell(key_id);
  }
  int sends(const std::string& destination) {
    std::scoped_lock lock(mutex_);
    return sends_[destination];
  }

 private:
  std::mutex mutex_;  // guards all below
  std::set<std::string> back_;
  std::map<std::string, int> sends_;
  HeardListener listener_;
};

// Every send completes with the scripted result and is recorded.
class ScriptedTransport final : public EdgeTransport {
 public:
  using Result = std::expected<TransportSendOutcome, TransportError>;
  explicit ScriptedTransport(Result result = TransportSendOutcome::delivered(), std::string_view id = "mesh")
      : result_(std::move(result)), id_(id) {}

  std::string_view id() const override { return id_; }
  Awaitable<Result> send(std::string destination_key_id, Bytes envelope) override {
    Result result;
    std::function<void(const std::string&, const Bytes&)> hook;
    {
      std::scoped_lock lock(mutex);
      sent.emplace_back(destination_key_id, envelope);
      result = result_;
      hook = on_send;
    }
    if (suspends) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (hook) hook(destination_key_id, envelope);
    co_return result;
  }
  // Records the caller's deadline; with `waits_for_deadline` the send ends only once it passed.
  Awaitable<Result> send_by(std::string destination_key_id, Bytes envelope,
                            SteadyClock::time_point deadline) override {
    {
      std::scoped_lock lock(mutex);
      deadlines.push_back(deadline);
    }
    if (waits_for_deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return co_await send(std::move(destination_key_id), std::move(envelope));
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  void set_result(Result result) {
    std::scoped_lock lock(mutex);
    result_ = std::move(result);
  }
  bool knows_destination(std::string_view) const override { return destinations_known; }

  std::mutex mutex;
  std::atomic<bool> destinations_known{true};
  std::vector<std::pair<std::string, Bytes>> sent;
  std::vector<SteadyClock::time_point> deadlines;  // each send_by's
  std::atomic<bool> waits_for_deadline{false};
  // Called after recording, outside the lock (e.g. to answer a request at once).
  std::function<void(const std::string&, const Bytes&)> on_send;
  // The send suspends before `on_send`, as a real one does at once: its caller goes on meanwhile.
  std::atomic<bool> suspends{false};

 private:
  Result result_;
  std::string_view id_;
};

}  // namespace morva::edge::testing
