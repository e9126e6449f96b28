// The standard interface spawners of a mesh node: one per configuration type name
// ("TCPServerInterface", "TCPClientInterface", "UDPInterface", "SerialInterface",
// "AutoInterface", "LoraNodeInterface") plus the two sides of the local shared-instance socket
// and the channel-backed LoRa radios a host attaches, so that a node can be started from its
// configuration entries.
//
// Invariants: a spawner turns one entry into a running interface or a configuration error with
// the entry's fixed text; access codes (`networkname`/`passphrase`) apply to the interfaces an
// entry creates later too (TCP server connections, AutoInterface peers), not only to its first
// slot; a `buffer_size` of 0 is refused.
// Not here: the checks of required keys that the driver makes before calling a spawner.
#pragma once

#include "mesh-std/driver/mesh_node.hpp"

namespace morva::mesh {

[[nodiscard]] InterfaceSpawners standard_interface_spawners();

// The capacity of an entry's channels: `buffer_size`, else `fallback`. Errors: a zero size.
[[nodiscard]] std::expected<std::size_t, StackError> entry_capacity(const InterfaceConfig& config,
                                                                    std::size_t fallback);

}  // namespace morva::mesh
