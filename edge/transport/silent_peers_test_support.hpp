// Test support for the dispatcher's tests and benchmarks over peers that stay connected and say
// nothing: a transport whose destinations are frozen, ghosts, slow or unannounced. Test and
// benchmark code only.
#pragma once

#include "edge/async_support.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/transport.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::testing {

// Peers that took their first envelope and then froze (their sockets stay open, nothing comes
// back), ghosts that never answer, slow peers that answer each send past the time a send may
// take, and keys no node has announced; every other destination takes its envelope at once. Each
// send to a frozen peer (but its first) or a ghost hangs until the test lets it go.
class SilentPeers final : public EdgeTransport {
 public:
  static constexpr auto TIME_OUT = std::chrono::seconds(60);
  static constexpr auto SLOW = std::chrono::seconds(4);
  using Result = std::expected<TransportSendOutcome, TransportError>;
  struct Kinds {
    std::set<std::string> frozen;
    std::set<std::string> ghosts;
    std::set<std::string> slow;
    std::set<std::string> unannounced;
  };
  explicit SilentPeers(Kinds kinds) : kinds_(std::move(kinds)) {}
  std::string_view id() const override { return "mesh"; }
  bool knows_destination(std::string_view destination) const override {
    return !kinds_.unannounced.contains(std::string(destination));
  }
  Awaitable<Result> send(std::string destination, Bytes) override {
    std::uint64_t seen = 0;
    auto until = SteadyClock::now() + TIME_OUT;
    {
      std::scoped_lock lock(mutex_);
      if (kinds_.slow.contains(destination)) {
        until = SteadyClock::now() + SLOW;
      } else if (!kinds_.ghosts.contains(destination) &&
                 (!kinds_.frozen.contains(destination) || answered_.insert(destination).second)) {
        co_return TransportSendOutcome::delivered();
      } else if (released_for_good_) {
        ++hung_ended_;
        co_return std::unexpected(TransportError::timeout(Duration::from_secs(60)));
      } else {
        hung_[destination].push_back(SteadyClock::now());
      }
      seen = released_.generation();
    }
    (void)co_await released_.changed_since(seen, until);
    std::scoped_lock lock(mutex_);
    if (kinds_.slow.contains(destination)) co_return TransportSendOutcome::delivered();
    ++hung_ended_;
    co_return std::unexpected(TransportError::timeout(Duration::from_secs(60)));
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }
  // The starts of the sends to `destination` that hang.
  std::vector<SteadyClock::time_point> hung(const std::string& destination) {
    std::scoped_lock lock(mutex_);
    return hung_[destination];
  }
  // How many of the sends that hang have ended.
  std::size_t hung_ended() {
    std::scoped_lock lock(mutex_);
    return hung_ended_;
  }
  // Ends every send that hangs, and every later one at once: a dispatcher still claiming as it
  // stops would otherwise wait out the time-out on a send begun after the release.
  void release() {
    {
      std::scoped_lock lock(mutex_);
      released_for_good_ = true;
    }
    released_.advance();
  }

 private:
  Kinds kinds_;
  std::mutex mutex_;  // guards answered_, hung_, hung_ended_, released_for_good_
  std::set<std::string> answered_;
  std::map<std::string, std::vector<SteadyClock::time_point>> hung_;
  std::size_t hung_ended_ = 0;
  bool released_for_good_ = false;
  ChangeSignal released_;
};

}  // namespace morva::edge::testing
