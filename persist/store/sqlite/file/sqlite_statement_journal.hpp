// Statement journals kept in memory. A statement that may abort part-way (a trigger, a UNIQUE
// index other than its conflict target) journals every page it changes so that it can be rolled
// back alone; a trace row's insert journals its table's and some twenty indexes' leaves. SQLite
// keeps a journal in memory up to the build's SQLITE_STMTJRNL_SPILL (which the unix layer's single
// write of it caps below 128 KiB) and then moves it to a temporary file, where every later
// statement of the transaction writes its pages too. The file layer here takes such a journal in
// memory instead, up to a bound, and only past that bound gives it the temporary file.
//
// Asking SQLite itself for journals in memory (temp_store = MEMORY) is no substitute: it also keeps
// every sort and temporary table in memory without bound, and changing the setting on an open
// connection drops its temp schema and so recompiles every statement of the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3_vfs;

namespace morva::persist::store {

// What one statement journal may hold in memory before it moves to its temporary file: twice the
// page cache, some twenty of a trace row's journals; a bulk statement's goes on to its file.
inline constexpr std::int64_t STATEMENT_JOURNAL_MEMORY = std::int64_t{4} << 20;

// A file layer over `real` in which statement journals stay in memory up to `bound` bytes; every
// other file is `real`'s own. Registered under `name` for
// its lifetime, and the process's default while it lives when `make_default` (the default before
// it is the default again afterwards).
class StatementJournalVfs {
 public:
  StatementJournalVfs(std::string name, sqlite3_vfs* real, std::int64_t bound, bool make_default);
  ~StatementJournalVfs();
  StatementJournalVfs(const StatementJournalVfs&) = delete;
  StatementJournalVfs& operator=(const StatementJournalVfs&) = delete;

  [[nodiscard]] bool registered() const { return registered_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  struct Layer;  // the layer's registered VFS and what it forwards to

 private:
  std::string name_;
  std::unique_ptr<Layer> layer_;
  sqlite3_vfs* default_before_ = nullptr;
  bool registered_ = false;
};

// Makes the unix layer with journals kept in memory (STATEMENT_JOURNAL_MEMORY) the process's
// default, once; SqliteDb::open calls it before its first open.
void keep_statement_journals_in_memory();

}  // namespace morva::persist::store
