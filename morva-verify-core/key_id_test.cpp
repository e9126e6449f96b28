/*
 * Checks derive_key_id in two ways: a table of labels under one fixed key, where just the slug can
 * vary, and a second key that shows the suffix following the key. The expected ids are written out
 * in full, so a change to the slug rules or to the suffix fails here.
 */
#include "morva-verify-core/key_id.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

const Bytes kZeroKey(32, 0);  // SHA-256 base32 prefix "mzuhvlpymk" (computed independently)

struct SlugCase {
  std::string_view name, label, expected;
};

// Runs of other characters become one dash and none is left at either end: in "My Agent (no. 2)!"
// the blank and bracket before "no" give a single dash, and the closing ")!" gives none beyond the
// one before the suffix.
const std::vector<SlugCase>& slug_cases() {
  static const std::vector<SlugCase> cases = {
      {"empty", "", "id-mzuhvlpymk"},
      {"punctuation only", " !?.", "id-mzuhvlpymk"},
      {"three Japanese characters", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "id-mzuhvlpymk"},  // three Japanese characters
      {"words and punctuation", "My Agent (no. 2)!", "my-agent-no-2-mzuhvlpymk"},
      {"accented letters",
       "\xc3\x9cn\xc3\xaf"
       "code",
       "n-code-mzuhvlpymk"},  // Ünïcode
      {"Kelvin sign",
       "\xe2\x84\xaa"
       "elvin",
       "kelvin-mzuhvlpymk"},                                // KELVIN SIGN
      {"dotted capital I", "\xc4\xb0x", "i-x-mzuhvlpymk"},  // İ: i + combining dot
      {"underscore", "a_b", "a-b-mzuhvlpymk"},
      {"blank", "a b", "a-b-mzuhvlpymk"},
      {"two hyphens", "a--b", "a-b-mzuhvlpymk"},
      {"full stop and capitals", "A.B", "a-b-mzuhvlpymk"},
  };
  return cases;
}

class KeyIdSlugs : public ::testing::TestWithParam<SlugCase> {};

TEST_P(KeyIdSlugs, SlugAndFallbackForms) {
  EXPECT_EQ(derive_key_id(GetParam().label, kZeroKey), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyIdSlugs, ::testing::ValuesIn(slug_cases()),
                         morva::test::row_names(slug_cases(), &SlugCase::name));

TEST(KeyId, SuffixFollowsTheKeyAndLongLabelsAreKept) {
  Bytes key(32);
  // The bytes 0 to 31, a key unlike the zero key, so the suffix differs from the one in the table.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(derive_key_id("node", key), "node-mmg42klgyq");
  std::string label(5000, 'x');
  // The label is not shortened: 5000 characters of slug, then one dash and ten suffix characters.
  EXPECT_EQ(derive_key_id(label, key).size(), 5000 + 11);
}

}  // namespace
}  // namespace morva::verify
