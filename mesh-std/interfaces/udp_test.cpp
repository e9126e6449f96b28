// The UDP interface's addresses as a configuration entry gives them: the listen and forward
// texts are "{ip}:{port}" parsed without resolution, so a bare IPv6 address is refused and a
// bracketed one binds.
#include "mesh-std/interfaces/udp.hpp"

#include "base/test_rows.hpp"
#include "base/try.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

using test::free_port;

InterfaceConfig udp_entry(std::string listen_ip, std::uint16_t listen_port, std::string forward_ip,
                          std::uint16_t forward_port) {
  InterfaceConfig config;
  config.type = "UDPInterface";
  config.listen_ip = std::move(listen_ip);
  config.listen_port = listen_port;
  config.forward_ip = std::move(forward_ip);
  config.forward_port = forward_port;
  return config;
}

// Hands back the build or start error instead of recording a test failure, so that a test can
// compare its message. The node is local and is destroyed on return: success shows that the
// interface could start, not that it keeps running.
std::expected<void, StackError> start_with(InterfaceConfig config) {
  auto node =
      NodeBuilder().storage_path(test::temp_dir("udp")).enable_transport(false).add_interface(config).build();
  MORVA_TRY(node);
  return (*node)->start(standard_interface_spawners());
}

// Probes by really binding ::1. The port stays 0, so the system picks one and the probe does not
// take the port under test.
bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The descriptor is tested first, so bind is not called when socket failed.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// One refused entry. config is a function because the port is only chosen when the test runs.
struct BareIpv6Case {
  const char* name;
  std::function<InterfaceConfig(std::uint16_t port)> config;
  std::string message;  // followed by the port
};

// Built on first use and returned by reference, so the parameter values and the row names below
// come from the same list in the same order.
const std::vector<BareIpv6Case>& bare_ipv6_cases() {
  static const std::vector<BareIpv6Case> cases = {
      {"bare listen", [](std::uint16_t port) { return udp_entry("::1", port, "127.0.0.1", port); },
       "configuration error: UDPInterface invalid listen address: ::1:"},
      {"bare forward", [](std::uint16_t port) { return udp_entry("127.0.0.1", port, "::1", port); },
       "configuration error: UDPInterface invalid forward address: ::1:"},
      {"bare any", [](std::uint16_t port) { return udp_entry("::", port, "127.0.0.1", port); },
       "configuration error: UDPInterface invalid listen address: :::"},
      {"bare TCP server listen",
       [](std::uint16_t port) {
         // A TCP server entry has no forward address, so udp_entry does not fit; its expected
         // message also lacks the interface type.
         InterfaceConfig tcp_server;
         tcp_server.type = "TCPServerInterface";
         tcp_server.listen_ip = "::1";
         tcp_server.listen_port = port;
         return tcp_server;
       },
       "configuration error: invalid listen address: ::1:"},
  };
  return cases;
}

class UdpInterfaceBareIpv6 : public ::testing::TestWithParam<BareIpv6Case> {};

TEST_P(UdpInterfaceBareIpv6, BareIpv6AddressesAreRefused) {
  const BareIpv6Case& c = GetParam();
  const std::uint16_t port = free_port(SOCK_DGRAM);
  const std::string p = std::to_string(port);
  auto started = start_with(c.config(port));
  ASSERT_FALSE(started.has_value());
  // The port is appended with no separator of its own: for "::" and port 5000 the message ends in
  // ":::5000".
  EXPECT_EQ(started.error().message(), c.message + p);
}

INSTANTIATE_TEST_SUITE_P(Rows, UdpInterfaceBareIpv6, ::testing::ValuesIn(bare_ipv6_cases()),
                         morva::test::row_names(bare_ipv6_cases(), &BareIpv6Case::name));

TEST(UdpInterface, BracketedIpv6AddressesBind) {
  const std::uint16_t port = free_port(SOCK_DGRAM);
  // Without this check a machine lacking IPv6 would fail the test for a reason unrelated to
  // address parsing.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  // Using the bracketed form on both sides covers listen and forward parsing in one start.
  auto bracketed = start_with(udp_entry("[::1]", port, "[::1]", port));
  // The streamed message is evaluated only on failure, so error() is not called on a successful
  // result.
  EXPECT_TRUE(bracketed.has_value()) << bracketed.error().message();
}

}  // namespace
}  // namespace morva::mesh
