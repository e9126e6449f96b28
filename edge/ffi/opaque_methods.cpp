#include "edge/ffi/edge_methods.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> opaque_methods() { return {}; }

}  // namespace morva::edge::ffi
