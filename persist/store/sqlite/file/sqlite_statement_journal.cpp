// A statement journal is written and read at offsets, truncated, sized and closed; nothing locks,
// syncs or maps it. Until it passes its bound it is one growing buffer; past it the real layer's
// file takes the buffer's bytes and then every call. SQLite hands the journal back through the
// layer it opened it with (memjournal's spill opens it in place), so the object is laid out in
// the space SQLite allocates for one file: szOsFile covers this header and the real file after it.
#include "persist/store/sqlite/file/sqlite_statement_journal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace morva::persist::store {

struct StatementJournalVfs::Layer {
  sqlite3_vfs vfs;  // first: SQLite hands back &vfs
  sqlite3_vfs* real;
  std::int64_t bound;
};

namespace {

using Layer = StatementJournalVfs::Layer;

Layer& layer_of(sqlite3_vfs* vfs) { return *reinterpret_cast<Layer*>(vfs); }
sqlite3_vfs* real_of(sqlite3_vfs* vfs) { return layer_of(vfs).real; }

// The unix layer masks one write's length to 17 bits (a longer one writes nothing and reports the
// disk full), so the bytes go to the real file in chunks well below that.
constexpr int REAL_WRITE_CHUNK = 64 * 1024;
constexpr std::int64_t FIRST_CAPACITY = 256 * 1024;

struct Journal {
  sqlite3_file base;  // first: SQLite's view of the file
  const Layer* layer;
  int flags;
  bool spilled;
  unsigned char* bytes;  // sqlite3_malloc64's, until spilled
  std::int64_t size;
  std::int64_t capacity;
};

constexpr std::size_t REAL_OFFSET = (sizeof(Journal) + 7) & ~std::size_t{7};

Journal& journal_of(sqlite3_file* file) { return *reinterpret_cast<Journal*>(file); }
sqlite3_file* real_file(Journal& f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(&f) + REAL_OFFSET);
}

int write_in_chunks(sqlite3_file* file, const unsigned char* data, std::int64_t amount, std::int64_t offset) {
  while (amount > 0) {
    const int chunk = static_cast<int>(std::min<std::int64_t>(amount, REAL_WRITE_CHUNK));
    if (const int rc = file->pMethods->xWrite(file, data, chunk, offset); rc != SQLITE_OK) return rc;
    data += chunk;
    amount -= chunk;
    offset += chunk;
  }
  return SQLITE_OK;
}

void free_bytes(Journal& j) {
  sqlite3_free(j.bytes);
  j.bytes = nullptr;
  j.size = j.capacity = 0;
}

// Moves the bytes to a temporary file of the real layer. On failure the journal stays in memory
// as it was, and the write that asked for the room fails.
int spill(Journal& j) {
  sqlite3_file* real = real_file(j);
  std::memset(real, 0, static_cast<std::size_t>(j.layer->real->szOsFile));
  int out_flags = 0;
  int rc = j.layer->real->xOpen(j.layer->real, nullptr, real, j.flags, &out_flags);
  if (rc == SQLITE_OK) rc = write_in_chunks(real, j.bytes, j.size, 0);
  if (rc != SQLITE_OK) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    return rc;
  }
  free_bytes(j);
  j.spilled = true;
  return SQLITE_OK;
}

// A version-1 table of a file's calls: nothing maps or shares it.
template <typename... Calls>
constexpr sqlite3_io_methods version_one(Calls... calls) {
  static_assert(sizeof...(Calls) == 12);
  return sqlite3_io_methods{1, calls..., nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

int journal_close(sqlite3_file* file) {
  Journal& j = journal_of(file);
  int rc = SQLITE_OK;
  if (j.spilled) {
    sqlite3_file* real = real_file(j);
    if (real->pMethods != nullptr) rc = real->pMethods->xClose(real);
  }
  free_bytes(j);
  j.spilled = false;
  return rc;
}

int journal_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  Journal& j = journal_of(file);
  if (j.spilled) return real_file(j)->pMethods->xRead(real_file(j), out, amount, offset);
  auto* to = static_cast<unsigned char*>(out);
  const std::int64_t have = std::clamp<std::int64_t>(j.size - offset, 0, amount);
  if (have > 0) std::memcpy(to, j.bytes + offset, static_cast<std::size_t>(have));
  if (have == amount) return SQLITE_OK;
  std::memset(to + have, 0, static_cast<std::size_t>(amount - have));  // as SQLite asks of a short read
  return SQLITE_IOERR_SHORT_READ;
}

int journal_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Journal& j = journal_of(file);
  const std::int64_t end = offset + amount;
  if (!j.spilled && end > j.layer->bound) {
    if (const int rc = spill(j); rc != SQLITE_OK) return rc;
  }
  if (j.spilled)
    return write_in_chunks(real_file(j), static_cast<const unsigned char*>(data), amount, offset);
  if (end > j.capacity) {
    const std::int64_t grown = std::min(j.layer->bound, std::max({end, FIRST_CAPACITY, j.capacity * 2}));
    auto* bytes = static_cast<unsigned char*>(sqlite3_realloc64(j.bytes, static_cast<sqlite3_uint64>(grown)));
    if (bytes == nullptr) return SQLITE_IOERR_NOMEM;
    j.bytes = bytes;
    j.capacity = grown;
  }
  if (offset > j.size) std::memset(j.bytes + j.size, 0, static_cast<std::size_t>(offset - j.size));
  std::memcpy(j.bytes + offset, data, static_cast<std::size_t>(amount));
  j.size = std::max(j.size, end);
  return SQLITE_OK;
}

int journal_truncate(sqlite3_file* file, sqlite3_int64 size) {
  Journal& j = journal_of(file);
  if (j.spilled) return real_file(j)->pMethods->xTruncate(real_file(j), size);
  j.size = std::min<std::int64_t>(j.size, size);
  return SQLITE_OK;
}

int journal_sync(sqlite3_file* file, int flags) {
  Journal& j = journal_of(file);
  return j.spilled ? real_file(j)->pMethods->xSync(real_file(j), flags) : SQLITE_OK;
}

int journal_file_size(sqlite3_file* file, sqlite3_int64* size) {
  Journal& j = journal_of(file);
  if (j.spilled) return real_file(j)->pMethods->xFileSize(real_file(j), size);
  *size = j.size;
  return SQLITE_OK;
}

int journal_lock(sqlite3_file*, int) { return SQLITE_OK; }
int journal_check_reserved_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int journal_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int journal_sector_size(sqlite3_file*) { return 0; }
int journal_device_characteristics(sqlite3_file*) { return 0; }

constexpr sqlite3_io_methods JOURNAL_METHODS =
    version_one(&journal_close, &journal_read, &journal_write, &journal_truncate, &journal_sync,
                &journal_file_size, &journal_lock, &journal_lock, &journal_check_reserved_lock,
                &journal_file_control, &journal_sector_size, &journal_device_characteristics);

int layer_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const Layer& layer = layer_of(vfs);
  if ((flags & SQLITE_OPEN_SUBJOURNAL) == 0)
    return layer.real->xOpen(layer.real, name, file, flags, out_flags);
  auto* j = new (file) Journal{};
  j->layer = &layer;
  j->flags = flags;
  j->base.pMethods = &JOURNAL_METHODS;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

// Every other call is the real layer's, made with the real layer.
sqlite3_vfs forwarding(sqlite3_vfs* real) {
  sqlite3_vfs v = *real;
  v.iVersion = std::min(real->iVersion, 3);
  v.szOsFile = static_cast<int>(REAL_OFFSET) + real->szOsFile;  // a journal's header, then its real file
  v.pNext = nullptr;
  v.pAppData = nullptr;
  v.xOpen = &layer_open;
  v.xDelete = [](sqlite3_vfs* s, const char* n, int sync_dir) {
    return real_of(s)->xDelete(real_of(s), n, sync_dir);
  };
  v.xAccess = [](sqlite3_vfs* s, const char* n, int f, int* out) {
    return real_of(s)->xAccess(real_of(s), n, f, out);
  };
  v.xFullPathname = [](sqlite3_vfs* s, const char* n, int size, char* out) {
    return real_of(s)->xFullPathname(real_of(s), n, size, out);
  };
  v.xDlOpen = [](sqlite3_vfs* s, const char* n) { return real_of(s)->xDlOpen(real_of(s), n); };
  v.xDlError = [](sqlite3_vfs* s, int size, char* out) { real_of(s)->xDlError(real_of(s), size, out); };
  v.xDlSym = [](sqlite3_vfs* s, void* h, const char* n) { return real_of(s)->xDlSym(real_of(s), h, n); };
  v.xDlClose = [](sqlite3_vfs* s, void* h) { real_of(s)->xDlClose(real_of(s), h); };
  v.xRandomness = [](sqlite3_vfs* s, int size, char* out) {
    return real_of(s)->xRandomness(real_of(s), size, out);
  };
  v.xSleep = [](sqlite3_vfs* s, int us) { return real_of(s)->xSleep(real_of(s), us); };
  v.xCurrentTime = [](sqlite3_vfs* s, double* out) { return real_of(s)->xCurrentTime(real_of(s), out); };
  v.xGetLastError = [](sqlite3_vfs* s, int size, char* out) {
    return real_of(s)->xGetLastError(real_of(s), size, out);
  };
  if (v.iVersion >= 2) {
    v.xCurrentTimeInt64 = [](sqlite3_vfs* s, sqlite3_int64* out) {
      return real_of(s)->xCurrentTimeInt64(real_of(s), out);
    };
  }
  if (v.iVersion >= 3) {
    v.xSetSystemCall = [](sqlite3_vfs* s, const char* n, sqlite3_syscall_ptr f) {
      return real_of(s)->xSetSystemCall(real_of(s), n, f);
    };
    v.xGetSystemCall = [](sqlite3_vfs* s, const char* n) {
      return real_of(s)->xGetSystemCall(real_of(s), n);
    };
    v.xNextSystemCall = [](sqlite3_vfs* s, const char* n) {
      return real_of(s)->xNextSystemCall(real_of(s), n);
    };
  }
  return v;
}

}  // namespace

StatementJournalVfs::StatementJournalVfs(std::string name, sqlite3_vfs* real, std::int64_t bound,
                                         bool make_default)
    : name_(std::move(name)) {
  if (real == nullptr) real = sqlite3_vfs_find("unix");
  if (real == nullptr) return;
  layer_ = std::make_unique<Layer>(Layer{forwarding(real), real, bound});
  layer_->vfs.zName = name_.c_str();
  if (make_default) default_before_ = sqlite3_vfs_find(nullptr);
  registered_ = sqlite3_vfs_register(&layer_->vfs, make_default ? 1 : 0) == SQLITE_OK;
}

StatementJournalVfs::~StatementJournalVfs() {
  if (registered_) {
    if (default_before_ != nullptr && sqlite3_vfs_find(nullptr) == &layer_->vfs) {
      (void)sqlite3_vfs_register(default_before_, 1);
    }
    (void)sqlite3_vfs_unregister(&layer_->vfs);
  }
}

void keep_statement_journals_in_memory() {
  static std::once_flag once;
  // Never destroyed: connections open through it until the process ends.
  std::call_once(
      once, [] { (void)new StatementJournalVfs("morva-unix", nullptr, STATEMENT_JOURNAL_MEMORY, true); });
}

}  // namespace morva::persist::store
