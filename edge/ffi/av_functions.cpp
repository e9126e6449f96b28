#include "edge/ffi/edge_surface.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> av_function_defs() { return {}; }

}  // namespace morva::edge::ffi
