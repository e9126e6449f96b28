// Turn sizing and the hand-over between turns.
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"

#include "base/fork_pause.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace morva::persist::store {

void SqliteBulkTurns::sized(std::chrono::steady_clock::duration took) {
  // The next turn's rows in proportion to this one's pace, at most halved or doubled at once.
  const double seconds = std::chrono::duration<double>(took).count();
  const double target = std::chrono::duration<double>(TURN_TARGET).count();
  const double scaled =
      seconds > 0 ? static_cast<double>(rows_) * target / seconds : static_cast<double>(MAX_ROWS);
  const double bounded = std::clamp(scaled, static_cast<double>(rows_) / 2, static_cast<double>(rows_) * 2);
  rows_ = std::clamp(static_cast<std::int64_t>(bounded), MIN_ROWS, MAX_ROWS);
}

void SqliteBulkTurns::finished() {
  sized(std::chrono::steady_clock::now() - started_);
  // Other connections' writers woken first: like this process's threads, they write while the
  // turns wait for the copy.
  const bool others = backend_.wake_other_writers();
  // Past its bound the turns wait for the checkpoint thread's copy, in this caller's time: turns
  // that never pause would begin before each pass ends, and the log, never found all copied by a
  // writer's begin, would not restart.
  backend_.wait_for_copy();
  backend_.let_waiters_in(others);
  fork_pause::fork_point();  // a fork waits for one turn, not for the whole job
}

std::expected<std::uint64_t, SqliteError> sqlite_delete_in_turns(const SqliteBackend& backend,
                                                                 std::string_view table,
                                                                 std::string_view condition,
                                                                 std::span<const SqliteValue> params) {
  const std::string run_end = fmt::format(
      "SELECT max(rowid) FROM (SELECT rowid FROM {} WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT "
      "?3)",
      table);
  const std::string run_delete =
      fmt::format("DELETE FROM {} WHERE rowid > ?1 AND rowid <= ?2 AND ({})", table, condition);
  SqliteBulkTurns turns(backend);
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  // The pass's bound, fixed as it begins: rows that come in past it (due or not) are the next
  // pass's, so writers that keep adding rows never keep a pass from ending.
  std::int64_t last = 0;
  {
    auto conn = backend.lock();
    auto stmt = conn->prepare(fmt::format("SELECT max(rowid) FROM {}", table));
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->step());
    auto found = sqlite_read<std::optional<std::int64_t>>(*stmt, 0);
    MORVA_TRY(found);
    if (!*found) return 0;
    last = **found;
  }
  std::uint64_t deleted = 0;
  for (;;) {
    turns.start();
    bool changed = false;
    {
      auto conn = backend.lock();
      SqliteTransaction tx(*conn);
      MORVA_TRY(tx.begin("BEGIN IMMEDIATE"));
      std::optional<std::int64_t> end;
      {
        auto stmt = conn->prepare(run_end);
        MORVA_TRY(stmt);
        const SqliteValue window[] = {cursor, last, turns.rows()};
        MORVA_TRY(bind_values(*stmt, window));
        MORVA_TRY(stmt->step());
        auto last = sqlite_read<std::optional<std::int64_t>>(*stmt, 0);
        MORVA_TRY(last);
        end = *last;
      }
      if (!end) return deleted;  // past the last row; the transaction wrote nothing
      std::vector<SqliteValue> run{cursor, *end};
      run.insert(run.end(), params.begin(), params.end());
      MORVA_TRY(sqlite_run_bound(*conn, run_delete, run));
      changed = conn->changes() > 0;
      deleted += static_cast<std::uint64_t>(conn->changes());
      MORVA_TRY(tx.commit());
      cursor = *end;
    }
    if (changed) backend.forget_analytics_results();
    turns.finished();
  }
}

}  // namespace morva::persist::store
