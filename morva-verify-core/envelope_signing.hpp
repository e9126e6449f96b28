// The bytes an envelope's signatures cover: the envelope without its top-level "signature" and
// "signature_pqc" members, in the persist canonical form (json::write_canonical_json).
//
// Invariants: pure, cannot fail; the input is not changed; members of those names inside nested
// objects stay; a value that is not an object is written whole.
// Not here: the typed edge envelope (edge_envelope.hpp), the RFC 8785 form.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"

namespace morva::verify {

[[nodiscard]] Bytes canonicalize_envelope_for_signing(const json::Value& envelope);

}  // namespace morva::verify
