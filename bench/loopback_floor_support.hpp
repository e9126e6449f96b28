// The link's floor the replication benchmarks set an exchange beside: the same bytes written
// through a loopback TCP connection. Benchmark code only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::bench {

// Seconds to write `bytes` through a loopback TCP connection in writes of `chunk`, read whole by
// another thread: the link's floor for that much. Negative when no socket could be made.
inline double loopback_seconds(std::size_t bytes, std::size_t chunk) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return -1;
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
  const int in = ::accept(listener, nullptr, nullptr);
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  const std::vector<char> block(chunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::write(out, block.data(), std::min(chunk, bytes - sent));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(out);
  ::close(in);
  ::close(listener);
  return seconds;
}

}  // namespace morva::bench
