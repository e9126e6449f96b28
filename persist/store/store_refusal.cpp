// The refusal table, keyed by the address statements run on (the Postgres backend, the SQLite
// connection). An atomic count lets every statement skip the lock while no store is refused, which
// is nearly always; the table outlives static destruction, as connections may close during exit.
#include "persist/store/store_refusal.hpp"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <unordered_map>

namespace morva::persist::store::refusal {

namespace {

struct Table {
  std::atomic<std::size_t> size{0};  // read without the lock: no refusal, no lookup
  std::mutex mutex;                  // guards reasons
  std::unordered_map<const void*, std::string> reasons;
};

// Never destroyed: connections may still close while the process exits.
Table& table() {
  static auto* t = new Table;  // NOLINT(cppcoreguidelines-owning-memory)
  return *t;
}

// Held by the forking thread across a fork: a forked child's statements look here too.
[[maybe_unused]] const int table_across_fork = pthread_atfork(
    [] { table().mutex.lock(); }, [] { table().mutex.unlock(); }, [] { table().mutex.unlock(); });

}  // namespace

void refuse(const void* key, std::string reason) {
  Table& t = table();
  const std::lock_guard lock(t.mutex);
  t.reasons.insert_or_assign(key, std::move(reason));
  t.size.store(t.reasons.size(), std::memory_order_release);
}

std::optional<std::string> reason_of(const void* key) {
  Table& t = table();
  if (t.size.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::lock_guard lock(t.mutex);
  auto it = t.reasons.find(key);
  if (it == t.reasons.end()) return std::nullopt;
  return it->second;
}

void forget(const void* key) {
  Table& t = table();
  if (t.size.load(std::memory_order_acquire) == 0) return;
  const std::lock_guard lock(t.mutex);
  t.reasons.erase(key);
  t.size.store(t.reasons.size(), std::memory_order_release);
}

}  // namespace morva::persist::store::refusal
