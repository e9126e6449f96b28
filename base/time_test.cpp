// Timestamps: the lenient and strict RFC 3339 readings (results and error kinds), the writer forms, leap
// seconds, calendar conversion and arithmetic.
#include "base/time.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using morva::CivilTime;
using morva::Duration;
using morva::Rfc3339Form;
using morva::Timestamp;

// Folds both outcomes into one string: a successful reading comes back rewritten in the default
// UTC form, a failed one as its error message. The accepted and refused tables can therefore share
// a plain text comparison, and a row landing in the wrong outcome shows what was actually
// produced.
std::string read(std::string_view text) {
  const auto t = morva::parse_rfc3339(text);
  if (!t) return std::string(t.error().message());
  // to_rfc3339 has no using declaration here; argument-dependent lookup finds it through the
  // Timestamp argument.
  return to_rfc3339(*t);
}

// Pairs of input and expected rewriting. The right side is normalised to UTC with Z and 0, 3, 6 or
// 9 fraction digits, so it often differs from the input: .1 becomes .100, a tenth fraction digit
// is dropped, and 00:30 at +01:00 becomes 23:30 of the previous day.
const std::vector<std::pair<const char*, const char*>>& accepted_rows() {
  // The U+2212 row splits its literal after \x92 because a hex escape takes in all hex digits that
  // follow, so the 0 and 2 of the offset would otherwise join it. The row with second 60 at 00:59
  // local time is valid since removing the +01:00 offset gives 23:59:60.250.
  static const std::vector<std::pair<const char*, const char*>> rows = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05+01:00", "2026-01-02T02:04:05Z"},
      {"2026-01-02T03:04:05 -01:30", "2026-01-02T04:34:05Z"},
      {"2026-01-02T03:04:05\xe2\x88\x92"
       "02:00",
       "2026-01-02T05:04:05Z"},
      {"2026-01-02T03:04:05 utc", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05UTC", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.100Z"},
      {"2026-01-02T03:04:05.000250Z", "2026-01-02T03:04:05.000250Z"},
      {"2026-01-02T03:04:05.1234567891Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T00:59:60.25+01:00", "2016-12-31T23:59:60.250Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      // the stored form, with every fraction length it is written with
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.120+00:00", "2026-01-02T03:04:05.120Z"},
      {"1999-12-31T23:59:59.000250+00:00", "1999-12-31T23:59:59.000250Z"},
      {"2024-02-29T23:59:59.999999999+00:00", "2024-02-29T23:59:59.999999999Z"},
      {"2026-01-02T03:04:05.1234567891+00:00", "2026-01-02T03:04:05.123456789Z"},
      {"2016-12-31T23:59:60+00:00", "2016-12-31T23:59:60Z"},
  };
  return rows;
}

// Instantiation binds a table to a fixture name, so the three tables have a fixture apiece;
// sharing one would run a test against rows meant for another.
class Rfc3339Accepted : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Rfc3339Accepted, AcceptedForms) { EXPECT_EQ(read(GetParam().first), GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Rows, Rfc3339Accepted, ::testing::ValuesIn(accepted_rows()),
                         morva::test::row_names(accepted_rows(),
                                                &std::pair<const char*, const char*>::first));

// Pairs of input and exact error message, which also pin the choice between error kinds. Text that
// ends early, such as a bare point at the end, is "premature end of input", whereas a wrong
// character in the same place, such as the + in ".+00:00", is "invalid characters".
const std::vector<std::pair<const char*, const char*>>& refused_rows() {
  // In the +262143 row the individual fields are in range, but taking off the -01:00 offset adds
  // an hour and moves the instant into year 262144, so the failure is the impossible date rather
  // than the out-of-range one. A blank is tolerated before an offset but not after it, where it
  // counts as trailing input.
  static const std::vector<std::pair<const char*, const char*>> rows = {
      {"2026-01-02T03:04:05", "premature end of input"},
      {"2026-01-02T03:04", "premature end of input"},
      {"2026-01-02T03:04:05+01", "premature end of input"},
      {"2026-01-02T03:04:05.", "premature end of input"},
      {"", "premature end of input"},
      {"2026-01-02", "premature end of input"},
      {"2026-01-02X03:04:05Z", "input contains invalid characters"},
      {"not a date", "input contains invalid characters"},
      {"2026-01-02T03:04:05Y", "input contains invalid characters"},
      {"2026-01-02T03:04:05.xZ", "input contains invalid characters"},
      {"2026-01-02T03:04:05Zjunk", "trailing input"},
      {"2026-01-02T03:04:05Z ", "trailing input"},
      {"2026-13-02T03:04:05Z", "input is out of range"},
      {"2026-02-29T03:04:05Z", "input is out of range"},
      {"2026-01-02T24:00:00Z", "input is out of range"},
      {"2026-01-02T03:60:00Z", "input is out of range"},
      {"2026-01-02T03:04:61Z", "input is out of range"},
      {"2026-01-02T03:04:05+01:60", "input is out of range"},
      {"2026-01-02T03:04:05+24:00", "input is out of range"},
      {"+262143-12-31T23:59:59-01:00", "no possible date and time matching input"},
      {"2026-02-29T03:04:05+00:00", "input is out of range"},
      {"2026-01-02T03:04:05.+00:00", "input contains invalid characters"},
      {"2026-01-02T03:04:05+00:00 ", "trailing input"},
      {"2026-01-02T03:04:05+00:0", "premature end of input"},
      // an offset needs its colon in either reading
      {"2025-01-02T03:04:05+0100", "input contains invalid characters"},
      {"2026-01-02T03:04:05-0130", "input contains invalid characters"},
      {"2026-01-02T03:04:05 +01 30", "input contains invalid characters"},
  };
  return rows;
}

class Rfc3339Refused : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Rfc3339Refused, Refusals) { EXPECT_EQ(read(GetParam().first), GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Rows, Rfc3339Refused, ::testing::ValuesIn(refused_rows()),
                         morva::test::row_names(refused_rows(), &std::pair<const char*, const char*>::first));

// The strict reading takes what the lenient one does but blanks, signed years, "UTC" and an
// offset without its colon.
const std::vector<std::pair<const char*, const char*>>& strict_rows() {
  // Accepted and refused inputs share this table, the second column holding either the rewritten
  // time or the message. A single blank between date and time still passes, because it is the
  // separator; a blank before the offset or at the start does not.
  static const std::vector<std::pair<const char*, const char*>> rows = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.1234567891+01:00", "2026-01-02T02:04:05.123456789Z"},
      {"2026-01-02T03:04:05\xe2\x88\x92"
       "02:00",
       "2026-01-02T05:04:05Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2026-01-02T03:04:05-0130", "input contains invalid characters"},
      {"2026-01-02T03:04:05+01 30", "input contains invalid characters"},
      {"2026-01-02T03:04:05+01", "premature end of input"},
      {"2026-01-02T03:04:05 +01:00", "input contains invalid characters"},
      {"2026-01-02T03:04:05UTC", "input contains invalid characters"},
      {"2026-01-02T03:04:05", "premature end of input"},
      {" 2026-01-02T03:04:05Z", "input contains invalid characters"},
      {"2026-1-02T03:04:05Z", "input contains invalid characters"},
      {"2026-01-02T3:04:05Z", "input contains invalid characters"},
      {"+10000-01-01T00:00:00Z", "input contains invalid characters"},
      {"2026-01-02T03:04:05Z ", "trailing input"},
      {"2026-02-29T03:04:05Z", "input is out of range"},
  };
  return rows;
}

class Rfc3339Strict : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Rfc3339Strict, StrictReading) {
  // The reading is passed explicitly because the default is lenient, which is also why read()
  // cannot serve here.
  const auto t = morva::parse_rfc3339(GetParam().first, morva::Rfc3339Reading::strict);
  EXPECT_EQ(t ? to_rfc3339(*t) : std::string(t.error().message()), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Rows, Rfc3339Strict, ::testing::ValuesIn(strict_rows()),
                         morva::test::row_names(strict_rows(), &std::pair<const char*, const char*>::first));

TEST(Rfc3339Writer, Forms) {
  // Dereferencing is fine for these four values: their nanoseconds are below 1'000'000'000, so
  // from_unix does not apply its second-59 condition.
  const Timestamp whole = *Timestamp::from_unix(1'767'323'045, 0);  // 2026-01-02T03:04:05Z
  const Timestamp millis = *Timestamp::from_unix(1'767'323'045, 120'000'000);
  // 250'000 ns is 250 microseconds, which needs six digits; three would lose it. The variable
  // fraction takes the shortest of the 0, 3, 6 and 9 digit widths that keeps the value.
  const Timestamp micros = *Timestamp::from_unix(1'767'323'045, 250'000);
  const Timestamp nanos = *Timestamp::from_unix(1'767'323'045, 1);
  EXPECT_EQ(to_rfc3339(whole), "2026-01-02T03:04:05Z");
  EXPECT_EQ(to_rfc3339(millis), "2026-01-02T03:04:05.120Z");
  EXPECT_EQ(to_rfc3339(micros), "2026-01-02T03:04:05.000250Z");
  EXPECT_EQ(to_rfc3339(nanos), "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(to_rfc3339(millis, Rfc3339Form::utc_offset), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(to_rfc3339(whole, Rfc3339Form::utc_offset), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(to_rfc3339(whole, Rfc3339Form::utc_offset_nanos), "2026-01-02T03:04:05.000000000+00:00");
  // The fixed-width forms cut off finer digits instead of widening, so 1 ns and 250 microseconds
  // both print as .000 here.
  EXPECT_EQ(to_rfc3339(nanos, Rfc3339Form::utc_z_millis), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(to_rfc3339(micros, Rfc3339Form::utc_z_millis), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(to_rfc3339(whole, Rfc3339Form::utc_z_micros), "2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(to_rfc3339(nanos, Rfc3339Form::utc_z_micros), "2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(to_rfc3339(micros, Rfc3339Form::utc_z_micros), "2026-01-02T03:04:05.000250Z");
}

// The leap second shares its seconds value with 23:59:59 and differs only in nanoseconds:
// 999'000'000 for the first instant, 1'500'000'000 for the second. The third has the next seconds
// value, so comparing seconds and then nanoseconds yields the right order.
TEST(Timestamp, LeapSecondSortsBetweenItsNeighbours) {
  const auto before = *morva::parse_rfc3339("2016-12-31T23:59:59.999Z");
  const auto leap = *morva::parse_rfc3339("2016-12-31T23:59:60.5Z");
  const auto after = *morva::parse_rfc3339("2017-01-01T00:00:00Z");
  EXPECT_LT(before, leap);
  EXPECT_LT(leap, after);
  EXPECT_TRUE(leap.is_leap_second());
  EXPECT_EQ(leap.subsec_nanos(), 1'500'000'000u);
  EXPECT_EQ(leap.to_civil().second, 60u);
  // 1'700'000'001 leaves 21 when divided by 60, so a leap-second nanosecond count is refused.
  EXPECT_EQ(Timestamp::from_unix(1'700'000'001, 1'000'000'000), std::nullopt);  // not :59
  // This nanosecond count is over the limit whatever the second is.
  EXPECT_EQ(Timestamp::from_unix(1'700'000'000, 2'000'000'000), std::nullopt);
  // Stored as 23:59:59 plus 1.5 s, the leap instant plus 0.5 s lies two seconds after 23:59:59,
  // hence 00:00:01 and not 00:00:00.
  EXPECT_EQ(to_rfc3339(*leap.checked_add(Duration::from_millis(500))), "2017-01-01T00:00:01Z");
}

TEST(Timestamp, CivilAndUnixConversions) {
  const CivilTime c{2026, 1, 2, 3, 4, 5, 6};
  const Timestamp t = *Timestamp::from_civil(c);
  EXPECT_EQ(t.unix_seconds(), 1'767'323'045);
  EXPECT_EQ(t.to_civil(), c);
  EXPECT_EQ(Timestamp::from_civil({2026, 2, 29, 0, 0, 0, 0}), std::nullopt);
  // The last second before the epoch is -1, so dates before 1970 count downwards.
  EXPECT_EQ(Timestamp::from_civil({1969, 12, 31, 23, 59, 59, 0})->unix_seconds(), -1);
  // Division rounds towards minus infinity: -1 ms becomes second -1 plus 999 ms. Rounding towards
  // zero would give second 0 and a negative remainder, which the unsigned nanoseconds cannot hold.
  EXPECT_EQ(Timestamp::from_unix_millis(-1).unix_seconds(), -1);
  EXPECT_EQ(Timestamp::from_unix_millis(-1).subsec_nanos(), 999'000'000u);
  EXPECT_EQ(Timestamp::from_unix_micros(1'500'000).unix_millis(), 1500);
  // 1'999 ns is one whole microsecond; the remaining 999 ns are truncated.
  EXPECT_EQ(Timestamp::from_unix_nanos(1'999).unix_micros(), 1);
  EXPECT_EQ(to_rfc3339(*Timestamp::from_civil({10000, 1, 1, 0, 0, 0, 0})), "+10000-01-01T00:00:00Z");
  // Only a lower bound can be checked on the running clock, and it relies on the machine's date
  // being set later than the start of 2024.
  EXPECT_GT(Timestamp::now(), *morva::parse_rfc3339("2024-01-01T00:00:00Z"));
}

TEST(Timestamp, Arithmetic) {
  const Timestamp t = Timestamp::from_unix_millis(1'000);
  // 1 s plus 1.999999999 s is 2.999999999 s, which truncates to 2'999 ms.
  EXPECT_EQ(t.checked_add(Duration{1, 999'999'999})->unix_millis(), 2'999);
  // The result lies before the epoch and is held as second -1 plus 500'000'000 ns, so unix_millis
  // gives -1000 + 500.
  EXPECT_EQ(t.checked_sub(Duration::from_millis(1'500))->unix_millis(), -500);
  // The parentheses around the braced Duration are required: the preprocessor does not group by
  // braces and would split the macro argument at the comma.
  EXPECT_EQ(Timestamp::from_unix_millis(3'250).duration_since(t), (Duration{2, 250'000'000}));
  EXPECT_EQ(t.duration_since(Timestamp::from_unix_millis(1'001)), std::nullopt);
  EXPECT_EQ(Timestamp::from_unix_seconds(INT64_MAX).checked_add(Duration::from_secs(1)), std::nullopt);
  EXPECT_EQ(Duration::from_parts(1, 1'500'000'000), (Duration{2, 500'000'000}));
  // The nanoseconds carry one second into a count already at its maximum, so the result is none
  // instead of wrapping to zero.
  EXPECT_EQ(Duration::from_parts(UINT64_MAX, 1'000'000'000), std::nullopt);
}

}  // namespace
