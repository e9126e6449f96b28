// A loopback TCP port for a test or benchmark to listen on. The kernel may hand the same free port
// to two probes in a row once the first probe has closed it, so ports already given out in this
// process are never given again (two listeners of one test once drew the same port).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <mutex>
#include <set>

namespace morva::test {

inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  const std::lock_guard lock(mutex);
  for (;;) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

}  // namespace morva::test
