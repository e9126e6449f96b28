// The `Engine` methods over repository statistics, corpus shape, key, attestation and revocation listings,
// divergence.
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

std::vector<PyMethodDef> analytics_listing_methods() { return {}; }

}  // namespace morva::persist::ffi
