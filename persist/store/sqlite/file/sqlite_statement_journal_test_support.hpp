// For tests: the library's file layer made the process's default for an object's life, over a
// unix layer that counts the statement journals reaching it as files.
#pragma once

#include "persist/store/sqlite/file/sqlite_statement_journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace morva::persist::store {

class CountedStatementJournals {
 public:
  explicit CountedStatementJournals(std::int64_t bound = STATEMENT_JOURNAL_MEMORY)
      : unix_(sqlite3_vfs_find("unix")), counting_(*unix_) {
    keep_statement_journals_in_memory();  // once made, it would not give the default back later
    counting_.zName = "morva-counting-journal-files";
    counting_.pAppData = this;
    counting_.xOpen = &CountedStatementJournals::open;
    EXPECT_EQ(sqlite3_vfs_register(&counting_, 0), SQLITE_OK);
    layer_.emplace("morva-counted-journals", &counting_, bound, true);
    EXPECT_TRUE(layer_->registered());
  }
  ~CountedStatementJournals() {
    layer_.reset();
    (void)sqlite3_vfs_unregister(&counting_);
  }
  CountedStatementJournals(const CountedStatementJournals&) = delete;
  CountedStatementJournals& operator=(const CountedStatementJournals&) = delete;

  // Statement journals opened as files so far.
  [[nodiscard]] int files() const { return files_.load(); }

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<CountedStatementJournals*>(vfs->pAppData);
    if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) ++self->files_;
    return self->unix_->xOpen(self->unix_, name, file, flags, out);
  }
  sqlite3_vfs* unix_;
  sqlite3_vfs counting_;
  std::atomic<int> files_{0};
  std::optional<StatementJournalVfs> layer_;
};

}  // namespace morva::persist::store
