// The local shared-instance socket: abstract addresses, the client connection, the server's
// accept loop and the per-connection tasks.
#include "mesh-std/interfaces/local.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "mesh-std/interfaces/stream_io.hpp"

#include <spdlog/logger.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace morva::mesh {

namespace {

using asio::local::stream_protocol;
using iface::ACCEPT_ERROR_PAUSE;
using iface::Awaitable;
using iface::Clock;
using iface::error_text;
using iface::log;
using iface::make_slot_channels;
using iface::REGISTRATION_POLL;
using iface::run_stream_io;
using iface::runtime;
using iface::SlotChannels;
using iface::spawn;
using iface::TaskSignal;
using iface::watch_channels;

// How long a stop waits for the server's runtime; one that is shutting down never answers.
constexpr auto STOP_WAIT_BOUND = std::chrono::seconds(2);

// Family, one zero byte, the name without terminator; the length covers exactly that.
socklen_t abstract_address(const std::string& socket_name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The copy has no bounds check and relies on local_socket_name: 107 bytes after the leading zero
  // byte just fill Linux's 108-byte sun_path.
  std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  // For "mesh/a" this is 2 + 1 + 6 = 9. The kernel takes every byte within the length as part of
  // an abstract name, so counting trailing zeros would give a different address.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
}

StackError os_error(int errno_value) { return StackError::io(os_error_text(errno_value)); }

// What one connection's task works on. The task owns it through a shared_ptr; the server keeps
// only a weak_ptr, so a finished connection is not kept alive by the server's list.
struct LocalConnection {
  std::string name;
  stream_protocol::socket socket;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<TaskSignal> signal;
};

// The pointer is taken by value so that the coroutine frame holds the state for as long as
// run_stream_io uses its members.
Awaitable<void> run_io(std::shared_ptr<LocalConnection> state) {
  co_await run_stream_io(state->socket, "Local interface", state->name, state->rx, state->tx, state->traffic,
                         state->signal);
}

// Shared by both sides: the client passes `local_client` false and no `tracked`, the server passes
// true and a place in its connection list. The caller gets the slot, the spawned task gets the
// other channel ends.
InterfaceSlot spawn_connection(InterfaceId id, std::string name, stream_protocol::socket socket,
                               std::size_t capacity, bool local_client,
                               std::weak_ptr<LocalConnection>* tracked = nullptr) {
  SlotChannels channels = make_slot_channels(id, name, capacity);
  channels.slot.mtu = LOCAL_HW_MTU;
  channels.slot.local_client = local_client;
  // `name` may be moved only now, after make_slot_channels has used it. The traffic pointer is
  // copied, not moved, so the task and the returned slot count in the same object.
  auto state = std::make_shared<LocalConnection>(
      LocalConnection{std::move(name), std::move(socket), std::move(channels.rx), std::move(channels.tx),
                      channels.slot.traffic, TaskSignal::create()});
  watch_channels(state->tx, state->rx, state->signal);
  // Must come before the spawn, which moves `state` away.
  if (tracked != nullptr) *tracked = state;
  spawn(run_io(std::move(state)));
  return std::move(channels.slot);
}

// Shared by the accept loop, which owns it, and the stop function, which refers to it weakly.
struct LocalServer {
  stream_protocol::acceptor acceptor{runtime()};
  std::string socket_name;
  Sender<InterfaceSlot> new_interfaces;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  // Numbers the names only; interface ids come from the counter shared through next_interface_id.
  std::atomic<std::uint64_t> client_counter{0};
  std::size_t capacity = LOCAL_CAPACITY;
  std::shared_ptr<TaskSignal> signal;
  // Touched only on the server's runtime, like the acceptor.
  bool stopped = false;
  std::vector<std::weak_ptr<LocalConnection>> connections;
};

// On the server's runtime. Shutting a connection (rather than closing it) wakes its task with an
// end of stream; the task then ends and the driver drops its interface.
void stop_server(LocalServer& st) {
  if (st.stopped) return;
  // Set before the acceptor is closed: the close completes a pending accept with an error, and the
  // accept loop tells a stop from a real accept failure by this flag.
  st.stopped = true;
  asio::error_code ignored;
  st.acceptor.close(ignored);
  for (const auto& weak : st.connections) {
    if (auto connection = weak.lock(); connection && connection->socket.is_open()) {
      ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
      connection->signal->notify();
    }
  }
  st.connections.clear();
  // Wakes the accept loop if it is waiting for room in the registration channel, so that it sees
  // `stopped` without sitting out its poll interval.
  st.signal->notify();
  log().info("Local server on socket {} stopped", st.socket_name);
}

// Builds the stop function. It runs stop_server on the runtime's thread, directly or by posting,
// because the acceptor and the connection list have no lock.
LocalServerStop stopper(const std::shared_ptr<LocalServer>& server) {
  // The server's own runtime, whichever thread calls; it is looked at only while the server
  // lives, and a server gone with its runtime has nothing left to stop.
  return [weak = std::weak_ptr<LocalServer>(server), io = &runtime()] {
    auto task = [weak] {
      if (auto st = weak.lock()) stop_server(*st);
    };
    if (weak.expired()) return;
    // On the runtime's own thread the task runs in place; posting it and then waiting would block
    // the thread that has to run it.
    if (io->get_executor().running_in_this_thread()) {
      task();
      return;
    }
    // Shared with the posted handler, which may still run after the bounded wait below has given
    // up and this call has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(*io, [task, done] {
      task();
      done->set_value();
    });
    (void)finished.wait_for(STOP_WAIT_BOUND);
  };
}

// The signal also carries other notifications, so an early wake-up only starts another wait until
// the full duration has passed.
Awaitable<void> local_pause(std::chrono::milliseconds duration, TaskSignal& signal) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) (void)co_await signal.wait_until(deadline);
}

// Asks the kernel for the peer's credentials, so nothing the client sends plays a part. If the
// query fails, the peer is refused.
bool peer_admitted(stream_protocol::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return local_peer_admitted(::geteuid(), credentials.uid);
}

// Accepts one client at a time and hands its slot to the driver before accepting the next;
// meanwhile further clients wait in the listen backlog. Ends when the server is stopped or the
// registration channel closes.
Awaitable<void> accept_local_clients(std::shared_ptr<LocalServer> state) {
  LocalServer& st = *state;
  struct Accepted {
    bool done = false;
    asio::error_code error;
    stream_protocol::socket socket;
  };
  for (;;) {
    if (st.stopped) co_return;
    // Heap-allocated and shared with the handler, because the loop can return while the accept is
    // pending and the handler still writes its result here.
    auto accepted = std::make_shared<Accepted>(Accepted{false, {}, stream_protocol::socket(runtime())});
    st.acceptor.async_accept(accepted->socket, [accepted, s = st.signal](const asio::error_code& error) {
      accepted->done = true;
      accepted->error = error;
      s->notify();
    });
    // The wait is cut into REGISTRATION_POLL steps so that a closed registration channel is
    // noticed even when no client ever connects.
    while (!accepted->done) {
      if (st.new_interfaces.is_closed()) {
        log().debug("Local server shutting down (event loop exited)");
        asio::error_code ignored;
        st.acceptor.close(ignored);
        co_return;
      }
      (void)co_await st.signal->wait_until(Clock::now() + REGISTRATION_POLL);
    }
    // Checked before the error, since a stop makes the pending accept fail and that must not be
    // logged or retried.
    if (st.stopped) co_return;
    if (accepted->error) {
      log().warn("Local accept error: {}", error_text(accepted->error));
      // An error that persists, such as running out of descriptors, would otherwise turn this loop
      // into a busy one.
      co_await local_pause(ACCEPT_ERROR_PAUSE, *st.signal);
      continue;
    }
    // Refusal comes before the counters are touched, so refused peers use up neither an id nor a
    // number. The socket closes when `accepted` is released.
    if (!peer_admitted(accepted->socket)) {
      log().warn("Local connection refused: peer runs as another user");
      continue;
    }
    const InterfaceId id = st.next_interface_id->fetch_add(1);
    const std::uint64_t index = st.client_counter.fetch_add(1);
    const std::string name = fmt::format("Local[{}]/{}", st.socket_name, index);
    // Pruned at each admission, otherwise the list would grow with every client that ever
    // connected.
    std::erase_if(st.connections, [](const auto& weak) { return weak.expired(); });
    // The pointer into the vector stays valid because spawn_connection fills it at once and
    // nothing is added to the list in between.
    InterfaceSlot slot = spawn_connection(id, name, std::move(accepted->socket), st.capacity, true,
                                          &st.connections.emplace_back());
    log().info("Local client connected: {} ({})", name, id);
    for (;;) {
      // Dropping the slot ends the new connection.
      if (st.stopped || st.new_interfaces.is_closed()) co_return;
      // Room is checked first so that a full channel leads to another 10 ms wait with the slot
      // still in hand, not to a failed send.
      if (st.new_interfaces.free_places() > 0) {
        if (st.new_interfaces.try_send(std::move(slot)) != SendResult::Sent) co_return;
        break;
      }
      (void)co_await st.signal->wait_until(Clock::now() + std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

// A server of uid 1000 admits 1000 and 0 but refuses 1001; a server run by root admits only root.
bool local_peer_admitted(unsigned own_uid, unsigned peer_uid) { return peer_uid == own_uid || peer_uid == 0; }

std::expected<std::string, StackError> local_socket_name(const std::string& instance) {
  // The prefix takes 5 of the 107 bytes, which leaves 102 for the instance. The limit counts
  // bytes, not characters.
  std::string name = "mesh/" + instance;
  if (name.size() > ABSTRACT_NAME_LIMIT) {
    return std::unexpected(StackError::io("abstract socket name must be shorter than SUN_LEN"));
  }
  return name;
}

// Connects with a blocking call before Asio gets the descriptor, so a refused connection is
// reported to the caller directly and no task is started.
std::expected<InterfaceSlot, StackError> spawn_local_client_interface(InterfaceId id,
                                                                      const std::string& instance,
                                                                      std::size_t capacity) {
  auto socket_name = local_socket_name(instance);
  MORVA_TRY(socket_name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  sockaddr_un address{};
  const socklen_t length = abstract_address(*socket_name, address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error));
  }
  stream_protocol::socket socket(runtime());
  asio::error_code ec;
  // Once assigned, the socket owns the descriptor; only on failure does it have to be closed by
  // hand.
  socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(StackError::io(error_text(ec)));
  }
  return spawn_connection(id, fmt::format("LocalClient[{}]", instance), std::move(socket), capacity, false);
}

std::expected<LocalServerStop, StackError> spawn_local_server(
    const std::string& instance, std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
    Sender<InterfaceSlot> new_interfaces, std::size_t capacity) {
  auto socket_name = local_socket_name(instance);
  MORVA_TRY(socket_name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  sockaddr_un address{};
  const socklen_t length = abstract_address(*socket_name, address);
  // An abstract name lives only as long as its socket, so there is no stale file to unlink before
  // binding.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error));
  }
  auto server = std::make_shared<LocalServer>();
  asio::error_code ec;
  server->acceptor.assign(stream_protocol(), fd, ec);
  if (!ec) server->acceptor.non_blocking(true, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(StackError::io(error_text(ec)));
  }
  log().info("Local server listening on socket {}", *socket_name);
  server->socket_name = *socket_name;
  server->new_interfaces = std::move(new_interfaces);
  server->next_interface_id = std::move(next_interface_id);
  server->capacity = capacity;
  server->signal = TaskSignal::create();
  // Made before `server` is moved into the accept loop. It holds only a weak reference, so
  // discarding the returned function does not stop the server.
  LocalServerStop stop = stopper(server);
  spawn(accept_local_clients(std::move(server)));
  return stop;
}

}  // namespace morva::mesh
