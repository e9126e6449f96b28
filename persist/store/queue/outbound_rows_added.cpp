#include "persist/store/queue/outbound_rows_added.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace morva::persist::store {

namespace {

struct Listeners {
  std::mutex mutex;  // guards next and by_backend
  std::uint64_t next = 0;
  std::map<const void*, std::map<std::uint64_t, std::function<void()>>> by_backend;
};

Listeners& listeners() {
  static Listeners* all = new Listeners();  // never destroyed: handles may be dropped at exit
  return *all;
}

}  // namespace

std::shared_ptr<void> listen_outbound_rows_added(const void* backend, std::function<void()> listener) {
  Listeners& all = listeners();
  std::uint64_t id = 0;
  {
    std::scoped_lock lock(all.mutex);
    id = all.next++;
    all.by_backend[backend].emplace(id, std::move(listener));
  }
  // The handle owns a token (a null pointer would read as "no handle") whose end unregisters.
  struct Listening {
    const void* backend;
    std::uint64_t id;
    Listening(const void* of, std::uint64_t number) : backend(of), id(number) {}
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() {
      Listeners& all = listeners();
      std::scoped_lock lock(all.mutex);
      auto it = all.by_backend.find(backend);
      if (it == all.by_backend.end()) return;
      it->second.erase(id);
      if (it->second.empty()) all.by_backend.erase(it);
    }
  };
  return std::make_shared<Listening>(backend, id);
}

void notify_outbound_rows_added(const void* backend) {
  Listeners& all = listeners();
  std::vector<std::function<void()>> told;
  {
    std::scoped_lock lock(all.mutex);
    auto it = all.by_backend.find(backend);
    if (it == all.by_backend.end()) return;
    for (const auto& [id, listener] : it->second) told.push_back(listener);
  }
  for (const auto& listener : told) listener();
}

}  // namespace morva::persist::store
