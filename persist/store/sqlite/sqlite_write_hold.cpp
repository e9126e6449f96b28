// The write-hold table: per connection its file and, once a sync on the file failed, the refusal;
// per file a log hold. One count of refusals in force lets every statement skip the lock while
// there is none. Never destroyed: connections may still close while the process exits.
#include "persist/store/sqlite/sqlite_write_hold.hpp"

#include "base/log.hpp"
#include "base/os_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace morva::persist::store::write_hold {
namespace {

constexpr std::string_view LOG_TARGET = "morva_persist::store::sqlite";

struct Connection {
  std::string file;
  std::optional<std::string> failed;  // the failed sync's refusal
};

struct Table {
  std::atomic<int> refusing{0};  // held logs plus failed connections
  std::mutex mutex;              // guards the maps
  std::map<const sqlite3*, Connection> connections;
  struct Hold {
    std::string reason;
    std::shared_ptr<std::function<void()>> look;  // may be empty
  };
  std::map<std::string, Hold, std::less<>> held_logs;
};

Table& table() {
  static auto* shared = new Table;  // NOLINT(cppcoreguidelines-owning-memory)
  return *shared;
}

// Held by the forking thread across a fork: a forked child's statements look here too. A child
// has none of its parent's checkpoint threads, which alone lift a log's hold: its own engines
// start without the parent's holds and hold again on their own reading of the log.
[[maybe_unused]] const int write_hold_across_fork =
    pthread_atfork([] { table().mutex.lock(); }, [] { table().mutex.unlock(); },
                   [] {
                     Table& t = table();
                     t.refusing.fetch_sub(static_cast<int>(t.held_logs.size()), std::memory_order_relaxed);
                     t.held_logs.clear();
                     t.mutex.unlock();
                   });

std::string file_of(const sqlite3* db) {
  const char* file = sqlite3_db_filename(const_cast<sqlite3*>(db), "main");
  return file != nullptr ? file : "";
}

bool is_sync_failure(int code) { return code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC; }

}  // namespace

void connection_opened(const sqlite3* db) {
  std::string file = file_of(db);
  Table& t = table();
  const std::lock_guard held(t.mutex);
  t.connections.insert_or_assign(db, Connection{std::move(file), std::nullopt});
}

void connection_closed(const sqlite3* db) {
  Table& t = table();
  const std::lock_guard held(t.mutex);
  auto it = t.connections.find(db);
  if (it == t.connections.end()) return;
  if (it->second.failed) t.refusing.fetch_sub(1, std::memory_order_release);
  t.connections.erase(it);
}

bool hold_log(const std::string& file, std::string reason, std::function<void()> look) {
  Table& t = table();
  const std::lock_guard held(t.mutex);
  const bool added =
      t.held_logs
          .try_emplace(file,
                       Table::Hold{std::move(reason),
                                   look ? std::make_shared<std::function<void()>>(std::move(look)) : nullptr})
          .second;
  if (added) t.refusing.fetch_add(1, std::memory_order_release);
  return added;
}

bool lift_log_hold(const std::string& file) {
  Table& t = table();
  const std::lock_guard held(t.mutex);
  if (t.held_logs.erase(file) == 0) return false;
  t.refusing.fetch_sub(1, std::memory_order_release);
  return true;
}

bool log_held(const std::string& file) {
  Table& t = table();
  if (t.refusing.load(std::memory_order_acquire) == 0) return false;
  const std::lock_guard held(t.mutex);
  return t.held_logs.contains(file);
}

void note_failure(sqlite3* db, int rc) {
  if (db == nullptr || rc == SQLITE_OK ||
      (!is_sync_failure(rc) && !is_sync_failure(sqlite3_extended_errcode(db))))
    return;
  const int error = sqlite3_system_errno(db);
  const std::string file = file_of(db);
  const std::string reason = fmt::format(
      "{} (fsync of {} or its log: {}): the kernel may have dropped the pages it was to write, so this store "
      "takes no more writes; check the disk and its file system (the system log names the device), then "
      "reopen the store (construct a new Engine); reads go on meanwhile",
      SYNC_FAILED_MARK, file, error != 0 ? os_error_text(error) : std::string("no error number"));
  int newly = 0;
  {
    Table& t = table();
    const std::lock_guard held(t.mutex);
    for (auto& [handle, connection] : t.connections) {
      if (connection.failed || (handle != db && (file.empty() || connection.file != file))) continue;
      connection.failed = reason;
      ++newly;
    }
    t.refusing.fetch_add(newly, std::memory_order_release);
  }
  if (newly > 0) log::log_event(LOG_TARGET, log::LogLevel::Error, reason);
}

bool sync_failed(const sqlite3* db) { return failed_sync_reason(db).has_value(); }

std::optional<std::string> failed_sync_reason(const sqlite3* db) {
  Table& t = table();
  if (t.refusing.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::lock_guard held(t.mutex);
  auto it = t.connections.find(db);
  if (it == t.connections.end()) return std::nullopt;
  return it->second.failed;
}

std::optional<std::string> reason_of(const sqlite3* db) {
  Table& t = table();
  if (t.refusing.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::shared_ptr<std::function<void()>> look;
  std::string file;
  {
    const std::lock_guard held(t.mutex);
    auto it = t.connections.find(db);
    if (it != t.connections.end() && it->second.failed) return it->second.failed;
    file = it != t.connections.end() ? it->second.file : file_of(db);
    auto log = t.held_logs.find(file);
    if (log == t.held_logs.end()) return std::nullopt;
    if (!log->second.look) return log->second.reason;
    look = log->second.look;
  }
  (*look)();  // off the table's lock: the owner lifts the hold through it
  const std::lock_guard held(t.mutex);
  if (auto log = t.held_logs.find(file); log != t.held_logs.end()) return log->second.reason;
  return std::nullopt;
}

}  // namespace morva::persist::store::write_hold
