// A TCP client's waits between tries, on a clock the test moves: fast for the first two minutes of
// an outage, then growing with jitter up to the longest wait; a framed connection starts over.
#include "mesh-std/interfaces/reconnect_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using iface::Clock;

ReconnectWait client(std::chrono::milliseconds first, std::chrono::milliseconds interval,
                     std::uint64_t seed) {
  return ReconnectWait(first, interval, std::make_unique<DeterministicRandomSource>(seed));
}

struct Try {
  Clock::duration at;  // since the outage began
  std::chrono::milliseconds wait;
};

// The tries of one outage of `length` against a listener that stays gone, each failing
// `try_takes` after it starts (a reset at once, or a connect time-out for an address that never
// answers).
std::vector<Try> outage(ReconnectWait& waits, Clock::time_point start, Clock::duration length,
                        Clock::duration try_takes) {
  std::vector<Try> tries;
  for (Clock::time_point now = start + try_takes; now - start < length;) {
    const std::chrono::milliseconds wait = waits.take(now);
    tries.push_back({now - start, wait});
    now += wait + try_takes;
  }
  return tries;
}

// A listener gone for good, for a client of the default first wait and each of a short and the
// default reconnect interval, whether each try fails at once or after a connect time-out.
TEST(ReconnectWait, TriesFastForTwoMinutesThenBackOffWithJitterUpToTheLongestWait) {
  struct Row {
    const char* name;
    std::chrono::milliseconds interval;
    Clock::duration try_takes;
  };
  for (const Row& row :
       {Row{"reset, default interval", 5000ms, 0ms}, Row{"reset, short interval", 300ms, 0ms},
        Row{"time-out, default interval", 5000ms, 5s}}) {
    SCOPED_TRACE(row.name);
    ReconnectWait waits = client(250ms, row.interval, 7);
    const std::vector<Try> tries = outage(waits, Clock::time_point{} + 1h, 30min, row.try_takes);
    ASSERT_FALSE(tries.empty());
    EXPECT_EQ(tries.front().wait, std::min(250ms, row.interval));
    std::chrono::milliseconds longest{0};
    for (const Try& t : tries) {
      if (t.at < ReconnectWait::FAST_TRIES_FOR) {
        EXPECT_LE(t.wait, 1000ms) << "a fast try waited long";
      }
      EXPECT_LE(t.wait, ReconnectWait::LONGEST_WAIT);
      longest = std::max(longest, t.wait);
    }
    EXPECT_GT(longest, ReconnectWait::LONGEST_WAIT / 2);
    // Past the growth, every wait is between half the longest and all of it, and not all alike.
    std::vector<std::chrono::milliseconds> late;
    for (const Try& t : tries)
      if (t.at > 10min) late.push_back(t.wait);
    ASSERT_GE(late.size(), 10u);
    for (const std::chrono::milliseconds w : late) EXPECT_GE(w, ReconnectWait::LONGEST_WAIT / 2);
    EXPECT_GT(std::ranges::max(late) - std::ranges::min(late), 1s) << "no jitter";
    // The first two minutes try about once a second; the last twenty minutes at most once in 30 s.
    const auto fast = std::ranges::count_if(tries, [](const Try& t) { return t.at < 120s; });
    EXPECT_GE(fast, row.try_takes == 0ms ? 110 : 18);
    EXPECT_LE(
        static_cast<std::size_t>(std::ranges::count_if(tries, [](const Try& t) { return t.at > 10min; })),
        40u);
  }
}

// Many clients of one hub that goes away for good: after the fast tries their tries spread
// out rather than arriving together, so the hub that comes back meets a few a second.
TEST(ReconnectWait, ClientsOfOneGoneHubSpreadTheirTries) {
  constexpr int CLIENTS = 250;
  const Clock::time_point start = Clock::time_point{} + 1h;
  std::map<std::int64_t, int> per_second;  // tries in each second past the tenth minute
  for (int c = 0; c < CLIENTS; ++c) {
    ReconnectWait waits = client(250ms, 5000ms, static_cast<std::uint64_t>(c) + 1);
    for (const Try& t : outage(waits, start, 20min, 0ms))
      if (t.at > 10min) ++per_second[std::chrono::duration_cast<std::chrono::seconds>(t.at).count()];
  }
  int most = 0;
  for (const auto& [second, n] : per_second) most = std::max(most, n);
  EXPECT_LE(most, CLIENTS / 10) << "the clients' tries arrive together";
}

// A connection whose peer framed ends the outage: the waits start again at the first and stay
// fast for as long again; one that framed nothing, or a try turned away, does not.
TEST(ReconnectWait, AFramedConnectionStartsTheFastTriesAgainAndNothingElseDoes) {
  struct Row {
    const char* name;
    bool framed;
    bool refused;
    bool fast_again;
  };
  for (const Row& row : {Row{"framed", true, false, true}, Row{"framed nothing", false, false, false},
                         Row{"turned away", false, true, false}}) {
    SCOPED_TRACE(row.name);
    ReconnectWait waits = client(250ms, 5000ms, 3);
    const Clock::time_point start = Clock::time_point{} + 1h;
    ASSERT_FALSE(outage(waits, start, 5min, 0ms).empty());
    waits.connection_lost(row.framed);
    if (row.refused) waits.refused();
    const std::vector<Try> next = outage(waits, start + 5min, 110s, 0ms);
    ASSERT_FALSE(next.empty());
    if (row.fast_again) {
      EXPECT_EQ(next.front().wait, 250ms);
      for (const Try& t : next) EXPECT_LE(t.wait, 1000ms);
    } else {
      EXPECT_GT(next.front().wait, 1000ms);
    }
  }
}

}  // namespace
}  // namespace morva::mesh
