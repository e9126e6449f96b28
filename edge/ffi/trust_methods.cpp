#include "edge/ffi/edge_methods.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> trust_methods() { return {}; }

}  // namespace morva::edge::ffi
