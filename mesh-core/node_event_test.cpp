/*
 * Pins the debug texts and the variant order of node events. One test builds sample events,
 * renders each through `debug_text` and compares the result with a literal. The other checks the
 * index of chosen alternatives and their total number, so reordering or adding events shows up
 * here.
 */
#include "mesh-core/node_event.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

TEST(NodeEvent, DebugTexts) {
  LinkId link{};
  // Each byte prints as two hex digits, so the id shows as "ab" sixteen times in the expected
  // texts.
  link.bytes.fill(0xAB);
  ReceivedAnnounce announce;
  // The remaining bytes of the hash become zero. The expected announce text lists just the first
  // four, as quoted hex pairs.
  announce.destination_hash.bytes = {1, 2, 3, 4};
  // Assigning a key makes the optional hold a value, which is what has_ratchet: true reports.
  announce.ratchet = Key32{};
  announce.app_data = {9, 9};
  announce.signature.fill(0x77);

  // An empty `text` marks a case that is checked for one fragment instead of the whole string.
  struct Case {
    NodeEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {node_event::InterfaceDown{3, {}}, "InterfaceDown(3)"},
      {node_event::AnnounceReceived{announce, 2},
       "AnnounceReceived { announce: ReceivedAnnounce { destination_hash: [\"01\", \"02\", \"03\", \"04\"], "
       "has_ratchet: true, app_data_len: 2 }, interface_index: 2 }"},
      {node_event::ResourceCompleted{link, Hash32{}, {1, 2}, std::nullopt, false, 1, 1},
       "ResourceCompleted { link_id: LinkId(abababababababababababababababab), resource_hash: [0, 0, 0, 0, "
       "0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], data: [1, 2], metadata: "
       "None, "
       "is_sender: false, segment_index: 1, total_segments: 1 }"},
      {node_event::LinkClosed{link, LinkCloseReason::ChannelExhausted, true, DestinationHash{}},
       "LinkClosed { link_id: LinkId(abababababababababababababababab), reason: ChannelExhausted, "
       "is_initiator: "
       "true, destination_hash: DestinationHash(00000000000000000000000000000000) }"},
      {node_event::DeliveryFailed{Hash16{}, DeliveryFailureReason::Timeout},
       "DeliveryFailed { packet_hash: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], error: Timeout }"},
      {node_event::ResourceFailed{link, Hash32{}, ResourceError::Kind::HashMismatch, true}, ""},
      {node_event::ControlPlaneOverflow{5}, "ControlPlaneOverflow { dropped_count: 5 }"},
      {node_event::InterfaceReconnected{2, {link, link}, {DestinationHash{}}},
       "InterfaceReconnected { interface_index: 2, links: [LinkId(abababababababababababababababab), "
       "LinkId(abababababababababababababababab)], destinations: "
       "[DestinationHash(00000000000000000000000000000000)] }"},
      // A peer's request path in its quoted form, escapes and all.
      {node_event::RequestReceived{link, Hash16{}, "/a\"b\n", Hash16{}, {7}, 1.5},
       "RequestReceived { link_id: LinkId(abababababababababababababababab), request_id: [0, 0, 0, 0, 0, 0, "
       "0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0], path: \"/a\\\"b\\n\", path_hash: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0], data: [7], requested_at: 1.5 }"},
  };
  for (const Case& c : cases) {
    const std::string text = debug_text(c.event);
    // Used by the ResourceFailed case, where the name of the error kind must appear after "error:
    // " and the rest of the text is left open.
    if (c.text.empty()) {
      EXPECT_NE(text.find("error: HashMismatch"), std::string::npos) << text;
    } else {
      // An exact match, so spacing, field order and the None form are all part of what is fixed.
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find("77, 77"), std::string::npos);  // signatures never print
  }
}

// The index is the position in the NodeEvent type list, counted from zero. Inserting an
// alternative in the middle shifts the ones behind it and fails the later checks, while one
// appended at the end fails only the count.
TEST(NodeEvent, TagOrder) {
  EXPECT_EQ(NodeEvent(node_event::AnnounceReceived{}).index(), 0u);
  EXPECT_EQ(NodeEvent(node_event::LinkClosed{}).index(), 14u);
  EXPECT_EQ(NodeEvent(node_event::ControlPlaneOverflow{}).index(), 27u);
  EXPECT_EQ(NodeEvent(node_event::InterfaceReconnected{}).index(), 28u);
  EXPECT_EQ(NodeEvent(node_event::LinkProofAfterGivingUp{}).index(), 29u);
  EXPECT_EQ(std::variant_size_v<NodeEvent>, 30u);
}

}  // namespace
}  // namespace morva::mesh
