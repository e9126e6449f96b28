// TCP client connect loop, server accept loop and connection tasks.
#include "mesh-std/interfaces/tcp.hpp"

#include "mesh-std/interfaces/stream_io.hpp"

#include <spdlog/logger.h>

#include <charconv>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace morva::mesh {

namespace {

using asio::ip::tcp;
using iface::ACCEPT_ERROR_PAUSE;
using iface::Awaitable;
using iface::Clock;
using iface::endpoint_text;
using iface::error_text;
using iface::log;
using iface::make_slot_channels;
using iface::REGISTRATION_POLL;
using iface::run_stream_io;
using iface::runtime;
using iface::SlotChannels;
using iface::spawn;
using iface::StreamDeadlines;
using iface::TaskSignal;
using iface::watch_channels;

constexpr int LISTEN_BACKLOG = 128;

void set_connection_options(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int idle = 5;
  const int interval = 2;
  const int count = 12;
  const bool keepalive = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
                         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
                         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
  if (!keepalive) return;
  const unsigned user_timeout_ms = 24000;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ip.is_v6()) {
    asio::ip::address_v6 v6 = ip.to_v6();
    v6.scope_id(address.scope_id);
    ip = v6;
  }
  return {ip, address.port};
}

std::string address_text(const SocketAddress& address) {
  return endpoint_text(to_endpoint(address).address(), address.port);
}

struct ClientState {
  TcpClientSettings settings;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<TaskSignal> signal;
};

// Connects within the settings' time-out; the error text on failure.
Awaitable<std::optional<std::string>> connect_once(tcp::socket& socket, const tcp::endpoint& target,
                                                   std::chrono::milliseconds timeout, TaskSignal& signal) {
  struct Attempt {
    bool done = false;
    asio::error_code error;
  };
  auto attempt = std::make_shared<Attempt>();
  socket.async_connect(target, [attempt, wake = signal.hook()](const asio::error_code& error) {
    attempt->done = true;
    attempt->error = error;
    wake();
  });
  const auto deadline = Clock::now() + timeout;
  while (!attempt->done) {
    if (Clock::now() >= deadline) {
      asio::error_code ignored;
      socket.close(ignored);
      co_return std::string("connect attempt timed out");
    }
    (void)co_await signal.wait_until(deadline);
  }
  if (attempt->error) co_return error_text(attempt->error);
  co_return std::nullopt;
}

Awaitable<void> sleep_for(std::chrono::milliseconds duration, TaskSignal& signal) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) (void)co_await signal.wait_until(deadline);
}

Awaitable<void> connect_loop(std::shared_ptr<ClientState> state) {
  ClientState& st = *state;
  const TcpClientSettings& settings = st.settings;
  const tcp::endpoint target = to_endpoint(settings.target);
  const std::string target_text = address_text(settings.target);
  std::uint64_t attempts = 0;
  bool has_connected = false;
  for (;;) {
    tcp::socket socket(runtime());
    std::optional<std::string> failure =
        co_await connect_once(socket, target, settings.connect_timeout, *st.signal);
    if (failure) {
      log().warn("{}: connect to {} failed: {}", settings.name, target_text, *failure);
    } else {
      set_connection_options(socket);
      const bool reconnection = has_connected;
      has_connected = true;
      attempts = 0;
      log().info("{}: connected to {}", settings.name, target_text);
      if (reconnection && settings.reconnected.valid()) {
        Sender<InterfaceId> notices = settings.reconnected;
        (void)notices.try_send(settings.id);
      }
      co_await run_stream_io(socket, "TCP interface", settings.name, st.rx, st.tx, st.traffic, st.signal);
      if (st.rx.is_closed() || st.tx.senders_gone()) {
        // The node dropped the interface: its own stop, not a lost connection.
        log().debug("{}: closed with the node, no reconnect", settings.name);
        co_return;
      }
      log().warn("{}: connection lost, will reconnect", settings.name);
    }
    ++attempts;
    if (settings.max_reconnect_tries && attempts >= *settings.max_reconnect_tries) {
      log().error("{}: max reconnect attempts ({}) reached", settings.name, *settings.max_reconnect_tries);
      co_return;
    }
    if (st.rx.is_closed()) {
      log().debug("{}: event loop shut down, stopping reconnect", settings.name);
      co_return;
    }
    log().info("{}: reconnecting in {}s (attempt {})", settings.name,
               std::chrono::duration_cast<std::chrono::seconds>(settings.reconnect_interval).count(),
               attempts);
    co_await sleep_for(settings.reconnect_interval, *st.signal);
  }
}

// The connections a server holds open, in all and per client address. Shared by the accept loop
// and the connection tasks, which may end on another thread at exit; `mutex` guards both.
class ConnectionShares {
 public:
  explicit ConnectionShares(const TcpListenerLimits& limits) : limits_(limits) {}

  // Takes a place for a connection from `client`; false when the server or the client is full.
  bool take(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    if (open_ >= limits_.max_connections) return false;
    std::size_t& mine = per_client_[client];
    if (mine >= limits_.max_connections_per_client) {
      if (mine == 0) per_client_.erase(client);
      return false;
    }
    ++mine;
    ++open_;
    return true;
  }

  void give_back(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = per_client_.find(client);
    if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
  }

 private:
  TcpListenerLimits limits_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::map<asio::ip::address, std::size_t> per_client_;
};

// A connection's place in its server's shares, given back when the connection ends.
class SharePlace {
 public:
  SharePlace(std::shared_ptr<ConnectionShares> shares, asio::ip::address client)
      : shares_(std::move(shares)), client_(std::move(client)) {}
  SharePlace(SharePlace&& other) noexcept
      : shares_(std::move(other.shares_)), client_(std::move(other.client_)) {}
  SharePlace(const SharePlace&) = delete;
  SharePlace& operator=(const SharePlace&) = delete;
  SharePlace& operator=(SharePlace&&) = delete;
  ~SharePlace() {
    if (shares_) shares_->give_back(client_);
  }

 private:
  std::shared_ptr<ConnectionShares> shares_;
  asio::ip::address client_;
};

struct ConnectionState {
  std::string name;
  tcp::socket socket;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<TaskSignal> signal;
  StreamDeadlines deadlines;
  SharePlace place;
};

Awaitable<void> run_connection(std::shared_ptr<ConnectionState> state) {
  co_await run_stream_io(state->socket, "TCP interface", state->name, state->rx, state->tx, state->traffic,
                         state->signal, state->deadlines);
  // Ending drops both channel ends: queued frames are discarded, the driver sees the close.
}

InterfaceSlot spawn_tcp_connection_interface(InterfaceId id, std::string name, tcp::socket socket,
                                             std::size_t capacity, const std::optional<IfacConfig>& ifac,
                                             const TcpListenerLimits& limits, SharePlace place) {
  SlotChannels channels = make_slot_channels(id, name, capacity);
  channels.slot.ifac = ifac;
  channels.slot.mtu = TCP_HW_MTU;
  channels.slot.accepted = true;
  auto state = std::make_shared<ConnectionState>(
      ConnectionState{std::move(name), std::move(socket), std::move(channels.rx), std::move(channels.tx),
                      channels.slot.traffic, TaskSignal::create(), StreamDeadlines{limits.idle, limits.frame},
                      std::move(place)});
  watch_channels(state->tx, state->rx, state->signal);
  spawn(run_connection(std::move(state)));
  return std::move(channels.slot);
}

struct ServerState {
  tcp::acceptor acceptor;
  TcpServerSettings settings;
  std::shared_ptr<TaskSignal> signal;
  std::shared_ptr<ConnectionShares> shares;
};

// Waits for room on the registration channel; false when the driver is gone. Other producers
// may share the channel, so room is looked for by polling.
Awaitable<bool> hand_over(Sender<InterfaceSlot>& registrations, InterfaceSlot slot, TaskSignal& signal) {
  for (;;) {
    if (registrations.is_closed()) co_return false;
    if (registrations.free_places() > 0)
      co_return registrations.try_send(std::move(slot)) == SendResult::Sent;
    (void)co_await signal.wait_until(Clock::now() + std::chrono::milliseconds(10));
  }
}

Awaitable<void> accept_tcp_connections(std::shared_ptr<ServerState> state) {
  ServerState& st = *state;
  struct Accepted {
    bool done = false;
    asio::error_code error;
    tcp::socket socket;
    tcp::endpoint peer;
  };
  for (;;) {
    auto accepted = std::make_shared<Accepted>(Accepted{false, {}, tcp::socket(runtime()), {}});
    st.acceptor.async_accept(accepted->socket, accepted->peer,
                             [accepted, s = st.signal](const asio::error_code& error) {
                               accepted->done = true;
                               accepted->error = error;
                               s->notify();
                             });
    while (!accepted->done) {
      if (st.settings.new_interfaces.is_closed()) {
        log().debug("TCP server shutting down (event loop exited)");
        asio::error_code ignored;
        st.acceptor.close(ignored);
        co_return;
      }
      (void)co_await st.signal->wait_until(Clock::now() + REGISTRATION_POLL);
    }
    if (accepted->error) {
      log().warn("TCP accept error: {}", error_text(accepted->error));
      co_await sleep_for(ACCEPT_ERROR_PAUSE, *st.signal);
      continue;
    }
    const asio::ip::address client = accepted->peer.address();
    if (!st.shares->take(client)) {
      // Closed before any byte is read or any id is taken: a peer over its share costs nothing.
      log().debug("TCP connection refused (connection limit): {}",
                  endpoint_text(client, accepted->peer.port()));
      asio::error_code ignored;
      accepted->socket.close(ignored);
      continue;
    }
    SharePlace place(st.shares, client);
    const InterfaceId id = st.settings.next_interface_id->fetch_add(1);
    const std::string name = "tcp_server/" + endpoint_text(client, accepted->peer.port());
    set_connection_options(accepted->socket);
    InterfaceSlot slot =
        spawn_tcp_connection_interface(id, name, std::move(accepted->socket), st.settings.capacity,
                                       st.settings.ifac, st.settings.limits, std::move(place));
    log().info("Accepted connection: {} ({})", name, format_interface_index(id));
    if (!co_await hand_over(st.settings.new_interfaces, std::move(slot), *st.signal)) {
      asio::error_code ignored;
      st.acceptor.close(ignored);
      co_return;
    }
  }
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  SocketAddress out;
  out.port = port;
  if (text.starts_with('[')) {
    const auto percent = host.find('%');
    if (percent != std::string_view::npos) {
      const std::string_view scope = host.substr(percent + 1);
      const auto [scope_end, scope_error] =
          std::from_chars(scope.data(), scope.data() + scope.size(), out.scope_id);
      if (scope_error != std::errc{} || scope_end != scope.data() + scope.size() || scope.empty())
        return std::nullopt;
      host = host.substr(0, percent);
    }
    asio::error_code ec;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    out.ip = v6.to_string();
    return out;
  }
  asio::error_code ec;
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  out.ip = v4.to_string();
  return out;
}

InterfaceSlot spawn_tcp_client_interface(TcpClientSettings settings) {
  SlotChannels channels = make_slot_channels(settings.id, settings.name, settings.capacity);
  channels.slot.mtu = TCP_HW_MTU;
  auto state = std::make_shared<ClientState>();
  state->rx = std::move(channels.rx);
  state->tx = std::move(channels.tx);
  state->traffic = channels.slot.traffic;
  state->signal = TaskSignal::create();
  state->settings = std::move(settings);
  watch_channels(state->tx, state->rx, state->signal);
  spawn(connect_loop(std::move(state)));
  return std::move(channels.slot);
}

std::expected<void, StackError> spawn_tcp_server_interface(TcpServerSettings settings) {
  const tcp::endpoint endpoint = to_endpoint(settings.listen);
  tcp::acceptor acceptor(runtime());
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return std::unexpected(StackError::io(error_text(ec)));
  log().info("TCP server listening on {}", address_text(settings.listen));
  auto shares = std::make_shared<ConnectionShares>(settings.limits);
  auto state = std::make_shared<ServerState>(
      ServerState{std::move(acceptor), std::move(settings), TaskSignal::create(), std::move(shares)});
  spawn(accept_tcp_connections(std::move(state)));
  return {};
}

}  // namespace morva::mesh
