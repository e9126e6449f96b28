// The UTF-8 check skips ASCII a word at a time: a bad or multi-byte sequence must be judged the
// same at every offset within and after a run.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

TEST(Utf8Check, SequencesAtEveryOffsetOfAnAsciiRun) {
  struct Case {
    std::string sequence;
    bool valid;
  };
  const Case cases[] = {
      {"\xc3\xa9", true}, {"\xf0\x9f\x94\x91", true}, {"\xff", false},
      {"\xc3", false},    {"\xc0\xaf", false},        {"\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(4096, 'x')));
}

}  // namespace
}  // namespace morva
