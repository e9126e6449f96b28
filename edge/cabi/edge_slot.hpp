// The process's one running edge as the C interface reaches it: a weak reference that the
// edge's start-up replaces and nothing clears. It never keeps the edge alive.
#pragma once

#include "edge/edge.hpp"

#include <memory>

namespace morva::edge::cabi {

void install_edge_slot(const std::shared_ptr<Edge>& edge);
// The running edge held strongly, or CallError NotInitialized.
[[nodiscard]] std::shared_ptr<Edge> edge_from_slot();

}  // namespace morva::edge::cabi
