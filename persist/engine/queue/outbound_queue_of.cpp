// Picks the queue store of whichever backend the engine opened.
#include "persist/engine/queue/outbound_queue_of.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace morva::persist::engine {

// Any alternative but SQLite takes the else branch, so a backend type added to BackendDispatch
// lands in the Postgres call.
std::shared_ptr<store::OutboundQueue> outbound_queue_of(const BackendDispatch& backend,
                                                        store::QueueClock clock) {
  // Capturing the clock by reference is sound because visit runs the lambda before this function
  // returns, and one branch alone moves from it.
  return std::visit(
      [&clock](const auto& held) -> std::shared_ptr<store::OutboundQueue> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::shared_ptr<store::SqliteBackend>>) {
          return store::sqlite_outbound_queue(held, std::move(clock));
        } else {
          return store::postgres_outbound_queue(held, std::move(clock));
        }
      },
      backend);
}

}  // namespace morva::persist::engine
