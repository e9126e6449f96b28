// The process-wide engine slot (ENGINE_SINGLETON): a mutex around the one `EngineCell` of the
// process, or nothing. Lock order: no thread waits for the slot's lock while it holds the
// interpreter lock, because the constructor holds the slot's lock across bridges that retake the
// interpreter lock. Every taker of the slot's lock therefore releases the interpreter lock first.
//
// The cell's contents (runtime, backend, signers, registries, background tasks) arrive with the
// engine construction; this file holds only what the slot's own operations need.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace morva::persist::ffi {

// The one engine of the process. Shared by the slot and every handle onto it.
struct EngineCell {
  // Set by `close` and `reset_engine`, never cleared; shared with every handle.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

class EngineSlot {
 public:
  // Marks the pinned cell closed and empties the slot under the slot's lock; the caller drops the
  // returned reference after the lock is released (tearing the engine down if it was the last).
  // Call without the interpreter lock.
  [[nodiscard]] std::shared_ptr<EngineCell> close_and_take();

 private:
  std::mutex mutex_;
  std::shared_ptr<EngineCell> cell_;  // guarded by mutex_
};

[[nodiscard]] EngineSlot& engine_singleton();

}  // namespace morva::persist::ffi
