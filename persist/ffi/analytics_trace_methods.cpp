// The `Engine` methods over trace, task and LLM-call reads.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> analytics_trace_methods() { return {}; }

}  // namespace morva::persist::ffi
