#include "morva-verify-core/key_id.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

const Bytes kZeroKey(32, 0);  // SHA-256 base32 prefix "mzuhvlpymk" (computed independently)

TEST(KeyId, SlugAndFallbackForms) {
  struct Case {
    std::string_view label, expected;
  };
  for (auto [label, expected] : {
           Case{"", "id-mzuhvlpymk"},
           Case{" !?.", "id-mzuhvlpymk"},
           Case{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "id-mzuhvlpymk"},  // three Japanese characters
           Case{"My Agent (no. 2)!", "my-agent-no-2-mzuhvlpymk"},
           Case{"\xc3\x9cn\xc3\xaf"
                "code",
                "n-code-mzuhvlpymk"},  // Ünïcode
           Case{"\xe2\x84\xaa"
                "elvin",
                "kelvin-mzuhvlpymk"},            // KELVIN SIGN
           Case{"\xc4\xb0x", "i-x-mzuhvlpymk"},  // İ: i + combining dot
           Case{"a_b", "a-b-mzuhvlpymk"},
           Case{"a b", "a-b-mzuhvlpymk"},
           Case{"a--b", "a-b-mzuhvlpymk"},
           Case{"A.B", "a-b-mzuhvlpymk"},
       }) {
    EXPECT_EQ(derive_key_id(label, kZeroKey), expected) << label;
  }
}

TEST(KeyId, SuffixFollowsTheKeyAndLongLabelsAreKept) {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(derive_key_id("node", key), "node-mmg42klgyq");
  std::string label(5000, 'x');
  EXPECT_EQ(derive_key_id(label, key).size(), 5000 + 11);
}

}  // namespace
}  // namespace morva::verify
