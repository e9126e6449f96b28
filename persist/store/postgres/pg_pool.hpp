// A small pool of libpq connections to one database. Connections are made on demand, up to a
// maximum; an idle connection is checked before it is lent again; a borrower that finds every
// connection lent waits for one to come back, up to a time-out.
//
// Invariants: `open_` counts connections lent, idle and being made, never above `max_size`; a
// connection is made outside the pool's mutex. Thread-safe.
// Not here: retries (PostgresBackend::pool_get retries this pool's single `get`).
#pragma once

#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morva::persist::store {

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  struct Settings {
    std::size_t max_size = 16;
    std::chrono::milliseconds wait_timeout{30'000};
    // Past this age a connection is closed when it comes back, not lent again (zero: no bound),
    // so that a new one goes where the DSN now leads: a promoted standby once the old primary is
    // fenced, or a host list reordered.
    std::chrono::milliseconds max_lifetime{0};
    PgSessionBounds bounds{};
  };

  // `conninfo` is handed to libpq as is (all of its settings, TLS ones included, apply).
  [[nodiscard]] static std::shared_ptr<PgPool> create(std::string conninfo, Settings settings);

  // One try: an idle connection that is still up and within its life, else a new one while below max_size,
  // else the first one returned within wait_timeout. Error: the failed connect's PgError, or a client-side
  // one "timed out waiting for a connection".
  [[nodiscard]] std::expected<PooledConnection, PgError> get();

  [[nodiscard]] std::size_t idle_count() const;
  // The bounds of every session the pool opens.
  [[nodiscard]] const PgSessionBounds& session_bounds() const { return settings_.bounds; }

  // Hears how each connection the pool makes ends: the failed connect's error (its text as libpq
  // gave it, unmasked), or none when the connection was made. Called outside the pool's mutex on
  // the thread that connected; replaces the listener before it.
  using ConnectListener = std::function<void(const PgError* failed)>;
  void on_connects(ConnectListener listener);

  // Hears how the commits of lent connections end, when each comes back (PgConn::take_commit_outcome):
  // true for a confirmed one, false for one that timed out. Called outside the pool's mutex;
  // replaces the listener before it.
  using CommitListener = std::function<void(bool confirmed)>;
  void on_commits(CommitListener listener);

  // Ends the pool's sessions: idle connections close now, lent ones when they come back, and
  // `get` fails with "connection pool closed" from then on. For good.
  void close();

  // Use create().
  PgPool(std::string conninfo, Settings settings);
  ~PgPool();

 private:
  friend class PooledConnection;
  // Takes a connection back: rolls back an open transaction; closes it if it is broken, past its
  // life, or on a server that refused a write as read-only (or, when the DSN asks for a writable
  // server, reported itself a standby or read-only).
  void give_back(std::unique_ptr<PgConn> conn);
  // Whether an idle connection may be lent or kept.
  [[nodiscard]] bool still_fit(const PgConn& conn) const;
  void forget_one();

  const std::string conninfo_;  // holds credentials: never shown
  const Settings settings_;
  // The DSN's target_session_attrs asks for a server that takes writes ("read-write", "primary").
  const bool wants_writable_;
  mutable std::mutex mutex_;  // guards idle_, open_ and closed_
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
  std::shared_ptr<const ConnectListener> listener_;        // guarded by mutex_
  std::shared_ptr<const CommitListener> commit_listener_;  // guarded by mutex_
  // The last commit outcome a lent connection brought back was a time-out: lent connections then
  // ask whether a commit wrote before telling it confirmed (PgConn::ask_whether_commits_wrote).
  std::atomic<bool> commits_failing_{false};
};

}  // namespace morva::persist::store
