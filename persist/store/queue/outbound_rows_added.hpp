// What one open backend's outbound queue tells whoever in this process drains it (an edge's
// dispatcher): a row added, which another caller of the same backend may write (the engine's
// Python method, a capsule, the C interface), so the drainer leaves without waiting for its poll;
// and the store's close for good, before it refuses its first statement, so the drainer gives
// back what it claimed. A row written by another process is not told here; the drainer's poll
// finds it.
//
// Invariants: a backend is named by its address, which no other backend takes while a listener
// of it lives (the listener's queue keeps the backend alive); a backend nobody listens to costs
// nothing; a close is told once, the listeners of it then forgotten. Thread safety: any thread. A
// listener runs on the telling thread with no backend lock held; one of rows added must not block.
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

// `listener` hears once that `backend` is about to be closed for good, unless the returned handle
// was dropped first.
[[nodiscard]] std::shared_ptr<void> listen_store_closing(const void* backend, std::function<void()> listener);
// Tells every listener of `backend`, each once.
void notify_store_closing(const void* backend);

}  // namespace morva::persist::store
