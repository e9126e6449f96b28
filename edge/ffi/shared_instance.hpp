// The shared-instance lease of a host whose worker processes share one mesh node: the election at
// start-up, the heartbeat that renews a won lease every 10 seconds, and the record the `Edge` keeps
// so that `close()` (or the finaliser) stops the heartbeat and gives the lease back at once.
//
// The heartbeat runs on a thread of its own: the directory it renews through is the engine's
// directory proxy, which must not be called from a worker of the engine's runtime. Its links to
// the edge are the stop signal and the on-lost callback.
#pragma once

#include "edge/edge_error.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/keys/shared_instance_lease.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace morva::edge::ffi {

// The owner identity of the election: this process's id and the host name (HOSTNAME, else
// COMPUTERNAME, else "unknown").
struct LeaseOwner {
  std::uint32_t pid = 0;
  std::string hostname;
  [[nodiscard]] static LeaseOwner of_this_process();
};

// try_acquire_shared_instance with the directory's default staleness: the lease when this process
// now holds it, none when another owner holds a live one. Error (`Persist`):
// "try_acquire_shared_instance({}): {}".
[[nodiscard]] std::expected<std::optional<persist::records::SharedInstanceLease>, EdgeError>
elect_shared_instance(const persist::federation::FederationDirectory& directory,
                      const std::string& instance_name, const LeaseOwner& owner);

// The renewing task: renews every `interval` until stopped, the lease is lost, or six backend errors
// in a row. On a stolen lease or an abandoned heartbeat it runs `on_lost` once, on its own thread
// and without its lock: a process that no longer holds the lease must stop serving the instance,
// or the new holder cannot bind it.
class LeaseHeartbeat {
 public:
  static constexpr int MAX_CONSECUTIVE_ERRORS = 6;
  using OnLost = std::function<void()>;
  LeaseHeartbeat(std::shared_ptr<const persist::federation::FederationDirectory> directory,
                 persist::records::SharedInstanceLease lease,
                 std::chrono::milliseconds interval = std::chrono::seconds(10), OnLost on_lost = {});
  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;
  // Stops and joins.
  ~LeaseHeartbeat();

  void stop();
  // The latest lease the directory returned.
  [[nodiscard]] persist::records::SharedInstanceLease current() const;

 private:
  // True when the loop ended because the lease is lost (not by a stop).
  bool renew_until_lost();
  void run();
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
  std::chrono::milliseconds interval_;
  OnLost on_lost_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  persist::records::SharedInstanceLease lease_;
  std::thread thread_;
};

// Gives back a lease won by a start-up that then failed, before any heartbeat exists (logged,
// never raised). Call without the interpreter lock.
void release_after_failed_start(const persist::federation::FederationDirectory& directory,
                                const persist::records::SharedInstanceLease& lease);

// `shared_instance_cleanup`: the record exists only in a process that won the election and built
// its mesh transport. The first `take_and_release` takes it out; later ones find nothing.
class SharedInstanceCleanup {
 public:
  SharedInstanceCleanup(std::shared_ptr<const persist::federation::FederationDirectory> directory,
                        std::unique_ptr<LeaseHeartbeat> heartbeat, std::string instance_name);

  // FailedStart: start-up failed after the election was won.
  enum class Caller : std::uint8_t { Close, Finaliser, FailedStart };
  // Stops the heartbeat and releases the lease (logged, never raised). The lock is held only while
  // the record is taken out; the release runs without it. Call without the interpreter lock.
  void take_and_release(Caller caller);

 private:
  struct Record {
    std::shared_ptr<const persist::federation::FederationDirectory> directory;
    std::unique_ptr<LeaseHeartbeat> heartbeat;
  };
  std::mutex mutex_;
  std::optional<Record> record_;
  std::string instance_name_;
};

}  // namespace morva::edge::ffi
