// New subscription objects on an edge's channels; each starts at the channel's current end (no
// history is replayed). Defined beside their classes. Lock held.
#pragma once

#include "base/python/failure.hpp"
#include "edge/events.hpp"
#include "edge/ffi/edge_class.hpp"

#include <optional>

namespace morva::edge::ffi {

// A `VerifiedFeedSubscription`: ends once the edge's state is released.
[[nodiscard]] python::Outcome new_feed_subscription(const PyEdgeValue& edge);

// A `NetworkEventSubscription` on one category's channel, or on the all-events channel for none:
// ends once the event bus is released with the edge.
[[nodiscard]] python::Outcome new_network_event_subscription(const PyEdgeValue& edge,
                                                             std::optional<EdgeEvents::Category> category);

}  // namespace morva::edge::ffi
