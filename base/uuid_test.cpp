/*
 * Checks UUID making, parsing and printing against fixed texts. The strict parser is tested for
 * plain refusal, while the one that takes four forms must also give the exact error message, with
 * its length or position. Accepted forms are printed again, so one expected string covers both
 * reading and writing.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(Uuid, VersionFourBitsAndTextForm) {
  std::array<std::uint8_t, 16> random;
  // All ones show that the version and variant masks clear bits; the all-zero round below shows
  // that they set them.
  random.fill(0xff);
  const Uuid u = Uuid::v4_from_random(random);
  EXPECT_EQ(u.to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.fill(0);
  EXPECT_EQ(Uuid::v4_from_random(random).to_string(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(Uuid::parse("FFFFFFFF-ffff-4FFF-bfff-ffffffffffff"), u);
}

TEST(Uuid, ParseRefusals) {
  // In turn: empty, 35 characters, 36 characters with the first dash missing from index 8, a
  // non-hex last digit, and an underscore for a dash.
  for (std::string_view bad :
       {"", "ffffffff-ffff-4fff-bfff-fffffffffff", "ffffffffffff-4fff-bfff-ffffffffffff0",
        "ffffffff-ffff-4fff-bfff-fffffffffffg", "ffffffff_ffff-4fff-bfff-ffffffffffff"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Uuid, AnyOfTheFourForms) {
  const std::string_view hyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view form :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    const auto u = Uuid::parse_any_form(form);
    ASSERT_TRUE(u) << form << ": " << u.error().message();
    EXPECT_EQ(u->to_string(), hyphenated) << form;
  }
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // The mismatched bracket is reported as a length of 38, since without both braces that length
  // fits no form. A digit at index 8 is a group error, but an underscore there is an invalid
  // character at 9.
  for (const Case& c : {
           Case{"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
           Case{"67e55044-10b1-426f-9247-bb680e5fe0c",
                "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
           Case{"67e5504410b1426f9247bb680e5fe0cx",
                "invalid character: expected a hexadecimal digit, found `x` at 32"},
           Case{"{67e55044-10b1-426f-9247-bb680e5fe0c8]",
                "invalid length: expected 32, 36, 38 or 45 characters, found 38"},
           Case{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cg",
                "invalid character: expected a hexadecimal digit, found `g` at 45"},
           Case{"67e550441-0b1-426f-9247-bb680e5fe0c8", "invalid group structure: expected 8-4-4-4-12"},
           Case{"67e55044_10b1-426f-9247-bb680e5fe0c8",
                "invalid character: expected a hexadecimal digit, found `_` at 9"},
       }) {
    const auto u = Uuid::parse_any_form(c.input);
    ASSERT_FALSE(u) << c.input;
    EXPECT_EQ(u.error().message(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace morva
