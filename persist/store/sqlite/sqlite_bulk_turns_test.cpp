// The pace of a bulk write's turns: they grow while turns are quick, give way to a slow one at
// most by half at once, and a machine slowed down, from the start or part-way, never shrinks them
// below the first turn's rows (smaller turns are then no shorter, only more of them). A delete in
// turns takes the rows there as it began, however many come in due behind it.
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"

#include "persist/store/sqlite/sqlite_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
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

// Rows that come in due while the delete goes on (here each deleted row brings a new one, due as
// well, up to a cap that only ends the old behaviour's chase) are left for the next pass: the pass
// ends with the rows that were there at its start.
TEST(SqliteDeleteInTurns, APassTakesWhatWasThereAsItBegan) {
  constexpr int THERE = 3000;
  constexpr int CAP = 40'000;
  auto backend = SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  {
    auto conn = (*backend)->lock();
    const std::string setup =
        "CREATE TABLE due (n INTEGER PRIMARY KEY, late INTEGER NOT NULL);"
        "CREATE TABLE arrived (n INTEGER PRIMARY KEY);"
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
        std::to_string(THERE) +
        ") INSERT INTO due (late) SELECT 0 FROM r;"
        "CREATE TRIGGER comes_in AFTER DELETE ON due WHEN (SELECT count(*) FROM arrived) < " +
        std::to_string(CAP) +
        " BEGIN INSERT INTO arrived (n) VALUES (NULL); INSERT INTO due (late) VALUES (1); END;";
    auto made = conn->execute_script(setup);
    ASSERT_TRUE(made.has_value()) << made.error().message;
  }
  auto deleted = sqlite_delete_in_turns(**backend, "due", "late >= 0");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(*deleted, static_cast<std::uint64_t>(THERE))
      << "the pass chased the rows that came in after it began";
  auto conn = (*backend)->lock();
  auto left = conn->prepare("SELECT count(*), min(late) FROM due");
  ASSERT_TRUE(left.has_value() && left->step().value_or(false));
  EXPECT_EQ(left->column_int64(0), THERE) << "the rows that came in during the pass are left for the next";
  EXPECT_EQ(left->column_int64(1), 1) << "a row that was there at the start was left";
}

}  // namespace sqlite_bulk_turns_cases
}  // namespace
}  // namespace morva::persist::store
