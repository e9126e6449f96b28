/*
 * Keeps two process-wide tables of callbacks, one for rows added and one for store closing, each
 * keyed by backend address and guarded by its own mutex. listen files a callback under a fresh id
 * and returns a handle whose last release removes it. tell copies a backend's callbacks under the
 * lock and runs them after releasing it.
 */
#include "persist/store/queue/outbound_rows_added.hpp"

#include "base/fork_pause.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace morva::persist::store {

namespace {

struct Listeners {
  fork_pause::ProcessMutex mutex{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};  // guards next and by_backend
  std::uint64_t next = 0;
  std::map<const void*, std::map<std::uint64_t, std::function<void()>>> by_backend;
};

// Never destroyed: handles may be dropped at exit.
Listeners& rows_added() {
  static Listeners* all = new Listeners();
  return *all;
}
Listeners& store_closing() {
  static Listeners* all = new Listeners();
  return *all;
}

std::shared_ptr<void> listen(Listeners& all, const void* backend, std::function<void()> listener) {
  std::uint64_t id = 0;
  {
    std::scoped_lock lock(all.mutex);
    // Ids are shared by all backends of one table, so two listeners of one backend may hold 0 and
    // 2. They only grow, and the inner map's order therefore tells listeners in the order they
    // registered.
    id = all.next++;
    all.by_backend[backend].emplace(id, std::move(listener));
  }
  // The handle owns a token (a null pointer would read as "no handle") whose end unregisters.
  struct Listening {
    Listeners& all;
    const void* backend;
    std::uint64_t id;
    Listening(Listeners& of, const void* on, std::uint64_t number) : all(of), backend(on), id(number) {}
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() {
      std::scoped_lock lock(all.mutex);
      auto it = all.by_backend.find(backend);
      // After a close was told the whole entry is gone, so a handle dropped later finds nothing to
      // remove.
      if (it == all.by_backend.end()) return;
      it->second.erase(id);
      // A backend stays in the map only while it has a listener.
      if (it->second.empty()) all.by_backend.erase(it);
    }
  };
  return std::make_shared<Listening>(all, backend, id);
}

enum class Telling : std::uint8_t { keeps, forgets };

void tell(Listeners& all, const void* backend, Telling after) {
  std::vector<std::function<void()>> told;
  {
    std::scoped_lock lock(all.mutex);
    auto it = all.by_backend.find(backend);
    if (it == all.by_backend.end()) return;
    // Copied so that a listener can itself register or drop a handle, both of which take this
    // mutex.
    for (const auto& [id, listener] : it->second) told.push_back(listener);
    // Erased under the same lock as the copy, so of two concurrent closes only one finds the
    // listeners.
    if (after == Telling::forgets) all.by_backend.erase(it);
  }
  for (const auto& listener : told) listener();
}

}  // namespace

std::shared_ptr<void> listen_outbound_rows_added(const void* backend, std::function<void()> listener) {
  return listen(rows_added(), backend, std::move(listener));
}

void notify_outbound_rows_added(const void* backend) { tell(rows_added(), backend, Telling::keeps); }

std::shared_ptr<void> listen_store_closing(const void* backend, std::function<void()> listener) {
  return listen(store_closing(), backend, std::move(listener));
}

void notify_store_closing(const void* backend) { tell(store_closing(), backend, Telling::forgets); }

}  // namespace morva::persist::store
