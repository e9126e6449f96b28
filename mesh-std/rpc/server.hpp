// The shared-instance RPC server: the abstract Unix-domain socket "mesh/{instance}/rpc", one task
// per connection on the node's runtime, the mutual HMAC-SHA256 challenge, length-prefixed frames
// and the request loop that answers from the node.
//
// Invariants: before authentication a frame may hold at most RPC_HANDSHAKE_FRAME_LIMIT bytes and
// after it at most RPC_REQUEST_FRAME_LIMIT, so no peer makes the server buffer more; only the
// SHA-256 form of the challenge is accepted or answered; the node lock is held only while one
// request is answered, never while the socket is read or written.
#pragma once

#include "mesh-std/driver/node_cell.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace morva::mesh {

inline constexpr std::size_t RPC_HANDSHAKE_FRAME_LIMIT = 256;
inline constexpr std::size_t RPC_REQUEST_FRAME_LIMIT = 1 << 20;

struct RpcServerContext {
  std::shared_ptr<NodeCell> node;
  std::array<std::uint8_t, 32> key{};
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<InterfaceHandleTable> handles;
  std::shared_ptr<InterfaceOnlineTable> online;
  std::function<std::uint64_t()> auto_peer_count;  // absent: 0
};

// "\0mesh/{instance}/rpc" as the socket name; errors when it does not fit a socket address.
[[nodiscard]] std::expected<std::string, StackError> rpc_socket_name(const std::string& instance);

class RpcServer {
 public:
  // Binds the socket, logs "RPC server listening on socket {}" and starts accepting on `io`.
  [[nodiscard]] static std::expected<std::shared_ptr<RpcServer>, StackError> start(
      asio::io_context& io, const std::string& instance, RpcServerContext context);
  virtual ~RpcServer() = default;
  // Closes the listening socket; open connections end on their next error.
  virtual void stop() = 0;
};

}  // namespace morva::mesh
