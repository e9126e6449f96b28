// The hand-over of a bulk write's turns to writers on other connections to the file, those of
// other processes included. A writer that finds the file's write lock taken registers its wait
// with an open-file-description read lock on a byte of a file beside the database ("<db>-turns")
// and sleeps on a futex word that file maps; a bulk writer between two turns that finds such a
// lock bumps the word, waking every sleeper, and begins its next turn only once none is
// registered any more (each drops its lock as it gives back its connection, the write lock had)
// or HANDOVER_BOUND went by, bumping it again meanwhile for those that lost the lock to another.
// A writer's commit bumps it too as it gives the write lock back (at most once a millisecond,
// whichever process commits: a bump at every commit of writers that never pause woke every
// sleeper thousands of times a second, and cost them a third of their calls), so a sleeper tries
// again then, not at the end of its back-off.
//
// Invariants: a registration lives from a wait's first busy call to its connection's release;
// a process killed at any instant leaves none behind (the kernel drops a dead description's
// locks), and a word no one bumps costs a sleeper only the poll it would have slept anyway, so
// beside an older build's processes (which neither register nor hand over) waits go as they did.
// A forked child neither registers through nor wakes with a gate its parent made (it closes its
// copy of the descriptor at the fork, and the word is mapped through another description: the
// lock stays the parent's alone and ends with it).
// Not here: the busy handler's bound and schedule (SqliteBackend), the turns (SqliteBulkTurns).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace morva::persist::store {

class SqliteTurnGate {
 public:
  // How long a bulk writer waits at most between two turns for the writers it woke; after a
  // hand-over that ran to it, STALLED_BOUND, until one ends with none registered: a registered
  // writer that does not come (a stopped process) costs each turn no more than that.
  static constexpr std::chrono::milliseconds HANDOVER_BOUND{1000};
  static constexpr std::chrono::milliseconds STALLED_BOUND{50};
  // Meanwhile, how often the writers still registered are woken again.
  static constexpr std::chrono::milliseconds REWAKE_EVERY{1};
  // Commits wake the registered writers at most this often between them, whichever commits.
  static constexpr std::chrono::milliseconds COMMIT_WAKE_EVERY{1};

  // The gate of the database whose main file is `file` (as SQLite names it). For "" (in memory,
  // temporary) or a side file that can be neither opened nor made, a gate that hands nothing
  // over and sleeps as asked; such a side file is told once a process, at WARNING (what to do).
  explicit SqliteTurnGate(const std::string& file);
  ~SqliteTurnGate();
  SqliteTurnGate(const SqliteTurnGate&) = delete;
  SqliteTurnGate& operator=(const SqliteTurnGate&) = delete;

  // In the busy handler of the connection's lock holder: the wait's first call registers it
  // and returns at once (the lock is tried again); a later one sleeps until a bulk writer's turn
  // ends or `at_most` went by.
  void wait(std::chrono::steady_clock::duration at_most);
  // The connection's wait is over (it gives the connection back): its registration goes.
  void done();

  // Between two turns, holding no lock: wakes the writers of other connections that wait now;
  // whether any did.
  [[nodiscard]] bool wake_others() const;
  // After a commit, holding no lock: wakes the writers of other connections that wait now, unless
  // a wake-up of any connection's came within COMMIT_WAKE_EVERY; whether this one woke them.
  [[nodiscard]] bool wake_after_commit() const;
  // After wake_others: returns once no writer of another connection is registered, or its bound
  // went by.
  void wait_for_others() const;
  // Whether a writer of another connection to the file is registered now. Any thread.
  [[nodiscard]] bool others_waiting() const;

 private:
  [[nodiscard]] bool usable() const;
  void wake_all() const;  // bumps the word, waking every sleeper; a writable gate's

  int fd_ = -1;
  std::atomic<std::uint32_t>* word_ = nullptr;  // the mapped futex word, bumped at each hand-over
  bool writable_ = false;                       // the word may be bumped from here
  mutable std::atomic<bool> stalled_{false};    // the last hand-over ran to its bound
  bool registered_ = false;                     // this connection's wait holds the read lock
  std::uint32_t seen_ = 0;                      // the word as the wait last looked
  const pid_t owner_;                           // the process that opened fd_
};

}  // namespace morva::persist::store
