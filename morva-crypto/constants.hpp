// Protocol constants of the key exchange, the key grants and the hybrid signatures. Every peer
// that interoperates must hold the same values: changing one breaks every exchange, grant or
// signature made with the old value. Lengths are fixed by the protocol and checked below.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morva::crypto {

// Algorithm identifiers carried in handshake messages; fixed by the protocol text.
inline constexpr std::string_view HYBRID_KEX_ALGORITHM = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
inline constexpr std::string_view CLASSICAL_KEX_ALGORITHM = "classical-x25519-hkdf-sha256-v1";

// Scheme names that the persistence engine writes into grant envelopes; fixed by the protocol text.
inline constexpr std::string_view KEY_GRANT_V1_ALGORITHM = "x25519-aes256-gcm-hkdf-sha256";
inline constexpr std::string_view KEY_GRANT_V2_ALGORITHM = "x25519-mlkem768-aes256-gcm-hkdf-sha256";

// HKDF info of the hybrid exchange; chosen here (16 ASCII characters), shared by all morva peers.
inline constexpr std::string_view HYBRID_KEX_INFO = "morva-hybrid-kex";
// HKDF info of the classical exchange; chosen here (26 ASCII characters), shared by all morva peers.
inline constexpr std::string_view CLASSICAL_KEX_INFO = "morva-classical-kex-x25519";
// HKDF info of v1 key grants; chosen here (17 ASCII characters), shared by all morva peers.
inline constexpr std::string_view KEY_GRANT_V1_INFO = "morva-key-grant-1";
// HKDF info of v2 key grants; chosen here (17 ASCII characters), shared by all morva peers.
inline constexpr std::string_view KEY_GRANT_V2_INFO = "morva-key-grant-2";

// The `crypto_kind` that morva's hybrid signers write: the ASCII bytes of "MOR1", fixed by the
// signature-record format.
inline constexpr std::array<std::uint8_t, 4> MORVA_CRYPTO_KIND = {'M', 'O', 'R', '1'};

static_assert(HYBRID_KEX_INFO.size() == 16);
static_assert(CLASSICAL_KEX_INFO.size() == 26);
static_assert(KEY_GRANT_V1_INFO.size() == 17 && KEY_GRANT_V2_INFO.size() == 17);
static_assert(HYBRID_KEX_INFO != CLASSICAL_KEX_INFO && KEY_GRANT_V1_INFO != KEY_GRANT_V2_INFO);

}  // namespace morva::crypto
