// The RPC socket's name limit: the longest instance name binds (and takes connections), one byte
// more is refused before any socket exists.
#include "mesh-std/rpc/server.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace morva::mesh {
namespace {

std::string instance_of_length(std::size_t length) {
  std::string name = "rpc-limit-" + std::to_string(::getpid()) + "-";
  name.resize(length, 'x');
  return name;
}

bool connects(const std::string& socket_name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  const bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size())) == 0;
  ::close(fd);
  return ok;
}

TEST(RpcServer, LongestInstanceNameBindsAndOneMoreIsRefused) {
  // "mesh/" + 98 bytes + "/rpc" is 107 bytes: with the leading zero byte it fills sun_path.
  const std::string longest = instance_of_length(98);
  auto name = rpc_socket_name(longest);
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_EQ(name->size(), sizeof(sockaddr_un::sun_path));
  EXPECT_EQ(*name, std::string(1, '\0') + "mesh/" + longest + "/rpc");

  asio::io_context io;
  auto server = RpcServer::start(io, longest, RpcServerContext{});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_TRUE(connects(*name));
  // The same name is taken while the server holds it.
  auto second = RpcServer::start(io, longest, RpcServerContext{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StackError::Kind::Io);
  (*server)->stop();
  io.run();

  for (const std::size_t length : {99u, 120u}) {
    const std::string too_long = instance_of_length(length);
    EXPECT_EQ(rpc_socket_name(too_long).error().message(),
              "I/O error: abstract socket name must be shorter than SUN_LEN");
    auto refused = RpcServer::start(io, too_long, RpcServerContext{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "I/O error: abstract socket name must be shorter than SUN_LEN");
  }
}

}  // namespace
}  // namespace morva::mesh
