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
// Rows in flight at once. Each send runs on a link of its own, so a backlog to one destination is
// not bounded by one envelope's round trips; a receiver's ingress budgets stay far above this.
constexpr std::size_t ROWS_IN_FLIGHT = 8;
// Rows of one destination in flight at most. One not heard from yet holds no more than half the
// places while its first sends wait out their time-out, the other half serving the rest; one that
// answered may hold all but one, which stays free for any other; one that dawdles two.
constexpr std::size_t DESTINATION_SHARE = ROWS_IN_FLIGHT / 2;
constexpr std::size_t ANSWERING_DESTINATION_SHARE = ROWS_IN_FLIGHT - 1;
constexpr std::size_t DAWDLING_SHARE = 2;
// The places that destinations which do not answer hold together, and those that destinations
// not known to answer in time hold together (so one that does always has a place).
constexpr std::size_t NOT_ANSWERING_PLACES = ROWS_IN_FLIGHT / 2;
constexpr std::size_t UNPROVEN_PLACES = ROWS_IN_FLIGHT - 1;
// A send unanswered this long makes its destination one that does not answer, and stops holding
// a place (each still holds its link until its time-out). While this many sends are overdue, no
// send starts for a destination not known to answer in time but in a place kept for one not
// heard from yet; and sends in flight of all destinations together, overdue or not, stay under
// IN_FLIGHT_BOUND but for that place and one kept for destinations that answer in time, which goes
// to the one that answered last, and which it takes over (once a NEWCOMER_HOLD) from a send of
// one that answered before it. However many destinations freeze after answering, and in whatever
// order, the overdue sends together are bounded (the bound and three a NEWCOMER_HOLD for as long
// as a send may take) and one that answers now has a place within NEWCOMER_HOLD, the one that
// answered last at once but for a take-over within the hold.
constexpr std::chrono::milliseconds SLOW_ANSWER = OUTBOUND_SLOW_ANSWER;
// How long a send of a destination not heard from yet keeps the newcomers' place to itself. Such
// destinations are tried one after another in that place, so a dead one ahead in line costs the
// next this long, not a SLOW_ANSWER; each is tried there once, its later sends waiting as any
// other's.
constexpr std::chrono::milliseconds NEWCOMER_HOLD{1'000};
// How long an answer vouches for the sends that were in flight to its destination when it came:
// past this without another answer they hold a place as any unanswered send does, so one that
// froze with a full pipeline gives its places back to the shared bound within a second.
constexpr std::chrono::milliseconds ANSWER_VOUCHES{1'000};
constexpr std::size_t OVERDUE_ALLOWANCE = ROWS_IN_FLIGHT;
constexpr std::size_t IN_FLIGHT_BOUND = ROWS_IN_FLIGHT + OVERDUE_ALLOWANCE;
// Destinations whose back-off the dispatcher remembers; past this, those with nothing in flight
// whose back-off has passed are forgotten first.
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

// Each destination's part of the places in flight, by how it answers. One that answers now (it
// answered in time, and every send of it in flight started before its latest answer, less than
// ANSWER_VOUCHES ago) may hold all places but one, which stays free for any other; any other, one
// not heard from yet or one with a send unanswered, half of them beside its answered sends: a
// destination with a send unanswered earns no further place from how well it answered before, and
// its unanswered sends hold places among those of destinations not known to answer in time. Sends of those
// not heard from yet or not answering, not yet past SLOW_ANSWER, hold all places but one together, and none
// start while OVERDUE_ALLOWANCE sends are past it (a row of a destination first met in a claim beyond that is
// given back, its attempt not counted, and the destination waits for a place like the others). One that does
// not answer (a send failed on the way, it answered later than SLOW_ANSWER, or a send of it is in flight past
// that) shares with the others like it the NOT_ANSWERING_PLACES, max-min over what each holds; a failing one
// is left out of the claims until its back-off (the retry rule over its rounds of failures) has passed, and
// is then tried with one row at a time until a send reaches it. A send in flight past SLOW_ANSWER stops
// holding one of the ROWS_IN_FLIGHT places, so that however many destinations dawdle, the others keep their
// places; a destination not heard from yet, with nothing in flight, has its first send beyond the places
// while the sends that hold none leave room (see Tally::first_send_room); the sends in flight of all of them
// together, overdue or not, stay under IN_FLIGHT_BOUND but for the places kept for those answering in time
// and newcomers (so a destination that answered and then froze, like any other, holds its sends within that
// bound once they are overdue). Rows meanwhile stay in the queue untouched: their order, attempts and time to
// live are the queue's, as for every row.
class DestinationShares {
 public:
  using TimePoint = SteadyClock::time_point;
  DestinationShares(Duration base, Duration cap) : base_(base), cap_(cap) {}

  // What a claim may take now: how many rows, and the destinations it leaves out (at their share,
  // backing off, or beyond what the destinations that do not answer may hold together).
  struct Plan {
    std::size_t free_places = 0;
    std::vector<std::string> left_out;
    // At the bound, the kept place of those answering in time goes first: a first claim leaves
    // out every other (and gives back a row of one first met); only when it finds nothing, and
    // the newcomers' kept place is free, does a second claim leave out `then_left_out`.
    bool answering_first = false;
    bool second_claim = false;
    std::vector<std::string> then_left_out;
    // Before those: a claim that leaves out every destination answering in time but the one that
    // answered last.
    std::optional<std::vector<std::string>> latest_first;
    // After them, below the bound: first sends of destinations not heard from yet, beyond the
    // places, leaving out every destination known but those.
    std::size_t first_sends = 0;
    std::vector<std::string> first_sends_left_out;
    bool known_first_sends = false;  // of destinations the main claim leaves out
  };
  [[nodiscard]] Plan plan(TimePoint now) {
    std::scoped_lock lock(mutex_);
    Plan plan;
    const Tally held = tally(now);
    // At the bound only the two kept places are left: one send of a destination answering in
    // time, and one of a destination not heard from yet, each with nothing else in flight.
    const bool at_bound = held.at_bound();
    const bool answering_kept = at_bound && held.answering_kept_free();
    // At the bound, the kept place goes first to the destination that answered last: whatever
    // answered before the others fell silent may have fallen silent with them.
    const std::string* latest = nullptr;
    const Share* last = nullptr;  // the last to answer of all, a send in flight or not
    for (auto& [destination, share] : by_destination_) {
      if (answers_now(share, now) && room(share, now) > 0 && settled(share, now) == 0 &&
          (latest == nullptr || by_destination_.at(*latest).answer_at < share.answer_at))
        latest = &destination;
      if (share.answered && !dawdles(share, now) && (last == nullptr || last->answer_at < share.answer_at))
        last = &share;
    }
    // One that answered before it holds the place only while the last to answer has no row; once
    // it took the place over, the place stays the last to answer's until the hold it cut short
    // would have ended, so the others' sends beyond the bound start no faster than without it.
    // None of that while the last to answer has a send in flight: that may be answered at once.
    const std::string* last_free =
        latest != nullptr && &by_destination_.at(*latest) == last ? latest : nullptr;
    const bool taking_over =
        at_bound && !answering_kept && last_free != nullptr && may_take_over(held, *last_free, now);
    const bool latest_only = taking_over || (answering_kept && kept_for_latest_until_ > now);
    // Below the bound with the places of those not known to answer in time full, a send of one
    // that answered before holds no place once it is unanswered: such sends start one a
    // NEWCOMER_HOLD, but those of destinations that answered since the oldest of them started and
    // of the last to answer before it, so that destinations that answered and froze do not fill
    // the room beyond the places, which is the newcomers' first sends' too, and one that answers
    // now is not kept waiting by them.
    const bool beyond_held = !at_bound && held.unproven >= UNPROVEN_PLACES && held.answered_fresh > 0;
    const Share* last_before = nullptr;  // the last to answer before the oldest of those sends
    for (const auto& [destination, share] : by_destination_)
      if (share.answered && !dawdles(share, now) && share.answer_at < held.answered_unanswered_since &&
          (last_before == nullptr || last_before->answer_at < share.answer_at))
        last_before = &share;
    std::vector<std::pair<const std::string*, Share*>> candidates;
    bool answering_waits = false;  // one answering in time may take a place
    for (auto& [destination, share] : by_destination_) {
      const bool answers_in_time = answers_now(share, now);
      if (room(share, now) == 0 ||
          (at_bound && answers_in_time &&
           (latest_only ? &destination != last_free : !answering_kept || settled(share, now) > 0)) ||
          (beyond_held && answers_in_time && share.answer_at < held.answered_unanswered_since &&
           &share != last_before))
        plan.left_out.push_back(destination);
      else if (!answers_in_time)
        candidates.emplace_back(&destination, &share);
      else
        answering_waits = true;
    }
    // The places left to destinations that have not answered in time go to those holding least,
    // then to those left out longest.
    const auto left = [](std::size_t bound, std::size_t held) { return bound > held ? bound - held : 0; };
    std::size_t not_answering_left = left(NOT_ANSWERING_PLACES, held.not_answering);
    std::size_t unproven_left = at_bound ? 0 : held.unproven_room();
    // (While those places have room, a newcomer's first send takes one of them.)
    plan.first_sends = at_bound || unproven_left > 0 ? 0 : held.first_send_room();
    std::size_t first_sends_left = plan.first_sends;
    std::set<const std::string*> first_sending;
    // One not heard from yet, with nothing in flight, has the newcomers' kept place when the
    // others have none left for it.
    bool kept_left = unproven_left == 0 && held.newcomer_kept_free();
    std::ranges::sort(candidates, [](const auto& a, const auto& b) {
      return std::pair(a.second->sends.size(), a.second->offered_at) <
             std::pair(b.second->sends.size(), b.second->offered_at);
    });
    std::optional<std::string> kept_for;
    for (auto& [destination, share] : candidates) {
      const bool dawdling = dawdles(*share, now);
      if (unproven_left > 0 && (!dawdling || not_answering_left > 0)) {
        --unproven_left;
        if (dawdling) --not_answering_left;
        share->offered_at = now;
      } else if (kept_left && fresh(*share)) {
        kept_left = false;
        share->offered_at = now;
        kept_for = *destination;
      } else {
        plan.left_out.push_back(*destination);
        if (first_sends_left > 0 && fresh(*share)) {
          --first_sends_left;
          share->offered_at = now;
          first_sending.insert(destination);
        }
      }
    }
    plan.known_first_sends = !first_sending.empty();
    if (plan.first_sends > 0)
      for (const auto& [destination, share] : by_destination_)
        if (!first_sending.contains(&destination)) plan.first_sends_left_out.push_back(destination);
    if (!at_bound) {
      const std::size_t busy = held.places_held();
      plan.free_places =
          std::min(ROWS_IN_FLIGHT > busy ? ROWS_IN_FLIGHT - busy : 0, IN_FLIGHT_BOUND - held.in_flight);
    } else if ((answering_kept || taking_over) && answering_waits) {
      plan.free_places = 1;
      plan.answering_first = true;
      plan.second_claim = held.newcomer_kept_free();
      plan.then_left_out = plan.left_out;
      if (kept_for) plan.left_out.push_back(*kept_for);
      if (!latest_only) {  // else the last to answer is the only one left in
        plan.latest_first = plan.left_out;
        for (const auto& [destination, share] : by_destination_)
          if (&destination != latest && answers_now(share, now) &&
              std::ranges::find(plan.left_out, destination) == plan.left_out.end())
            plan.latest_first->push_back(destination);
      }
    } else {
      plan.free_places = held.newcomer_kept_free() ? 1 : 0;
    }
    return plan;
  }
  // Whether a row the claim found may go now: of a destination this dispatcher did not know, while
  // there is a place or room for a first send; in a claim of first sends (`first_send`), of one not
  // heard from yet with nothing in flight, while there is room. One that may not is known from now
  // on, left out until it has a place.
  [[nodiscard]] bool admit(const std::string& destination, TimePoint now, bool answering_first,
                           bool first_send = false) {
    std::scoped_lock lock(mutex_);
    const Tally held = tally(now);
    const bool room = !held.at_bound() && held.first_send_room() > 0;
    if (auto it = by_destination_.find(destination); it != by_destination_.end())
      return !first_send || (room && fresh(it->second));
    if (!answering_first && ((!held.at_bound() && (held.unproven_room() > 0 || room)) ||
                             (!first_send && held.newcomer_kept_free())))
      return true;
    by_destination_[destination].offered_at = now;
    return false;
  }
  // How many first sends may start now beyond the places (see Tally::first_send_room).
  [[nodiscard]] std::size_t first_send_room(TimePoint now) const {
    std::scoped_lock lock(mutex_);
    const Tally held = tally(now);
    return held.at_bound() ? 0 : held.first_send_room();
  }
  // The earliest moment a plan may change without a send ending: a back-off or a hold ending, a
  // send turning overdue; max() when none.
  [[nodiscard]] TimePoint next_change() const {
    std::scoped_lock lock(mutex_);
    auto next = TimePoint::max();
    const auto now = SteadyClock::now();
    for (const auto& [destination, share] : by_destination_) {
      if (share.failures > 0 && share.retry_at > now && share.sends.empty())
        next = std::min(next, share.retry_at);
      if (share.held_until > now) next = std::min(next, share.held_until);
      for (TimePoint started : share.sends)
        for (TimePoint change : {started + NEWCOMER_HOLD, started + SLOW_ANSWER})
          if (change > now) next = std::min(next, change);
      if (!share.sends.empty() && share.answer_at + ANSWER_VOUCHES > now)
        next = std::min(next, share.answer_at + ANSWER_VOUCHES);
    }
    if (kept_for_latest_until_ > now) next = std::min(next, kept_for_latest_until_);
    return next;
  }
  // A send starts (`kept`: in the place kept at the bound for those answering in time, which it
  // holds until it ends, for NEWCOMER_HOLD at most: one that froze after answering holds it no
  // longer than a newcomer holds its own, and no longer than one that answered after it has no
  // row due); its start, which its end hands back.
  TimePoint started(const std::string& destination, bool kept) {
    std::scoped_lock lock(mutex_);
    const TimePoint now = SteadyClock::now();
    by_destination_[destination].sends.insert(now);
    if (kept) {
      if (answering_kept_ && answering_kept_->first != destination &&
          answering_kept_->second + NEWCOMER_HOLD > now)
        kept_for_latest_until_ = std::max(kept_for_latest_until_, answering_kept_->second + NEWCOMER_HOLD);
      answering_kept_ = std::pair(destination, now);
    }
    forget_some();
    return now;
  }
  // The send ended; `reached`: the destination answered (took it or refused it), `unreached`: it
  // failed on the way; neither: no send was made.
  enum class Ended : std::uint8_t { reached, unreached, not_sent };
  void ended(const std::string& destination, TimePoint started_at, Ended how) {
    std::scoped_lock lock(mutex_);
    auto it = by_destination_.find(destination);
    if (it == by_destination_.end()) return;
    Share& share = it->second;
    if (auto send = share.sends.find(started_at); send != share.sends.end()) share.sends.erase(send);
    if (answering_kept_ && answering_kept_->first == destination && answering_kept_->second == started_at)
      answering_kept_.reset();
    const TimePoint now = SteadyClock::now();
    if (how == Ended::reached) {
      share.failures = 0;
      share.answered = true;
      share.answer_at = std::max(share.answer_at, now);
      // A send older than the last one answered says nothing of how it answers now.
      if (started_at >= share.answered_from) {
        share.answered_from = started_at;
        share.slow = now - started_at > SLOW_ANSWER;
      }
    } else if (how == Ended::unreached && started_at >= share.failed_at &&
               (!share.answered || started_at > share.answered_from)) {
      // One failure a round: the sends that were in flight when it went away end with it.
      share.failures = std::min<std::uint32_t>(share.failures + 1, MAX_BACKOFF_EXPONENT + 1);
      share.failed_at = now;
      const std::uint64_t secs = outbound_retry_delay_secs(static_cast<std::int32_t>(share.failures),
                                                           base_.secs, cap_.secs, fresh_jitter());
      share.retry_at = now + std::chrono::seconds(std::min<std::uint64_t>(secs, 365ULL * 24 * 3600));
    }
    if (share.sends.empty() && share.failures == 0 && !share.answered && !share.unknown_since)
      by_destination_.erase(it);
  }
  // The transport does not know the destination: whether its rows may still wait for it without
  // an attempt (for `grace` from the first time it was found unknown), left out of the claims
  // until `until`. Past that it is unreachable like any destination that does not answer.
  bool not_known(const std::string& destination, TimePoint until, std::chrono::milliseconds grace) {
    std::scoped_lock lock(mutex_);
    Share& share = by_destination_[destination];
    const TimePoint now = SteadyClock::now();
    if (!share.unknown_since) share.unknown_since = now;
    if (now - *share.unknown_since >= grace) return false;
    share.held_until = std::max(share.held_until, until);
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
  struct Share {
    std::multiset<TimePoint> sends;  // the starts of its sends in flight
    std::uint32_t failures = 0;      // rounds of sends in a row that did not reach it
    TimePoint failed_at{};           // when the last round's failure was counted
    TimePoint retry_at{};
    bool answered = false;                   // a send reached it
    TimePoint answered_from{};               // the start of the latest send that reached it
    TimePoint answer_at{};                   // when the latest answer came
    bool slow = false;                       // the last answer came later than SLOW_ANSWER
    TimePoint offered_at{};                  // when it last had a place among those that do not answer
    std::optional<TimePoint> unknown_since;  // the transport did not know it
    TimePoint held_until{};
  };
  // The sends in flight: all, those past SLOW_ANSWER, those of destinations that do not answer,
  // and those not past SLOW_ANSWER of destinations not known to answer in time.
  struct Tally {
    std::size_t in_flight = 0;
    std::size_t overdue = 0;
    std::size_t not_answering = 0;
    std::size_t unproven = 0;
    std::size_t unproven_fresh = 0;  // of those not heard from yet or dawdling, started within NEWCOMER_HOLD
    std::size_t answered_fresh =
        0;  // unanswered of those that answered in time, started within NEWCOMER_HOLD
    TimePoint answered_unanswered_since = TimePoint::max();  // the oldest start of those, of any age
    bool answering_kept_held = false;  // a send started in that kept place within NEWCOMER_HOLD
    // More sends for destinations not known to answer in time only while the overdue sends are
    // within their allowance: so those sends and the overdue beyond it never take all places.
    [[nodiscard]] std::size_t unproven_room() const {
      if (overdue >= OVERDUE_ALLOWANCE) return 0;
      return UNPROVEN_PLACES > unproven ? UNPROVEN_PLACES - unproven : 0;
    }
    [[nodiscard]] bool at_bound() const { return in_flight >= IN_FLIGHT_BOUND; }
    // Overdue sends hold no place (the bound holds them all), and those of destinations not known
    // to answer in time hold UNPROVEN_PLACES at most together: a newcomer's send that went on in
    // the newcomers' kept place past its hold keeps none of the place left for the others.
    [[nodiscard]] std::size_t places_held() const {
      return in_flight - overdue - unproven + std::min(unproven, UNPROVEN_PLACES);
    }
    // Sends that hold no place (overdue, or beyond the places of those not known to answer in
    // time) share OVERDUE_ALLOWANCE: a destination not heard from yet has its first send there
    // while the places are full, so a newcomer is not kept in line behind every other newcomer
    // and every destination that fell silent, one NEWCOMER_HOLD each; the places stay the
    // others', and all sends together stay under IN_FLIGHT_BOUND.
    [[nodiscard]] std::size_t first_send_room() const {
      const std::size_t beyond = in_flight - places_held();
      const std::size_t room = OVERDUE_ALLOWANCE > beyond ? OVERDUE_ALLOWANCE - beyond : 0;
      return std::min(room, IN_FLIGHT_BOUND > in_flight ? IN_FLIGHT_BOUND - in_flight : 0);
    }
    // The newcomers' kept place is free while no send of a destination not known to answer in
    // time started within NEWCOMER_HOLD; that of those answering in time, at the bound, while none
    // of theirs holds a place.
    [[nodiscard]] bool newcomer_kept_free() const { return unproven_fresh == 0; }
    [[nodiscard]] bool answering_kept_free() const {
      return in_flight - overdue - unproven == 0 && !answering_kept_held;
    }
  };
  [[nodiscard]] Tally tally(TimePoint now) const {
    Tally t;
    for (const auto& [destination, share] : by_destination_) {
      const bool dawdling = dawdles(share, now);
      const bool unproven = dawdling || !share.answered;
      t.in_flight += share.sends.size();
      if (dawdling) t.not_answering += share.sends.size();
      for (TimePoint started : share.sends) {
        const bool overdue = started + SLOW_ANSWER <= now;
        t.overdue += overdue ? 1 : 0;
        t.unproven += !overdue && (dawdling || !vouched(share, started, now)) ? 1 : 0;
        t.unproven_fresh += unproven && started + NEWCOMER_HOLD > now ? 1 : 0;
        if (!unproven && !overdue && !vouched(share, started, now)) {
          t.answered_fresh += started + NEWCOMER_HOLD > now ? 1 : 0;
          t.answered_unanswered_since = std::min(t.answered_unanswered_since, started);
        }
      }
    }
    t.answering_kept_held = answering_kept_ && answering_kept_->second + NEWCOMER_HOLD > now;
    return t;
  }
  // Not heard from yet, nothing failed, nothing in flight.
  [[nodiscard]] static bool fresh(const Share& share) {
    return !share.answered && share.failures == 0 && !share.slow && share.sends.empty();
  }
  // A send in flight past SLOW_ANSWER counts only when it started after the latest send that
  // reached the destination: one that answers again (a peer back up) is not held to the sends it
  // lost while it was away.
  [[nodiscard]] static bool dawdles(const Share& share, TimePoint now) {
    if (share.failures > 0 || share.slow) return true;
    const auto since = share.answered ? share.sends.upper_bound(share.answered_from) : share.sends.begin();
    return since != share.sends.end() && *since + SLOW_ANSWER <= now;
  }
  // Whether a send that started at `started` is one an answer came after, less than ANSWER_VOUCHES
  // ago: the destination was answering while it was in flight.
  [[nodiscard]] static bool vouched(const Share& share, TimePoint started, TimePoint now) {
    return share.answered && started <= share.answer_at && now < share.answer_at + ANSWER_VOUCHES;
  }
  // Its sends in flight, not yet past SLOW_ANSWER, that no answer vouches for.
  [[nodiscard]] static std::size_t unanswered(const Share& share, TimePoint now) {
    return static_cast<std::size_t>(std::ranges::count_if(share.sends, [&](TimePoint started) {
      return started + SLOW_ANSWER > now && !vouched(share, started, now);
    }));
  }
  // It answered in time, and no send of it in flight is unanswered.
  [[nodiscard]] static bool answers_now(const Share& share, TimePoint now) {
    return share.answered && !dawdles(share, now) && unanswered(share, now) == 0;
  }
  // Its sends in flight not yet past SLOW_ANSWER.
  [[nodiscard]] static std::size_t settled(const Share& share, TimePoint now) {
    return static_cast<std::size_t>(std::distance(
        share.sends.lower_bound(now - SLOW_ANSWER + std::chrono::nanoseconds(1)), share.sends.end()));
  }
  [[nodiscard]] static std::size_t room(const Share& share, TimePoint now) {
    std::size_t cap = 0;
    if (share.held_until > now)
      cap = 0;
    else if (share.failures > 0)
      cap = share.retry_at <= now ? 1 : 0;
    else if (dawdles(share, now))
      cap = DAWDLING_SHARE;
    else
      cap = answers_now(share, now) ? ANSWERING_DESTINATION_SHARE : DESTINATION_SHARE;
    // One that answers now holds the places of its sends not yet overdue (those it lost while
    // away are held by the bound on all overdue sends), one that answered in time with a send
    // unanswered its unanswered sends beside those, all but one place at most; any other every
    // send it has in flight.
    std::size_t holding = share.sends.size();
    if (cap == ANSWERING_DESTINATION_SHARE) holding = settled(share, now);
    if (cap == DESTINATION_SHARE && share.answered) holding = unanswered(share, now);
    std::size_t left = cap > holding ? cap - holding : 0;
    if (share.answered && cap == DESTINATION_SHARE)
      left = std::min(
          left, ANSWERING_DESTINATION_SHARE - std::min(ANSWERING_DESTINATION_SHARE, settled(share, now)));
    return left;
  }
  // Whether `latest`, the one that answered last, may take the kept place of those answering in
  // time from the send that holds it, of one that answered before it: not again until the hold
  // the last take-over cut short would have ended.
  [[nodiscard]] bool may_take_over(const Tally& held, const std::string& latest, TimePoint now) const {
    if (!answering_kept_ || !held.answering_kept_held || held.in_flight - held.overdue - held.unproven != 0 ||
        answering_kept_->first == latest || kept_for_latest_until_ > now)
      return false;
    auto holder = by_destination_.find(answering_kept_->first);
    return holder == by_destination_.end() || holder->second.answer_at < by_destination_.at(latest).answer_at;
  }
  void forget_some() {
    if (by_destination_.size() <= MAX_DESTINATIONS_REMEMBERED) return;
    const auto now = SteadyClock::now();
    std::erase_if(by_destination_, [&](const auto& entry) {
      return entry.second.sends.empty() && entry.second.retry_at <= now && entry.second.held_until <= now;
    });
  }

  Duration base_;
  Duration cap_;
  mutable std::mutex mutex_;  // guards by_destination_, answering_kept_ and kept_for_latest_until_
  std::map<std::string, Share> by_destination_;
  std::optional<std::pair<std::string, TimePoint>> answering_kept_;  // the send in that kept place
  TimePoint kept_for_latest_until_{};  // the end of the hold of the send last taken over there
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
  using Ended = DestinationShares::Ended;
  using SendResult = std::expected<TransportSendOutcome, TransportError>;
  OutboundDispatchSettings settings;
  std::shared_ptr<const EdgeIdentity> signer;
  UnmarkedDeliveries unmarked;
  std::shared_ptr<HeldClaims> claims;
  DestinationShares shares;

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

  // How long a send may take: its claim, less what its mark needs.
  [[nodiscard]] std::chrono::milliseconds send_time_out() const {
    if (settings.claim_duration_secs == 0) return SEND_TIME_OUT_WITHOUT_CLAIM;
    const std::uint64_t claim_ms = std::min<std::uint64_t>(settings.claim_duration_secs,
                                                           std::numeric_limits<std::int64_t>::max() / 1000) *
                                   1000;
    return std::chrono::milliseconds(as_i64(claim_ms - claim_ms / 100 * CLAIM_LEFT_FOR_THE_MARK_PERCENT));
  }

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
                   std::string_view error_class, std::string_view detail,
                   SteadyClock::time_point claimed_at) const {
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
    if (std::holds_alternative<rec::failure_outcome::Abandoned>(*marked)) left_the_send_stage();
  }

  // A claimed row that has no place yet: pending again at once, the claim's attempt given back.
  void give_back(const rec::OutboundQueueRow& row) {
    auto held = settings.queue->hold_outbound(row.queue_id, settings.node_id, Timestamp::now());
    if (!held)
      failed("dispatcher: hold_outbound failed", held.error().text(),
             {LogField("queue_id", row.queue_id), LogField("error", held.error().text())});
    claims->finished(row.queue_id);
  }

  // How the row's send ended, for its destination's share.
  Awaitable<Ended> process(const rec::OutboundQueueRow& row, SteadyClock::time_point claimed_at) {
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
      if (!shares.not_known(row.destination_key_id, SteadyClock::now() + std::chrono::seconds(recheck_secs),
                            settings.not_known_grace)) {
        const TransportError unknown = TransportError::unreachable(
            fmt::format("no destination known for destination_key_id={}", row.destination_key_id));
        record(row, transport_id, attempt::SendFailed{std::string(unknown.error_class())});
        mark_failed(row, transport_id, unknown.error_class(), unknown.message(), claimed_at);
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
    shares.known(row.destination_key_id);
    // Each send of a row of this edge is a fresh time over the same message: a receiver refuses
    // an envelope older than its replay window, and a row may wait far longer than that. The
    // nonce, the message's id, stays.
    Bytes envelope = row.envelope_bytes;
    if (signer) {
      auto resealed = reseal_envelope(*signer, row.envelope_bytes);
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
      mark_failed(row, transport_id, sent.error().error_class(), sent.error().message(), claimed_at);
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
  Dispatcher d{std::move(settings),
               std::move(signer),
               {},
               std::move(claims),
               {retry_base, retry_max},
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
    DestinationShares::Plan plan = d.shares.plan(SteadyClock::now());
    bool poll_due = true;  // with every place busy the wait is for a place, not for the poll
    if (plan.free_places == 0 && plan.first_sends == 0) {
      poll_due = false;
    } else {
      const std::uint64_t wanted = std::min<std::uint64_t>(d.settings.batch_size, plan.free_places);
      const SteadyClock::time_point claimed_at = SteadyClock::now();
      // One row of a destination a claim, none of one at its share or backing off: the claim
      // passes again as long as it finds rows, so each destination's part is counted afresh.
      persist::store::ClaimSpread spread{.one_per_destination = true,
                                         .excluded_destinations = std::move(plan.left_out)};
      EdgeOutboundQueue::Result<std::vector<rec::OutboundQueueRow>> claimed =
          std::vector<rec::OutboundQueueRow>{};
      if (wanted > 0)
        claimed = d.claims->claim(
            as_i64(wanted), as_i64(d.settings.claim_duration_secs),
            plan.latest_first ? persist::store::ClaimSpread{.one_per_destination = true,
                                                            .excluded_destinations = *plan.latest_first}
                              : spread);
      // The one that answered last has no row due: the kept place goes to any answering in time.
      if (plan.latest_first && claimed && claimed->empty())
        claimed = d.claims->claim(as_i64(wanted), as_i64(d.settings.claim_duration_secs), spread);
      bool answering_first = plan.answering_first;
      if (answering_first && plan.second_claim && claimed && claimed->empty()) {
        // None answering in time has a row due: the kept place goes to the one not heard from yet.
        answering_first = false;
        spread.excluded_destinations = std::move(plan.then_left_out);
        claimed = d.claims->claim(as_i64(wanted), as_i64(d.settings.claim_duration_secs), spread);
      }
      if (!claimed) {
        d.failed("dispatcher: claim_pending_outbound failed", claimed.error().text(),
                 {LogField("error", claimed.error().text())});
      } else if (wanted > 0) {
        d.settings.store_state->holding(STORE_BACK);
      }
      // Each row claimed starts, or is given back when its destination may not go now.
      std::vector<std::string> started_for;
      auto start = [&](std::vector<rec::OutboundQueueRow>& rows, bool answering_kept, bool first_send) {
        for (rec::OutboundQueueRow& row : rows) {
          if (!d.shares.admit(row.destination_key_id, SteadyClock::now(), answering_kept, first_send)) {
            d.give_back(row);
            continue;
          }
          started_for.push_back(row.destination_key_id);
          in_flight->fetch_add(1);
          const SteadyClock::time_point started = d.shares.started(row.destination_key_id, answering_kept);
          asio::co_spawn(
              strand,
              [&d, row = std::move(row), claimed_at, started]() -> Awaitable<void> {
                Dispatcher::Ended how = Dispatcher::Ended::not_sent;
                try {
                  how = co_await d.process(row, claimed_at);
                } catch (...) {
                  d.shares.ended(row.destination_key_id, started, Dispatcher::Ended::not_sent);
                  throw;
                }
                d.shares.ended(row.destination_key_id, started, how);
                d.claims->finished(row.queue_id);
              },
              [in_flight, slot_freed](const std::exception_ptr&) {
                in_flight->fetch_sub(1);
                slot_freed->advance();
              });
        }
      };
      bool found = claimed && !claimed->empty();
      if (found) start(*claimed, answering_first, false);
      // Then the first sends of destinations not heard from yet, beside the destinations just
      // started: of those the main claim left out, or of any while it may have left rows behind
      // (it took as many as it asked for, or asked for none).
      const bool more_due = wanted == 0 || (claimed && claimed->size() >= wanted);
      const std::uint64_t first_sends =
          plan.first_sends == 0 || !(more_due || plan.known_first_sends)
              ? 0
              : std::min<std::uint64_t>(d.settings.batch_size, d.shares.first_send_room(SteadyClock::now()));
      if (claimed && first_sends > 0) {
        std::vector<std::string> left_out = std::move(plan.first_sends_left_out);
        left_out.insert(left_out.end(), started_for.begin(), started_for.end());
        auto firsts =
            d.claims->claim(as_i64(first_sends), as_i64(d.settings.claim_duration_secs),
                            {.one_per_destination = true, .excluded_destinations = std::move(left_out)});
        if (!firsts) {
          d.failed("dispatcher: claim_pending_outbound failed", firsts.error().text(),
                   {LogField("error", firsts.error().text())});
        } else {
          d.settings.store_state->holding(STORE_BACK);
          found = found || !firsts->empty();
          start(*firsts, false, true);
        }
      }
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
    // A destination's back-off ending, or a send turning overdue (which frees its place), brings
    // rows back before the poll would.
    const auto until =
        std::min(poll_due ? deadline_after(poll) : SteadyClock::time_point::max(), d.shares.next_change());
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
