// Building the SQLite backend around one connection and its settings. The pragma batch is the
// first thing run on a connection (after the busy time-out it ends with): the schema's REFERENCES clauses and
// ON DELETE actions hold only because foreign-key enforcement is on for it.
#include "persist/store/sqlite/sqlite_backend.hpp"

#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/sqlite/sqlite_file_guard.hpp"
#include "persist/store/sqlite/sqlite_trace_erasure.hpp"
#include "persist/store/store_refusal.hpp"

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace morva::persist::store {

// The checkpoint connection of checkpoint_aside, opened on first use.
struct SqliteBackend::Checkpointer {
  std::mutex mutex;  // guards both members
  std::string path;  // empty: nothing to checkpoint (in memory), or the connection failed
  std::optional<SqliteDb> db;
};

SqliteBackend::SqliteBackend(SqliteDb db)
    : connection_(std::make_shared<Connection::Cell>(std::move(db))),
      checkpointer_(std::make_shared<Checkpointer>()),
      repository_statistics_cache_(std::make_shared<QueryResultCache>()),
      scoring_factors_cache_(std::make_shared<QueryResultCache>()) {
  const char* file = sqlite3_db_filename(connection_->db.handle(), "main");
  if (file != nullptr) checkpointer_->path = file;
}

void SqliteBackend::checkpoint_aside() const {
  std::lock_guard held(checkpointer_->mutex);
  if (checkpointer_->path.empty()) return;
  if (!checkpointer_->db) {
    auto db = SqliteDb::open(checkpointer_->path);
    if (!db) {
      checkpointer_->path.clear();
      return;
    }
    checkpointer_->db = std::move(*db);
  }
  (void)sqlite3_wal_checkpoint_v2(checkpointer_->db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::from_connection(SqliteDb db) {
  // The busy handler goes in first as well: switching a new file to WAL takes a lock, and a
  // second process opening the same new file would otherwise fail at once instead of waiting.
  auto pragmas = db.execute_script("PRAGMA busy_timeout = 30000;");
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
