// json::Text, the owned text of strings and member names: the bytes on either side of the inline
// limit, copies and moves, byte order, and texts carved from a large tree's chunks.
#include "base/json/text.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace json = morva::json;

struct TextRow {
  const char* name;
  std::string bytes;
};

const std::vector<TextRow>& text_rows() {
  static const std::vector<TextRow> rows = {
      {"empty", ""},
      {"one byte", "a"},
      {"fifteen bytes, the longest held inline", "abcdefghijklmno"},
      {"sixteen bytes, the shortest held in a block", "abcdefghijklmnop"},
      {"long", std::string(300, 'x') + "end"},
      {"zero bytes inside", std::string("a\0b\0", 4)},
      {"zero bytes past the inline limit", std::string(20, '\0')},
      {"bytes above 0x7f", "\xc3\xa9\xff\x80"},
  };
  return rows;
}

class JsonTextHolds : public ::testing::TestWithParam<TextRow> {};

TEST_P(JsonTextHolds, EveryByteThroughCopiesAndMoves) {
  const std::string& bytes = GetParam().bytes;
  const json::Text t(bytes);
  EXPECT_EQ(std::string_view(t), bytes);
  EXPECT_EQ(t.size(), bytes.size());
  EXPECT_EQ(t.empty(), bytes.empty());
  EXPECT_EQ(t.str(), bytes);
  EXPECT_EQ(std::string(t.begin(), t.end()), bytes);

  json::Text copy(t);
  EXPECT_EQ(copy, t);
  if (!bytes.empty()) {
    EXPECT_NE(copy.data(), t.data());  // a copy owns its bytes
  }
  json::Text moved(std::move(copy));
  EXPECT_EQ(moved, bytes);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty and usable
  copy = moved;
  EXPECT_EQ(copy, bytes);

  json::Text other("something else, long enough for a block");
  other = std::move(moved);
  EXPECT_EQ(other, bytes);
  other = other;  // NOLINT: self-assignment keeps the text
  EXPECT_EQ(other, bytes);

  EXPECT_EQ(json::Value(bytes).as_string(), bytes);
  EXPECT_EQ(json::Value(t), json::Value(std::string_view(bytes)));
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonTextHolds, ::testing::ValuesIn(text_rows()),
                         morva::test::row_names(text_rows(), &TextRow::name));

TEST(JsonText, ComparesWithEveryStringForm) {
  const json::Text t("abcdefghijklmnopq");
  const std::string s = "abcdefghijklmnopq";
  EXPECT_TRUE(t == "abcdefghijklmnopq");
  EXPECT_TRUE("abcdefghijklmnopq" == t);
  EXPECT_TRUE(t == s);
  EXPECT_TRUE(t == std::string_view(s));
  EXPECT_TRUE(std::string_view(s) == t);
  EXPECT_TRUE(t != "abcdefghijklmnop");
  EXPECT_TRUE(t < "b");
  EXPECT_TRUE("abc" < t);
  EXPECT_TRUE(t > std::string("abcdefghijklmnop"));
  EXPECT_TRUE(json::Text("b") > t);
}

TEST(JsonText, OrdersByUnsignedBytesAsStdStringDoes) {
  std::vector<std::string> strings = {"z",
                                      "\xc3\xa9",
                                      "Z",
                                      "",
                                      "abcdefghijklmno",
                                      "abcdefghijklmnop",
                                      "abcdefghijklmnoa",
                                      "abcdefghijklmn",
                                      std::string("a\0", 2),
                                      "a"};
  std::vector<json::Text> texts(strings.begin(), strings.end());
  std::sort(strings.begin(), strings.end());
  std::sort(texts.begin(), texts.end());
  ASSERT_EQ(texts.size(), strings.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], strings[i]) << i;
}

TEST(JsonText, TextsOfALargeTreeOutliveItOnAnyThread) {
  // Long strings and names of a large tree are carved from its chunks: each must stay whole
  // after the tree and its neighbours are gone, copy, and be freed on another thread.
  std::string input = "[";
  for (int i = 0; i < 2000; ++i) {
    input += R"({"a name past the inline limit )" + std::to_string(i) +
             R"(":"a string past the inline limit )" + std::to_string(i) + "\"},";
  }
  input += "0]";
  auto tree = json::parse_text(input);
  ASSERT_TRUE(tree.has_value());
  json::Value kept = std::move(tree->as_array()[1234]);
  tree.value() = json::Value();
  ASSERT_TRUE(kept.is_object());
  const json::Member& m = *kept.as_object().begin();
  EXPECT_EQ(m.name, "a name past the inline limit 1234");
  EXPECT_EQ(m.value.as_string(), "a string past the inline limit 1234");
  json::Text name_copy = m.name;
  std::thread([moved = std::move(kept)]() mutable { moved = json::Value(); }).join();
  EXPECT_EQ(name_copy, "a name past the inline limit 1234");
}

// A text is marked known_plain() only when no byte of it needs an escape in a JSON string: the
// reader marks a long string it read without an escape; copies and moves keep the mark, every
// other way of making a text (from bytes, a value's copy, a number) drops it, and no short text,
// name or number carries it.
struct PlainRow {
  const char* name;
  std::string document;  // an array; its first element is the text looked at
  bool marked;
};

const std::vector<PlainRow>& plain_rows() {
  static const std::string long_text = "a string past the inline limit, \xc3\xa9 and \x7f included";
  static const std::vector<PlainRow> rows = {
      {"long, no escape", "[\"" + long_text + "\",0]", true},
      {"long, at the end of the input", "[\"" + long_text + "\"]", true},
      {"sixteen bytes", R"(["abcdefghijklmnop",0])", true},
      {"long, an escape", R"(["a string past the inline limit\n",0])", false},
      {"long, an escape of a plain byte", R"(["a string past the inline limit \u0041",0])", false},
      {"long, an escaped solidus", R"(["a string past the inline limit \/",0])", false},
      {"short, no escape", R"(["fifteen bytes.."])", false},
      {"long number", R"([123456789012345678901234567890])", false},
  };
  return rows;
}

class JsonTextPlain : public ::testing::TestWithParam<PlainRow> {};

TEST_P(JsonTextPlain, MarkedOnlyWhenNoByteNeedsAnEscape) {
  const auto holds_no_stop = [](const json::Text& t) {
    return std::none_of(t.begin(), t.end(),
                        [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
  };
  const auto tree = json::parse_text(GetParam().document);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  const json::Value& v = tree->as_array()[0];
  const json::Text& t = v.text();
  EXPECT_EQ(t.known_plain(), GetParam().marked);
  EXPECT_TRUE(!t.known_plain() || holds_no_stop(t));

  json::Text copy(t);
  EXPECT_EQ(copy.known_plain(), GetParam().marked) << "a copy";
  json::Text moved(std::move(copy));
  EXPECT_EQ(moved.known_plain(), GetParam().marked) << "a move";
  EXPECT_FALSE(copy.known_plain()) << "the moved-from text";  // NOLINT: empty and usable
  json::Text assigned("something else");
  assigned = moved;
  EXPECT_EQ(assigned.known_plain(), GetParam().marked) << "copy-assigned";
  json::Text move_assigned("something else, long enough for a block");
  move_assigned = std::move(assigned);
  EXPECT_EQ(move_assigned.known_plain(), GetParam().marked) << "move-assigned";

  EXPECT_FALSE(json::Text(t.view()).known_plain()) << "from its bytes";
  EXPECT_FALSE(json::Value(v).text().known_plain()) << "a copy of the value";
  EXPECT_FALSE(json::Value::number_text(t).text().known_plain()) << "as a number's text";
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonTextPlain, ::testing::ValuesIn(plain_rows()),
                         morva::test::row_names(plain_rows(), &PlainRow::name));

TEST(JsonText, NamesAndTextsOfEveryLengthFromTheReader) {
  // Every length across the inline limit, as member names, member values and array items, with
  // and without an escape: a marked text never holds a byte to escape, and every unescaped
  // string of sixteen bytes or more is marked.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string bytes(n, 'x');
    const std::string escaped = n == 0 ? "" : bytes.substr(1) + "\\t";
    const std::string doc = "{\"" + bytes + "\":[\"" + bytes + "\",\"" + escaped + "\"],\"" + escaped +
                            "\\n\":\"" + bytes + "\"}";
    const auto tree = json::parse_text(doc);
    ASSERT_TRUE(tree.has_value()) << doc;
    for (const json::Member& m : tree->as_object()) {
      EXPECT_FALSE(m.name.known_plain()) << "name of length " << m.name.size();
      if (m.value.is_string()) {
        EXPECT_EQ(m.value.text().known_plain(), n >= 16) << "value of length " << n;
      }
    }
    const json::Value* array = tree->find(bytes);
    ASSERT_NE(array, nullptr) << doc;
    const json::Array& items = array->as_array();
    EXPECT_EQ(items[0].text().known_plain(), n >= 16) << "item of length " << n;
    EXPECT_FALSE(items[1].text().known_plain()) << "escaped item of length " << n;
  }
}

}  // namespace
