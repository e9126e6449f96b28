// Message text forms: float display and debug forms, quoted strings, durations, optionals and
// the UTC date-time display.
#include "base/text_forms.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace text = morva::text;
using morva::Duration;

// Checks the text forms against literal expected texts. Float and duration cases sit in tables of
// value and text that feed parameterised suites, and the expected text also names the row through
// morva::test::row_names; the remaining cases are plain tests. The tables are function-local
// statics because the name generator keeps a reference to them, so they must outlive the
// registration. A new row needs only a value and its text, as clashing names are told apart by
// index.
const std::vector<std::pair<double, const char*>>& display_rows() {
  static const std::vector<std::pair<double, const char*>> rows = {
      {2.0, "2"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {18446744073709551616.0, "18446744073709552000"},
      {0.5, "0.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  return rows;
}

class TextFormsFloatDisplay : public ::testing::TestWithParam<std::pair<double, const char*>> {};

TEST_P(TextFormsFloatDisplay, FloatDisplayHasNoExponent) {
  EXPECT_EQ(text::display_f64(GetParam().first), GetParam().second);
}

// Names keep only letters and digits, so "0.1" becomes 0_1, and "-inf" would clash with "inf" and
// becomes inf_9.
INSTANTIATE_TEST_SUITE_P(Rows, TextFormsFloatDisplay, ::testing::ValuesIn(display_rows()),
                         morva::test::row_names(display_rows(), &std::pair<double, const char*>::second));

// Covers the float path: widened to double first, the value would print as 0.10000000149011612.
TEST(TextForms, FloatDisplayHasNoExponent) { EXPECT_EQ(text::display_f32(0.1f), "0.1"); }

// The rows sit on both sides of the switch to an exponent: 0.0001 and 1e15 stay positional,
// 0.00001 and 1e16 do not.
const std::vector<std::pair<double, const char*>>& debug_rows() {
  static const std::vector<std::pair<double, const char*>> rows = {
      {1.0, "1.0"},       {0.0, "0.0"},   {-0.0, "-0.0"},        {0.0001, "0.0001"},
      {0.00001, "1e-5"},  {1e21, "1e21"}, {1e16, "1e16"},        {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"}, {-2.5, "-2.5"}, {std::nan(""), "NaN"},
  };
  return rows;
}

class TextFormsFloatDebug : public ::testing::TestWithParam<std::pair<double, const char*>> {};

TEST_P(TextFormsFloatDebug, FloatDebugAlwaysShowsAFractionOrExponent) {
  EXPECT_EQ(text::debug_f64(GetParam().first), GetParam().second);
}

// "-0.0" reduces to the same name as "0.0" and becomes 0_0_2.
INSTANTIATE_TEST_SUITE_P(Rows, TextFormsFloatDebug, ::testing::ValuesIn(debug_rows()),
                         morva::test::row_names(debug_rows(), &std::pair<double, const char*>::second));

TEST(TextForms, FloatDebugAlwaysShowsAFractionOrExponent) { EXPECT_EQ(text::debug_f32(2.0f), "2.0"); }

TEST(TextForms, QuotedStrings) {
  EXPECT_EQ(text::debug_str("a\nb"), R"("a\nb")");
  EXPECT_EQ(text::debug_str("q\"b\\'"), R"("q\"b\\'")");
  // The length is given because the text begins with a NUL, which would end it if taken as a C
  // string.
  EXPECT_EQ(text::debug_str(std::string("\0\t\r\x01\x7f", 5)), R"("\0\t\r\u{1}\u{7f}")");
  // A visible non-ASCII letter stays raw, while the zero-width U+200B is escaped.
  EXPECT_EQ(text::debug_str("caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u{200b}\"");
  // Quotes and a backslash alone do not bring on the quoted form.
  EXPECT_EQ(text::one_line("plain kid, caf\xc3\xa9 \"q\" \\"), "plain kid, caf\xc3\xa9 \"q\" \\");
  EXPECT_EQ(text::one_line("KIDMARK\nINJECTED line level=ERROR"), R"("KIDMARK\nINJECTED line level=ERROR")");
  // The literal is split so that the b is not read as another hex digit of \xa8.
  EXPECT_EQ(text::one_line("a\xe2\x80\xa8"
                           "b"),
            R"("a\u{2028}b")");
  EXPECT_EQ(text::one_line("bad \xff byte"), text::debug_str("bad \xff byte"));
  const std::vector<std::string> items = {"a", "b\"c"};
  EXPECT_EQ(text::debug_list(items), R"(["a", "b\"c"])");
  EXPECT_EQ(text::debug_list({}), "[]");
}

// Includes fractions with leading zeros (1 ns past a second), exact units without a fraction, and
// zero, which falls to the smallest unit.
const std::vector<std::pair<Duration, const char*>>& duration_rows() {
  static const std::vector<std::pair<Duration, const char*>> rows = {
      {Duration{90, 0}, "90s"},          {Duration{1, 500'000'000}, "1.5s"},
      {Duration{1, 1}, "1.000000001s"},  {Duration{0, 250'000'000}, "250ms"},
      {Duration{0, 1'500'000}, "1.5ms"}, {Duration{0, 3'000}, "3µs"},
      {Duration{0, 3'100}, "3.1µs"},     {Duration{0, 7}, "7ns"},
      {Duration{0, 0}, "0ns"},
  };
  return rows;
}

class TextFormsDurations : public ::testing::TestWithParam<std::pair<Duration, const char*>> {};

TEST_P(TextFormsDurations, Durations) {
  EXPECT_EQ(text::debug_duration(GetParam().first), GetParam().second);
}

// Both bytes of µ fall into one gap, so "3µs" is named 3_s.
INSTANTIATE_TEST_SUITE_P(Rows, TextFormsDurations, ::testing::ValuesIn(duration_rows()),
                         morva::test::row_names(duration_rows(), &std::pair<Duration, const char*>::second));

TEST(TextForms, Durations) {
  EXPECT_EQ(text::debug_optional(std::optional<Duration>(Duration{90, 0}), text::debug_duration),
            "Some(90s)");
  EXPECT_EQ(text::debug_optional(std::optional<Duration>(), text::debug_duration), "None");
}

TEST(TextForms, UtcDisplay) {
  // 1,767,323,045 is 20,455 days and 11,045 seconds, and 11,045 s is 03:04:05.
  EXPECT_EQ(text::display_utc(*morva::Timestamp::from_unix(1'767'323'045, 0)), "2026-01-02 03:04:05 UTC");
  EXPECT_EQ(text::display_utc(*morva::Timestamp::from_unix(1'767'323'045, 250'000'000)),
            "2026-01-02 03:04:05.250 UTC");
  // 1,000 ns is a whole number of microseconds, hence six digits.
  EXPECT_EQ(text::display_utc(*morva::Timestamp::from_unix(1'767'323'045, 1'000)),
            "2026-01-02 03:04:05.000001 UTC");
  // Reads the leap second through parse_rfc3339, so the reader and the display must agree on how
  // it is held.
  EXPECT_EQ(text::display_utc(*morva::parse_rfc3339("2016-12-31T23:59:60Z")), "2016-12-31 23:59:60 UTC");
}

TEST(TextForms, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_unicode_white_space(" \t\n{}\r\n"), "{}");
  EXPECT_EQ(text::trim_unicode_white_space("\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8"),
            "x y");                                                             // U+00A0 U+3000 .. U+2028
  EXPECT_EQ(text::trim_unicode_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // U+200B is not white space
  // U+0085 between blanks: with nothing left, the result is an empty view.
  EXPECT_EQ(text::trim_unicode_white_space(" \xc2\x85 "), "");
  // 0xA0 is also the second byte of U+00A0, so this fails if the end is trimmed by single bytes.
  EXPECT_EQ(text::trim_unicode_white_space("x\xa0"), "x\xa0");  // a stray continuation byte stays
}

}  // namespace
