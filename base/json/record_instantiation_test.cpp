// The defining side of testdata/ballot.hpp: the declaration and its explicit instantiation, as a
// record's own .cpp holds them. record_test.cpp uses the record from another translation unit.
#include "base/json/record.hpp"
#include "base/json/testdata/ballot.hpp"

#include <gtest/gtest.h>

using morva::json::testing::WireBallot;

template <>
struct morva::json::Record<WireBallot> {
  static constexpr std::string_view name = "WireBallot";
  static constexpr auto fields = std::tuple{
      required("quorum_weight", &WireBallot::quorum_weight),
      required("signed_timestamp", &WireBallot::signed_timestamp),
      required("canonical_bytes_hash", &WireBallot::canonical_bytes_hash),
  };
};

template struct morva::json::Codecs<WireBallot>;

namespace {

TEST(JsonRecordInstantiation, DefiningUnitReads) {
  const auto b = morva::json::read_text<WireBallot>(R"([3,"2026-01-02T03:04:05Z","ab"])");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->quorum_weight, 3);
}

}  // namespace
