// The durable outbound queue of the engine's open backend: the same queue store the outbound-queue
// capsule drives, so the Python methods and the edge's dispatcher move rows by one set of rules.
//
// Invariants: the queue keeps the backend alive and reads the engine's clock once per operation;
// making one is cheap (no statement runs), so callers make one per call.
// Not here: the queue's rules and statements (persist/store/queue).
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <memory>

namespace morva::persist::engine {

[[nodiscard]] std::shared_ptr<store::OutboundQueue> outbound_queue_of(
    const BackendDispatch& backend, store::QueueClock clock = Timestamp::now);

}  // namespace morva::persist::engine
