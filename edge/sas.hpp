// The peer short authentication string: words (BIP-39 English list) or decimal digits that two
// operators compare out of band, derived alike on both edges from the pair of Ed25519 keys.
#pragma once

#include "edge/edge_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge {

using SasDigest = std::array<std::uint8_t, 32>;
using SasKey = std::array<std::uint8_t, 32>;

// 24 ASCII characters and a zero byte, mixed into every digest.
inline constexpr std::string_view PEER_SAS_TAG{"morva-edge/peer-sas/v1.0\0", 25};
static_assert(PEER_SAS_TAG.size() == 25);

// SHA-256 of the 64 key bytes sorted one by one, then the tag: symmetric in a and b.
[[nodiscard]] SasDigest derive_peer_sas(const SasKey& a, const SasKey& b);
// Word i is bits 11i..11i+10 of the digest; "peer_sas words must be in 1..=23, got {}"
// (`Config`).
[[nodiscard]] std::expected<std::vector<std::string>, EdgeError> peer_sas(const SasKey& a, const SasKey& b,
                                                                          std::size_t count);
// The digest's first 8 bytes big-endian modulo 10^count, zero-padded;
// "peer_sas_digits digits must be in 1..=19, got {}" (`Config`).
[[nodiscard]] std::expected<std::string, EdgeError> peer_sas_digits(const SasKey& a, const SasKey& b,
                                                                    std::size_t count);

}  // namespace morva::edge
