// The pace of a bulk write on SQLite (an erasure, a retention pass, a queue sweep): the work goes
// in turns, each one short write transaction over a bounded number of rows, with the connection
// lock given up between turns so that an ingest or a claim waits for one turn at most, never for
// the whole job.
//
// Invariants: a turn's row count stays within [MIN_ROWS, MAX_ROWS] and follows how long the turns
// take (each turn's rows scaled to take TURN_TARGET at the last turn's pace, at most halved or
// doubled at once), so a loaded machine gets smaller turns, but never fewer rows than the first
// turn's MIN_ROWS: a turn costs something of its own (its commit, the pages it leaves part-emptied
// at the edge of every index), and where the slowness is the machine's, not the rows', smaller
// turns are no shorter, only more (a retention pass over 10^5 rows in turns of 16 wrote twice the
// log of one in turns of 64, copied it twice as often and took 2.8 times as long); between turns
// the waiting threads of this process take the lock first (SqliteBackend::let_waiters_in). Once a
// release has woken the checkpoint thread, the bulk caller waits for its pass off the lock before
// the next turn (SqliteBackend::wait_for_copy), so the next turn begins on a copied log and
// restarts it; the copy is the thread's, never the caller's. Writers on other connections to the
// file, other processes' included, are handed the file's write lock between turns as well
// (SqliteTurnGate), unless they run a build without the gate.
// Not here: what a turn writes, and how the job knows where it stopped (each caller's own cursor).
#pragma once

#include "persist/store/sqlite/sqlite_row.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace morva::persist::store {

class SqliteBackend;

class SqliteBulkTurns {
 public:
  static constexpr std::int64_t MIN_ROWS = 256;
  static constexpr std::int64_t MAX_ROWS = 2048;
  static constexpr std::chrono::milliseconds TURN_TARGET{25};

  explicit SqliteBulkTurns(const SqliteBackend& backend, std::int64_t first_rows = MIN_ROWS)
      : backend_(backend), rows_(std::clamp(first_rows, MIN_ROWS, MAX_ROWS)) {}

  // Rows the next turn may take.
  [[nodiscard]] std::int64_t rows() const { return rows_; }

  // Call as a turn starts (before taking the lock).
  void start() { started_ = std::chrono::steady_clock::now(); }

  // Call after a turn committed and released the lock: sizes the next turn by this one's time and
  // lets the waiting threads in before it.
  void finished();

  // Sizes the next turn by one of rows() rows that took `took` (finished() with the turn's time).
  void sized(std::chrono::steady_clock::duration took);

 private:
  const SqliteBackend& backend_;
  std::int64_t rows_;
  std::chrono::steady_clock::time_point started_{};
};

// Deletes the rows of `table` for which `condition` holds (SQL over the row, its parameters ?3 on
// bound to `params`), in turns over runs of the rowid: each turn reads at most its share of rows,
// however few of them are due, and commits on its own. Both texts must be fixed words of the
// caller (never outside input). The rows are those there as the call began (up to the largest
// rowid then): rows that come in during it, behind the cursor or past that bound, are left for
// the next call.
// Each turn that deleted rows makes the analytics result caches forget. The rows deleted; a
// failure keeps the turns before it.
[[nodiscard]] std::expected<std::uint64_t, SqliteError> sqlite_delete_in_turns(
    const SqliteBackend& backend, std::string_view table, std::string_view condition,
    std::span<const SqliteValue> params = {});

}  // namespace morva::persist::store
