#include "edge/ffi/edge_surface.hpp"

namespace morva::edge::ffi {

// Not built yet: the module leaves the class out.
TypeResult lora_channel_handle_type() { return nullptr; }

}  // namespace morva::edge::ffi
