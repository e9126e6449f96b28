// Building the SQLite backend around one connection and its settings. The pragma batch is the
// first thing run on a connection (after the busy time-out it ends with): the schema's REFERENCES clauses and
// ON DELETE actions hold only because foreign-key enforcement is on for it.
#include "persist/store/sqlite/sqlite_backend.hpp"

#include "base/fork_thread.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"
#include "persist/store/store_refusal.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace morva::persist::store {

// How long the checkpoint connection waits for a lock.
constexpr int CHECKPOINT_BUSY_MS = 100;
// While a reader holds the log at its bound, how often the thread looks whether it has gone.
constexpr auto HOLD_POLL = std::chrono::milliseconds(50);
// A log file this long, all of it copied, is cut back by the thread (a writer's restart reuses
// the file from its start, and would keep a reader's or a bulk write's growth on the disk for
// good): past what the log's restarts keep it to.
constexpr std::int64_t CUT_BACK_FROM_BYTES = 4LL * SqliteBackend::WAL_CHECKPOINT_PAGES * 4096;
constexpr std::string_view STORE_LOG_TARGET = "morva_persist::store::sqlite";
constexpr const char* LOG_LIMIT_VAR = "MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES";

namespace {
// Guards the checkpointers' registry; held by the forking thread across a fork, since a forked
// child's first open looks in the registry.
std::mutex& checkpointer_registry_mutex() {
  static auto* mutex = new std::mutex;  // NOLINT: used up to the process's last moment
  return *mutex;
}
[[maybe_unused]] const int registry_across_fork = pthread_atfork(
    [] { checkpointer_registry_mutex().lock(); }, [] { checkpointer_registry_mutex().unlock(); },
    [] { checkpointer_registry_mutex().unlock(); });
}  // namespace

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
  // Passes in a row that copied nothing more of a log they left unfinished.
  std::atomic<int> stalled_passes{0};
  // Passes in a row that copied but left more of the log behind than the pass before them: the
  // writers outrun the disk.
  std::atomic<int> losing_passes{0};
  static constexpr int STALLED_PASSES = 3;

  // A pass as last_pass keeps it.
  struct Pass {
    bool done = false;  // false before the first
    int log = 0;        // the log's length, in frames
    int copied = 0;     // frames of it copied
  };
  static Pass unpacked(std::uint64_t pass) {
    return {pass != 0, static_cast<int>(pass >> 32), static_cast<int>(pass & 0xffffffffu)};
  }
  [[nodiscard]] Pass last() const { return unpacked(last_pass.load(std::memory_order_relaxed)); }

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
    // The hold was this process's reading of the log, and its lifting this thread's: the file's
    // next backend starts without it and holds again on its own reading.
    if (!path.empty()) (void)write_hold::lift_log_hold(path);
  }

  // The checkpointer for the file at `file` ("" for an in-memory or temporary database: one of
  // its own, which never checkpoints).
  static std::shared_ptr<Checkpointer> for_file(const std::string& file) {
    if (file.empty()) return std::make_shared<Checkpointer>();
    static std::map<std::string, std::pair<pid_t, std::weak_ptr<Checkpointer>>> registry;
    const std::lock_guard held(checkpointer_registry_mutex());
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
          thread_ = fork_pause::Thread([this] { serve(); });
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
    if (write_hold::sync_failed(db->handle())) return;
    int gained_to = -1;
    int log = -1;
    int copied = -1;
    for (int pass = 0; pass < 8; ++pass) {
      if (const int rc =
              sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
          rc != SQLITE_OK) {
        write_hold::note_failure(db->handle(), rc);
        return;
      }
      const Pass before = last();
      last_pass.store((static_cast<std::uint64_t>(log) << 32) | static_cast<std::uint32_t>(copied),
                      std::memory_order_relaxed);
      // Passes that copy nothing more of a log they cannot finish: a snapshot holds them.
      if (copied < log && copied == before.copied)
        stalled_passes.fetch_add(1, std::memory_order_relaxed);
      else
        stalled_passes.store(0, std::memory_order_relaxed);
      if (before.done && copied < log && copied > before.copied && log >= before.log &&
          log - copied > before.log - before.copied)
        losing_passes.fetch_add(1, std::memory_order_relaxed);
      else
        losing_passes.store(0, std::memory_order_relaxed);
      if (copied >= log || copied <= gained_to) return;
      gained_to = copied;
    }
  }

  // Whether a log of `frames` frames is to be copied and restarted by its writer: the passes on
  // it are a few frames short of its end, or they lose ground to the writers pass after pass (a
  // disk slower than the writers) past twice the bound. Never a long remainder the passes gain
  // on (a reader's growth, just let go; one long transaction's): the thread copies that, beside
  // the callers.
  [[nodiscard]] bool writer_finishes(int frames) const {
    const Pass pass = last();
    if (!pass.done || frames < pass.log) return false;  // none yet, or on a log since restarted
    return frames - pass.copied <= WAL_CHECKPOINT_PAGES / 4 ||
           (losing() && pass.log >= 2 * WAL_CHECKPOINT_PAGES && frames >= 3 * WAL_CHECKPOINT_PAGES &&
            frames - pass.copied <= WAL_BLOCKING_CHECKPOINT_PAGES);
  }

  [[nodiscard]] bool losing() const {
    return losing_passes.load(std::memory_order_relaxed) >= STALLED_PASSES;
  }

  // Whether the last pass left part of the log uncopied (a reader's snapshot, or commits during it).
  [[nodiscard]] bool behind() const {
    const Pass pass = last();
    return pass.done && pass.copied < pass.log;
  }

  // The rest of the log copied, after the pass under way, with no reader left on it, and whether
  // that was done: the caller holds its store's writers off, and the next of them restarts the
  // log (truncating a long log file would cost more than the copy). Waiting for no other
  // connection: a transaction or a reader of another, or another process's checkpoint, leaves it
  // to a later call, and the thread's passes go on.
  bool finish_copy() {
    const std::lock_guard held(mutex);
    if (!db) return false;
    if (write_hold::sync_failed(db->handle())) return true;  // nothing more to copy
    sqlite3_busy_timeout(db->handle(), 0);
    const int rc = checkpoint_holding_writes(SQLITE_CHECKPOINT_RESTART);
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    write_hold::note_failure(db->handle(), rc);
    return rc == SQLITE_OK;
  }

  // Waits until `until` for this process's checkpoint that holds the file's write lock, if one
  // runs now (false when none does). Any thread.
  bool wait_out_write_lock(std::chrono::steady_clock::time_point until) {
    std::unique_lock held(writes_mutex_);
    if (!holding_writes_) return false;
    writes_done_.wait_until(held, until, [this] { return !holding_writes_; });
    return true;
  }

  // Whether the passes stopped short of a log now `frames` long, pass after pass: a reader's
  // snapshot holds them back (one of a short read only delays a pass).
  [[nodiscard]] bool stuck(int frames) const {
    const Pass pass = last();
    return pass.done && frames >= pass.log && pass.copied < pass.log &&
           stalled_passes.load(std::memory_order_relaxed) >= STALLED_PASSES;
  }

  // Whether the log's end, `frames` long, is more than a bounded copy past what the passes copied.
  [[nodiscard]] bool far_behind(int frames) const {
    const Pass pass = last();
    const int copied = !pass.done || frames < pass.log ? 0 : pass.copied;
    return frames - copied > WAL_BLOCKING_CHECKPOINT_PAGES;
  }

 private:
  void serve() {
    std::unique_lock woken(wake_mutex_);
    for (;;) {
      // No commit wakes it while the log is held, nor after its reader's end: while the log is
      // held, its passes left some of it or its file is long, it looks again itself.
      if (write_hold::log_held(path) || behind() || cut_due_)
        wake_.wait_for(woken, HOLD_POLL, [this] { return due_ || stopping_; });
      else
        wake_.wait(woken, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      woken.unlock();
      {
        const fork_pause::Active working;
        const std::lock_guard held(mutex);
        run();
        cut_back();
      }
      woken.lock();
    }
  }

  // After a pass that copied the whole log: a long log file is cut to nothing, and a log held at
  // its bound is let go once it is (its reader has gone). Waits for no other connection: a writer
  // or a reader under way leaves it to the next pass. Under `mutex`.
  void cut_back() {
    cut_due_ = false;
    if (!db || write_hold::sync_failed(db->handle())) return;
    const bool held = write_hold::log_held(path);
    struct stat log{};
    if (!held && (::stat((path + "-wal").c_str(), &log) != 0 || log.st_size < CUT_BACK_FROM_BYTES)) return;
    cut_due_ = true;  // until it is done
    if (const Pass pass = last(); !pass.done || pass.copied < pass.log) return;
    // Never waiting with the write lock held: a writer of another process would wait on it.
    sqlite3_busy_timeout(db->handle(), 0);
    const int rc = checkpoint_holding_writes(SQLITE_CHECKPOINT_TRUNCATE);
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    if (rc != SQLITE_OK) {
      write_hold::note_failure(db->handle(), rc);
      return;
    }
    last_pass.store(0, std::memory_order_relaxed);
    cut_due_ = false;
    if (held && write_hold::lift_log_hold(path))
      log::log_event(
          STORE_LOG_TARGET, log::LogLevel::Info,
          "the reader's hold on the store's log has ended: the log is copied into the database and "
          "its file cut back, and the store takes writes again",
          {{"file", path}});
  }

  // A checkpoint in `mode` (RESTART or TRUNCATE, which hold the file's write lock throughout), the
  // store's connections in this process waiting out its end in their busy handler instead of
  // polling for it. Under `mutex`.
  int checkpoint_holding_writes(int mode) {
    {
      const std::lock_guard held(writes_mutex_);
      holding_writes_ = true;
    }
    const int rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, mode, nullptr, nullptr);
    {
      const std::lock_guard held(writes_mutex_);
      holding_writes_ = false;
    }
    writes_done_.notify_all();
    return rc;
  }

  std::mutex writes_mutex_;  // guards holding_writes_
  std::condition_variable writes_done_;
  bool holding_writes_ = false;
  std::mutex wake_mutex_;  // guards due_, stopping_, thread_
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  bool cut_due_ = false;  // the log's file is long and not cut back yet (the thread's own)
  fork_pause::Thread thread_;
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
  if (pages >= SqliteBackend::WAL_CHECKPOINT_PAGES) cell.check_log_bound(pages);
  if (write_hold::sync_failed(db)) return SQLITE_OK;  // no copy of what the kernel may have dropped
  int rc = SQLITE_OK;
  // A remainder the thread gains on (a reader's growth, just let go) is its to copy, off this caller.
  if (pages >= SqliteBackend::WAL_BLOCKING_CHECKPOINT_PAGES &&
      (fallback || (cell.checkpointer->losing() && !cell.checkpointer->far_behind(pages)))) {
    sqlite3_busy_timeout(db, 0);
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    cell.wait_when_busy();
  } else if (fallback && pages >= SqliteBackend::WAL_CHECKPOINT_PAGES) {
    rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else {
    cell.wal_pages.store(pages, std::memory_order_relaxed);
  }
  write_hold::note_failure(db, rc);
  // The commit stands, but its copy met a failed sync: the commit's statement reports it, so that
  // its call is told sync_failed like every call after it.
  return write_hold::sync_failed(db) ? rc : SQLITE_OK;
}

void SqliteBackend::Connection::Cell::check_log_bound(int pages) const {
  const std::string& file = checkpointer->path;
  const std::int64_t bytes = static_cast<std::int64_t>(pages) * frame_bytes;
  std::int64_t bound = log_limit_bytes.load(std::memory_order_relaxed);
  if (file.empty() || bytes < std::min<std::int64_t>(bound, CUT_BACK_FROM_BYTES)) return;
  if (struct statvfs fs{}; ::statvfs(file.c_str(), &fs) == 0)
    bound = std::min(
        bound, (static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize) + bytes) / 3);
  if (bytes < bound || !checkpointer->stuck(pages) || write_hold::log_held(file)) return;
  std::string reason = fmt::format(
      "{}: a reader of {} has kept one snapshot open (a transaction of another connection or process: a "
      "backup, an analytics query) while the log grew to {} bytes, its bound ({}, else {} bytes, and at most "
      "a third of the file system's free space with the log, leaving room for its copy); writes are refused "
      "until that reader ends its transaction, then the log is copied into the database and cut back beside "
      "the store's callers: end or shorten the reader's transaction, then run the call again",
      write_hold::LOG_HELD_MARK, file, bytes, LOG_LIMIT_VAR, DEFAULT_LOG_LIMIT_BYTES);
  if (write_hold::hold_log(file, reason)) log::log_event(STORE_LOG_TARGET, log::LogLevel::Warn, reason);
}

void SqliteBackend::set_log_limit_bytes(std::int64_t bytes) const {
  connection_->log_limit_bytes.store(std::max(bytes, MIN_LOG_LIMIT_BYTES), std::memory_order_relaxed);
}

SqliteBackend::Connection::Cell::Cell(SqliteDb d) : db(std::move(d)) {
  if (auto size = db.prepare("PRAGMA page_size"); size && size->step().value_or(false))
    frame_bytes = size->column_int64(0) + 24;
  const char* file = sqlite3_db_filename(db.handle(), "main");
  checkpointer = Checkpointer::for_file(file != nullptr ? file : "");
  sqlite3_wal_hook(db.handle(), &note_wal_pages, this);
  wait_when_busy();
}

void SqliteBackend::Connection::Cell::wait_when_busy() {
  sqlite3_busy_handler(db.handle(), &wait_while_busy, this);
}

int SqliteBackend::Connection::Cell::wait_while_busy(void* context, int count) {
  auto& cell = *static_cast<Cell*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) cell.busy_since = now;
  const auto until = cell.busy_since + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  if (now >= until) return 0;
  // This process's checkpoint holds the write lock: tried again the moment it ends.
  if (cell.checkpointer->wait_out_write_lock(until)) return 1;
  // Another connection's lock (another process's): polled as SQLite's own handler polls.
  constexpr std::array<int, 12> DELAYS_MS{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto delay =
      std::chrono::milliseconds(DELAYS_MS[std::min(static_cast<std::size_t>(count), DELAYS_MS.size() - 1)]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, until - now));
  return 1;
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
  // those frames and one sync; where the passes lose ground to the writers pass after pass
  // (writer_finishes) the writers give way to the copy. A long remainder the passes gain on (a
  // reader's growth) is never the releaser's. Again only after another quarter of the bound,
  // should the restart not have taken.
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
  fork_pause::Thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};  // the thread's job has not returned yet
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
  aside_->running.store(true, std::memory_order_relaxed);
  try {
    aside_->thread = fork_pause::Thread([this, job = std::move(job)] {
      job(aside_->stop);
      aside_->running.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    job(aside_->stop);  // no thread to be had: the caller runs it
    aside_->running.store(false, std::memory_order_release);
  }
}

bool SqliteBackend::run_aside_unless_running(std::function<void(const std::atomic<bool>& stop)> job) const {
  if (aside_->running.load(std::memory_order_acquire)) return false;
  run_aside(std::move(job));  // the job that ran is joined at once
  return true;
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
    connection_->wait_when_busy();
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
  std::int64_t log_limit = DEFAULT_LOG_LIMIT_BYTES;
  if (const char* set = std::getenv(LOG_LIMIT_VAR); set != nullptr && *set != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long asked = std::strtoll(set, &end, 10);
    if (errno != 0 || end == set || *end != '\0' || asked < MIN_LOG_LIMIT_BYTES)
      return std::unexpected(StoreError::backend(
          fmt::format("sqlite open: {} must be a whole number of bytes, at least {}: it is {}", LOG_LIMIT_VAR,
                      MIN_LOG_LIMIT_BYTES, text::debug_str(set))));
    log_limit = asked;
  }
  auto backend = std::make_shared<SqliteBackend>(std::move(db));
  backend->set_log_limit_bytes(log_limit);
  return backend;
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

void SqliteBackend::let_waiters_in() const {
  const Connection::Cell& cell = *connection_;
  const int waiters = cell.waiting.load(std::memory_order_acquire);
  if (waiters == 0) return;
  const std::uint64_t from = cell.taken.load(std::memory_order_acquire);
  // A waiter counted in `waiters` whose taking `from` already counts leaves `waiting` soon after.
  while (cell.waiting.load(std::memory_order_acquire) > 0 &&
         cell.taken.load(std::memory_order_acquire) - from < static_cast<std::uint64_t>(waiters))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void refuse_new_work(const SqliteBackend& backend, std::string reason) {
  auto connection = backend.lock();
  refusal::refuse(connection->handle(), std::move(reason));
}

}  // namespace morva::persist::store
