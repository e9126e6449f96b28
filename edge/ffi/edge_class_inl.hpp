// The template part of edge_class.hpp.
#pragma once

#include "base/python/guard.hpp"

namespace morva::edge::ffi {

template <class T>
T wait_on_engine(const PyEdgeValue& edge, std::function<T()> operation) {
  const python::GilRelease released;
  return run_async<T>(*edge.executor, std::move(operation));
}

}  // namespace morva::edge::ffi
