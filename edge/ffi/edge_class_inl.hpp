// The template part of edge_class.hpp.
#pragma once

#include <Python.h>

namespace morva::edge::ffi {

template <class T>
T wait_on_engine(const PyEdgeValue& edge, std::function<T()> operation) {
  PyThreadState* saved = PyEval_SaveThread();
  struct Restore {
    PyThreadState* state;
    ~Restore() { PyEval_RestoreThread(state); }
  } restore{saved};
  return run_async<T>(*edge.executor, std::move(operation));
}

}  // namespace morva::edge::ffi
