// LruCache inserts and reads of 100,000 entries beside a plain std::unordered_map doing the same
// inserts and finds with the same key hash: the difference is the use stamps, the byte total,
// the age check and the shared entry.
#include "persist/cache/lru.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using morva::persist::cache::LruCache;
using morva::persist::cache::LruKey;
using morva::persist::cache::LruKeyHash;
using morva::persist::cache::MonotonicTime;

constexpr std::size_t N = 100'000;

const std::vector<LruKey>& keys() {
  static const std::vector<LruKey> all = [] {
    std::vector<LruKey> out(N);
    for (std::size_t i = 0; i < N; ++i) {
      std::uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ull;
      for (std::size_t b = 0; b < 32; ++b) out[i][b] = static_cast<std::uint8_t>(x >> (8 * (b % 8)) ^ b);
    }
    return out;
  }();
  return all;
}

const std::shared_ptr<const std::string>& value() {
  static const auto v = std::make_shared<const std::string>("result");
  return v;
}

void BM_LruInsert(benchmark::State& state) {
  const MonotonicTime now{};
  for (auto _ : state) {
    LruCache<std::string> cache(N, N * 64);
    for (const auto& k : keys()) cache.insert(k, {64, value(), now});
    benchmark::DoNotOptimize(cache.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

void BM_MapInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<LruKey, std::shared_ptr<const std::string>, LruKeyHash> map;
    for (const auto& k : keys()) map.insert_or_assign(k, value());
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

void BM_LruRead(benchmark::State& state) {
  const MonotonicTime now{};
  LruCache<std::string> cache(N, N * 64);
  for (const auto& k : keys()) cache.insert(k, {64, value(), now});
  for (auto _ : state) {
    for (const auto& k : keys()) benchmark::DoNotOptimize(cache.get(k, std::chrono::seconds(30), now).value);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

void BM_MapRead(benchmark::State& state) {
  std::unordered_map<LruKey, std::shared_ptr<const std::string>, LruKeyHash> map;
  for (const auto& k : keys()) map.insert_or_assign(k, value());
  for (auto _ : state) {
    for (const auto& k : keys()) {
      auto at = map.find(k);
      std::shared_ptr<const std::string> copy = at == map.end() ? nullptr : at->second;
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

}  // namespace

BENCHMARK(BM_LruInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LruRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapRead)->Unit(benchmark::kMillisecond);
