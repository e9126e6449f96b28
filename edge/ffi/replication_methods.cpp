#include "edge/ffi/edge_methods.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> replication_methods() { return {}; }

}  // namespace morva::edge::ffi
