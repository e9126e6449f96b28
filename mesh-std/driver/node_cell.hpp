// The node core as the host shares it: one lock around the `Node`, taken for exactly one core
// call or table update and never across a wait; and the per-interface tables the driver, the
// traffic counter and the RPC server share, each behind its own lock.
// Lock order: node, then interface handle table, then interface online table, then one traffic
// record.
#pragma once

#include "mesh-core/node/node.hpp"
#include "mesh-std/driver/interface.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace morva::mesh {

struct NodeCell {
  std::mutex mutex;  // guards `node`
  std::unique_ptr<Node> node;
};

// Interface id → its traffic record.
struct InterfaceHandleTable {
  std::mutex mutex;
  std::map<InterfaceId, std::shared_ptr<InterfaceTraffic>> entries;
};

// Interface id → online (true while registered).
struct InterfaceOnlineTable {
  std::mutex mutex;
  std::map<InterfaceId, bool> entries;
};

}  // namespace morva::mesh
