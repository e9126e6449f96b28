// Node start: the configured interfaces checked and spawned by type onto the node's one-worker
// runtime, the shared-instance client or server with its RPC key, the traffic counter, the
// interfaces' access codes, then the loop task on the same runtime. Also the late attaches, which
// hand a slot to the running loop.
// Not here: the loop itself (mesh_node_loop.cpp), the interfaces' I/O (interfaces/).
#include "base/try.hpp"
#include "mesh-core/lora_node.hpp"
#include "mesh-std/driver/driver_log.hpp"
#include "mesh-std/driver/mesh_node_state.hpp"
#include "mesh-std/rpc/server.hpp"

#include <pthread.h>

namespace morva::mesh {

namespace {

// Bounds the slots waiting for the loop. The interfaces built by `start` never use this queue, as
// they are registered directly on the loop's state; the late attaches and whatever the spawners
// send through their context do.
constexpr std::size_t REGISTRATION_CAPACITY = 32;
// How long an attach waits for the loop to take its registration when attaches come faster than
// the loop registers them.
constexpr auto REGISTRATION_WAIT_BOUND = std::chrono::seconds(5);
// Sizes two separate channels, the reconnects and the losses, so a burst of one does not use up
// the room of the other.
constexpr std::size_t RECONNECT_CAPACITY = 16;

// Per thread, so nodes started on different threads do not see each other's runtime. Null outside
// a NodeRuntimeScope.
thread_local asio::io_context* current_runtime = nullptr;

}  // namespace

asio::io_context* current_node_runtime() { return current_runtime; }

// Remembers the runtime that was current, so scopes nest: a node started from inside another
// node's scope gives that one back at the end. Scopes must end on the thread that opened them, in
// reverse order.
NodeRuntimeScope::NodeRuntimeScope(asio::io_context& io) : previous_(current_runtime) {
  current_runtime = &io;
}

NodeRuntimeScope::~NodeRuntimeScope() { current_runtime = previous_; }

// Runs on the caller's thread up to the worker's creation. Every return with an error comes before
// the sink is moved out and before the loop is spawned, so a refused start leaves no thread of the
// loop behind.
std::expected<void, StackError> MeshNode::start(const InterfaceSpawners& spawners) {
  Impl& im = *impl_;
  if (im.running) return std::unexpected(StackError::config("node already running"));
  const MeshNodeOptions& options = im.options;
  if (options.share_instance && options.connect_to_shared_instance) {
    return std::unexpected(StackError::config("cannot both share_instance and connect_to_shared_instance"));
  }
  // The hint of 1 tells Asio that a single thread runs this context; other threads may still post
  // to it.
  im.io = std::make_unique<asio::io_context>(1);
  // Configured interfaces use their index as id, so drawn ids begin after them. With three
  // configured, disabled ones included, those hold 0 to 2 and the first drawn id is 3.
  im.id_counter = std::make_shared<std::atomic<std::uint64_t>>(options.interfaces.size());
  auto [registration_tx, registration_rx] = make_channel<InterfaceSlot>(REGISTRATION_CAPACITY);
  auto [reconnect_tx, reconnect_rx] = make_channel<InterfaceId>(RECONNECT_CAPACITY);
  // The handle's copies of the three senders are taken before the originals are moved into the
  // context below; the late attaches use them.
  im.registration = registration_tx;
  auto [lost_tx, lost_rx] = make_channel<InterfaceId>(RECONNECT_CAPACITY);
  im.reconnect = reconnect_tx;
  im.lost = lost_tx;
  StartContext context{
      im.id_counter, std::move(registration_tx), std::move(reconnect_tx), im.io.get(), {}, {}};
  context.lost = std::move(lost_tx);
  // The spawners create their tasks, sockets and timers on the node's runtime. A failed start
  // drops that runtime with them: sockets already bound are released at once.
  const NodeRuntimeScope scope(*im.io);
  // Declared before `built`, so on a failed start the slots already spawned are destroyed first,
  // while their runtime still exists.
  struct DropRuntimeUnlessStarted {
    Impl& im;
    ~DropRuntimeUnlessStarted() {
      if (!im.running) im.io.reset();
    }
  } drop_unless_started{im};
  // Kept because `spawners` is only borrowed for this call, while radios may be attached long
  // after it.
  im.lora_node_channel = spawners.lora_node_channel;

  std::vector<InterfaceSlot> built;
  if (options.connect_to_shared_instance) {
    driver_log().info("Shared instance client mode — skipping config interfaces");
  } else {
    // `i` counts disabled and skipped entries too, so an id or name depends only on the position
    // in the configuration: with entry 0 disabled, a UDP entry after it is still `udp_1`.
    for (std::size_t i = 0; i < options.interfaces.size(); ++i) {
      const InterfaceConfig& config = options.interfaces[i];
      if (!config.enabled) continue;
      std::string name;
      if (config.type == "UDPInterface") {
        if (!config.listen_port)
          return std::unexpected(StackError::config("UDPInterface requires listen_port"));
        if (!config.forward_ip)
          return std::unexpected(StackError::config("UDPInterface requires forward_ip"));
        if (!config.forward_port)
          return std::unexpected(StackError::config("UDPInterface requires forward_port"));
        name = fmt::format("udp_{}", i);
      } else if (config.type == "TCPServerInterface") {
        if (!config.listen_port)
          return std::unexpected(StackError::config("TCPServerInterface requires listen_port"));
      } else if (config.type == "TCPClientInterface") {
        if (!config.target_host)
          return std::unexpected(StackError::config("TCPClientInterface requires target_host"));
        if (!config.target_port)
          return std::unexpected(StackError::config("TCPClientInterface requires target_port"));
        name = fmt::format("tcp_client_{}", i);
      } else if (config.type == "SerialInterface") {
        if (!config.port) return std::unexpected(StackError::config("SerialInterface requires port"));
        name = fmt::format("serial_{}", i);
      } else if (config.type == "LoraNodeInterface") {
        if (!config.port) return std::unexpected(StackError::config("LoraNodeInterface requires port"));
        if (!config.frequency)
          return std::unexpected(StackError::config("LoraNodeInterface requires frequency"));
        // Must come before the narrowing cast below, which would wrap: 4294967296 would turn into
        // 0 and be validated as that.
        if (*config.frequency > 4294967295ULL) {
          return std::unexpected(
              StackError::config(fmt::format("frequency {} exceeds u32 range", *config.frequency)));
        }
        if (!config.bandwidth)
          return std::unexpected(StackError::config("LoraNodeInterface requires bandwidth"));
        if (!config.spreading_factor) {
          return std::unexpected(StackError::config("LoraNodeInterface requires spreading_factor"));
        }
        if (!config.coding_rate)
          return std::unexpected(StackError::config("LoraNodeInterface requires coding_rate"));
        const std::int8_t tx_power = config.tx_power.value_or(0);
        // Checked while the value is still signed, since the cast to an unsigned byte would turn
        // -1 into 255. An absent power counts as 0.
        if (tx_power < 0) {
          return std::unexpected(
              StackError::config(fmt::format("tx_power {} out of range (0-37)", tx_power)));
        }
        if (auto valid = RadioConfig::validate(static_cast<std::uint32_t>(*config.frequency),
                                               *config.bandwidth, static_cast<std::uint8_t>(tx_power),
                                               *config.spreading_factor, *config.coding_rate);
            !valid) {
          return std::unexpected(StackError::config("LoraNodeInterface: " + valid.error().message()));
        }
        name = fmt::format("lora_node_{}", i);
      } else if (config.type == "AutoInterface") {
        driver_log().info("AutoInterface: starting orchestrator");
      } else {
        driver_log().warn("Unknown interface type: {}", config.type);
        // An unknown type costs only its own entry, and the node starts without it. A known type
        // with no spawner fails the whole start, below.
        continue;
      }
      auto spawner = spawners.by_type.find(config.type);
      if (spawner == spawners.by_type.end()) {
        return std::unexpected(StackError::config(config.type + " is not available in this build"));
      }
      // The context is passed by reference and a spawner may write to it, as one does to publish
      // `auto_peer_count`, which the RPC setup reads further down.
      auto slot = spawner->second(config, i, name, context);
      MORVA_TRY(slot);
      // An empty optional is no error: the spawner has nothing to register now.
      if (*slot) built.push_back(std::move(**slot));
    }
  }
  if (options.connect_to_shared_instance) {
    if (!spawners.local_client)
      return std::unexpected(StackError::config("local client interface not available"));
    // `fetch_add` returns the value before the addition, so with two configured interfaces the
    // client gets id 2, although neither of them was spawned.
    auto slot = spawners.local_client(im.id_counter->fetch_add(1), *options.connect_to_shared_instance);
    MORVA_TRY(slot);
    driver_log().info("Connected to shared instance '{}'", *options.connect_to_shared_instance);
    built.push_back(std::move(*slot));
  }
  // Cleared only when no RPC key can be derived; an RPC server that fails to start leaves the
  // counter on.
  bool start_counter = true;
  if (options.share_instance) {
    if (spawners.local_server) {
      auto served = spawners.local_server(*options.share_instance, context);
      MORVA_TRY(served);
      std::lock_guard lock(im.sharing_mutex);
      im.stop_local_server = std::move(*served);
    } else {
      driver_log().warn("shared-instance local socket not available; serving RPC only");
    }
    std::optional<std::array<std::uint8_t, 32>> key;
    std::string key_error;
    {
      // Guards the node while its identity is read. The block ends before the RPC server is
      // started with the same cell.
      std::lock_guard lock(im.cell->mutex);
      auto secret = im.cell->node->identity().private_key_bytes();
      if (secret) {
        // The RPC key is the SHA-256 of the identity's private key bytes, so a client holding the
        // same identity derives the same key without it being sent.
        key = crypto::sha256(ByteView(secret->data(), secret->size()));
      } else {
        key_error = secret.error().message();
      }
    }
    if (!key) {
      driver_log().warn("Cannot derive RPC authkey (no private key: {}), RPC server disabled", key_error);
      start_counter = false;
    } else {
      RpcServerContext rpc_context{im.cell, *key, im.created_at, im.handles, im.online, {}};
      // Read only after the spawners ran, since one of them sets it. The lambda shares ownership,
      // so the count outlives the context.
      if (auto peers = context.auto_peer_count)
        rpc_context.auto_peer_count = [peers] { return peers->load(); };
      auto server = RpcServer::start(*im.io, *options.share_instance, std::move(rpc_context));
      if (!server) {
        driver_log().warn("Failed to start RPC server: {}", server.error().detail());
      } else {
        std::lock_guard lock(im.sharing_mutex);
        im.rpc = std::move(*server);
      }
    }
  }
  if (start_counter) spawn_traffic_counter_thread(im.handles);

  // Step 4 of the start sequence: access codes of the configured interfaces.
  for (std::size_t i = 0; i < options.interfaces.size(); ++i) {
    const InterfaceConfig& config = options.interfaces[i];
    if (!config.enabled || config.type == "TCPServerInterface") continue;
    if (auto code = ifac_from_interface(config)) {
      for (InterfaceSlot& slot : built) {
        // Matches configured slots only: ids drawn from the counter start at the number of
        // interfaces, above any `i`. The shared-instance client's slot therefore gets no code
        // here.
        if (slot.id == i) slot.ifac = code;
      }
    }
  }

  auto [output_tx, output_rx] = make_channel<SubmittedOutput>(OUTPUT_CAPACITY);
  im.output_sender = std::move(output_tx);
  im.shutdown = std::make_shared<std::atomic<bool>>(false);
  im.finished = std::make_shared<std::atomic<bool>>(false);
  im.waker = std::make_shared<Waker>(*im.io);
  im.assembler = std::make_shared<Assembler>(im.waker);
  {
    std::lock_guard lock(im.cell->mutex);
    // The callback holds the assembler weakly, so the node does not keep it alive; an assembly
    // arriving after it is gone is dropped. The threshold is 65536 bytes: a 5000-byte resource is
    // assembled in place, a megabyte on the assembler's thread.
    im.cell->node->set_resource_assembler(
        [weak = std::weak_ptr<Assembler>(im.assembler)](ResourceAssembly assembly) {
          if (auto assembler = weak.lock()) assembler->post(std::move(assembly));
        },
        Assembler::FROM_BYTES);
  }

  auto state = std::make_shared<DriverState>();
  state->cell = im.cell;
  state->handles = im.handles;
  state->online = im.online;
  state->flush_interval_secs = options.flush_interval_secs;
  state->sink = std::move(im.sink);
  state->outputs = std::move(output_rx);
  state->registrations = std::move(registration_rx);
  state->reconnects = std::move(reconnect_rx);
  state->losses = std::move(lost_rx);
  state->shutdown = im.shutdown;
  state->waker = im.waker;
  state->finished = im.finished;
  state->tap = im.tap;
  state->assembler = im.assembler;
  // Done before the worker exists, so this thread is the state's only user, and the number of
  // configured interfaces is not limited by the registration queue.
  for (InterfaceSlot& slot : built) register_interface(*state, std::move(slot));

  // Only queues the loop; its first step runs once the worker enters `run()`.
  asio::co_spawn(*im.io, run_event_loop(std::move(state)), asio::detached);
  // The worker holds a bare pointer to the context, so it must be joined before `im.io` is reset.
  im.worker = std::thread([io = im.io.get()] {
    pthread_setname_np(pthread_self(), "mesh-node");
    // Connections accepted and peers found later start their tasks here as well.
    const NodeRuntimeScope scope(*io);
    // Keeps `run()` from returning whenever nothing is pending; the context has to be stopped for
    // this thread to end.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  im.fork_pause.emplace(1,
                        [io = im.io.get()](std::function<void()> task) { asio::post(*io, std::move(task)); });
  // Set last: it opens the late attaches and tells the guard above to leave the runtime in place.
  im.running = true;
  return {};
}

std::expected<void, StackError> MeshNode::attach_interface(InterfaceSlot slot) {
  if (!impl_->running) return std::unexpected(StackError::not_running());
  // Success means the slot is queued, not yet registered. Any other result, including a queue
  // still full after five seconds, is reported as not running.
  if (impl_->registration.send_until(std::move(slot), Clock::now() + REGISTRATION_WAIT_BOUND) !=
      SendResult::Sent) {
    return std::unexpected(StackError::not_running());
  }
  return {};
}

std::expected<MeshNode::AttachedRadio, StackError> MeshNode::spawn_lora_node_channel_interface(
    LoraNodeChannelSpec spec) {
  Impl& im = *impl_;
  if (!im.running || !im.io || !im.id_counter) return std::unexpected(StackError::not_running());
  if (!im.lora_node_channel) {
    return std::unexpected(
        StackError::config("channel-backed LoRa node interfaces are not available in this build"));
  }
  // Copies, because the spawner call below moves them away while the handle needs its own for the
  // next radio.
  Sender<InterfaceId> reconnect = im.reconnect;
  Sender<InterfaceId> lost = im.lost;
  // The id is used up even if the spawn or the registration fails, so ids can have gaps but are
  // not handed out twice.
  const InterfaceId id = im.id_counter->fetch_add(1);
  // Shared by the spawned interface and the handle returned to the caller, which can thus end the
  // interface later.
  auto detach = std::make_shared<DetachSignal>();
  auto slot = im.lora_node_channel(spec, id, fmt::format("lora_node_channel_{}", id), std::move(reconnect),
                                   std::move(lost), detach, *im.io);
  if (!slot) {
    // The spawner already had the signal, so anything it began before failing is told to stop.
    detach->fire();
    return std::unexpected(slot.error());
  }
  if (im.registration.send_until(std::move(*slot), Clock::now() + REGISTRATION_WAIT_BOUND) !=
      SendResult::Sent) {
    detach->fire();  // the slot is released here; its task stops
    return std::unexpected(StackError::not_running());
  }
  return AttachedRadio{id, LoraDetachHandle(std::move(detach))};
}

}  // namespace morva::mesh
