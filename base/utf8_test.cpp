// The UTF-8 check skips ASCII a word at a time: a bad or multi-byte sequence must be judged the
// same at every offset within and after a run.
#include "base/utf8.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva {
namespace {

struct Utf8Case {
  const char* name;
  std::string sequence;
  bool valid;
};

const std::vector<Utf8Case>& utf8_cases() {
  static const std::vector<Utf8Case> cases = {
      {"two bytes", "\xc3\xa9", true},
      {"four bytes", "\xf0\x9f\x94\x91", true},
      {"a byte UTF-8 never uses", "\xff", false},
      {"cut short", "\xc3", false},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
  };
  return cases;
}

class Utf8CheckRows : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8CheckRows, SequencesAtEveryOffsetOfAnAsciiRun) {
  const Utf8Case& c = GetParam();
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after : {0, 1, 9}) {
      const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after;
    }
  }
}

// The copy that checks as it goes, past each of its block sizes too: the same judgement, and
// the text itself wherever it is valid.
TEST_P(Utf8CheckRows, TheCheckingCopyAgreesAtEveryOffset) {
  const Utf8Case& c = GetParam();
  for (std::size_t before : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 127, 128, 130}) {
    for (std::size_t after : {0, 1, 9, 64}) {
      const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
      std::string out = "left over";
      ASSERT_EQ(assign_valid_utf8(out, text), c.valid) << before << " " << after;
      if (c.valid) {
        EXPECT_EQ(out, text) << before << " " << after;
      }
    }
  }
  std::string out = "left over";
  ASSERT_TRUE(assign_valid_utf8(out, std::string(200, 'x')));
  EXPECT_EQ(out, std::string(200, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Rows, Utf8CheckRows, ::testing::ValuesIn(utf8_cases()),
                         morva::test::row_names(utf8_cases(), &Utf8Case::name));

TEST(Utf8Check, ALongAsciiRun) { EXPECT_TRUE(is_valid_utf8(std::string(4096, 'x'))); }

}  // namespace
}  // namespace morva
