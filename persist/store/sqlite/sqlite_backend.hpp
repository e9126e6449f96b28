// The SQLite store backend: one connection behind one blocking mutex (the SQLite connection lock),
// shared by reference count with every operation, plus the backend's settings.
//
// Invariants: every statement runs while its caller holds the lock (`lock()`); the pragma batch
// ran on the connection before anything else; a write transaction holds the lock from BEGIN to
// COMMIT/ROLLBACK; no caller copies the write-ahead log into the database or cuts its file back:
// the log has one owner, a checkpoint thread (one per file in the process, woken by the lock's
// release; none for an in-memory database), which copies it beside the writers and alone holds
// writes for a reader's snapshot and lifts the hold. Waiting for the lock blocks the calling
// thread (store operations are synchronous), with no time-out. Settings are read by copying the
// shared value out under a reader lock never held across database work.
// Not here: the store and directory operations themselves (free functions taking the backend);
// the open from a DSN with migrations and genesis seeding (backend_open.hpp).
#pragma once

#include "base/fork_pause.hpp"
#include "persist/federation/blackhole_rules.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/directory/built_operations.hpp"
#include "persist/store/open/backend_settings.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_turn_gate.hpp"
#include "persist/store/store_error.hpp"

#include <atomic>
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

class QueryResultCache;

class SqliteBackend : public federation::FederationDirectory,
                      public federation::BlackholeRules,
                      public BackendSettings {
  struct Checkpointer;

 public:
  // How long a statement waits for another connection's lock.
  static constexpr int BUSY_TIMEOUT_MS = 30000;
  // Run once on every new connection, in this order, before any migration.
  static constexpr std::string_view PRAGMA_BATCH =
      "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA "
      "busy_timeout = 30000;";
  static_assert(PRAGMA_BATCH.ends_with("busy_timeout = 30000;"), "the batch sets BUSY_TIMEOUT_MS");

  // Takes ownership of an open connection, runs PRAGMA_BATCH and makes the erased tables' reading
  // views on it (make_erasure_read_views), then guard_connection. Errors:
  // Backend "sqlite pragmas: {sqlite message}", "sqlite open: {guard text}"; waits only on the guard.
  [[nodiscard]] static std::expected<std::shared_ptr<SqliteBackend>, StoreError> from_connection(SqliteDb db);

  // Opens (creating) the file at `path` with SqliteDb::DEFAULT_OPEN_FLAGS, then from_connection.
  // Failure: Backend "sqlite open: {message}" (a NUL byte, a file another library holds: check_before_open).
  [[nodiscard]] static std::expected<std::shared_ptr<SqliteBackend>, StoreError> open(std::string_view path);
  // A fresh private in-memory database. Failure: Backend "sqlite open in-memory: {message}".
  [[nodiscard]] static std::expected<std::shared_ptr<SqliteBackend>, StoreError> open_in_memory();

  // The log's length, in pages, past which the lock's release wakes the checkpoint thread
  // (SQLite's own automatic checkpoint, which runs inside the commit, is off on the store's
  // connection). The thread copies with passive checkpoints, which never wait for a writer or a
  // reader; the log restarts at the first writer that begins on a log all copied.
  static constexpr int WAL_CHECKPOINT_PAGES = 1000;

  // The log's bound beside a reader whose snapshot keeps the checkpoints from copying it (or a
  // third of what the file system has free with the log, whichever is less, so that the copy
  // after the reader has room): once the thread's checkpoint leaves seven eighths of it uncopied
  // and a reader's slot still holds that, writes on the file are refused with
  // write_hold::LOG_HELD_MARK's text, reads going on; the thread lifts the hold as soon as no
  // reader's slot keeps the log there (a refused write has it look at once), and copies and cuts
  // back the log beside the writers after it. The last eighth is for the writes meanwhile: a
  // release that leaves the log at the bound before that copy has reached its end waits for it
  // (the busy time-out at most), so the log's file grows no further after the reader. A writer's
  // own long transaction holds no committed frame and is never taken for a reader.
  // MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES sets it at open (at least MIN_LOG_LIMIT_BYTES).
  static constexpr std::int64_t DEFAULT_LOG_LIMIT_BYTES = 1LL << 30;
  static constexpr std::int64_t MIN_LOG_LIMIT_BYTES = 1LL << 20;
  // Any thread; `bytes` at least MIN_LOG_LIMIT_BYTES. Applies to the file's checkpoint thread.
  void set_log_limit_bytes(std::int64_t bytes) const;

  // The connection, locked for as long as this handle lives. Move-only; keep it for one statement
  // or one write transaction, and never while waiting for another backend operation. Giving it
  // back wakes the checkpoint thread when a commit made under it left the log past
  // WAL_CHECKPOINT_PAGES; the releaser does not wait for the checkpoint, but where what is not
  // copied of the log reaches its bound it waits (a bounded time) for the thread's next answer
  // on the log, or for word that another process's checkpoint copies it; and where the commit
  // left the log about 40 MiB long since its restart with no reader keeping it (after a reader's
  // hold: at its bound), it waits (the busy time-out at most) until the log restarts or is copied
  // to its end, so that writers that never pause keep its file within 64 MiB.
  class Connection {
   public:
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] SqliteDb& db() const { return cell_->db; }
    SqliteDb* operator->() const { return &cell_->db; }
    SqliteDb& operator*() const { return cell_->db; }

   private:
    friend class SqliteBackend;
    struct Cell {
      explicit Cell(SqliteDb d);
      std::mutex mutex;
      std::atomic<int> waiting{0};          // threads blocked on `mutex` right now
      std::atomic<std::uint64_t> taken{0};  // times `mutex` was taken, counted before `waiting` drops
      std::atomic<int> wal_pages{0};  // the log's length after the last commit, until the release takes it
      std::atomic<std::uint32_t> wal_copied{0};  // of which copied, as that commit found it
      std::atomic<std::uint32_t> wal_salt{0};    // the log's first salt, as that commit found it
      std::atomic<bool> copy_due{false};  // a release woke the checkpoint thread (wait_for_copy takes it)
      std::atomic<std::uint64_t> copy_after{0};  // the thread's passes counted at that release
      std::atomic<int> bound_waited_at{0};  // the log's length when a release last waited for a verdict on it
      SqliteDb db;
      std::shared_ptr<Checkpointer> checkpointer;  // after db: closed before it
      // The file's hand-over to other connections' writers (none in memory); swapped under mutex.
      std::atomic<std::shared_ptr<SqliteTurnGate>> gate;
      std::shared_ptr<SqliteTurnGate> waiting_on;  // the gate a busy wait of the holder registered on
      static int note_wal_pages(void* context, sqlite3* db, const char* schema, int pages);
      // The busy handler, BUSY_TIMEOUT_MS in all: while this process's checkpoint connection holds
      // the file's write lock, it waits for that checkpoint's end and tries again at once; another
      // connection's lock (another process's) is waited for on the file's gate, which a bulk
      // writer's turn wakes as it ends and a commit as it gives the lock back, and polled as
      // SQLite's own handler polls it otherwise.
      static int wait_while_busy(void* context, int count);
      void wait_when_busy();
      // Where the checkpoint thread asked for the file's write lock to copy the log to its end,
      // the lock's taker waits for that copy (a bounded time), in no transaction.
      void let_tail_copy_in() const;
      std::chrono::steady_clock::time_point busy_since{};  // the statement's first busy call (under mutex)
    };
    explicit Connection(std::shared_ptr<Cell> cell)
        : cell_(std::move(cell)),
          active_(std::make_unique<fork_pause::Active>()),
          lock_(cell_->mutex, std::defer_lock) {
      if (lock_.try_lock()) {
        cell_->taken.fetch_add(1, std::memory_order_relaxed);
      } else {
        cell_->waiting.fetch_add(1, std::memory_order_acq_rel);
        lock_.lock();
        cell_->taken.fetch_add(1, std::memory_order_acq_rel);
        cell_->waiting.fetch_sub(1, std::memory_order_acq_rel);
      }
      cell_->let_tail_copy_in();
    }

    std::shared_ptr<Cell> cell_;  // declared first: outlives the lock
    // A fork waits (a bounded time) until no thread holds a connection, and a thread asks for one
    // only after it: no child starts with a statement of its parent's half done (its memory
    // allocator's lock held, in a sanitizer build).
    std::unique_ptr<fork_pause::Active> active_;
    std::unique_lock<std::mutex> lock_;
  };

  // Blocks until the connection lock is free. Any thread.
  [[nodiscard]] Connection lock() const { return Connection(connection_); }

  // Puts `db` in the connection's place, once the statement running on it is done (an engine's
  // close puts a refusing in-memory database there, so the files go before the last handle does).
  // The checkpoint thread and its connection to the old file go with it, unless another backend
  // of this process still has that file.
  void replace_connection(SqliteDb db) const;

  // For a bulk write between two of its transactions, with the lock released: wakes the writers
  // of other connections to the file (other processes') that wait on its gate; whether any did.
  [[nodiscard]] bool wake_other_writers() const;

  // For a bulk write between two of its transactions, with the lock released: returns once the
  // threads that were waiting for the lock have had it (as many takings of the lock as there were
  // waiters, or none left waiting), however long a loaded machine takes to run them, and, when
  // `others_woken` (wake_other_writers' answer), once the writers it woke have had the file's
  // write lock (SqliteTurnGate::HANDOVER_BOUND at most). The mutex is not fair, and SQLite's
  // locks have no queue, so without this the bulk caller takes them back first.
  void let_waiters_in(bool others_woken = false) const;

  // Whether a writer of another connection to the file waits on its gate now. Any thread.
  [[nodiscard]] bool writers_waiting_elsewhere() const;

  // Threads blocked on the lock now. Any thread.
  [[nodiscard]] int waiting_for_lock() const { return connection_->waiting.load(std::memory_order_acquire); }

  // For a bulk write between two of its transactions, with the lock released: once a release has
  // woken the checkpoint thread, waits (a bounded time) for a pass of the thread begun after it,
  // so the next transaction begins on a copied log and restarts it; not where the thread found
  // a reader's snapshot keeping the log (no copy to wait for). The caller copies nothing;
  // nothing while the log is short. Any thread.
  void wait_for_copy() const;

  // Runs `job` on a thread of its own, beside the store's callers (the open's finishing of
  // interrupted erasures); one job at a time: a second waits for the first to end. The job ends
  // early once `stop` is set: replace_connection and the backend's end set it, then wait for the
  // job. Any thread but the job's own.
  void run_aside(std::function<void(const std::atomic<bool>& stop)> job) const;
  // run_aside unless a job it started is running now: then nothing (false), and the running job
  // is to do what `job` would have.
  bool run_aside_unless_running(std::function<void(const std::atomic<bool>& stop)> job) const;
  // Returns once the job run_aside started has ended.
  void wait_aside() const;

  // The backend's two analytics result caches (query_result_cache.hpp), each with its own lock. A
  // commit by another connection to the file (another process's erasure) makes them forget as
  // well, at their next read (QueryResultCache's store version: the connection's data_version).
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

  // Use from_connection / open / open_in_memory.
  explicit SqliteBackend(SqliteDb db);
  ~SqliteBackend() override;
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

 private:
  std::shared_ptr<Connection::Cell> connection_;

  struct Aside;
  std::unique_ptr<Aside> aside_;  // the run_aside job's thread and stop flag

  std::shared_ptr<QueryResultCache> repository_statistics_cache_;
  std::shared_ptr<QueryResultCache> scoring_factors_cache_;
};

}  // namespace morva::persist::store
