// Two nodes in one process started from configuration entries with the standard spawners and
// joined by real sockets: announces and a link over loopback TCP and UDP, an access code that
// differs on the two sides, and the refusals of bad entries.
#include "mesh-std/interfaces/spawners.hpp"

#include "base/test_rows.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using test::build_and_start;
using test::free_port;

InterfaceConfig entry(std::string type) {
  InterfaceConfig config;
  config.type = std::move(type);
  return config;
}

InterfaceConfig tcp_server(std::uint16_t port) {
  InterfaceConfig config = entry("TCPServerInterface");
  config.listen_ip = "127.0.0.1";
  config.listen_port = port;
  return config;
}

InterfaceConfig tcp_client(std::uint16_t port) {
  InterfaceConfig config = entry("TCPClientInterface");
  config.target_host = "127.0.0.1";
  config.target_port = port;
  config.reconnect_interval_secs = 1;
  return config;
}

InterfaceConfig udp(std::uint16_t listen, std::uint16_t forward) {
  InterfaceConfig config = entry("UDPInterface");
  config.listen_ip = "127.0.0.1";
  config.listen_port = listen;
  config.forward_ip = "127.0.0.1";
  config.forward_port = forward;
  return config;
}

TEST(StandardSpawners, AnnounceAndLinkOverLoopbackTcp) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  auto server = build_and_start("tcp-s", {tcp_server(port)});
  auto client = build_and_start("tcp-c", {tcp_client(port)});
  ASSERT_TRUE(server && client);
  test::expect_announce_and_link(*server, *client);
}

TEST(StandardSpawners, AnnounceAndLinkOverLoopbackUdp) {
  const std::uint16_t port_a = free_port(SOCK_DGRAM);
  const std::uint16_t port_b = free_port(SOCK_DGRAM);
  auto a = build_and_start("udp-a", {udp(port_a, port_b)});
  auto b = build_and_start("udp-b", {udp(port_b, port_a)});
  ASSERT_TRUE(a && b);
  test::expect_announce_and_link(*a, *b);
}

struct AccessCodeCase {
  const char* name;
  bool tcp;
  std::optional<std::string> server_network, client_network;
  bool delivered;
};

const std::vector<AccessCodeCase>& access_code_cases() {
  static const std::vector<AccessCodeCase> cases = {
      {"tcp same network", true, "alpha", "alpha", true},
      {"tcp other network", true, "alpha", "beta", false},
      {"tcp code on one side only", true, std::nullopt, "alpha", false},
      {"udp same network", false, "alpha", "alpha", true},
      {"udp other network", false, "alpha", "beta", false},
  };
  return cases;
}

class StandardSpawnersAccessCodes : public ::testing::TestWithParam<AccessCodeCase> {};

TEST_P(StandardSpawnersAccessCodes, AccessCodesMustMatchOnEveryKind) {
  const AccessCodeCase& c = GetParam();
  InterfaceConfig first;
  InterfaceConfig second;
  if (c.tcp) {
    const std::uint16_t port = free_port(SOCK_STREAM);
    first = tcp_server(port);
    second = tcp_client(port);
  } else {
    const std::uint16_t port_a = free_port(SOCK_DGRAM);
    const std::uint16_t port_b = free_port(SOCK_DGRAM);
    first = udp(port_a, port_b);
    second = udp(port_b, port_a);
  }
  first.networkname = c.server_network;
  second.networkname = c.client_network;
  auto a = build_and_start(std::string("ifac-a-") + (c.tcp ? "t" : "u"), {first});
  auto b = build_and_start(std::string("ifac-b-") + (c.tcp ? "t" : "u"), {second});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(test::announce_arrives(*a, *b, c.delivered ? 5000ms : 1500ms), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardSpawnersAccessCodes, ::testing::ValuesIn(access_code_cases()),
                         morva::test::row_names(access_code_cases(), &AccessCodeCase::name));

// Interface tasks outlive the node that started them: a client still connecting (or a link still
// open) is torn down on the interface runtime after the node, its loop and its io_context are
// gone, and its channels' wake hooks fire then. The sanitizer catches a wake that reaches the
// freed context.
TEST(StandardSpawners, NodesDroppedWhileTheirInterfacesTearDown) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  auto server = build_and_start("drop-s", {tcp_server(port)});
  ASSERT_TRUE(server);
  for (int round = 0; round < 40; ++round) {
    InterfaceConfig refused = tcp_client(free_port(SOCK_STREAM));  // nothing listens there
    auto node = build_and_start("drop-c", {tcp_client(port), refused});
    ASSERT_TRUE(node);
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    node.reset();
  }
}

struct BadEntryCase {
  const char* name;
  std::function<InterfaceConfig(std::uint16_t taken)> config;  // `taken`: a port another socket holds
  std::string message_prefix;
};

const std::vector<BadEntryCase>& bad_entry_cases() {
  static const std::vector<BadEntryCase> cases = {
      {"listen address",
       [](std::uint16_t) {
         InterfaceConfig bad_listen = tcp_server(1);
         bad_listen.listen_ip = "not-an-address";
         return bad_listen;
       },
       "configuration error: invalid listen address: not-an-address:1"},
      {"zero buffer",
       [](std::uint16_t) {
         InterfaceConfig zero_buffer = tcp_client(1);
         zero_buffer.buffer_size = 0;
         return zero_buffer;
       },
       "configuration error: TCPClientInterface buffer_size must be at least 1"},
      {"resolver",
       [](std::uint16_t) {
         InterfaceConfig unresolvable = tcp_client(1);
         unresolvable.target_host = "no-such-host.invalid";
         return unresolvable;
       },
       "configuration error: cannot resolve no-such-host.invalid:1: "},
      {"forward address",
       [](std::uint16_t) {
         InterfaceConfig bad_forward = udp(free_port(SOCK_DGRAM), 1);
         bad_forward.forward_ip = "300.1.1.1";
         return bad_forward;
       },
       "configuration error: UDPInterface invalid forward address: 300.1.1.1:1"},
      {"port in use", [](std::uint16_t taken) { return tcp_server(taken); },
       "I/O error: Address already in use"},
  };
  return cases;
}

class StandardSpawnersBadEntries : public ::testing::TestWithParam<BadEntryCase> {};

TEST_P(StandardSpawnersBadEntries, BadEntriesStopTheStart) {
  const BadEntryCase& c = GetParam();
  const std::uint16_t taken = free_port(SOCK_STREAM);
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(taken);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto node = NodeBuilder().storage_path(test::temp_dir("bad")).add_interface(c.config(taken)).build();
  ASSERT_TRUE(node.has_value());
  auto started = (*node)->start(standard_interface_spawners());
  ::close(holder);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with(c.message_prefix)) << started.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardSpawnersBadEntries, ::testing::ValuesIn(bad_entry_cases()),
                         morva::test::row_names(bad_entry_cases(), &BadEntryCase::name));

}  // namespace
}  // namespace morva::mesh
