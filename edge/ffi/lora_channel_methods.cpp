#include "edge/ffi/edge_methods.hpp"

namespace morva::edge::ffi {

std::vector<PyMethodDef> lora_channel_methods() { return {}; }

}  // namespace morva::edge::ffi
