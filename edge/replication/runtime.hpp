// The long-lived replication of one edge's directory with a set of peers: the registry of
// relationships (peer, kind) with their coordinators, the set of Initiators for which a round
// task runs one anti-entropy round per cadence, the feed that hands every frame a peer sent to
// the coordinator of (authenticated sender, kind), and the sends through the edge's transport.
//
// A round task opens its round through its coordinator, sends the round's frames and waits for
// the peer's replies; the replies themselves are stepped by the feed as they arrive, which sends
// whatever the coordinator answers (so a Responder answers, and an Initiator answers a round its
// peer opened). A round ends once its own exchange ended (the peer's last deliver) and its last
// answer to the peer's fetch did not stop at the frame (the peer's transfer has ended too), so
// the next round never begins while a transfer of this one still moves; or with a send failure,
// or with a time-out: `round_timeout` of silence, every frame from the peer and every frame it took
// starting the wait afresh. Each is counted and logged. A round that moved records (taken here,
// or sent while the summary's later turns are to come) is followed at once by the next; otherwise
// the next tick starts one, missed ticks skipped. A transfer a round left unfinished goes on in the next
// (Coordinator).
//
// Invariants: one round task per active Initiator; a registry entry per relationship, Initiator
// or Responder; a frame is stepped only by the relationship of the sender its transport proved
// (the edge refuses frames without one). After `stop` nothing runs and every mutation but
// `register_peer` (which does nothing) fails with "replication runtime is stopped".
// Threads: rounds and the feed are tasks on the given runtime; a step blocks its worker while
// the directory answers, so that runtime must not be the one the directory itself waits on.
// Thread safety: every operation may be called from any thread that is not a worker of the given
// runtime; operations are serialised by the runtime's state lock, which `stop` holds while it
// waits for the tasks.
#pragma once

#include "edge/edge.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/replication_error.hpp"
#include "edge/transport.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva {
class Runtime;
}

namespace morva::edge::replication {

inline constexpr std::string_view SCHEDULER_LOG_TARGET = "morva_edge::replication::scheduler";

inline constexpr std::size_t DEFAULT_REPLICATION_FRAME_BYTES = 1'048'576;

struct ReplicationSettings {
  std::chrono::milliseconds cadence{30'000};  // 0 is taken as 1 ms
  std::chrono::milliseconds round_timeout{10'000};
  std::size_t cache_capacity = DEFAULT_ENVELOPE_CACHE_CAPACITY;
  std::uint32_t page_limit = DEFAULT_SINCE_PAGE_ROWS;
  std::size_t inbound_frames = 256;  // frames waiting for the feed; more are dropped
  // The most one frame takes (at most what the transports carry): a deliver past it goes in
  // several. Well under the transports' limit, so a frame is quick to make and to resend.
  std::size_t frame_bytes = DEFAULT_REPLICATION_FRAME_BYTES;
};

struct RuntimeCounters {
  std::uint64_t rounds_started = 0;
  std::uint64_t rounds_complete = 0;  // the peer's deliver gave all that was asked
  std::uint64_t rounds_partial = 0;
  std::uint64_t rounds_timed_out = 0;
  std::uint64_t rounds_send_failed = 0;
  std::uint64_t frames_received = 0;  // stepped by a coordinator
  std::uint64_t frames_refused = 0;   // no relationship, or not a message
  std::uint64_t frames_dropped = 0;   // the feed's queue was full
  std::uint64_t replies_failed = 0;   // a reply the transport did not take
  std::uint64_t envelopes_accepted = 0;
};

// One relationship as this runtime sees it: its rounds (an Initiator's; a Responder runs none)
// and what it moved.
struct PeerStatus {
  PeerKey key;
  CoordinatorRole role = CoordinatorRole::Responder;
  std::uint64_t rounds_started = 0;
  std::uint64_t rounds_complete = 0;
  std::uint64_t rounds_partial = 0;
  std::uint64_t rounds_timed_out = 0;
  CoordinatorProgress progress;
};

class ReplicationRuntime {
 public:
  struct Shared;

  // Starts the feed and one round task per distinct pair of `initial` (each an Initiator). The
  // bridge is built over `directory` with the initial peers' key ids as subjects.
  [[nodiscard]] static std::unique_ptr<ReplicationRuntime> start(
      std::shared_ptr<Runtime> runtime,
      std::shared_ptr<const persist::federation::FederationDirectory> directory,
      std::shared_ptr<EdgeTransport> transport, std::vector<PeerKey> initial,
      ReplicationSettings settings = {},
      std::optional<std::vector<std::string>> key_publish_set = std::nullopt);
  // The same over a bridge already built.
  [[nodiscard]] static std::unique_ptr<ReplicationRuntime> start_with_bridge(
      std::shared_ptr<Runtime> runtime, std::shared_ptr<ReplicationBridge> bridge,
      std::shared_ptr<EdgeTransport> transport, std::vector<PeerKey> initial,
      ReplicationSettings settings = {});

  ReplicationRuntime(const ReplicationRuntime&) = delete;
  ReplicationRuntime& operator=(const ReplicationRuntime&) = delete;
  // Stops (waiting for the tasks) when not stopped yet.
  ~ReplicationRuntime();

  // A Responder coordinator for the pair, replacing any registry entry; an Initiator's round task
  // goes on with its own coordinator. Nothing when stopped.
  void register_peer(PeerKey key);
  // Idempotent: an active Initiator is left as it is; otherwise a new Initiator coordinator is
  // registered (replacing a Responder) and its round task started.
  std::expected<void, ReplicationError> register_initiator_peer(PeerKey key);
  // Idempotent: the round task (if any) is told to stop, the registry entry (any role) removed.
  std::expected<void, ReplicationError> remove_peer(const PeerKey& key);
  // Converges the Initiators to `desired` (duplicates collapse): adds first, then removals;
  // Responder-only pairs are left registered.
  std::expected<void, ReplicationError> set_peers(const std::vector<PeerKey>& desired);
  // Idempotent: stops every task and waits until each has ended.
  void stop();

  [[nodiscard]] bool stopped() const;
  // Registry entries, Initiators and Responders alike; 0 when stopped.
  [[nodiscard]] std::size_t registered_count() const;
  [[nodiscard]] std::set<PeerKey> active_initiators() const;
  [[nodiscard]] RuntimeCounters counters() const;
  // Every registered relationship, in key order; nothing when stopped.
  [[nodiscard]] std::vector<PeerStatus> peer_status() const;

  // Where the edge hands this runtime's frames (see attach_replication).
  [[nodiscard]] std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  struct RoundTask;
  explicit ReplicationRuntime(std::shared_ptr<Runtime> runtime, std::shared_ptr<Shared> shared);
  void start_round_task(const PeerKey& key, std::shared_ptr<Coordinator> coordinator);
  std::expected<void, ReplicationError> add_initiator_locked(const PeerKey& key);
  void remove_peer_locked(const PeerKey& key);

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex state_mutex_;  // the runtime state lock: guards stopped_ and initiators_
  bool stopped_ = false;
  std::map<PeerKey, std::shared_ptr<RoundTask>> initiators_;
};

// Hands the edge's replication frames to `runtime` (besides any runtime attached before; each
// frame goes to every live one, and one without the frame's relationship refuses it). A runtime
// stops receiving once it is gone or stopped.
void attach_replication(Edge& edge, const ReplicationRuntime& runtime);

}  // namespace morva::edge::replication
