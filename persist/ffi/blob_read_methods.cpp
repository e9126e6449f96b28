// The `Engine` methods over blob reads, holders, scope blobs and the cache budget.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> blob_read_methods() { return {}; }

}  // namespace morva::persist::ffi
