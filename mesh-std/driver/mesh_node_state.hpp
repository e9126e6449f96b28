// The driver's private state, shared by the node handle (mesh_node.cpp), its start
// (mesh_node_start.cpp) and the event loop (mesh_node_loop.cpp): the loop's waker, what the loop
// task owns, and the handle's own members. Not a public header: only the driver includes it.
#pragma once

#include "base/fork_pause.hpp"
#include "base/memory_trim.hpp"
#include "mesh-core/link/link.hpp"
#include "mesh-std/driver/mesh_node.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace morva::mesh {

class RpcServer;

using Clock = std::chrono::steady_clock;

// Wakes the driver loop from any thread. Interface tasks hold wake hooks and may fire them while
// they are torn down with the node's io_context, after the loop thread is joined: once `close()`
// has run (before the io_context goes) a notification posts nothing, and the timer is gone.
struct Waker : std::enable_shared_from_this<Waker> {
  explicit Waker(asio::io_context& io) : io(io), timer(std::in_place, io) {}
  asio::io_context& io;
  std::optional<asio::steady_timer> timer;  // touched on the loop thread only, until close()
  std::atomic<bool> notified{false};

  void notify() {
    if (notified.exchange(true)) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // From the loop's own thread (an interface task handing a frame on) the cancel is made at
    // once, sparing the thread a pass through its reactor.
    if (io.get_executor().running_in_this_thread()) {
      if (timer) timer->cancel();
      return;
    }
    asio::post(io, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->timer) self->timer->cancel();
    });
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    timer.reset();
  }

 private:
  std::mutex mutex_;  // guards closed_ against a post racing close()
  bool closed_ = false;
};

// Where the node's large incoming resources are assembled (`Node::set_resource_assembler`): a
// thread of its own, so that a megabyte's decryption, decompression and hash hold no other link's
// packets on the loop, as the sender's compression is made before it takes the node. What it
// assembled goes back to the loop (`take_done`) in the order it was handed over: one thread keeps
// each link's completions in their order. Paused for a fork like the library's other pools.
class Assembler {
 public:
  static constexpr std::uint64_t FROM_BYTES = 64 * 1024;

  explicit Assembler(std::weak_ptr<Waker> waker);
  ~Assembler();  // what waits is dropped; the one under way ends first
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // From any thread; wakes the loop once it is assembled.
  void post(ResourceAssembly assembly);
  [[nodiscard]] std::optional<ResourceAssembly> take_done();
  // How many assemblies have begun on the thread: a test's order of events.
  [[nodiscard]] std::uint64_t started() const { return started_.load(); }

 private:
  std::weak_ptr<Waker> waker_;
  std::mutex mutex_;  // guards done_
  std::deque<ResourceAssembly> done_;
  std::atomic<std::uint64_t> started_{0};
  asio::thread_pool thread_{1};
  std::optional<fork_pause::Pool> fork_pause_;
};

// The host's tap on the node's events, set from any thread and run by the loop.
struct EventTapCell {
  std::mutex mutex;  // guards tap
  EventTap tap;
  // Whether the tap took `event`.
  bool take(NodeEvent& event) {
    std::lock_guard lock(mutex);
    return tap && tap(event);
  }
};

using RetryQueues = std::map<InterfaceId, std::deque<Bytes>>;

// An output a host call handed to the loop, with what its caller is told once the loop has put
// the output's packets on the interfaces: `handled` goes then (or with the output, when the node
// drops it).
struct SubmittedOutput {
  NodeOutput output;
  std::shared_ptr<void> handled;
};

// Everything the driver task owns.
struct DriverState {
  std::shared_ptr<NodeCell> cell;
  InterfaceList interfaces;
  std::shared_ptr<InterfaceHandleTable> handles;
  std::shared_ptr<InterfaceOnlineTable> online;
  std::uint64_t flush_interval_secs = 3600;
  std::unique_ptr<EventSink> sink;
  Receiver<SubmittedOutput> outputs;
  Receiver<InterfaceSlot> registrations;
  Receiver<InterfaceId> reconnects;
  Receiver<InterfaceId> losses;  // connections found dead, told before their reconnects
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<EventTapCell> tap;
  std::shared_ptr<Assembler> assembler;

  RetryQueues retry_queues;
  std::set<InterfaceId> warned;
  std::set<InterfaceId> closing;  // interfaces whose close is being handled
  std::map<InterfaceId, std::uint64_t> max_depth;
  std::map<InterfaceId, IfacConfig> ifac;
  // What closed connections and lost paths let go, handed back to the system once neither has
  // gone for TRIM_QUIET and the node holds no unfinished incoming link (a flood's connections
  // leave both, its paths expire as they came, a week on). A closed connection counts as
  // CLOSED_CONNECTION_BYTES (its read buffer, frames and queues), a lost path as LOST_PATH_BYTES
  // (its entry and indexes, its cached announce, rate entry and state).
  static constexpr std::size_t CLOSED_CONNECTION_BYTES = std::size_t{32} * 1024;
  static constexpr std::size_t LOST_PATH_BYTES = 1024;
  static constexpr std::size_t TRIM_AFTER = std::size_t{1024} * 1024;
  static constexpr auto TRIM_QUIET = std::chrono::seconds(5);
  MemoryTrim trim{TRIM_AFTER};
  Clock::time_point trim_quiet_until{};
  bool outputs_closed = false, registrations_closed = false, reconnects_closed = false, losses_closed = false;
  Clock::time_point next_link_mark{};  // when the linked interfaces are marked again at the latest
  // Frames of connections that carry links are taken first, at most PRIORITY_RUN in a row
  // before one from the rotation over all (`priority_run` counts them).
  static constexpr unsigned PRIORITY_RUN = 16;
  unsigned priority_run = 0;
  // An interface whose frames the transport drops over its source's ingress rates is read no
  // faster than those rates let frames in: after each such drop it waits, twice as long for each
  // drop in a row (from PACE_FIRST up to PACE_LONGEST), so a flood is left in its sender's socket
  // rather than read to be dropped. A frame taken in ends the run. An interface that carries a
  // link is read on meanwhile, for its link's packets, which never wait for announces: its
  // announces wait out the pacing in the lane instead, and what overflows its share there meets
  // the transport's rates at once (dropped before any signature check, as the rest past them).
  // A listener's connection of which at least PACE_JUDGED_FRAMES frames, half or more of what it
  // brought, were dropped so over a PACE_WINDOW is closed, with what its sender left in the
  // socket: a flood does not hold its place and the node's reading for as long as the sender's
  // buffers last (a healthy peer announces every few minutes a destination, far inside the
  // rates). One carrying a link is not closed, as that would turn the link away for the
  // announces beside it.
  struct Pacing {
    Clock::time_point until{};
    unsigned drops_in_a_row = 0;
    Clock::time_point window_start{};
    std::uint64_t window_frames = 0;
    std::uint64_t window_drops = 0;
  };
  static constexpr auto PACE_FIRST = std::chrono::milliseconds(4);
  static constexpr auto PACE_LONGEST = std::chrono::milliseconds(1000);
  static constexpr auto PACE_WINDOW = std::chrono::seconds(10);
  static constexpr std::uint64_t PACE_JUDGED_FRAMES = 8;
  std::map<InterfaceId, Pacing> pacing;
  // Announces taken from an interface carrying a link wait here for their checks (a signature
  // each), so that the packets on established links behind them on the same connection (a
  // relay's link beside the announces it forwards) are handled as they are taken; any other
  // frame of the interface waits until the announces before it were handled (what it carries
  // may rely on them). They are handled in the order they came: one whenever no frame is taken,
  // and one after every ANNOUNCE_LANE_EVERY frames taken, passing over those of interfaces
  // waiting out their pacing (see Pacing). An interface holds at most
  // ANNOUNCE_LANE_SHARE of them here, all together at most ANNOUNCE_LANE_CAPACITY; past either
  // the oldest is handled to make room, so what an interface's frames wait for stays bounded.
  // The rates, duplicate checks and pacing are the transport's and the loop's as for any frame.
  struct WaitingAnnounce {
    InterfaceId id = 0;
    Bytes frame;
  };
  std::deque<WaitingAnnounce> announce_lane;
  std::map<InterfaceId, std::size_t> announce_lane_shares;
  unsigned frames_since_lane = 0;
  static constexpr std::size_t ANNOUNCE_LANE_SHARE = 512;
  static constexpr std::size_t ANNOUNCE_LANE_CAPACITY = 4096;
  static constexpr unsigned ANNOUNCE_LANE_EVERY = 8;
};

// Registration of an interface with the node and the shared tables (late or at start).
void register_interface(DriverState& st, InterfaceSlot slot);

// The driver task: one per node, on the node's one-worker runtime, until shutdown.
asio::awaitable<void> run_event_loop(std::shared_ptr<DriverState> state);

struct MeshNode::Impl {
  std::shared_ptr<NodeCell> cell = std::make_shared<NodeCell>();
  MeshNodeOptions options;
  Clock::time_point created_at = Clock::now();
  std::unique_ptr<EventSink> sink;
  std::unique_ptr<NodeEventReceiver> receiver;
  std::shared_ptr<EventTapCell> tap = std::make_shared<EventTapCell>();
  Sender<SubmittedOutput> output_sender;
  std::shared_ptr<InterfaceHandleTable> handles = std::make_shared<InterfaceHandleTable>();
  std::shared_ptr<InterfaceOnlineTable> online = std::make_shared<InterfaceOnlineTable>();
  std::shared_ptr<std::atomic<std::uint64_t>> id_counter;
  Sender<InterfaceSlot> registration;
  Sender<InterfaceId> reconnect;
  Sender<InterfaceId> lost;
  std::unique_ptr<asio::io_context> io;
  std::thread worker;
  std::optional<fork_pause::Pool> fork_pause;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<Assembler> assembler;
  // What serves the shared instance; taken out (under the lock) by the first stop.
  std::mutex sharing_mutex;
  std::shared_ptr<RpcServer> rpc;
  std::function<void()> stop_local_server;
  LoraNodeChannelSpawner lora_node_channel;
  bool running = false;
  // Keys for the next links opened, drawn off the open's path (only for a node whose randomness is
  // the operating system's); at most as many as a destination's sends usually in flight.
  static constexpr std::size_t SPARE_LINK_KEYS = 8;
  bool spare_link_keys_allowed = false;
  std::mutex spare_link_keys_mutex;
  std::vector<LinkKeys> spare_link_keys;
};

}  // namespace morva::mesh
