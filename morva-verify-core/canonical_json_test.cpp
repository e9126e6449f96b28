#include "morva-verify-core/canonical_json.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

using json::Array;
using json::Object;
using json::Value;

std::string canon(const Value& v) {
  auto bytes = jcs_canonical_bytes(v);
  if (!bytes) return "error: " + bytes.error().message();
  return std::string(bytes->begin(), bytes->end());
}

// Number texts against their canonical form. The first block is RFC 8785 appendix B (inputs are
// the shortest round-trip texts of its IEEE values); the second the number rules of this system.
struct NumberCase {
  std::string_view in, out;
};

const std::vector<NumberCase>& number_cases() {
  static const std::vector<NumberCase> rows = {
      {"5e-324", "5e-324"},
      {"-5e-324", "-5e-324"},
      {"1.7976931348623157e+308", "1.7976931348623157e+308"},
      {"-1.7976931348623157e+308", "-1.7976931348623157e+308"},
      {"9007199254740992.0", "9007199254740992"},
      {"-9007199254740992.0", "-9007199254740992"},
      {"2.9514790517935283e+20", "295147905179352830000"},
      {"9.999999999999997e+22", "9.999999999999997e+22"},
      {"1e+23", "1e+23"},
      {"1.0000000000000001e+23", "1.0000000000000001e+23"},
      {"9.999999999999997e+20", "999999999999999700000"},
      {"9.999999999999999e+20", "999999999999999900000"},
      {"1e+21", "1e+21"},
      {"9.999999999999997e-07", "9.999999999999997e-7"},
      {"1e-06", "0.000001"},
      {"333333333.3333332", "333333333.3333332"},
      {"333333333.33333325", "333333333.33333325"},
      {"333333333.3333333", "333333333.3333333"},
      {"333333333.3333334", "333333333.3333334"},
      {"333333333.33333343", "333333333.33333343"},
      {"-3.3333333333333333e-06", "-0.0000033333333333333333"},
      {"1424953923781206.2", "1424953923781206.2"},
      // -- texts never survive: everything goes through the double
      {"1", "1"},
      {"1.0", "1"},
      {"1.00", "1"},
      {"1e0", "1"},
      {"0", "0"},
      {"0.0", "0"},
      {"-0.0", "0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"123e-20", "1.23e-18"},
      {"9007199254740993", "9007199254740992"},
      {"4.50", "4.5"},
      {"2e-3", "0.002"},
      {"1E30", "1e+30"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"0.000000000000000000000000001", "1e-27"},
      // -- up to 15 significant digits are written from their own digits, exponent or not
      {"15e-1", "1.5"},
      {"-25E-300", "-2.5e-299"},
      {"0.0e999999", "0"},
      {"1e+0000021", "1e+21"},
      {"123456789012345e7", "1.23456789012345e+21"},
      {"0.00120e-3", "0.0000012"},
      {"-0", "0"},
      {"999999999999999", "999999999999999"},
      {"-999999999999999", "-999999999999999"},
      {"1234567890123456", "1234567890123456"},
      {"-7", "-7"},
      {"-0.5", "-0.5"},
      {"0.00000123456789012345", "0.00000123456789012345"},
      {"100", "100"},
      {"-0.000", "0"},
      {"100.500", "100.5"},
      {"0.0500", "0.05"},
      {"-12.000", "-12"},
      {"0.0000010", "0.000001"},
      {"0.00000010", "1e-7"},
      {"9999999999999990.0", "9999999999999990"},
      {"1e400", "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"-1e400", "error: Integrity check error: JCS canonicalization failed: invalid float value"},
  };
  return rows;
}

class JcsNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JcsNumbers, Numbers) {
  EXPECT_EQ(canon(Value::number_text(std::string(GetParam().in))), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Rows, JcsNumbers, ::testing::ValuesIn(number_cases()),
                         morva::test::row_names(number_cases(), &NumberCase::in));

TEST(Jcs, StringsEscapeOnlyWhatTheyMust) {
  EXPECT_EQ(canon(Value("\xe2\x82\xac$\x0f\nA'B\"\\\\\"/")),
            "\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"");
  EXPECT_EQ(canon(Value("\x7f/\xc3\xa9")), "\"\x7f/\xc3\xa9\"");
  EXPECT_EQ(canon(Value("\b\t\f\r\x1f")), "\"\\b\\t\\f\\r\\u001f\"");
}

TEST(Jcs, MembersInUtf16Order) {
  // RFC 8785 section 3.2.3.
  Object o{{"\xe2\x82\xac", "Euro Sign"},
           {"\r", "Carriage Return"},
           {"\xef\xac\xb3", "Hebrew Letter Dalet With Dagesh"},
           {"1", "One"},
           {"\xf0\x9f\x98\x80", "Emoji: Grinning Face"},
           {"\xc2\x80", "Control"},
           {"\xc3\xb6", "Latin Small Letter O With Diaeresis"}};
  EXPECT_EQ(canon(Value(o)),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"Latin Small "
            "Letter O "
            "With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\",\"\xf0\x9f\x98\x80\":\"Emoji: Grinning "
            "Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");
  EXPECT_EQ(canon(Value(Object{{"b", 1}, {"a", 2}, {"B", 3}})), "{\"B\":3,\"a\":2,\"b\":1}");
  EXPECT_EQ(canon(Value(Object{{"\xee\x80\x80", 1}, {"\xf0\x90\x80\x80", 2}})),  // U+E000, U+10000
            "{\"\xf0\x90\x80\x80\":2,\"\xee\x80\x80\":1}");
  EXPECT_EQ(canon(Value(Object{{"\x07", 1}, {"a", 2}})), "{\"\\u0007\":1,\"a\":2}");
}

// An object is written in byte order until a name that may sort apart in UTF-16 turns up; then it
// is written again from its brace, also after the output has grown past its first buffer.
TEST(Jcs, ObjectRewrittenInUtf16OrderAfterGrowth) {
  const std::string big(100'000, 'x');
  // Lead bytes inside an eight-byte block: U+FB33 sorts before U+1F600 in UTF-8, after it in UTF-16.
  const std::string dalet = "cdefg\xef\xac\xb3tail1234", emoji = "cdefg\xf0\x9f\x98\x80tail123";
  Value doc(Array{big, Object{{"a", big}, {"b", Array{big, Object{{"c", 1}}}}, {dalet, 2}, {emoji, 3}}});
  const std::string text = "\"" + big + "\"";
  EXPECT_EQ(canon(doc), "[" + text + ",{\"a\":" + text + ",\"b\":[" + text + ",{\"c\":1}],\"" + emoji +
                            "\":3,\"" + dalet + "\":2}]");
}

TEST(Jcs, NestingAndEmptyContainers) {
  Value doc(Object{{"numbers", Array{Value::number_text("333333333.33333329"), Value::number_text("1E30"),
                                     Value::number_text("4.50"), Value::number_text("2e-3"),
                                     Value::number_text("0.000000000000000000000000001")}},
                   {"literals", Array{nullptr, true, false}},
                   {"z", Object{}},
                   {"e", Array{}},
                   {"o", Object{{"y", Array{Object{}}}}}});
  EXPECT_EQ(canon(doc),
            "{\"e\":[],\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"o\":{\"y\":[{}]},\"z\":{}}");
  EXPECT_EQ(canon(Value("top")), "\"top\"");
}

TEST(Jcs, SetSemanticsOrder) {
  const std::string_view names[] = {"caps"};
  auto with = [](Array a) { return Value(Object{{"caps", std::move(a)}}); };
  EXPECT_TRUE(check_set_semantics_sorted(with({"a", "a", "b"}), names));
  EXPECT_TRUE(check_set_semantics_sorted(with({"b", 1, "a"}), names));  // not all strings: skipped
  EXPECT_TRUE(check_set_semantics_sorted(Value(Object{}), names));
  EXPECT_TRUE(check_set_semantics_sorted(Value(Array{"b", "a"}), names));
  EXPECT_TRUE(check_set_semantics_sorted(with({"B", "a", "\xc3\xa9"}), names));  // byte order
  auto r = check_set_semantics_sorted(with({"b", "a"}), names);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "Integrity check error: set-semantics array `caps` is not lexicographically sorted (§0.9.2.1 rule 1) "
      "— multi-signer JCS bytes would diverge");
}

}  // namespace
}  // namespace morva::verify
