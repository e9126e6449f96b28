// The runtime's one watch over its connections' peers: an asio service per io_context, whose
// timer is armed for the earliest moment a watched connection could pass its bound.
#include "mesh-std/interfaces/silence_watch.hpp"

#include <algorithm>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

namespace morva::mesh::iface {

std::optional<TcpPeerSilence> tcp_peer_silence(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return TcpPeerSilence{
      std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_ack_recv)),
      info.tcpi_state == TCP_CLOSE};
}

// The watch of one runtime. Its state is touched on the runtime's thread (watching, ticking); the
// lock covers what a handle dropped elsewhere leaves behind (an expired entry), and shutdown.
class SilenceWatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit SilenceWatch(asio::io_context& io) : service(io), timer_(io) {}

  void watch(const std::shared_ptr<WatchedConnection>& connection) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    watched_.push_back(connection);
    arm(Clock::now() + connection->bound_);
  }

 private:
  // Looks at every watched connection; each whose peer has been silent past its bound, or whose
  // kernel ended it, gets its verdict and is shut down, so its loop ends wherever it waits (a
  // read, a write, a wait for readiness) by its ordinary end of stream. The rest say how long
  // they have left at least.
  void tick() {
    std::vector<std::shared_ptr<WatchedConnection>> live;
    {
      std::lock_guard lock(mutex_);
      armed_at_.reset();
      if (closed_) return;
      live.reserve(watched_.size());
      std::erase_if(watched_, [&](const std::weak_ptr<WatchedConnection>& weak) {
        auto connection = weak.lock();
        if (!connection) return true;
        live.push_back(std::move(connection));
        return false;
      });
    }
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    for (const auto& connection : live) {
      const std::optional<TcpPeerSilence> peer = tcp_peer_silence(connection->fd_);
      if (!peer) continue;  // no TCP socket: nothing to watch
      const bool silent = peer->silent >= connection->bound_;
      if (peer->closed || silent) {
        connection->silent_ms_.store(peer->silent.count(), std::memory_order_relaxed);
        connection->verdict_.store(
            peer->closed ? WatchedConnection::Verdict::Closed : WatchedConnection::Verdict::Silent,
            std::memory_order_release);
        (void)::shutdown(connection->fd_, SHUT_RDWR);
        connection->signal_->notify();
        continue;
      }
      const Clock::time_point due = now + (connection->bound_ - peer->silent);
      next = next ? std::min(*next, due) : due;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(watched_, [](const std::weak_ptr<WatchedConnection>& weak) {
      const auto connection = weak.lock();
      return !connection || connection->verdict() != WatchedConnection::Verdict::Answering;
    });
    if (next && !watched_.empty()) arm(*next);
  }

  // Arms the timer for `at` unless it is armed for as soon already. Holds the lock.
  void arm(Clock::time_point at) {
    // No busier than this however many connections fall due apart.
    at = std::max(at, Clock::now() + MIN_SPACING);
    if (armed_at_ && *armed_at_ <= at) return;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](const asio::error_code& error) {
      if (error == asio::error::operation_aborted) return;  // re-armed sooner, or shut down
      tick();
    });
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    watched_.clear();
    timer_.cancel();
  }

  static constexpr auto MIN_SPACING = std::chrono::milliseconds(100);

  std::mutex mutex_;
  bool closed_ = false;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armed_at_;
  std::vector<std::weak_ptr<WatchedConnection>> watched_;
};

std::shared_ptr<WatchedConnection> watch_peer_silence(int fd, std::chrono::milliseconds bound,
                                                      std::shared_ptr<TaskSignal> signal) {
  auto connection = std::make_shared<WatchedConnection>(fd, bound, std::move(signal));
  asio::use_service<SilenceWatch>(runtime()).watch(connection);
  return connection;
}

}  // namespace morva::mesh::iface
