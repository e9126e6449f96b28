// Protocol constants of the mesh core that its wire formats do not carry themselves. Every value
// here must be the same on all nodes of a network; changing one splits the network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morva::mesh {

// HKDF salt of interface access-code keys. Fixed by us as SHA-256("morva mesh interface access
// code salt"); every node that shares an access-coded interface must use this value.
inline constexpr std::array<std::uint8_t, 32> IFAC_SALT = {
    0x7f, 0xb9, 0xea, 0xe6, 0x07, 0xb4, 0x33, 0x51, 0x60, 0x1c, 0xe5, 0xff, 0xd7, 0x1c, 0x80, 0x84,
    0xc0, 0x5e, 0x53, 0xbe, 0xf7, 0xd4, 0x33, 0x9a, 0x39, 0xe6, 0xa1, 0x62, 0xce, 0x3b, 0x9a, 0x7a,
};

// Largest resource a node accepts (transfer and decompressed size): the 64 MiB ceiling of the
// sender's compression rule. The node core may configure a smaller limit.
inline constexpr std::uint64_t MAX_RESOURCE_SIZE = 67108864;

// Capacities of the transport tables that peers can feed. The protocol leaves them open; without
// a bound a flood of announces, link requests or forwarded packets grows memory without limit.
// When a table is full, a new key evicts the entry written longest ago.
inline constexpr std::size_t MAX_PATH_ENTRIES = 50000;
inline constexpr std::size_t MAX_REVERSE_ENTRIES = 50000;
inline constexpr std::size_t MAX_LINK_ENTRIES = 20000;
inline constexpr std::size_t MAX_ANNOUNCE_ENTRIES = 50000;
inline constexpr std::size_t MAX_CACHED_ANNOUNCES = 50000;
inline constexpr std::size_t MAX_RATE_ENTRIES = 50000;
inline constexpr std::size_t MAX_RECEIPTS = 50000;
inline constexpr std::size_t MAX_PATH_REQUEST_TIMES = 50000;
inline constexpr std::size_t MAX_KNOWN_RATCHETS = 50000;
inline constexpr std::size_t MAX_LOCAL_CLIENT_DESTINATIONS = 50000;
inline constexpr std::size_t MAX_CLIENT_ANNOUNCES_PER_INTERFACE = 50000;
inline constexpr std::size_t MAX_DISCOVERY_PATH_REQUESTS = 4096;

}  // namespace morva::mesh
