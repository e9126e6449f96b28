// `MeshNode`: the host's handle of one running mesh node. It owns the node core behind its lock,
// the node's one-worker runtime (thread "mesh-node") with the driver loop and every interface
// task, the event channels, the per-interface tables and the shared-instance RPC server. Host
// calls lock the node for one core operation and hand the packets it produced to the driver
// loop, so every packet leaves through one place. Dropping the handle shuts the node down, and
// its interfaces with it.
//
// Invariants: the node lock is never held across a wait; the driver never waits on a queue;
// shutdown gives the loop at most 400 ms, and the loop gives the interfaces at most 250 ms to
// send what is queued; a persisting store is flushed on its interval only, never at shutdown.
// Not here: the interfaces' own I/O (their spawners), configuration files.
#pragma once

#include "mesh-core/node/node.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

#include "mesh-std/driver/events.hpp"
#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/node_cell.hpp"
#include "mesh-std/driver/stack_error.hpp"

namespace morva::mesh {

// See `MeshNode::set_event_tap`.
using EventTap = std::function<bool(NodeEvent& event)>;

// What `Driver::new` receives besides the node.
struct MeshNodeOptions {
  std::vector<InterfaceConfig> interfaces;  // position = interface id
  bool event_channels = true;
  std::uint64_t flush_interval_secs = 3600;
  std::uint64_t control_channel_capacity = 256;
  std::uint64_t data_channel_capacity = 128;
  std::optional<std::string> share_instance;
  std::optional<std::string> connect_to_shared_instance;
};

// The node runtime the calling thread works for: set while a node's start runs on the host's
// thread, around a late attach and on the node's worker thread for its whole life. Interface
// spawners and the tasks they start put their work on it, so that a packet moves between a
// socket and the driver loop without leaving the node's one thread. Null elsewhere.
[[nodiscard]] asio::io_context* current_node_runtime();

// Wakes every interface task waiting on a signal made on `io`: each looks at its sources at once,
// so the node loop's end is seen without waiting for a poll.
void wake_interface_tasks(asio::io_context& io);

// Makes `io` the calling thread's node runtime until the scope ends; scopes nest.
class NodeRuntimeScope {
 public:
  explicit NodeRuntimeScope(asio::io_context& io);
  ~NodeRuntimeScope();
  NodeRuntimeScope(const NodeRuntimeScope&) = delete;
  NodeRuntimeScope& operator=(const NodeRuntimeScope&) = delete;

 private:
  asio::io_context* previous_;
};

// Handed to interface spawners: ids for later interfaces, the channels into the driver loop and
// the node's runtime, on which interface tasks run (also the calling thread's node runtime).
struct StartContext {
  std::shared_ptr<std::atomic<std::uint64_t>> id_counter;
  Sender<InterfaceSlot> registration;
  Sender<InterfaceId> reconnect;
  asio::io_context* io = nullptr;
  // The peer count of the last AutoInterface started (a later entry replaces it); the RPC
  // interface statistics report it.
  std::shared_ptr<const std::atomic<std::uint64_t>> auto_peer_count;
  // A connection of an interface that connects again found dead (a TCP client's, a serial port, a
  // radio session), told once an interface however often it is lost before the node hears it.
  Sender<InterfaceId> lost;
};

// The host's byte channel of a channel-backed LoRa radio (its read and write callbacks); defined
// with the LoRa node interface.
struct LoraNodeChannelFactory;

// One channel-backed LoRa radio handed over by the host; its values are checked by the host.
struct LoraNodeChannelSpec {
  std::shared_ptr<LoraNodeChannelFactory> factory;
  std::uint64_t buffer_size = 16;
  std::uint32_t frequency_hz = 0;
  std::uint32_t bandwidth_hz = 0;
  std::optional<std::uint16_t> st_alock;  // hundredths of a percent
  std::optional<std::uint16_t> lt_alock;
  std::int8_t tx_power_dbm = 0;
  std::uint8_t sf = 0;
  std::uint8_t cr = 0;
  bool flow_control = true;
};

// A one-shot signal that tells a radio attached at run time to stop. The interface task watches
// it; the host holds a `LoraDetachHandle`, whose release fires it. Thread-safe.
class DetachSignal {
 public:
  void fire();
  [[nodiscard]] bool is_fired() const;
  // Runs `waiter` once the signal fires (at once when it already has); replaces an earlier waiter.
  void on_fire(std::function<void()> waiter);

 private:
  mutable std::mutex mutex_;  // guards both members
  bool fired_ = false;
  std::function<void()> waiter_;
};

class LoraDetachHandle {
 public:
  explicit LoraDetachHandle(std::shared_ptr<DetachSignal> signal) : signal_(std::move(signal)) {}
  LoraDetachHandle(LoraDetachHandle&&) noexcept = default;
  LoraDetachHandle& operator=(LoraDetachHandle&& other) noexcept;
  LoraDetachHandle(const LoraDetachHandle&) = delete;
  LoraDetachHandle& operator=(const LoraDetachHandle&) = delete;
  ~LoraDetachHandle();

 private:
  std::shared_ptr<DetachSignal> signal_;
};

// Creates the task of a channel-backed radio named `name` with interface id `id`, on `io`.
using LoraNodeChannelSpawner = std::function<std::expected<InterfaceSlot, StackError>(
    const LoraNodeChannelSpec& spec, InterfaceId id, const std::string& name, Sender<InterfaceId> reconnect,
    Sender<InterfaceId> lost, std::shared_ptr<DetachSignal> detach, asio::io_context& io)>;

// An interface type's spawner: the slot to register now, none when its interfaces arrive later
// through the registration channel, or the error that ends start.
using InterfaceSpawner = std::function<std::expected<std::optional<InterfaceSlot>, StackError>(
    const InterfaceConfig& config, InterfaceId id, const std::string& name, StartContext& context)>;

struct InterfaceSpawners {
  std::map<std::string, InterfaceSpawner> by_type;  // "UDPInterface", "TCPServerInterface", ...
  // The local socket "mesh/{instance}" of a shared instance: client and server side. The server
  // side answers with its stop (see `MeshNode::stop_sharing`).
  std::function<std::expected<InterfaceSlot, StackError>(InterfaceId id, const std::string& instance)>
      local_client;
  std::function<std::expected<std::function<void()>, StackError>(const std::string& instance,
                                                                 StartContext& context)>
      local_server;
  // Channel-backed LoRa radios attached while the node runs.
  LoraNodeChannelSpawner lora_node_channel;
};

// "{ip}:{port}", with an IPv6 address in brackets.
[[nodiscard]] std::string socket_address_text(const std::string& ip, std::uint16_t port);

class MeshNode {
 public:
  // Outputs the host's calls may have waiting for the driver loop at once (calls on the loop's
  // own thread add theirs beyond it).
  static constexpr std::size_t OUTPUT_CAPACITY = 256;

  // `Driver::new`.
  [[nodiscard]] static std::unique_ptr<MeshNode> create(std::unique_ptr<Node> node, MeshNodeOptions options);
  ~MeshNode();
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;

  // The host's start sequence around `Driver::start`: builds the configured interfaces (or joins
  // or serves a shared instance), starts the RPC server and traffic counter, registers the
  // interfaces and spawns the driver loop. Errors: "node already running", the start errors.
  [[nodiscard]] std::expected<void, StackError> start(const InterfaceSpawners& spawners = {});
  [[nodiscard]] bool is_running() const;
  // Ends the driver loop and with it the interfaces, for a host that stops serving before it
  // lets the handle go: once this returns the node's listening sockets are closed (its shared
  // instance too) and no packet leaves; the thread and the core stay until the handle goes. Idempotent;
  // from the host's thread, never the node's.
  void stop();

  // Stops serving the shared instance while the node keeps its other interfaces: closes the local
  // socket and the RPC socket, so another node can bind the same instance name once this returns,
  // and ends the attached local clients. For a node that has lost its claim to the instance.
  // Idempotent and thread-safe; nothing happens on a node that serves no shared instance.
  void stop_sharing();

  // An interface created by the host after start; its id should come from `next_interface_id`.
  [[nodiscard]] std::expected<void, StackError> attach_interface(InterfaceSlot slot);
  // Attaches a channel-backed LoRa radio to the running node ("lora_node_channel_{id}"): its id
  // and the handle whose release detaches it. NotRunning when the node does not run or the driver
  // takes no registration now (an id is consumed then); configuration kind when the build has no
  // spawner for such radios.
  struct AttachedRadio {
    InterfaceId id;
    LoraDetachHandle detach;
  };
  [[nodiscard]] std::expected<AttachedRadio, StackError> spawn_lora_node_channel_interface(
      LoraNodeChannelSpec spec);
  // The next id of the node's interface id counter (NotRunning before start).
  [[nodiscard]] std::expected<InterfaceId, StackError> next_interface_id();

  // ---- Operations that produce packets (lock, one core call, hand the output to the loop) ----
  [[nodiscard]] std::expected<void, StackError> announce(const DestinationHash& destination,
                                                         ByteView app_data = {});
  // `on_sent` runs on the driver's thread once the link request is on the interfaces (or when the
  // node drops it unsent, at its shutdown), so that the caller can leave long work until the
  // driver has done its part instead of holding it back on a shared core.
  [[nodiscard]] std::expected<LinkId, StackError> open_link(const DestinationHash& destination,
                                                            std::span<const std::uint8_t, 64> public_keys,
                                                            std::function<void()> on_sent = {});
  // Draws the keys of a link opened later, while the caller waits anyway, so that the open itself
  // sends its request without a key generation first. Nothing on a node of a seeded source.
  void prepare_link_keys();
  [[nodiscard]] std::expected<void, StackError> close_link(const LinkId& link_id);
  // The wait on the link timed out: closed as timed out, its path through a relay asked anew
  // (`Node::give_up_link`).
  [[nodiscard]] std::expected<void, StackError> give_up_link(const LinkId& link_id);
  // A node built to hold resource proofs: the host's verdict on a completed incoming resource.
  [[nodiscard]] std::expected<void, StackError> prove_resource(const LinkId& link_id,
                                                               const Hash32& resource_hash);
  // `reason`: the refusal token told to the sender ahead of the cancel (`Node::refuse_resource`).
  [[nodiscard]] std::expected<void, StackError> refuse_resource(const LinkId& link_id,
                                                                const Hash32& resource_hash,
                                                                std::string_view reason = {});
  // `Node::answer_advertisement`.
  [[nodiscard]] std::expected<void, StackError> answer_advertisement(const LinkId& link_id,
                                                                     const Hash32& resource_hash, bool take,
                                                                     std::string_view reason = {});
  // The initiator proves `identity` to the link's responder (link error when it cannot).
  [[nodiscard]] std::expected<void, StackError> identify_link(const LinkId& link_id,
                                                              const MeshIdentity& identity);
  // `Node::send_when_established`: link error when the link cannot take it.
  [[nodiscard]] std::expected<void, StackError> send_when_established(const LinkId& link_id,
                                                                      EstablishedSend send);
  // `Node::identify_when_established`: link error when the link cannot take it.
  [[nodiscard]] std::expected<void, StackError> identify_when_established(const LinkId& link_id,
                                                                          const MeshIdentity& identity);
  [[nodiscard]] std::optional<EstablishedSendOutcome> take_established_send(const LinkId& link_id);
  [[nodiscard]] std::expected<void, StackError> request_path(const DestinationHash& destination);
  [[nodiscard]] std::expected<void, StackError> send_link_data(const LinkId& link_id, ByteView data);
  [[nodiscard]] std::expected<Hash16, StackError> send_request(const LinkId& link_id, std::string_view path,
                                                               std::optional<ByteView> data,
                                                               std::optional<std::uint64_t> timeout_ms = {});
  [[nodiscard]] std::expected<void, StackError> send_response(const LinkId& link_id, const Hash16& request_id,
                                                              std::optional<ByteView> data);
  [[nodiscard]] std::expected<Hash32, StackError> send_resource(const LinkId& link_id, ByteView data,
                                                                const ResourceSendOptions& options = {});
  // With the body made beforehand (`make_resource_body`), e.g. while the link is being set up.
  [[nodiscard]] std::expected<Hash32, StackError> send_resource(const LinkId& link_id,
                                                                const ResourceBody& body);

  // ---- Accessors (one core operation under the node lock; results are copies) ----
  bool drop_path(const DestinationHash& destination);
  std::uint64_t drop_paths_via(const Hash16& transport_identity_hash);
  [[nodiscard]] std::optional<PathEntry> path_to(const DestinationHash& destination);
  [[nodiscard]] std::vector<std::pair<DestinationHash, PathEntry>> path_table();
  [[nodiscard]] std::vector<std::pair<DestinationHash, RateEntry>> rate_table();
  [[nodiscard]] Hash16 transport_identity_hash();
  [[nodiscard]] std::uint64_t transport_uptime_ms();
  [[nodiscard]] bool has_link(const LinkId& link_id);
  [[nodiscard]] std::optional<std::size_t> link_mdu(const LinkId& link_id);
  [[nodiscard]] std::optional<MeshIdentity> link_remote_identity(const LinkId& link_id);
  // How many received resources have begun their assembly off the loop's thread (those of 64 KiB
  // or more): a test's order of events.
  [[nodiscard]] std::uint64_t assemblies_started() const;
  // Unknown link (exact id, no alias): resource error "invalid resource request".
  [[nodiscard]] std::expected<void, StackError> set_resource_strategy(const LinkId& link_id,
                                                                      ResourceStrategy strategy);
  // `Node::register_destination`; a destination with ratchets enabled then gets the ratchet keys
  // its storage holds for it (a failure to install them is logged) and rotation time 0.
  void register_destination(Destination destination, ByteView announce_app_data = {});
  void register_request_handler(RequestHandler handler);
  // Runs `f` on the node under its lock (one operation, no waiting inside).
  template <typename F>
  auto with_node(F&& f) {
    std::lock_guard lock(cell()->mutex);
    return f(*cell()->node);
  }

  // The host's event receiver; null when the node was built without event channels.
  [[nodiscard]] NodeEventReceiver* events();
  // Shows every event to `tap` on the driver's thread before the event channels get it; an event
  // the tap returns true for is taken and reaches no channel. For the host's bookkeeping that
  // must not wait for its own event loop: the tap runs without the node lock and must not block.
  // Replaces an earlier tap; an empty one removes it.
  void set_event_tap(EventTap tap);
  [[nodiscard]] const std::shared_ptr<NodeCell>& cell() const;
  [[nodiscard]] const std::shared_ptr<InterfaceHandleTable>& interface_handles() const;
  [[nodiscard]] const std::shared_ptr<InterfaceOnlineTable>& interface_online() const;

  struct Impl;

 private:
  explicit MeshNode(std::unique_ptr<Impl> impl);
  // Hands an output to the driver loop, waiting while its channel is full (never on the loop's
  // own thread, which alone drains it); the loop lets go of `handled` once the output's packets
  // are on the interfaces.
  [[nodiscard]] std::expected<void, StackError> submit(NodeOutput output,
                                                       std::shared_ptr<void> handled = nullptr);

  std::unique_ptr<Impl> impl_;
};

// Removes every path whose next hop is `via`; the number removed.
std::uint64_t drop_paths_via_impl(Transport& transport, const Hash16& via);

// Samples every interface's traffic once a second on a detached thread "mesh-traffic-counter",
// which ends once the table is gone.
void spawn_traffic_counter_thread(std::shared_ptr<InterfaceHandleTable> table);

}  // namespace morva::mesh
