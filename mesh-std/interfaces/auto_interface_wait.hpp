// The AutoInterface orchestrator's receive over a set of UDP sockets, internal to the interfaces
// (it pulls in Asio): round-robin from a rotating start, so that a socket that always has data
// cannot hold back the others.
//
// Invariants: after socket m delivers, the next receive starts with socket m + 1; datagrams from
// IPv4 senders (IPv4-mapped ones included) are dropped, never returned; a socket with nothing to
// read arms a wake-up of the task's signal.
#pragma once

#include "mesh-std/interfaces/task_support.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace morva::mesh::iface {

// The caller's state of one socket set, kept across receives.
struct SocketSet {
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets;
  std::vector<std::shared_ptr<bool>> armed;  // one readiness wait outstanding per socket
  std::size_t start = 0;

  void add(std::shared_ptr<asio::ip::udp::socket> socket) {
    sockets.push_back(std::move(socket));
    armed.push_back(std::make_shared<bool>(false));
  }
};

struct Datagram {
  std::size_t length = 0;
  std::size_t index = 0;  // of the socket in its set
  asio::ip::udp::endpoint sender;
};

struct ReceiveError {
  asio::error_code error;
  std::size_t index = 0;
};

using ReceiveResult = std::expected<Datagram, ReceiveError>;

// `AutoInterface::recv_any`: one datagram from the set into `buffer`, an error, or none while no
// socket has anything (an empty set never has).
[[nodiscard]] std::optional<ReceiveResult> recv_any(SocketSet& set, std::span<std::uint8_t> buffer,
                                                    const std::shared_ptr<TaskSignal>& signal);

}  // namespace morva::mesh::iface
