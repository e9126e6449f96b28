// Replication frames: the version each kind travels under, the exact layout, and the header
// check on the way in.
#include "edge/transport/https_replication_frame.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

using wire::EnvelopeKind;

using KindVersion = std::pair<EnvelopeKind, std::uint8_t>;

// Checks frame writing and reading against each other through two tables of rows and one single
// case. The first table pairs record kinds with the version they must travel under, and its test
// encodes a message, checks the layout byte by byte and reads it back. The second pairs broken
// payloads with the exact refusal text. The tables are function-local statics, so the suites and
// their row names draw on the same rows.
const std::vector<KindVersion>& kind_versions() {
  static const std::vector<KindVersion> cases{
      {EnvelopeKind::Key, 1},           {EnvelopeKind::LocationProof, 1}, {EnvelopeKind::Organization, 2},
      {EnvelopeKind::OrgMembership, 2}, {EnvelopeKind::PartnerRecord, 2},
  };
  return cases;
}

class ReplicationFrameVersions : public ::testing::TestWithParam<KindVersion> {};

TEST_P(ReplicationFrameVersions, VersionByKindAndLayout) {
  const auto& [kind, version] = GetParam();
  const wire::ReplicationMessage message = wire::DiffMessage{kind, {wire::Digest32{}}};
  const Bytes json = message.to_writer();
  const Bytes frame = encode_replication_frame(message);
  // Stops the test on a wrong size, because the comparisons below index into the frame and assume
  // json.size() bytes after the header.
  ASSERT_EQ(frame.size(), json.size() + 5);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "MRPL");
  EXPECT_EQ(frame[4], version);
  EXPECT_TRUE(std::equal(json.begin(), json.end(), frame.begin() + 5));
  auto read = read_replication_frame(frame);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->version, version);
  // The four-iterator form also compares lengths, so a truncated or extended message fails.
  EXPECT_TRUE(std::equal(json.begin(), json.end(), read->message.begin(), read->message.end()));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplicationFrameVersions, ::testing::ValuesIn(kind_versions()),
                         morva::test::row_names(kind_versions(), [](const KindVersion& row) {
                           return wire::wire_name(row.first);
                         }));

using FrameRefusal = std::pair<std::string, std::string>;

// The version 0 row needs its explicit length of 7 (four magic bytes, the version, two of JSON):
// built from a plain literal, the string would end at the zero byte and be refused as too short
// instead.
const std::vector<FrameRefusal>& frame_refusals() {
  static const std::vector<FrameRefusal> cases{
      {"MRP", "replication frame too short: 3 bytes"},
      {"MRPX\x01{}", "replication frame magic mismatch"},
      {std::string("MRPL\x00{}", 7), "unsupported replication frame version 0"},
      {"MRPL\x03{}", "unsupported replication frame version 3"},
  };
  return cases;
}

class ReplicationFrameRefusals : public ::testing::TestWithParam<FrameRefusal> {};

TEST_P(ReplicationFrameRefusals, HeaderRefusals) {
  const auto& [bytes, text] = GetParam();
  const Bytes payload(bytes.begin(), bytes.end());
  EXPECT_EQ(read_replication_frame(payload).error().kind(), TransportError::Kind::Malformed);
  EXPECT_EQ(read_replication_frame(payload).error().message(), text);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplicationFrameRefusals, ::testing::ValuesIn(frame_refusals()),
                         morva::test::row_names(frame_refusals(), &FrameRefusal::second));

// The shortest accepted frame is the header alone. The view borrows from a temporary payload, so
// it is read within the same expression.
TEST(ReplicationFrame, HeaderRefusals) {
  EXPECT_TRUE(read_replication_frame(Bytes{'M', 'R', 'P', 'L', 2})->message.empty());
}

}  // namespace
}  // namespace morva::edge
