// A SQLite connection and its prepared statements, owned by RAII handles. Values reach SQL only
// through bound parameters; `execute_script` runs constant script text (migrations) statement by
// statement. None of the types is thread-safe: the owner serialises access (the backend's mutex),
// and that includes the connection's statement cache and every statement borrowed from it.
#pragma once

#include "base/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace morva::persist::store {

struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
  std::string message;    // SQLite's own message, e.g. a trigger's RAISE text

  [[nodiscard]] const std::string& text() const { return message; }
  // Constraint failures, told apart by the extended code, never by the message's wording.
  [[nodiscard]] bool is_foreign_key_violation() const;  // immediate, or deferred at COMMIT
  [[nodiscard]] bool is_unique_violation() const;       // UNIQUE or PRIMARY KEY
  [[nodiscard]] bool is_check_violation() const;
  [[nodiscard]] bool is_trigger_raise() const;  // a trigger's RAISE(ABORT|FAIL|ROLLBACK, ...)
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&&) noexcept = default;
  SqliteStatement& operator=(SqliteStatement&&) noexcept = default;

  // Parameters are numbered from 1, as in SQL ("?1").
  [[nodiscard]] std::expected<void, SqliteError> bind_null(int index);
  [[nodiscard]] std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, SqliteError> bind_double(int index, double value);
  [[nodiscard]] std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  [[nodiscard]] std::expected<void, SqliteError> bind_blob(int index, ByteView value);

  // Advances the statement: true when a row is ready to read, false when it has finished.
  [[nodiscard]] std::expected<bool, SqliteError> step();
  // Makes the statement runnable again; bindings stay.
  void reset();
  // Sets every parameter back to NULL.
  void clear_bindings();

  // Columns are numbered from 0. Text and blob views stay valid until the next step or reset.
  [[nodiscard]] bool column_is_null(int column) const;
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] double column_double(int column) const;
  [[nodiscard]] std::string_view column_text(int column) const;
  [[nodiscard]] ByteView column_blob(int column) const;
  [[nodiscard]] int parameter_count() const;
  [[nodiscard]] int column_count() const;
  // The value's storage class: SQLITE_INTEGER (1), SQLITE_FLOAT (2), SQLITE_TEXT (3), SQLITE_BLOB
  // (4) or SQLITE_NULL (5).
  [[nodiscard]] int column_type(int column) const;
  [[nodiscard]] std::string_view column_name(int column) const;
  // The place of the first result column named `name`, or -1. The names are looked up once for
  // each preparation of the statement, not once for each value a row decoder reads by name.
  [[nodiscard]] int column_index(std::string_view name) const;

  // A column's storage class with its bytes when TEXT or BLOB (empty otherwise), from one look-up
  // of the column: a decoder of many columns paid three (type, pointer, length) for each.
  struct ColumnBytes {
    int type = 0;
    std::string_view bytes;
  };
  [[nodiscard]] ColumnBytes column_bytes(int column) const;

 private:
  friend class SqliteDb;
  friend class CachedStatement;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using Handle = std::unique_ptr<sqlite3_stmt, Finalizer>;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] std::expected<void, SqliteError> check_bind(int rc) const;

  sqlite3* db_;
  Handle stmt_;
  // The result columns' names, as SQLite keeps them until the statement is prepared again, and
  // the count of its preparations they were read at (-1: not read).
  mutable std::vector<std::string_view> names_;
  mutable int names_at_ = -1;
};

// A statement borrowed from its connection's cache for one use. While borrowed it is out of the
// cache, so nobody else is handed the same statement; when the handle goes it is reset, its
// bindings cleared and it goes back to its slot (or is finalised when the slot was refilled
// meanwhile or the cache had no room for it). Must not outlive the connection, and is used under
// the same lock as the connection.
class CachedStatement : public SqliteStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

 private:
  friend class SqliteDb;
  CachedStatement(SqliteStatement stmt, Handle* slot) : SqliteStatement(std::move(stmt)), slot_(slot) {}

  Handle* slot_;  // the cache's slot for this text, or null when the cache was full
};

class SqliteDb {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
  static constexpr int DEFAULT_OPEN_FLAGS = 0x00008046;

  // Opens (or creates) the database at `path`; ":memory:" and "file:" URIs are accepted. A file
  // this call creates is readable and writable by its owner only (0600), whatever the umask.
  // Refused (SQLITE_MISUSE, the text saying what to do) in a process whose fork copied SQLite's
  // state busy (sqlite_unusable_after_fork).
  [[nodiscard]] static std::expected<SqliteDb, SqliteError> open(const std::string& path,
                                                                 int flags = DEFAULT_OPEN_FLAGS);

  SqliteDb(SqliteDb&&) noexcept = default;
  SqliteDb& operator=(SqliteDb&&) noexcept = default;
  ~SqliteDb();

  // Distinct statement texts the cache keeps at most; statements of further texts are compiled
  // for each use.
  static constexpr std::size_t STATEMENT_CACHE_CAPACITY = 128;

  // Compiles one statement; text after the first statement is refused.
  [[nodiscard]] std::expected<SqliteStatement, SqliteError> prepare(std::string_view sql);

  // The statement of `sql` from the connection's cache, compiled on its first use (and again when
  // the cached one is borrowed already). Same refusals as `prepare`; a failed text is not kept.
  // For constant statement texts: every distinct text takes a slot for the connection's life.
  [[nodiscard]] std::expected<CachedStatement, SqliteError> cached(std::string_view sql);

  // Runs every statement of `script` in order, stopping at the first failure. For constant SQL
  // only (migrations, pragmas, transaction control): the script takes no parameters.
  [[nodiscard]] std::expected<void, SqliteError> execute_script(std::string_view script);

  // Runs one constant statement without parameters (transaction control) through the cache; a
  // connection refused for good may still end its open transaction, as with `execute_script`.
  [[nodiscard]] std::expected<void, SqliteError> execute_cached(std::string_view statement);

  // Rows changed by the latest INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;

  [[nodiscard]] sqlite3* handle() const { return db_.get(); }

 private:
  // A connection is closed only by the process that opened it: in a forked child the handle
  // and its state in the library are the parent's, and are left as they are.
  struct Closer {
    int opener = 0;  // the opening process's id
    void operator()(sqlite3* db) const;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Slots are never erased, so a borrowed statement's slot pointer stays valid.
  using StatementCache = std::unordered_map<std::string, SqliteStatement::Handle, TextHash, std::equal_to<>>;

  // The entry of a text asked for lately, by where the caller's text lies: a constant text is
  // found again by comparing its bytes with the entry's, without hashing it (hashing a long
  // select on every use was a visible share of a key lookup).
  struct Recent {
    const char* data = nullptr;
    StatementCache::value_type* entry = nullptr;
  };
  static constexpr std::size_t RECENT_TEXTS = 16;
  [[nodiscard]] StatementCache::value_type* find_cached(std::string_view sql);
  // `prepare` and `cached` without the refusal check.
  [[nodiscard]] std::expected<SqliteStatement, SqliteError> compile(std::string_view sql);
  [[nodiscard]] std::expected<CachedStatement, SqliteError> borrow(std::string_view sql);

  explicit SqliteDb(sqlite3* db);
  [[nodiscard]] SqliteError last_error() const;

  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<StatementCache> cache_;  // declared after db_: its statements go first (in its opener)
  std::array<Recent, RECENT_TEXTS> recent_{};
};

// One transaction on a connection whose lock the caller holds: `begin`, then `commit`. Dropped
// after a `begin` without a successful `commit`, it rolls back whatever is still open, so a failed
// step or a failed COMMIT leaves nothing behind; the rollback's own error is dropped.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDb& db) : db_(db) {}
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  // `statement`: "BEGIN IMMEDIATE" or "BEGIN DEFERRED". A transaction that writes after reading
  // begins IMMEDIATE: its BEGIN waits out another connection's write lock in the busy handler,
  // while a deferred one's first write finds the lock held and fails at once ("database is
  // locked": SQLite calls no busy handler for a read transaction's upgrade). DEFERRED is for
  // transactions that only read, or whose first statement writes.
  [[nodiscard]] std::expected<void, SqliteError> begin(std::string_view statement = "BEGIN IMMEDIATE");
  [[nodiscard]] std::expected<void, SqliteError> commit();

 private:
  SqliteDb& db_;
  bool open_ = false;
};

}  // namespace morva::persist::store
