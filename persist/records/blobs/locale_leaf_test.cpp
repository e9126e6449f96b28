// Locale leaf reading: both forms, the required fields in declaration order, the list reader.
#include "persist/records/blobs/locale_leaf.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::persist::records::LocaleLeaf;
using morva::persist::records::testing::error_of;

// Pins how a locale leaf is read and written, using this one sample as the expected value.
// Accepted forms are compared with it, refused forms with their exact error text and column, and
// lists are checked to succeed or fail as a whole.
const LocaleLeaf kLeaf{"web", "de-DE", "ab12", "b-7", "signer@example"};

TEST(LocaleLeaf, ObjectInAnyOrderWithExtrasAndArrayReadAlike) {
  // The same leaf in declaration order, then shuffled with an unknown nested member, then as a
  // bare array matched by position.
  const char* forms[] = {
      R"({"target":"web","lang_code":"de-DE","files_root":"ab12","build_id":"b-7","signer_identity":"signer@example"})",
      R"({"signer_identity":"signer@example","x":[1,{"y":null}],"build_id":"b-7","files_root":"ab12","lang_code":"de-DE","target":"web"})",
      R"(["web","de-DE","ab12","b-7","signer@example"])",
  };
  for (const char* text : forms) {
    const auto leaf = json::read_text<LocaleLeaf>(text);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(leaf) << text << ": " << leaf.error().text();
    EXPECT_EQ(*leaf, kLeaf) << text;
  }
}

TEST(LocaleLeaf, RoundTripsThroughItsWrittenForm) {
  const std::string text = json::write_compact(kLeaf);
  EXPECT_EQ(
      text,
      R"({"target":"web","lang_code":"de-DE","files_root":"ab12","build_id":"b-7","signer_identity":"signer@example"})");
  EXPECT_EQ(json::read_text<LocaleLeaf>(text).value(), kLeaf);
  const LocaleLeaf empty{};
  // Required means present, not filled in: five empty strings make a valid leaf.
  EXPECT_EQ(json::read_text<LocaleLeaf>(R"(["","","","",""])").value(), empty);
}

struct LocaleLeafRefusalCase {
  const char* input;
  const char* text;
};

const std::vector<LocaleLeafRefusalCase>& locale_leaf_refusal_cases() {
  // Missing members are noticed only at the closing brace, hence column 69 in the first row. The
  // second row lacks both target and signer_identity, and the one declared first is named. A sixth
  // array element is refused where it starts, at column 22, and a repeated key is refused at the
  // key itself, before its value is read.
  static const std::vector<LocaleLeafRefusalCase> cases = {
      {R"({"target":"t","lang_code":"l","files_root":"f","signer_identity":"s"})",
       "missing field `build_id` at line 1 column 69"},
      {R"({"lang_code":"l","files_root":"f","build_id":"b"})", "missing field `target` at line 1 column 49"},
      {R"(["t","l","f","b"])",
       "invalid length 4, expected struct LocaleLeaf with 5 elements at line 1 column 17"},
      {R"(["t","l","f","b","s","x"])", "trailing characters at line 1 column 22"},
      {R"({"target":"t","lang_code":"l","files_root":"f","build_id":7,"signer_identity":"s"})",
       "invalid type: integer `7`, expected a string at line 1 column 59"},
      {R"({"target":"t","target":"u"})", "duplicate field `target` at line 1 column 22"},
      {"5", "invalid type: integer `5`, expected struct LocaleLeaf at line 1 column 1"},
  };
  return cases;
}

class LocaleLeafRefusal : public ::testing::TestWithParam<LocaleLeafRefusalCase> {};

TEST_P(LocaleLeafRefusal, Refusals) {
  const LocaleLeafRefusalCase& c = GetParam();
  EXPECT_EQ(error_of<LocaleLeaf>(c.input), c.text) << c.input;
}

// Rows are named after their input text, as the case struct has no name member.
INSTANTIATE_TEST_SUITE_P(Rows, LocaleLeafRefusal, ::testing::ValuesIn(locale_leaf_refusal_cases()),
                         morva::test::row_names(locale_leaf_refusal_cases(), &LocaleLeafRefusalCase::input));

TEST(LocaleLeaf, ListReadsEveryLeafOrFailsWhole) {
  // The two forms may be mixed within one list.
  const auto leaves = json::read_text<std::vector<LocaleLeaf>>(
      R"([["web","de-DE","ab12","b-7","signer@example"],{"target":"t","lang_code":"l","files_root":"f","build_id":"b","signer_identity":"s"}])");
  ASSERT_TRUE(leaves) << leaves.error().text();
  ASSERT_EQ(leaves->size(), 2u);
  EXPECT_EQ((*leaves)[0], kLeaf);
  EXPECT_EQ((*leaves)[1].signer_identity, "s");
  EXPECT_TRUE(json::read_text<std::vector<LocaleLeaf>>("[]").value().empty());
  // The first leaf is good, but the short second one fails the whole read; column 28 is that inner
  // array's closing bracket.
  EXPECT_EQ(error_of<std::vector<LocaleLeaf>>(R"([["a","b","c","d","e"],["a"]])"),
            "invalid length 1, expected struct LocaleLeaf with 5 elements at line 1 column 28");
  EXPECT_EQ(error_of<std::vector<LocaleLeaf>>(R"({"target":"t"})"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
