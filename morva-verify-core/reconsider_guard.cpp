// The reconsideration rate guard's trackers and their composition. The window rule is shared by
// both windowed trackers: the cutoff is now minus the window (floored at 0), and a time at or
// after the cutoff counts, including times later than now (a caller whose clock went back).
// Arithmetic on times never overflows: the cutoff is floored and everything else compares.
#include "morva-verify-core/reconsider_guard.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace morva::verify {

namespace {

// Times are unsigned, so without the test the subtraction would wrap: now 5 with a window of
// 604'800'000 would give an enormous cutoff and stored times would look stale. The floor turns
// that case into 0, which no time lies below.
std::uint64_t cutoff_of(std::uint64_t now_ms, std::uint64_t window_ms) {
  return now_ms < window_ms ? 0 : now_ms - window_ms;
}

// Makes owned copies, since a stored key has to outlive the caller's views. The two ids stay
// separate strings, so ("ab", "c") and ("a", "bc") are different keys.
std::pair<std::string, std::string> key_of(std::string_view first, std::string_view second) {
  return {std::string(first), std::string(second)};
}

}  // namespace

// The shifts of the first hash make order count, so (a, b) and (b, a) normally hash apart. A
// collision costs only time, because the maps still compare the strings themselves.
std::size_t StringPairHash::operator()(const std::pair<std::string, std::string>& key) const noexcept {
  const std::size_t first = std::hash<std::string>{}(key.first);
  const std::size_t second = std::hash<std::string>{}(key.second);
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

// ---- EventRateLimiter ----

std::expected<void, EventRateLimited> EventRateLimiter::try_admit(std::string_view event_id) {
  // An unknown event is inserted with 0 and raised to 1 below, so no zero count stays behind as
  // long as the limit is at least 1.
  std::uint64_t& count = active_[std::string(event_id)];
  if (count >= limit_) return std::unexpected(EventRateLimited{std::string(event_id), count, limit_});
  ++count;
  return {};
}

void EventRateLimiter::release(std::string_view event_id) {
  const auto it = active_.find(std::string(event_id));
  if (it == active_.end()) return;
  // A count of 2 drops to 1 and stays, while a count of 1 is erased instead of lowered, so the
  // unsigned value cannot wrap.
  if (it->second >= 2) {
    --it->second;
    return;
  }
  active_.erase(it);
}

std::uint64_t EventRateLimiter::active(std::string_view event_id) const {
  const auto it = active_.find(std::string(event_id));
  return it == active_.end() ? 0 : it->second;
}

// ---- ActorBudget ----

std::expected<void, ActorBudgetExhausted> ActorBudget::try_spend(std::string_view requester_id,
                                                                 std::uint64_t now_ms) {
  std::vector<std::uint64_t>& times = times_[std::string(requester_id)];
  const std::uint64_t cutoff = cutoff_of(now_ms, window_ms_);
  // The times are in order of admission, not sorted, because a caller's clock may go back, so the
  // whole list is scanned. Pruning has to precede the count, or expired times would use up budget.
  std::erase_if(times, [cutoff](std::uint64_t t) { return t < cutoff; });
  // Clamped before the cast: a size of 2^32 would otherwise become 0 and pass the budget check.
  const std::uint32_t used = static_cast<std::uint32_t>(
      std::min<std::size_t>(times.size(), std::numeric_limits<std::uint32_t>::max()));
  if (used < budget_) {
    times.push_back(now_ms);
    return {};
  }
  return std::unexpected(ActorBudgetExhausted{std::string(requester_id), used, budget_, window_ms_});
}

void ActorBudget::refund_last(std::string_view requester_id) {
  const auto it = times_.find(std::string(requester_id));
  if (it == times_.end()) return;
  // The last element is the last one appended, not necessarily the greatest time. This undoes the
  // right spend only directly after a successful try_spend for the same requester.
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) times_.erase(it);
}

void ActorBudget::refund(std::string_view requester_id, std::uint64_t time_ms) {
  const auto it = times_.find(std::string(requester_id));
  if (it == times_.end()) return;
  std::vector<std::uint64_t>& times = it->second;
  // Equal times are interchangeable, so removing one of several filings made in the same
  // millisecond leaves the count right.
  const auto found = std::find(times.rbegin(), times.rend(), time_ms);
  if (found == times.rend()) return;
  // A reverse iterator's base is one past its element, hence the extra step. With times {5, 7, 5}
  // and a refund of 5, `found` is at index 2, its base is the end, and the base of the next one is
  // index 2.
  times.erase(std::next(found).base());
  if (times.empty()) times_.erase(it);
}

std::size_t ActorBudget::recorded(std::string_view requester_id) const {
  const auto it = times_.find(std::string(requester_id));
  return it == times_.end() ? 0 : it->second.size();
}

// ---- HarassmentClusterTracker ----

double HarassmentClusterTracker::score(std::string_view requester_id, std::string_view target_id,
                                       std::uint64_t now_ms) const {
  const auto it = pairs_.find(key_of(requester_id, target_id));
  if (it == pairs_.end()) return 0.0;
  const std::uint64_t cutoff = cutoff_of(now_ms, window_ms_);
  std::size_t in_window = 0;
  // Being const, this skips stale events without removing them; record() prunes them at the pair's
  // next admission.
  for (const auto& [event, time] : it->second) {
    if (time >= cutoff) ++in_window;
  }
  return static_cast<double>(in_window);
}

std::expected<void, HarassmentClusterDetected> HarassmentClusterTracker::check(std::string_view requester_id,
                                                                               std::string_view target_id,
                                                                               std::uint64_t now_ms) const {
  const double current = score(requester_id, target_id, now_ms);
  // Reaching the threshold is enough to refuse: with 2.0, a score of 1 passes and a score of 2
  // does not.
  if (current < threshold_) return {};
  return std::unexpected(
      HarassmentClusterDetected{std::string(requester_id), std::string(target_id), current, threshold_});
}

void HarassmentClusterTracker::record(std::string_view requester_id, std::string_view target_id,
                                      std::string_view event_id, std::uint64_t now_ms) {
  auto& events = pairs_[key_of(requester_id, target_id)];
  const std::uint64_t cutoff = cutoff_of(now_ms, window_ms_);
  std::erase_if(events, [cutoff](const auto& entry) { return entry.second < cutoff; });
  // Filing the same event again overwrites its time, so it counts once and its window starts anew.
  events[std::string(event_id)] = now_ms;
}

// ---- ReconsiderDosGuard ----

ReconsiderDosGuard::ReconsiderDosGuard()
    : events_(EVENT_LIMIT), budget_(ACTOR_BUDGET, WINDOW_MS), clusters_(CLUSTER_THRESHOLD, WINDOW_MS) {}

std::expected<void, FilingRejection> ReconsiderDosGuard::admit_filing(std::string_view event_id,
                                                                      std::string_view requester_id,
                                                                      std::string_view target_id,
                                                                      std::uint64_t now_ms) {
  // The cluster check goes first because it changes nothing, and the event limiter goes last so
  // that it never needs an undo. Only the budget spend in between may have to be taken back.
  if (auto cluster = clusters_.check(requester_id, target_id, now_ms); !cluster) {
    return std::unexpected(FilingRejection(std::move(cluster.error())));
  }
  if (auto spent = budget_.try_spend(requester_id, now_ms); !spent) {
    return std::unexpected(FilingRejection(std::move(spent.error())));
  }
  if (auto admitted = events_.try_admit(event_id); !admitted) {
    budget_.refund_last(requester_id);  // exactly the time appended just above
    return std::unexpected(FilingRejection(std::move(admitted.error())));
  }
  clusters_.record(requester_id, target_id, event_id, now_ms);
  // This must be the same time the budget stored, since record_outcome later hands it to refund(),
  // which searches by value.
  open_[key_of(event_id, requester_id)].push_back(now_ms);
  return {};
}

void ReconsiderDosGuard::record_outcome(std::string_view event_id, std::string_view requester_id,
                                        FilingOutcome outcome) {
  const auto it = open_.find(key_of(event_id, requester_id));
  if (it == open_.end()) return;
  // The time is copied before the pop destroys it. front() is valid because an entry is erased as
  // soon as its deque is empty.
  const std::uint64_t admitted_at = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) open_.erase(it);

  // Both outcomes free the event's slot, but a rejected filing keeps its budget time until the
  // window passes it.
  events_.release(event_id);
  if (outcome == FilingOutcome::Successful) budget_.refund(requester_id, admitted_at);
  // Outcomes never touch the cluster tracker: a reversed decision still counts as a filing
  // against that target.
}

std::size_t ReconsiderDosGuard::open_filings(std::string_view event_id, std::string_view requester_id) const {
  const auto it = open_.find(key_of(event_id, requester_id));
  return it == open_.end() ? 0 : it->second.size();
}

}  // namespace morva::verify
