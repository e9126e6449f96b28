// The local shared-instance interface: the node that serves a shared instance listens on the
// abstract Unix-domain stream socket "mesh/{instance}"; other programs of the machine connect to
// it. Each connection carries HDLC-framed packets; on the serving side each one becomes a local
// client's interface of its own, handed to the driver on its registration channel.
//
// Invariants: the socket name is at most 107 bytes (the address length is its length plus 3);
// clients are named "LocalClient[{instance}]", served connections "Local[mesh/{instance}]/{n}"
// with n counting this server's accepted connections from 0; only processes of the serving
// user (or root) are admitted, since an abstract socket has no file permissions.
// Not here: choosing which side a node takes (the driver), reconnection (none).
#pragma once

#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace morva::mesh {

inline constexpr std::uint32_t LOCAL_HW_MTU = 262144;
inline constexpr std::size_t LOCAL_CAPACITY = 4096;
inline constexpr std::size_t ABSTRACT_NAME_LIMIT = 107;

// "mesh/{instance}". Errors (I/O kind): "abstract socket name must be shorter than SUN_LEN".
[[nodiscard]] std::expected<std::string, StackError> local_socket_name(const std::string& instance);

// Connects to the shared instance and starts the connection's task. Errors: the name's, and the
// system's (for example connection refused when no instance listens).
[[nodiscard]] std::expected<InterfaceSlot, StackError> spawn_local_client_interface(
    InterfaceId id, const std::string& instance, std::size_t capacity);

// Stops a local server: closes its listening socket, so the name is free for another server when
// this returns, and shuts every connection it accepted, whose interfaces the driver then drops.
// Idempotent; callable from any thread.
using LocalServerStop = std::function<void()>;

// Binds and listens on the instance's socket and starts accepting. Errors: the name's, and the
// system's (address in use when another process serves the same instance).
[[nodiscard]] std::expected<LocalServerStop, StackError> spawn_local_server(
    const std::string& instance, std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
    Sender<InterfaceSlot> new_interfaces, std::size_t capacity);

// Whether a peer process of `peer_uid` may join a server run by `own_uid`.
[[nodiscard]] bool local_peer_admitted(unsigned own_uid, unsigned peer_uid);

}  // namespace morva::mesh
