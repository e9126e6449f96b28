// What the benchmark programs share: a count from the environment, busy loops beside a run, the resident-set
// high-water mark, the bytes-per-iteration counters, a migrated SQLite store (also in a scratch directory of
// its own), and a migrated database of its own on the PostgreSQL cluster that MORVA_TEST_PG_DSN
// names. Benchmark code only.
#pragma once

#include "base/try.hpp"
#include "bench/memory_support.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace morva::bench {

// The whole number in environment variable `name` (at least `minimum`), else `fallback`.
inline std::int64_t env_count(const char* name, std::int64_t fallback, std::int64_t minimum) {
  const char* text = std::getenv(name);
  return text ? std::max<std::int64_t>(minimum, std::atoll(text)) : fallback;
}

// Bytes processed and "ns_per_byte" for iterations that each move state.range(0) bytes.
inline void count_bytes(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ns_per_byte"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- stores ----

// The SQLite database at `path` (":memory:" for a private one) with every migration applied.
inline std::expected<persist::store::SqliteDb, persist::store::StoreError> migrated_sqlite_db(
    const std::string& path) {
  auto db = persist::store::SqliteDb::open(path);
  if (!db) return std::unexpected(persist::store::StoreError::backend(db.error().message));
  if (auto ran = persist::store::sqlite_migrations_runner().run(*db); !ran)
    return std::unexpected(persist::store::StoreError::migration("sqlite migrations", ran.error().message));
  return std::move(*db);
}

// `migrated_sqlite_db`, as a backend.
inline std::expected<std::shared_ptr<persist::store::SqliteBackend>, persist::store::StoreError>
migrated_sqlite(const std::string& path) {
  auto db = migrated_sqlite_db(path);
  MORVA_TRY(db);
  return persist::store::SqliteBackend::from_connection(std::move(*db));
}

// A database named `name` on the test cluster (dropped first if a run left it), migrated, and
// dropped again when this goes. `error` says why `backend` is null.
class PgBenchDatabase {
 public:
  // `name` is made by the caller of [a-z0-9_] only: CREATE DATABASE takes no parameters.
  explicit PgBenchDatabase(std::string name) {
    const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') {
      error = "MORVA_TEST_PG_DSN is not set";
      return;
    }
    admin_dsn_ = dsn;
    auto admin = persist::store::PgConn::connect(admin_dsn_);
    if (!admin) {
      error = admin.error().message;
      return;
    }
    (void)admin->execute("DROP DATABASE IF EXISTS " + name);
    if (auto created = admin->execute("CREATE DATABASE " + name); !created) {
      error = created.error().message;
      return;
    }
    name_ = std::move(name);
    auto made = persist::store::PostgresBackend::connect(dsn_of_database());
    if (!made) {
      error = made.error().message();
      return;
    }
    if (auto ran = (*made)->run_migrations_locked(); !ran) {
      error = ran.error().message();
      return;
    }
    backend = std::move(*made);
  }
  ~PgBenchDatabase() {
    backend.reset();
    if (name_.empty()) return;
    if (auto admin = persist::store::PgConn::connect(admin_dsn_))
      (void)admin->execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  PgBenchDatabase(const PgBenchDatabase&) = delete;
  PgBenchDatabase& operator=(const PgBenchDatabase&) = delete;

  // A key=value connection string for this database.
  [[nodiscard]] std::string dsn_of_database() const { return admin_dsn_ + " dbname=" + name_; }

  std::shared_ptr<persist::store::PostgresBackend> backend;
  std::string error;

 private:
  std::string admin_dsn_;
  std::string name_;
};

// Busy loops while it lives: other programs' load on the cores this process shares with them.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i)
      spinners_.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
  }
  // The CPU seconds the loops have used so far: the process's less these is the work measured.
  [[nodiscard]] double cpu_seconds() {
    double total = 0;
    for (std::thread& spinner : spinners_) {
      clockid_t clock{};
      timespec used{};
      if (::pthread_getcpuclockid(spinner.native_handle(), &clock) == 0 && ::clock_gettime(clock, &used) == 0)
        total += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
    return total;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// The cores this process may run on (a few under taskset), at least one.
inline int usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  return ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? std::max(1, CPU_COUNT(&cores)) : 1;
}

// "{prefix}{pid}": a name no other running benchmark uses.
inline std::string per_process(std::string_view prefix) {
  return std::string(prefix) + std::to_string(getpid());
}

// A migrated SQLite store in a scratch directory of its own ("{prefix}{pid}" under the temporary
// directory), removed with it. Fixture work stops the program on any failure, naming `program`.
class SqliteBenchStore {
 public:
  SqliteBenchStore(std::string_view program, std::string_view prefix)
      : program_(program), dir_(std::filesystem::temp_directory_path() / per_process(prefix)) {
    std::filesystem::create_directories(dir_);
    auto b = migrated_sqlite((dir_ / "store.db").string());
    if (!b) fail(b.error().message());
    backend_ = std::move(*b);
  }
  ~SqliteBenchStore() {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SqliteBenchStore(const SqliteBenchStore&) = delete;
  SqliteBenchStore& operator=(const SqliteBenchStore&) = delete;

  [[nodiscard]] const std::shared_ptr<persist::store::SqliteBackend>& backend() const { return backend_; }
  // The store's file, for another process to open.
  [[nodiscard]] std::string path() const { return (dir_ / "store.db").string(); }

  // One statement with `params` bound as texts from ?1 on; the rows it changed.
  std::int64_t run(const std::string& sql, const std::vector<std::string>& params = {}) const {
    auto conn = backend_->lock();
    auto stmt = conn->prepare(sql);
    if (!stmt) fail(sql + ": " + stmt.error().message);
    for (std::size_t i = 0; i < params.size(); ++i)
      if (!stmt->bind_text(static_cast<int>(i + 1), params[i])) fail("bind: " + sql);
    if (!stmt->step()) fail(sql);
    return conn->changes();
  }

  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), what.c_str());
    std::abort();
  }

 private:
  std::string program_;
  std::filesystem::path dir_;
  std::shared_ptr<persist::store::SqliteBackend> backend_;
};

}  // namespace morva::bench
