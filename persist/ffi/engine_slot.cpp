// The engine slot's operations that exist without an engine construction: the reset.
#include "persist/ffi/engine_slot.hpp"

namespace morva::persist::ffi {

std::shared_ptr<EngineCell> EngineSlot::close_and_take() {
  const std::lock_guard lock(mutex_);
  if (cell_) cell_->closed->store(true);
  return std::move(cell_);
}

EngineSlot& engine_singleton() {
  static EngineSlot slot;
  return slot;
}

}  // namespace morva::persist::ffi
