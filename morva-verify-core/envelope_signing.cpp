// The two signature members are dropped from a copy; the input is left as it is.
#include "morva-verify-core/envelope_signing.hpp"

#include "base/byte_strings.hpp"

#include <string>

namespace morva::verify {

Bytes canonicalize_envelope_for_signing(const json::Value& envelope) {
  std::string text;
  text.reserve(256);
  if (envelope.is_object()) {
    json::Object members = envelope.as_object();
    members.erase("signature");
    members.erase("signature_pqc");
    json::write_canonical_json(text, json::Value(std::move(members)));
  } else {
    json::write_canonical_json(text, envelope);
  }
  return to_bytes(text);
}

}  // namespace morva::verify
