// Byte-range reads of a 64 MiB chunked blob (64 inline chunks of 1 MiB under one chunk_dag
// manifest) on SQLite, at a few offsets and lengths: the engine's range read (row bump, manifest
// parse, each covering chunk fetched, hash-checked and copied) beside a raw read of the same bytes
// (the covering chunks' bodies selected by digest and copied, nothing checked). Each row reports
// the peak bytes allocated during one read above the level before it (a counting operator new),
// so a read that reserved a manifest's claimed size instead of what exists would show here.
#include "base/encoding.hpp"
#include "bench/bench_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/blobreads/blob_reads.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace store = morva::persist::store;
namespace blobreads = morva::persist::engine::blobreads;
using morva::Bytes;

// ---- allocation accounting ----

namespace {
// Sum of the requested sizes of blocks not yet freed, over all threads; the header in front of
// each block is left out.
std::atomic<std::int64_t> live_bytes{0};
// High mark of live_bytes since Peak::begin() last pulled it down to the current level.
std::atomic<std::int64_t> peak_bytes{0};

// Puts a header of sizeof(std::max_align_t) bytes before the caller's block and keeps the
// requested size there, so counted_free() can subtract the same number. A header of that size also
// keeps the returned pointer aligned as malloc's was. With a 32-byte header, a request for 100
// bytes takes 132, returns block + 32 and counts 100.
void* counted_alloc(std::size_t size) {
  void* block = std::malloc(size + sizeof(std::max_align_t));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  // fetch_add returns the level before the addition, so size is added once more to get the level
  // this allocation reached.
  const std::int64_t now =
      live_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this level is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + sizeof(std::max_align_t);
}

void counted_free(void* pointer) {
  // Deleting null is legal, and stepping back to a header from null would not be.
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  // The size has to be read from the header before the block is freed.
  live_bytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
// The sized forms ignore the size they are given, since the header already holds it.
void operator delete(void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_free(pointer); }
// The no-throw forms too: a block from one allocator must never reach the other's free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // This form is noexcept, so a bad_alloc leaving it would end the process; it becomes the null
  // that no-throw callers test for.
  try {
    return counted_alloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { counted_free(pointer); }

namespace {

constexpr std::uint64_t CHUNK = 1 << 20;
constexpr std::uint64_t CHUNKS = 64;
constexpr std::uint64_t TOTAL = CHUNK * CHUNKS;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::SqliteBackend> backend;
  blobreads::BlobAddress dag{};
  // Digests in blob order: the raw read finds the chunk holding byte n at chunks[n / CHUNK].
  std::vector<blobreads::BlobAddress> chunks;

  Fixture() {
    // The process id keeps runs at the same time apart; a directory left under a reused id is
    // cleared before the store is created.
    dir = std::filesystem::temp_directory_path() / ("blob_range_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = morva::bench::migrated_sqlite((dir / "store.db").string());
    if (!opened) std::abort();
    backend = std::move(*opened);
    // Held to the end of the constructor, so BEGIN, the 65 inserts and COMMIT all run on this
    // connection.
    auto conn = backend->lock();
    (void)conn->execute_script("BEGIN");
    std::string manifest = R"({"v":1,"total_size":)" + std::to_string(TOTAL) + R"(,"chunks":[)";
    for (std::uint64_t i = 0; i < CHUNKS; ++i) {
      Bytes body(CHUNK);
      // 131 is odd, so i * 131 differs modulo 256 for each of the 64 chunks: chunk 0 starts with
      // 0, chunk 1 with 131, chunk 2 with 6. No two bodies are equal, which gives every chunk its
      // own digest and row.
      for (std::uint64_t j = 0; j < CHUNK; ++j) body[j] = static_cast<std::uint8_t>((i * 131 + j * 7) & 0xff);
      chunks.push_back(morva::crypto::sha256(body));
      auto stmt = conn->prepare(
          "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (?1, "
          "'inline', ?2, ?3)");
      const store::SqliteValue values[] = {Bytes(chunks.back().begin(), chunks.back().end()), body,
                                           static_cast<std::int64_t>(CHUNK)};
      if (!stmt || !store::bind_values(*stmt, values) || !stmt->step()) std::abort();
      manifest += (i ? "," : "") + std::string(R"({"sha":")") + morva::hex_encode(chunks.back()) +
                  R"(","size":)" + std::to_string(CHUNK) + "}";
    }
    manifest += "]}";
    const Bytes manifest_bytes(manifest.begin(), manifest.end());
    // The manifest's address is the digest of its exact text, so it can be taken only after the
    // closing brackets are in.
    dag = morva::crypto::sha256(manifest_bytes);
    auto stmt = conn->prepare(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (?1, "
        "'chunk_dag', ?2, "
        "?3)");
    // size_bytes is the 64 MiB of the whole blob here, not the length of the manifest stored in
    // bytes_inline.
    const store::SqliteValue values[] = {Bytes(dag.begin(), dag.end()), manifest_bytes,
                                         static_cast<std::int64_t>(TOTAL)};
    if (!stmt || !store::bind_values(*stmt, values) || !stmt->step()) std::abort();
    (void)conn->execute_script("COMMIT");
  }
  ~Fixture() {
    backend.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and shared by both benchmarks; they call it before their loops, so the
// fill is neither timed nor part of a peak.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The read's peak above the level it started from, over the iterations.
struct Peak {
  std::int64_t worst = 0;
  // Drops the mark to the current level, so earlier allocations don't count; worst is kept from
  // one iteration to the next.
  void begin() {
    peak_bytes.store(live_bytes.load());
    base = live_bytes.load();
  }
  void end() { worst = std::max(worst, peak_bytes.load() - base); }
  std::int64_t base = 0;
};

// (start, requested length); a length past the end is clamped to the blob.
const std::int64_t RANGES[][2] = {
    {0, 1 << 20},
    {31 * (1 << 20) + 12345, 1 << 20},
    {63 * (1 << 20) + 512, 1 << 20},
    {32 * (1 << 20), std::int64_t{1} << 40},
};

void BM_EngineRangeRead(benchmark::State& state) {
  Fixture& f = fixture();
  const morva::persist::engine::BackendDispatch backend = f.backend;
  const std::uint64_t start = static_cast<std::uint64_t>(state.range(0));
  // The end is inclusive and goes to the engine unclamped: the last range asks for 2^40 bytes from
  // 32 MiB on.
  const std::uint64_t end = start + static_cast<std::uint64_t>(state.range(1)) - 1;
  Peak peak;
  std::size_t got = 0;
  for (auto _ : state) {
    peak.begin();
    auto range = blobreads::get_blob_range(backend, f.dag, start, end);
    if (!range || !*range) state.SkipWithError("range read failed");
    got = std::get<Bytes>(**range).size();
    benchmark::DoNotOptimize(got);
    range = {};
    // The mark doesn't fall when memory is freed, so releasing the result first hides nothing from
    // the peak.
    peak.end();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * got));
  state.counters["bytes_read"] = static_cast<double>(got);
  state.counters["peak_alloc_MiB"] = static_cast<double>(peak.worst) / (1 << 20);
}

void BM_RawRangeRead(benchmark::State& state) {
  Fixture& f = fixture();
  const std::uint64_t start = static_cast<std::uint64_t>(state.range(0));
  // Inclusive and clamped to the blob's last byte: the third range, 512 bytes into the last chunk,
  // yields 1,048,064 bytes instead of 1 MiB.
  const std::uint64_t end =
      std::min<std::uint64_t>(start + static_cast<std::uint64_t>(state.range(1)), TOTAL) - 1;
  Peak peak;
  std::size_t got = 0;
  for (auto _ : state) {
    peak.begin();
    Bytes out;
    // Reserving the clamped length up front keeps regrowth of the buffer out of the measured peak.
    out.reserve(end - start + 1);
    {
      auto conn = f.backend->lock();
      auto stmt = conn->prepare("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1");
      for (std::uint64_t i = start / CHUNK; i <= end / CHUNK; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        stmt->reset();
        (void)stmt->bind_blob(1, f.chunks[i]);
        (void)stmt->step();
        auto body = store::sqlite_read<morva::ByteView>(*stmt, 0);
        // Only the first and last chunks are cut; those between are copied whole. The second range
        // starts at 12345 in chunk 31 and ends at 12344 in chunk 32, so it takes 1,036,231 and
        // then 12,345 bytes, 1 MiB together.
        const std::uint64_t from = i == start / CHUNK ? start % CHUNK : 0;
        const std::uint64_t to = i == end / CHUNK ? end % CHUNK : CHUNK - 1;
        out.insert(out.end(), body->begin() + static_cast<std::ptrdiff_t>(from),
                   body->begin() + static_cast<std::ptrdiff_t>(to + 1));
      }
    }
    got = out.size();
    benchmark::DoNotOptimize(out.data());
    out = {};
    peak.end();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * got));
  state.counters["bytes_read"] = static_cast<double>(got);
  state.counters["peak_alloc_MiB"] = static_cast<double>(peak.worst) / (1 << 20);
}

// Gives both benchmarks the same rows: range(0) is the start and range(1) the requested length.
void ranges(benchmark::internal::Benchmark* b) {
  for (const auto& r : RANGES) b->Args({r[0], r[1]});
}

}  // namespace

BENCHMARK(BM_EngineRangeRead)->Apply(ranges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRangeRead)->Apply(ranges)->Unit(benchmark::kMillisecond);
