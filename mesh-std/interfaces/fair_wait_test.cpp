// The fair waits of the interface loops: a random start that reaches every ready source, the
// AutoInterface's round-robin receive over a socket set, and the stream wait that reports a
// readable socket without reading it.
#include "mesh-std/interfaces/auto_interface_wait.hpp"
#include "mesh-std/interfaces/stream_io.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sys/socket.h>

namespace morva::mesh::iface {
namespace {

using asio::ip::udp;

TEST(FairWait, EveryReadySourceIsChosenSomeOfTheTime) {
  for (unsigned count : {2u, 3u, 6u}) {
    std::set<unsigned> chosen;
    for (int round = 0; round < 400; ++round) {
      auto winner =
          poll_fairly<unsigned>(count, [](unsigned index) { return std::optional<unsigned>(index); });
      ASSERT_TRUE(winner);
      chosen.insert(*winner);
    }
    EXPECT_EQ(chosen.size(), count);
  }
  // Sources that are not ready are passed over; none ready is none.
  auto only = poll_fairly<unsigned>(
      6, [](unsigned index) { return index == 4 ? std::optional<unsigned>(index) : std::nullopt; });
  EXPECT_EQ(only, 4u);
  EXPECT_FALSE(poll_fairly<unsigned>(3, [](unsigned) { return std::optional<unsigned>(); }));
}

std::shared_ptr<udp::socket> bound_socket(const asio::ip::address& address) {
  auto socket = std::make_shared<udp::socket>(runtime());
  socket->open(address.is_v6() ? udp::v6() : udp::v4());
  socket->bind(udp::endpoint(address, 0));
  socket->non_blocking(true);
  return socket;
}

void send_from(udp::socket& from, const udp::socket& to, std::uint8_t tag) {
  const std::array<std::uint8_t, 1> datagram{tag};
  from.send_to(asio::buffer(datagram), to.local_endpoint());
}

// Waits until every socket of `set` has a datagram queued.
void settle(const SocketSet& set) {
  for (const auto& socket : set.sockets) {
    for (int i = 0; i < 200 && socket->available() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(AutoInterfaceReceive, RoundRobinOverTheSetAndIpv4SendersDropped) {
  const auto loopback6 = asio::ip::make_address("::1");
  auto signal = TaskSignal::create();
  SocketSet set;
  for (int i = 0; i < 3; ++i) set.add(bound_socket(loopback6));
  auto sender = bound_socket(loopback6);
  std::array<std::uint8_t, 64> buffer{};

  EXPECT_FALSE(recv_any(set, buffer, signal));  // nothing yet
  for (std::uint8_t i = 0; i < 3; ++i) send_from(*sender, *set.sockets[i], i);
  send_from(*sender, *set.sockets[0], 10);  // A has a second datagram waiting
  settle(set);
  std::vector<std::size_t> order;
  for (int i = 0; i < 3; ++i) {
    auto got = recv_any(set, buffer, signal);
    ASSERT_TRUE(got && got->has_value());
    order.push_back((*got)->index);
    EXPECT_EQ((*got)->sender.port(), sender->local_endpoint().port());
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  auto fourth = recv_any(set, buffer, signal);
  ASSERT_TRUE(fourth && fourth->has_value());
  EXPECT_EQ((*fourth)->index, 0u);
  EXPECT_EQ(buffer[0], 10);

  // A dual-stack socket hears an IPv4 sender as an IPv4-mapped address: never returned.
  SocketSet dual;
  auto any6 = std::make_shared<udp::socket>(runtime());
  any6->open(udp::v6());
  any6->set_option(asio::ip::v6_only(false));
  any6->bind(udp::endpoint(udp::v6(), 0));
  any6->non_blocking(true);
  dual.add(any6);
  auto v4 = bound_socket(asio::ip::make_address("127.0.0.1"));
  const std::array<std::uint8_t, 1> datagram{7};
  v4->send_to(asio::buffer(datagram),
              udp::endpoint(asio::ip::make_address("127.0.0.1"), any6->local_endpoint().port()));
  auto v6_sender = bound_socket(loopback6);
  v6_sender->send_to(asio::buffer(std::array<std::uint8_t, 1>{8}),
                     udp::endpoint(loopback6, any6->local_endpoint().port()));
  for (int i = 0; i < 200 && any6->available() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto got = recv_any(dual, buffer, signal);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(buffer[0], 8);
  EXPECT_FALSE(recv_any(dual, buffer, signal));

  SocketSet empty;
  EXPECT_FALSE(recv_any(empty, buffer, signal));
}

TEST(StreamWait, ReportsReadinessWithoutReadingAndBothSourcesWin) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  asio::local::stream_protocol::socket socket(runtime());
  socket.assign(asio::local::stream_protocol(), fds[0]);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  auto [sender, receiver] = make_channel<OutboundFrame>(500);
  for (int i = 0; i < 500; ++i) (void)sender.try_send(OutboundFrame{Bytes{1}, false});
  auto signal = TaskSignal::create();
  auto readiness = std::make_shared<StreamReadiness>();
  std::promise<std::set<StreamEvent::Source>> done;
  asio::co_spawn(
      runtime(),
      [&]() -> Awaitable<void> {
        std::set<StreamEvent::Source> seen;
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 200; ++i) {
          seen.insert((co_await wait_stream_event(socket, receiver, readiness, signal)).source);
          // A stream loop's every step passes through the reactor's turn (its writes do): the
          // readiness of the socket comes from there.
          co_await asio::post(executor, asio::use_awaitable);
        }
        done.set_value(seen);
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get().size(), 2u);
  EXPECT_EQ(socket.available(), 3u);  // the wait itself read nothing
  ::close(fds[1]);
}

}  // namespace
}  // namespace morva::mesh::iface
