// Building the SQLite backend around one connection and its settings. The pragma batch is the
// first thing run on a connection (after the busy time-out it ends with): the schema's REFERENCES clauses and
// ON DELETE actions hold only because foreign-key enforcement is on for it.
#include "persist/store/sqlite/sqlite_backend.hpp"

#include "persist/store/analytics/query_result_cache.hpp"
#include "persist/store/sqlite/sqlite_file_guard.hpp"
#include "persist/store/store_refusal.hpp"

#include <utility>

namespace morva::persist::store {

SqliteBackend::SqliteBackend(SqliteDb db)
    : connection_(std::make_shared<Connection::Cell>(std::move(db))),
      repository_statistics_cache_(std::make_shared<QueryResultCache>()),
      scoring_factors_cache_(std::make_shared<QueryResultCache>()) {}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> SqliteBackend::from_connection(SqliteDb db) {
  // The busy handler goes in first as well: switching a new file to WAL takes a lock, and a
  // second process opening the same new file would otherwise fail at once instead of waiting.
  auto pragmas = db.execute_script("PRAGMA busy_timeout = 30000;");
  if (pragmas) pragmas = db.execute_script(PRAGMA_BATCH);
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

void refuse_new_work(const SqliteBackend& backend, std::string reason) {
  auto connection = backend.lock();
  refusal::refuse(connection->handle(), std::move(reason));
}

}  // namespace morva::persist::store
