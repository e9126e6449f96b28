// Keeps a second SQLite library in this process from deleting or resetting the write-ahead log
// of a database this one has open.
//
// The engine links its own SQLite; a Python host reading the same file through its `sqlite3`
// module brings another. POSIX record locks belong to the process, so the two libraries never
// see each other's locks: the other one, closing its last connection, takes the database's
// exclusive lock, checkpoints and unlinks the -wal and -shm files (or, opening, resets the -shm),
// while this one goes on appending acknowledged commits to the unlinked log. The guard holds
// open-file-description read locks on descriptors of its own, which conflict with every classic
// record lock, this process's included, and survive any other library closing its descriptors:
// one over the database's shared-lock byte range (no one can take the exclusive lock that
// deletes the log), one on the -shm dead-man-switch byte (no one can take it to reset the
// index). This library's own checkpoints use the other -shm lock bytes and never need either.
//
// The other order, a file another library in this process already holds open in WAL mode, is
// refused before this library opens it (its first open would reset the -shm under the other):
// `check_before_open` sees that library's classic locks, which belong to this process and are
// not this library's (a process-wide count of the guards held tells those apart).
//
// Invariants: held only on a database already in WAL mode whose -shm this library has mapped;
// released before the connection closes, so the last close still checkpoints and removes the
// log. Not here: anything for rollback-journal or in-memory databases (nothing to guard).
#pragma once

#include "base/secret_file.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <expected>
#include <optional>
#include <string>

struct sqlite3;

namespace morva::persist::store {

class SqliteFileGuard {
 public:
  // Takes both read locks for the database whose main file is `db_path`; a lock another library
  // or process holds exclusively right now is waited for briefly. Error (codes 0: not SQLite's):
  // the text of the failed system call, naming the file.
  [[nodiscard]] static std::expected<SqliteFileGuard, SqliteError> hold(const std::string& db_path);

  // Before this library opens `db_path`: refused when a record lock of this process that no guard
  // of this library accounts for is on the database's shared-lock range or the -shm dead-man
  // switch, that is when another SQLite library in the process has the file open in WAL mode.
  // A path that names no file yet (or a URI) passes. Error (codes 0): the refusal's text, saying why.
  [[nodiscard]] static std::expected<void, SqliteError> check_before_open(const std::string& db_path);

  SqliteFileGuard(SqliteFileGuard&& other) noexcept;
  SqliteFileGuard& operator=(SqliteFileGuard&&) = delete;
  SqliteFileGuard(const SqliteFileGuard&) = delete;
  ~SqliteFileGuard();

  struct FileId {
    unsigned long long device = 0, inode = 0;
    friend auto operator<=>(const FileId&, const FileId&) = default;
  };

 private:
  SqliteFileGuard(UniqueFd db, UniqueFd shm, FileId file);

  UniqueFd db_;   // closing drops the lock on the shared-lock range
  UniqueFd shm_;  // closing drops the lock on the dead-man-switch byte
  FileId file_;
  bool counted_ = false;  // this guard is in the process-wide count (a moved-from one is not)
};

// For a file database in WAL mode: maps its -shm (one read) and holds a SqliteFileGuard for the
// connection until it closes (SqliteDb's closer releases it first, so the last close still
// checkpoints). A no-op for in-memory and rollback-journal databases, and on a connection that
// holds its guard already. Call after the journal mode is set. Error: SQLite's, or the guard's.
[[nodiscard]] std::expected<void, SqliteError> guard_connection(SqliteDb& db);

// Drops the guard of `db`, if it holds one; SqliteDb's closer calls it right before the close.
void release_connection_guard(sqlite3* db);

// Makes every record lock this library takes an open-file-description lock, one description per
// file carrying all of them: to this library they behave as the process-wide locks its unix VFS
// expects (a lock taken through one descriptor of a file is released through another), while
// they conflict with the classic locks of any other SQLite library in the process as with
// another process's. So a host writing the engine's open file through its own library waits for
// the engine's transactions (or is refused with "database is locked"), and the engine for the
// host's, instead of both appending to the log at once. Idempotent; SqliteDb::open calls it
// before its first open, since the library's lock state must never mix the two kinds.
void use_description_locks();

// In a process forked while a thread of its parent held one of SQLite's process-wide mutexes (the
// fork waits a bounded time for them), the refusal's text, saying what to do instead; nothing
// elsewhere. SqliteDb::open refuses with it.
[[nodiscard]] std::optional<std::string> sqlite_unusable_after_fork();

}  // namespace morva::persist::store
