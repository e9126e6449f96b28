#include "edge/ffi/edge_methods.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> sas_methods() { return {}; }

}  // namespace morva::edge::ffi
