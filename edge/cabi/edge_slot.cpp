// The slot itself: a weak reference under a shared mutex, so the interface's calls, which only
// read it, never wait on each other. A call made with no running edge fails as NotInitialized.
#include "edge/cabi/edge_slot.hpp"

#include "edge/cabi/cabi_wire.hpp"

#include <mutex>
#include <shared_mutex>

namespace morva::edge::cabi {
namespace {

struct Slot {
  std::shared_mutex mutex;
  std::weak_ptr<Edge> edge;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void install_edge_slot(const std::shared_ptr<Edge>& edge) {
  std::weak_ptr<Edge> previous;
  {
    std::unique_lock lock(slot().mutex);
    previous = std::exchange(slot().edge, edge);
  }
}

std::shared_ptr<Edge> edge_from_slot() {
  std::shared_ptr<Edge> edge;
  {
    std::shared_lock lock(slot().mutex);
    edge = slot().edge.lock();
  }
  if (!edge) throw CallError{FfiError::NotInitialized};
  return edge;
}

}  // namespace morva::edge::cabi
