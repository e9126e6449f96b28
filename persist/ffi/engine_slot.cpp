// The engine slot's operations and the cell's teardown.
#include "persist/ffi/engine_slot.hpp"

#include "base/fork_pause.hpp"
#include "base/process_exit.hpp"
#include "base/python/guard.hpp"
#include "base/python/ref.hpp"
#include "persist/ffi/store_closing.hpp"

namespace morva::persist::ffi {

SubscriptionRegistry::~SubscriptionRegistry() {
  for (auto& [id, entry] : entries) python::release_later(entry.callback);
}

EngineCell::~EngineCell() { stop_background(); }

void EngineCell::stop_background() {
  if (eviction) eviction->close();
  const std::lock_guard lock(disk_mutex);
  if (disk_loop) disk_loop->stop();
  disk_loop.reset();
}

std::shared_ptr<EngineCell>& EngineSlot::cell(const std::unique_lock<std::mutex>& /*lock*/) { return cell_; }

std::shared_ptr<EngineCell> EngineSlot::close_and_take() {
  const std::lock_guard lock(mutex_);
  if (cell_) cell_->closed->store(true);
  return std::move(cell_);
}

std::shared_ptr<EngineCell> EngineSlot::take_if(const std::shared_ptr<std::atomic<bool>>& closed) {
  const std::lock_guard lock(mutex_);
  if (!cell_ || cell_->closed != closed) return nullptr;
  return std::move(cell_);
}

std::shared_ptr<EngineCell> EngineSlot::current() {
  const std::lock_guard lock(mutex_);
  return cell_;
}

void EngineSlot::keep_usable_in_child() {
  fork_pause::keep_usable_in_child(mutex_, fork_pause::ProcessMutex::HELD_FOR_AN_OPERATION);
}

void EngineCell::shut_down() {
  stop_background();
  announce_store_closing(handles.backend);
  // The files go now, not when the last handle is collected: the connection (once the statement
  // running on it is done) is swapped for a private empty in-memory database.
  if (const auto* sqlite = std::get_if<std::shared_ptr<store::SqliteBackend>>(&handles.backend);
      sqlite && *sqlite) {
    if (auto placeholder = store::SqliteDb::open(":memory:")) {
      // Refused before it is put in: a call that takes the connection next is told the engine
      // closed, never what the empty database lacks.
      store::refusal::refuse(placeholder->handle(), std::string(ENGINE_CLOSED_MESSAGE));
      (*sqlite)->replace_connection(std::move(*placeholder));
    }
  }
  // Whoever still holds the store (an edge, a capsule) gets the engine-closed error from then on.
  refuse_store_work(handles.backend);
}

void release_taken(std::shared_ptr<EngineCell> cell) {
  if (!cell) return;
  if (process::is_other_process(cell->pid)) {
    new std::shared_ptr<EngineCell>(std::move(cell));  // NOLINT: deliberately never freed
    return;
  }
  // A fork waits (a bounded time) for the engine's stop, its threads' ends and its state's freeing.
  const fork_pause::Active stopping;
  const std::shared_ptr<EngineCell> stopped = std::move(cell);
  stopped->shut_down();
}

EngineSlot& engine_singleton() {
  // Never destroyed with the static objects: the engine stops in an exit hook, while the logger
  // it logs to still exists, and a forked child (whose hooks list none) never tears it down.
  static EngineSlot* slot = [] {
    auto* made = new EngineSlot;  // NOLINT: deliberately never freed
    // Held across a whole construction (its migrations, its waits on the interpreter lock), which
    // a fork cannot wait for: a forked child's slot lock is its own.
    made->keep_usable_in_child();
    process::add_exit_hook([made] { release_taken(made->close_and_take()); });
    return made;
  }();
  return *slot;
}

std::expected<std::shared_ptr<EngineCell>, python::Failure> engine_cell_or_error() {
  std::shared_ptr<EngineCell> cell;
  {
    const python::GilRelease released;
    cell = engine_singleton().current();
  }
  if (!cell) return python::fail(python::PyErrorValue::runtime_error("engine cell missing"));
  return cell;
}

}  // namespace morva::persist::ffi
