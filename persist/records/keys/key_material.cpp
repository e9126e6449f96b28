// Length-checked decoding of the public keys a directory write carries.
#include "persist/records/keys/key_material.hpp"

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>
#include <string>

namespace morva::persist::records {

// Checks run from cheap to specific: base64, then length, then the curve point. The first failure
// returns, and each message carries the record's key_id so that a caller writing several keys can
// tell which was refused.
std::expected<std::array<std::uint8_t, 32>, federation::Error> decode_ed25519_pubkey(
    const KeyRecord& record) {
  auto bytes = base64_decode(record.pubkey_ed25519_base64);
  if (!bytes)
    return std::unexpected(federation::InvalidArgument{"pubkey_ed25519_base64 is not valid base64 (key_id " +
                                                       record.key_id + "): " + bytes.error().message()});
  // Tested before the point check so that a key of another kind gets a message about its length.
  // It also guarantees that the copy below fits the array exactly.
  if (bytes->size() != 32)
    return std::unexpected(federation::InvalidArgument{
        "pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got " + std::to_string(bytes->size()) +
        " bytes (key_id " + record.key_id +
        ") — a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to federation_keys"});
  // Thirty-two bytes of the right length need not encode a usable point, so length alone does not
  // admit a key.
  if (auto point = crypto::check_ed25519_public_key(*bytes); !point)
    return std::unexpected(
        federation::InvalidArgument{"pubkey_ed25519_base64 is not an Ed25519 public key (key_id " +
                                    record.key_id + "): " + point.error().message()});
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Gives a verdict only; the decoded bytes are dropped. The function knows no key id, so member is
// used purely to word the refusal.
std::expected<void, federation::Error> validate_encryption_pubkeys(std::string_view member,
                                                                   std::string_view base64_text,
                                                                   std::size_t required_len) {
  auto bytes = base64_decode(base64_text);
  if (!bytes)
    return std::unexpected(federation::InvalidArgument{"encryption_pubkeys." + std::string(member) +
                                                       " not valid base64: " + bytes.error().message()});
  // The length must match exactly: 31 or 33 bytes are both refused where 32 are required.
  if (bytes->size() != required_len)
    return std::unexpected(federation::InvalidArgument{"encryption_pubkeys." + std::string(member) +
                                                       " must be " + std::to_string(required_len) +
                                                       " raw bytes, got " + std::to_string(bytes->size())});
  return {};
}

}  // namespace morva::persist::records
