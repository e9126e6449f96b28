// The handle objects the opaque messaging methods return: `DurableHandle` (one durable send's
// queue row) and `SubscriptionHandle` (one opaque-event subscription with its drainer thread).
// Lock held for all.
#pragma once

#include "base/python/failure.hpp"
#include "edge/edge.hpp"
#include "edge/ffi/run_async.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace morva::edge::ffi {

// What a durable send's handle observes; fixed once built.
struct DurableHandleValue {
  std::string queue_id;
  std::string body_sha256_hex;  // 64 lowercase hex characters
  SharedExecutor executor;      // each status poll runs on the engine's runtime
  std::shared_ptr<EdgeOutboundQueue> queue;
  std::shared_ptr<const std::atomic<bool>> edge_closed;  // the sending edge's: a closed edge waits on nothing
};

[[nodiscard]] python::Outcome new_durable_handle(DurableHandleValue value);

// How many opaque events one subscription holds for its callback before the oldest are pushed
// out (the registry's overflow rule).
inline constexpr std::size_t OPAQUE_SUBSCRIPTION_CAPACITY = 1024;

// Subscribes `callback` (callable, checked by the caller) to `kind` on `edge`, starts its drainer
// thread and returns the new `SubscriptionHandle`. RuntimeError "spawn opaque drainer thread: {}"
// when the thread cannot start.
[[nodiscard]] python::Outcome start_opaque_subscription(const std::shared_ptr<Edge>& edge, std::uint32_t kind,
                                                        PyObject* callback);

}  // namespace morva::edge::ffi
