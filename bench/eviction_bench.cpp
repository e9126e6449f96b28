// One blob eviction cycle over a table of 100,000 blobs, beside the raw SQLite loop that does the
// same work in the same run: measure the stored bytes, select the 1000 least recently read rows,
// delete each by its digest with one prepared statement, measure again. The cycle also ranks its
// candidates by decayed score and lists the node's holds announcements (none here). Each
// iteration deletes 1000 rows; they are put back outside the timing. SQLite WAL file in a scratch
// directory, opened the way the backend opens one.
#include "bench/bench_support.hpp"
#include "persist/engine/background_loop.hpp"
#include "persist/engine/eviction_sweeper.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace engine = morva::persist::engine;
namespace store = morva::persist::store;

namespace {

constexpr int BLOBS = 100'000;
constexpr int EVICTED_PER_CYCLE = 1000;
constexpr std::int64_t BLOB_SIZE = 1000;

struct Row {
  std::array<std::uint8_t, 32> sha256{};
  std::string last_accessed_at;
};

Row row_of(int n) {
  Row r;
  for (int i = 0; i < 4; ++i) r.sha256[i] = static_cast<std::uint8_t>(n >> (8 * i));
  r.sha256[31] = 0x5a;
  // One row per second, oldest first.
  const std::int64_t t = 1'700'000'000 + n;
  r.last_accessed_at = store::sqlite_time_text(morva::Timestamp::from_unix_seconds(t));
  return r;
}

class Fixture {
 public:
  Fixture() {
    dir_ = std::filesystem::temp_directory_path() / ("morva-eviction-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto b = morva::bench::migrated_sqlite((dir_ / "blobs.db").string());
    if (!b) std::abort();
    backend_ = std::move(*b);
    std::ofstream(dir_ / "ed.seed", std::ios::binary) << std::string(32, '\x31');
    local_ = *store::LocalSigner::from_seed_files({"node", dir_ / "ed.seed", std::nullopt, std::nullopt});
    for (int n = 0; n < BLOBS; ++n) rows_.push_back(row_of(n));
    insert(0, BLOBS);
  }
  ~Fixture() {
    backend_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Puts rows [from, to) back (they were the oldest, so they are the next cycle's candidates).
  void insert(int from, int to) {
    auto conn = backend_->lock();
    if (!conn->execute_script("BEGIN")) std::abort();
    auto stmt = conn->prepare(
        "INSERT OR IGNORE INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
        "access_count, "
        "last_accessed_at) VALUES (?1, 'inline', x'00', ?2, 0, ?3)");
    if (!stmt) std::abort();
    for (int n = from; n < to; ++n) {
      stmt->reset();
      if (!stmt->bind_blob(1, rows_[n].sha256) || !stmt->bind_int64(2, BLOB_SIZE) ||
          !stmt->bind_text(3, rows_[n].last_accessed_at) || !stmt->step())
        std::abort();
    }
    if (!conn->execute_script("COMMIT")) std::abort();
  }

  // The engine's sweeper with a budget that leaves exactly 1000 blobs over the watermark.
  engine::EvictionSweeper sweeper() const {
    const std::uint64_t budget = static_cast<std::uint64_t>(BLOBS - EVICTED_PER_CYCLE) * BLOB_SIZE;
    return engine::EvictionSweeper({backend_, std::make_shared<store::LocalSignerAdapter>(local_), local_},
                                   std::make_shared<const engine::EvictionPolicy>(
                                       engine::EvictionPolicy{std::chrono::seconds(60), budget, 1.0, 30}));
  }

  std::shared_ptr<store::SqliteBackend> backend_;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const store::LocalSigner> local_;
  std::vector<Row> rows_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EvictionCycle(benchmark::State& state) {
  Fixture& f = fixture();
  const engine::EvictionSweeper sweeper = f.sweeper();
  for (auto _ : state) {
    auto report = sweeper.sweep_once();
    if (!report || report->rows_evicted != EVICTED_PER_CYCLE) {
      state.SkipWithError("cycle did not evict 1000 rows");
      break;
    }
    state.PauseTiming();
    f.insert(0, EVICTED_PER_CYCLE);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * EVICTED_PER_CYCLE);
}
BENCHMARK(BM_EvictionCycle)->Unit(benchmark::kMillisecond);

std::int64_t raw_sum(sqlite3_stmt* sum) {
  sqlite3_reset(sum);
  if (sqlite3_step(sum) != SQLITE_ROW) std::abort();
  const std::int64_t total = sqlite3_column_int64(sum, 0);
  // Ended at once, as the cycle's statements are: a read left open would hold the WAL's snapshot
  // and keep every checkpoint out of the deletes that follow.
  sqlite3_reset(sum);
  return total;
}

void BM_RawSelectDeleteLoop(benchmark::State& state) {
  Fixture& f = fixture();
  std::optional<store::SqliteBackend::Connection> conn(f.backend_->lock());
  sqlite3* db = (*conn)->handle();
  sqlite3_stmt *sum = nullptr, *select = nullptr, *del = nullptr;
  sqlite3_prepare_v2(db, "SELECT COALESCE(SUM(size_bytes), 0) FROM federation_blobs", -1, &sum, nullptr);
  sqlite3_prepare_v2(
      db,
      "SELECT sha256, size_bytes FROM federation_blobs ORDER BY last_accessed_at ASC, access_count "
      "ASC LIMIT 1000",
      -1, &select, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM federation_blobs WHERE sha256 = ?1", -1, &del, nullptr);
  const std::int64_t watermark = static_cast<std::int64_t>(BLOBS - EVICTED_PER_CYCLE) * BLOB_SIZE;
  std::vector<std::array<std::uint8_t, 32>> digests;
  for (auto _ : state) {
    const std::int64_t used = raw_sum(sum);
    digests.clear();
    sqlite3_reset(select);
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::array<std::uint8_t, 32> d{};
      std::memcpy(d.data(), sqlite3_column_blob(select, 0), 32);
      digests.push_back(d);
    }
    sqlite3_reset(select);
    std::int64_t freed = 0;
    for (const auto& d : digests) {
      if (freed >= used - watermark) break;
      sqlite3_reset(del);
      sqlite3_bind_blob(del, 1, d.data(), 32, SQLITE_STATIC);
      if (sqlite3_step(del) != SQLITE_DONE) std::abort();
      if (sqlite3_changes(db) > 0) freed += BLOB_SIZE;
    }
    benchmark::DoNotOptimize(raw_sum(sum));
    state.PauseTiming();
    conn.reset();
    f.insert(0, EVICTED_PER_CYCLE);
    conn.emplace(f.backend_->lock());
    state.ResumeTiming();
  }
  sqlite3_finalize(sum);
  sqlite3_finalize(select);
  sqlite3_finalize(del);
  state.SetItemsProcessed(state.iterations() * EVICTED_PER_CYCLE);
}
BENCHMARK(BM_RawSelectDeleteLoop)->Unit(benchmark::kMillisecond);

}  // namespace
