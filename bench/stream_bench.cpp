// Live streams on a 100,000-chunk stream in a SQLite file opened the way the backend opens one.
// Appends: put_blob_chunk (the producer binding, the stream's last seq and the epoch's count
// read, the blob row and the index row in one transaction) beside a prepared-insert loop that
// writes the same two rows in a transaction of its own and checks nothing; the ratio
// append / insert is the price of the checks. Proofs: stream_inclusion_proof of a middle leaf
// (every chunk hash loaded, the tree rebuilt) beside the raw SHA-256 computation of the same
// audit path from chunk hashes already in memory; the ratio is the price of the load (measured
// alone beside it) and of the level cache.
#include "bench/bench_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/blobs/stream_append.hpp"
#include "persist/engine/blobs/stream_proofs.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace blobs = morva::persist::engine::blobs;
namespace store = morva::persist::store;
using morva::Bytes;
using morva::verify::Hash32;

namespace {

constexpr std::uint64_t STREAM_SIZE = 100'000;
constexpr std::uint64_t PROVED_LEAF = STREAM_SIZE / 2 + 17;

Bytes chunk_bytes(std::uint64_t n) {
  Bytes out(64);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(n * 131 + i * 7);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::SqliteBackend> backend;
  std::vector<Hash32> hashes;  // the stream's chunk hashes in seq order
  std::uint64_t next_append = STREAM_SIZE;
  std::uint64_t next_insert = 0;

  Fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() /
          ("morva-streambench-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    auto opened = morva::bench::migrated_sqlite((dir / "store.db").string());
    if (!opened) std::abort();
    backend = std::move(*opened);
    // The stream's first 100,000 chunks, written directly in one transaction.
    auto conn = backend->lock();
    store::SqliteDb& sqlite = conn.db();
    if (!sqlite.execute_script("BEGIN")) std::abort();
    for (std::uint64_t n = 0; n < STREAM_SIZE; ++n) {
      const Bytes bytes = chunk_bytes(n);
      const Hash32 sha = morva::crypto::sha256(bytes);
      hashes.push_back(sha);
      if (!insert_rows(sqlite, "bench", n, bytes, sha)) std::abort();
    }
    auto bind = sqlite.prepare(
        "INSERT INTO federation_stream_producers (stream_id, producer_key_id, bound_at) VALUES ('bench', "
        "'producer', '2024-01-01T00:00:00+00:00')");
    if (!bind || !bind->step() || !sqlite.execute_script("COMMIT")) std::abort();
  }
  ~Fixture() {
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // The two rows of one chunk, prepared and bound, nothing checked.
  static bool insert_rows(store::SqliteDb& db, const std::string& stream, std::uint64_t seq,
                          const Bytes& bytes, const Hash32& sha) {
    auto blob = db.cached(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
        "media_type, "
        "last_accessed_at, access_count) VALUES (?1, 'inline', ?2, NULL, ?3, NULL, "
        "'2024-01-01T00:00:00+00:00', 0) "
        "ON CONFLICT (sha256) DO NOTHING");
    if (!blob) return false;
    const store::SqliteValue blob_values[] = {Bytes(sha.begin(), sha.end()), bytes,
                                              static_cast<std::int64_t>(bytes.size())};
    if (!store::bind_values(*blob, blob_values) || !blob->step()) return false;
    auto index = db.cached(
        "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
        "VALUES "
        "(?1, ?2, ?3, 0, ?4, '2024-01-01T00:00:00+00:00') ON CONFLICT (stream_id, seq) DO NOTHING");
    if (!index) return false;
    const store::SqliteValue index_values[] = {stream, static_cast<std::int64_t>(seq),
                                               Bytes(sha.begin(), sha.end()),
                                               static_cast<std::int64_t>(bytes.size())};
    return store::bind_values(*index, index_values).has_value() && index->step().has_value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StreamAppend(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const std::uint64_t seq = f.next_append++;
    auto appended = blobs::put_blob_chunk(*f.backend, {"bench", seq, chunk_bytes(seq), 0, "producer"});
    if (!appended) state.SkipWithError(appended.error().message().c_str());
    benchmark::DoNotOptimize(appended);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamAppend)->Unit(benchmark::kMicrosecond);

void BM_PreparedInsertLoop(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const std::uint64_t seq = f.next_insert++;
    const Bytes bytes = chunk_bytes(seq + 1'000'000'000);
    const Hash32 sha = morva::crypto::sha256(bytes);
    auto conn = f.backend->lock();
    store::SqliteDb& db = conn.db();
    if (!db.execute_script("BEGIN DEFERRED") || !Fixture::insert_rows(db, "baseline", seq, bytes, sha) ||
        !db.execute_script("COMMIT"))
      state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedInsertLoop)->Unit(benchmark::kMicrosecond);

void BM_StreamInclusionProof(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto proof = blobs::stream_inclusion_proof(*f.backend, "bench", PROVED_LEAF, STREAM_SIZE);
    if (!proof || !*proof) state.SkipWithError("no proof");
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_StreamInclusionProof)->Unit(benchmark::kMillisecond);

// The load alone: every chunk hash of the stream read back in seq order.
void BM_StreamChunkHashLoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto hashes = store::sqlite_load_stream_chunk_hashes(*f.backend, "bench");
    if (!hashes) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(hashes);
  }
}
BENCHMARK(BM_StreamChunkHashLoad)->Unit(benchmark::kMillisecond);

// RFC 6962 MTH of leaves [begin, end).
Hash32 subtree(const std::vector<Hash32>& leaves, std::size_t begin, std::size_t end) {
  if (end - begin == 1) return leaves[begin];
  std::size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  const Hash32 l = subtree(leaves, begin, begin + k);
  const Hash32 r = subtree(leaves, begin + k, end);
  Bytes in{0x01};
  in.insert(in.end(), l.begin(), l.end());
  in.insert(in.end(), r.begin(), r.end());
  return morva::crypto::sha256(in);
}

// The audit path of leaf `m` in [begin, end), bottom up.
void path(const std::vector<Hash32>& leaves, std::size_t m, std::size_t begin, std::size_t end,
          std::vector<Hash32>& out) {
  if (end - begin == 1) return;
  std::size_t k = 1;
  while (k * 2 < end - begin) k *= 2;
  if (m < begin + k) {
    path(leaves, m, begin, begin + k, out);
    out.push_back(subtree(leaves, begin + k, end));
  } else {
    path(leaves, m, begin + k, end, out);
    out.push_back(subtree(leaves, begin, begin + k));
  }
}

void BM_RawSha256MerklePath(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<Hash32> leaves;
    leaves.reserve(STREAM_SIZE);
    for (const Hash32& h : f.hashes) {
      Bytes in{0x00};
      in.insert(in.end(), h.begin(), h.end());
      leaves.push_back(morva::crypto::sha256(in));
    }
    std::vector<Hash32> siblings;
    path(leaves, PROVED_LEAF, 0, leaves.size(), siblings);
    benchmark::DoNotOptimize(siblings);
  }
}
BENCHMARK(BM_RawSha256MerklePath)->Unit(benchmark::kMillisecond);

}  // namespace
