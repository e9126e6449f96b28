#include "edge/ffi/edge_methods.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> rooting_methods() { return {}; }

}  // namespace morva::edge::ffi
