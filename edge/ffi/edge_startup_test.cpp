#include "edge/ffi/edge_startup.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace morva::edge::ffi {
namespace {

// Binds 127.0.0.1:`port` (with SO_REUSEADDR and listening when `as_listener`); 0 or the errno.
int bind_error(std::uint16_t port, bool as_listener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (as_listener) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int error = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  if (error == 0 && as_listener && ::listen(fd, 8) != 0) error = errno;
  ::close(fd);
  return error;
}

// A port chosen for port 0 stays the start's own until the listener has bound it: a source port
// of an outgoing connection or another start's probe once took it in between, and the start
// failed with "Address already in use". The mesh and HTTPS listeners get two different ports.
TEST(EdgeStartAddresses, PortsChosenForPortZeroAreHeldForTheirListeners) {
  EdgeStartArguments arguments;
  arguments.listen_addr = "127.0.0.1:0";
  EdgeStartSettings settings;
  settings.https = HttpsInitParams{};
  settings.https->listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(check_edge_addresses(arguments, settings));
  const std::uint16_t mesh = settings.listen_addr.port();
  const std::uint16_t https = settings.https->listen_addr.port();
  ASSERT_NE(mesh, 0);
  ASSERT_NE(https, 0);
  EXPECT_NE(mesh, https);
  for (const std::uint16_t port : {mesh, https}) {
    EXPECT_EQ(bind_error(port, false), EADDRINUSE) << port;  // what a connect's source port binds as
    EXPECT_EQ(bind_error(port, true), 0) << port;            // the listener's own bind
  }
  settings = EdgeStartSettings{};
  EXPECT_EQ(bind_error(mesh, false), 0);
  EXPECT_EQ(bind_error(https, false), 0);
}

TEST(EdgeStartAddresses, AGivenPortIsNeitherProbedNorHeld) {
  EdgeStartArguments arguments;
  arguments.listen_addr = "127.0.0.1:4242";
  arguments.disable_mesh = false;
  EdgeStartSettings settings;
  ASSERT_TRUE(check_edge_addresses(arguments, settings));
  EXPECT_EQ(settings.listen_addr.port(), 4242);
  EXPECT_TRUE(settings.held_ports.empty());
}

}  // namespace
}  // namespace morva::edge::ffi
