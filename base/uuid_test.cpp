#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(Uuid, VersionFourBitsAndTextForm) {
  std::array<std::uint8_t, 16> random;
  random.fill(0xff);
  const Uuid u = Uuid::v4_from_random(random);
  EXPECT_EQ(u.to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.fill(0);
  EXPECT_EQ(Uuid::v4_from_random(random).to_string(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(Uuid::parse("FFFFFFFF-ffff-4FFF-bfff-ffffffffffff"), u);
}

TEST(Uuid, ParseRefusals) {
  for (std::string_view bad : {"", "ffffffff-ffff-4fff-bfff-fffffffffff", "ffffffffffff-4fff-bfff-ffffffffffff0",
                               "ffffffff-ffff-4fff-bfff-fffffffffffg", "ffffffff_ffff-4fff-bfff-ffffffffffff"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

}  // namespace
}  // namespace morva
