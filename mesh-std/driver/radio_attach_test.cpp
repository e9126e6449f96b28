// Attaching a channel-backed radio to a running node: refused before start without consuming an
// id, registered with the driver once attached, and taken down when the host releases it.
#include "base/test_wait.hpp"
#include "mesh-std/driver/builder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

// Stands in for the radio task: one side of an in-memory pair, closed when the signal fires.
struct FakeRadios {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<InterfaceSlot>> far_sides;

  LoraNodeChannelSpawner spawner() {
    return [this](const LoraNodeChannelSpec&, InterfaceId id, const std::string& name, Sender<InterfaceId>,
                  Sender<InterfaceId>, std::shared_ptr<DetachSignal> detach,
                  asio::io_context&) -> std::expected<InterfaceSlot, StackError> {
      names.push_back(name);
      auto [near, far] = make_memory_interface_pair(id, name, 1000 + id, "far");
      auto kept = std::make_shared<InterfaceSlot>(std::move(far));
      far_sides.push_back(kept);
      std::weak_ptr<InterfaceSlot> weak = kept;
      detach->on_fire([this, weak] {
        for (auto& side : far_sides) {
          if (side == weak.lock()) side.reset();  // releasing the far side closes the near inbound
        }
      });
      return std::move(near);
    };
  }
};

bool registered(MeshNode& node, InterfaceId id) {
  std::lock_guard lock(node.interface_handles()->mutex);
  return node.interface_handles()->entries.contains(id);
}

using morva::test::eventually;

TEST(RadioAttach, AttachAndDetachOnARunningNode) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("morva-radio-attach-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto node = NodeBuilder().storage_path(dir).build();
  ASSERT_TRUE(node.has_value());
  MeshNode& mesh = **node;

  auto early = mesh.spawn_lora_node_channel_interface({});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "node event loop is not running");

  FakeRadios radios;
  InterfaceSpawners spawners;
  spawners.lora_node_channel = radios.spawner();
  ASSERT_TRUE(mesh.start(spawners).has_value());

  auto attached = mesh.spawn_lora_node_channel_interface({});
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  EXPECT_EQ(attached->id, 0u);  // the refused attach consumed no id
  EXPECT_EQ(radios.names, std::vector<std::string>{"lora_node_channel_0"});
  EXPECT_TRUE(eventually([&] { return registered(mesh, 0); }));

  {
    auto released = std::move(attached->detach);
  }
  EXPECT_TRUE(eventually([&] { return !registered(mesh, 0); }));
  node->reset();
  std::filesystem::remove_all(dir);
}

TEST(RadioAttach, WithoutASpawnerTheBuildCannotAttach) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("morva-radio-none-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto node = NodeBuilder().storage_path(dir).build();
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE((*node)->start().has_value());
  auto attached = (*node)->spawn_lora_node_channel_interface({});
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().kind(), StackError::Kind::Config);
  node->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morva::mesh
