// One watch over the TCP connections of a runtime whose peer's kernel must keep answering: it asks
// the kernel of each how long its peer has sent nothing (a byte, an acknowledgement, the answer to
// a keep-alive probe) and tells the connection's loop once that passes the connection's bound, or
// once the kernel has ended the connection unreported.
//
// Invariants: one timer a runtime, armed only while a connection is watched, for the earliest
// moment any watched connection could pass its bound (a peer's silence grows no faster than the
// clock), so idle connections whose peers answer their probes cost no wake-ups of their own. A
// verdict, once given, stays. Watching and ticking happen on the runtime's thread; a watch handle
// may be dropped on any thread.
// Not here: setting the keep-alive (tcp.cpp), ending the connection (the stream loop does).
// Internal to the interfaces.
#pragma once

#include "mesh-std/interfaces/task_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace morva::mesh::iface {

// What the kernel knows of a TCP connection's peer: how long since it last sent anything (a
// byte or an acknowledgement), and whether the kernel has closed the connection already. None
// when the socket is no TCP socket.
struct TcpPeerSilence {
  std::chrono::milliseconds silent{0};
  bool closed = false;
};

[[nodiscard]] std::optional<TcpPeerSilence> tcp_peer_silence(int fd);

// One watched connection, shared by its loop and the watch.
class WatchedConnection {
 public:
  enum class Verdict : std::uint8_t { Answering, Silent, Closed };

  WatchedConnection(int fd, std::chrono::milliseconds bound, std::shared_ptr<TaskSignal> signal)
      : fd_(fd), bound_(bound), signal_(std::move(signal)) {}

  [[nodiscard]] Verdict verdict() const { return verdict_.load(std::memory_order_acquire); }
  // How long the peer had been silent when the watch gave its verdict.
  [[nodiscard]] std::chrono::milliseconds silent() const {
    return std::chrono::milliseconds(silent_ms_.load(std::memory_order_relaxed));
  }

 private:
  friend class SilenceWatch;
  int fd_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<TaskSignal> signal_;
  std::atomic<Verdict> verdict_{Verdict::Answering};
  std::atomic<std::int64_t> silent_ms_{0};
};

// Starts watching the TCP socket `fd` on `runtime()` (call on the runtime's thread): once its peer
// has sent nothing for `bound`, or its kernel ended it, the returned connection holds the verdict
// and `signal` fires. Watching ends when the last reference to the result goes.
[[nodiscard]] std::shared_ptr<WatchedConnection> watch_peer_silence(int fd, std::chrono::milliseconds bound,
                                                                    std::shared_ptr<TaskSignal> signal);

}  // namespace morva::mesh::iface
