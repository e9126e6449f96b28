// Rate guard for reconsideration filings: requests by a requester to reconsider a moderation
// event taken against a target. Three trackers answer whether a filing may go ahead: the
// harassment cluster tracker (distinct events per requester/target pair in a rolling window), the
// actor budget (admissions per requester in a rolling window) and the per-event rate limiter
// (admitted filings per event that have no outcome yet).
//
// Invariants: a refused filing changes nothing a later check can see (only stale budget times
// may be pruned); a requester present in the budget has at least one time; an event present in the
// limiter has a count of at least one. Outcomes act only on a filing that was admitted and is
// still open for that (event, requester), so a repeated or unmatched outcome changes nothing.
//
// Purely in memory: no clock (callers pass milliseconds since the Unix epoch), no I/O, no
// internal locking (callers serialise access), no JSON (the host renders results).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace morva::verify {

// Hash of a pair of ids; the maps below are keyed by exact bytes.
struct StringPairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
};

enum class FilingOutcome { Successful, Rejected };

struct EventRateLimited {
  std::string event_id;
  std::uint64_t active = 0;
  std::uint64_t limit = 0;
};

struct ActorBudgetExhausted {
  std::string requester_id;
  std::uint32_t used = 0;
  std::uint32_t budget = 0;
  std::uint64_t window_ms = 0;
};

struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score = 0.0;
  double threshold = 0.0;
};

// Why a filing was refused; the variants in their declared order.
struct FilingRejection : std::variant<EventRateLimited, ActorBudgetExhausted, HarassmentClusterDetected> {
  using variant::variant;
};

// Per event: how many admitted filings are still open.
class EventRateLimiter {
 public:
  explicit EventRateLimiter(std::uint64_t limit) : limit_(limit) {}

  // Admits and counts one more open filing, or refuses when the count has reached the limit.
  [[nodiscard]] std::expected<void, EventRateLimited> try_admit(std::string_view event_id);
  // Lowers the event's count by one, forgetting the event at zero; unknown events are ignored.
  void release(std::string_view event_id);

  [[nodiscard]] std::uint64_t active(std::string_view event_id) const;

 private:
  std::uint64_t limit_;
  std::unordered_map<std::string, std::uint64_t> active_;
};

// Per requester: admission times within a rolling window, capped at a budget.
class ActorBudget {
 public:
  ActorBudget(std::uint32_t budget, std::uint64_t window_ms) : budget_(budget), window_ms_(window_ms) {}

  // Prunes the requester's times before the cutoff, then admits and records `now_ms` when fewer
  // than `budget` remain, else refuses (the pruning stays).
  [[nodiscard]] std::expected<void, ActorBudgetExhausted> try_spend(std::string_view requester_id,
                                                                    std::uint64_t now_ms);
  // Removes the requester's most recent time (the undo of a try_spend in the same call).
  void refund_last(std::string_view requester_id);
  // Removes the most recent occurrence of `time_ms` from the requester's times, if it is still
  // there (a pruned time no longer counts, so there is nothing to give back).
  void refund(std::string_view requester_id, std::uint64_t time_ms);

  [[nodiscard]] std::size_t recorded(std::string_view requester_id) const;

 private:
  std::uint32_t budget_;
  std::uint64_t window_ms_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> times_;
};

// Per (requester, target): distinct events filed within a rolling window.
class HarassmentClusterTracker {
 public:
  HarassmentClusterTracker(double threshold, std::uint64_t window_ms)
      : threshold_(threshold), window_ms_(window_ms) {}

  // Number of the pair's events whose latest admitted filing lies in the window.
  [[nodiscard]] double score(std::string_view requester_id, std::string_view target_id,
                             std::uint64_t now_ms) const;
  // Refuses when the score has reached the threshold; changes nothing.
  [[nodiscard]] std::expected<void, HarassmentClusterDetected> check(std::string_view requester_id,
                                                                     std::string_view target_id,
                                                                     std::uint64_t now_ms) const;
  // Commits an admitted filing: prunes the pair's stale events, then stamps the event with now.
  void record(std::string_view requester_id, std::string_view target_id, std::string_view event_id,
              std::uint64_t now_ms);

 private:
  double threshold_;
  std::uint64_t window_ms_;
  std::unordered_map<std::pair<std::string, std::string>, std::unordered_map<std::string, std::uint64_t>,
                     StringPairHash>
      pairs_;
};

// The composed guard with its fixed settings. Not thread-safe: one caller at a time.
class ReconsiderDosGuard {
 public:
  static constexpr std::uint64_t EVENT_LIMIT = 10;
  static constexpr std::uint32_t ACTOR_BUDGET = 30;
  static constexpr std::uint64_t WINDOW_MS = 604'800'000;  // 7 days
  static constexpr double CLUSTER_THRESHOLD = 2.0;

  ReconsiderDosGuard();

  // Checks the harassment cluster, then the requester's budget, then the event's limit; the first
  // refusal is returned and nothing is committed. On admission the filing is committed to all
  // three trackers and remembered as open for (event, requester).
  [[nodiscard]] std::expected<void, FilingRejection> admit_filing(std::string_view event_id,
                                                                  std::string_view requester_id,
                                                                  std::string_view target_id,
                                                                  std::uint64_t now_ms);

  // Resolves the oldest open filing of (event, requester): frees the event's slot and, for a
  // successful filing, gives its budget time back. Without such an open filing nothing changes.
  void record_outcome(std::string_view event_id, std::string_view requester_id, FilingOutcome outcome);

  // Read access for the host's diagnostics and for tests.
  [[nodiscard]] const EventRateLimiter& events() const { return events_; }
  [[nodiscard]] const ActorBudget& budget() const { return budget_; }
  [[nodiscard]] const HarassmentClusterTracker& clusters() const { return clusters_; }
  [[nodiscard]] std::size_t open_filings(std::string_view event_id, std::string_view requester_id) const;

 private:
  EventRateLimiter events_;
  ActorBudget budget_;
  HarassmentClusterTracker clusters_;
  // (event, requester) -> admission times of the open filings, oldest first.
  std::unordered_map<std::pair<std::string, std::string>, std::deque<std::uint64_t>, StringPairHash> open_;
};

}  // namespace morva::verify
