// A loopback TCP path that a test cuts as a network is cut: while cut, its connections stay open
// at both ends and carry nothing, and what either end sends is never acknowledged (a socket
// filter drops each segment before the kernel takes it), so only keep-alive probes and bytes left
// unacknowledged find a connection out. No privilege needed. Test code only.
#pragma once

#include "base/test_ports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <linux/filter.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::test {

// A listener on the loopback port.
inline int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// Makes the kernel drop every segment `fd` receives, unacknowledged, as a cut path does, or
// stops doing so.
inline void drop_what_arrives(int fd, bool drop) {
  if (!drop) {
    const int unused = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    return;
  }
  sock_filter refuse_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, refuse_all};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
}

// A TCP path from its own loopback port to `upstream`, carrying each connection over a
// connection of its own, that can be cut as a network does: while cut, its connections stay
// open at both ends and carry nothing, and what either end sends is never acknowledged. A
// connection made during the cut waits in the listener's queue (where the test sees that the
// client tried again) and is carried once the path heals, as are the old ones.
class CuttablePath {
 public:
  explicit CuttablePath(std::uint16_t upstream)
      : port_(free_port(SOCK_STREAM)),
        listener_(listen_on(port_)),
        thread_([this, upstream] { run(upstream); }) {}
  CuttablePath(const CuttablePath&) = delete;
  CuttablePath& operator=(const CuttablePath&) = delete;
  ~CuttablePath() {
    stop_ = true;
    thread_.join();
    for (const auto& [down, up] : pairs_) {
      ::close(down);
      ::close(up);
    }
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  void cut() { set_cut(true); }
  void heal() { set_cut(false); }
  // Ends every connection it carries at both ends, as a hub that restarts or a NAT that forgets
  // does; the next ones are carried as before.
  void drop() {
    std::lock_guard lock(mutex_);
    for (const auto& [down, up] : pairs_) {
      ::close(down);
      ::close(up);
    }
    pairs_.clear();
    ++drops_;
  }
  // How many connections it has taken from clients.
  int connections_made() const { return made_.load(); }

  // Whether a connection waits in the listener's queue.
  bool connection_waiting() const {
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  void set_cut(bool cut) {
    std::lock_guard lock(mutex_);
    cut_ = cut;
    for (const auto& [down, up] : pairs_) {
      drop_what_arrives(down, cut);
      drop_what_arrives(up, cut);
    }
  }

  void run(std::uint16_t upstream) {
    using namespace std::chrono_literals;
    std::uint8_t buffer[4096];
    while (!stop_) {
      std::unique_lock lock(mutex_);
      if (cut_) {
        lock.unlock();
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::vector<pollfd> waits{{listener_, POLLIN, 0}};
      for (const auto& [down, up] : pairs_) {
        waits.push_back({down, POLLIN, 0});
        waits.push_back({up, POLLIN, 0});
      }
      const std::uint64_t drops = drops_;
      lock.unlock();
      if (::poll(waits.data(), waits.size(), 20) <= 0) continue;
      lock.lock();
      if (cut_) continue;  // what arrived before the cut is carried after it
      // What was polled was dropped meanwhile.
      if (drops_ != drops) continue;
      if ((waits[0].revents & POLLIN) != 0) {
        const int down = ::accept(listener_, nullptr, nullptr);
        const int up = down < 0 ? -1 : connect_from("127.0.0.1", upstream);
        if (up >= 0) {
          pairs_.emplace_back(down, up);
          ++made_;
        } else if (down >= 0) {
          ::close(down);
        }
      }
      std::vector<std::pair<int, int>> ended;
      for (std::size_t i = 1; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        const auto& pair = pairs_[(i - 1) / 2];
        const int to = waits[i].fd == pair.first ? pair.second : pair.first;
        const ssize_t got = ::read(waits[i].fd, buffer, sizeof buffer);
        if (got <= 0 || ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got)
          ended.push_back(pair);
      }
      for (const auto& pair : ended) {
        if (std::erase(pairs_, pair) == 0) continue;
        ::close(pair.first);
        ::close(pair.second);
      }
    }
  }

  std::uint16_t port_;
  int listener_;
  std::mutex mutex_;  // guards cut_, pairs_ and drops_
  bool cut_ = false;
  std::vector<std::pair<int, int>> pairs_;  // (from the client, to upstream)
  std::uint64_t drops_ = 0;
  std::atomic<int> made_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace morva::test
