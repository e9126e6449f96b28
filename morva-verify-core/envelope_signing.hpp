// The bytes an envelope's signatures cover: the envelope without its top-level "signature" and
// "signature_pqc" members, in the persist canonical form (json::write_canonical_json).
//
// Invariants: pure, cannot fail; the value is taken (a caller that keeps it passes a copy), so the
// signatures and the body are not copied again; members of those names inside nested objects
// stay; a value that is not an object is written whole.
// Not here: the typed edge envelope (edge_envelope.hpp), the RFC 8785 form.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace morva::verify {

[[nodiscard]] Bytes canonicalize_envelope_for_signing(json::Value envelope);

// The one text of an envelope's `sent_at` that its signatures can cover: the instant as the
// envelope writes it (UTC, "Z", a fraction only when it is not zero, in the fewest of 3, 6 or 9
// digits). A receiver rebuilds the signed bytes from the instant it read, so a signature over any
// other text of that instant never verifies: such a text is refused, the reason naming the form
// to write ("sent_at \"...\" is not written in its signed form \"...\""). The host's signing
// call, the canonical-form check and the verifier's reading all ask here.
[[nodiscard]] std::expected<Timestamp, std::string> read_signed_sent_at(std::string_view text);

}  // namespace morva::verify
