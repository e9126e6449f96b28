// The UDP interface: one packet per datagram, no framing; it listens on one address, accepts
// datagrams from any sender and sends every outgoing packet to one forward address (which may
// be a broadcast address).
//
// Invariants: datagrams are cut to 1064 bytes on receipt; empty datagrams are ignored and not
// counted; a send error costs only that frame; a receive error ends the interface.
// Not here: reading configuration entries (spawners.hpp).
#pragma once

#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/stack_error.hpp"
#include "mesh-std/interfaces/tcp.hpp"

#include <expected>
#include <string>

namespace morva::mesh {

inline constexpr std::uint32_t UDP_HW_MTU = 1064;
inline constexpr std::size_t UDP_CAPACITY = 256;

// Binds a socket of the listen address's family (no address reuse), turns SO_BROADCAST on and
// starts the task. Errors: the bind's or option's I/O error; nothing is started then.
[[nodiscard]] std::expected<InterfaceSlot, StackError> spawn_udp_interface(InterfaceId id, std::string name,
                                                                           const SocketAddress& listen,
                                                                           const SocketAddress& forward);

}  // namespace morva::mesh
