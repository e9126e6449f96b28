// What the two mesh loopback benchmarks share: two running mesh nodes (driver, standard TCP
// interfaces) joined over a loopback TCP port, with a link from the client to a destination of
// the server that accepts every resource, and the event waits their measurements use. Links only
// the mesh layers, so a program that includes it builds without the engine and the edge.
#pragma once

#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace morva::mesh::bench {

using namespace std::chrono_literals;

// A loopback TCP port the system just handed out.
inline std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Waits for the first event matching `accept`, dropping the others.
template <typename E, typename Accept>
std::optional<E> wait_for(MeshNode& node, Accept accept, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = node.events()->recv(50ms);
    if (!event) continue;
    if (const E* typed = std::get_if<E>(&*event); typed && accept(*typed)) return *typed;
  }
  return std::nullopt;
}

// Waits for the end of the resource on `node`'s side (sender or receiver); false on failure or
// when the receiver's data is not `size` bytes long.
inline bool concluded(MeshNode& node, bool as_sender, std::optional<std::size_t> size,
                      std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = node.events()->recv(20ms);
    if (!event) continue;
    if (const auto* done = std::get_if<node_event::ResourceCompleted>(&*event);
        done && done->is_sender == as_sender) {
      return as_sender || !size || done->data.size() == *size;
    }
    const auto* failed = std::get_if<node_event::ResourceFailed>(&*event);
    if (failed && failed->is_sender == as_sender) return false;
  }
  return false;
}

// A TCP server node and a TCP client node on one loopback port, the link set up by `setup`.
class MeshNodePair {
 public:
  // `prefix` names the scratch directories; `server_transport` makes the server forward for others.
  MeshNodePair(std::string prefix, bool server_transport)
      : prefix_(std::move(prefix)), server_transport_(server_transport) {}
  MeshNodePair(const MeshNodePair&) = delete;
  MeshNodePair& operator=(const MeshNodePair&) = delete;

  std::optional<std::string> setup() {
    port_ = free_tcp_port();
    server_ =
        start("server", server_transport_, [&](NodeBuilder& b) { b.add_tcp_server("127.0.0.1", port_); });
    if (!server_) return "server node did not start";
    client_ = start("client", false, [&](NodeBuilder& b) { b.add_tcp_client("127.0.0.1", port_); });
    if (!client_) return "client node did not start";

    DeterministicRandomSource random(11);
    const std::vector<std::string> aspects{"bench"};
    auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                           DestinationType::Single, "bench", aspects);
    destination_ = destination->destination_hash;
    const auto keys = destination->identity->public_key_bytes();
    std::copy(keys.begin(), keys.end(), destination_keys_.begin());
    server_->register_destination(std::move(*destination));

    // Announce again every 500 ms until heard: the client may still be connecting.
    bool heard = false;
    for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
      if (!server_->announce(destination_)) return "announce failed";
      heard = wait_for<node_event::AnnounceReceived>(
                  *client_, [&](const auto& e) { return e.announce.destination_hash == destination_; }, 500ms)
                  .has_value();
    }
    if (!heard) return "announce never arrived";

    auto link = client_->open_link(destination_, keys);
    if (!link) return "open_link failed";
    link_ = *link;
    const auto same_link = [&](const auto& e) { return e.link_id == link_; };
    if (!wait_for<node_event::LinkEstablished>(*client_, same_link, 5000ms)) return "link not established";
    if (!wait_for<node_event::LinkEstablished>(*server_, same_link, 5000ms)) return "link not accepted";
    if (!server_->set_resource_strategy(link_, ResourceStrategy::AcceptAll)) return "strategy not set";
    return std::nullopt;
  }

  // Sends `data` uncompressed from client to server; true once the server assembled all of it
  // and the client holds its proof (the client takes no next resource on the link before that).
  bool transfer(ByteView data, std::chrono::seconds timeout) {
    ResourceSendOptions options;
    options.compress = false;
    if (!client_->send_resource(link_, data, options)) return false;
    return concluded(*server_, false, data.size(), timeout) &&
           concluded(*client_, true, data.size(), timeout);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const DestinationHash& destination() const { return destination_; }
  // The destination's announced keys: X25519 then Ed25519.
  [[nodiscard]] const std::array<std::uint8_t, 64>& destination_keys() const { return destination_keys_; }
  [[nodiscard]] const LinkId& link() const { return link_; }
  MeshNode& server() { return *server_; }
  MeshNode& client() { return *client_; }

  ~MeshNodePair() {
    client_.reset();
    server_.reset();
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
  }

 private:
  template <typename Add>
  std::unique_ptr<MeshNode> start(const std::string& name, bool transport, Add add) {
    auto dir = std::filesystem::temp_directory_path() /
               ("morva-" + prefix_ + "-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    dirs_.push_back(dir);
    NodeBuilder builder;
    builder.storage_path(dir).enable_transport(transport);
    add(builder);
    auto node = builder.build();
    if (!node) return nullptr;
    if (!(*node)->start(standard_interface_spawners())) return nullptr;
    return std::move(*node);
  }

  std::string prefix_;
  bool server_transport_;
  std::uint16_t port_ = 0;
  std::vector<std::filesystem::path> dirs_;
  std::unique_ptr<MeshNode> server_;
  std::unique_ptr<MeshNode> client_;
  DestinationHash destination_;
  std::array<std::uint8_t, 64> destination_keys_{};
  LinkId link_;
};

}  // namespace morva::mesh::bench
