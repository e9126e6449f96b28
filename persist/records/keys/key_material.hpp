// The public-key material a directory write takes from its caller: the Ed25519 key of a key
// record and the encryption keys of an identity occurrence, each checked for its exact length.
//
// Invariants: strict standard base64 only; a refusal is InvalidArgument naming the member (and
// the key id, for a key record).
// Not here: signature checks (persist/records/signing).
#pragma once

#include "persist/records/federation_error.hpp"
#include "persist/records/keys/key_record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace morva::persist::records {

// The 32-byte Ed25519 key of `record.pubkey_ed25519_base64` (strict standard base64, a curve point
// as RFC 8032 decodes one, not of small order), or InvalidArgument naming the record's key id.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, federation::Error> decode_ed25519_pubkey(
    const KeyRecord& record);

// One member of an identity occurrence's `encryption_pubkeys`: strict base64 of exactly
// `required_len` bytes (x25519_base64: 32, ml_kem_768_base64: 1184), else InvalidArgument.
[[nodiscard]] std::expected<void, federation::Error> validate_encryption_pubkeys(std::string_view member,
                                                                                 std::string_view base64_text,
                                                                                 std::size_t required_len);

}  // namespace morva::persist::records
