// The edge's names for the envelope, which lives in the trust layer
// (morva-verify-core/edge_envelope.hpp) so that the engine's signer capsule reads the same type.
#pragma once

#include "edge/wire/edge_enums.hpp"
#include "edge/wire/scope.hpp"
#include "morva-verify-core/edge_envelope.hpp"

namespace morva::edge::wire {

using ::morva::verify::Digest32;
using ::morva::verify::EdgeEnvelope;
using ::morva::verify::envelope_signing_bytes;
using ::morva::verify::Nonce;
using ::morva::verify::SignedEnvelopeReading;
using ::morva::verify::TestimonialWitness;

}  // namespace morva::edge::wire
