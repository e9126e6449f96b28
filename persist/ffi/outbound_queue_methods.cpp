// The `Engine` methods over the durable outbound queue.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> outbound_queue_methods() { return {}; }

}  // namespace morva::persist::ffi
