// The mesh host driver: `MeshNode` construction and teardown, node start (modes, configured
// interfaces, shared instance, RPC key and server, traffic counter), the driver event loop with
// its eight sources, action execution with per-interface retry queues, and the accessors.
//
// Invariants: one loop task per node on the node's one-worker runtime; each iteration takes the
// first ready source, checked in cyclic order from a random start, and the loop sleeps only when
// none is ready; frames are taken from the interfaces in rotation; the core is ticked at least
// once a second and at most once a millisecond.
// Not here: the core (mesh-core/node), the interfaces' I/O, the RPC protocol (rpc/).
#include "mesh-std/driver/mesh_node.hpp"

#include "base/fork_pause.hpp"
#include "base/try.hpp"
#include "mesh-core/log.hpp"
#include "mesh-core/lora_node.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-std/driver/driver_log.hpp"
#include "mesh-std/rpc/server.hpp"
#include "mesh-std/storage/file_storage.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <asio.hpp>

#include <deque>
#include <future>
#include <optional>
#include <pthread.h>
#include <random>
#include <set>
#include <thread>

namespace morva::mesh {

namespace {

constexpr std::size_t RETRY_QUEUE_LIMIT = 1024;
constexpr std::size_t RETRY_DEPTH_HIGH = 128;
constexpr auto SHUTDOWN_FLUSH_BOUND = std::chrono::milliseconds(250);
constexpr auto DROP_WAIT_BOUND = std::chrono::milliseconds(400);
// How long stopping the sharing waits for the node's runtime to close the RPC socket.
constexpr auto SHARING_STOP_WAIT_BOUND = std::chrono::seconds(2);
constexpr std::size_t OUTPUT_CHANNEL_CAPACITY = 256;
constexpr std::size_t REGISTRATION_CAPACITY = 32;
// How long an attach waits for the loop to take its registration when attaches come faster than
// the loop registers them.
constexpr auto REGISTRATION_WAIT_BOUND = std::chrono::seconds(5);
constexpr std::size_t RECONNECT_CAPACITY = 16;

using Clock = std::chrono::steady_clock;

// Wakes the driver loop from any thread. Interface tasks on the process's interface runtime hold
// wake hooks and may fire them while they are torn down, after the node is gone: once `close()`
// has run (after the loop thread is joined, before the io_context goes) a notification posts
// nothing, and the timer has already died with the context it belongs to.
struct Waker : std::enable_shared_from_this<Waker> {
  explicit Waker(asio::io_context& io) : io(io), timer(std::in_place, io) {}
  asio::io_context& io;
  std::optional<asio::steady_timer> timer;  // touched on the loop thread only, until close()
  std::atomic<bool> notified{false};

  void notify() {
    if (notified.exchange(true)) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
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

using RetryQueues = std::map<InterfaceId, std::deque<Bytes>>;

// Everything the driver task owns.
struct DriverState {
  std::shared_ptr<NodeCell> cell;
  InterfaceList interfaces;
  std::shared_ptr<InterfaceHandleTable> handles;
  std::shared_ptr<InterfaceOnlineTable> online;
  std::uint64_t flush_interval_secs = 3600;
  std::unique_ptr<EventSink> sink;
  Receiver<NodeOutput> outputs;
  Receiver<InterfaceSlot> registrations;
  Receiver<InterfaceId> reconnects;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> finished;

  RetryQueues retry_queues;
  std::set<InterfaceId> warned;
  std::map<InterfaceId, std::uint64_t> max_depth;
  std::map<InterfaceId, IfacConfig> ifac;
  bool outputs_closed = false, registrations_closed = false, reconnects_closed = false;
};

TimeMs node_now(NodeCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.node->now_ms();
}

void drain_retry_queues(RetryQueues& queues, InterfaceList& interfaces, TimeMs now_ms) {
  for (auto it = queues.begin(); it != queues.end();) {
    auto& [id, queue] = *it;
    InterfaceSlot* slot = interfaces.find(id);
    if (slot == nullptr) {
      it = queues.erase(it);
      continue;
    }
    bool discard = false;
    while (!queue.empty()) {
      if (now_ms < slot->send_delay(queue.front().size(), now_ms)) break;
      const SendOutcome outcome = slot->try_send(queue.front(), true, now_ms);
      if (outcome == SendOutcome::Sent) {
        queue.pop_front();
        continue;
      }
      discard = outcome == SendOutcome::Closed;
      break;
    }
    if (discard) queue.clear();
    ++it;
  }
}

std::optional<TimeMs> next_retry_deadline(RetryQueues& queues, InterfaceList& interfaces, TimeMs now_ms) {
  std::optional<TimeMs> best;
  for (auto& [id, queue] : queues) {
    if (queue.empty()) continue;
    InterfaceSlot* slot = interfaces.find(id);
    if (slot == nullptr) continue;
    const TimeMs t = slot->send_delay(queue.front().size(), now_ms);
    if (t <= now_ms) return std::nullopt;  // due now: the next wake-up takes it
    if (!best || t < *best) best = t;
  }
  return best;
}

std::uint64_t queued_outbound_count(const InterfaceList& interfaces) {
  std::uint64_t total = 0;
  for (const InterfaceSlot& slot : interfaces.slots)
    total += slot.outbound.capacity() - slot.outbound.free_places();
  return total;
}

void publish_flow_state(DriverState& st) {
  std::lock_guard lock(st.cell->mutex);
  Transport& transport = st.cell->node->transport();
  const TimeMs now = st.cell->node->now_ms();
  for (const InterfaceSlot& slot : st.interfaces.slots) {
    transport.interface_ready_at()[slot.id] = slot.send_delay(MTU, now);
    if (slot.airtime) {
      std::lock_guard credit(slot.airtime->mutex);
      transport.interface_announce_delay()[slot.id] =
          slot.airtime->bandwidth_hz == 0
              ? 0
              : lora_airtime_ms(slot.airtime->frame_length, slot.airtime->bandwidth_hz,
                                slot.airtime->spreading_factor, slot.airtime->coding_rate);
    }
  }
}

std::optional<Bytes> protect(const std::map<InterfaceId, IfacConfig>& ifac, InterfaceId id,
                             const Bytes& bytes) {
  auto it = ifac.find(id);
  if (it == ifac.end()) return bytes;
  auto protected_bytes = ifac_apply(it->second, bytes);
  if (!protected_bytes) {
    mesh_logger("mesh_core::transport")
        .warn("IFAC apply failed on iface {}: {}", id, protected_bytes.error().message());
    return std::nullopt;
  }
  return std::move(*protected_bytes);
}

void park(DriverState& st, InterfaceId id, Bytes bytes) {
  auto& queue = st.retry_queues[id];
  if (queue.size() >= RETRY_QUEUE_LIMIT) {
    queue.pop_front();
    driver_log().warn("Retry queue full for iface {}, dropping oldest packet", id);
  }
  const std::size_t before = queue.size();
  queue.push_back(std::move(bytes));
  if (before < RETRY_DEPTH_HIGH && queue.size() == RETRY_DEPTH_HIGH && !st.warned.contains(id)) {
    driver_log().warn("retry queue depth high, first-order backpressure may be mis-tuned iface={} depth={}",
                      id, RETRY_DEPTH_HIGH);
    st.warned.insert(id);
  }
  auto max = st.max_depth.find(id);
  if (max == st.max_depth.end() || queue.size() > max->second) {
    st.max_depth[id] = queue.size();
    driver_log().info("retry_queue max depth increased iface={} max_depth={}", id, queue.size());
  }
}

// `Driver::handle_event`: runs one output on the interfaces and hands its events to the host.
void handle_output(DriverState& st, NodeOutput output) {
  const TimeMs now = node_now(*st.cell);
  drain_retry_queues(st.retry_queues, st.interfaces, now);
  std::vector<std::pair<InterfaceId, bool>> failures;
  std::vector<std::pair<Bytes, InterfaceId>> retries;
  for (Action& action : output.actions) {
    if (auto* send = std::get_if<Action::SendOnInterface>(&action.kind)) {
      auto bytes = protect(st.ifac, send->interface, send->bytes);
      if (!bytes) continue;
      InterfaceSlot* slot = st.interfaces.find(send->interface);
      if (slot == nullptr) continue;
      const SendOutcome outcome = slot->try_send(*bytes, true, now);
      if (outcome == SendOutcome::Sent) continue;
      failures.emplace_back(send->interface, outcome == SendOutcome::Closed);
      if (outcome == SendOutcome::Full) retries.emplace_back(std::move(*bytes), send->interface);
      continue;
    }
    auto& broadcast = std::get<Action::Broadcast>(action.kind);
    for (InterfaceSlot& slot : st.interfaces.slots) {
      if (broadcast.exclude && *broadcast.exclude == slot.id) continue;
      auto bytes = protect(st.ifac, slot.id, broadcast.bytes);
      if (!bytes) continue;
      const SendOutcome outcome = slot.try_send(*bytes, false, now);
      if (outcome != SendOutcome::Sent) failures.emplace_back(slot.id, outcome == SendOutcome::Closed);
    }
  }
  for (const auto& [id, closed] : failures) {
    if (closed) {
      driver_log().warn("Interface {} disconnected during dispatch", id);
    } else {
      driver_log().trace("Interface {} buffer full", id);
    }
  }
  for (auto& [bytes, id] : retries) park(st, id, std::move(bytes));
  std::erase_if(st.warned, [&](InterfaceId id) {
    auto it = st.retry_queues.find(id);
    return it == st.retry_queues.end() || it->second.size() < RETRY_DEPTH_HIGH;
  });
  publish_flow_state(st);
  if (!st.sink) return;
  for (NodeEvent& event : output.events) {
    if (const auto* established = std::get_if<node_event::LinkEstablished>(&event)) {
      driver_log().debug("Link established: {}", format_id_hex(established->link_id));
    }
    st.sink->deliver(std::move(event));
  }
}

// Registration of an interface with the node and the shared tables (late or at start).
void register_interface(DriverState& st, InterfaceSlot slot) {
  driver_log().info("New connection: {} ({})", slot.name, slot.id);
  const InterfaceId id = slot.id;
  {
    std::lock_guard lock(st.cell->mutex);
    Transport& transport = st.cell->node->transport();
    transport.interface_names()[id] = slot.name;
    if (slot.mtu) transport.interface_hw_mtu()[id] = *slot.mtu;
    if (slot.local_client) transport.local_client_interfaces().insert(id);
    if (slot.ifac) transport.interface_access_codes().insert_or_assign(id, *slot.ifac);
  }
  if (slot.ifac) st.ifac.insert_or_assign(id, *slot.ifac);
  {
    std::lock_guard lock(st.handles->mutex);
    st.handles->entries[id] = slot.traffic;
  }
  {
    std::lock_guard lock(st.online->mutex);
    st.online->entries[id] = true;
  }
  std::weak_ptr<Waker> weak = st.waker;
  slot.inbound.set_on_push([weak] {
    if (auto w = weak.lock()) w->notify();
  });
  const bool local_client = slot.local_client;
  st.interfaces.push(std::move(slot));
  if (local_client) return;
  NodeOutput output;
  {
    std::lock_guard lock(st.cell->mutex);
    output = st.cell->node->interface_up(id);
  }
  handle_output(st, std::move(output));
}

void interface_closed(DriverState& st, InterfaceId id) {
  driver_log().warn("Interface {} ({}) disconnected", id, st.interfaces.name_of(id));
  NodeOutput output;
  {
    std::lock_guard lock(st.cell->mutex);
    output = st.cell->node->interface_down(id);
  }
  handle_output(st, std::move(output));
  st.retry_queues.erase(id);
  st.interfaces.remove(id);
  {
    std::lock_guard lock(st.handles->mutex);
    st.handles->entries.erase(id);
  }
  {
    std::lock_guard lock(st.online->mutex);
    st.online->entries.erase(id);
  }
}

void flush_storage(NodeCell& cell) {
  std::lock_guard lock(cell.mutex);
  if (auto* persistent = dynamic_cast<PersistentStorage*>(&cell.node->transport().storage()))
    persistent->flush();
}

Clock::time_point after_ms(TimeMs ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// g++ 12 at -O2 inlines one half of Asio's coroutine-frame allocator (aligned_alloc, then free via
// its recycling cache) and not the other, and reports the pair as mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_event_loop(std::shared_ptr<DriverState> state) {
  DriverState& st = *state;
  Clock::time_point core_timer = Clock::now();
  Clock::time_point flush_timer = Clock::now() + std::chrono::seconds(st.flush_interval_secs);
  bool last_shutdown = false;
  {
    std::lock_guard lock(st.cell->mutex);
    st.ifac = st.cell->node->transport().interface_access_codes();
  }
  std::minstd_rand rng(std::random_device{}());
  auto wake = [weak = std::weak_ptr<Waker>(st.waker)] {
    if (auto w = weak.lock()) w->notify();
  };
  st.outputs.set_on_push(wake);
  st.registrations.set_on_push(wake);
  st.reconnects.set_on_push(wake);

  for (;;) {
    const TimeMs now_ms = node_now(*st.cell);
    std::optional<Clock::time_point> retry_deadline;
    if (auto d = next_retry_deadline(st.retry_queues, st.interfaces, now_ms))
      retry_deadline = after_ms(*d - now_ms);

    bool handled = false;
    bool stop = false;
    const unsigned first = rng() % 8;
    for (unsigned k = 0; k < 8 && !handled; ++k) {
      switch ((first + k) % 8) {
        case 0:
          if (retry_deadline && Clock::now() >= *retry_deadline) {
            drain_retry_queues(st.retry_queues, st.interfaces, node_now(*st.cell));
            publish_flow_state(st);
            handled = true;
          }
          break;
        case 1: {
          const std::size_t n = st.interfaces.slots.size();
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t index = (st.interfaces.cursor + i) % n;
            InterfaceSlot& slot = st.interfaces.slots[index];
            Received<Bytes> frame = slot.inbound.try_recv();
            if (!frame.value && !frame.closed) continue;
            st.interfaces.cursor = (index + 1) % n;
            const InterfaceId id = slot.id;
            if (!frame.value) {
              interface_closed(st, id);
            } else {
              driver_log().debug("driver: received {} bytes from iface {} ({})", frame.value->size(), id,
                                 slot.name);
              NodeOutput output;
              TimeMs after = 0;
              {
                std::lock_guard lock(st.cell->mutex);
                output = st.cell->node->handle_packet(id, *frame.value);
                after = st.cell->node->now_ms();
              }
              driver_log().debug("driver: handle_packet produced {} actions, {} events",
                                 output.actions.size(), output.events.size());
              if (output.next_deadline) {
                const auto candidate =
                    after_ms(*output.next_deadline > after ? *output.next_deadline - after : 0);
                core_timer = std::min(core_timer, candidate);
              }
              handle_output(st, std::move(output));
            }
            handled = true;
            break;
          }
          break;
        }
        case 2:
          if (!st.outputs_closed) {
            Received<NodeOutput> output = st.outputs.try_recv();
            if (output.value) {
              handle_output(st, std::move(*output.value));
              handled = true;
            } else {
              st.outputs_closed = output.closed;
            }
          }
          break;
        case 3:
          if (Clock::now() >= core_timer) {
            NodeOutput output;
            TimeMs after = 0;
            {
              std::lock_guard lock(st.cell->mutex);
              output = st.cell->node->handle_timeout();
              after = st.cell->node->now_ms();
            }
            TimeMs delay = 1000;
            if (output.next_deadline) {
              delay =
                  *output.next_deadline > after ? std::min<TimeMs>(*output.next_deadline - after, 1000) : 1;
            }
            handle_output(st, std::move(output));
            core_timer = after_ms(delay);
            handled = true;
          }
          break;
        case 4:
          if (st.shutdown->load() != last_shutdown) {
            last_shutdown = st.shutdown->load();
            handled = true;
            stop = last_shutdown;
          }
          break;
        case 5:
          if (!st.registrations_closed) {
            Received<InterfaceSlot> slot = st.registrations.try_recv();
            if (slot.value) {
              register_interface(st, std::move(*slot.value));
              handled = true;
            } else {
              st.registrations_closed = slot.closed;
            }
          }
          break;
        case 6:
          if (!st.reconnects_closed) {
            Received<InterfaceId> id = st.reconnects.try_recv();
            if (id.value) {
              driver_log().info("Interface {} reconnected, re-announcing destinations", *id.value);
              NodeOutput output;
              {
                std::lock_guard lock(st.cell->mutex);
                if (auto it = st.ifac.find(*id.value); it != st.ifac.end()) {
                  st.cell->node->transport().interface_access_codes().insert_or_assign(*id.value, it->second);
                }
                output = st.cell->node->interface_up(*id.value);
              }
              handle_output(st, std::move(output));
              handled = true;
            } else {
              st.reconnects_closed = id.closed;
            }
          }
          break;
        case 7:
          if (Clock::now() >= flush_timer) {
            flush_storage(*st.cell);
            flush_timer = Clock::now() + std::chrono::seconds(st.flush_interval_secs);
            handled = true;
          }
          break;
      }
    }
    if (stop) break;
    if (handled) continue;
    if (st.waker->notified.exchange(false)) continue;
    Clock::time_point until = std::min(core_timer, flush_timer);
    if (retry_deadline) until = std::min(until, *retry_deadline);
    st.waker->timer->expires_at(until);
    asio::error_code ec;
    co_await st.waker->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    st.waker->notified.store(false);
  }

  driver_log().info("Node shutdown requested");
  for (Received<NodeOutput> output = st.outputs.try_recv(); output.value; output = st.outputs.try_recv()) {
    handle_output(st, std::move(*output.value));
  }
  if (queued_outbound_count(st.interfaces) != 0) {
    const auto bound = Clock::now() + SHUTDOWN_FLUSH_BOUND;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      const std::uint64_t queued = queued_outbound_count(st.interfaces);
      if (queued == 0) {
        pause.expires_after(std::chrono::milliseconds(25));
        co_await pause.async_wait(asio::use_awaitable);
        break;
      }
      if (Clock::now() >= bound) {
        driver_log().warn("shutdown flush bound ({} ms) reached with {} packet(s) still queued",
                          SHUTDOWN_FLUSH_BOUND.count(), queued);
        break;
      }
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  // No flush here: the store is written only by the periodic flush.
  st.finished->store(true);
  st.interfaces.slots.clear();
}
#pragma GCC diagnostic pop

}  // namespace

std::string socket_address_text(const std::string& ip, std::uint16_t port) {
  if (ip.find(':') != std::string::npos && (ip.empty() || ip.front() != '['))
    return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// ---- The handle --------------------------------------------------------------------------------------

struct MeshNode::Impl {
  std::shared_ptr<NodeCell> cell = std::make_shared<NodeCell>();
  MeshNodeOptions options;
  Clock::time_point created_at = Clock::now();
  std::unique_ptr<EventSink> sink;
  std::unique_ptr<NodeEventReceiver> receiver;
  Sender<NodeOutput> output_sender;
  std::shared_ptr<InterfaceHandleTable> handles = std::make_shared<InterfaceHandleTable>();
  std::shared_ptr<InterfaceOnlineTable> online = std::make_shared<InterfaceOnlineTable>();
  std::shared_ptr<std::atomic<std::uint64_t>> id_counter;
  Sender<InterfaceSlot> registration;
  Sender<InterfaceId> reconnect;
  std::unique_ptr<asio::io_context> io;
  std::thread worker;
  std::optional<fork_pause::Pool> fork_pause;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> finished;
  // What serves the shared instance; taken out (under the lock) by the first stop.
  std::mutex sharing_mutex;
  std::shared_ptr<RpcServer> rpc;
  std::function<void()> stop_local_server;
  LoraNodeChannelSpawner lora_node_channel;
  bool running = false;
};

MeshNode::MeshNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MeshNode> MeshNode::create(std::unique_ptr<Node> node, MeshNodeOptions options) {
  auto impl = std::make_unique<Impl>();
  if (options.event_channels) {
    EventChannels channels =
        make_event_channels(options.control_channel_capacity, options.data_channel_capacity);
    impl->sink = std::move(channels.sink);
    impl->receiver = std::move(channels.receiver);
  }
  // Until the node runs, outputs have nowhere to go.
  auto [placeholder, closed] = make_channel<NodeOutput>(1);
  closed.close();
  impl->output_sender = std::move(placeholder);
  impl->cell->node = std::move(node);
  impl->options = std::move(options);
  return std::unique_ptr<MeshNode>(new MeshNode(std::move(impl)));
}

MeshNode::~MeshNode() {
  Impl& im = *impl_;
  if (im.shutdown) {
    im.shutdown->store(true);
    if (im.waker) im.waker->notify();
  }
  if (im.finished) {
    const auto bound = Clock::now() + DROP_WAIT_BOUND;
    while (!im.finished->load() && Clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<RpcServer> rpc;
  std::function<void()> stop_local;
  {
    std::lock_guard lock(im.sharing_mutex);
    rpc = std::move(im.rpc);
    stop_local = std::move(im.stop_local_server);
  }
  // The local server would notice the loop's end only on its next poll; a node started right
  // after this one must find the instance's name free.
  if (stop_local) stop_local();
  if (rpc) rpc->stop();
  im.fork_pause.reset();
  if (im.io) im.io->stop();
  if (im.worker.joinable()) im.worker.join();
  rpc.reset();
  if (im.waker) im.waker->close();
  im.waker.reset();
  im.io.reset();
}

bool MeshNode::is_running() const { return impl_->running; }

void MeshNode::stop_sharing() {
  Impl& im = *impl_;
  std::shared_ptr<RpcServer> rpc;
  std::function<void()> stop_local;
  {
    std::lock_guard lock(im.sharing_mutex);
    rpc = std::move(im.rpc);
    stop_local = std::move(im.stop_local_server);
  }
  if (!rpc && !stop_local) return;
  if (stop_local) stop_local();
  if (rpc) {
    rpc->stop();
    // The close is posted to the node's runtime; wait for it so the name is free on return.
    if (im.io && !im.io->get_executor().running_in_this_thread()) {
      auto done = std::make_shared<std::promise<void>>();
      auto closed = done->get_future();
      asio::post(*im.io, [done] { done->set_value(); });
      (void)closed.wait_for(SHARING_STOP_WAIT_BOUND);
    }
  }
  driver_log().info("Stopped serving shared instance '{}'", im.options.share_instance.value_or(""));
}
NodeEventReceiver* MeshNode::events() { return impl_->receiver.get(); }
const std::shared_ptr<NodeCell>& MeshNode::cell() const { return impl_->cell; }
const std::shared_ptr<InterfaceHandleTable>& MeshNode::interface_handles() const { return impl_->handles; }
const std::shared_ptr<InterfaceOnlineTable>& MeshNode::interface_online() const { return impl_->online; }

std::expected<void, StackError> MeshNode::start(const InterfaceSpawners& spawners) {
  Impl& im = *impl_;
  if (im.running) return std::unexpected(StackError::config("node already running"));
  const MeshNodeOptions& options = im.options;
  if (options.share_instance && options.connect_to_shared_instance) {
    return std::unexpected(StackError::config("cannot both share_instance and connect_to_shared_instance"));
  }
  im.io = std::make_unique<asio::io_context>(1);
  im.id_counter = std::make_shared<std::atomic<std::uint64_t>>(options.interfaces.size());
  auto [registration_tx, registration_rx] = make_channel<InterfaceSlot>(REGISTRATION_CAPACITY);
  auto [reconnect_tx, reconnect_rx] = make_channel<InterfaceId>(RECONNECT_CAPACITY);
  im.registration = registration_tx;
  im.reconnect = reconnect_tx;
  StartContext context{im.id_counter, std::move(registration_tx), std::move(reconnect_tx), im.io.get(), {}};
  im.lora_node_channel = spawners.lora_node_channel;

  std::vector<InterfaceSlot> built;
  if (options.connect_to_shared_instance) {
    driver_log().info("Shared instance client mode — skipping config interfaces");
  } else {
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
        continue;
      }
      auto spawner = spawners.by_type.find(config.type);
      if (spawner == spawners.by_type.end()) {
        return std::unexpected(StackError::config(config.type + " is not available in this build"));
      }
      auto slot = spawner->second(config, i, name, context);
      MORVA_TRY(slot);
      if (*slot) built.push_back(std::move(**slot));
    }
  }
  if (options.connect_to_shared_instance) {
    if (!spawners.local_client)
      return std::unexpected(StackError::config("local client interface not available"));
    auto slot = spawners.local_client(im.id_counter->fetch_add(1), *options.connect_to_shared_instance);
    MORVA_TRY(slot);
    driver_log().info("Connected to shared instance '{}'", *options.connect_to_shared_instance);
    built.push_back(std::move(*slot));
  }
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
      std::lock_guard lock(im.cell->mutex);
      auto secret = im.cell->node->identity().private_key_bytes();
      if (secret) {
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
        if (slot.id == i) slot.ifac = code;
      }
    }
  }

  auto [output_tx, output_rx] = make_channel<NodeOutput>(OUTPUT_CHANNEL_CAPACITY);
  im.output_sender = std::move(output_tx);
  im.shutdown = std::make_shared<std::atomic<bool>>(false);
  im.finished = std::make_shared<std::atomic<bool>>(false);
  im.waker = std::make_shared<Waker>(*im.io);

  auto state = std::make_shared<DriverState>();
  state->cell = im.cell;
  state->handles = im.handles;
  state->online = im.online;
  state->flush_interval_secs = options.flush_interval_secs;
  state->sink = std::move(im.sink);
  state->outputs = std::move(output_rx);
  state->registrations = std::move(registration_rx);
  state->reconnects = std::move(reconnect_rx);
  state->shutdown = im.shutdown;
  state->waker = im.waker;
  state->finished = im.finished;
  for (InterfaceSlot& slot : built) register_interface(*state, std::move(slot));

  asio::co_spawn(*im.io, run_event_loop(std::move(state)), asio::detached);
  im.worker = std::thread([io = im.io.get()] {
    pthread_setname_np(pthread_self(), "mesh-node");
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  im.fork_pause.emplace(1,
                        [io = im.io.get()](std::function<void()> task) { asio::post(*io, std::move(task)); });
  im.running = true;
  return {};
}

std::expected<void, StackError> MeshNode::attach_interface(InterfaceSlot slot) {
  if (!impl_->running) return std::unexpected(StackError::not_running());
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
  Sender<InterfaceId> reconnect = im.reconnect;
  const InterfaceId id = im.id_counter->fetch_add(1);
  auto detach = std::make_shared<DetachSignal>();
  auto slot = im.lora_node_channel(spec, id, fmt::format("lora_node_channel_{}", id), std::move(reconnect),
                                   detach, *im.io);
  if (!slot) {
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

void DetachSignal::fire() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter();
}

bool DetachSignal::is_fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void DetachSignal::on_fire(std::function<void()> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      waiter_ = std::move(waiter);
      return;
    }
  }
  if (waiter) waiter();
}

LoraDetachHandle& LoraDetachHandle::operator=(LoraDetachHandle&& other) noexcept {
  if (this != &other) {
    if (signal_) signal_->fire();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

LoraDetachHandle::~LoraDetachHandle() {
  if (signal_) signal_->fire();
}

std::expected<InterfaceId, StackError> MeshNode::next_interface_id() {
  if (!impl_->id_counter) return std::unexpected(StackError::not_running());
  return impl_->id_counter->fetch_add(1);
}

std::expected<void, StackError> MeshNode::submit(NodeOutput output) {
  if (!impl_->output_sender.send_blocking(std::move(output)))
    return std::unexpected(StackError::not_running());
  return {};
}

// ---- Operations --------------------------------------------------------------------------------------

std::expected<void, StackError> MeshNode::announce(const DestinationHash& destination, ByteView app_data) {
  std::expected<NodeOutput, AnnounceError> output =
      with_node([&](Node& n) { return n.announce(destination, app_data); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Announce, output.error().message()));
  return submit(std::move(*output));
}

std::expected<LinkId, StackError> MeshNode::open_link(const DestinationHash& destination,
                                                      std::span<const std::uint8_t, 64> public_keys) {
  Node::OpenedLink opened = with_node([&](Node& n) { return n.open_link(destination, public_keys); });
  MORVA_TRY(submit(std::move(opened.output)));
  return opened.link_id;
}

std::expected<void, StackError> MeshNode::close_link(const LinkId& link_id) {
  return submit(with_node([&](Node& n) { return n.close_link(link_id); }));
}

std::expected<void, StackError> MeshNode::prove_resource(const LinkId& link_id, const Hash32& resource_hash) {
  return submit(with_node([&](Node& n) { return n.prove_resource(link_id, resource_hash); }));
}

std::expected<void, StackError> MeshNode::refuse_resource(const LinkId& link_id,
                                                          const Hash32& resource_hash) {
  return submit(with_node([&](Node& n) { return n.refuse_resource(link_id, resource_hash); }));
}

std::expected<void, StackError> MeshNode::identify_link(const LinkId& link_id, const MeshIdentity& identity) {
  auto output = with_node([&](Node& n) { return n.identify(link_id, identity); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Link, output.error().message()));
  return submit(std::move(*output));
}

std::expected<void, StackError> MeshNode::request_path(const DestinationHash& destination) {
  return submit(with_node([&](Node& n) { return n.request_path(destination); }));
}

std::expected<void, StackError> MeshNode::send_link_data(const LinkId& link_id, ByteView data) {
  auto output = with_node([&](Node& n) { return n.send_link_data(link_id, data); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Send, output.error().message()));
  return submit(std::move(*output));
}

std::expected<Hash16, StackError> MeshNode::send_request(const LinkId& link_id, std::string_view path,
                                                         std::optional<ByteView> data,
                                                         std::optional<std::uint64_t> timeout_ms) {
  auto sent = with_node([&](Node& n) { return n.send_request(link_id, path, data, timeout_ms); });
  if (!sent) return std::unexpected(StackError(StackError::Kind::Request, sent.error().message()));
  MORVA_TRY(submit(std::move(sent->second)));
  return sent->first;
}

std::expected<void, StackError> MeshNode::send_response(const LinkId& link_id, const Hash16& request_id,
                                                        std::optional<ByteView> data) {
  auto output = with_node([&](Node& n) { return n.send_response(link_id, request_id, data); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Request, output.error().message()));
  return submit(std::move(*output));
}

std::expected<Hash32, StackError> MeshNode::send_resource(const LinkId& link_id, ByteView data,
                                                          const ResourceSendOptions& options) {
  // Compressed before the node is locked: the driver goes on handling packets meanwhile.
  auto body = make_resource_body(data, options);
  if (!body) return std::unexpected(StackError(StackError::Kind::Resource, body.error().message()));
  return send_resource(link_id, *body);
}

std::expected<Hash32, StackError> MeshNode::send_resource(const LinkId& link_id, const ResourceBody& body) {
  auto sent = with_node([&](Node& n) { return n.send_resource(link_id, body); });
  if (!sent) return std::unexpected(StackError(StackError::Kind::Resource, sent.error().message()));
  MORVA_TRY(submit(std::move(sent->second)));
  return sent->first;
}

// ---- Accessors -------------------------------------------------------------------------------------

std::uint64_t drop_paths_via_impl(Transport& transport, const Hash16& via) {
  std::vector<DestinationHash> matching;
  for (const auto& [hash, entry] : transport.storage().path_entries()) {
    if (entry.next_hop && *entry.next_hop == via) matching.push_back(hash);
  }
  for (const DestinationHash& hash : matching) (void)transport.storage().remove_path(hash);
  return matching.size();
}

bool MeshNode::drop_path(const DestinationHash& destination) {
  return with_node([&](Node& n) { return n.transport().storage().remove_path(destination).has_value(); });
}

std::uint64_t MeshNode::drop_paths_via(const Hash16& via) {
  return with_node([&](Node& n) { return drop_paths_via_impl(n.transport(), via); });
}

std::optional<PathEntry> MeshNode::path_to(const DestinationHash& destination) {
  return with_node([&](Node& n) -> std::optional<PathEntry> {
    const PathEntry* entry = n.transport().storage().get_path(destination);
    if (entry == nullptr) return std::nullopt;
    return *entry;
  });
}

std::vector<std::pair<DestinationHash, PathEntry>> MeshNode::path_table() {
  return with_node([](Node& n) {
    auto entries = n.transport().storage().path_entries();
    for (auto& [hash, entry] : entries) entry.random_hashes.clear();
    return entries;
  });
}

std::vector<std::pair<DestinationHash, RateEntry>> MeshNode::rate_table() {
  return with_node([](Node& n) {
    std::vector<std::pair<DestinationHash, RateEntry>> out;
    auto& storage = n.transport().storage();
    if (const MemoryStorage* memory = memory_tables(storage)) out = memory->rate_table_entries();
    return out;
  });
}

Hash16 MeshNode::transport_identity_hash() {
  return with_node([](Node& n) { return n.identity().identity_hash(); });
}

std::uint64_t MeshNode::transport_uptime_ms() {
  return with_node([](Node& n) { return n.now_ms(); });
}

bool MeshNode::has_link(const LinkId& link_id) {
  return with_node([&](Node& n) { return n.find_link(link_id) != nullptr; });
}

std::optional<std::size_t> MeshNode::link_mdu(const LinkId& link_id) {
  return with_node([&](Node& n) -> std::optional<std::size_t> {
    const NodeLink* link = n.find_link(link_id);
    if (link == nullptr) return std::nullopt;
    const std::uint32_t mtu = link->link.mtu;
    const std::uint32_t base = mtu < 68 ? 0 : mtu - 68;
    // A link below MTU 84 has no room for one encrypted block: its MDU is 0, not a wrapped value.
    const std::uint32_t rounded = base / 16 * 16;
    return rounded == 0 ? 0 : rounded - 1;
  });
}

std::optional<MeshIdentity> MeshNode::link_remote_identity(const LinkId& link_id) {
  return with_node([&](Node& n) -> std::optional<MeshIdentity> {
    const NodeLink* link = n.find_link(link_id);
    if (link == nullptr) return std::nullopt;
    return link->link.remote_identity;
  });
}

std::expected<void, StackError> MeshNode::set_resource_strategy(const LinkId& link_id,
                                                                ResourceStrategy strategy) {
  const bool found = with_node([&](Node& n) {
    NodeLink* link = n.link_exact(link_id);
    if (link == nullptr) return false;
    link->link.resource_strategy = static_cast<std::uint8_t>(strategy);
    return true;
  });
  if (!found) {
    return std::unexpected(
        StackError(StackError::Kind::Resource, ResourceError(ResourceError::Kind::InvalidRequest).message()));
  }
  return {};
}

void MeshNode::register_destination(Destination destination) {
  const DestinationHash hash = destination.destination_hash;
  with_node([&](Node& n) {
    n.register_destination(std::move(destination));
    Destination* registered = n.destination(hash);
    if (registered == nullptr || !registered->ratchets_enabled) return;
    // Ratchet keys persisted by an earlier run keep decrypting what peers still send to them.
    const MemoryStorage* tables = memory_tables(n.transport().storage());
    std::optional<Bytes> persisted = tables == nullptr ? std::nullopt : tables->ratchet_keys(hash);
    if (!persisted) return;
    if (auto loaded = registered->load_ratchets(*persisted); !loaded) {
      driver_log().warn("Failed to load persisted ratchet keys for <{}>: {}", hex_of_hash(hash.bytes),
                        loaded.error().message());
    }
    registered->last_ratchet_rotation_ms = 0;
  });
}

void MeshNode::register_request_handler(RequestHandler handler) {
  with_node([&](Node& n) { n.register_request_handler(std::move(handler)); });
}

// ---- Traffic counter ---------------------------------------------------------------------------------

void spawn_traffic_counter_thread(std::shared_ptr<InterfaceHandleTable> table) {
  std::weak_ptr<InterfaceHandleTable> weak = table;
  table.reset();
  try {
    std::thread([weak] {
      pthread_setname_np(pthread_self(), "mesh-traffic-counter");
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const fork_pause::Active active;
        auto strong = weak.lock();
        if (!strong) return;
        std::lock_guard lock(strong->mutex);
        for (auto& [id, traffic] : strong->entries) traffic->sample();
      }
    }).detach();
  } catch (const std::system_error& e) {
    driver_log().warn("traffic-counter thread not spawned: {}", e.what());
  }
}

}  // namespace morva::mesh
