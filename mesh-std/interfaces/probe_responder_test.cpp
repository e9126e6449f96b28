// The probe responder of a node core: off by default; when asked for, a destination
// "meshtransport.probe" of the transport identity that proves every packet, first announced
// 15 s after the node started.
#include "mesh-core/node/node.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/transport/memory_storage.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

std::unique_ptr<Node> make_node(bool respond_to_probes, const MeshIdentity& identity, TimeMs start) {
  NodeSettings settings;
  settings.identity = identity;
  settings.respond_to_probes = respond_to_probes;
  return std::make_unique<Node>(
      std::move(settings), std::make_unique<MemoryStorage>(), [start] { return start; },
      std::make_unique<DeterministicRandomSource>(5));
}

TEST(ProbeResponder, ProbeDestinationFollowsTheTransportIdentity) {
  DeterministicRandomSource random(3);
  const MeshIdentity identity = MeshIdentity::generate(random);
  EXPECT_FALSE(make_node(false, identity, 0)->probe_responder_hash().has_value());

  const std::vector<std::string> aspects{"probe"};
  auto expected = Destination::create(identity, DestinationDirection::In, DestinationType::Single,
                                      "meshtransport", aspects);
  ASSERT_TRUE(expected.has_value());
  auto node = make_node(true, identity, 1000);
  ASSERT_TRUE(node->probe_responder_hash().has_value());
  EXPECT_EQ(*node->probe_responder_hash(), expected->destination_hash);
  // Stable across restarts with the same identity.
  EXPECT_EQ(make_node(true, identity, 0)->probe_responder_hash(), node->probe_responder_hash());

  const Destination* probe = node->destination(expected->destination_hash);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->proof_strategy, 0x23);
  EXPECT_TRUE(node->transport().local_destinations().contains(expected->destination_hash));
  EXPECT_EQ(node->next_management_announce(), std::optional<TimeMs>(1000 + 15000));
}

}  // namespace
}  // namespace morva::mesh
