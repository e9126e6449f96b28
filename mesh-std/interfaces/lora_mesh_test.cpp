// Two mesh nodes, each with a LoRa node radio from its configuration on a pseudo-terminal,
// exchange announces, a link and link data through two simulated devices joined by a lossy
// simulated radio channel.
#include "mesh-std/interfaces/lora_node_test_support.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

InterfaceConfig radio_entry(const std::string& port) {
  InterfaceConfig config;
  config.type = "LoraNodeInterface";
  config.port = port;
  config.frequency = 868100000;
  config.bandwidth = 125000;
  config.spreading_factor = 7;
  config.coding_rate = 5;
  config.tx_power = 14;
  return config;
}

// Opens links until one is established on both sides, then sends data until it arrives.
void expect_link_over_lossy_air(MeshNode& a, MeshNode& b) {
  test::Service service;
  ASSERT_TRUE(test::announce_arrives(b, a, 40000ms, 11, &service));
  // A link request, its proof or the data may be lost, and a link may be closed again by its
  // keep-alive rules: open again and send again until the data arrives.
  bool arrived = false;
  for (int round = 0; round < 6 && !arrived; ++round) {
    std::optional<LinkId> link;
    for (int attempt = 0; attempt < 6 && !link; ++attempt) {
      ASSERT_TRUE(a.open_link(service.hash, service.keys).has_value());
      if (auto up = test::wait_for<node_event::LinkEstablished>(a, 8000ms)) link = up->link_id;
    }
    ASSERT_TRUE(link);
    for (int attempt = 0; attempt < 6 && !arrived; ++attempt) {
      if (!a.send_link_data(*link, Bytes{1, 2, 3})) break;  // that link is gone: open another
      const auto deadline = std::chrono::steady_clock::now() + 3000ms;
      while (!arrived && std::chrono::steady_clock::now() < deadline) {
        auto data = test::wait_for<node_event::LinkDataReceived>(b, 500ms);
        arrived = data && data->data == Bytes{1, 2, 3};
      }
    }
  }
  EXPECT_TRUE(arrived);
}

TEST(LoraMesh, TwoNodesTalkThroughSimulatedRadiosOverALossyChannel) {
  test::SimulatedRadioChannel air(0.2, 17);
  test::SimulatedLoraDevice first;
  test::SimulatedLoraDevice second;
  air.attach(first);
  air.attach(second);
  auto a = test::build_and_start("lora-a", {radio_entry(first.path())});
  auto b = test::build_and_start("lora-b", {radio_entry(second.path())});
  ASSERT_TRUE(a && b);
  expect_link_over_lossy_air(*a, *b);
  EXPECT_GT(air.sent(), 0u);
  EXPECT_GT(air.lost(), 0u);
  // Both radios were configured from the entries, limits absent.
  EXPECT_EQ(first.configured().tx_power, 14);
  EXPECT_EQ(second.configured().spreading_factor, 7);
  EXPECT_EQ(first.count(lora_node::CMD_ST_ALOCK), 0u);
}

}  // namespace
}  // namespace morva::mesh
