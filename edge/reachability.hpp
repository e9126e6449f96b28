// `ReachabilityTracker`: a rolling, in-memory record of how attempts to reach each peer over each
// transport medium turned out (at most 10,000 samples per pair, aged out by the window as new
// attempts arrive), summarised on demand. Nothing is persisted.
#pragma once

#include "base/time.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morva::edge {

namespace attempt {
struct Sent {};
struct SendFailed {
  std::string error_class;
};
struct Dispatched {};
struct FailedOther {
  std::string error_class;
};
struct AttestationReceived {};
struct PeerRooted {};
}  // namespace attempt

// Exactly the two variants with a class text count as failures.
using AttemptOutcome = std::variant<attempt::Sent, attempt::SendFailed, attempt::Dispatched,
                                    attempt::FailedOther, attempt::AttestationReceived, attempt::PeerRooted>;

struct PeerReachability {
  std::string peer_key_id;
  std::string medium;
  std::uint64_t window_secs = 0;
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  std::optional<Timestamp> last_ok;
  std::optional<Timestamp> last_attempt;
  std::optional<std::string> last_error;

  // successes / attempts, capped at 1.0; 0.0 without attempts.
  [[nodiscard]] double ratio() const;
};

class ReachabilityTracker {
 public:
  static constexpr std::size_t MAX_SAMPLES = 10'000;
  using Clock = std::function<Timestamp()>;

  explicit ReachabilityTracker(std::uint64_t window_secs, Clock clock = Timestamp::now);

  void record_attempt(std::string_view peer_key_id, std::string_view medium, AttemptOutcome outcome);
  [[nodiscard]] std::vector<PeerReachability> snapshot() const;
  [[nodiscard]] std::uint64_t window_secs() const { return window_secs_; }

 private:
  struct Sample {
    AttemptOutcome outcome;
    Timestamp at;
  };
  [[nodiscard]] Timestamp cutoff(Timestamp now) const;

  std::uint64_t window_secs_;
  Clock clock_;
  mutable std::shared_mutex lock_;
  std::map<std::pair<std::string, std::string>, std::deque<Sample>, std::less<>> samples_;
};

}  // namespace morva::edge
