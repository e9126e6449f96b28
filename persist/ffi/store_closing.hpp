// The store of a closed engine, closed for every holder of its backend (store_refusal.hpp): an
// edge or a capsule that outlives the close gets the engine-closed text from every operation,
// once the holders that listen for the close have been told.
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/store/queue/outbound_rows_added.hpp"
#include "persist/store/store_refusal.hpp"

#include <string>

namespace morva::persist::ffi {

// Tells the store's holders (an edge's dispatcher gives back its claims) while it still works.
inline void announce_store_closing(const engine::BackendDispatch& backend) {
  engine::visit_backend(backend, [](const auto& held) { store::notify_store_closing(&held); });
}

inline void refuse_store_work(const engine::BackendDispatch& backend) {
  announce_store_closing(backend);
  engine::visit_backend(
      backend, [](const auto& held) { store::refuse_new_work(held, std::string(ENGINE_CLOSED_MESSAGE)); });
}

}  // namespace morva::persist::ffi
