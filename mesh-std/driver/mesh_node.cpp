// The mesh host driver's handle: `MeshNode` construction and teardown, stopping the shared
// instance, the operations (each one core call under the node's lock, its output submitted to the
// loop), the accessors and the traffic counter.
// Not here: the start (mesh_node_start.cpp), the event loop (mesh_node_loop.cpp), the core
// (mesh-core/node), the interfaces' I/O, the RPC protocol (rpc/).
#include "mesh-std/driver/mesh_node.hpp"

#include "base/fork_pause.hpp"
#include "base/try.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/resource.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-std/driver/driver_log.hpp"
#include "mesh-std/driver/mesh_node_state.hpp"
#include "mesh-std/rpc/server.hpp"
#include "mesh-std/storage/file_storage.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <future>
#include <pthread.h>

namespace morva::mesh {

namespace {

// Gives host threads a handle on a node that an event loop runs on a thread of its own. An
// operation calls the core under the node's lock, takes the resulting output out of the lock and
// passes it to the loop through a channel; accessors copy their answer out under the same lock.
// Teardown goes from the loop to the shared instance's servers and then to the runtime, with
// bounded waits for the loop and the posted work. Before the node runs, the output channel is a
// closed one, so operations report that it is not running.
constexpr auto DROP_WAIT_BOUND = std::chrono::milliseconds(400);
// How long stopping the sharing waits for the node's runtime to close the RPC socket.
constexpr auto SHARING_STOP_WAIT_BOUND = std::chrono::seconds(2);
// The loop's end wakes every interface task (`wake_interface_tasks`): a timer this far ahead on
// the node's one thread runs after each has seen it and closed its socket.
constexpr auto INTERFACES_SEE_THE_END = std::chrono::milliseconds(150);

}  // namespace

std::string socket_address_text(const std::string& ip, std::uint16_t port) {
  // An IPv6 address has colons of its own, so it gets brackets to set the port apart; text that
  // already opens with a bracket is left as it is, and localhost with port 80 gives localhost:80.
  if (ip.find(':') != std::string::npos && (ip.empty() || ip.front() != '['))
    return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// ---- The handle --------------------------------------------------------------------------------------

MeshNode::MeshNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MeshNode> MeshNode::create(std::unique_ptr<Node> node, MeshNodeOptions options) {
  auto impl = std::make_unique<Impl>();
  // Without event channels the sink and receiver stay null, and events() returns null.
  if (options.event_channels) {
    EventChannels channels =
        make_event_channels(options.control_channel_capacity, options.data_channel_capacity);
    impl->sink = std::move(channels.sink);
    impl->receiver = std::move(channels.receiver);
  }
  // Until the node runs, outputs have nowhere to go.
  auto [placeholder, closed] = make_channel<SubmittedOutput>(1);
  // Closing the receiving end makes submit see a closed channel and return not_running instead of
  // queueing output that nobody reads.
  closed.close();
  impl->output_sender = std::move(placeholder);
  // Must be read before the node is moved on the next line. Spare keys are drawn from the
  // operating system's random source, so they are kept for nodes that draw from it themselves;
  // another node goes on using its own source.
  impl->spare_link_keys_allowed = node->draws_from_operating_system();
  impl->cell->node = std::move(node);
  // Moved last, as the channel capacities above are read from it.
  impl->options = std::move(options);
  return std::unique_ptr<MeshNode>(new MeshNode(std::move(impl)));
}

MeshNode::~MeshNode() {
  Impl& im = *impl_;
  if (im.shutdown) {
    // The flag is set before the waker is notified, so the loop finds it set when it wakes.
    im.shutdown->store(true);
    if (im.waker) im.waker->notify();
  }
  if (im.finished) {
    // The wait is bounded at 400 ms: a loop that hangs, or that was already stopped, does not hold
    // up the destructor beyond that.
    const auto bound = Clock::now() + DROP_WAIT_BOUND;
    while (!im.finished->load() && Clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<RpcServer> rpc;
  std::function<void()> stop_local;
  {
    std::lock_guard lock(im.sharing_mutex);
    // Both are taken out under the mutex and run outside it, so a slow stop does not block another
    // thread that needs the mutex; a concurrent stop_sharing then finds no server left to stop.
    rpc = std::move(im.rpc);
    stop_local = std::move(im.stop_local_server);
  }
  // The local server would notice the loop's end only on its next poll; a node started right
  // after this one must find the instance's name free.
  if (stop_local) stop_local();
  if (rpc) rpc->stop();
  im.fork_pause.reset();
  // The runtime is stopped before the join, because a worker still running it would not return.
  if (im.io) im.io->stop();
  if (im.worker.joinable()) im.worker.join();
  // The server and the waker are let go before the io_context: asio objects must not outlive the
  // context they belong to.
  rpc.reset();
  if (im.waker) im.waker->close();
  im.waker.reset();
  im.io.reset();
}

bool MeshNode::is_running() const { return impl_->running; }

void MeshNode::stop() {
  Impl& im = *impl_;
  // The exchange stands last, so a node that was not started leaves here without its flag being
  // set. Of several callers the first one does the work; the others return at once, even while it
  // is still waiting. The worker thread is left for the destructor to join.
  if (!im.shutdown || !im.finished || !im.io || im.shutdown->exchange(true)) return;
  if (im.waker) im.waker->notify();
  const auto bound = Clock::now() + DROP_WAIT_BOUND;
  while (!im.finished->load() && Clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_sharing();
  // On the runtime's own thread the wait below would block the very thread that has to run the
  // timer.
  if (im.io->get_executor().running_in_this_thread()) return;
  // The promise is shared with the handler because the wait may give up after 2150 ms and the
  // handler may still run later.
  auto seen = std::make_shared<std::promise<void>>();
  auto done = seen->get_future();
  auto timer = std::make_shared<asio::steady_timer>(*im.io, INTERFACES_SEE_THE_END);
  // The handler holds the timer as well: destroying the timer on return would cancel the wait
  // early.
  timer->async_wait([seen, timer](const asio::error_code&) { seen->set_value(); });
  (void)done.wait_for(INTERFACES_SEE_THE_END + SHARING_STOP_WAIT_BOUND);
}

void MeshNode::stop_sharing() {
  Impl& im = *impl_;
  std::shared_ptr<RpcServer> rpc;
  std::function<void()> stop_local;
  {
    std::lock_guard lock(im.sharing_mutex);
    rpc = std::move(im.rpc);
    stop_local = std::move(im.stop_local_server);
  }
  // A second call, or a node that shares nothing, ends here without a wait or a log line.
  if (!rpc && !stop_local) return;
  if (stop_local) stop_local();
  if (rpc) {
    rpc->stop();
    // The close is posted to the node's runtime; wait for it so the name is free on return.
    if (im.io && !im.io->get_executor().running_in_this_thread()) {
      auto done = std::make_shared<std::promise<void>>();
      auto closed = done->get_future();
      // This marker is queued behind the close that stop() posted. With one thread running the
      // queue in order, the close has been carried out once the marker runs.
      asio::post(*im.io, [done] { done->set_value(); });
      (void)closed.wait_for(SHARING_STOP_WAIT_BOUND);
    }
  }
  driver_log().info("Stopped serving shared instance '{}'", im.options.share_instance.value_or(""));
}
// The handle keeps ownership: the pointer is valid as long as the MeshNode is.
NodeEventReceiver* MeshNode::events() { return impl_->receiver.get(); }
void MeshNode::set_event_tap(EventTap tap) {
  std::lock_guard lock(impl_->tap->mutex);
  impl_->tap->tap = std::move(tap);
}
const std::shared_ptr<NodeCell>& MeshNode::cell() const { return impl_->cell; }
const std::shared_ptr<InterfaceHandleTable>& MeshNode::interface_handles() const { return impl_->handles; }
const std::shared_ptr<InterfaceOnlineTable>& MeshNode::interface_online() const { return impl_->online; }

// Works once: later calls return at the flag. The waiter is moved out and called after the mutex
// is released, so it may itself ask is_fired() without locking up.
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

// If the signal has fired already, the waiter runs at once on the calling thread, so a late
// registration is not lost. There is room for one waiter: a second one registered before the
// signal fires replaces the first.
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
  // Overwriting a handle detaches what it held, just as destroying it does. Without this check,
  // assigning a handle to itself would fire its own signal.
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
  // The counter is absent until the node has been started. The atomic increment gives concurrent
  // callers different ids.
  if (!impl_->id_counter) return std::unexpected(StackError::not_running());
  return impl_->id_counter->fetch_add(1);
}

std::expected<void, StackError> MeshNode::submit(NodeOutput output, std::shared_ptr<void> handled) {
  // Nothing to send, tell or hand back (a step queued on a link still pending): the loop is not
  // woken for it.
  if (!handled && output.actions.empty() && output.events.empty()) {
    // Even with nothing to send, a stopped node is reported, so callers get the same answer as for
    // a real output.
    if (impl_->output_sender.is_closed()) return std::unexpected(StackError::not_running());
    return {};
  }
  // The output and its `handled` token travel together: if the submission is dropped unsent, the
  // token is released with it.
  SubmittedOutput submitted{std::move(output), std::move(handled)};
  // The loop is the channel's only reader: on its own thread (an event tap's call, an interface
  // task's) a wait for room would be a wait on itself.
  const bool sent = impl_->io && impl_->io->get_executor().running_in_this_thread()
                        ? impl_->output_sender.send_now(std::move(submitted)) == SendResult::Sent
                        : impl_->output_sender.send_blocking(std::move(submitted));
  // Whatever result is not a successful send reaches the caller as not running.
  if (!sent) return std::unexpected(StackError::not_running());
  return {};
}

// ---- Operations --------------------------------------------------------------------------------------

std::expected<void, StackError> MeshNode::announce(const DestinationHash& destination, ByteView app_data) {
  // The output leaves with_node before it is submitted. Submitting can wait for room in the
  // channel, and waiting under the node's lock could hold up the loop that has to make that room.
  std::expected<NodeOutput, AnnounceError> output =
      with_node([&](Node& n) { return n.announce(destination, app_data); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Announce, output.error().message()));
  return submit(std::move(*output));
}

std::expected<LinkId, StackError> MeshNode::open_link(const DestinationHash& destination,
                                                      std::span<const std::uint8_t, 64> public_keys,
                                                      std::function<void()> on_sent) {
  // Runs as its last holder lets go: the loop, once the request is on the interfaces, or whoever
  // drops the output unhandled.
  struct Tell {
    explicit Tell(std::function<void()> h) : hook(std::move(h)) {}
    // A copy would run the hook a second time when it is destroyed.
    Tell(const Tell&) = delete;
    Tell& operator=(const Tell&) = delete;
    ~Tell() { hook(); }
    std::function<void()> hook;
  };
  std::shared_ptr<void> handled;
  // Made only when there is a hook, so the destructor does not call an empty function; without it,
  // an empty output can still skip waking the loop.
  if (on_sent) handled = std::make_shared<Tell>(std::move(on_sent));
  std::optional<LinkKeys> keys;
  if (impl_->spare_link_keys_allowed) {
    std::scoped_lock lock(impl_->spare_link_keys_mutex);
    if (!impl_->spare_link_keys.empty()) {
      // The pair is moved out and removed under one lock, so two links opened at the same time
      // cannot get the same keys. With no spare left, the core is called without keys.
      keys = std::move(impl_->spare_link_keys.back());
      impl_->spare_link_keys.pop_back();
    }
  }
  Node::OpenedLink opened =
      with_node([&](Node& n) { return n.open_link(destination, public_keys, std::move(keys)); });
  // If this fails, the caller gets the error although the core has already opened the link, and
  // the hook still runs as the token is dropped. A call of on_sent is therefore no proof that the
  // request went out.
  MORVA_TRY(submit(std::move(opened.output), std::move(handled)));
  return opened.link_id;
}

void MeshNode::prepare_link_keys() {
  Impl& im = *impl_;
  if (!im.spare_link_keys_allowed) return;
  {
    std::scoped_lock lock(im.spare_link_keys_mutex);
    if (im.spare_link_keys.size() >= Impl::SPARE_LINK_KEYS) return;
  }
  // The keys are drawn with the mutex free, so open_link does not have to wait for the drawing.
  OsRandomSource random;
  LinkKeys keys = LinkKeys::draw(random);
  std::scoped_lock lock(im.spare_link_keys_mutex);
  // Checked again because another thread may have filled the stock meanwhile: with one place left
  // and two threads drawing, the first adds its keys and the second discards its own.
  if (im.spare_link_keys.size() < Impl::SPARE_LINK_KEYS) im.spare_link_keys.push_back(std::move(keys));
}

std::expected<void, StackError> MeshNode::close_link(const LinkId& link_id) {
  // The core call has no error result here, so an error from this method comes from submit. The
  // same holds for the other operations that pass with_node's result straight on.
  return submit(with_node([&](Node& n) { return n.close_link(link_id); }));
}

std::expected<void, StackError> MeshNode::give_up_link(const LinkId& link_id) {
  return submit(with_node([&](Node& n) { return n.give_up_link(link_id); }));
}

std::expected<void, StackError> MeshNode::prove_resource(const LinkId& link_id, const Hash32& resource_hash) {
  return submit(with_node([&](Node& n) { return n.prove_resource(link_id, resource_hash); }));
}

std::expected<void, StackError> MeshNode::refuse_resource(const LinkId& link_id, const Hash32& resource_hash,
                                                          std::string_view reason) {
  return submit(with_node([&](Node& n) { return n.refuse_resource(link_id, resource_hash, reason); }));
}

std::expected<void, StackError> MeshNode::answer_advertisement(const LinkId& link_id,
                                                               const Hash32& resource_hash, bool take,
                                                               std::string_view reason) {
  return submit(
      with_node([&](Node& n) { return n.answer_advertisement(link_id, resource_hash, take, reason); }));
}

std::expected<void, StackError> MeshNode::identify_link(const LinkId& link_id, const MeshIdentity& identity) {
  auto output = with_node([&](Node& n) { return n.identify(link_id, identity); });
  // Core errors are turned into a StackError that keeps their message; the kind tells the host
  // which sort of operation failed.
  if (!output) return std::unexpected(StackError(StackError::Kind::Link, output.error().message()));
  return submit(std::move(*output));
}

std::expected<void, StackError> MeshNode::send_when_established(const LinkId& link_id, EstablishedSend send) {
  // The send is moved into the core call, so it cannot be reused from here if that call fails.
  auto output = with_node([&](Node& n) { return n.send_when_established(link_id, std::move(send)); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Link, output.error().message()));
  return submit(std::move(*output));
}

std::expected<void, StackError> MeshNode::identify_when_established(const LinkId& link_id,
                                                                    const MeshIdentity& identity) {
  auto output = with_node([&](Node& n) { return n.identify_when_established(link_id, identity); });
  if (!output) return std::unexpected(StackError(StackError::Kind::Link, output.error().message()));
  return submit(std::move(*output));
}

std::optional<EstablishedSendOutcome> MeshNode::take_established_send(const LinkId& link_id) {
  // Nothing is submitted, because the core call yields an outcome and not an output for the
  // interfaces.
  return with_node([&](Node& n) { return n.take_established_send(link_id); });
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
  // The loop may act on the output before this method returns, so an event about the request can
  // reach the host before the caller has the id.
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
  // The other overload takes a finished body, so a caller that sends the same data over several
  // links can prepare it once and pass it each time.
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
  // Matches are collected first and removed afterwards, so the table does not change while it is
  // walked. Entries without a next hop do not match. The caller must hold the node's lock, as
  // drop_paths_via does.
  std::vector<DestinationHash> matching;
  for (const auto& [hash, entry] : transport.storage().path_entries()) {
    if (entry.next_hop && *entry.next_hop == via) matching.push_back(hash);
  }
  for (const DestinationHash& hash : matching) (void)transport.storage().remove_path(hash);
  return matching.size();
}

bool MeshNode::drop_path(const DestinationHash& destination) {
  // The result is true when an entry was there to remove.
  return with_node([&](Node& n) { return n.transport().storage().remove_path(destination).has_value(); });
}

std::uint64_t MeshNode::drop_paths_via(const Hash16& via) {
  return with_node([&](Node& n) { return drop_paths_via_impl(n.transport(), via); });
}

std::optional<PathEntry> MeshNode::path_to(const DestinationHash& destination) {
  return with_node([&](Node& n) -> std::optional<PathEntry> {
    const PathEntry* entry = n.transport().storage().get_path(destination);
    if (entry == nullptr) return std::nullopt;
    // Returns a copy, because the pointer leads into the storage and may be invalid once the lock
    // is released.
    return *entry;
  });
}

std::vector<std::pair<DestinationHash, PathEntry>> MeshNode::path_table() {
  return with_node([](Node& n) {
    auto entries = n.transport().storage().path_entries();
    // Cleared in the local copy; the node's own table keeps its hashes.
    for (auto& [hash, entry] : entries) entry.random_hashes.clear();
    return entries;
  });
}

std::vector<std::pair<DestinationHash, RateEntry>> MeshNode::rate_table() {
  return with_node([](Node& n) {
    std::vector<std::pair<DestinationHash, RateEntry>> out;
    auto& storage = n.transport().storage();
    // Storage without such tables gives an empty list, which looks the same as a table with no
    // entries.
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

std::uint64_t MeshNode::assemblies_started() const {
  return impl_->assembler ? impl_->assembler->started() : 0;
}

bool MeshNode::has_link(const LinkId& link_id) {
  // The answer holds for the moment of the call: the link may be gone by the time the caller uses
  // it.
  return with_node([&](Node& n) { return n.find_link(link_id) != nullptr; });
}

std::optional<std::size_t> MeshNode::link_mdu(const LinkId& link_id) {
  return with_node([&](Node& n) -> std::optional<std::size_t> {
    const NodeLink* link = n.find_link(link_id);
    if (link == nullptr) return std::nullopt;
    return resource_link_mdu(link->link.mtu);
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
    NodeLink* link = n.find_link(link_id);
    if (link == nullptr) return false;
    // Takes effect in the link's state at once and yields no output, so the loop is not involved.
    link->link.resource_strategy = static_cast<std::uint8_t>(strategy);
    return true;
  });
  if (!found) {
    return std::unexpected(
        StackError(StackError::Kind::Resource, ResourceError(ResourceError::Kind::InvalidRequest).message()));
  }
  return {};
}

void MeshNode::register_destination(Destination destination, ByteView announce_app_data) {
  // Copied before the destination is moved into the node; the lookup below needs it.
  const DestinationHash hash = destination.destination_hash;
  with_node([&](Node& n) {
    n.register_destination(std::move(destination), announce_app_data);
    // Fetched again because the argument has been moved from, and the ratchets must be loaded into
    // the node's own object. It all happens in one with_node call, so no packet is handled between
    // registration and loading.
    Destination* registered = n.destination(hash);
    if (registered == nullptr || !registered->ratchets_enabled) return;
    // Ratchet keys persisted by an earlier run keep decrypting what peers still send to them.
    const MemoryStorage* tables = memory_tables(n.transport().storage());
    std::optional<Bytes> persisted = tables == nullptr ? std::nullopt : tables->ratchet_keys(hash);
    if (!persisted) return;
    // A failed load is only logged: the destination stays registered.
    if (auto loaded = registered->load_ratchets(*persisted); !loaded) {
      driver_log().warn("Failed to load persisted ratchet keys for <{}>: {}", hex_of_hash(hash.bytes),
                        loaded.error().message());
    }
    // Reached whenever persisted keys were found, whether or not they loaded.
    registered->last_ratchet_rotation_ms = 0;
  });
}

void MeshNode::register_request_handler(RequestHandler handler) {
  with_node([&](Node& n) { n.register_request_handler(std::move(handler)); });
}

// ---- Traffic counter ---------------------------------------------------------------------------------

void spawn_traffic_counter_thread(std::shared_ptr<InterfaceHandleTable> table) {
  std::weak_ptr<InterfaceHandleTable> weak = table;
  // Drops this function's own reference. The thread holds the table weakly, so it does not keep it
  // alive and ends at the first pass after the last owner has let go, about a second later at
  // most.
  table.reset();
  try {
    std::thread([weak] {
      pthread_setname_np(pthread_self(), "mesh-traffic-counter");
      for (;;) {
        // The interval need not be exact, since each sample divides by the time that really
        // passed.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const fork_pause::Active active;
        auto strong = weak.lock();
        if (!strong) return;
        // Declared after `strong`, so it is released first: should `strong` be the last owner, the
        // mutex is unlocked before it is destroyed. Each sample also takes its own mutex inside
        // this one, and code that needs both must keep that order.
        std::lock_guard lock(strong->mutex);
        for (auto& [id, traffic] : strong->entries) traffic->sample();
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The node goes on without the thread; the rates then keep their values until something else
    // samples them.
    driver_log().warn("traffic-counter thread not spawned: {}", e.what());
  }
}

}  // namespace morva::mesh
