// The edge's names for the primitives of its binary signed byte strings, which live in the trust
// layer (morva-verify-core/signing_bytes.hpp) so that the engine's signer capsule knows the tags.
#pragma once

#include "morva-verify-core/signing_bytes.hpp"

namespace morva::edge::wire {

using ::morva::verify::ANNOUNCE_ATTESTATION_TAG;
using ::morva::verify::ANNOUNCEMENT_ACCORD_TAG;
using ::morva::verify::DELIVERY_ATTESTATION_TAG;
using ::morva::verify::DELIVERY_REFUSAL_TAG;
using ::morva::verify::SignedBytesWriter;

}  // namespace morva::edge::wire
