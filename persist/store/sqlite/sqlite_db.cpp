// RAII over the SQLite C API. Every failure carries SQLite's result codes and message; nothing
// here retries, logs or interprets errors (callers map them into their own error types).
#include "persist/store/sqlite/sqlite_db.hpp"

#include "base/try.hpp"
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"
#include "persist/store/sqlite/file/sqlite_statement_journal.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"
#include "persist/store/store_refusal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace morva::persist::store {
namespace {

SqliteError error_of(sqlite3* db, int rc) {
  write_hold::note_failure(db, rc);
  SqliteError e;
  e.code = rc & 0xff;
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The call whose own statement met the failed sync is told it as every call after it is.
  if (e.code == SQLITE_IOERR || e.code == SQLITE_FULL)
    if (auto failed = write_hold::failed_sync_reason(db)) e.message = std::move(*failed);
  return e;
}

// A connection refused for good takes no new statement; one inside a transaction may still end it.
std::expected<void, SqliteError> check_taking_work(sqlite3* db, bool in_transaction_allowed) {
  auto reason = refusal::reason_of(db);
  if (!reason) return {};
  if (in_transaction_allowed && db != nullptr && sqlite3_get_autocommit(db) == 0) return {};
  return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, std::move(*reason)});
}

}  // namespace

bool SqliteError::is_foreign_key_violation() const { return extended_code == SQLITE_CONSTRAINT_FOREIGNKEY; }
bool SqliteError::is_unique_violation() const {
  return extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}
bool SqliteError::is_check_violation() const { return extended_code == SQLITE_CONSTRAINT_CHECK; }
bool SqliteError::is_trigger_raise() const { return extended_code == SQLITE_CONSTRAINT_TRIGGER; }

void SqliteDb::Closer::operator()(sqlite3* db) const {
  if (opener != ::getpid()) return;  // the parent's: its mutexes and locks may be copied held
  release_connection_guard(db);      // first: the last close then checkpoints and removes the log
  refusal::forget(db);
  // Unless a sync failed: the log stays for the next open to read from the disk.
  if (write_hold::sync_failed(db)) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  write_hold::connection_closed(db);
  sqlite3_close_v2(db);
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db, Closer{::getpid()}), cache_(std::make_unique<StatementCache>()) {}

SqliteDb::~SqliteDb() {
  // Statements of the parent's connection go with it, unfinalised.
  if (db_ && db_.get_deleter().opener != ::getpid()) (void)cache_.release();
}

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

std::expected<SqliteDb, SqliteError> SqliteDb::open(const std::string& path, int flags) {
  use_description_locks();
  keep_statement_journals_in_memory();
  if (auto unusable = sqlite_unusable_after_fork())
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, std::move(*unusable)});
  // SQLite creates a database with the process's default mode (0644 under the usual umask), and its
  // journal and WAL files take the database's mode. The database holds keys and private rows, so a
  // new file is made here first, readable by its owner only; SQLite takes an empty file as a new
  // database. Only a plain path: ":memory:", "" (a private temporary) and "file:" URIs are SQLite's.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && !path.empty() && path != ":memory:" &&
      !path.starts_with("file:") && path.find('\0') == std::string::npos) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);  // an existing file keeps its mode; any other failure is SQLite's to report
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  write_hold::connection_opened(raw);
  // A plan that reads a bound value (a `LIMIT ?`, a `LIKE ?`, a range over STAT4 samples) marks
  // its statement, and SQLite then compiles it again after every new binding: a cached statement
  // would be compiled on each use. Plans here do not depend on the values bound.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  return db;
}

SqliteError SqliteDb::last_error() const { return error_of(db_.get(), sqlite3_errcode(db_.get())); }

std::expected<SqliteStatement, SqliteError> SqliteDb::prepare(std::string_view sql) {
  MORVA_TRY(check_taking_work(db_.get(), false));
  return compile(sql);
}

std::expected<SqliteStatement, SqliteError> SqliteDb::compile(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  SqliteStatement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  if (raw == nullptr) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  }
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "more than one statement"});
  }
  return stmt;
}

auto SqliteDb::find_cached(std::string_view sql) -> StatementCache::value_type* {
  Recent& recent = recent_[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 4) % RECENT_TEXTS];
  if (recent.data == sql.data() && recent.entry != nullptr && recent.entry->first == sql) return recent.entry;
  auto found = cache_->find(sql);
  if (found == cache_->end()) return nullptr;
  recent = {sql.data(), &*found};
  return &*found;
}

std::expected<CachedStatement, SqliteError> SqliteDb::cached(std::string_view sql) {
  MORVA_TRY(check_taking_work(db_.get(), false));
  return borrow(sql);
}

std::expected<CachedStatement, SqliteError> SqliteDb::borrow(std::string_view sql) {
  auto* found = find_cached(sql);
  if (found != nullptr && found->second) {
    return CachedStatement(SqliteStatement(db_.get(), found->second.release()), &found->second);
  }
  auto fresh = compile(sql);
  MORVA_TRY(fresh);
  SqliteStatement::Handle* slot = nullptr;
  if (found != nullptr) {
    slot = &found->second;
  } else if (cache_->size() < STATEMENT_CACHE_CAPACITY) {
    slot = &cache_->try_emplace(std::string(sql)).first->second;
  }
  return CachedStatement(std::move(*fresh), slot);
}

CachedStatement::~CachedStatement() {
  if (!stmt_) return;  // moved from
  // Reset first: a stepped statement keeps its read transaction open until then.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  if (slot_ != nullptr && !*slot_) *slot_ = std::move(stmt_);
}

std::expected<void, SqliteError> SqliteDb::execute_script(std::string_view script) {
  MORVA_TRY(check_taking_work(db_.get(), true));
  const char* cursor = script.data();
  const char* end = script.data() + script.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), cursor, static_cast<int>(end - cursor), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, SqliteStatement::Finalizer> stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
    cursor = tail;
    if (raw == nullptr) continue;  // only whitespace or comments were left
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db_.get(), rc));
  }
  return {};
}

std::expected<void, SqliteError> SqliteDb::execute_cached(std::string_view statement) {
  MORVA_TRY(check_taking_work(db_.get(), true));
  auto stmt = borrow(statement);
  MORVA_TRY(stmt);
  while (true) {
    auto more = stmt->step();
    MORVA_TRY(more);
    if (!*more) return {};
  }
}

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_.get()); }

std::expected<void, SqliteError> SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::expected<void, SqliteError> SqliteStatement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

std::expected<void, SqliteError> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

std::expected<void, SqliteError> SqliteStatement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

std::expected<void, SqliteError> SqliteStatement::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteError> SqliteStatement::bind_blob(int index, ByteView value) {
  // A zero-length blob is still a blob, never NULL.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_.get(), index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT));
}

std::expected<bool, SqliteError> SqliteStatement::step() {
  if (sqlite3_stmt_busy(stmt_.get()) == 0 && sqlite3_stmt_readonly(stmt_.get()) == 0) {
    if (auto held = write_hold::reason_of(db_))
      return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, std::move(*held)});
  }
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

void SqliteStatement::reset() { sqlite3_reset(stmt_.get()); }
void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(stmt_.get()); }

bool SqliteStatement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

std::string_view SqliteStatement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }
int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_.get()); }
int SqliteStatement::column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }
std::string_view SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

int SqliteStatement::column_index(std::string_view name) const {
  // A statement prepared again (a schema change seen at a step) may have other columns.
  const int prepared = sqlite3_stmt_status(stmt_.get(), SQLITE_STMTSTATUS_REPREPARE, 0);
  if (names_at_ != prepared) {
    names_.clear();
    for (int i = 0, count = column_count(); i < count; ++i) names_.push_back(column_name(i));
    names_at_ = prepared;
  }
  const auto found = std::find(names_.begin(), names_.end(), name);
  return found == names_.end() ? -1 : static_cast<int>(found - names_.begin());
}

// The unprotected value sqlite3_column_value hands out may be read like this only while no other
// thread uses the connection, which its owner's lock ensures.
auto SqliteStatement::column_bytes(int column) const -> ColumnBytes {
  sqlite3_value* value = sqlite3_column_value(stmt_.get(), column);
  const int type = sqlite3_value_type(value);
  const void* data = nullptr;
  if (type == SQLITE_TEXT)
    data = sqlite3_value_text(value);
  else if (type == SQLITE_BLOB)
    data = sqlite3_value_blob(value);
  if (data == nullptr) return {type, {}};
  return {type, {static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_value_bytes(value))}};
}

ByteView SqliteStatement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
}

SqliteTransaction::~SqliteTransaction() {
  if (open_ && sqlite3_get_autocommit(db_.handle()) == 0) (void)db_.execute_cached("ROLLBACK");
}

std::expected<void, SqliteError> SqliteTransaction::begin(std::string_view statement) {
  auto begun = db_.execute_cached(statement);
  open_ = begun.has_value();
  return begun;
}

std::expected<void, SqliteError> SqliteTransaction::commit() {
  auto done = db_.execute_cached("COMMIT");
  if (done) open_ = false;
  return done;
}

}  // namespace morva::persist::store
