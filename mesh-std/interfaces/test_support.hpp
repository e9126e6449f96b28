// Helpers of the interface tests (included by *_test.cpp files only): free ports, scratch
// directories, nodes started from entries, and the announce-then-link exchange between two
// nodes.
#pragma once

#include "base/test_temp_dir.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morva::mesh::test {

using namespace std::chrono_literals;

// A loopback port the system just handed out for `type` (SOCK_STREAM or SOCK_DGRAM).
inline std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::filesystem::path temp_dir(const std::string& name) {
  return morva::test::temp_dir_until_exit("morva-ifaces-" + name);
}

// A node built with `entries` and started with the standard spawners; null on failure.
inline std::unique_ptr<MeshNode> build_and_start(const std::string& name,
                                                 std::vector<InterfaceConfig> entries,
                                                 std::function<void(NodeBuilder&)> adjust = {}) {
  NodeBuilder builder;
  builder.storage_path(temp_dir(name)).enable_transport(false);
  for (InterfaceConfig& config : entries) builder.add_interface(std::move(config));
  if (adjust) adjust(builder);
  auto node = builder.build();
  if (!node) {
    ADD_FAILURE() << node.error().message();
    return nullptr;
  }
  if (auto started = (*node)->start(standard_interface_spawners()); !started) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  return std::move(*node);
}

template <typename E>
std::optional<E> wait_for(MeshNode& node, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = node.events()->recv(50ms);
    if (!event) continue;
    if (const E* typed = std::get_if<E>(&*event)) return *typed;
  }
  return std::nullopt;
}

struct Service {
  DestinationHash hash;
  std::array<std::uint8_t, 64> keys{};
};

inline Service serve(MeshNode& node, std::uint64_t seed) {
  DeterministicRandomSource random(seed);
  const std::vector<std::string> aspects{"svc"};
  auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                         DestinationType::Single, "test", aspects);
  Service service{destination->destination_hash, destination->identity->public_key_bytes()};
  node.register_destination(std::move(*destination));
  return service;
}

// Announces a fresh destination of `from` (again every 500 ms, so a connection still being set
// up does not lose it) until `to` hears it or `timeout` passes.
inline bool announce_arrives(MeshNode& from, MeshNode& to, std::chrono::milliseconds timeout,
                             std::uint64_t seed = 7, Service* announced = nullptr) {
  const Service service = serve(from, seed);
  if (announced != nullptr) *announced = service;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!from.announce(service.hash)) return false;
    const auto slice = std::min<std::chrono::milliseconds>(
        500ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (auto heard = wait_for<node_event::AnnounceReceived>(to, slice);
        heard && heard->announce.destination_hash == service.hash) {
      return true;
    }
  }
  return false;
}

// `b` announces, `a` hears it, opens a link and both sides see it established and carry data.
inline void expect_announce_and_link(MeshNode& a, MeshNode& b) {
  Service service;
  ASSERT_TRUE(announce_arrives(b, a, 8000ms, 11, &service));
  auto link = a.open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(a));
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(b));
  ASSERT_TRUE(a.send_link_data(*link, Bytes{1, 2, 3}));
  auto data = wait_for<node_event::LinkDataReceived>(b);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, (Bytes{1, 2, 3}));
}

}  // namespace morva::mesh::test
