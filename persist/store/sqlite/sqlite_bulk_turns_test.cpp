// The pace of a bulk write's turns: they grow while turns are quick, give way to a slow one at
// most by half at once, and a machine slowed down, from the start or part-way, never shrinks them
// below the first turn's rows (smaller turns are then no shorter, only more of them).
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"

#include "persist/store/sqlite/sqlite_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace morva::persist::store {
namespace {
namespace sqlite_bulk_turns_cases {

using std::chrono::microseconds;

// A stretch of turns, each taking `per_row` for each of its rows.
struct Stretch {
  int turns;
  microseconds per_row;
};

constexpr microseconds QUICK{2};     // 2,048 rows in 4 ms
constexpr microseconds SLOWED{500};  // the first turn's rows in 128 ms

TEST(SqliteBulkTurnsPace, TurnsFollowThePaceButNeverShrinkBelowTheFirstTurn) {
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    std::int64_t rows_after;  // 0: the first turn's rows
  };
  const Case cases[] = {
      {"quick throughout", {{12, QUICK}}, SqliteBulkTurns::MAX_ROWS},
      {"slowed from the first turn", {{40, SLOWED}}, 0},
      {"slowed part-way", {{12, QUICK}, {40, SLOWED}}, 0},
      {"one slow turn among quick ones", {{12, QUICK}, {1, SLOWED}}, SqliteBulkTurns::MAX_ROWS / 2},
      {"quick again after a slow stretch", {{40, SLOWED}, {12, QUICK}}, SqliteBulkTurns::MAX_ROWS},
  };
  auto backend = SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteBulkTurns turns(**backend);
    const std::int64_t first = turns.rows();
    std::int64_t fewest = first;
    for (const Stretch& s : c.stretches) {
      for (int i = 0; i < s.turns; ++i) {
        turns.sized(s.per_row * turns.rows());
        fewest = std::min(fewest, turns.rows());
      }
    }
    EXPECT_EQ(turns.rows(), c.rows_after == 0 ? first : c.rows_after);
    EXPECT_GE(fewest, first);
  }
}

}  // namespace sqlite_bulk_turns_cases
}  // namespace
}  // namespace morva::persist::store
