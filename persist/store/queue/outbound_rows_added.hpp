// The rows added to one open backend's outbound queue, told to whoever in this process drains it
// (an edge's dispatcher): a row that another caller of the same backend writes (the engine's
// Python method, a capsule, the C interface) then leaves without waiting for the drainer's poll.
// A row written by another process is not told here; the drainer's poll finds it.
//
// Invariants: a backend is named by its address, which no other backend takes while a listener
// of it lives (the listener's queue keeps the backend alive); a backend nobody listens to costs
// nothing. Thread safety: any thread. A listener runs on the writing thread once the row is in,
// with no backend lock held, and must not block.
#pragma once

#include <functional>
#include <memory>

namespace morva::persist::store {

// `listener` hears of every row added to `backend`'s outbound queue from now on, until the
// returned handle is dropped.
[[nodiscard]] std::shared_ptr<void> listen_outbound_rows_added(const void* backend,
                                                               std::function<void()> listener);
// Tells every listener of `backend`.
void notify_outbound_rows_added(const void* backend);

}  // namespace morva::persist::store
