// Building the SQLite backend around one connection and its settings. The pragma batch is the
// first thing run on a connection (after the busy time-out it ends with): the schema's REFERENCES clauses and
// ON DELETE actions hold only because foreign-key enforcement is on for it.
#include "persist/store/sqlite/sqlite_backend.hpp"

#include "base/fork_thread.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text_forms.hpp"
#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"
#include "persist/store/store_refusal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::persist::store {

// How long the checkpoint connection waits for a lock.
constexpr int CHECKPOINT_BUSY_MS = 100;
// While the thread holds writes for a reader or has a long log file to cut back, how often it
// looks again on its own (a refused write has it look at once).
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(20);
// How often the idle thread looks whether the log has stood not all copied since its last look.
constexpr auto IDLE_LOOK = std::chrono::seconds(1);
// A log file this long, all of it copied, is cut back by the thread (a writer's restart reuses
// the file from its start, and would keep a reader's or a bulk write's growth on the disk for
// good): past what the log's restarts keep it to.
constexpr std::int64_t CUT_BACK_FROM_BYTES = 4LL * SqliteBackend::WAL_CHECKPOINT_PAGES * 4096;
// What one cut takes off the log file's end, holding the file's write lock: one ftruncate of a
// few MiB, never the whole file's.
constexpr std::int64_t CUT_SLICE_BYTES = 4LL << 20;
// After a cut that failed, the first back-off and the longest.
constexpr std::chrono::seconds CUT_BACKOFF_MIN{5};
constexpr std::chrono::seconds CUT_BACKOFF_MAX{80};
// A remainder this short, left by passes that writers outran, is copied where the write lock is
// free. A log this long that no writer will restart is handed over (copied to its end holding the
// writers off, and restarted): writers that never pause would never find it all copied, and it
// would grow for as long as they go on.
constexpr int TAIL_FRAMES = SqliteBackend::WAL_CHECKPOINT_PAGES / 4;
constexpr int HANDOVER_FROM_FRAMES = 4 * SqliteBackend::WAL_CHECKPOINT_PAGES;
// A log this long since its last restart, with no reader keeping it, holds the releases that take
// it there until it restarts or is copied to its end (the next writer restarts it): the thread's
// passes run late on a loaded machine (each ends with two syncs), and writers that never pause grow
// the log by megabytes a millisecond meanwhile. Room below 64 MiB for the commits under way.
constexpr int RESTART_WAIT_FRAMES = 10 * SqliteBackend::WAL_CHECKPOINT_PAGES;
// How long the copy of that remainder waits for the file's write lock (the writer's transaction
// under way, another process's), and how long this process's callers wait for that copy at most.
constexpr auto TAIL_LOCK_WAIT = std::chrono::milliseconds(20);
constexpr auto TAIL_WAIT = TAIL_LOCK_WAIT;
// How long another connection's checkpoint may keep the log past its bound copying nothing before
// writes are held for it (a live one copies, and ends).
constexpr auto CHECKPOINT_STUCK = std::chrono::seconds(2);
// How long a bulk write waits at most for the thread's pass after its turn.
constexpr auto COPY_WAIT = std::chrono::seconds(2);
// Writes are held for a reader once what it keeps from the copy reaches this much of the log's
// bound: the rest is for the writes after the reader's end, while the log is copied beside them.
constexpr std::int64_t hold_level(std::int64_t bound) { return bound - bound / 8; }
constexpr std::string_view STORE_LOG_TARGET = "morva_persist::store::sqlite";
constexpr const char* LOG_LIMIT_VAR = "MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES";

// The wal-index (the -shm file) as SQLite lays it out, a fixed format: the first header's frame
// count at byte 16 and its first salt at byte 32, then the checkpoint record at byte 96: the
// frames copied, then the read marks of the five reader slots. Slot i's lock is shm lock 3 + i; lock 0 is the
// write lock.
constexpr std::size_t SHM_FRAMES_WORD = 16 / 4;
// The header's first salt, which every restart of the log changes.
constexpr std::size_t SHM_SALT_WORD = 32 / 4;
constexpr std::size_t SHM_COPIED_WORD = 96 / 4;
constexpr std::size_t SHM_MARKS_WORD = 100 / 4;
constexpr int SHM_READERS = 5;
constexpr int SHM_WRITE_LOCK = 0;
constexpr int SHM_CHECKPOINT_LOCK = 1;
// The -shm file's lock bytes begin here (lock i is byte 120 + i).
constexpr long SHM_LOCK_BYTE = 120;
constexpr std::int64_t WAL_HEADER_BYTES = 32;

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

// How the -shm file's lock `lock` is held now, as the kernel's lock table has it: asked through a
// descriptor `fd` of the file's own that takes no lock, so that the question holds nothing for
// anyone. It sees every holder, this process's connections too (the library takes its locks on a
// description of its own, see sqlite_file_guard.hpp), and an older build's or another library's
// classic locks. (Asking by taking the lock, shared where it was not free, held it for the
// moment: other processes' probes took that for a reader, and kept one another's going for a
// while after the reader's end.)
enum class ShmLock { free, shared, exclusive };
ShmLock shm_lock(int fd, int lock) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = SHM_LOCK_BYTE + lock;
  probe.l_len = 1;
  probe.l_pid = 0;  // open-file-description locks require it
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return ShmLock::exclusive;  // unknown: no reader, not free
  if (probe.l_type == F_UNLCK) return ShmLock::free;
  return probe.l_type == F_RDLCK ? ShmLock::shared : ShmLock::exclusive;
}

// The mapped wal-index of a database, and a descriptor of its -shm file for the lock table (-1:
// the words alone).
struct WalIndex {
  const volatile std::uint32_t* words = nullptr;
  int locks = -1;

  // `db`'s, or none (not in WAL mode, or the index not mapped yet).
  static std::optional<WalIndex> of(sqlite3* db, int locks = -1) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 2)
      return std::nullopt;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || region == nullptr)
      return std::nullopt;
    return WalIndex{static_cast<const volatile std::uint32_t*>(region), locks};
  }
  [[nodiscard]] std::uint32_t frames() const { return words[SHM_FRAMES_WORD]; }
  // Whether no connection, of any process, holds shm lock `lock` now.
  [[nodiscard]] bool free(int lock) const { return shm_lock(locks, lock) == ShmLock::free; }
  // Whether a reader holds shm lock `lock` now: held shared (a checkpoint holds a slot
  // exclusively while it copies, or moves its mark; a reader shares it).
  [[nodiscard]] bool read(int lock) const { return shm_lock(locks, lock) == ShmLock::shared; }
  // The committed frames another connection's checkpoint keeps from being copied now: all that
  // is not copied, while it holds the checkpoint lock (one stopped inside its copy, SIGSTOP or a
  // debugger, holds it, and slot 0 with it, until it goes on).
  [[nodiscard]] std::uint32_t held_by_checkpoint() const {
    const std::uint32_t end = frames();
    const std::uint32_t copied = words[SHM_COPIED_WORD];
    return copied < end && !free(SHM_CHECKPOINT_LOCK) ? end - copied : 0;
  }
  // The committed frames that readers' snapshots keep from being copied now: from the oldest
  // read mark below the log's end whose slot a reader holds. A reader of slot 0 began on a log
  // all copied and reads the database alone: no frame may be copied under it. Another
  // connection's checkpoint that holds a slot as it copies is no reader (held_by_checkpoint).
  [[nodiscard]] std::uint32_t held_by_readers() const {
    const std::uint32_t end = frames();
    const std::uint32_t copied = words[SHM_COPIED_WORD];
    std::uint32_t held = copied < end && read(3) ? end - copied : 0;
    for (int slot = 1; slot < SHM_READERS; ++slot) {
      const std::uint32_t mark = words[SHM_MARKS_WORD + static_cast<std::size_t>(slot)];
      if (mark >= end || !read(3 + slot)) continue;
      held = std::max(held, end - mark);
    }
    return held;
  }
};
}  // namespace

// The checkpoint connection, opened on first use, and the thread that owns the log through it,
// started when a release first finds the log past its bound. One per file in a process: every
// backend on the file shares it, so stores on one file add no threads. The thread alone copies
// the log (passive checkpoints, beside the writers), cuts its file back (a slice at a time, each
// under the file's write lock taken only when free), and holds and lifts writes for a reader's
// snapshot, from what its checkpoints and the readers' slots report. Its destructor stops and
// joins the thread, on the thread that gave up the last backend of the file.
struct SqliteBackend::Checkpointer : std::enable_shared_from_this<Checkpointer> {
  std::mutex mutex;  // guards db; held for one pass of the thread
  std::string path;  // set before the checkpointer is shared; empty: nothing to checkpoint (in memory)
  std::optional<SqliteDb> db;
  std::atomic<bool> failed{false};  // the connection could not be opened: commits checkpoint as SQLite would
  std::atomic<std::int64_t> log_limit_bytes{DEFAULT_LOG_LIMIT_BYTES};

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
    wake_.notify_all();
    looked_.notify_all();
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

  // What a release asked for, counted as the thread counts them: the pass it runs next is counted
  // after `passes`, and its next look at the log (a checkpoint, or a pass) after `looks`.
  struct Asked {
    std::uint64_t passes = 0;
    std::uint64_t looks = 0;
  };

  // From the lock's release: the thread copies soon, off the releaser's time.
  Asked request() {
    if (path.empty() || failed.load(std::memory_order_relaxed)) return {};
    if (owner_ != ::getpid()) {
      // A forked child's inherited object: its commits checkpoint as SQLite would.
      failed.store(true, std::memory_order_relaxed);
      return {};
    }
    const std::lock_guard held(wake_mutex_);
    if (stopping_) return {passes_, looks_begun_};
    due_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = fork_pause::Thread([this] { serve(); });
      } catch (const std::system_error&) {
        // No thread to be had: the commits checkpoint as SQLite would.
        failed.store(true, std::memory_order_relaxed);
        return {passes_, looks_begun_};
      }
    }
    wake_.notify_one();
    // A pass under way may have begun before the commit.
    return {passes_ + (passing_ ? 1 : 0), looks_begun_};
  }

  // Returns once a pass counted after `after` has ended (it began after the caller's request),
  // or the thread's last look found a reader's snapshot keeping the log from its copy, or
  // COPY_WAIT went by. For a bulk write between turns: the log's copy is the thread's, and the
  // next turn, beginning on a copied log, restarts it; a log a reader keeps is known held, and
  // no turn waits for it.
  void wait_for_pass(std::uint64_t after) {
    if (owner_ != ::getpid() || failed.load(std::memory_order_relaxed)) return;  // no thread here
    std::unique_lock held(wake_mutex_);
    if (!thread_.joinable()) return;
    looked_.wait_for(held, COPY_WAIT, [&] { return passes_ > after || stopping_ || reader_keeps_; });
  }

  // Returns once the thread has an answer on the log begun after `after` (Asked::looks): its
  // checkpoint's report of the log and of the frames copied, with the hold decided from it, or the
  // word that another connection's checkpoint (another process's) copies it now; or a pass begun
  // after it ended, or COPY_WAIT went by. Not the rest of the pass (the cut of the log's file), and
  // not a pass after the one under way.
  void wait_for_answer(std::uint64_t after) {
    if (owner_ != ::getpid() || failed.load(std::memory_order_relaxed)) return;  // no thread here
    std::unique_lock held(wake_mutex_);
    if (!thread_.joinable()) return;
    looked_.wait_for(held, COPY_WAIT, [&] { return looks_answered_ > after || stopping_; });
  }

  // A write found the log held: whether what held it (a reader's snapshot, a stopped checkpoint)
  // still keeps the log past the hold's level is decided here and now, from the read marks and
  // the lock table, on the writer's own thread; where nothing does, the hold is lifted here, and
  // the log's copy beside the writes is the thread's, woken for it. No wait for the thread's pass
  // under way.
  void look_now() {
    if (owner_ != ::getpid()) return;  // a forked child's copy: no thread, and its holds are gone
    const volatile std::uint32_t* words = words_.load(std::memory_order_acquire);
    if (words == nullptr) return;
    {
      const std::lock_guard decided(hold_mutex_);
      if (!write_hold::log_held(path)) return;
      const WalIndex index{words, locks_fd_.get()};
      if (past_hold(held_for_checkpoint_.load(std::memory_order_relaxed) ? index.held_by_checkpoint()
                                                                         : index.held_by_readers()))
        return;
      end_hold(index.frames());
    }
    const std::lock_guard held(wake_mutex_);
    due_ = true;
    wake_.notify_one();
  }

  // Whether a release that left the log `pages` long, `copied` of it in the database as the
  // checkpoints (any connection's) last reported it, waits for the thread's answer on it: once as
  // what is not copied reaches the hold's level, and again each sixteenth of it the log grows past
  // that. The hold is the thread's to decide; the wait keeps writers from running far past the
  // bound while the thread has not looked yet. A log long but copied to near its end (one that
  // did not restart) is no reader's hold: no snapshot keeps more than what follows the copy.
  // `waited_at` is the connection's own.
  [[nodiscard]] bool waits_for_verdict(int pages, std::uint32_t copied, std::atomic<int>& waited_at) const {
    const std::int64_t uncopied = pages - std::min<std::int64_t>(copied, pages);
    const std::int64_t bytes = uncopied * frame_bytes_;
    const std::int64_t bound = hold_level(log_limit_bytes.load(std::memory_order_relaxed));
    const int last = waited_at.load(std::memory_order_relaxed);
    if (bytes < bound || pages < last) {
      waited_at.store(bytes < bound ? 0 : pages, std::memory_order_relaxed);
      return false;
    }
    if (last != 0 && static_cast<std::int64_t>(pages - last) * frame_bytes_ < bound / 16) return false;
    waited_at.store(pages, std::memory_order_relaxed);
    return true;
  }

  // Whether a release whose commit left the log `pages` long since its last restart waits for
  // the log's restart: at RESTART_WAIT_FRAMES, unless the last pass found a reader's snapshot
  // keeping a long log (the bound beside a reader is the hold's; a writer's begin reads for a
  // moment, and keeps little); after a reader's hold, while the log grown beside it is copied, only
  // at the log's bound.
  [[nodiscard]] bool waits_for_restart(int pages) const {
    if (failed.load(std::memory_order_relaxed)) return false;
    const int catch_up = catch_up_frames_.load(std::memory_order_acquire);
    if (catch_up != 0) return pages >= catch_up;
    return pages >= RESTART_WAIT_FRAMES && !reader_keeps_long_.load(std::memory_order_acquire);
  }

  // Returns once the log that a commit left with first salt `salt` has restarted or is copied to
  // its end (as the wal-index has it now, whoever copied it: the next writer restarts it), or a
  // reader's snapshot keeps it, or writes on the file are held, or a sync failed, or the busy
  // time-out went by. The thread is asked for a pass each millisecond meanwhile: it hands the log
  // over; another process's thread may, and its restart ends the wait as well. The writers wait
  // as for a lock, holding none, and the log's file grows no further than a commit each.
  void wait_for_restart(std::uint32_t salt) {
    if (owner_ != ::getpid() || failed.load(std::memory_order_relaxed)) return;  // no thread here
    std::unique_lock held(wake_mutex_);
    if (!thread_.joinable()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    const std::uint64_t after = passes_ + (passing_ ? 1 : 0);
    for (;;) {
      // A reader found by a pass begun since: the bound beside it is the hold's. After a hold, a
      // reader come since holds writes again (log_held).
      const bool reader = reader_keeps_ && passes_ > after && !catching_up();
      if (stopping_ || reader || sync_failed_ || restarted_or_copied(salt) || write_hold::log_held(path))
        return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      due_ = true;
      wake_.notify_one();
      looked_.wait_until(held, std::min(until, now + std::chrono::milliseconds(1)));
    }
  }

  // Waits until `until` for this process's checkpoint that holds the file's write lock, if one
  // runs now (false when none does). Any thread.
  bool wait_out_write_lock(std::chrono::steady_clock::time_point until) {
    std::unique_lock held(writes_mutex_);
    if (!holding_writes_) return false;
    writes_done_.wait_until(held, until, [this] { return !holding_writes_; });
    return true;
  }

 private:
  void serve() {
    std::unique_lock woken(wake_mutex_);
    for (;;) {
      // No commit may come to wake it: writes are held, or a reader's end or a cut is due.
      if (holding_ || behind_ || cut_due_)
        wake_.wait_for(woken, LOOK_AGAIN, [this] { return due_ || stopping_; });
      else if (!wake_.wait_for(woken, IDLE_LOOK, [this] { return due_ || stopping_; }) && !left_standing())
        continue;
      if (stopping_) return;
      due_ = false;
      passing_ = true;
      const std::uint64_t pass_look = ++looks_begun_;
      woken.unlock();
      {
        const fork_pause::Active working;
        const std::lock_guard held(mutex);
        pass();
      }
      woken.lock();
      passing_ = false;
      ++passes_;
      looks_answered_ = std::max(looks_answered_, pass_look);
      looked_.notify_all();
    }
  }

  // Whether the log has stood not all copied, unchanged, since the last time the idle thread asked:
  // the commits of other processes that ended before their own threads copied them (no commit here
  // wakes this one, and the log's file stayed long). Under wake_mutex_ (the thread's).
  bool left_standing() {
    const volatile std::uint32_t* words = words_.load(std::memory_order_acquire);
    if (words == nullptr) return false;
    const std::uint32_t frames = words[SHM_FRAMES_WORD];
    const std::uint32_t salt = words[SHM_SALT_WORD];
    const bool standing = frames == idle_frames_ && salt == idle_salt_ && words[SHM_COPIED_WORD] < frames;
    idle_frames_ = frames;
    idle_salt_ = salt;
    return standing;
  }

  // One pass: the hold looked at again, the log copied as far as the readers let it, the bound
  // decided from what the copy reached, and the file cut back a slice where the log is all
  // copied. Under `mutex`.
  void pass() {
    if (!open()) return;
    if (write_hold::sync_failed(db->handle())) {  // no copy of what the kernel may have dropped
      {
        const std::lock_guard told(wake_mutex_);
        sync_failed_ = true;
      }
      end_catch_up();  // writes are refused: none waits for a copy
      return;
    }
    const auto index = WalIndex::of(db->handle(), locks_fd_.get());
    // The reader gone, writes go on at once: the copy after it runs beside them.
    // A reader's hold is lifted whatever another connection's checkpoint copies meanwhile (the
    // catch-up of another process's thread); a stopped checkpoint's once it has ended. A write's
    // look may have lifted it already (only the thread holds).
    if (holding_ && !write_hold::log_held(path)) {
      holding_ = false;
      after_hold_ = true;
    }
    if (holding_ && index &&
        !past_hold(held_for_checkpoint_.load(std::memory_order_relaxed) ? index->held_by_checkpoint()
                                                                        : index->held_by_readers()))
      lift();
    int log = -1;
    int copied = -1;
    int gained_to = -1;
    std::uint64_t look = 0;
    std::uint32_t salt = 0;
    for (int round = 0; round < 8; ++round) {
      look = begin_look();
      if (index) salt = index->words[SHM_SALT_WORD];
      const int rc =
          sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc != SQLITE_OK) {
        write_hold::note_failure(db->handle(), rc);
        // SQLITE_BUSY: another connection's checkpoint (another process's) copies the log now,
        // and it is that copy a writer waits for, not the next pass here; the next pass decides.
        // One that keeps the log past the bound and copies nothing for CHECKPOINT_STUCK (a process
        // stopped in its copy) holds writes; one that copies is left to end.
        if (rc == SQLITE_BUSY && index) checkpoint_elsewhere(*index);
        answered(look);
        return;
      }
      // Commits that came in during the copy are copied by another round while it gains.
      if (copied >= log || copied <= gained_to) break;
      gained_to = copied;
    }
    // Frames the copy could not reach that no reader holds: writers outran it. A short remainder
    // is copied where the write lock is free now. A log HANDOVER_FROM_FRAMES long since its restart
    // (the wal-index's length now, not the copy's: one that ran late reports the log as it began)
    // that no writer will restart (frames left, or a write transaction under way: it began before
    // the copy ended, and its commit leaves the log not all copied for the writers after it) is
    // handed over: the rest copied holding the writers off, and the log restarted. Only that long:
    // where commits leave gaps the writers restart it first, and one hand-over comes per that much
    // log whichever process's thread makes it (one at every pass of every process's thread held a
    // bulk write beside 8 processes 4-5 times as long).
    const bool outran =
        index && (copied >= log || index->held_by_readers() < static_cast<std::uint32_t>(log - copied));
    const int end = index && index->words[SHM_SALT_WORD] == salt ? static_cast<int>(index->frames()) : 0;
    const bool not_restarted =
        end >= std::max(log, HANDOVER_FROM_FRAMES) && (copied < end || !index->free(SHM_WRITE_LOCK));
    // After a reader's hold it is handed over whatever its length: the writers wait for the copy
    // at the log's bound, and each of them let go would commit again before a restart.
    if (outran && (not_restarted || (catching_up() && log > 0)))
      hand_over(log, copied);
    else if (outran && copied < log && log - copied <= TAIL_FRAMES)
      copy_tail(log, copied);
    behind_ = copied < log;
    // A reader's snapshot keeps what is left: no turn waits for a copy it cannot have.
    const std::uint32_t kept = copied < log && index ? index->held_by_readers() : 0;
    set_reader_keeps(copied < log && kept >= static_cast<std::uint32_t>(log - copied), kept);
    if (log < catch_up_from_.load(std::memory_order_relaxed)) end_catch_up();  // restarted
    if (copied < log) {
      // Committed frames the copy could not reach: a reader's snapshot keeps them, and past the
      // hold's level writes wait for that reader (its slot, still held, says it is there). After a
      // hold, one that keeps the log at its bound from its copy holds them at once: the writes
      // beside it would take the log's file past the bound.
      if (!holding_ && index &&
          ((past_hold(static_cast<std::uint32_t>(log - copied)) && past_hold(index->held_by_readers())) ||
           (catching_up() && past_bound(static_cast<std::uint32_t>(log)) &&
            index->held_by_readers() >= static_cast<std::uint32_t>(log - copied))))
        hold(static_cast<std::int64_t>(log - copied) * frame_bytes_, *index, false);
      answered(look);
      cut_due_ = false;
      return;
    }
    if (holding_) lift();  // all of it copied: no reader keeps any
    answered(look);
    if (index) cut_back(*index);
  }

  // `kept`: the frames the readers' snapshots keep from the copy.
  void set_reader_keeps(bool keeps, std::uint32_t kept = 0) {
    reader_keeps_long_.store(keeps && kept >= static_cast<std::uint32_t>(HANDOVER_FROM_FRAMES),
                             std::memory_order_release);
    {
      const std::lock_guard told(wake_mutex_);
      if (reader_keeps_ == keeps) return;
      reader_keeps_ = keeps;
    }
    if (keeps) looked_.notify_all();
  }

  // After a copy refused for another connection's checkpoint under way (its lock held). A reader
  // that keeps the log past the hold's level holds writes here too: that checkpoint copies none
  // of what the reader keeps, and the writers of this process would go on past it.
  void checkpoint_elsewhere(const WalIndex& index) {
    const std::uint32_t held = index.held_by_checkpoint();
    const std::uint32_t copied = index.words[SHM_COPIED_WORD];
    if (!holding_ && index.frames() > copied && past_hold(index.frames() - copied) &&
        past_hold(index.held_by_readers())) {
      hold(static_cast<std::int64_t>(index.frames() - copied) * frame_bytes_, index, false);
      stuck_since_.reset();
      behind_ = true;
      return;
    }
    // Looked at again on its own: no commit here may come to wake it (the releases wait), and
    // where that checkpoint's process ends before its copy does, none may come at all: the log
    // would stay uncopied, its file long, with no pass here to cut it back.
    behind_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (holding_ || !past_hold(held)) {
      stuck_since_.reset();
      return;
    }
    if (!stuck_since_ || copied != stuck_copied_) {
      stuck_since_ = now;
      stuck_copied_ = copied;
      return;
    }
    if (now - *stuck_since_ >= CHECKPOINT_STUCK)
      hold(static_cast<std::int64_t>(held) * frame_bytes_, index, true);
  }

  // A look at the log begins (a checkpoint): counted for the releases that wait for an answer.
  std::uint64_t begin_look() {
    const std::lock_guard told(wake_mutex_);
    return ++looks_begun_;
  }
  // The answer of look `look` is in, and the hold decided from it: the releases waiting go on.
  void answered(std::uint64_t look) {
    {
      const std::lock_guard told(wake_mutex_);
      looks_answered_ = std::max(looks_answered_, look);
    }
    looked_.notify_all();
  }

  // The last few frames behind writers that never pause: copied holding the write lock, taken
  // only if no writer has it now (else the copy stays passive), so that the next writer begins
  // on a log all copied and restarts it. Under `mutex`.
  //
  // hand_over: the same for a long log writers keep from restarting, whatever is left of it: the
  // write lock is handed over (this process's callers wait at their next taking of a connection,
  // holding no snapshot, and the transaction under way ends; TAIL_LOCK_WAIT at most, else the
  // copy stays passive), the rest is copied and the log restarted by a write of its own. Under
  // `mutex`.
  void copy_tail(int& log, int& copied) {
    sqlite3_busy_timeout(db->handle(), 0);
    holding_writes(true);
    int tail_log = -1;
    int tail_copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_RESTART, &tail_log, &tail_copied);
    holding_writes(false);
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) write_hold::note_failure(db->handle(), rc);
    if ((rc == SQLITE_OK || rc == SQLITE_BUSY) && tail_log >= 0 && tail_copied >= 0) {
      log = tail_log;
      copied = tail_copied;
    }
  }

  void hand_over(int& log, int& copied) {
    handing_over(true);
    holding_writes(true);
    tail_lock_until_ = std::chrono::steady_clock::now() + TAIL_LOCK_WAIT;
    sqlite3_busy_handler(db->handle(), &wait_for_tail_lock, this);
    int tail_log = -1;
    int tail_copied = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_FULL, &tail_log, &tail_copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) write_hold::note_failure(db->handle(), rc);
    if ((rc == SQLITE_OK || rc == SQLITE_BUSY) && tail_log >= 0 && tail_copied >= 0) {
      log = tail_log;
      copied = tail_copied;
    }
    if (rc == SQLITE_OK && copied >= log && (log >= HANDOVER_FROM_FRAMES || catching_up())) {
      restart_log();
      restarted_ = std::chrono::steady_clock::now();
      if (const auto index = WalIndex::of(db->handle())) log = copied = static_cast<int>(index->frames());
    }
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    holding_writes(false);
    handing_over(false);
  }

  // The hand-over's busy handler: polls the write lock briefly. It does not register on the
  // file's gate: the bulk writers' turns (this process's and others') would wait for the whole
  // hand-over of every process's thread before their next turn.
  static int wait_for_tail_lock(void* context, int /*count*/) {
    auto& self = *static_cast<Checkpointer*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (now >= self.tail_lock_until_) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::microseconds(500),
                                                                              self.tail_lock_until_ - now));
    return 1;
  }

  void handing_over(bool on) {
    {
      const std::lock_guard held(writes_mutex_);
      handing_over_.store(on, std::memory_order_release);
    }
    if (!on) writes_done_.notify_all();
  }

 public:
  // Whether the log restarted since a commit left it with first salt `salt`, or is all copied now,
  // from the wal-index the thread's connection maps (nothing before its first pass). Any thread.
  [[nodiscard]] bool restarted_or_copied(std::uint32_t salt) const {
    const volatile std::uint32_t* words = words_.load(std::memory_order_acquire);
    if (words == nullptr) return false;
    return words[SHM_SALT_WORD] != salt || words[SHM_COPIED_WORD] >= words[SHM_FRAMES_WORD];
  }

  // While the thread copies a tail it has asked the write lock for: whether it does now.
  [[nodiscard]] bool handing_over() const { return handing_over_.load(std::memory_order_acquire); }
  // Returns once that copy is over, or TAIL_WAIT went by. For a caller taking a connection.
  void wait_out_hand_over() {
    std::unique_lock held(writes_mutex_);
    writes_done_.wait_for(held, TAIL_WAIT, [this] { return !handing_over_.load(std::memory_order_relaxed); });
  }

 private:
  bool open() {
    if (path.empty() || failed.load(std::memory_order_relaxed)) return false;
    if (db) return true;
    auto opened = SqliteDb::open(path);
    if (!opened) {
      failed.store(true, std::memory_order_relaxed);
      return false;
    }
    // A connection that has read nothing has not opened the log yet, and its checkpoints would
    // do nothing: one read opens it. A read that fails is tried again at the next pass.
    sqlite3_busy_timeout(opened->handle(), CHECKPOINT_BUSY_MS);
    (void)sqlite3_wal_autocheckpoint(opened->handle(), 0);
    if (!opened->execute_script("PRAGMA schema_version;")) return false;
    if (auto size = opened->prepare("PRAGMA page_size"); size && size->step().value_or(false))
      frame_bytes_ = size->column_int64(0) + 24;
    // The lock table is asked through it (shm_lock); closing it drops no lock of the library's.
    locks_fd_ = UniqueFd(::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC));
    if (!locks_fd_.is_open()) {
      failed.store(true, std::memory_order_relaxed);
      return false;
    }
    db = std::move(*opened);
    gate_ = std::make_unique<SqliteTurnGate>(path);
    // Mapped for as long as the connection is open, which is the checkpointer's life.
    if (const auto index = WalIndex::of(db->handle())) words_.store(index->words, std::memory_order_release);
    return true;
  }

  // The log's bound with `frames` of log in it: the set limit, or a third of what the file system
  // has free with them (room for their copy), whichever is less.
  [[nodiscard]] std::int64_t bound_bytes(std::uint32_t frames) const {
    const std::int64_t bytes = static_cast<std::int64_t>(frames) * frame_bytes_;
    std::int64_t bound = log_limit_bytes.load(std::memory_order_relaxed);
    if (struct statvfs fs{}; ::statvfs(path.c_str(), &fs) == 0)
      bound = std::min(
          bound,
          (static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize) + bytes) / 3);
    return bound;
  }
  // Whether `frames` of log reach the bound.
  [[nodiscard]] bool past_bound(std::uint32_t frames) const {
    const std::int64_t bytes = static_cast<std::int64_t>(frames) * frame_bytes_;
    if (bytes < std::min<std::int64_t>(log_limit_bytes.load(std::memory_order_relaxed), CUT_BACK_FROM_BYTES))
      return false;
    return bytes >= bound_bytes(frames);
  }
  // Whether `frames` of log held from the copy reach the level where writes are held for what
  // keeps them: below the bound by what the writes after the reader's end may add while the log
  // is copied beside them.
  [[nodiscard]] bool past_hold(std::uint32_t frames) const {
    const std::int64_t bytes = static_cast<std::int64_t>(frames) * frame_bytes_;
    if (bytes < hold_level(std::min<std::int64_t>(log_limit_bytes.load(std::memory_order_relaxed),
                                                  CUT_BACK_FROM_BYTES)))
      return false;
    return bytes >= hold_level(bound_bytes(frames));
  }

  // After a reader's hold is lifted, until the log is copied to its end: releases that leave the
  // log at its bound wait for that copy. Under `mutex` (the thread's).
  [[nodiscard]] bool catching_up() const { return catch_up_frames_.load(std::memory_order_relaxed) != 0; }
  void begin_catch_up(std::uint32_t frames) {
    const std::int64_t bound = bound_bytes(frames) / frame_bytes_;
    const std::lock_guard told(wake_mutex_);
    catch_up_frames_.store(static_cast<int>(std::clamp<std::int64_t>(bound, 1, INT_MAX)),
                           std::memory_order_release);
  }
  void end_catch_up() {
    {
      const std::lock_guard told(wake_mutex_);
      if (catch_up_frames_.load(std::memory_order_relaxed) == 0) return;
      catch_up_frames_.store(0, std::memory_order_release);
    }
    looked_.notify_all();
  }

  // Holds writes for what keeps `bytes` of log from the copy: another connection's checkpoint
  // that has not ended (`checkpoint`), or a reader's snapshot; the text names which, and its
  // process where the lock table tells it.
  void hold(std::int64_t bytes, const WalIndex& index, bool checkpoint) {
    end_catch_up();  // the writes waiting for that copy are refused from now on instead
    const std::lock_guard decided(hold_mutex_);
    held_for_checkpoint_.store(checkpoint, std::memory_order_relaxed);
    const std::string pids = holders_of(checkpoint ? SHM_CHECKPOINT_LOCK : -1);
    const std::int64_t log = static_cast<std::int64_t>(index.frames()) * frame_bytes_;
    const std::string holder =
        checkpoint
            ? fmt::format(
                  "another connection's checkpoint of {} has not ended{} (a process stopped while it "
                  "copies the log: SIGSTOP or SIGTSTP, a debugger, a frozen container) while the log "
                  "grew to {} bytes, {} of them not copied",
                  path, pids, log, bytes)
            : fmt::format(
                  "a reader of {} has kept one snapshot open (a transaction of another connection or "
                  "process{}: a backup, an analytics query, a process stopped inside a read) while the "
                  "log grew to {} bytes, {} of them past it",
                  path, pids, log, bytes);
    std::string reason = fmt::format(
        "{}: {}, within an eighth of its bound ({}, else {} bytes, and at most a third of the file "
        "system's free space with the log, leaving room for its copy); writes are refused until {}, then "
        "taken again while the log is copied into the database beside them (at its bound they wait for "
        "that copy): {}, then run the call again",
        write_hold::LOG_HELD_MARK, holder, LOG_LIMIT_VAR, DEFAULT_LOG_LIMIT_BYTES,
        checkpoint ? "that checkpoint ends" : "that reader ends its transaction",
        checkpoint ? "let the stopped process go on (SIGCONT) or end it"
                   : "end or shorten the reader's transaction");
    std::weak_ptr<Checkpointer> self = weak_from_this();
    holding_ = true;
    if (write_hold::hold_log(path, reason, [self] {
          if (auto held = self.lock()) held->look_now();
        }))
      log::log_event(STORE_LOG_TARGET, log::LogLevel::Warn, reason);
  }

  // ", pid N[, M]": the processes other than this one whose locks on the -shm file hold lock
  // `lock` (-1: any reader's slot), as the kernel's lock table lists them; "" where it names none.
  [[nodiscard]] std::string holders_of(int lock) const {
    struct stat shm{};
    if (::stat((path + "-shm").c_str(), &shm) != 0) return "";
    const long first = SHM_LOCK_BYTE + (lock < 0 ? 3 : lock);
    const long last = SHM_LOCK_BYTE + (lock < 0 ? 3 + SHM_READERS - 1 : lock);
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return "";
    std::vector<long> pids;
    char line[256];
    while (std::fgets(line, sizeof line, table) != nullptr) {
      long pid = 0;
      unsigned major = 0, minor = 0;
      unsigned long long inode = 0;
      char start_text[32] = {}, end_text[32] = {};
      // "1: OFDLCK ADVISORY READ 1234 08:01:5678 123 123"
      const char* fields = std::strchr(line, ':');
      if (fields == nullptr || std::sscanf(fields + 1, "%*s %*s %*s %ld %x:%x:%llu %31s %31s", &pid, &major,
                                           &minor, &inode, start_text, end_text) != 6)
        continue;
      const long start = std::strtol(start_text, nullptr, 10);
      const long end = std::strcmp(end_text, "EOF") == 0 ? LONG_MAX : std::strtol(end_text, nullptr, 10);
      if (inode != shm.st_ino || major != ::major(shm.st_dev) || minor != ::minor(shm.st_dev) ||
          end < first || start > last || pid <= 0 || pid == ::getpid())
        continue;
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    std::fclose(table);
    if (pids.empty()) return "";
    return fmt::format(", pid {}", fmt::join(pids, ", "));
  }

  // The thread's side of a hold's end; a write's look may have ended the hold itself already.
  void lift() {
    holding_ = false;
    after_hold_ = true;
    const std::lock_guard decided(hold_mutex_);
    if (!write_hold::log_held(path)) return;
    if (db)
      if (const auto index = WalIndex::of(db->handle())) end_hold(index->frames());
  }

  // The hold ends with the log `frames` long: writes are taken again, and those that leave the log
  // at its bound wait for its copy. Under hold_mutex_; any thread.
  void end_hold(std::uint32_t frames) {
    set_reader_keeps(false);  // the reader has gone
    catch_up_from_.store(static_cast<int>(frames), std::memory_order_relaxed);
    begin_catch_up(frames);
    if (write_hold::lift_log_hold(path))
      log::log_event(STORE_LOG_TARGET, log::LogLevel::Info,
                     "the reader's hold on the store's log has ended: the store takes writes again, and the "
                     "log is copied into the database beside them",
                     {{"file", path}});
  }

  // After a pass that copied the whole log: a long log file is cut back, a slice per pass, each
  // slice under the file's write lock taken only while no writer has it, so that no writer waits
  // behind more than one slice. The log's own frames stay: a log that has not restarted (no
  // writer since its copy) is restarted first by a write of the database's first page as it
  // stands, which a copied log lets begin from its start. Under `mutex`.
  void cut_back(const WalIndex& index) {
    cut_due_ = false;
    // After a reader's hold the file is cut back whole: all of it is that reader's growth.
    const std::int64_t long_from = after_hold_ ? CUT_SLICE_BYTES / 4 : CUT_BACK_FROM_BYTES;
    struct stat file{};
    const std::string log_path = path + "-wal";
    if (::stat(log_path.c_str(), &file) != 0 || file.st_size < long_from) {
      after_hold_ = false;
      return;
    }
    // A cut that failed waits out its back-off: the first pass after it tries again.
    if (std::chrono::steady_clock::now() < cut_retry_at_) return;
    cut_due_ = true;  // until it is done
    sqlite3_busy_timeout(db->handle(), 0);
    holding_writes(true);
    std::int64_t in_use = -1;
    std::int64_t cut_to = file.st_size;
    if (db->execute_script("BEGIN IMMEDIATE")) {
      // The write lock held: no commit moves the log's end until the rollback, and what lies
      // past it is no frame of the log (an earlier log's, or a rolled-back transaction's).
      const std::uint32_t frames = index.frames();
      in_use = frames == 0 ? 0 : WAL_HEADER_BYTES + static_cast<std::int64_t>(frames) * frame_bytes_;
      if (in_use < cut_to) {
        const std::int64_t to = std::max(in_use, cut_to - CUT_SLICE_BYTES);
        if (::truncate(log_path.c_str(), to) == 0) {
          cut_to = to;
          cut_backoff_ = std::chrono::seconds(0);
          cut_told_.holding("the store's log file is cut back again", {{"file", log_path}});
        } else {
          cut_failed(errno, log_path, file.st_size);
        }
      }
      (void)db->execute_script("ROLLBACK");
    }
    holding_writes(false);
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    if (in_use < 0) return;  // a writer has the lock: the next look
    if (in_use < long_from) {
      cut_due_ = cut_to > in_use;
      after_hold_ = after_hold_ && cut_due_;
      return;
    }
    // The log itself is long: restarted once no writer has since (a reader on it keeps it from
    // restarting; then the next commit's pass looks again). Not within a second of the last
    // restart, but looked at again after it: the writes may have ended, and no commit come to wake
    // the thread (the file stayed long for good).
    const auto now = std::chrono::steady_clock::now();
    cut_due_ = index.words[SHM_COPIED_WORD] == index.frames();
    if (!cut_due_ || now - restarted_ < std::chrono::seconds(1)) return;
    restarted_ = now;
    sqlite3_busy_timeout(db->handle(), 0);  // a writer under way restarts it as well
    holding_writes(true);
    restart_log();
    holding_writes(false);
    sqlite3_busy_timeout(db->handle(), CHECKPOINT_BUSY_MS);
    cut_due_ = true;
  }

  // A cut of the log's file that failed (EIO, ENOSPC, a quota): told once, at WARNING, and tried
  // again after a back-off that doubles up to CUT_BACKOFF_MAX, not at every look. The log itself
  // is unharmed: it restarts as before, inside the file's length.
  void cut_failed(int error, const std::string& log_path, std::int64_t bytes) {
    cut_backoff_ = std::clamp(cut_backoff_ * 2, CUT_BACKOFF_MIN, CUT_BACKOFF_MAX);
    cut_retry_at_ = std::chrono::steady_clock::now() + cut_backoff_;
    cut_told_.failing(
        fmt::format("the store's log file {} could not be cut back ({}): it stays {} bytes long, its space "
                    "not given back, and the cut is tried again after a back-off of up to {} s; check the "
                    "file system's free space and quota, and the device (the system log names it)",
                    log_path, os_error_text(error), bytes, CUT_BACKOFF_MAX.count()),
        {{"file", log_path}});
  }

  // The log all copied and long, no writer since: one commit that rewrites the database's first
  // page as it stands begins the log from its start (where no reader is on it); its file's end is
  // then the next passes' to cut.
  void restart_log() {
    std::int64_t same = 0;
    {
      auto id = db->prepare("PRAGMA application_id");
      if (!id || !id->step().value_or(false)) return;
      same = id->column_int64(0);
    }
    if (auto done = db->execute_script(fmt::format("PRAGMA application_id = {};", same)); !done)
      write_hold::note_failure(db->handle(), done.error().extended_code);
  }

  // Marks this process's hold of the write lock, so that its store connections wait it out in
  // their busy handler instead of polling for it; other processes' writers that wait on the
  // file's gate are woken as it ends.
  void holding_writes(bool holding) {
    {
      const std::lock_guard held(writes_mutex_);
      holding_writes_ = holding;
    }
    if (holding) return;
    writes_done_.notify_all();
    if (gate_) (void)gate_->wake_others();
  }

  std::unique_ptr<SqliteTurnGate> gate_;  // the file's, once db is open (the thread's own)
  std::mutex writes_mutex_;               // guards holding_writes_
  std::condition_variable writes_done_;
  bool holding_writes_ = false;
  std::atomic<bool> handing_over_{false};  // set under writes_mutex_: the tail copy asked for the lock
  std::chrono::steady_clock::time_point tail_lock_until_{};  // the tail copy's (the thread's own)
  std::mutex wake_mutex_;  // guards due_, stopping_, thread_, the counts below
  std::condition_variable wake_;
  std::condition_variable looked_;  // a pass ended, or a look at the hold was done
  bool due_ = false;
  bool stopping_ = false;
  std::uint64_t passes_ = 0;          // passes ended
  std::uint64_t looks_begun_ = 0;     // passes and checkpoints begun, for the releases' waits
  std::uint64_t looks_answered_ = 0;  // the latest of them whose answer is in
  bool passing_ = false;              // a pass is under way
  std::uint32_t idle_frames_ = 0;     // the log's length and salt at the idle thread's last look
  std::uint32_t idle_salt_ = 0;
  bool reader_keeps_ = false;  // the last pass found a reader's snapshot keeping the log
  // Since when another connection's checkpoint has kept the log past the bound, copying nothing
  // (the copied frames stuck at stuck_copied_); the thread's own.
  std::optional<std::chrono::steady_clock::time_point> stuck_since_;
  std::uint32_t stuck_copied_ = 0;
  bool holding_ = false;  // the thread's own: it holds writes for a reader
  // Writes are held (or were last) for a stopped checkpoint, not a reader (set under hold_mutex_).
  std::atomic<bool> held_for_checkpoint_{false};
  // Orders a hold's taking and its ending, the thread's and a write's look's.
  std::mutex hold_mutex_;
  std::chrono::steady_clock::time_point restarted_{};  // the last restart_log (the thread's own)
  bool cut_due_ = false;  // the log's file is long and not cut back yet (the thread's own)
  std::chrono::steady_clock::time_point cut_retry_at_{};  // a failed cut's back-off ends (the thread's own)
  std::chrono::seconds cut_backoff_{0};
  log::StateChange cut_told_{STORE_LOG_TARGET};
  bool behind_ = false;      // the last pass left committed frames uncopied (the thread's own)
  bool after_hold_ = false;  // a lifted hold's growth is not cut back yet (the thread's own)
  // After a lifted hold, until the log restarts (set under wake_mutex_): the log's length, in
  // frames, at which a release waits for its restart or its copy to the end; 0: RESTART_WAIT_FRAMES.
  std::atomic<int> catch_up_frames_{0};
  std::atomic<int> catch_up_from_{0};  // the log's length at the lift
  // The wal-index as the thread's connection maps it, once open, and a descriptor of its file
  // (set before words_).
  std::atomic<const volatile std::uint32_t*> words_{nullptr};
  UniqueFd locks_fd_{-1};
  // The last pass found a reader's snapshot keeping HANDOVER_FROM_FRAMES and more from the copy.
  std::atomic<bool> reader_keeps_long_{false};
  bool sync_failed_ = false;                          // a pass found a failed sync (under wake_mutex_)
  std::atomic<std::int64_t> frame_bytes_{4096 + 24};  // a log frame: a page and its header (set once)
  fork_pause::Thread thread_;
  const pid_t owner_ = ::getpid();  // the process whose thread this is
};

// Runs in every commit on the store's connection (SQLite calls it once the commit is durable and
// its write lock given back; setting it replaces the automatic checkpoint). It only notes the
// log's length for the lock's release: the copy is the checkpoint thread's. Where that thread
// cannot be had (its connection could not be opened, no thread could be started, a forked
// child's inherited backend), the commit copies as SQLite's own automatic checkpoint would.
int SqliteBackend::Connection::Cell::note_wal_pages(void* context, sqlite3* db, const char* schema,
                                                    int pages) {
  auto& cell = *static_cast<Cell*>(context);
  if (!cell.checkpointer->failed.load(std::memory_order_relaxed)) {
    // The frames copied as the checkpoints recorded them, whoever ran them, and the log's salt,
    // which tells a release waiting for the restart that it came.
    std::uint32_t copied = 0;
    std::uint32_t salt = 0;
    if (const auto index = WalIndex::of(db)) {
      copied = index->words[SHM_COPIED_WORD];
      salt = index->words[SHM_SALT_WORD];
    }
    cell.wal_copied.store(copied, std::memory_order_relaxed);
    cell.wal_salt.store(salt, std::memory_order_relaxed);
    cell.wal_pages.store(pages, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  if (pages < SqliteBackend::WAL_CHECKPOINT_PAGES || write_hold::sync_failed(db)) return SQLITE_OK;
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  write_hold::note_failure(db, rc);
  // The commit stands, but its copy met a failed sync: the commit's statement reports it, so that
  // its call is told sync_failed like every call after it.
  return write_hold::sync_failed(db) ? rc : SQLITE_OK;
}

void SqliteBackend::set_log_limit_bytes(std::int64_t bytes) const {
  const Connection connection = lock();  // the checkpointer is swapped under the lock
  connection_->checkpointer->log_limit_bytes.store(std::max(bytes, MIN_LOG_LIMIT_BYTES),
                                                   std::memory_order_relaxed);
}

namespace {
std::shared_ptr<SqliteTurnGate> gate_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return nullptr;
  return std::make_shared<SqliteTurnGate>(file);
}
}  // namespace

SqliteBackend::Connection::Cell::Cell(SqliteDb d) : db(std::move(d)) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  checkpointer = Checkpointer::for_file(file != nullptr ? file : "");
  gate.store(gate_of(db.handle()));
  sqlite3_wal_hook(db.handle(), &note_wal_pages, this);
  wait_when_busy();
}

void SqliteBackend::Connection::Cell::let_tail_copy_in() const {
  if (checkpointer->handing_over()) checkpointer->wait_out_hand_over();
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
  // Another connection's lock (another process's): waited for on the gate, which a bulk writer
  // wakes between its turns; any other holder (an older build's) is polled as SQLite's own
  // handler polls.
  constexpr std::array<int, 12> DELAYS_MS{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto delay =
      std::chrono::milliseconds(DELAYS_MS[std::min(static_cast<std::size_t>(count), DELAYS_MS.size() - 1)]);
  const auto sleep = std::min<std::chrono::steady_clock::duration>(delay, until - now);
  if (!cell.waiting_on) cell.waiting_on = cell.gate.load(std::memory_order_acquire);
  if (cell.waiting_on)
    cell.waiting_on->wait(sleep);
  else
    std::this_thread::sleep_for(sleep);
  return 1;
}

SqliteBackend::Connection::~Connection() {
  if (!lock_.owns_lock()) return;  // moved from
  // Taken under the lock: replace_connection swaps it there.
  std::shared_ptr<Checkpointer> checkpointer;
  const int pages = cell_->wal_pages.exchange(0, std::memory_order_relaxed);
  const std::uint32_t copied = cell_->wal_copied.load(std::memory_order_relaxed);
  const std::uint32_t salt = cell_->wal_salt.load(std::memory_order_relaxed);
  const bool restart_due = pages > 0 && cell_->checkpointer->waits_for_restart(pages);
  if (pages >= WAL_CHECKPOINT_PAGES || restart_due) checkpointer = cell_->checkpointer;
  if (cell_->waiting_on) {  // a busy wait's registration ends with the holder's work
    cell_->waiting_on->done();
    cell_->waiting_on.reset();
  }
  lock_.unlock();
  // A commit gave the file's write lock back: the writers of other connections waiting for it on
  // the gate try again now (within a millisecond of the last wake-up). Left to their back-off (up
  // to 100 ms a sleep) they lost it to the writers that never slept, for a second and more beside
  // a few busy processes, and a bulk write's turns waited for them.
  if (pages > 0)
    if (const std::shared_ptr<SqliteTurnGate> gate = cell_->gate.load(std::memory_order_acquire))
      (void)gate->wake_after_commit();
  if (!checkpointer) return;
  const Checkpointer::Asked asked = checkpointer->request();
  if (restart_due) {
    active_.reset();  // a fork need not wait for this wait
    checkpointer->wait_for_restart(salt);
    return;
  }
  if (checkpointer->waits_for_verdict(pages, copied, cell_->bound_waited_at)) {
    active_.reset();  // a fork need not wait for this wait
    checkpointer->wait_for_answer(asked.looks);
    return;
  }
  cell_->copy_after.store(asked.passes, std::memory_order_relaxed);
  cell_->copy_due.store(true, std::memory_order_release);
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
    connection_->gate.store(gate_of(connection_->db.handle()));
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

void SqliteBackend::wait_for_copy() const {
  if (!connection_->copy_due.exchange(false, std::memory_order_acquire)) return;
  const std::uint64_t after = connection_->copy_after.load(std::memory_order_relaxed);
  std::shared_ptr<Checkpointer> checkpointer = lock().cell_->checkpointer;  // swapped under the lock
  checkpointer->wait_for_pass(after);
}

bool SqliteBackend::wake_other_writers() const {
  const std::shared_ptr<SqliteTurnGate> gate = connection_->gate.load(std::memory_order_acquire);
  return gate && gate->wake_others();
}

void SqliteBackend::let_waiters_in(bool others_woken) const {
  const Connection::Cell& cell = *connection_;
  const int waiters = cell.waiting.load(std::memory_order_acquire);
  const std::uint64_t from = cell.taken.load(std::memory_order_acquire);
  // A waiter counted in `waiters` whose taking `from` already counts leaves `waiting` soon after.
  while (waiters > 0 && cell.waiting.load(std::memory_order_acquire) > 0 &&
         cell.taken.load(std::memory_order_acquire) - from < static_cast<std::uint64_t>(waiters))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (!others_woken) return;
  if (const std::shared_ptr<SqliteTurnGate> gate = cell.gate.load(std::memory_order_acquire))
    gate->wait_for_others();
}

bool SqliteBackend::writers_waiting_elsewhere() const {
  const std::shared_ptr<SqliteTurnGate> gate = connection_->gate.load(std::memory_order_acquire);
  return gate && gate->others_waiting();
}

void refuse_new_work(const SqliteBackend& backend, std::string reason) {
  auto connection = backend.lock();
  refusal::refuse(connection->handle(), std::move(reason));
}

}  // namespace morva::persist::store
