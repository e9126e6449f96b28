// A TCP client's waits between its tries to reach its server. After a lost connection (or from
// its first failed try) the client tries fast for two minutes: its first wait, then twice as
// long each time up to its reconnect interval or 1 s, whichever is shorter, so a cut path of up to
// two minutes or a restarting peer is found within about a second. An outage that outlasts that
// is a listener gone for a while: the waits go on doubling up to the longest wait (60 s, or the
// reconnect interval where that is longer), each drawn at random between half of it and all of
// it, so that the clients of a hub that comes back do not all arrive at once. A listener that
// turns the client away sends it to the same slow waits at once. A connection whose peer framed
// ends the outage: the next wait is the first again.
#pragma once

#include "mesh-core/random.hpp"
#include "mesh-std/interfaces/task_support.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace morva::mesh {

class ReconnectWait {
 public:
  // How long an outage's tries stay at most LONGEST_FAST_WAIT apart.
  static constexpr std::chrono::seconds FAST_TRIES_FOR{120};
  static constexpr std::chrono::milliseconds LONGEST_FAST_WAIT{1000};
  static constexpr std::chrono::milliseconds LONGEST_WAIT{60'000};

  ReconnectWait(std::chrono::milliseconds first_wait, std::chrono::milliseconds reconnect_interval,
                std::unique_ptr<RandomSource> jitter);

  // A connection lost: one that reached its peer and framed ends the outage (the next wait is the
  // first again, however short it lasted); one that framed nothing goes on from the wait before it.
  void connection_lost(bool framed);
  // A connection the server turned away: the waits go on doubling past the fast ones.
  void refused();
  // The wait before the next try, the outage's clock read at `now`; the one after it doubles.
  std::chrono::milliseconds take(iface::Clock::time_point now);

 private:
  std::chrono::milliseconds fast_longest_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds slow_longest_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
  std::optional<iface::Clock::time_point> outage_since_;
  std::unique_ptr<RandomSource> jitter_;
};

}  // namespace morva::mesh
