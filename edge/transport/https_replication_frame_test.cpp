// Replication frames: the version each kind travels under, the exact layout, and the header
// check on the way in.
#include "edge/transport/https_replication_frame.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

using wire::EnvelopeKind;

TEST(ReplicationFrame, VersionByKindAndLayout) {
  const std::vector<std::pair<EnvelopeKind, std::uint8_t>> cases{
      {EnvelopeKind::Key, 1},           {EnvelopeKind::LocationProof, 1}, {EnvelopeKind::Organization, 2},
      {EnvelopeKind::OrgMembership, 2}, {EnvelopeKind::PartnerRecord, 2},
  };
  for (const auto& [kind, version] : cases) {
    const wire::ReplicationMessage message = wire::DiffMessage{kind, {wire::Digest32{}}};
    const Bytes json = message.to_writer();
    const Bytes frame = encode_replication_frame(message);
    ASSERT_EQ(frame.size(), json.size() + 5) << wire::wire_name(kind);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "MRPL");
    EXPECT_EQ(frame[4], version) << wire::wire_name(kind);
    EXPECT_TRUE(std::equal(json.begin(), json.end(), frame.begin() + 5));
    auto read = read_replication_frame(frame);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->version, version);
    EXPECT_TRUE(std::equal(json.begin(), json.end(), read->message.begin(), read->message.end()));
  }
}

TEST(ReplicationFrame, HeaderRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"MRP", "replication frame too short: 3 bytes"},
      {"MRPX\x01{}", "replication frame magic mismatch"},
      {std::string("MRPL\x00{}", 7), "unsupported replication frame version 0"},
      {"MRPL\x03{}", "unsupported replication frame version 3"},
  };
  for (const auto& [bytes, text] : cases) {
    const Bytes payload(bytes.begin(), bytes.end());
    EXPECT_EQ(read_replication_frame(payload).error().kind(), TransportError::Kind::Malformed) << text;
    EXPECT_EQ(read_replication_frame(payload).error().message(), text);
  }
  EXPECT_TRUE(read_replication_frame(Bytes{'M', 'R', 'P', 'L', 2})->message.empty());
}

}  // namespace
}  // namespace morva::edge
