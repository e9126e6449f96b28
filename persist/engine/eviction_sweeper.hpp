// The engine's blob eviction sweeper: one cycle on demand, and the background loop that runs a
// cycle one interval after the previous one ended and logs what it did; plus the engine's slot
// that holds the current policy and the running loop, restarted on every budget change.
//
// Invariants: a sweeper holds its own reference to the policy it was built with, so a budget
// change never reaches a cycle in progress; the loop does not watch its stop while a cycle runs
// (a stop sent meanwhile ends it at its next wait); a replaced loop is signalled and left to end
// after its current cycle, never aborted. The largest budget means none: no loop, no cycle.
// Not here: the cycle's statements, scores and withdraws (store/blobs/blob_eviction), the Python
// methods (persist/ffi).
#pragma once

#include "morva-keyring/signer.hpp"
#include "persist/engine/background_loop.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/engine_settings.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/store/blobs/blob_eviction.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace morva::persist::store {
class LocalSigner;
}  // namespace morva::persist::store

namespace morva::persist::engine {

inline constexpr std::string_view ENGINE_LOG_TARGET = "morva_persist::engine";

// Immutable once shared; a change of budget builds a new one.
struct EvictionPolicy {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  std::uint64_t budget_bytes = NO_STORAGE_BUDGET;
  double steady_state_utilization = 0.92;
  double half_life_days = 30.0;
  friend bool operator==(const EvictionPolicy&, const EvictionPolicy&) = default;
};

// The sweeper's four fields of the engine's settings record.
[[nodiscard]] EvictionPolicy eviction_policy_of(const ReplicationConfig& config);

using SweepBackend = BackendDispatch;

// What a sweeper works with besides its policy; shared by every sweeper the engine builds.
struct SweeperParts {
  SweepBackend backend;                                    // runs the statements; also the directory
  keyring::SharedHardwareSigner signer;                    // the node's key id
  std::shared_ptr<const store::LocalSigner> local_signer;  // signs withdraws; none: each one fails
};

// A cheap handle; copies share everything.
class EvictionSweeper {
 public:
  EvictionSweeper(SweeperParts parts, std::shared_ptr<const EvictionPolicy> policy)
      : parts_(std::move(parts)), policy_(std::move(policy)) {}

  // The bytes held in federation_blobs.
  [[nodiscard]] std::expected<std::uint64_t, records::BlobError> federation_blob_bytes() const;

  // One cycle; five zeros without a policy or with no budget.
  [[nodiscard]] std::expected<store::SweepReport, records::BlobError> sweep_once() const;

  // derive_key_id of the signer's alias and Ed25519 key; the bare alias when that fails.
  [[nodiscard]] std::string node_key_id() const;

  [[nodiscard]] const std::shared_ptr<const EvictionPolicy>& policy() const { return policy_; }

 private:
  SweeperParts parts_;
  std::shared_ptr<const EvictionPolicy> policy_;
};

// One round of the loop: a cycle, then its log line (none when it changed nothing).
void run_sweeper_round(const EvictionSweeper& sweeper);

// A running loop's stop.
class SweeperLoopHandle {
 public:
  explicit SweeperLoopHandle(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  void stop() const { stop_->notify(); }

 private:
  std::shared_ptr<StopSignal> stop_;
};

// Starts the loop on `io` with the policy's interval raised to at least one second; none (and
// nothing started) without a policy or with no budget.
[[nodiscard]] std::optional<SweeperLoopHandle> spawn_sweeper(asio::io_context& io,
                                                             std::shared_ptr<LoopClock> clock,
                                                             const EvictionSweeper& sweeper);

// The engine's current policy and its one running loop. Thread-safe; the slot's lock is held
// only to swap the policy or the loop, never while a cycle runs.
class EvictionSlot {
 public:
  EvictionSlot(asio::io_context& io, std::shared_ptr<LoopClock> clock, SweeperParts parts,
               EvictionPolicy policy);
  ~EvictionSlot();
  EvictionSlot(const EvictionSlot&) = delete;
  EvictionSlot& operator=(const EvictionSlot&) = delete;

  // Starts the loop for the current policy (nothing with no budget).
  void start();

  // The current policy with `budget`; the running loop is signalled and a new one started
  // (whatever start() did) unless the budget is none.
  void set_storage_budget_bytes(std::uint64_t budget);

  // One cycle with the current policy; its rows_evicted (0 with no budget).
  [[nodiscard]] std::expected<std::uint64_t, records::BlobError> sweep_evictions_once() const;

  // The stored bytes.
  [[nodiscard]] std::expected<std::uint64_t, records::BlobError> cache_usage_bytes() const;

  // Signals the running loop and forgets it; later budget changes start none.
  void close();

  [[nodiscard]] std::shared_ptr<const EvictionPolicy> policy() const;

 private:
  asio::io_context& io_;
  const std::shared_ptr<LoopClock> clock_;
  const SweeperParts parts_;
  mutable std::mutex mutex_;  // guards the three members below
  std::shared_ptr<const EvictionPolicy> policy_;
  std::optional<SweeperLoopHandle> running_;
  bool closed_ = false;
};

}  // namespace morva::persist::engine
