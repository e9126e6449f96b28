// The process-wide engine slot (ENGINE_SINGLETON): a mutex around the one `EngineCell` of the
// process, or nothing. Lock order: no thread waits for the slot's lock while it holds the
// interpreter lock, because the constructor holds the slot's lock across bridges that retake the
// interpreter lock. Every taker of the slot's lock therefore releases the interpreter lock first.
//
// The registries of in-process consumers and change-feed subscribers live beside the cell and are
// shared by every handle; each has its own mutex, never held while Python code runs.
#pragma once

#include "base/python/failure.hpp"
#include "base/python/python.hpp"
#include "base/time.hpp"
#include "persist/engine/disk_pressure_monitor.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/engine_settings.hpp"
#include "persist/engine/eviction_sweeper.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace morva::persist::ffi {

// The substrate families a consumer may claim, in this order.
inline constexpr std::string_view KNOWN_SUBSTRATES[] = {"morvalens", "morvalens_secrets", "morvalens_derived",
                                                        "morvagraph", "morvanode"};
inline constexpr std::size_t MAX_CONSUMERS = 64;
inline constexpr std::size_t MAX_CONSUMER_NAME_BYTES = 256;
inline constexpr std::size_t MAX_SUBSCRIPTIONS = 256;

struct ConsumerEntry {
  std::vector<std::string> substrates;  // sorted byte-wise, no duplicates
  Timestamp registered_at;
};

struct ConsumerRegistry {
  std::mutex mutex;
  std::map<std::string, ConsumerEntry> consumers;  // guarded by mutex
  // What close() runs first: one entry per edge running over the engine, which stops the edge's
  // workers and refuses its later calls. Guarded by mutex; an edge removes its own when it goes.
  std::map<std::uint64_t, std::function<void()>> edge_closers;
  std::uint64_t next_edge = 0;  // guarded by mutex
};

struct Subscription {
  std::string substrate;
  PyObject* callback = nullptr;  // one strong reference
};

// Callbacks are Python objects; the registry may be dropped without the interpreter lock, so its
// references are handed back through `python::release_later`.
struct SubscriptionRegistry {
  SubscriptionRegistry() = default;
  SubscriptionRegistry(const SubscriptionRegistry&) = delete;
  SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;
  ~SubscriptionRegistry();

  std::mutex mutex;
  std::uint64_t next_id = 0;                      // guarded by mutex; ids are never reused
  std::map<std::uint64_t, Subscription> entries;  // guarded by mutex
};

// Shared by every Python handle onto one cell, and only by them: once the last handle is gone
// without close() the cell's lease has expired, and a construction of another configuration
// replaces the cell (shutting it down as close() would) instead of refusing; one of the same
// configuration attaches to it again. Never acts when it dies, so releasing a handle takes no lock.
struct HandleLease {};

// The one engine of the process. Shared by the slot; handles share its parts, not the cell.
struct EngineCell {
  engine::EngineHandles handles;
  std::string fingerprint;
  std::uint32_t pid = 0;  // the constructing process
  // Set by `close` and `reset_engine`, never cleared; shared with every handle.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The handles' lease while any handle lives; read and replaced only under the slot's lock.
  std::weak_ptr<HandleLease> lease;
  std::shared_ptr<ConsumerRegistry> consumers = std::make_shared<ConsumerRegistry>();
  std::shared_ptr<SubscriptionRegistry> subscriptions = std::make_shared<SubscriptionRegistry>();

  // The sweeper's settings and trust threshold; the storage-budget and trust methods change them.
  std::shared_mutex replication_mutex;
  engine::ReplicationConfig replication;  // guarded by replication_mutex

  // The eviction sweeper (policy and running loop); null when the engine keeps none.
  std::unique_ptr<engine::EvictionSlot> eviction;

  std::mutex disk_mutex;
  std::shared_ptr<engine::DiskPressureMonitor> disk_monitor;  // guarded by disk_mutex; may be null
  std::optional<engine::DiskPressureLoopHandle> disk_loop;    // guarded by disk_mutex

  EngineCell() = default;
  EngineCell(const EngineCell&) = delete;
  EngineCell& operator=(const EngineCell&) = delete;
  ~EngineCell();

  // Signals the eviction sweeper and the disk-pressure poll loop to end at their next wait.
  void stop_background();

  // stop_background, then closes the database files (an operation running now finishes first;
  // later ones fail). Idempotent. Call without the interpreter lock.
  void shut_down();
};

class EngineSlot {
 public:
  // Takes the slot's lock. Call without the interpreter lock.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // The held cell; `lock` must be this slot's held lock.
  [[nodiscard]] std::shared_ptr<EngineCell>& cell(const std::unique_lock<std::mutex>& lock);

  // Marks the pinned cell closed and empties the slot under the slot's lock; the caller drops the
  // returned reference after the lock is released (tearing the engine down if it was the last).
  // Call without the interpreter lock.
  [[nodiscard]] std::shared_ptr<EngineCell> close_and_take();

  // The held cell when it is the one whose closed flag is `closed`, emptied from the slot; null
  // otherwise. Call without the interpreter lock.
  [[nodiscard]] std::shared_ptr<EngineCell> take_if(const std::shared_ptr<std::atomic<bool>>& closed);

  // The held cell, or null. Call without the interpreter lock.
  [[nodiscard]] std::shared_ptr<EngineCell> current();

  // Registers the slot's lock with the fork handling (fork_pause::keep_usable_in_child); once.
  void keep_usable_in_child();

 private:
  std::mutex mutex_;
  std::shared_ptr<EngineCell> cell_;  // guarded by mutex_
};

// The process's slot. Exiting closes the engine it holds (an exit hook, before static objects go);
// a forked child never tears it down.
[[nodiscard]] EngineSlot& engine_singleton();

// The end of a cell taken out of the slot. Built by another process (this one is its forked
// child) it is leaked: its runtime's threads stayed in the parent (joining them would hang) and
// its connections are the parent's sessions. Otherwise it is shut down and dropped. Call without
// the interpreter lock and without the slot's lock.
void release_taken(std::shared_ptr<EngineCell> cell);

// The cell for the engine methods that work on it (storage budget, sweeps, trust threshold, disk
// pressure): the slot's cell, looked up with the interpreter lock released while waiting for the
// slot's lock; RuntimeError "engine cell missing" when the slot is empty. Lock held.
[[nodiscard]] std::expected<std::shared_ptr<EngineCell>, python::Failure> engine_cell_or_error();

}  // namespace morva::persist::ffi
