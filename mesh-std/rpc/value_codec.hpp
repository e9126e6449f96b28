// What the value tree's two codecs share with it: putting a decoded Dict or Set in order, and the
// budget one decode may still spend. Only the rpc sources include it.
#pragma once

#include "mesh-std/rpc/value.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace morva::mesh::rpc_detail {

// Sorts members by key, keeping the last of equal keys: one sort for a whole batch, where
// inserting one member at a time into the sorted vector would take quadratic time.
void normalise_members(std::vector<std::pair<RpcValue, RpcValue>>& members);

// Sorts set elements and drops repeats.
void normalise_elements(std::vector<RpcValue>& items);

// What one decode may still build, in the units of RPC_NODE_COST.
class Budget {
 public:
  explicit Budget(std::size_t left) : left_(left) {}
  [[nodiscard]] bool fits(std::size_t cost) const { return cost <= left_; }
  // Takes `cost` when that much is left; otherwise takes nothing and says so.
  [[nodiscard]] bool take(std::size_t cost) {
    if (cost > left_) return false;
    left_ -= cost;
    return true;
  }

 private:
  std::size_t left_;
};

}  // namespace morva::mesh::rpc_detail
