// The UDP interface task.
#include "mesh-std/interfaces/udp.hpp"

#include "mesh-std/interfaces/task_support.hpp"

#include <spdlog/logger.h>

#include <array>

namespace morva::mesh {

namespace {

using asio::ip::udp;
using iface::Awaitable;
using iface::deliver;
using iface::error_text;
using iface::log;
using iface::make_slot_channels;
using iface::runtime;
using iface::SlotChannels;
using iface::spawn;
using iface::TaskSignal;
using iface::watch_channels;

// The scope id is applied to IPv6 only, where a link-local address needs it to say which network
// interface is meant; for IPv4 it is dropped.
udp::endpoint to_udp_endpoint(const SocketAddress& address) {
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ip.is_v6()) {
    asio::ip::address_v6 v6 = ip.to_v6();
    v6.scope_id(address.scope_id);
    // to_v6 returned a copy, so the scoped address has to be written back.
    ip = v6;
  }
  return {ip, address.port};
}

// Owned by the coroutine frame of run_udp through a shared pointer, so socket and channels live
// until the task returns.
struct UdpState {
  std::string name;
  udp::socket socket;
  udp::endpoint forward;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<TaskSignal> signal;
};

// Each pass tries one receive and one outgoing frame, so steady traffic in one direction cannot
// starve the other. The task sleeps only after a pass that found neither.
Awaitable<void> run_udp(std::shared_ptr<UdpState> state) {
  UdpState& st = *state;
  struct Readiness {
    bool armed = false;
    asio::error_code error;
  };
  // Shared with the wait handler, which can still run after this coroutine has returned and its
  // frame is gone.
  auto readiness = std::make_shared<Readiness>();
  std::array<std::uint8_t, UDP_HW_MTU> buffer{};
  for (;;) {
    bool served = false;
    asio::error_code ec;
    udp::endpoint sender;
    // MSG_TRUNC is not asked for: a longer datagram arrives as its first 1064 bytes.
    const std::size_t n = st.socket.receive_from(asio::buffer(buffer), sender, 0, ec);
    // would_block and try_again only mean that no datagram is waiting.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      log().warn("UDP {} recv error: {}", st.name, error_text(ec));
      co_return;
    }
    if (!ec) {
      // Set for an empty datagram too, so the loop looks for the next one before it sleeps.
      served = true;
      if (n > 0) {
        st.traffic->rx_bytes += n;
        if (!co_await deliver(st.rx, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                              *st.signal)) {
          log().debug("UDP {} incoming channel closed", st.name);
          co_return;
        }
      }
    }

    Received<OutboundFrame> next = st.tx.try_recv();
    if (next.value) {
      served = true;
      // ec is overwritten with the send's result, so a would_block left by the receive above does
      // not count as a send error.
      const std::size_t sent = co_await st.socket.async_send_to(
          asio::buffer(next.value->bytes), st.forward, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        log().warn("UDP {} send error: {}", st.name, error_text(ec));
      } else {
        st.traffic->tx_bytes += sent;
      }
    } else if (next.closed) {
      log().debug("UDP {} outgoing channel closed", st.name);
      co_return;
    }
    if (served) continue;

    // Channel activity can wake the task while the socket wait is still pending; without this flag
    // each such wake-up would queue another wait.
    if (!readiness->armed) {
      readiness->armed = true;
      st.socket.async_wait(asio::socket_base::wait_read,
                           [readiness, signal = st.signal](const asio::error_code& error) {
                             readiness->armed = false;
                             if (error != asio::error::operation_aborted) readiness->error = error;
                             signal->notify();
                           });
    }
    co_await st.signal->wait();
    if (readiness->error) {
      log().warn("UDP {} recv error: {}", st.name, error_text(readiness->error));
      co_return;
    }
  }
}

}  // namespace

std::expected<InterfaceSlot, StackError> spawn_udp_interface(InterfaceId id, std::string name,
                                                             const SocketAddress& listen,
                                                             const SocketAddress& forward) {
  const udp::endpoint local = to_udp_endpoint(listen);
  udp::socket socket(runtime());
  asio::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  // receive_from in run_udp is a synchronous call and would otherwise block the runtime's thread.
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return std::unexpected(StackError::io(error_text(ec)));
  // Must come before the state is built, which moves name away.
  SlotChannels channels = make_slot_channels(id, name, UDP_CAPACITY);
  channels.slot.mtu = UDP_HW_MTU;
  auto state = std::make_shared<UdpState>(
      UdpState{std::move(name), std::move(socket), to_udp_endpoint(forward), std::move(channels.rx),
               std::move(channels.tx), channels.slot.traffic, TaskSignal::create()});
  // Has to precede the spawn, which gives up this function's pointer to the state.
  watch_channels(state->tx, state->rx, state->signal);
  spawn(run_udp(std::move(state)));
  return std::move(channels.slot);
}

}  // namespace morva::mesh
