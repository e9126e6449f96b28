/*
 * Gives each execution context one list of threads, held by a service the context makes on first
 * use and whose shutdown closes the list for good, then stops every thread on it.
 */
#include "edge/transport/stopped_at_shutdown.hpp"

#include <algorithm>

namespace morva::edge {

// The context's own: it stops the threads at its shutdown, before it destroys its services.
class AtShutdown::Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<AtShutdown> listed = std::make_shared<AtShutdown>();

 private:
  void shutdown() override { listed->shut(); }
};

std::shared_ptr<AtShutdown> AtShutdown::of(asio::execution_context& context) {
  return asio::use_service<Service>(context).listed;
}

bool AtShutdown::tie(std::shared_ptr<StoppedAtShutdown> thread) {
  std::scoped_lock held(lock_);
  if (shut_) return false;
  // Tying the same thread twice lists it once, so shutdown stops it once.
  if (std::ranges::find(threads_, thread) == threads_.end()) threads_.push_back(std::move(thread));
  return true;
}

void AtShutdown::leave(const StoppedAtShutdown& thread) {
  std::scoped_lock held(lock_);
  std::erase_if(threads_, [&](const std::shared_ptr<StoppedAtShutdown>& t) { return t.get() == &thread; });
}

void AtShutdown::shut() {
  std::vector<std::shared_ptr<StoppedAtShutdown>> stopping;
  {
    std::scoped_lock held(lock_);
    // Set under the same lock as the swap: a tie racing with shutdown either lands in the swapped
    // list and is stopped below, or sees the flag and gets false.
    shut_ = true;
    stopping.swap(threads_);
  }
  for (const auto& thread : stopping) thread->stop();
}

}  // namespace morva::edge
