// Recording prunes a pair's samples by age and by count as it appends; a snapshot skips samples
// already past the window and pairs left with none. Counts saturate rather than wrap.
#include "edge/reachability.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace morva::edge {

namespace {

// The null pointer is what marks a success, so a new outcome type counts as one until it is added
// here. A failure with an empty class text still returns a pointer. The pointer refers into
// `outcome` and lasts no longer than it does.
const std::string* failure_class(const AttemptOutcome& outcome) {
  if (const auto* f = std::get_if<attempt::SendFailed>(&outcome)) return &f->error_class;
  if (const auto* f = std::get_if<attempt::FailedOther>(&outcome)) return &f->error_class;
  return nullptr;
}

void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace

// The zero check keeps 0/0 from giving NaN. A pair with no attempts and a pair whose attempts all
// failed both read 0.0.
double PeerReachability::ratio() const {
  if (attempts == 0) return 0.0;
  return std::min(1.0, static_cast<double>(successes) / static_cast<double>(attempts));
}

ReachabilityTracker::ReachabilityTracker(std::uint64_t window_secs, Clock clock)
    // Bounded by the largest signed millisecond count, in seconds.
    : window_secs_(std::min<std::uint64_t>(window_secs, 9'223'372'036'854'774ULL)),
      clock_(std::move(clock)) {}

// When the subtraction has no representable result, the cutoff falls back to a time in the far
// past, so a huge window keeps samples instead of failing.
Timestamp ReachabilityTracker::cutoff(Timestamp now) const {
  return now.checked_sub(Duration::from_secs(window_secs_))
      .value_or(Timestamp::from_unix_seconds(INT64_MIN / 1000));
}

void ReachabilityTracker::record_attempt(std::string_view peer_key_id, std::string_view medium,
                                         AttemptOutcome outcome) {
  // The clock is read before the lock is taken, so two threads may append slightly out of time
  // order. `snapshot` therefore compares times and does not rely on queue order.
  const Timestamp now = clock_();
  const Timestamp oldest = cutoff(now);
  const std::unique_lock lock(lock_);
  auto [it, created] = samples_.try_emplace({std::string(peer_key_id), std::string(medium)});
  std::deque<Sample>& queue = it->second;
  while (!queue.empty() && queue.front().at < oldest) queue.pop_front();
  while (queue.size() >= MAX_SAMPLES) queue.pop_front();
  // Trimming comes first and leaves at most 9,999 samples, so this append reaches 10,000 at most.
  queue.push_back(Sample{std::move(outcome), now});
}

std::vector<PeerReachability> ReachabilityTracker::snapshot() const {
  const Timestamp now = clock_();
  const Timestamp oldest = cutoff(now);
  const std::shared_lock lock(lock_);
  std::vector<PeerReachability> out;
  for (const auto& [key, queue] : samples_) {
    PeerReachability entry{key.first, key.second, window_secs_, 0, 0, {}, {}, {}};
    std::optional<Timestamp> last_error_at;
    for (const Sample& s : queue) {
      // Strictly older, as in the pruning: a sample exactly at the cutoff still counts.
      if (s.at < oldest) continue;
      saturating_increment(entry.attempts);
      if (!entry.last_attempt || s.at > *entry.last_attempt) entry.last_attempt = s.at;
      if (const std::string* error = failure_class(s.outcome)) {
        if (!last_error_at || s.at > *last_error_at) {
          entry.last_error = *error;
          last_error_at = s.at;
        }
      } else {
        saturating_increment(entry.successes);
        if (!entry.last_ok || s.at > *entry.last_ok) entry.last_ok = s.at;
      }
    }
    if (entry.attempts != 0) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace morva::edge
