// The row-hash rule over a built value form.
#include "persist/records/attestations/row_hash.hpp"

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::persist::records {

// Only an object can hold the member, so any other value is hashed whole. An object that never had
// it hashes the same as one that lost it here.
std::string row_hash_of_value(json::Value value) {
  if (value.is_object()) value.as_object().erase("persist_row_hash");
  std::string canonical;
  canonical.reserve(256);
  json::write_canonical_json(canonical, value);
  const auto digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  return hex_encode(digest);
}

}  // namespace morva::persist::records
