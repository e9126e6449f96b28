// Building the SQLite backend around one connection and its settings. The pragma batch is the
// first thing run on a connection (after the busy time-out it ends with): the schema's REFERENCES clauses and
// ON DELETE actions hold only because foreign-key enforcement is on for it.
#include "persist/store/sqlite/sqlite_backend.hpp"

#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"
#include "persist/store/store_refusal.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace morva::persist::store {

// How long the checkpoint connection waits for a lock.
constexpr int CHECKPOINT_BUSY_MS = 100;

// The checkpoint connection, opened on first use, and the thread that checkpoints through it,
// started when a release first finds the log past its bound. One per file in a process: every
// backend on the file shares it, so stores on one file add no threads. Its destructor stops and
// joins the thread, on the thread that gave up the last backend of the file.
struct SqliteBackend::Checkpointer {
  std::mutex mutex;  // guards db; held for one checkpoint
  std::string path;  // set before the checkpointer is shared; empty: nothing to checkpoint (in memory)
  std::optional<SqliteDb> db;
  std::atomic<bool> failed{false};  // the connection could not be opened: commits checkpoint as SQLite would
  // The last pass's log length (high half) and frames copied (low half), or 0 before one.
  std::atomic<std::uint64_t> last_pass{0};

  Checkpointer() = default;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    // A forked child holds its parent's object but not its thread: nothing there to stop or
    // join, and its locks may have been copied held.
    if (owner_ != ::getpid()) {
      if (thread_.joinable()) thread_.detach();
      return;
    }
    {
      const std::lock_guard held(wake_mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // The checkpointer for the file at `file` ("" for an in-memory or temporary database: one of
  // its own, which never checkpoints).
  static std::shared_ptr<Checkpointer> for_file(const std::string& file) {
    if (file.empty()) return std::make_shared<Checkpointer>();
    static std::mutex registry_mutex;
    static std::map<std::string, std::pair<pid_t, std::weak_ptr<Checkpointer>>> registry;
    const std::lock_guard held(registry_mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.second.expired(); });
    const pid_t pid = ::getpid();
    auto& entry = registry[file];
    // A forked child has none of its parent's threads: it makes its own.
    if (auto shared = entry.second.lock(); shared && entry.first == pid) return shared;
    auto made = std::make_shared<Checkpointer>();
    made->path = file;
    entry = {pid, made};
    return made;
  }

  // From the lock's release: the thread checkpoints soon, off the releaser's time. Where no
  // thread can be started, the releaser checkpoints itself.
  void request() {
    if (path.empty() || failed.load(std::memory_order_relaxed)) return;
    if (owner_ != ::getpid()) {
      // A forked child's inherited object: its commits checkpoint as SQLite would.
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    {
      const std::lock_guard held(wake_mutex_);
      if (stopping_) return;
      due_ = true;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
          due_ = false;
        }
      }
      if (due_) {
        wake_.notify_one();
        return;
      }
    }
    const std::unique_lock held(mutex, std::try_to_lock);
    if (held.owns_lock()) run();
  }

  // Passive checkpoints: they never wait for a writer or a reader and never hold one up. A pass
  // that leaves frames behind (commits came in during it) runs again while it still gains; one
  // that gains nothing (a reader's snapshot) is left to the next request.
  void run() {
    if (path.empty() || failed.load(std::memory_order_relaxed)) return;
    if (!db) {
      auto opened = SqliteDb::open(path);
      if (!opened) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      // A connection that has read nothing has not opened the log yet, and its checkpoints would
      // do nothing: one read opens it. A read that fails is tried again at the next checkpoint.
      sqlite3_busy_timeout(opened->handle(), CHECKPOINT_BUSY_MS);
      if (!opened->execute_script("PRAGMA schema_version;")) return;
      db = std::move(*opened);
    }
    int gained_to = -1;
    int log = -1;
    int copied = -1;
    for (int pass = 0; pass < 8; ++pass) {
      if (sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) !=
          SQLITE_OK)
        return;
      last_pass.store((static_cast<std::uint64_t>(log) << 32) | static_cast<std::uint32_t>(copied),
                      std::memory_order_relaxed);
      if (copied >= log || copied <= gained_to) return;
      gained_to = copied;
    }
  }

  // Whether a log of `frames` frames is to be copied and restarted by its writer: the passes on
  // it are a few frames short of its end, or they have been at it past twice the bound and it is
  // past three times (a disk slower than the writers). Not for a log the passes have not reached
  // yet (one long transaction's): they copy it off the writer's time.
  [[nodiscard]] bool writer_finishes(int frames) const {
    const std::uint64_t pass = last_pass.load(std::memory_order_relaxed);
    const auto log = static_cast<int>(pass >> 32);
    const auto copied = static_cast<int>(pass & 0xffffffffu);
    if (pass == 0 || frames < log) return false;  // none yet, or on a log since restarted
    return frames - copied <= WAL_CHECKPOINT_PAGES / 4 ||
           (log >= 2 * WAL_CHECKPOINT_PAGES && frames >= 3 * WAL_CHECKPOINT_PAGES);
  }

  // The rest of the log copied, after the pass under way, with no reader left on it, and whether
  // that was done: the caller holds its store's writers off, and the next of them restarts the
  // log (truncating a long log file would cost more than the copy). Waiting for no other
  // connection: a transaction or a reader of another, or another process's checkpoint, leaves it
  // to a later call, and the thread's passes go on.
  bool finish_copy() {
    const std::lock_guard held(mutex);
    if (!db) return false;
    sqlite3_busy_timeout(db->handle(), 0);
    const int rc =
        sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    return rc == SQLITE_OK;
  }

 private:
  void serve() {
    std::unique_lock woken(wake_mutex_);
    for (;;) {
      wake_.wait(woken, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      woken.unlock();
      {
        const std::lock_guard held(mutex);
        run();
      }
      woken.lock();
    }
  }

  std::mutex wake_mutex_;  // guards due_, stopping_, thread_
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
  const pid_t owner_ = ::getpid();  // the process whose thread this is
};

// Runs in every commit on the store's connection (SQLite calls it once the commit is durable and
// its write lock given back; setting it replaces the automatic checkpoint). It only notes the
// log's length for the lock's release, except past the larger bound, where the passive
// checkpoints have not kept up (a reader's snapshot, a checkpoint connection that could not be
// opened): then the commit copies the log and restarts it if no reader holds it. It never waits
// for a reader: one whose snapshot stays open has the log grow past the bound until it ends.
int SqliteBackend::Connection::Cell::note_wal_pages(void* context, sqlite3* db, const char* schema,
                                                    int pages) {
  auto& cell = *static_cast<Cell*>(context);
  const bool fallback = cell.checkpointer->failed.load(std::memory_order_relaxed);
  if (pages >= SqliteBackend::WAL_BLOCKING_CHECKPOINT_PAGES) {
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  } else if (fallback && pages >= SqliteBackend::WAL_CHECKPOINT_PAGES) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else {
    cell.wal_pages.store(pages, std::memory_order_relaxed);
  }
  return SQLITE_OK;
}

SqliteBackend::Connection::Cell::Cell(SqliteDb d) : db(std::move(d)) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  checkpointer = Checkpointer::for_file(file != nullptr ? file : "");
  sqlite3_wal_hook(db.handle(), &note_wal_pages, this);
}

SqliteBackend::Connection::~Connection() {
  if (!lock_.owns_lock()) return;  // moved from
  // Taken under the lock: replace_connection swaps it there.
  std::shared_ptr<Checkpointer> checkpointer;
  const int pages = cell_->wal_pages.exchange(0, std::memory_order_relaxed);
  // The log restarts only at a writer that begins once all of it is copied and no checkpoint
  // runs, and writers that never pause begin before the thread's passes end. Past twice the
  // bound, once the passes are a few frames short of its end, the releaser waits for the pass
  // under way, copies the rest and leaves the log to restart, holding its store's writers off for
  // those frames and one sync; where the passes do not keep up (writer_finishes) the writers give
  // way to the copy. Again only after another quarter of the bound, should the restart not have
  // taken.
  if (pages >= 2 * WAL_CHECKPOINT_PAGES && cell_->checkpointer->writer_finishes(pages) &&
      (pages < cell_->finished_at || pages - cell_->finished_at >= WAL_CHECKPOINT_PAGES / 4)) {
    cell_->finished_at = pages;
    // Not woken after a finished copy: its pass would race the next writer's restart.
    if (!cell_->checkpointer->finish_copy()) checkpointer = cell_->checkpointer;
  } else if (pages >= WAL_CHECKPOINT_PAGES) {
    checkpointer = cell_->checkpointer;
  }
  if (checkpointer) cell_->copy_due.store(true, std::memory_order_relaxed);
  lock_.unlock();
  if (checkpointer) checkpointer->request();
}

// The run_aside job. A forked child holds its parent's object but not its thread.
struct SqliteBackend::Aside {
  std::mutex mutex;  // guards thread
  std::thread thread;
  std::atomic<bool> stop{false};
  const pid_t owner = ::getpid();

  void end(bool stopping) {
    const std::lock_guard held(mutex);
    if (!thread.joinable()) return;
    if (owner != ::getpid()) {
      thread.detach();
      return;
    }
    if (stopping) stop.store(true, std::memory_order_relaxed);
    thread.join();
  }
};

void SqliteBackend::run_aside(std::function<void(const std::atomic<bool>& stop)> job) const {
  aside_->end(false);
  const std::lock_guard held(aside_->mutex);
  if (aside_->stop.load(std::memory_order_relaxed)) return;
  try {
    aside_->thread = std::thread([this, job = std::move(job)] { job(aside_->stop); });
  } catch (const std::system_error&) {
    job(aside_->stop);  // no thread to be had: the caller runs it
  }
}

void SqliteBackend::wait_aside() const { aside_->end(false); }

SqliteBackend::~SqliteBackend() { aside_->end(true); }

void SqliteBackend::replace_connection(SqliteDb db) const {
  aside_->end(true);  // before the lock: the job takes it turn by turn
  std::shared_ptr<Checkpointer> old;
  {
    const Connection connection = lock();
    connection_->db = std::move(db);
    connection_->wal_pages.store(0, std::memory_order_relaxed);
    const char* file = sqlite3_db_filename(connection_->db.handle(), "main");
    old = std::exchange(connection_->checkpointer, Checkpointer::for_file(file != nullptr ? file : ""));
    sqlite3_wal_hook(connection_->db.handle(), &Connection::Cell::note_wal_pages, connection_.get());
  }
  // Its thread is joined here, off the lock, if this was the file's last backend.
}

SqliteBackend::SqliteBackend(SqliteDb db)
    : connection_(std::make_shared<Connection::Cell>(std::move(db))), aside_(std::make_unique<Aside>()) {
  // Moves when another connection committed to the file since this one last looked.
  auto data_version = [cell = std::weak_ptr(connection_)]() -> std::optional<std::int64_t> {
    auto held = cell.lock();
    if (!held) return std::nullopt;
    const Connection conn(std::move(held));
    auto stmt = conn->cached("PRAGMA data_version");
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->column_int64(0);
  };
  repository_statistics_cache_ = std::make_shared<QueryResultCache>(
      QueryResultCache::Limits{}, &std::chrono::steady_clock::now, data_version);
  scoring_factors_cache_ = std::make_shared<QueryResultCache>(QueryResultCache::Limits{},
                                                              &std::chrono::steady_clock::now, data_version);
}

void SqliteBackend::forget_analytics_results() const {
  repository_statistics_cache_->forget_all();
  scoring_factors_cache_->forget_all();
}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::from_connection(SqliteDb db) {
  // The busy handler goes in first as well: switching a new file to WAL takes a lock, and a
  // second process opening the same new file would otherwise fail at once instead of waiting.
  auto pragmas = db.execute_script("PRAGMA busy_timeout = " + std::to_string(BUSY_TIMEOUT_MS) + ";");
  if (pragmas) pragmas = db.execute_script(PRAGMA_BATCH);
  if (pragmas) pragmas = make_erasure_read_views(db);
  if (!pragmas) {
    return std::unexpected(StoreError::backend("sqlite pragmas: " + pragmas.error().message));
  }
  if (auto guarded = guard_connection(db); !guarded) {
    return std::unexpected(StoreError::backend("sqlite open: " + guarded.error().message));
  }
  return std::make_shared<SqliteBackend>(std::move(db));
}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError::backend("sqlite open: path contains a NUL byte"));
  }
  if (auto alone = SqliteFileGuard::check_before_open(std::string(path)); !alone) {
    return std::unexpected(StoreError::backend("sqlite open: " + alone.error().message));
  }
  auto db = SqliteDb::open(std::string(path));
  if (!db) return std::unexpected(StoreError::backend("sqlite open: " + db.error().message));
  return from_connection(std::move(*db));
}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::open_in_memory() {
  auto db = SqliteDb::open(":memory:");
  if (!db) return std::unexpected(StoreError::backend("sqlite open in-memory: " + db.error().message));
  return from_connection(std::move(*db));
}

void SqliteBackend::copy_log_aside() const {
  if (!connection_->copy_due.exchange(false, std::memory_order_relaxed)) return;
  std::shared_ptr<Checkpointer> checkpointer = lock().cell_->checkpointer;  // swapped under the lock
  const std::lock_guard held(checkpointer->mutex);
  checkpointer->run();
}

void SqliteBackend::let_waiters_in(std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (connection_->waiting.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void refuse_new_work(const SqliteBackend& backend, std::string reason) {
  auto connection = backend.lock();
  refusal::refuse(connection->handle(), std::move(reason));
}

}  // namespace morva::persist::store
