// The `Engine` methods over blob writes, chunked uploads, streams and delivery receipts.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> blob_stream_methods() { return {}; }

}  // namespace morva::persist::ffi
