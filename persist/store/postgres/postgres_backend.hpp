// The PostgreSQL store backend: a pool of libpq connections built from the DSN, the retrying
// accessor every operation starts with (`pool_get`), and the migration run under the cross-process
// advisory lock.
//
// Invariants: a pooled connection goes back to the pool when its handle is dropped, after any
// transaction left open on it is rolled back; a broken connection is closed instead of returned.
// Store operations are synchronous here (database work blocks the calling thread), so the retry's
// back-off (50, 100, 150 ms) sleeps on the calling thread. The DSN (which may hold a password) is
// never logged and never appears in an error text.
// Not here: the store and directory operations (free functions taking the backend); genesis
// seeding and the whole open sequence (backend_open.hpp).
#pragma once

#include "base/log.hpp"
#include "persist/federation/blackhole_rules.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/directory/built_operations.hpp"
#include "persist/store/open/backend_settings.hpp"
#include "persist/store/open/postgres_settings.hpp"
#include "persist/store/store_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace morva::persist::store {

// Leads a refusal of the DSN itself (a setting that does not read): the caller's to mend, never
// worth trying again as it stands.
inline constexpr std::string_view DSN_REFUSED_MARK = "dsn parse: ";

class PgConn;
class PgPool;
class QueryResultCache;

// One connection lent by the pool. Move-only; dropping it returns the connection.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  [[nodiscard]] PgConn& conn() const { return *conn_; }
  PgConn* operator->() const { return conn_.get(); }
  PgConn& operator*() const { return *conn_; }

 private:
  friend class PgPool;
  PooledConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConn> conn);
  void release();

  std::shared_ptr<PgPool> pool_;  // kept alive while a connection is out
  std::unique_ptr<PgConn> conn_;
};

class PostgresBackend : public federation::FederationDirectory,
                        public federation::BlackholeRules,
                        public BackendSettings {
 public:
  // The migration advisory lock key: the eight ASCII bytes of "morvapsr" read big-endian.
  static constexpr std::int64_t MIGRATION_LOCK_KEY = 0x6d6f7276'61707372;
  static constexpr int POOL_GET_ATTEMPTS = 4;

  // Parses the DSN (URL or key=value form) and builds the pool, its sessions bounded and aged
  // by `settings`; connects to nothing. Failures: Backend "dsn parse: {parser message}", Backend
  // "pool create: {message}".
  [[nodiscard]] static std::expected<std::shared_ptr<PostgresBackend>, StoreError> connect(
      std::string_view dsn, const PostgresSettings& settings = {});

  // Opens one dedicated connection outside the pool, takes the session advisory lock
  // MIGRATION_LOCK_KEY (waiting for other openers of the same database), applies the Postgres
  // migration list with its history in "morva_persist_schema_history", logs the timing record,
  // unlocks and closes the connection. The connection has the pool's session bounds, so each wait
  // (the lock's, a migration's statements and commits) ends as a pooled session's does. Failures
  // are Migration: "dedicated connect: {}", "acquire advisory lock: [{sqlstate}] {}" (a wait that
  // ran out says it waited for another opener's lock), "migrations: [{sqlstate}] {}".
  [[nodiscard]] std::expected<void, StoreError> run_migrations_locked() const;

  // A pooled connection, with up to POOL_GET_ATTEMPTS tries of the pool's own get, sleeping
  // 50, 100, then 150 ms between them, none started past the connect time-out (the DSN's
  // connect_timeout, else the setting's) since the first. After the last failure: Backend
  // "pool get (after N attempts): {last pool error}". Any thread.
  [[nodiscard]] std::expected<PooledConnection, StoreError> pool_get() const;
  // One try of the pool's own get, without the retry; the pool's error, its text masked.
  [[nodiscard]] std::expected<PooledConnection, PgError> pool_get_once() const;

  // The backend's two analytics result caches (query_result_cache.hpp), each with its own lock.
  [[nodiscard]] QueryResultCache& repository_statistics_cache() const {
    return *repository_statistics_cache_;
  }
  [[nodiscard]] QueryResultCache& scoring_factors_cache() const { return *scoring_factors_cache_; }
  // Both caches forget what they hold: for a change their results cannot see (an erasure's mark
  // and turns, a retention pass's deletes), once it is committed. Any thread.
  void forget_analytics_results() const;

  // --- directory operations (definitions in directory_*.cpp) ---
#define MORVA_DIRECTORY_OP MORVA_BUILT_DIRECTORY_OP
#include "persist/federation/directory_operations.def"
  MORVA_BUILT_BLACKHOLE_OPERATIONS
  [[nodiscard]] Result<SigningRows> signing_rows(std::string_view key_id) const override;

  // The pool's listener of its connects (PgPool::on_connects): how the engine learns that its
  // server stopped answering, and that it answers again.
  void on_connects(std::function<void(const PgError* failed)> listener) const;
  // The pool's listener of its sessions' commits (PgPool::on_commits).
  void on_commits(std::function<void(bool confirmed)> listener) const;
  // Whether the server answers, as the engine tells it (persist/engine/store_watch.hpp): kept with
  // the backend so that each of its users (the engine's calls, an edge's outbound queue) tells one
  // outage once. None until the engine keeps one.
  void keep_store_state(std::shared_ptr<log::StateChange> state) const;
  [[nodiscard]] std::shared_ptr<log::StateChange> store_state() const;

  // Use connect().
  PostgresBackend(std::string dsn, std::shared_ptr<PgPool> pool);
  ~PostgresBackend();

 private:
  // Closing the store (store_refusal.hpp) also closes the pool.
  friend void refuse_new_work(const PostgresBackend& backend, std::string reason);

  std::string dsn_;  // read again by run_migrations_locked; holds credentials: never shown
  std::shared_ptr<PgPool> pool_;
  std::chrono::seconds connect_bound_{0};  // a connect's time-out as libpq applies it; zero: none
  mutable std::mutex store_state_mutex_;   // guards store_state_
  mutable std::shared_ptr<log::StateChange> store_state_;  // see keep_store_state

  std::shared_ptr<QueryResultCache> repository_statistics_cache_;
  std::shared_ptr<QueryResultCache> scoring_factors_cache_;
};

// The retry of pool_get over any source of connections: calls `get` up to `attempts` times,
// calling `sleep(attempt × 50 ms)` after each failed attempt but the last. `get` returns the value
// or the pool's error. With `tries_start_within` (zero: none), no try starts once that long has
// passed since the first began: a server that lets each connect wait out its time-out holds the
// call for about one time-out, not one per try, while one that refuses at once (a restart) is
// tried again.
template <class T>
[[nodiscard]] std::expected<T, StoreError> get_with_retry(
    int attempts, const std::function<std::expected<T, PgError>()>& get,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    std::chrono::steady_clock::duration tries_start_within = {}) {
  const auto started = std::chrono::steady_clock::now();
  std::string last_error;
  int tried = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto got = get();
    ++tried;
    if (got) return std::move(*got);
    last_error = std::move(got.error().message);
    if (attempt == attempts) break;
    sleep(std::chrono::milliseconds(50 * attempt));
    if (tries_start_within.count() > 0 && std::chrono::steady_clock::now() - started >= tries_start_within)
      break;
  }
  return std::unexpected(StoreError::backend("pool get (after " + std::to_string(tried) +
                                             (tried == 1 ? " attempt): " : " attempts): ") + last_error));
}

}  // namespace morva::persist::store
