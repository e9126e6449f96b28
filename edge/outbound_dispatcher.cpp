// The outbound dispatcher and sweeper; see outbound_dispatcher.hpp.
#include "edge/outbound_dispatcher.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "edge/envelope_signing.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/store_error_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

namespace morva::edge {

namespace {

using log::LogField;
using log::LogLevel;
namespace rec = persist::records;

constexpr std::uint32_t MAX_BACKOFF_EXPONENT = 20;
// The widest window of one destination: its sends in flight at most while it answers. Each send
// runs on a link of its own, so a backlog to one destination is not bounded by one envelope's
// round trips; a receiver's ingress budgets stay far above this.
constexpr std::size_t LANE_WINDOW = 8;
// A destination's latest send unanswered this long closes its window to one.
constexpr std::chrono::milliseconds ANSWER_WAIT = OUTBOUND_ANSWER_WAIT;
// Sends in flight of all destinations together, for memory only (each holds its envelope and a
// link); of those, this many are never taken by destinations that do not answer now.
constexpr std::size_t IN_FLIGHT_BOUND = 4096;
constexpr std::size_t ANSWERING_RESERVE = 512;
// Sends of destinations that do not answer now (a latest send unanswered past ANSWER_WAIT, or
// failing), as a group: well below the bound, so that however many destinations stop answering,
// those that answer now and newcomers always have room.
constexpr std::size_t SILENT_BOUND = 1024;
// First sends of destinations never heard from, in their first ANSWER_WAIT: a place of their own
// beside the group (unanswered past it, they count in the group).
constexpr std::size_t NEWCOMER_ROOM = 256;
// Beyond a burst of NEWCOMER_ROOM, first sends of destinations never heard from start at most this
// many a send's time-out, given back as they are answered: a destination that never answers holds
// its send until its time-out, and at this pace those held, with the group and the newcomers'
// place, never reach the part of the bound kept for those that answer. So however many
// destinations that never answer were met, a place for a newcomer comes up every few
// milliseconds, and the latest met takes it.
constexpr std::size_t NEWCOMER_PACE = IN_FLIGHT_BOUND - ANSWERING_RESERVE - SILENT_BOUND - NEWCOMER_ROOM;
// A destination turned away at its part of the bound waits, parked, until let go in its turn, or
// this many sends' time-outs at the longest; one let go has its place kept until its row is
// claimed, or a send's time-out at the longest (the claims may have many rows due before it).
constexpr int WAITING_PARKED = 4;
// Destinations whose back-off the dispatcher remembers; past this, those with nothing in flight
// whose back-off, hold and parked rows have passed are forgotten first.
constexpr std::size_t MAX_DESTINATIONS_REMEMBERED = 4096;
// Rows sent but not marked that the dispatcher remembers; beyond this the oldest is forgotten
// (and then sent again on its next claim, as without the memory).
constexpr std::size_t MAX_UNMARKED_REMEMBERED = 4096;
// A send the dispatcher waits for ends this part of its row's claim before the claim does (the
// rest is for its mark): past the claim the row is no longer this edge's, and another may send it.
constexpr std::uint64_t CLAIM_LEFT_FOR_THE_MARK_PERCENT = 10;
// The bound of a send when claims do not run out (a claim of no length).
constexpr std::chrono::seconds SEND_TIME_OUT_WITHOUT_CLAIM{30};
// Error classes of a row that did not reach the receiver for a reason of this side.
constexpr std::string_view RESEAL_FAILURE = "reseal";
constexpr std::string_view HELD_FAILURE = "held";
// What the operator reads when the queue's store stops answering, and when it answers again.
constexpr std::string_view STORE_GONE =
    "outbound queue: the store does not answer; sends wait until it does (check that the database is up "
    "and reachable)";
constexpr std::string_view STORE_BACK = "outbound queue: the store answers again; sends resume";
// A server that answers and refuses this engine's login is up: what to mend is the login.
constexpr std::string_view STORE_LOGIN_REFUSED =
    "outbound queue: the database server refuses this engine's login; sends wait until it is let in "
    "(mend the DSN's user and password, or the server's pg_hba.conf)";

// What the operator is told of a failure that is an outage.
std::string_view store_gone(std::string_view error) {
  return persist::records::is_login_refused(error) ? STORE_LOGIN_REFUSED : STORE_GONE;
}

void log_outbound(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log::log_event(OUTBOUND_LOG_TARGET, level, message, fields);
}

// Whether a queue failure says the store does not answer. A refusal of the queue's own rules (a
// row gone from this dispatcher's claim, a step its status does not allow) and a store being
// closed under the call answered: none of them is an outage to tell the operator about.
bool is_store_outage(std::string_view error) {
  for (std::string_view answered : {"queue_id not found: ", "invalid state transition: ",
                                    "invalid argument: ", "engine has been closed", "connection pool closed"})
    if (error.find(answered) != std::string_view::npos) return false;
  return true;
}

std::uint32_t fresh_jitter() {
  auto uuid = crypto::random_uuid_v4();
  if (!uuid) {
    thread_local std::mt19937 fallback{std::random_device{}()};
    return static_cast<std::uint32_t>(fallback() % 25);
  }
  // The 128-bit big-endian value modulo 25, folded byte by byte.
  std::uint32_t rest = 0;
  for (std::uint8_t byte : uuid->bytes) rest = (rest * 256 + byte) % 25;
  return rest;
}

std::chrono::milliseconds as_chrono(Duration d) {
  const std::uint64_t ms = d.as_millis();
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max())));
}

std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// How long a send may take: its claim, less what its mark needs.
std::chrono::milliseconds send_time_out_of(const OutboundDispatchSettings& settings) {
  if (settings.claim_duration_secs == 0) return SEND_TIME_OUT_WITHOUT_CLAIM;
  const std::uint64_t claim_ms =
      std::min<std::uint64_t>(settings.claim_duration_secs, std::numeric_limits<std::int64_t>::max() / 1000) *
      1000;
  return std::chrono::milliseconds(as_i64(claim_ms - claim_ms / 100 * CLAIM_LEFT_FOR_THE_MARK_PERCENT));
}

// The rows whose envelope left but whose mark did not land, by queue id (oldest first out).
class UnmarkedDeliveries {
 public:
  void remember(const std::string& queue_id, std::string transport) {
    if (by_id_.size() >= MAX_UNMARKED_REMEMBERED) {
      by_id_.erase(order_.front());
      order_.erase(order_.begin());
    }
    if (by_id_.insert_or_assign(queue_id, std::move(transport)).second) order_.push_back(queue_id);
  }
  [[nodiscard]] const std::string* find(const std::string& queue_id) const {
    auto it = by_id_.find(queue_id);
    return it == by_id_.end() ? nullptr : &it->second;
  }
  void forget(const std::string& queue_id) {
    if (by_id_.erase(queue_id) == 0) return;
    std::erase(order_, queue_id);
  }

 private:
  std::map<std::string, std::string> by_id_;
  std::vector<std::string> order_;
};

// Each destination's lane: its rows stay in the queue in their own order (a claim takes the
// earliest due of each destination it does not leave out), and its sends in flight stay within
// its own window. The window is one for a destination not heard from yet, opens by one with each
// answer (a round answered doubles it) up to LANE_WINDOW, is one while the destination's latest
// send is unanswered past ANSWER_WAIT (no further send starts until what is out ends), and falls
// back to one as a send fails on the way. A failing destination waits until its back-off (the
// retry rule over its rounds of failures) has passed, and is then tried with one row at a time
// until a send reaches it. What one destination's silence costs is its own window: the sends of
// destinations that do not answer now are bounded as a group (SILENT_BOUND), first sends of
// destinations never heard from have a place of their own (NEWCOMER_ROOM) and, past it, a pace
// (NEWCOMER_PACE), and the bound on all sends in flight is for memory only. A destination that may not send
// now has its rows waiting in the queue (parked) until it may, so that the claims neither step past them nor
// name it; only destinations that answer now, or whose first send is out and fresh, and fill their window are
// left out by name (each has sends in flight that do not wait on a silent destination, so there
// are never more of them than the bound). A destination heard again (the
// transport's notice: an announce, a link from it, a reconnect), or answering, has its back-off
// and holds ended and its parked rows due again; a send of it that then fails, or one that fails
// after another send of it was answered, gives its row back without spending an attempt: it
// failed on a path the destination does not answer on.
class Lanes {
 public:
  using TimePoint = SteadyClock::time_point;
  Lanes(Duration base, Duration cap, std::chrono::milliseconds send_time_out)
      : base_(base), cap_(cap), send_time_out_(send_time_out) {}

  // What a claim may take now: how many rows, the destinations it leaves out (those that answer
  // now, or whose first send is out and fresh, with no room in their window, and those whose rows
  // could not be parked), and the parked
  // destinations whose rows are to be due again (with the instant they were parked to).
  struct Plan {
    std::size_t free = 0;
    std::vector<std::string> left_out;
    std::vector<std::pair<std::string, Timestamp>> released;
  };
  [[nodiscard]] Plan plan(TimePoint now) {
    std::scoped_lock lock(mutex_);
    Plan plan;
    group_ = 0;
    fresh_ = 0;
    for (const std::string& destination : busy_) {
      const Lane& lane = by_destination_.at(destination);
      switch (standing(lane, now)) {
        case Standing::answering:
          if (room(lane, now) == 0) plan.left_out.push_back(destination);
          break;
        case Standing::newcomer:
          if (room(lane, now) == 0) plan.left_out.push_back(destination);
          fresh_ += lane.sends.size();
          break;
        case Standing::silent:
          group_ += lane.sends.size();
          break;
      }
    }
    std::erase_if(listed_, [&](const auto& entry) { return entry.second <= now; });
    for (const auto& [destination, until] : listed_) plan.left_out.push_back(destination);
    // A place given to a destination let go stays its own until its row is claimed.
    std::erase_if(tickets_, [&](const auto& ticket) {
      auto it = by_destination_.find(ticket.first);
      if (it == by_destination_.end() || it->second.ticket_until <= now) return true;
      (ticket.second ? fresh_ : group_) += 1;
      return false;
    });
    // Destinations turned away go again in their turn as their part of the bound has room.
    const std::size_t newcomers_free = std::min(
        {NEWCOMER_ROOM - std::min(NEWCOMER_ROOM, fresh_),
         IN_FLIGHT_BOUND - ANSWERING_RESERVE - std::min(IN_FLIGHT_BOUND - ANSWERING_RESERVE, group_ + fresh_),
         paced_places(now)});
    const std::size_t newcomers_gone = let_go(waiting_newcomers_, newcomers_free, now, Turn::latest_first);
    fresh_ += newcomers_gone;
    pace_tokens_ -= static_cast<double>(newcomers_gone);
    group_ +=
        let_go(waiting_silent_, SILENT_BOUND - std::min(SILENT_BOUND, group_), now, Turn::earliest_first);
    plan.released = std::exchange(released_, {});
    plan.free = IN_FLIGHT_BOUND > in_flight_ ? IN_FLIGHT_BOUND - in_flight_ : 0;
    return plan;
  }
  // What to do with a row the claim found: send it now, give it back (due at once), or park its
  // destination's rows until `until`; `opened` is the lane's count of openings it was judged by.
  struct Verdict {
    enum class How : std::uint8_t { send, give_back, park };
    How how = How::send;
    TimePoint until{};
    std::uint64_t opened = 0;
  };
  // Counted against the group and the newcomers' place as of the last plan, and the sends it lets
  // start since.
  [[nodiscard]] Verdict admit(const std::string& destination, TimePoint now) {
    std::scoped_lock lock(mutex_);
    if (in_flight_ >= IN_FLIGHT_BOUND) return {Verdict::How::give_back, {}};
    Lane& lane = by_destination_[destination];
    const Standing standing = Lanes::standing(lane, now);
    if (room(lane, now) == 0) {
      if (standing != Standing::silent) return {Verdict::How::give_back, {}};
      return {Verdict::How::park, reopens(lane, now), lane.opened};
    }
    if (lane.ticket_until > now) {  // let go in its turn: its place was kept for it
      lane.ticket_until = {};
      return {};
    }
    switch (standing) {
      case Standing::answering:
        return {};
      case Standing::newcomer:
        if (fresh_ < NEWCOMER_ROOM && group_ + fresh_ < IN_FLIGHT_BOUND - ANSWERING_RESERVE &&
            paced_places(now) > 0) {
          ++fresh_;
          pace_tokens_ -= 1;
          lane.paced = true;
          return {};
        }
        break;
      case Standing::silent:
        if (group_ < SILENT_BOUND) {
          ++group_;
          return {};
        }
        break;
    }
    // Its part of the bound is full: it waits its turn, let go as that part has room (and after a
    // few sends' time-outs at the latest, should this dispatcher go; sooner, those turned away
    // would come back together and stand before the ones let go).
    if (!lane.waiting) {
      lane.waiting = true;
      (standing == Standing::newcomer ? waiting_newcomers_ : waiting_silent_).push_back(destination);
    }
    return {Verdict::How::park, now + WAITING_PARKED * send_time_out_, lane.opened};
  }
  // A failed row of the destination waits in the queue until `to`, its back-off; `on_the_way`:
  // it failed without reaching the destination (an answer from it later makes it due at once).
  void backed_off(const std::string& destination, Timestamp to, bool on_the_way) {
    std::scoped_lock lock(mutex_);
    if (auto it = by_destination_.find(destination); it != by_destination_.end()) {
      it->second.backed_off_to = std::max(it->second.backed_off_to, to);
      if (on_the_way) it->second.unreached_to = std::max(it->second.unreached_to, to);
    }
  }
  // The destination's rows wait in the queue until `until` (`to` on the queue's clock), parked by
  // a verdict of its lane's `opened` openings. Opened since (a send of it answered, or it was heard
  // again, while the park was being written), they are due again at the next plan instead. Each
  // park reads the queue's clock anew, so one to the same moment as the last may land a little
  // before it: the lane keeps the latest of its parks, which its opening lets go together.
  void parked(const std::string& destination, TimePoint until, Timestamp to, std::uint64_t opened) {
    std::scoped_lock lock(mutex_);
    Lane& lane = by_destination_[destination];
    if (lane.opened != opened) {
      released_.emplace_back(destination, to);
      return;
    }
    const bool still_parked = lane.parked_until > SteadyClock::now();
    lane.parked_until = still_parked ? std::max(lane.parked_until, until) : until;
    lane.parked_to = still_parked ? std::max(lane.parked_to, to) : to;
  }
  // Its rows could not be parked: left out by name until `until`, unless opened since.
  void not_parked(const std::string& destination, TimePoint until, std::uint64_t opened) {
    std::scoped_lock lock(mutex_);
    if (auto it = by_destination_.find(destination);
        it == by_destination_.end() || it->second.opened == opened)
      listed_[destination] = until;
  }
  // The earliest moment a plan may change without a send ending: a back-off, a hold or a park
  // ending, or a newcomer's first send turning overdue while others wait for its place; max()
  // when none.
  [[nodiscard]] TimePoint next_change() const {
    std::scoped_lock lock(mutex_);
    auto next = TimePoint::max();
    const auto now = SteadyClock::now();
    for (const auto& [destination, lane] : by_destination_) {
      if (lane.failures > 0 && lane.retry_at > now && lane.sends.empty())
        next = std::min(next, lane.retry_at);
      if (lane.held_until > now) next = std::min(next, lane.held_until);
      if (lane.parked_until > now) next = std::min(next, lane.parked_until);
    }
    if (!waiting_newcomers_.empty())
      for (const std::string& destination : busy_) {
        const Lane& lane = by_destination_.at(destination);
        if (standing(lane, now) == Standing::newcomer)
          next = std::min(next, std::max(now, *lane.sends.begin() + ANSWER_WAIT));
      }
    return next;
  }
  // A send starts; its start, which its end hands back.
  TimePoint started(const std::string& destination) {
    std::scoped_lock lock(mutex_);
    const TimePoint now = SteadyClock::now();
    Lane& lane = by_destination_[destination];
    if (lane.answered && quiet(lane, now)) lane.probing = true;
    lane.sends.insert(now);
    busy_.insert(destination);
    ++in_flight_;
    forget_some(now);
    return now;
  }
  // The send ended; `reached`: the destination answered (took it or refused it), `unreached`: it
  // failed on the way; neither: no send was made, or it failed on a path the destination was
  // heard again beside.
  enum class Ended : std::uint8_t { reached, unreached, not_sent };
  void ended(const std::string& destination, TimePoint started_at, Ended how) {
    std::scoped_lock lock(mutex_);
    auto it = by_destination_.find(destination);
    if (it == by_destination_.end()) return;
    Lane& lane = it->second;
    if (auto send = lane.sends.find(started_at); send != lane.sends.end()) {
      lane.sends.erase(send);
      --in_flight_;
      if (lane.sends.empty()) busy_.erase(destination);
    }
    const TimePoint now = SteadyClock::now();
    // A first send answered, or none made, gives its place in the pace back; one that failed on
    // the way or was not answered keeps it spent.
    if (std::exchange(lane.paced, false) && how != Ended::unreached)
      pace_tokens_ = std::min(pace_tokens_ + 1, static_cast<double>(NEWCOMER_ROOM));
    if (how == Ended::reached) {
      lane.failures = 0;
      lane.answered = true;
      lane.probing = false;
      // Each answer opens the window by one: a round of sends answered doubles it.
      lane.window = std::min(LANE_WINDOW, lane.window + 1);
      lane.answered_from = std::max(lane.answered_from, started_at);
      lane.answer_at = now;
      // Its rows that failed on the way wait out their back-off in the queue: due now, as it
      // answers (a row's own back-off grows with its attempts, the lane's falls with each answer).
      if (lane.unreached_to > Timestamp::now()) released_.emplace_back(destination, lane.unreached_to);
      lane.unreached_to = {};
      release(destination, lane, now);
    } else if (how == Ended::unreached && started_at >= lane.failed_at &&
               (!lane.answered || started_at > lane.answered_from) && started_at >= lane.heard_at) {
      // One failure a round: the sends that were in flight when it went away end with it.
      lane.window = 1;
      lane.failures = std::min<std::uint32_t>(lane.failures + 1, MAX_BACKOFF_EXPONENT + 1);
      lane.failed_at = now;
      const std::uint64_t secs = outbound_retry_delay_secs(static_cast<std::int32_t>(lane.failures),
                                                           base_.secs, cap_.secs, fresh_jitter());
      lane.retry_at = now + std::chrono::seconds(std::min<std::uint64_t>(secs, 365ULL * 24 * 3600));
    }
    if (lane.sends.empty() && lane.failures == 0 && !lane.answered && !lane.unknown_since &&
        lane.heard_at == TimePoint{} && lane.parked_until <= now && !lane.waiting)
      by_destination_.erase(it);
  }
  // The transport heard the destination again: its back-off and holds end, and its parked rows
  // are due again. Whether there was one to end (its rows may go now).
  bool heard_again(const std::string& destination) {
    std::scoped_lock lock(mutex_);
    auto it = by_destination_.find(destination);
    if (it == by_destination_.end()) return false;  // nothing held of it: its rows go as any newcomer's
    Lane& lane = it->second;
    const TimePoint now = SteadyClock::now();
    bool held = lane.failures > 0 || lane.held_until > now || lane.unknown_since.has_value() ||
                lane.parked_until > now;
    // Its failed rows wait out their back-off in the queue: due now instead.
    if (lane.backed_off_to > Timestamp::now()) {
      released_.emplace_back(destination, lane.backed_off_to);
      held = true;
    }
    lane.backed_off_to = {};
    lane.unreached_to = {};
    lane.heard_at = now;
    lane.failures = 0;
    lane.retry_at = {};
    lane.held_until = {};
    lane.unknown_since.reset();
    listed_.erase(destination);
    release(destination, lane, now);
    return held;
  }
  // Whether the destination was heard again, or answered another send, after a send of it
  // started at `started_at`: that send failed on a path the destination does not answer on.
  [[nodiscard]] bool heard_since(const std::string& destination, TimePoint started_at) const {
    std::scoped_lock lock(mutex_);
    auto it = by_destination_.find(destination);
    return it != by_destination_.end() && std::max(it->second.heard_at, it->second.answer_at) > started_at;
  }
  // The transport does not know the destination: whether its rows may still wait for it without
  // an attempt (for `grace` from the first time it was found unknown), left out of the claims
  // until `until`. Past that it is unreachable like any destination that does not answer.
  bool not_known(const std::string& destination, TimePoint until, std::chrono::milliseconds grace) {
    std::scoped_lock lock(mutex_);
    Lane& lane = by_destination_[destination];
    const TimePoint now = SteadyClock::now();
    if (!lane.unknown_since) lane.unknown_since = now;
    if (now - *lane.unknown_since >= grace) return false;
    lane.held_until = std::max(lane.held_until, until);
    return true;
  }
  void known(const std::string& destination) {
    std::scoped_lock lock(mutex_);
    if (auto it = by_destination_.find(destination); it != by_destination_.end()) {
      it->second.unknown_since.reset();
      it->second.held_until = {};
    }
  }

 private:
  struct Lane {
    std::multiset<TimePoint> sends;  // the starts of its sends in flight
    std::size_t window = 1;          // its sends in flight at most while it answers
    std::uint32_t failures = 0;      // rounds of sends in a row that did not reach it
    TimePoint failed_at{};           // when the last round's failure was counted
    TimePoint retry_at{};
    bool answered = false;                   // a send reached it
    TimePoint answered_from{};               // the start of the latest send that reached it
    TimePoint answer_at{};                   // when the latest answer came
    std::optional<TimePoint> unknown_since;  // the transport did not know it
    TimePoint held_until{};
    TimePoint heard_at{};       // when the transport last heard it again
    TimePoint parked_until{};   // its rows wait in the queue until then
    Timestamp parked_to{};      // that instant on the queue's clock
    Timestamp backed_off_to{};  // the latest retry a failed row of it was given, on the queue's clock
    Timestamp unreached_to{};   // of those, the latest of a row that failed on the way
    bool waiting = false;       // turned away at its part of the bound, its turn to come
    bool probing = false;       // its send out is a probe after a quiet time
    bool paced = false;         // its send out, or its place kept, took a place in the newcomers' pace
    TimePoint ticket_until{};   // let go in its turn: a place is kept for it until then
    std::uint64_t opened = 0;   // how often its parked rows were let go (a park judged before is stale)
  };
  // Whether it answers now (its own window is all that bounds it), was never heard from and has
  // not failed (a newcomer, whose first send has a place of its own while it is fresh), or does
  // not answer now (a latest send unanswered past ANSWER_WAIT, or failures): one of the group.
  enum class Standing : std::uint8_t { answering, newcomer, silent };
  [[nodiscard]] static Standing standing(const Lane& lane, TimePoint now) {
    if (lane.failures > 0 || unanswered(lane, now)) return Standing::silent;
    return lane.answered && !lane.probing && !quiet(lane, now) ? Standing::answering : Standing::newcomer;
  }
  // It answered, but not lately, and has nothing out: its next send is a probe of one, which goes
  // as a newcomer's does. Destinations met long ago and gone since look like this.
  [[nodiscard]] static bool quiet(const Lane& lane, TimePoint now) {
    return lane.sends.empty() && lane.answer_at + ANSWER_WAIT <= now;
  }
  // Its latest send is unanswered past ANSWER_WAIT: the sends out since its latest answer say it
  // does not answer now.
  [[nodiscard]] static bool unanswered(const Lane& lane, TimePoint now) {
    const auto since = lane.answered ? lane.sends.upper_bound(lane.answered_from) : lane.sends.begin();
    return since != lane.sends.end() && *since + ANSWER_WAIT <= now;
  }
  // How many more sends of it may start now: its window, closed to one while its latest send is
  // unanswered, less what is out. Sends older than its latest answer (lost on a path it no longer
  // answers on) are left to their time-out and the bound.
  [[nodiscard]] static std::size_t room(const Lane& lane, TimePoint now) {
    if (lane.held_until > now) return 0;
    if (lane.failures > 0 || lane.probing || (lane.answered && quiet(lane, now)))
      return (lane.failures == 0 || lane.retry_at <= now) && lane.sends.empty() ? 1 : 0;
    const std::size_t window = unanswered(lane, now) ? 1 : lane.window;
    const std::size_t out = static_cast<std::size_t>(std::distance(
        lane.answered ? lane.sends.lower_bound(lane.answered_from) : lane.sends.begin(), lane.sends.end()));
    return window > out ? window - out : 0;
  }
  // When a lane with no room may have some: its hold's end, else its back-off's end once its sends
  // have ended, else its first send's end; never sooner than ANSWER_WAIT from now (an answer lets
  // its rows go before that).
  [[nodiscard]] TimePoint reopens(const Lane& lane, TimePoint now) const {
    if (lane.held_until > now) return lane.held_until;
    TimePoint at = now + ANSWER_WAIT;
    if (lane.failures > 0) {
      at = std::max(at, lane.retry_at);
      if (!lane.sends.empty()) at = std::max(at, *lane.sends.rbegin() + send_time_out_);
    } else if (!lane.sends.empty()) {
      at = std::max(at, *lane.sends.begin() + send_time_out_);
    }
    return at;
  }
  // Its parked rows are to be due again, the next plan says.
  void release(const std::string& destination, Lane& lane, TimePoint now) {
    ++lane.opened;
    lane.waiting = false;
    listed_.erase(destination);
    if (lane.parked_until <= now) return;
    released_.emplace_back(destination, lane.parked_to);
    lane.parked_until = {};
  }
  // `room` destinations still waiting in `turn` are let go: of the silent ones the longest waiting
  // first; of the newcomers the latest met first, so that a flood of destinations that never
  // answer, met before, never holds back one met now (those met earlier go as the flood ends,
  // and by their park's end at the latest).
  enum class Turn : std::uint8_t { earliest_first, latest_first };
  // How many were let go, each with a place kept for it until its row is claimed.
  std::size_t let_go(std::deque<std::string>& turn, std::size_t room, TimePoint now, Turn order) {
    std::size_t gone = 0;
    const bool newcomers = &turn == &waiting_newcomers_;
    while (room > 0 && !turn.empty()) {
      std::string destination;
      if (order == Turn::earliest_first) {
        destination = std::move(turn.front());
        turn.pop_front();
      } else {
        destination = std::move(turn.back());
        turn.pop_back();
      }
      auto it = by_destination_.find(destination);
      if (it == by_destination_.end() || !it->second.waiting) continue;  // heard again meanwhile
      release(destination, it->second, now);
      it->second.ticket_until = now + send_time_out_;
      it->second.paced = newcomers;
      tickets_.emplace_back(destination, newcomers);
      --room;
      ++gone;
    }
    return gone;
  }
  // Past the bound, again only once the lanes kept have doubled: a walk of every lane on each
  // send, with thousands parked that may not be forgotten, would cost each send their number.
  void forget_some(TimePoint now) {
    if (by_destination_.size() <= forget_above_) return;
    std::erase_if(by_destination_, [&](const auto& entry) {
      const Lane& lane = entry.second;
      return lane.sends.empty() && lane.retry_at <= now && lane.held_until <= now && lane.parked_until <= now;
    });
    forget_above_ = std::max(MAX_DESTINATIONS_REMEMBERED, 2 * by_destination_.size());
  }
  // How many first sends of newcomers the pace lets start now.
  std::size_t paced_places(TimePoint now) {
    const auto since = std::chrono::duration<double>(now - paced_at_).count();
    if (since > 0) {
      const double per_second =
          static_cast<double>(NEWCOMER_PACE) / std::chrono::duration<double>(send_time_out_).count();
      pace_tokens_ = std::min(pace_tokens_ + since * per_second, static_cast<double>(NEWCOMER_ROOM));
      paced_at_ = now;
    }
    return pace_tokens_ >= 1 ? static_cast<std::size_t>(pace_tokens_) : 0;
  }

  Duration base_;
  Duration cap_;
  std::chrono::milliseconds send_time_out_;
  mutable std::mutex mutex_;  // guards every member below
  std::map<std::string, Lane> by_destination_;
  std::set<std::string> busy_;  // the destinations with sends in flight
  std::size_t in_flight_ = 0;
  // Sends in flight of destinations that do not answer now, and fresh first sends of newcomers,
  // as of the last plan and the admissions since.
  std::size_t group_ = 0;
  std::size_t fresh_ = 0;
  std::vector<std::pair<std::string, Timestamp>> released_;
  std::map<std::string, TimePoint> listed_;  // destinations whose rows could not be parked
  // Destinations turned away at the newcomers' place and at the group, in their turn.
  std::deque<std::string> waiting_newcomers_;
  std::deque<std::string> waiting_silent_;
  std::vector<std::pair<std::string, bool>> tickets_;  // the destinations let go, whether as newcomers
  std::size_t forget_above_ = MAX_DESTINATIONS_REMEMBERED;
  // The newcomers' pace: places to start now, as of `paced_at_`.
  double pace_tokens_ = static_cast<double>(NEWCOMER_ROOM);
  TimePoint paced_at_ = SteadyClock::now();
};

// The rows this dispatcher holds under its claim and has not finished with: what a clean stop
// gives back (pending again, due now, the attempt not counted), when its store is about to close
// or when the dispatcher itself goes (its runtime stopping drops the sends in flight). After
// that nothing more is claimed.
class HeldClaims {
 public:
  HeldClaims(std::shared_ptr<EdgeOutboundQueue> queue, std::string claimed_by)
      : queue_(std::move(queue)), claimed_by_(std::move(claimed_by)) {}
  HeldClaims(const HeldClaims&) = delete;
  HeldClaims& operator=(const HeldClaims&) = delete;
  ~HeldClaims() { give_back(); }

  // Under the lock, so that a give-back never misses a row a claim is taking; nothing once given
  // back.
  EdgeOutboundQueue::Result<std::vector<rec::OutboundQueueRow>> claim(
      std::int64_t batch, std::int64_t seconds, const persist::store::ClaimSpread& spread) {
    std::scoped_lock lock(mutex_);
    if (given_back_) return std::vector<rec::OutboundQueueRow>{};
    auto claimed = queue_->claim_pending_outbound(batch, seconds, claimed_by_, spread);
    if (claimed)
      for (const rec::OutboundQueueRow& row : *claimed) held_.insert(row.queue_id);
    return claimed;
  }
  void finished(const std::string& queue_id) {
    std::scoped_lock lock(mutex_);
    held_.erase(queue_id);
  }
  void give_back() {
    std::scoped_lock lock(mutex_);
    given_back_ = true;
    for (const std::string& queue_id : std::exchange(held_, {})) {
      auto held = queue_->hold_outbound(queue_id, claimed_by_, Timestamp::now());
      if (!held)
        log_outbound(LogLevel::Info, "dispatcher: a claimed row not given back; its claim lapses instead",
                     {LogField("queue_id", queue_id), LogField("error", held.error().text())});
    }
  }
  [[nodiscard]] bool given_back() const {
    std::scoped_lock lock(mutex_);
    return given_back_;
  }

 private:
  std::shared_ptr<EdgeOutboundQueue> queue_;
  std::string claimed_by_;
  mutable std::mutex mutex_;  // guards held_ and given_back_
  std::set<std::string> held_;
  bool given_back_ = false;
};

// Envelopes a transport delivered after the dispatcher stopped waiting for them, by queue id, until
// the dispatcher takes them up; shared with the sends that outlive the wait (and the dispatcher).
class LateDeliveries {
 public:
  void add(std::string queue_id, std::string transport) {
    std::scoped_lock lock(mutex_);
    if (delivered_.size() >= MAX_UNMARKED_REMEMBERED) delivered_.erase(delivered_.begin());
    delivered_.emplace_back(std::move(queue_id), std::move(transport));
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(delivered_, {});
  }

 private:
  std::mutex mutex_;  // guards delivered_
  std::vector<std::pair<std::string, std::string>> delivered_;
};

struct Dispatcher {
  using Ended = Lanes::Ended;
  using SendResult = std::expected<TransportSendOutcome, TransportError>;
  OutboundDispatchSettings settings;
  std::shared_ptr<const EdgeIdentity> signer;
  UnmarkedDeliveries unmarked;
  std::shared_ptr<HeldClaims> claims;
  std::shared_ptr<Lanes> lanes;

  // A failure once the store closed (the claims given back) is the close, not a fault; any other
  // is the store not answering, told once until it answers again.
  void failed(std::string_view operation, const std::string& error,
              std::initializer_list<LogField> fields) const {
    log_outbound(LogLevel::Debug, operation, fields);
    if (!claims->given_back() && is_store_outage(error))
      settings.store_state->failing(store_gone(error), fields);
  }
  // A mark refused after the row's claim ran out: the claim sweep gave the row back (it is sent
  // again, or marked if its envelope left), and the refusal is the queue's guard doing its work.
  [[nodiscard]] bool outlived_claim(SteadyClock::time_point claimed_at) const {
    return SteadyClock::now() - claimed_at >= std::chrono::seconds(as_i64(settings.claim_duration_secs));
  }

  void left_the_send_stage() const {
    if (settings.metrics) settings.metrics->dec_durable_queue_depth(DeliveryClass::Durable);
  }

  void record(const rec::OutboundQueueRow& row, std::string_view transport_id, AttemptOutcome outcome) const {
    if (settings.reachability)
      settings.reachability->record_attempt(row.destination_key_id, transport_id, outcome);
  }
  // An envelope the transport took (delivered or held for the receiver), counted as the ephemeral
  // path counts its own.
  void count_bytes_out(std::string_view transport_id, std::size_t length) const {
    if (settings.metrics) settings.metrics->add_transport_bytes_out(transport_id, length);
  }

  // A delivered mark not yet written, of a row whose send is in process().
  struct PendingMark {
    const rec::OutboundQueueRow* row;
    std::string transport;
    std::string_view failure;
    SteadyClock::time_point claimed_at;
  };
  std::vector<PendingMark> marks;  // touched on the strand only, as `unmarked`
  std::size_t in_process = 0;      // rows in process()
  std::shared_ptr<ChangeSignal> marks_written = std::make_shared<ChangeSignal>();
  std::shared_ptr<LateDeliveries> late = std::make_shared<LateDeliveries>();

  [[nodiscard]] std::chrono::milliseconds send_time_out() const { return send_time_out_of(settings); }

  // The transport's send, waited for until the send time-out from the claim whatever the peer,
  // the transport or the runtime's load do: then it is a timeout. The send goes on to its own end
  // meanwhile (its link closes with it); an envelope it delivers after all is remembered, and
  // the row is marked, not sent again, when this dispatcher claims it anew.
  Awaitable<SendResult> send_by_time_out(const std::shared_ptr<EdgeTransport>& transport,
                                         const rec::OutboundQueueRow& row, Bytes envelope,
                                         SteadyClock::time_point claimed_at) {
    auto gave_up = std::make_shared<bool>(false);  // read and written on the dispatcher's strand
    auto send = [](std::shared_ptr<EdgeTransport> on, std::string destination, Bytes bytes,
                   std::string queue_id, std::shared_ptr<LateDeliveries> late,
                   std::shared_ptr<bool> abandoned) -> Awaitable<SendResult> {
      SendResult sent = co_await on->send(std::move(destination), std::move(bytes));
      if (*abandoned && sent && sent->kind == TransportSendOutcome::Kind::Delivered)
        late->add(std::move(queue_id), std::string(on->id()));
      co_return sent;
    };
    const std::chrono::milliseconds bound = send_time_out();
    std::optional<SendResult> sent = co_await finish_by(
        send(transport, row.destination_key_id, std::move(envelope), row.queue_id, late, gave_up),
        claimed_at + bound);
    if (sent) co_return std::move(*sent);
    *gave_up = true;
    co_return std::unexpected(
        TransportError::timeout(Duration::from_millis(static_cast<std::uint64_t>(bound.count()))));
  }

  // Each waiting mark, in the order the sends ended, with its own answer.
  void write_marks() {
    const std::vector<PendingMark> batch = std::exchange(marks, {});
    std::vector<persist::store::OutboundQueue::DeliveredMark> each;
    each.reserve(batch.size());
    for (const PendingMark& m : batch) each.push_back({m.row->queue_id, m.transport});
    const auto marked = settings.queue->mark_transport_delivered_each(each, settings.node_id);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const PendingMark& m = batch[i];
      if (i < marked.size() && marked[i]) {
        unmarked.forget(m.row->queue_id);
        left_the_send_stage();
        continue;
      }
      const std::string error = i < marked.size() ? marked[i].error().text() : "the queue gave no answer";
      if (outlived_claim(m.claimed_at))
        log_outbound(LogLevel::Debug,
                     "dispatcher: the send outlived its claim; marked when the row comes back",
                     {LogField("queue_id", m.row->queue_id), LogField("error", error)});
      else
        failed(m.failure, error, {LogField("queue_id", m.row->queue_id), LogField("error", error)});
      // The envelope left: once the claim runs out and the row comes back, it is marked, not sent.
      unmarked.remember(m.row->queue_id, m.transport);
    }
    marks_written->advance();
  }

  // The delivered marks of sends that end together are written in one call (one statement and
  // one commit on PostgreSQL): a mark lets the sends that ended meanwhile, queued on the strand
  // behind it (as they are while a mark is being written), add theirs first, and whichever runs
  // next writes them all. No timer: a lone send's mark is written at once.
  Awaitable<void> mark_delivered(const rec::OutboundQueueRow& row, const std::string& transport_id,
                                 std::string_view failure, SteadyClock::time_point claimed_at) {
    marks.push_back({&row, transport_id, failure, claimed_at});
    const std::uint64_t seen = marks_written->generation();
    if (marks.size() < in_process) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (marks_written->generation() != seen) co_return;  // written with another's
    }
    write_marks();
  }

  void mark_failed(const rec::OutboundQueueRow& row, std::string_view transport_id,
                   std::string_view error_class, std::string_view detail, SteadyClock::time_point claimed_at,
                   bool on_the_way = false) const {
    const Timestamp next =
        next_outbound_attempt_after(row.attempt_count + 1, settings.retry_base, settings.retry_max);
    auto marked = settings.queue->mark_transport_failed(row.queue_id, settings.node_id, error_class, detail,
                                                        transport_id, next);
    if (!marked) {
      if (outlived_claim(claimed_at))
        log_outbound(LogLevel::Debug,
                     "dispatcher: the send outlived its claim; the claim sweep gave the row back",
                     {LogField("queue_id", row.queue_id), LogField("error", marked.error().text())});
      else
        failed("dispatcher: mark_transport_failed failed", marked.error().text(),
               {LogField("queue_id", row.queue_id), LogField("error", marked.error().text())});
      return;
    }
    if (std::holds_alternative<rec::failure_outcome::Abandoned>(*marked))
      left_the_send_stage();
    else
      lanes->backed_off(row.destination_key_id, next, on_the_way);
  }

  // A claimed row that has no place yet: pending again at `at`, the claim's attempt given back.
  void give_back(const rec::OutboundQueueRow& row, Timestamp at = Timestamp::now()) {
    auto held = settings.queue->hold_outbound(row.queue_id, settings.node_id, at);
    if (!held)
      failed("dispatcher: hold_outbound failed", held.error().text(),
             {LogField("queue_id", row.queue_id), LogField("error", held.error().text())});
    claims->finished(row.queue_id);
  }

  // Claimed rows whose destinations may not send until their instant: each, and every other row
  // of its destination due by then, wait in the queue until then, so that no claim meets them
  // meanwhile; a pass's parks in one call, however many destinations it turned away.
  struct Parked {
    rec::OutboundQueueRow row;
    SteadyClock::time_point until;
    std::uint64_t opened;  // its lane's openings as it was judged
  };
  void park(const std::vector<Parked>& parked) {
    if (parked.empty()) return;
    // The queue's clock read first: the rows are due by the time the wake-up at `until` claims.
    const Timestamp now = Timestamp::now();
    const SteadyClock::time_point steady_now = SteadyClock::now();
    std::vector<Timestamp> to;
    std::vector<persist::store::OutboundQueue::ParkedRow> rows;
    std::set<std::string_view> destinations;
    for (const Parked& p : parked) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(p.until - steady_now);
      to.push_back(now.checked_add(Duration::from_millis(
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 0))))
                       .value_or(now));
      // A second row of one destination (a claim that passed twice) waits as held.
      if (destinations.insert(p.row.destination_key_id).second)
        rows.push_back({p.row.queue_id, p.row.destination_key_id, to.back()});
      else
        give_back(p.row, to.back());
    }
    auto moved = settings.queue->park_claimed(rows, settings.node_id);
    if (!moved)
      failed("dispatcher: park_claimed failed", moved.error().text(),
             {LogField("error", moved.error().text())});
    for (std::size_t i = 0; i < parked.size(); ++i) {
      const std::string& destination = parked[i].row.destination_key_id;
      claims->finished(parked[i].row.queue_id);
      if (moved)
        lanes->parked(destination, parked[i].until, to[i], parked[i].opened);
      else
        lanes->not_parked(destination, parked[i].until, parked[i].opened);
    }
  }

  // A parked destination may send again: its rows parked to `to` are due now.
  void release(const std::string& destination, Timestamp to) {
    const Timestamp now = Timestamp::now();
    if (to <= now) return;
    auto moved = settings.queue->reschedule_destination(destination, now, to, now);
    if (!moved)
      failed("dispatcher: reschedule_destination failed", moved.error().text(),
             {LogField("destination", destination), LogField("error", moved.error().text())});
  }

  // How the row's send, which its lane counts from `started`, ended.
  Awaitable<Ended> process(const rec::OutboundQueueRow& row, SteadyClock::time_point claimed_at,
                           SteadyClock::time_point started) {
    ++in_process;
    struct Leaving {
      Dispatcher& d;
      ~Leaving() { --d.in_process; }
    } leaving{*this};
    const std::shared_ptr<EdgeTransport>& transport = settings.transports.front();
    const std::string transport_id(transport->id());
    for (auto& [queue_id, on] : late->take()) unmarked.remember(queue_id, std::move(on));
    if (const std::string* sent_on = unmarked.find(row.queue_id)) {
      co_await mark_delivered(row, *sent_on, "dispatcher: mark_transport_delivered failed", claimed_at);
      co_return Ended::not_sent;
    }
    // A destination the transport does not know yet (the host has not made the peer known since
    // the start) is no attempt for a grace: the row waits, its attempt given back. Past the grace
    // it is unreachable like any destination that does not answer: its rows back off with it,
    // each try an attempt, until the peer is known or their time to live ends.
    if (!transport->knows_destination(row.destination_key_id)) {
      const std::uint64_t recheck_secs =
          outbound_retry_delay_secs(1, settings.retry_base.secs, settings.retry_max.secs, fresh_jitter());
      if (!lanes->not_known(row.destination_key_id, SteadyClock::now() + std::chrono::seconds(recheck_secs),
                            settings.not_known_grace)) {
        const TransportError unknown = TransportError::unreachable(
            fmt::format("no destination known for destination_key_id={}", row.destination_key_id));
        record(row, transport_id, attempt::SendFailed{std::string(unknown.error_class())});
        mark_failed(row, transport_id, unknown.error_class(), unknown.message(), claimed_at, true);
        co_return Ended::unreached;
      }
      const Timestamp recheck =
          Timestamp::now().checked_add(Duration::from_secs(recheck_secs)).value_or(Timestamp::now());
      auto held = settings.queue->hold_outbound(row.queue_id, settings.node_id, recheck);
      if (!held) {
        failed("dispatcher: hold_outbound failed", held.error().text(),
               {LogField("queue_id", row.queue_id), LogField("error", held.error().text())});
      } else if (!*held) {
        // The expiry sweep (or a cancel, or the claim sweep after a stall) moved the row between
        // the claim and the hold: the queue's outcome stands and nothing was sent.
        log_outbound(LogLevel::Debug, "dispatcher: row left its claim before the hold",
                     {LogField("queue_id", row.queue_id)});
      }
      co_return Ended::not_sent;
    }
    lanes->known(row.destination_key_id);
    // Each send of a row of this edge is a fresh time over the same message: a receiver refuses
    // an envelope older than its replay window, and a row may wait far longer than that. The
    // nonce, the message's id, stays.
    Bytes envelope = row.envelope_bytes;
    if (signer) {
      // A large row is resealed on the edge's envelope threads, off the dispatcher's.
      const auto reseal = [&] { return reseal_envelope(*signer, row.envelope_bytes); };
      std::expected<std::optional<Bytes>, EdgeError> resealed;
      if (settings.envelope_threads)
        resealed = co_await settings.envelope_threads->run(row.envelope_bytes.size(), reseal);
      else
        resealed = reseal();
      if (!resealed) {
        record(row, transport_id, attempt::SendFailed{std::string(RESEAL_FAILURE)});
        mark_failed(row, transport_id, RESEAL_FAILURE, resealed.error().message(), claimed_at);
        co_return Ended::not_sent;
      }
      if (*resealed) envelope = std::move(**resealed);
    }
    const std::size_t length = envelope.size();
    auto sent = co_await send_by_time_out(transport, row, std::move(envelope), claimed_at);
    if (!sent) {
      // The destination was heard again, or answered another send, while this one was out: what
      // failed is a path it does not answer on, and the row goes again at once by the one it
      // does, its attempt given back (its time to live still runs).
      if (!sent.error().is_own_store() && lanes->heard_since(row.destination_key_id, started)) {
        log_outbound(LogLevel::Debug,
                     "dispatcher: the destination answers on another path; the row goes again at once",
                     {LogField("queue_id", row.queue_id), LogField("error", sent.error().message())});
        give_back(row);
        co_return Ended::not_sent;
      }
      mark_failed(row, transport_id, sent.error().error_class(), sent.error().message(), claimed_at,
                  !sent.error().is_own_store());
      // A failure of this node's own store says nothing of the peer: its reachability and its
      // other rows' back-off stay as they were.
      if (sent.error().is_own_store()) co_return Ended::not_sent;
      record(row, transport_id, attempt::SendFailed{std::string(sent.error().error_class())});
      co_return Ended::unreached;
    }
    switch (sent->kind) {
      case TransportSendOutcome::Kind::Delivered:
        record(row, transport_id, attempt::Sent{});
        count_bytes_out(transport_id, length);
        co_await mark_delivered(row, transport_id, "dispatcher: mark_transport_delivered failed", claimed_at);
        break;
      case TransportSendOutcome::Kind::Queued:
        record(row, transport_id, attempt::Sent{});
        count_bytes_out(transport_id, length);
        // Parked by the transport is not taken by the receiver. A row that waits for its
        // acknowledgement may wait for it there; any other row stays the queue's to retry.
        if (row.requires_ack) {
          co_await mark_delivered(row, transport_id,
                                  "dispatcher: mark_transport_delivered failed (store-and-forward queued)",
                                  claimed_at);
        } else {
          mark_failed(row, transport_id, HELD_FAILURE, "held by the transport, not taken by the receiver",
                      claimed_at);
        }
        break;
      case TransportSendOutcome::Kind::Rejected: {
        // Every refusal, "replay_detected" among them, is a send the receiver did not take; the
        // retry goes out as a fresh envelope of a row this edge signed, as stored otherwise.
        // The row's class is the refusal's token (the code where the receiver named none), its
        // detail what the receiver said.
        const std::string error_class =
            sent->refusal.empty() ? fmt::format("reject {}", sent->code) : sent->refusal;
        const std::string detail = sent->rejection_text();
        // Summarised by refusal and destination (the source); a WARNING where this side must mend
        // something.
        log::log_summarised(
            OUTBOUND_LOG_TARGET,
            sent->refusal.empty() || refusal_may_pass_later(sent->refusal) ? LogLevel::Info : LogLevel::Warn,
            "outbound_refused:" + error_class, row.destination_key_id,
            "dispatcher: the receiver refused a row's envelope",
            {LogField("queue_id", row.queue_id), LogField("attempt", row.attempt_count),
             LogField("error_class", error_class), LogField("error", detail)});
        record(row, transport_id, attempt::SendFailed{sent->reason});
        mark_failed(row, transport_id, error_class, detail, claimed_at);
        break;
      }
    }
    co_return Ended::reached;
  }
};

}  // namespace

// --- shutdown signal ----------------------------------------------------------------------------

void ShutdownSignal::set(bool value) {
  {
    std::scoped_lock lock(mutex_);
    value_ = value;
  }
  sets_.advance();
}

bool ShutdownSignal::value() const {
  std::scoped_lock lock(mutex_);
  return value_;
}

std::uint64_t ShutdownSignal::generation() const { return sets_.generation(); }

Awaitable<bool> ShutdownSignal::changed_since(std::uint64_t seen, SteadyClock::time_point deadline) {
  return sets_.changed_since(seen, deadline);
}

// --- retry time ---------------------------------------------------------------------------------

std::uint64_t outbound_retry_delay_secs(std::int32_t attempt, std::uint64_t base_secs, std::uint64_t cap_secs,
                                        std::uint32_t jitter) {
  const auto exponent = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(attempt) - 1, 0, MAX_BACKOFF_EXPONENT));
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const std::uint64_t product = base_secs > std::numeric_limits<std::uint64_t>::max() / factor
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : base_secs * factor;
  const std::uint64_t delay = std::min(std::min(product, cap_secs),
                                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // delay * percent / 100 without overflow: delay is at most INT64_MAX, the percent at most 112.
  const std::uint64_t percent = 88 + jitter % 25;
  const std::uint64_t jittered = delay / 100 * percent + delay % 100 * percent / 100;
  return std::max<std::uint64_t>(1, jittered);
}

Timestamp next_outbound_attempt_after(std::int32_t attempt, Duration base, Duration cap) {
  const std::uint64_t delay = outbound_retry_delay_secs(attempt, base.secs, cap.secs, fresh_jitter());
  const Timestamp now = Timestamp::now();
  if (auto at = now.checked_add(Duration::from_secs(delay))) return *at;
  return Timestamp::from_unix_seconds(253'402'300'799);  // 9999-12-31T23:59:59Z
}

// --- dispatcher ---------------------------------------------------------------------------------

Awaitable<void> run_outbound_dispatcher(OutboundDispatchSettings settings,
                                        std::shared_ptr<ShutdownSignal> shutdown,
                                        std::shared_ptr<const EdgeIdentity> signer) {
  if (settings.transports.empty()) {
    log_outbound(LogLevel::Warn, "dispatcher: no transports configured; outbound loop idle");
    co_return;
  }
  auto claims = std::make_shared<HeldClaims>(settings.queue, settings.node_id);
  // The store closing gives back what is claimed before it refuses (the dispatcher then stops).
  const std::shared_ptr<void> closing =
      settings.queue->on_store_closing([weak = std::weak_ptr<HeldClaims>(claims)] {
        if (auto held = weak.lock()) held->give_back();
      });
  if (!settings.store_state) settings.store_state = std::make_shared<log::StateChange>(OUTBOUND_LOG_TARGET);
  const Duration retry_base = settings.retry_base;
  const Duration retry_max = settings.retry_max;
  const std::chrono::milliseconds send_time_out = send_time_out_of(settings);
  Dispatcher d{std::move(settings),
               std::move(signer),
               {},
               std::move(claims),
               std::make_shared<Lanes>(retry_base, retry_max, send_time_out),
               {},
               0,
               std::make_shared<ChangeSignal>()};
  const std::chrono::milliseconds poll = as_chrono(d.settings.poll_interval);
  const std::shared_ptr<ChangeSignal> rows_added = d.settings.rows_added;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The sends in flight run on one strand (they share `unmarked`); each frees its slot as it ends.
  auto strand = asio::make_strand(executor);
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  auto slot_freed = std::make_shared<ChangeSignal>();
  // A destination heard again has its lane opened anew, and the claims look for its rows at once
  // when that let them go (a peer's every link and announce is told: most change nothing).
  const std::shared_ptr<void> heard = d.settings.transports.front()->on_heard_again(
      [lanes = std::weak_ptr<Lanes>(d.lanes),
       freed = std::weak_ptr<ChangeSignal>(slot_freed)](const std::string& destination) {
        auto held = lanes.lock();
        if (!held || !held->heard_again(destination)) return;
        if (auto signal = freed.lock()) signal->advance();
      });
  // Rows that another writer of the same store in this process adds (the engine's own methods)
  // wake the wait as the edge's own do.
  const std::shared_ptr<void> hearing =
      rows_added ? d.settings.queue->on_rows_added([weak = std::weak_ptr<ChangeSignal>(rows_added)] {
        if (auto signal = weak.lock()) signal->advance();
      })
                 : nullptr;
  for (;;) {
    const std::uint64_t seen = shutdown->generation();
    const std::uint64_t rows_seen = rows_added ? rows_added->generation() : 0;
    const std::uint64_t slots_seen = slot_freed->generation();
    const bool closed = d.claims->given_back();
    if (shutdown->value() || closed) {
      // Rows already claimed are finished first.
      for (;;) {
        const std::uint64_t freed = slot_freed->generation();
        if (in_flight->load() == 0) break;
        (void)co_await slot_freed->changed_since(freed, SteadyClock::time_point::max());
      }
      log_outbound(LogLevel::Info, closed ? "dispatcher: store closed; claimed rows given back"
                                          : "dispatcher: shutdown signal received");
      co_return;
    }
    Lanes::Plan plan = d.lanes->plan(SteadyClock::now());
    for (const auto& [destination, to] : plan.released) d.release(destination, to);
    bool poll_due = true;  // with the bound full the wait is for a send's end, not for the poll
    if (plan.free == 0) {
      poll_due = false;
    } else {
      const std::uint64_t wanted = std::min<std::uint64_t>(d.settings.batch_size, plan.free);
      const SteadyClock::time_point claimed_at = SteadyClock::now();
      // One row of a destination a claim, the earliest due of its lane, none of one whose window
      // is full: the claim passes again as long as it finds rows, so each lane's room is counted
      // afresh.
      EdgeOutboundQueue::Result<std::vector<rec::OutboundQueueRow>> claimed =
          d.claims->claim(as_i64(wanted), as_i64(d.settings.claim_duration_secs),
                          {.one_per_destination = true, .excluded_destinations = std::move(plan.left_out)});
      if (!claimed) {
        d.failed("dispatcher: claim_pending_outbound failed", claimed.error().text(),
                 {LogField("error", claimed.error().text())});
      } else {
        d.settings.store_state->holding(STORE_BACK);
      }
      // Each row claimed starts, or is given back when its lane may not send now.
      bool found = false;
      std::vector<Dispatcher::Parked> parked;
      if (claimed) {
        for (rec::OutboundQueueRow& row : *claimed) {
          found = true;
          const Lanes::Verdict verdict = d.lanes->admit(row.destination_key_id, SteadyClock::now());
          if (verdict.how == Lanes::Verdict::How::give_back) {
            d.give_back(row);
            continue;
          }
          if (verdict.how == Lanes::Verdict::How::park) {
            parked.push_back({std::move(row), verdict.until, verdict.opened});
            continue;
          }
          in_flight->fetch_add(1);
          const SteadyClock::time_point started = d.lanes->started(row.destination_key_id);
          asio::co_spawn(
              strand,
              [&d, row = std::move(row), claimed_at, started]() -> Awaitable<void> {
                Dispatcher::Ended how = Dispatcher::Ended::not_sent;
                try {
                  how = co_await d.process(row, claimed_at, started);
                } catch (...) {
                  d.lanes->ended(row.destination_key_id, started, Dispatcher::Ended::not_sent);
                  throw;
                }
                d.lanes->ended(row.destination_key_id, started, how);
                d.claims->finished(row.queue_id);
              },
              [in_flight, slot_freed](const std::exception_ptr&) {
                in_flight->fetch_sub(1);
                slot_freed->advance();
              });
        }
      }
      d.park(parked);
      // More may be due (of other destinations, or past this claim's size), claimed as soon as
      // there is room.
      if (found) continue;
    }
    // A row added after the claim looked (by this process), or a send ending, wakes the wait;
    // rows that fall due later, or that another process adds, wait for the poll.
    auto woken = std::make_shared<Notifier>(executor);
    if (shutdown->watch(seen, woken) || (rows_added && rows_added->watch(rows_seen, woken)) ||
        slot_freed->watch(slots_seen, woken))
      continue;
    // A destination's back-off or hold ending brings its rows back before the poll would.
    const auto until =
        std::min(poll_due ? deadline_after(poll) : SteadyClock::time_point::max(), d.lanes->next_change());
    (void)co_await woken->wait_until(until);
  }
}

// --- sweeper ------------------------------------------------------------------------------------

Awaitable<void> run_outbound_sweeper(std::shared_ptr<EdgeOutboundQueue> queue,
                                     std::shared_ptr<ShutdownSignal> shutdown, OutboundSweepPeriods periods,
                                     std::shared_ptr<log::StateChange> store_state) {
  if (!store_state) store_state = std::make_shared<log::StateChange>(OUTBOUND_LOG_TARGET);
  const std::uint64_t seen = shutdown->generation();
  using Sweep = EdgeOutboundQueue::Result<std::int64_t> (EdgeOutboundQueue::*)();
  struct Timer {
    std::chrono::milliseconds period;
    Sweep sweep;
    std::string_view failure;
    SteadyClock::time_point due;
  };
  const auto start = SteadyClock::now();
  std::vector<Timer> timers{
      {periods.ack, &EdgeOutboundQueue::sweep_ack_timeouts, "sweep_ack_timeouts failed", start},
      {periods.ttl, &EdgeOutboundQueue::sweep_ttl_expired, "sweep_ttl_expired failed", start},
      {periods.claims, &EdgeOutboundQueue::sweep_expired_claims, "sweep_expired_claims failed", start},
  };
  // The store closing ends the sweeps: every one would fail from then on.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<void> closing = queue->on_store_closing([closed] { closed->store(true); });
  std::mt19937 order{std::random_device{}()};
  for (;;) {
    if (closed->load()) {
      log_outbound(LogLevel::Info, "sweeper: store closed");
      co_return;
    }
    // The due timers, in a random order so none starves the others; a missed tick fires now.
    const auto now = SteadyClock::now();
    std::vector<Timer*> due;
    for (Timer& t : timers) {
      if (t.due <= now) due.push_back(&t);
    }
    std::shuffle(due.begin(), due.end(), order);
    for (Timer* t : due) {
      if (shutdown->generation() != seen) co_return;
      auto swept = ((*queue).*(t->sweep))();
      if (swept) {
        store_state->holding(STORE_BACK);
      } else {
        log_outbound(LogLevel::Debug, t->failure, {LogField("error", swept.error().text())});
        // A failure under a close (the edge closing, then the engine) is the close.
        if (!closed->load() && shutdown->generation() == seen && is_store_outage(swept.error().text()))
          store_state->failing(store_gone(swept.error().text()), {LogField("error", swept.error().text())});
      }
      t->due += t->period;
      if (t->due <= SteadyClock::now()) t->due = SteadyClock::now();
    }
    auto next = timers.front().due;
    for (const Timer& t : timers) next = std::min(next, t.due);
    if (co_await shutdown->changed_since(seen, next)) co_return;
  }
}

OutboundWorkers spawn_outbound_workers(const std::shared_ptr<Edge>& edge, Runtime& runtime,
                                       std::shared_ptr<ShutdownSignal> shutdown,
                                       std::shared_ptr<log::StateChange> store_state) {
  asio::io_context& io = runtime.io_context();
  OutboundWorkers workers;
  OutboundDispatchSettings settings = outbound_dispatch_settings(*edge);
  if (!store_state) store_state = std::make_shared<log::StateChange>(OUTBOUND_LOG_TARGET);
  settings.store_state = store_state;
  workers.dispatcher = asio::co_spawn(
      io,
      run_outbound_dispatcher(std::move(settings), shutdown,
                              std::shared_ptr<const EdgeIdentity>(edge, &edge->envelope_signer())),
      asio::use_future);
  workers.sweeper = asio::co_spawn(
      io,
      run_outbound_sweeper(edge->outbound_queue_handle(), std::move(shutdown), {}, std::move(store_state)),
      asio::use_future);
  return workers;
}

}  // namespace morva::edge
