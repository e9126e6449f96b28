// Whole-document reading into json::Value: every syntax message once, the position rules, the
// held form of numbers and objects, and the nesting allowance.
#include "base/json/record.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
// Runs JSON text through the reader and compares the outcome as one string: an error with its
// position, or the value written back compactly. Row tables drive the parameterised suites, while
// the other tests build their input in loops so that lengths and sizes cross the reader's step
// bounds. A second route reads the same text as a member that no record declares, using the
// field-less record here, so that skipping a value can be compared with building it. The
// large-tree tests take parts out of a tree, free the rest and then read the parts.
struct NoFields {};
}  // namespace

// With no fields declared, the key lookup in RecordCodec runs off its empty table at once, so any
// member name counts as unknown. No unknown_members is declared either, so read_text sends the
// member's value to skip_value() instead of refusing it.
template <>
struct morva::json::Record<NoFields> {
  static constexpr std::string_view name = "NoFields";
  // The empty tuple still has to be present: declared_record detects a record by its `fields`, and
  // Codecs would not compile for this type without it.
  static constexpr auto fields = std::tuple{};
};

namespace {

namespace json = morva::json;

// The "ok " prefix keeps a value that was read from being mistaken for an error text, so one
// string comparison covers both outcomes.
std::string parsed(std::string_view input) {
  auto r = json::parse_text(input);
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// The same result form as parsed(), but through the byte entry point, which also checks UTF-8.
// ByteInputChecksUtf8 feeds both functions the same bytes to show the difference.
std::string parsed_bytes(std::string_view input) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
  auto r = json::parse_bytes(morva::ByteView(p, input.size()));
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

// One case: `expected` is the complete string parsed() returns, so it starts with "ok " where the
// input is valid and otherwise holds message, line and column.
struct Row {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<Row>& syntax_rows() {
  static const std::vector<Row> rows = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white only", "   ", "EOF while parsing a value at line 1 column 3"},
      {"open list", "[", "EOF while parsing a list at line 1 column 1"},
      {"open list after element", "[1", "EOF while parsing a list at line 1 column 2"},
      {"after comma in list", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"after member", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"after comma in object", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"after colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"open string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"open escape", R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {"short hex", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"colon missing", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"list comma missing", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"object comma missing", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"bad literal", "trux", "expected ident at line 1 column 4"},
      {"short literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"no value", "x", "expected value at line 1 column 1"},
      {"comma first in list", "[,1]", "expected value at line 1 column 2"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma first in object", "{,}", "key must be a string at line 1 column 2"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"spaced trailing comma in list", "[1 ,\n ]", "trailing comma at line 2 column 2"},
      {"spaced trailing comma in object", "{\"a\":1 ,\n }", "trailing comma at line 2 column 2"},
      {"spaced comma then end in list", "[1 , ", "EOF while parsing a value at line 1 column 5"},
      {"spaced comma then end in object", R"({"a":1 , )", "EOF while parsing a value at line 1 column 9"},
      {"key after comma not a string", R"({"a":1 , 2})", "key must be a string at line 1 column 10"},
      {"first key not a string", "{ 1:2}", "key must be a string at line 1 column 3"},
      {"colon missing after spaced key", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"extra bracket", "[]]", "trailing characters at line 1 column 3"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"point alone", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point letter", "1.e5", "invalid number at line 1 column 3"},
      {"exponent alone", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent letter", "1ex", "invalid number at line 1 column 3"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex digit", R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"high surrogate alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"high surrogate then other escape", R"("\ud800\n")",
       "unexpected end of hex escape at line 1 column 9"},
      {"high surrogate then non-low", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"low surrogate alone", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"raw control", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw newline", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lines and columns", "{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"carriage return counts as a byte", "[1,\r\n\r 2 3]", "expected `,` or `]` at line 2 column 5"},
  };
  // The rows live in one static, so the reference stays valid and the values and the test names of
  // the suite come from the same table in the same order.
  return rows;
}

class JsonSyntaxMessages : public ::testing::TestWithParam<Row> {};

TEST_P(JsonSyntaxMessages, EveryMessageAndItsPosition) {
  const Row& row = GetParam();
  // Comparing the whole text checks message, line and column together; a right message at a wrong
  // column fails.
  EXPECT_EQ(parsed(row.input), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonSyntaxMessages, ::testing::ValuesIn(syntax_rows()),
                         morva::test::row_names(syntax_rows(), &Row::name));

// Unknown members of records are skipped, never built; their errors must not differ.
const std::vector<Row>& skipped_rows() {
  // Each input here must be a fault on the first line and inside the value itself. After a newline
  // the column would no longer move by the prefix length, and text after a complete value gets a
  // different message inside an object than at the top level.
  static const std::vector<Row> rows = {
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"bad number", "[01]", "invalid number at line 1 column 3"},
      {"bad escape", R"(["\q"])", "invalid escape at line 1 column 4"},
      {"comma missing", "[[1] 2]", "expected `,` or `]` at line 1 column 6"},
      {"colon missing", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"open", "[[", "EOF while parsing a list at line 1 column 2"},
  };
  return rows;
}

class JsonSyntaxSkipped : public ::testing::TestWithParam<Row> {};

TEST_P(JsonSyntaxSkipped, SkippedValuesAreCheckedTheSameWay) {
  const Row& row = GetParam();
  EXPECT_EQ(parsed(row.input), row.expected);
  // The same value as an unknown member: the same message, the column shifted by the prefix.
  const std::string prefix = R"({"unknown":)";
  // The object is left unclosed on purpose: the fault lies inside the member's value, so the read
  // stops before a closing brace would matter.
  const auto skipped = json::read_text<NoFields>(prefix + row.input);
  // This has to stop the test, since error() may be called only on a result that holds no value.
  ASSERT_FALSE(skipped.has_value());
  const auto direct = json::parse_text(row.input).error();
  EXPECT_EQ(skipped.error().message, direct.message);
  // The prefix is 11 bytes long, so "[1,]", which fails at column 4 when read directly, has to
  // fail at column 15 here.
  EXPECT_EQ(skipped.error().column, direct.column + prefix.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonSyntaxSkipped, ::testing::ValuesIn(skipped_rows()),
                         morva::test::row_names(skipped_rows(), &Row::name));

const std::vector<Row>& held_form_rows() {
  static const std::vector<Row> rows = {
      {"members sorted, last duplicate wins", R"({"b":1,"a":2,"a":3})", R"(ok {"a":3,"b":1})"},
      {"byte order of names", "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "ok {\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"prefix first", R"({"ab":1,"a":2})", R"(ok {"a":2,"ab":1})"},
      {"minus zero normalised", "-0", "ok 0"},
      {"fraction kept", "1.50", "ok 1.50"},
      {"exponent kept", "1E5", "ok 1E5"},
      {"negative zero fraction kept", "-0.0", "ok -0.0"},
      {"big integer kept", "18446744073709551616", "ok 18446744073709551616"},
      {"u64 max", "18446744073709551615", "ok 18446744073709551615"},
      {"i64 min", "-9223372036854775808", "ok -9223372036854775808"},
      {"below i64 kept", "-9223372036854775809", "ok -9223372036854775809"},
      {"beyond float range kept", "1e400", "ok 1e400"},
      {"strings unescaped and re-escaped", R"("a\/b\u0001\u00e9\ud83d\ude00")",
       "ok \"a/b\\u0001\xc3\xa9\xf0\x9f\x98\x80\""},
      {"literals and white space", " [ true , false , null ] \n", "ok [true,false,null]"},
      {"nested", R"({"a":[{"b":{}},[]]})", R"(ok {"a":[{"b":{}},[]]})"},
      {"escaped names outlive later strings", R"({"b\u0041":"x\n","a\n":{"c\u0042":"y\t","c":1}})",
       R"(ok {"a\n":{"c":1,"cB":"y\t"},"bA":"x\n"})"},
      {"duplicate of an escaped name", R"({"a\u0062":1,"ab":2,"a":0})", R"(ok {"a":0,"ab":2})"},
      {"names alike in their first eight bytes", R"({"abcdefghZ":1,"abcdefgh":2,"abcdefghA":3})",
       R"(ok {"abcdefgh":2,"abcdefghA":3,"abcdefghZ":1})"},
      {"a zero byte after a name's end", R"({"a\u0000":1,"a":2,"a\u0000\u0000":3})",
       R"(ok {"a":2,"a\u0000":1,"a\u0000\u0000":3})"},
      {"duplicate of a long name", R"({"abcdefghij":1,"b":0,"abcdefghij":2})",
       R"(ok {"abcdefghij":2,"b":0})"},
  };
  return rows;
}

class JsonValuesHeldForm : public ::testing::TestWithParam<Row> {};

TEST_P(JsonValuesHeldForm, HeldForm) {
  const Row& row = GetParam();
  EXPECT_EQ(parsed(row.input), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonValuesHeldForm, ::testing::ValuesIn(held_form_rows()),
                         morva::test::row_names(held_form_rows(), &Row::name));

TEST(JsonValues, LargeObjectsSortedAndUnique) {
  // Beyond a handful of members the reader sorts differently; the held form must not change.
  std::string input = "{", expected = "ok {";
  // Names go in from k139 down to k100, the reverse of the held order. Adding 100 gives each
  // number three digits, so byte order and numeric order agree. The trailing comma of the last
  // round is completed by the members added next.
  for (int i = 39; i >= 0; --i) input += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  // Both names were already written above, so 42 members are read and 40 held. The later k139 also
  // brings an object whose own names need sorting.
  input += R"("k105":"last","k139":[{"z":1,"y":2}]})";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) expected += ",";
    // Only the two repeated names differ from their index: k105 must hold the later string, and
    // k139 the later list with y before z.
    const std::string value = i == 5 ? "\"last\"" : i == 39 ? R"([{"y":2,"z":1}])" : std::to_string(i);
    expected += "\"k" + std::to_string(100 + i) + "\":" + value;
  }
  EXPECT_EQ(parsed(input), expected + "}");
}

TEST(JsonValues, PartsOfALargeTreeOutliveIt) {
  // A large tree's containers share storage; each part must stay whole on its own, be changed,
  // and be freed on another thread.
  std::string input = "[";
  for (int i = 0; i < 2000; ++i) input += R"({"b":[1,2],"a":{"c":"long enough for the heap"}},)";
  // Each record above ends in a comma, so an empty list closes the input as element 2000; without
  // it the text would fail with a trailing comma.
  input += "[]]";
  auto tree = json::parse_text(input);
  ASSERT_TRUE(tree.has_value());
  // The two parts leave the tree in different ways: a whole element here, and next only the array
  // inside another element, whose owner stays behind.
  json::Value kept = std::move(tree->as_array()[1000]);
  json::Array tail = std::move(tree->as_array()[1999].as_object().find("b")->as_array());
  // The tree is freed while `kept` and `tail` are still held, so whatever follows runs on parts
  // whose siblings and parents are gone.
  tree.value() = json::Value();
  // Joins two parts that came from different places in the freed tree; the name "d" sorts after
  // "a" and "b".
  kept.as_object().insert_or_assign("d", json::Value(std::move(tail)));
  // The array was read with two elements, so this push makes it grow after its tree has been
  // freed.
  kept.as_object().find("b")->as_array().push_back("x");
  EXPECT_EQ(json::write_compact(kept), R"({"a":{"c":"long enough for the heap"},"b":[1,2,"x"],"d":[1,2]})");
  // The assignment inside the lambda makes the release happen on the new thread, not the one that
  // parsed; `mutable` is needed to assign to the captured value.
  std::thread([moved = std::move(kept)]() mutable { moved = json::Value(); }).join();
}

// A change to any part of a large tree, then the tree freed: what is kept reads as expected,
// and nothing is freed twice or left behind (the sanitizer's part).
struct ChangeRow {
  const char* name;
  std::function<json::Value(json::Value&)> change;  // returns what is kept
  // The compact text of the value `change` returns, compared only after the tree has been freed.
  std::string kept;
};

// Every change gets a fresh list of 2000 elements from the test below, where element N reads
// {"a":{"c":"long enough for the heap N"},"b":[1,2]}. What a row returns must own its content, by
// move or by copy, because the tree is freed before it is read.
const std::vector<ChangeRow>& change_rows() {
  static const std::vector<ChangeRow> rows = {
      {"element replaced",
       [](json::Value& t) {
         // Replaces the number 1 with a string too long to be held inline, so the tree then holds
         // a block that was not there when it was parsed.
         t.as_array()[3].as_object().find("b")->as_array()[0] = json::Value("a string past the inline limit");
         // Constructing from an lvalue copies, so the changed element also stays in the tree and
         // is freed with it.
         return json::Value(t.as_array()[3]);
       },
       R"({"a":{"c":"long enough for the heap 3"},"b":["a string past the inline limit",2]})"},
      {"element moved out", [](json::Value& t) { return std::move(t.as_array()[1500]); },
       R"({"a":{"c":"long enough for the heap 1500"},"b":[1,2]})"},
      {"nested array moved out",
       [](json::Value& t) {
         // Takes only the inner array; the member "b" that held it remains in the tree in its
         // moved-from state.
         return json::Value(std::move(t.as_array()[1700].as_object().find("b")->as_array()));
       },
       "[1,2]"},
      {"pushed past its exact size",
       [](json::Value& t) {
         json::Array& b = t.as_array()[1800].as_object().find("b")->as_array();
         // Five pushes onto [1,2] give [1,2,0,1,2,3,4], so the two elements that were read must
         // survive the growth.
         for (int i = 0; i < 5; ++i) b.push_back(i);
         return json::Value(b);
       },
       "[1,2,0,1,2,3,4]"},
      {"popped then pushed",
       [](json::Value& t) {
         json::Array& b = t.as_array()[1801].as_object().find("b")->as_array();
         b.pop_back();
         b.push_back("x");
         b.push_back("y");
         b.insert(b.begin(), json::Value(0));
         // Step by step: [1,2] is popped to [1], the pushes give [1,"x","y"], the insert gives
         // [0,1,"x","y"], and erasing index 1 leaves [0,"x","y"].
         b.erase(b.begin() + 1);
         return json::Value(b);
       },
       R"([0,"x","y"])"},
      {"member inserted and erased",
       [](json::Value& t) {
         json::Object& o = t.as_array()[1900].as_object();
         // "aa" sorts between "a" and "b", so "b" has to move to make room and is then erased from
         // its new place.
         o.insert_or_assign("aa", json::Value("a string past the inline limit"));
         EXPECT_TRUE(o.erase("b"));
         return std::move(t.as_array()[1900]);
       },
       R"({"a":{"c":"long enough for the heap 1900"},"aa":"a string past the inline limit"})"},
      {"member name changed in place",
       [](json::Value& t) {
         // begin() is "a" although "b" comes first in the text, because members are held sorted.
         // The new name still sorts before "b", so the object's order holds.
         json::Member& m = *t.as_array()[1901].as_object().begin();
         m.name = json::Text("a name past the inline limit");
         return json::Value(m.value);
       },
       R"({"c":"long enough for the heap 1901"})"},
      {"elements swapped",
       [](json::Value& t) {
         // After the swap index 0 holds what was element 1999, and that is what is moved out; the
         // old element 0 is freed with the tree from the last position.
         std::swap(t.as_array()[0], t.as_array()[1999]);
         return std::move(t.as_array()[0]);
       },
       R"({"a":{"c":"long enough for the heap 1999"},"b":[1,2]})"},
      {"resized and cleared",
       [](json::Value& t) {
         t.as_array()[10].as_object().find("b")->as_array().clear();
         // Drops elements 1000 to 1999. Element 10 lies below the cut, so it is still there to be
         // moved out with its list emptied.
         t.as_array().resize(1000);
         return std::move(t.as_array()[10]);
       },
       R"({"a":{"c":"long enough for the heap 10"},"b":[]})"},
      {"tree replaced by its own part",
       [](json::Value& t) {
         // The source lies inside the very tree being assigned to, so its content has to be taken
         // before the old tree is released; the string for index 1234 is what remains.
         t = std::move(t.as_array()[1234].as_object().find("a")->as_object().begin()->value);
         return json::Value(t);
       },
       R"("long enough for the heap 1234")"},
      {"copied whole", [](json::Value& t) { return json::Value(t.as_array()[1600]); },
       R"({"a":{"c":"long enough for the heap 1600"},"b":[1,2]})"},
  };
  return rows;
}

class JsonLargeTreeChanges : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(JsonLargeTreeChanges, WhatIsKeptOutlivesTheTree) {
  const ChangeRow& row = GetParam();
  std::string input = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) input += ',';
    // The index in the string tells elements apart, so a row that ended up with a neighbour's
    // content would fail. "b" is written before "a" so that the members have to be reordered.
    input += R"({"b":[1,2],"a":{"c":"long enough for the heap )" + std::to_string(i) + R"("}})";
  }
  input += "]";
  auto tree = json::parse_text(input);
  ASSERT_TRUE(tree.has_value());
  json::Value kept = row.change(*tree);
  // The order matters: freeing the tree before `kept` is read is what would expose a part that
  // still pointed into it.
  tree.value() = json::Value();
  EXPECT_EQ(json::write_compact(kept), row.kept);
  std::thread([moved = std::move(kept)]() mutable { moved = json::Value(); }).join();
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonLargeTreeChanges, ::testing::ValuesIn(change_rows()),
                         morva::test::row_names(change_rows(), &ChangeRow::name));

TEST(JsonValues, RepeatedNamesInALargeTree) {
  // The first of two equal names is dropped while the tree is carved; what is around it must
  // still be freed once.
  std::string input = "[";
  for (int i = 0; i < 1000; ++i) {
    input +=
        R"({"n":{"x":["a string past the inline limit"]},"m":1,"n":{"y":[")" + std::to_string(i) + R"("]}},)";
  }
  input += "0]";
  auto tree = json::parse_text(input);
  ASSERT_TRUE(tree.has_value());
  // Record 999 has three members in the text and two in the tree: the later "n", with "y",
  // replaces the one with "x".
  EXPECT_EQ(json::write_compact(tree->as_array()[999]), R"({"m":1,"n":{"y":["999"]}})");
  // Goes one level below the surviving duplicate and takes the list itself, so its enclosing
  // object is freed with the tree.
  json::Value kept = std::move(tree->as_array()[500].as_object().find("n")->as_object().begin()->value);
  tree.value() = json::Value();
  EXPECT_EQ(json::write_compact(kept), R"(["500"])");
}

// A document of `items` records, each naming its index, whose tree is carved from whole chunks.
std::string records_text(int items, int salt) {
  std::string s = "[";
  for (int i = 0; i < items; ++i) {
    if (i > 0) s += ',';
    // The keys are already in byte order and the numbers in their held form, so writing a record
    // back gives exactly this text. Item 7 with salt 1 reads {"i":7,"s":1,"t":["a string past the
    // inline limit",[0,0]]}; the salt shows which document a record came from.
    s += R"({"i":)" + std::to_string(i) + R"(,"s":)" + std::to_string(salt) +
         R"(,"t":["a string past the inline limit",[0,0]]})";
  }
  return s + "]";
}

TEST(JsonValues, FreedTreesChunksKeptWithinTheirBound) {
  // A large tree's chunks are kept for the next large tree when it is freed, not given back to
  // the heap after every document; a tree larger than the bound keeps only the bound.
  const std::string small = records_text(4000, 0), huge = records_text(50000, 1);
  {
    // The huge tree comes first and is freed at the end of this block, which fills the kept
    // storage to its bound. The small tree that follows therefore has chunks to draw on.
    auto tree = json::parse_text(huge);
    ASSERT_TRUE(tree.has_value());
  }
  EXPECT_EQ(json::tree_storage::kept_bytes(), json::tree_storage::kKeptBytes);
  auto tree = json::parse_text(small);
  ASSERT_TRUE(tree.has_value());
  // The store was just seen to be full, so the shortfall now is what the small tree took from it.
  const std::size_t taken = json::tree_storage::kKeptBytes - json::tree_storage::kept_bytes();
  EXPECT_GE(taken, std::size_t{8} * 65536);  // the new tree's chunks came from those kept
  EXPECT_EQ(json::write_compact(tree->as_array()[3999]),
            R"({"i":3999,"s":0,"t":["a string past the inline limit",[0,0]]})");
  // Returning the small tree's chunks has to bring the store back to exactly the bound, neither
  // losing chunks nor going past it.
  tree.value() = json::Value();
  EXPECT_EQ(json::tree_storage::kept_bytes(), json::tree_storage::kKeptBytes);
}

TEST(JsonValues, KeptChunksReusedAcrossThreads) {
  // Trees parsed on four threads at once, each freed on the next thread while it parses its own,
  // and a part of each kept past its tree: no tree may see another's blocks in the chunks it is
  // handed back (the sanitizer's part: nothing freed twice, nothing read after its free).
  constexpr int kThreads = 4, kRounds = 6, kItems = 2500;
  std::vector<std::string> texts;
  // The thread's number is the salt, so a record that shows up in another thread's tree is
  // recognisable by its "s".
  for (int t = 0; t < kThreads; ++t) texts.push_back(records_text(kItems, t));
  // Each round frees the trees of the round before, parsed on other threads.
  std::vector<json::Value> before(kThreads), handed(kThreads), parts(kThreads);
  // Each thread writes only its own slot, and the main thread reads the slots after joining, so no
  // lock is needed.
  std::vector<std::string> faults(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run; the vectors
      // are shared by reference.
      threads.emplace_back([&, t] {
        // Thread t frees the tree that thread t + 1 parsed a round earlier, with thread 3 wrapping
        // round to slot 0. Each slot thus has exactly one thread clearing it. In the first round
        // the slots are still empty.
        before[(t + 1) % kThreads] = json::Value();
        auto tree = json::parse_text(texts[t]);
        if (!tree) {
          faults[t] = tree.error().text();
          return;
        }
        const std::string s = std::to_string(t);
        // Samples the first, middle and last records, 0, 1250 and 2499, so that the start and the
        // end of the tree are both looked at.
        for (int i : {0, kItems / 2, kItems - 1}) {
          const std::string want = R"({"i":)" + std::to_string(i) + R"(,"s":)" + s +
                                   R"(,"t":["a string past the inline limit",[0,0]]})";
          if (json::write_compact(tree->as_array()[static_cast<std::size_t>(i)]) != want) faults[t] = want;
        }
        // Takes record 833 after the samples have been compared. The assignment also frees the
        // part kept from the round before, whose tree may already be gone.
        parts[t] = std::move(tree->as_array()[kItems / 3]);
        handed[t] = std::move(*tree);
      });
    }
    // All threads must have ended before the swap and the checks, which touch the same vectors.
    for (auto& th : threads) th.join();
    // This round's trees become the ones the next round frees, and `handed` receives the emptied
    // slots. The trees of the last round go when the vectors are destroyed.
    std::swap(before, handed);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(faults[t], "") << "thread " << t << " round " << round;
      EXPECT_EQ(json::write_compact(parts[t]), R"({"i":)" + std::to_string(kItems / 3) + R"(,"s":)" +
                                                   std::to_string(t) +
                                                   R"(,"t":["a string past the inline limit",[0,0]]})");
    }
  }
}

// The tree's reader scans strings sixteen bytes and digits eight bytes a step, and unescapes into
// a buffer in blocks; the skipped route checks the same bytes one by one. Around every step's
// bounds, and with the input ending just after the value, the value read must be the one written
// and an error must be the skipped route's, at its column.
std::string skipped_error(const std::string& input) {
  const std::string prefix = R"({"unknown":)";
  // The closing brace completes the object, so this read succeeds exactly when the value is sound;
  // only then is the answer "ok".
  if (json::read_text<NoFields>(prefix + input + "}").has_value()) return "ok";
  // Read again without the brace, so that the input ends where the value does. With it, "1." would
  // meet a brace and give an invalid number instead of an early end. The open object also makes
  // this read fail, so there is an error to return.
  const auto skipped = json::read_text<NoFields>(prefix + input);
  // Taking off the 11 bytes of the prefix makes the column comparable with tree_error(): column 14
  // here is column 3 of the value. This holds for input on one line.
  return skipped.error().message + " at column " + std::to_string(skipped.error().column - prefix.size());
}

// Gives the same wording as skipped_error(), so the two results can be compared directly.
std::string tree_error(const std::string& input) {
  const auto tree = json::parse_text(input);
  if (tree.has_value()) return "ok";
  return tree.error().message + " at column " + std::to_string(tree.error().column);
}

TEST(JsonValues, StringsAtEveryLengthAndEnd) {
  struct Escape {
    const char* written;
    std::string read;
  };
  const std::vector<Escape> escapes = {{"", ""},
                                       {R"(\n)", "\n"},
                                       {R"(\")", "\""},
                                       {R"(\u00e9)", "\xc3\xa9"},
                                       {R"(\ud83d\ude00\t)", "\xf0\x9f\x98\x80\t"}};
  // Cycles through 26 letters from `first`, so a block copied to the wrong place or left out
  // changes the text, which one repeated letter would hide.
  const auto plain = [](std::size_t n, char first) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(first + i % 26);
    return out;
  };
  // Runs of 0 to 40 bytes put the escape at every offset within a sixteen-byte step and carry it
  // past the second step's end.
  for (std::size_t before = 0; before <= 40; ++before) {
    for (const std::size_t after : {0, 1, 7, 15, 16, 17, 31}) {
      for (const Escape& e : escapes) {
        for (const bool twice : {false, true}) {
          // The written and the read form are built side by side. With before 2, after 1 and the
          // newline escape used twice, ab\nA\n in the text must read as "ab", a newline, "A" and a
          // newline. The second use puts an escape right before the closing quote.
          const std::string written =
              plain(before, 'a') + e.written + plain(after, 'A') + (twice ? e.written : "");
          const std::string read = plain(before, 'a') + e.read + plain(after, 'A') + (twice ? e.read : "");
          SCOPED_TRACE(written);
          // Here the input ends at the closing quote, so a step reaching beyond the string would
          // leave the input.
          const auto alone = json::parse_text("\"" + written + "\"");
          ASSERT_TRUE(alone.has_value());
          EXPECT_EQ(alone->as_string(), read);
          // The same string as an element, a member name and a member value, each followed by
          // further bytes and read after other strings.
          const auto inside =
              json::parse_text("[\"" + written + "\",{\"" + written + "\":\"" + written + "\"}]");
          ASSERT_TRUE(inside.has_value());
          EXPECT_EQ(inside->as_array()[0].as_string(), read);
          const json::Member& m = *inside->as_array()[1].as_object().begin();
          EXPECT_EQ(m.name.view(), read);
          EXPECT_EQ(m.value.as_string(), read);
        }
      }
    }
    for (const char* fault : {R"(\x")", R"(\u12g4")", "\x01\"", R"(\)", R"(\u12)", ""}) {
      // The second form puts an escape and 20 plain letters first, so the fault is met when part
      // of the string has already been unescaped.
      for (const std::string& escaped : {std::string(), std::string(R"(\n)") + plain(20, 'k')}) {
        const std::string input = "\"" + escaped + plain(before, 'a') + fault;
        SCOPED_TRACE(input);
        EXPECT_EQ(tree_error(input), skipped_error(input));
        // Two equal "ok" results would satisfy the comparison above, so the fault itself has to be
        // confirmed.
        EXPECT_NE(tree_error(input), "ok");
        // Where the string is unfinished, the added bracket becomes part of it: a lone backslash
        // turns into the bad escape \] instead of an early end. Both routes have to change their
        // message alike.
        EXPECT_EQ(tree_error("[" + input + "]"), skipped_error("[" + input + "]"));
      }
    }
  }
}

TEST(JsonValues, NumbersAtEveryLengthAndEnd) {
  // Repeats 1 to 9 and leaves out 0, so no length produces a leading zero.
  const auto digits = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('1' + i % 9);
    return out;
  };
  // Lengths up to 21 pass the 20 digits of the largest unsigned 64-bit number, so values that fit
  // no integer type are covered too.
  for (std::size_t whole = 1; whole <= 21; ++whole) {
    for (const std::size_t fraction : {0, 1, 7, 8, 9, 17}) {
      for (const char* exponent : {"", "e5", "E-12345678", "e+123456789"}) {
        // Even lengths get a minus sign, which shifts the digits by one byte. For whole 2,
        // fraction 1 and "e5" the text is -12.1e5.
        std::string text = (whole % 2 == 0 ? "-" : "") + digits(whole);
        if (fraction > 0) text += "." + digits(fraction);
        text += exponent;
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text), "ok " + text);
        // The first copy is ended by a comma and the second by a bracket, where the number read
        // alone is ended by the input itself.
        EXPECT_EQ(parsed("[" + text + "," + text + "]"), "ok [" + text + "," + text + "]");
      }
    }
    // The last entry only adds a digit, so "1" becomes the valid "10" and both routes answer "ok".
    // For that reason there is no check here that an error occurred.
    for (const char* fault : {".", ".x", "e", "ex", "e+", ".1e", "0"}) {
      const std::string input = digits(whole) + fault;
      SCOPED_TRACE(input);
      EXPECT_EQ(tree_error(input), skipped_error(input));
      EXPECT_EQ(tree_error("[" + input + "]"), skipped_error("[" + input + "]"));
    }
  }
}

TEST(JsonValues, EmptyContainersFirstOnAThread) {
  // A thread's first read starts with no buffers at all.
  for (const char* input : {"{}", "[]", R"({"a":{}})", "[[]]"}) {
    std::string out;
    // Each input gets a new thread, so no earlier read can have prepared that thread's buffers;
    // the join comes before `out` is read.
    std::thread([&] { out = parsed(input); }).join();
    EXPECT_EQ(out, std::string("ok ") + input);
  }
}

TEST(JsonValues, NestingAllowance) {
  const auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(parsed(nest(127)), "ok " + nest(127));
  // The bracket that opens level 128 is refused, and as each level takes one byte, that is column
  // 128.
  EXPECT_EQ(parsed(nest(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  // Each level is the five bytes {"a": so the 128th brace stands at 127 * 5 + 1 = 636. The objects
  // are never closed; the limit is met before the input ends.
  EXPECT_EQ(parsed(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonValues, ByteInputChecksUtf8) {
  // The byte c3 needs a continuation byte, which 28 is not. The column is that of the closing
  // quote, byte 4, not of the bad byte.
  EXPECT_EQ(parsed_bytes("\"\xc3\x28\""), "invalid unicode code point at line 1 column 4");
  // These four bytes would encode a code point above U+10FFFF. Names are checked as values are,
  // with the fault again placed at the closing quote, byte 7.
  EXPECT_EQ(parsed_bytes("{\"\xf4\x90\x80\x80\":1}"), "invalid unicode code point at line 1 column 7");
  EXPECT_EQ(parsed_bytes("\"\xe2\x82\xac\""), "ok \"\xe2\x82\xac\"");
  // Text input is taken without a UTF-8 check, so the same bytes pass through unchanged.
  EXPECT_EQ(parsed("\"\xc3\x28\""), "ok \"\xc3\x28\"");
}

TEST(JsonValues, Accessors) {
  const auto v = json::parse_text(R"({"n":-5,"u":18446744073709551615,"f":1.5,"s":"x","l":[1]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("n")->as_i64(), -5);
  // A number outside the asked type gives none instead of a wrapped value; likewise 1.5 is not cut
  // down to an integer below.
  EXPECT_EQ(v->find("n")->as_u64(), std::nullopt);
  EXPECT_EQ(v->find("u")->as_u64(), UINT64_MAX);
  EXPECT_EQ(v->find("f")->as_f64(), 1.5);
  EXPECT_EQ(v->find("f")->as_i64(), std::nullopt);
  EXPECT_EQ(v->find("s")->as_string(), "x");
  EXPECT_EQ(v->find("l")->as_array().size(), 1u);
  EXPECT_EQ(v->find("missing"), nullptr);

  // An object built in code follows the reader's rules: names are sorted and the later "b" wins.
  json::Object o{{"b", 1}, {"a", "x"}, {"b", 2}};
  EXPECT_EQ(json::write_compact(json::Value(o)), R"({"a":"x","b":2})");
  o.insert_or_assign("aa", json::Value(true));
  EXPECT_TRUE(o.erase("a"));
  // erase() reports whether the name was there, so the second call returns false.
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(json::write_compact(json::Value(o)), R"({"aa":true,"b":2})");
  // JSON has no form for NaN, so from_f64 gives the default value instead of a number.
  EXPECT_EQ(json::Value::from_f64(std::nan("")), json::Value());
  EXPECT_EQ(json::write_compact(json::Value(json::Array{1, "two", nullptr, json::Value::from_f64(0.5)})),
            R"([1,"two",null,0.5])");
}

// Each native type becomes the JSON kind it names; nothing on the way in turns into a boolean.
TEST(JsonValues, NativeValuesKeepTheirKind) {
  // The float 0.9f must be written as 0.9, not with the digits it gains when widened to double,
  // and 1.0 must keep its fraction instead of becoming 1.
  const json::Object moderation{{"confidence", 0.9}, {"score", 1.0}, {"ratio", 0.9f},
                                {"flagged", true},   {"count", 3},   {"label", "x"}};
  EXPECT_EQ(json::write_compact(json::Value(moderation)),
            R"({"confidence":0.9,"count":3,"flagged":true,"label":"x","ratio":0.9,"score":1.0})");
  EXPECT_EQ(json::Value(std::nan("")), json::Value());
  // Pointers convert to bool implicitly in C++, so without these checks a stray pointer could
  // compile and be stored as true. A char is refused as well, as it could pass for a number.
  static_assert(!std::is_constructible_v<json::Value, const int*>);
  static_assert(!std::is_constructible_v<json::Value, void*>);
  static_assert(!std::is_constructible_v<json::Value, char>);
  static_assert(!std::is_convertible_v<const json::Object*, json::Value>);
}

}  // namespace
