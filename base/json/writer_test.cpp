// The writers over values: the float text, the compact form's escapes and the persist canonical
// form hashed into row hashes; and the plain-run scan every string reader and writer shares.
#include "base/json/writer.hpp"

#include "base/json/emit.hpp"
#include "base/json/json.hpp"
#include "base/json/plain_run.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace json = morva::json;
using json::Value;

std::string canonical(const Value& v) {
  std::string out;
  json::write_canonical_json(out, v);
  return out;
}

struct StopByte {
  const char* name;
  char byte;
};

const std::vector<StopByte>& stop_bytes() {
  static const std::vector<StopByte> stops = {
      {"quote", '"'}, {"backslash", '\\'}, {"nul", '\0'}, {"line feed", '\n'}, {"unit separator", '\x1f'}};
  return stops;
}

class JsonPlainRun : public ::testing::TestWithParam<StopByte> {};

// Each byte that ends a run, at every offset of the sixteen- and eight-byte blocks and the tail,
// among filler bytes that must pass (the edges of the stop ranges and high bytes).
TEST_P(JsonPlainRun, StopsAtFirstQuoteBackslashOrControl) {
  const std::string filler = std::string("a \x21\x5b\x5d\x7f\x80\xa2\xdc\xff", 10);
  const char stop = GetParam().byte;
  for (std::size_t at = 0; at < 41; ++at) {
    std::string s;
    for (std::size_t i = 0; i < 48; ++i) s.push_back(filler[i % filler.size()]);
    s[at] = stop;
    s[at + 3] = '"';  // a later stop does not count
    EXPECT_EQ(json::plain_run(s.data(), s.size()), at) << "at " << at;
    EXPECT_EQ(json::plain_run(s.data(), at), at) << "none within the first " << at;
  }
}

// Every length up to three blocks, the stop at every offset: the last block or word of a range is
// read again overlapping what passed, and a short range as two overlapping words.
TEST_P(JsonPlainRun, StopsAtFirstStopAtEveryLength) {
  const std::string filler = std::string("a \x21\x5b\x5d\x7f\x80\xa2\xdc\xff", 10);
  for (std::size_t n = 1; n <= 48; ++n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(filler[(i * 7) % filler.size()]);
    EXPECT_EQ(json::plain_run(s.data(), n), n) << "none in " << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string t = s;
      t[at] = GetParam().byte;
      if (at + 1 < n) t[n - 1] = '\\';  // a later stop does not count
      EXPECT_EQ(json::plain_run(t.data(), n), at) << "length " << n << " at " << at;
    }
  }
}

// The scan and copy in one pass: every length up to three blocks, the stop at every offset, a
// second stop behind it; the run is counted as plain_run counts it and copied, and no byte is
// written past the range.
TEST_P(JsonPlainRun, CopiedRunEndsAtFirstStopAtEveryLength) {
  const std::string filler = std::string("a \x21\x5b\x5d\x7f\x80\xa2\xdc\xff", 10);
  for (std::size_t n = 0; n <= 48; ++n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(filler[(i * 5) % filler.size()]);
    std::vector<std::string> cases = {s};
    for (std::size_t at = 0; at < n; ++at) {
      std::string t = s;
      t[at] = GetParam().byte;
      if (at + 2 < n) t[at + 2] = '"';
      cases.push_back(t);
    }
    for (const std::string& t : cases) {
      std::string to(n + 16, '\x01');
      const std::size_t run = json::copy_plain_run(to.data(), t.data(), n);
      ASSERT_EQ(run, json::plain_run(t.data(), n)) << "length " << n;
      EXPECT_EQ(to.substr(0, run), t.substr(0, run)) << "length " << n;
      EXPECT_EQ(to.substr(n), std::string(16, '\x01')) << "length " << n;
    }
  }
}

// A short text's block is tested on its first n bytes only (stops fill the rest): a stop within
// them fails it, a byte from the bound up only when a bound is given. A text of 16 to 32 bytes
// goes as two blocks, and a stop at any offset fails it.
TEST_P(JsonPlainRun, BlockCopiesTestTheTextOnly) {
  const std::string filler = std::string("a \x21\x5b\x5d\x7f\x80\xa2\xed\xdc", 10);
  for (std::size_t n = 0; n <= 15; ++n) {
    std::string block(16, GetParam().byte);
    for (std::size_t i = 0; i < n; ++i) block[i] = filler[(i * 3) % filler.size()];
    std::string to(16, '\x01');
    EXPECT_TRUE(json::copy_block_plain(to.data(), block.data(), n)) << "length " << n;
    EXPECT_TRUE(json::copy_block_plain(to.data(), block.data(), n, 0xee)) << "length " << n;
    EXPECT_EQ(to.substr(0, n), block.substr(0, n)) << "length " << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string t = block;
      t[at] = GetParam().byte;
      EXPECT_FALSE(json::copy_block_plain(to.data(), t.data(), n)) << "length " << n << " at " << at;
      t[at] = '\xee';
      EXPECT_TRUE(json::copy_block_plain(to.data(), t.data(), n)) << "length " << n << " at " << at;
      EXPECT_FALSE(json::copy_block_plain(to.data(), t.data(), n, 0xee)) << "length " << n << " at " << at;
    }
  }
  for (std::size_t n = 16; n <= 32; ++n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(filler[(i * 5) % filler.size()]);
    std::string to(n, '\x01');
    EXPECT_TRUE(json::copy_two_blocks_plain(to.data(), s.data(), n)) << "length " << n;
    EXPECT_EQ(to, s) << "length " << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string t = s;
      t[at] = GetParam().byte;
      EXPECT_FALSE(json::copy_two_blocks_plain(to.data(), t.data(), n)) << "length " << n << " at " << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonPlainRun, ::testing::ValuesIn(stop_bytes()),
                         morva::test::row_names(stop_bytes(), &StopByte::name));

const std::vector<std::pair<double, const char*>>& float_text_rows() {
  static const std::vector<std::pair<double, const char*>> rows = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.25, "0.25"},
      {12.75, "12.75"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  return rows;
}

class JsonFloatTextRows : public ::testing::TestWithParam<std::pair<double, const char*>> {};

TEST_P(JsonFloatTextRows, LayoutByDecimalExponent) {
  EXPECT_EQ(json::float_text(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonFloatTextRows, ::testing::ValuesIn(float_text_rows()),
                         morva::test::row_names(float_text_rows(), &std::pair<double, const char*>::second));

TEST(JsonFloatText, LayoutByDecimalExponent) {
  EXPECT_EQ(json::float_text(0.1f), "0.1");
  EXPECT_EQ(json::float_text(16777216.0f), "16777216.0");
}

TEST(JsonDecimal, CorrectlyRoundedAndRanged) {
  EXPECT_EQ(json::decimal_to_f64("0.1"), 0.1);
  EXPECT_EQ(json::decimal_to_f64("-1e-400"), -0.0);
  EXPECT_TRUE(std::signbit(*json::decimal_to_f64("-1e-400")));
  EXPECT_EQ(json::decimal_to_f64("1.7976931348623159e308"), std::nullopt);
  EXPECT_EQ(json::decimal_to_f64("0e999999999999"), 0.0);
  EXPECT_EQ(json::decimal_to_f64("1."), std::nullopt);
  EXPECT_EQ(json::decimal_to_f64("inf"), std::nullopt);
  EXPECT_EQ(json::decimal_to_f32("1.00000001"), 1.0f);
  EXPECT_EQ(json::decimal_to_f32("3.5e38"), std::nullopt);
}

TEST(JsonCompactWriter, RawUtf8AndControlEscapes) {
  const Value v(std::string("caf\xc3\xa9 \x01\x1f\x7f\"\\/\b\f\n\r\t\xf0\x9f\x98\x80"));
  EXPECT_EQ(json::write_compact(v),
            "\"caf\xc3\xa9 \\u0001\\u001f\x7f\\\"\\\\/\\b\\f\\n\\r\\t\xf0\x9f\x98\x80\"");
}

// The compact text of documents that reach each way through the writer (short and long texts
// with and without escapes at the block edges, numbers as held whether short or long, empty and
// nested containers, names in byte order), as the writer that appended piece by piece wrote it.
struct CompactRow {
  const char* name;
  const char* document;
  const char* compact;
};

const std::vector<CompactRow>& compact_rows() {
  static const std::vector<CompactRow> rows = {
      {"scalars",
       R"([null,true,false,0,-0,1.50,1E2,-3e-7,1e21,0.12345678901234567,-1.2345678901234567e-300,)"
       R"(123456789012345678901234567890,"",[],{},[[]],[{}],{"a":[]}])",
       R"([null,true,false,0,0,1.50,1E2,-3e-7,1e21,0.12345678901234567,-1.2345678901234567e-300,)"
       R"(123456789012345678901234567890,"",[],{},[[]],[{}],{"a":[]}])"},
      {"members in byte order",
       R"({"b":1, "a" : {"z":[ 1 , 2 ],"y":null}, "B":"x", "\u00e9":2, "\uE000":3, "\ud83d\ude00":4, "\u0001":5})",
       "{\"\\u0001\":5,\"B\":\"x\",\"a\":{\"y\":null,\"z\":[1,2]},\"b\":1,\"\xc3\xa9\":2,\"\xee\x80\x80\":3,"
       "\"\xf0\x9f\x98\x80\":4}"},
      {"short texts",
       R"(["a","a\"","\\b","fifteen bytes!!","fifteen bytes!\n","sixteen bytes!!!","sixteen bytes!\t\"",)"
       R"("\u0000\u001f\u007f","caf\u00e9\b\f\r"])",
       "[\"a\",\"a\\\"\",\"\\\\b\",\"fifteen bytes!!\",\"fifteen bytes!\\n\",\"sixteen bytes!!!\",\"sixteen "
       "bytes!\\t\\\"\",\"\\u0000\\u001f\x7f\",\"caf\xc3\xa9\\b\\f\\r\"]"},
      {"long texts",
       R"(["thirty-one bytes of plain text.","thirty-two bytes of plain text..","thirty-three bytes, one \"quote\".",)"
       R"("The agent weighed the request against its principles and found no conflict; it proceeds with the \"safe\" option.",)"
       R"("sixty-four bytes: a long run that ends in an escape at the edge\n",)"
       R"({"a name past sixteen bytes, with a \\ in it":"and a value past thirty-two bytes, plain and long"}])",
       "[\"thirty-one bytes of plain text.\",\"thirty-two bytes of plain text..\",\"thirty-three bytes, one "
       "\\\"quote\\\".\",\"The agent weighed the request against its principles and found no conflict; it "
       "proceeds "
       "with the \\\"safe\\\" option.\",\"sixty-four bytes: a long run that ends in an escape at the "
       "edge\\n\","
       "{\"a name past sixteen bytes, with a \\\\ in it\":\"and a value past thirty-two bytes, plain and "
       "long\"}]"},
  };
  return rows;
}

class JsonCompactRows : public ::testing::TestWithParam<CompactRow> {};

TEST_P(JsonCompactRows, TextAsWrittenPieceByPiece) {
  const auto v = json::parse_text(GetParam().document);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(json::write_compact(*v), GetParam().compact);
  EXPECT_EQ(json::write_compact_plain(*v), GetParam().compact);
  std::string appended = "[0,";
  json::append_compact(appended, *v);
  EXPECT_EQ(appended, "[0," + std::string(GetParam().compact));
}

INSTANTIATE_TEST_SUITE_P(Rows, JsonCompactRows, ::testing::ValuesIn(compact_rows()),
                         morva::test::row_names(compact_rows(), &CompactRow::name));

// Texts no reader makes (bytes that are no UTF-8, a number text held as built) go as they are.
TEST(JsonCompactWriter, HeldBytesAsTheyAre) {
  const Value v(json::Array{Value(std::string("\xff\xc3 \x80\"", 5)), Value::number_text("-12.500e+0012"),
                            Value(std::string(40, '\xe9') + "\x1b")});
  EXPECT_EQ(json::write_compact(v),
            "[\"\xff\xc3 \x80\\\"\",-12.500e+0012,\"" + std::string(40, '\xe9') + "\\u001b\"]");
}

// A value written behind text already in the output (a record's member after the members before
// it) is the value's own text, whatever the text before it holds, short or long, and however
// large the value; and a record's text takes what it needs, a small one after a large one
// keeping none of the large one's room.
TEST(JsonCompactWriter, AValueAfterTextAlreadyWritten) {
  json::Array wide;
  for (int i = 0; i < 100; ++i) wide.emplace_back(std::string(1000, static_cast<char>('a' + i % 26)) + "\n");
  const Value values[] = {Value(json::Object{{"k", "v\u0001"}, {"n", 1}}), Value(std::move(wide))};
  for (const std::size_t before :
       {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{40000}, std::size_t{100000}})
    for (const Value& v : values) {
      std::string out(before, 'x');
      json::TextWriter writer(out);
      writer.value(v);
      EXPECT_EQ(out, std::string(before, 'x') + json::write_compact(v)) << before;
    }
  const std::vector<std::string> large(64, std::string(80000, 'z'));
  const std::string large_text = json::write_compact(large);
  EXPECT_EQ(large_text.size(), 64 * 80002 + 63 + 2);
  const std::string small_text = json::write_compact(std::vector<std::string>{"a"});
  EXPECT_EQ(small_text, R"(["a"])");
  EXPECT_LT(small_text.capacity(), 1024u);
  EXPECT_EQ(json::write_compact(large), large_text);
}

// Every length of text up to past two blocks of 64, an escape at every place of each, alone and as
// a name; and containers nested deep: the writer agrees with the plain route at any size and with
// each width of string scan.
TEST(JsonCompactWriter, AgreesWithThePlainRoute) {
  const std::string filler = "plain text, \xc3\xa9 and \xf0\x9f\x98\x80 ";
  json::Array items;
  for (std::size_t length = 0; length <= 140; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
    items.emplace_back(text);
    for (std::size_t at = 0; at <= length; at += 1 + length / 24) {
      const std::string s = text.substr(0, at) + std::string(1, "\"\\\n\x01"[at % 4]) + text.substr(at);
      items.emplace_back(s);
      items.emplace_back(json::Object{{s, Value::number_text(std::to_string(at) + ".50")}});
    }
  }
  Value deep = Value::number_text("1.50");
  for (int level = 0; level < 600; ++level)
    deep = level % 2 == 0 ? Value(json::Array{level, std::move(deep), "x\n"})
                          : Value(json::Object{{"k", std::move(deep)}, {"a", level}});
  items.push_back(std::move(deep));
  const Value doc(std::move(items));
  const int widest = json::emit::string_scan(0);
  for (int scan = 0; scan <= widest; ++scan) {
    json::emit::string_scan(scan);
    EXPECT_EQ(json::write_compact(doc), json::write_compact_plain(doc)) << "scan " << scan;
  }
  json::emit::string_scan(2);
}

TEST(JsonCanonicalWriter, AsciiOnlyEscapes) {
  const Value v(std::string("caf\xc3\xa9 \x01\x7f\"\\/\b\t\xf0\x9f\x98\x80~"));
  EXPECT_EQ(canonical(v), R"("caf\u00e9 \u0001\u007f\"\\/\b\t\ud83d\ude00~")");
}

TEST(JsonCanonicalWriter, MembersByteOrderedNumbersAsHeld) {
  const auto v = json::parse_text(
      R"({"scrub_timestamp":1,"scrub_signature_pqc":2,"scrub_key_id":3,)"
      R"("scrub_signature_classical":4,"attestation_id":5,"attestation_envelope":{"w":1.50,"e":1E2,"z":-0},)"
      "\"\xc3\xa9\":6,\"Z\":7}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(canonical(*v), R"({"Z":7,"attestation_envelope":{"e":1E2,"w":1.50,"z":0},"attestation_id":5,)"
                           R"("scrub_key_id":3,"scrub_signature_classical":4,"scrub_signature_pqc":2,)"
                           R"("scrub_timestamp":1,"\u00e9":6})");
  std::string appended = "x";
  json::write_canonical_json(appended, Value(nullptr));
  EXPECT_EQ(appended, "xnull");
}

}  // namespace
