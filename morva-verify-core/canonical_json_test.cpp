#include "morva-verify-core/canonical_json.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace morva::verify {
namespace detail {
int jcs_string_scan(int widest);       // canonical_json.cpp: the string scans, narrowed to `widest`
int jcs_long_number_read(int widest);  // and the read of long numbers: 0 the baseline's, 1 the widest
}  // namespace detail
namespace {

using json::Array;
using json::Object;
using json::Value;

std::string text_of(const std::expected<Bytes, VerifyError>& bytes) {
  if (!bytes) return "error: " + bytes.error().message();
  return std::string(bytes->begin(), bytes->end());
}

std::string canon(const Value& v) { return text_of(jcs_canonical_bytes(v)); }

// The same value by the plain route (byte-by-byte escapes, every object sorted, every number
// through its double), which the writer's shortcuts must match byte for byte.
std::string plain(const Value& v) { return text_of(jcs_canonical_bytes_plain(v)); }

// Runs `check` under each read of long numbers the processor has: the widest, then the baseline's.
template <class Check>
void under_each_number_read(Check check) {
  const int widest = detail::jcs_long_number_read(1);
  for (int read = widest; read >= 0; --read) {
    detail::jcs_long_number_read(read);
    SCOPED_TRACE("long number read " + std::to_string(read));
    check();
  }
  detail::jcs_long_number_read(1);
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
      // Short texts whose form is the text less its trailing fraction zeros, and the point with
      // them, beside ones where that cut leaves no form ("-0") or a text past eight bytes.
      {"-1.10", "-1.1"},
      {"-0.10", "-0.1"},
      {"-10.0", "-10"},
      {"12345.00", "12345"},
      {"1.000000", "1"},
      {"0.100000", "0.1"},
      {"0.000010", "0.00001"},
      {"-0.00001", "-0.00001"},
      {"-0.0000", "0"},
      {"-0.00", "0"},
      {"0.00", "0"},
      {"1234567.0", "1234567"},
      {"-1234567.0", "-1234567"},
      {"0.0000010000", "0.000001"},
      // Held inline (up to 15 bytes) with long exponents: zeros before the exponent's digits, the
      // most digits of each part, and magnitudes at and past the limit of the own-digit form.
      {"1e0000021", "1e+21"},
      {"-1.5E-0000007", "-1.5e-7"},
      {"12e-0000000000", "12"},
      {"0.0e0000000005", "0"},
      {"1234567.8901e-3", "1234.5678901"},
      {"9.87654321e+300", "9.87654321e+300"},
      {"1e-0000000301", "1e-301"},
      {"5e-0000000324", "5e-324"},
      {"1e0000000000309", "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"1e400", "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"-1e400", "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      // -- exponents beyond any integer type: still overflow or underflow by the magnitude
      {"1e99999999999999999999",
       "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"-1e+99999999999999999999",
       "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"10e9223372036854775807",
       "error: Integrity check error: JCS canonicalization failed: invalid float value"},
      {"1e-99999999999999999999", "0"},
      {"0.1e-9223372036854775808", "0"},
      // Long texts of more digits than the double keeps, read through it.
      {"0.12345678901234567", "0.12345678901234566"},
      {"-0.98765432109876543", "-0.9876543210987654"},
      {"12345678901234567", "12345678901234568"},
      {"1234567890.1234567", "1234567890.1234567"},
      {"0.00012345678901234567", "0.00012345678901234567"},
      {"123456789012345678901234.5", "1.2345678901234569e+23"},
      // Tricky long texts: 17 significant digits on either side of a shorter form, halfway
      // texts rounded to the even double, the 1e21 edge, powers of two (whose interval is not
      // even), integers past 2^53, subnormals and the ends of the range.
      {"0.10000000000000001", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.1000000000000000055511151231257827", "0.1"},
      {"0.99999999999999994", "0.9999999999999999"},
      {"0.99999999999999995", "1"},
      {"0.12500000000000001", "0.125"},
      {"0.000012345678901234567", "0.000012345678901234568"},
      {"1.2345678901234567e-5", "0.000012345678901234568"},
      {"-1.2345678901234567E+5", "-123456.78901234567"},
      {"9.9999999999999995e-7", "0.000001"},
      {"0.0000099999999999999995", "0.000009999999999999999"},
      {"0.000000000012345678901234567", "1.2345678901234567e-11"},
      {"-0.00000000000000000000", "0"},
      {"4503599627370496.5", "4503599627370496"},
      {"4503599627370497.5", "4503599627370498"},
      {"9007199254740995", "9007199254740996"},
      {"18014398509481985", "18014398509481984"},
      {"123456789012345678", "123456789012345680"},
      {"12345678901234567890", "12345678901234567000"},
      {"999999999999999900000.0", "999999999999999900000"},
      {"999999999999999999999.5", "1e+21"},
      {"1.0000000000000000e21", "1e+21"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"4.9406564584124654e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0"},
      // Long texts whose form is their own digits: as they are, less some last ones (and the
      // zeros before them), the last kept one raised, a raise that would carry, the point dropped
      // with the fraction and the whole part's last digit raised, 18 and 19 digits, a sign.
      {"0.32383276483316237", "0.32383276483316237"},
      {"0.00020595871281932655", "0.00020595871281932655"},
      {"1125899906842625.5", "1125899906842625.5"},
      {"0.10000000000000000", "0.1"},
      {"63.062591573173712", "63.06259157317371"},
      {"0.63428956568570904", "0.634289565685709"},
      {"0.55127045258030005", "0.5512704525803"},
      {"0.39482349642317349", "0.3948234964231735"},
      {"-0.39482349642317349", "-0.3948234964231735"},
      {"35.546410954034599", "35.5464109540346"},
      {"58.334877204184998", "58.334877204185"},
      {"0.29999999999999999", "0.3"},
      {"2251799813685250.1", "2251799813685250"},
      {"2251799813685251.9", "2251799813685252"},
      {"0.3238327648331623676", "0.32383276483316237"},
      {"0.9082585436630400411", "0.90825854366304"},
      {"0.0001221417828113999932", "0.0001221417828114"},
      // "0." and 16 to 21 digits, read from the two blocks alone: every count of zeros before
      // the digits and of digits before the last sixteen, 20 digits and a 22-digit fraction
      // (read the other way), a raised zero, a cut that leaves a zero last, a text narrower than
      // its interval kept whole or less its zero, and candidates just past the interval's low end
      // (texts one digit longer than their double's).
      {"0.012345678901234567", "0.012345678901234567"},
      {"0.0012345678901234567", "0.0012345678901234567"},
      {"0.00000123456789012345678", "0.0000012345678901234567"},
      {"0.1234567890123456789", "0.12345678901234568"},
      {"0.123456789012345678", "0.12345678901234568"},
      {"0.12345678901234567891", "0.12345678901234568"},
      {"0.0000012345678901234567", "0.0000012345678901234567"},
      {"0.000001234567890123456", "0.000001234567890123456"},
      {"0.00000099999999999999995", "0.000001"},
      {"0.87140474472428209", "0.8714047447242821"},
      {"-0.94097600108799906", "-0.9409760010879991"},
      {"0.62696497095483905", "0.626964970954839"},
      {"0.28085205581212402", "0.280852055812124"},
      {"0.1234567890123456", "0.1234567890123456"},
      {"0.1234567890123450", "0.123456789012345"},
      {"0.157094693073075890", "0.1570946930730759"},
      {"-0.102424799962677390", "-0.1024247999626774"},
      {"0.07190046117096589483", "0.0719004611709659"},
      {"-0.3238327648331623676", "-0.32383276483316237"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"1.7976931348623159e308",
       "error: Integrity check error: JCS canonicalization failed: invalid float value"},
  };
  return rows;
}

class JcsNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JcsNumbers, Numbers) {
  under_each_number_read(
      [] { EXPECT_EQ(canon(Value::number_text(std::string(GetParam().in))), GetParam().out); });
}

// The plain route reaches the same texts, so it can stand as the reference for the rest.
TEST_P(JcsNumbers, PlainRouteAgrees) {
  EXPECT_EQ(plain(Value::number_text(std::string(GetParam().in))), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Rows, JcsNumbers, ::testing::ValuesIn(number_cases()),
                         morva::test::row_names(number_cases(), &NumberCase::in));

// Long number texts (16 to past 32 bytes): every count of zeros before the first digit and of
// digits after it, the point at every place among them, with and without a sign, an exponent or a
// trailing zero, against the plain route.
TEST(JcsNumbers, LongTextsByDigitsAndPoint) {
  under_each_number_read([] {
    const std::string digits = "1234567890123456789012345678901234";
    for (const std::string_view sign : {"", "-"})
      for (std::size_t zeros = 0; zeros <= 20; ++zeros)
        for (std::size_t count = 1; count <= 30; ++count)
          for (std::size_t point = 1; point <= (zeros == 0 ? count : 1); ++point)
            for (const std::string_view end : {"", "0", "e5", "E-7"}) {
              std::string text(sign);
              if (zeros == 0) {
                text += digits.substr(0, point);
                if (point < count) text += "." + digits.substr(point, count - point);
              } else {
                text += "0." + std::string(zeros - 1, '0') + digits.substr(0, count);
              }
              text += end;
              const Value v = Value::number_text(text);
              EXPECT_EQ(canon(v), plain(v)) << text;
            }
  });
}

// Doubles of every magnitude written with 16 to 19 significant digits (as producers print them:
// every digit of the double, one fewer, or a few past it) and random digit strings of those
// lengths at every scale, one array of them against the plain route; a row alone on a mismatch.
TEST(JcsNumbers, LongDigitsAgainstTheDouble) {
  under_each_number_read([] {
    std::uint64_t state = 0x2545f4914f6cdd1du;
    const auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::vector<std::string> texts;
    char buf[64];
    for (int i = 0; i < 60000; ++i) {
      const std::uint64_t r = next();
      double d;
      if (i % 3 == 0) {
        d = static_cast<double>(r >> 11) * 0x1p-53;  // [0, 1), most as such producers write
      } else {
        std::uint64_t bits = r & 0x7fffffffffffffffu;
        if (i % 3 == 1)
          bits =
              (bits & 0x800fffffffffffffu) | (static_cast<std::uint64_t>(1023 - 60 + (r >> 52) % 140) << 52);
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) continue;
      }
      if (r >> 63) d = -d;
      const int precision = 16 + static_cast<int>(r % 4);
      texts.emplace_back(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.*g", precision, d)));
      // The same digits as a fraction with the point anywhere among them, or none.
      std::string digits = std::to_string(next() % 10000000000000000000u);
      const std::size_t point = next() % (digits.size() + 8);
      std::string t = point < digits.size() ? digits.substr(0, point) + "." + digits.substr(point)
                                            : "0." + std::string(point - digits.size(), '0') + digits;
      if (t[0] == '.') t.insert(0, "0");
      texts.push_back(std::move(t));
    }
    std::string all = "[";
    for (const std::string& t : texts) {
      if (all.size() > 1) all += ',';
      all += t;
    }
    all += ']';
    const auto read = json::parse_text(all);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    if (canon(*read) == plain(*read)) return;
    for (const std::string& t : texts) {
      const Value v = Value::number_text(t);
      EXPECT_EQ(canon(v), plain(v)) << t;
    }
  });
}

// Doubles at the ends of a binade (up to 40 below a power of two and a few above it, where the
// interval is uneven and a candidate may pass into the next binade), written with 16 and 17
// digits from 2^-1 down to 2^-20 and past 2^53, against the plain route.
TEST(JcsNumbers, BinadeEndsAgainstTheDouble) {
  under_each_number_read([] {
    std::vector<std::string> texts;
    char buf[64];
    for (int e = -20; e <= 60; e += e < 0 ? 1 : 7) {
      const double top = std::ldexp(1.0, e);
      double d = top;
      for (int i = 0; i < 40; ++i) d = std::nextafter(d, 0.0);
      for (; d <= std::nextafter(std::nextafter(std::nextafter(top, 2 * top), 2 * top), 2 * top);
           d = std::nextafter(d, 2 * top))
        for (const int digits : {16, 17}) {
          // As a plain decimal of that many significant digits.
          const int after = std::max(0, digits - 1 - static_cast<int>(std::floor(std::log10(d))));
          texts.emplace_back(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.*f", after, d)));
        }
    }
    for (const std::string& t : texts) {
      const Value v = Value::number_text(t);
      EXPECT_EQ(canon(v), plain(v)) << t;
    }
  });
}

// Number texts of every shape from their parts, short (held in the value's own block, judged
// from its digit and zero bits) and past it: integers, fractions with zeros before and after their
// digits, exponents with a sign and zeros, against the plain route, each alone and all as read
// from one array (the reader holds "-0" as "0").
TEST(JcsNumbers, EveryShapeFromItsParts) {
  const std::string_view signs[] = {"", "-"};
  const std::string_view wholes[] = {"0", "1", "7", "10", "12", "100", "120", "1234567", "99999999999999"};
  const std::string_view fractions[] = {"",         ".0",        ".5",    ".50",  ".05",       ".000001",
                                        ".0000001", ".00000012", ".1000", ".000", ".123456789"};
  const std::string_view exponents[] = {"",     "e0",    "e21",   "E+21",  "e-7",   "e-0000007", "e20",
                                        "e-6",  "e5",    "e+0",   "e-5",   "e-300", "e-301",     "e308",
                                        "e309", "e-324", "e-330", "E0021", "e-15",  "e+300",     "e-10",
                                        "E-30", "e+29",  "e99",   "e-99"};
  std::string all = "[";
  for (const auto sign : signs)
    for (const auto whole : wholes)
      for (const auto fraction : fractions)
        for (const auto exponent : exponents) {
          const std::string text =
              std::string(sign) + std::string(whole) + std::string(fraction) + std::string(exponent);
          if (text.size() > 18) continue;
          const Value v = Value::number_text(text);
          EXPECT_EQ(canon(v), plain(v)) << text;
          if (all.size() > 1) all += ',';
          all += text;
        }
  all += ']';
  const auto read = json::parse_text(all);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Some of them are beyond the double range, so the whole array fails as its plain route does.
  EXPECT_EQ(canon(*read), plain(*read));
  std::string finite = "[";
  for (const Value& e : read->as_array()) {
    const Value one(Array{e});
    if (canon(one).starts_with("error")) continue;
    if (finite.size() > 1) finite += ',';
    finite += e.number();
  }
  finite += ']';
  const auto kept = json::parse_text(finite);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(canon(*kept), plain(*kept));
}

// Documents whose canonical bytes the writer forms by its shortcuts (copied number texts, string
// runs read a word at a time, objects written in byte order and rewritten only when a name may
// sort apart in UTF-16), against the plain route.
struct RouteCase {
  std::string_view name, text;
};

const std::vector<RouteCase>& route_cases() {
  static const std::vector<RouteCase> rows = {
      {"names that sort apart in UTF-16",
       R"({"\u20ac":1,"\r":2,"\ufb33":3,"1":4,"\ud83d\ude00":5,"\u0080":6,"\u00f6":7})"},
      {"private use beside supplementary", R"({"\ue000":1,"\ud800\udc00":2,"\uffff":3,"a":4})"},
      {"sort-apart name after long values",
       R"({"a":"0123456789abcdef0123","b":[1,2,{"c":"x"}],"\uffffz":0,"\ud83d\ude00":1})"},
      {"sort-apart names nested",
       R"([{"x":{"\ue000":1,"\ud800\udc00":2}},{"\uefff":[{"\uf000":1,"\ud83d\ude00":2}]}])"},
      {"lead bytes below 0xee only", R"({"\u00e9":1,"\u0800":2,"\ud7ff":3,"\udbff\udfff":4,"e":5})"},
      {"every short escape", R"(["\b\t\n\f\r\"\\/","x\u0000y","\u001f\u007f"])"},
      {"control characters at block edges",
       R"(["0123456789abcde\u0001","0123456789abcdef\u0002","01234567\u0003",)"
       R"("0123456\u0004","\u0005123456789abcdef0123456789"])"},
      {"escapes in names", R"({"a\"b":1,"a\\b":2,"a\nb":3,"\u0001":4})"},
      {"non-ASCII text stays raw", R"(["caf\u00e9","\u2028\u2029","\ud83d\ude00 emoji \u20ac"])"},
      {"negative zero", R"([-0,-0.0,0.0,-0e5,0E-3])"},
      {"exponent edges",
       R"([1e21,1e20,1E+21,999999999999999999999,1000000000000000000000,0.000001,0.0000001,1e-7])"},
      {"binary64 extremes", R"([5e-324,-5e-324,1.7976931348623157e308,2.2250738585072014e-308,1e-400])"},
      {"significant digits at the copy limit",
       R"([123456789012345,1234567890123456,0.123456789012345,)"
       R"(0.1234567890123456,12345678901234.5,100000000000000000000.5,9.000000000000001])"},
      {"trailing and leading zeros", R"([0.10,1.50,100,100.0,-12.000,0.0500,0.00000100,1.0e2,10E-1])"},
      {"texts of up to eight bytes",
       R"([0,-0,7,-7,10,-10,0.5,-0.5,1.05,-1.05,12345678,-1234567,0.000001,1234567.8,)"
       R"(0.10,-0.0,1e5,1E-5,10.01,0.0,-0.1,9.0,99.99990,12.34567])"},
      {"integers beyond 2^53",
       R"([9007199254740993,-9007199254740993,18446744073709551616,123456789012345678901234])"},
      {"literals and empty containers",
       R"({"e":[],"o":{},"n":null,"t":true,"f":false,"a":[[],[{}],{"":""}]})"},
      {"empty name and strings", R"({"":"","a":["",""]})"},
      {"beyond the double range", R"({"a":1,"b":[2,1e400]})"},
      {"every control character",
       R"(["\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f",)"
       R"("\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f"])"},
      {"escapes in a row past sixteen bytes",
       R"(["0123456789abcdef\"\\\n","\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"","x\u0001\u0002y0123456789abcdefghij\t"])"},
      {"escapes in names past sixteen bytes",
       R"({"0123456789abcdef\"":1,"0123456789abcdef\u0000x":2,"\\0123456789abcdefghij\\":3})"},
      {"names with a sort-apart byte and an escape",
       R"({"\n\uefff":1,"\ud83d\ude00\"":2,"a\u0001":3,"\u00e9\t":4})"},
      {"numbers formed from their digits",
       R"([1.50,1e21,-2.50e3,120e-1,1.2300e2,10.0e-1,0.0120,1000000000000000000000e-1,)"
       R"(123456789012345.0e6,1234567890123456e-1,5E-7,-0.000100e-2,7.0e+300,7e301,-7.0e-300,7e-301])"},
  };
  return rows;
}

class JcsRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(JcsRoutes, WriterMatchesPlainRoute) {
  auto v = json::parse_text(GetParam().text);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(canon(*v), plain(*v));
}

INSTANTIATE_TEST_SUITE_P(Rows, JcsRoutes, ::testing::ValuesIn(route_cases()),
                         morva::test::row_names(route_cases(), &RouteCase::name));

// U+E000 / U+FFFF before U+10000 / U+10FFFF in UTF-8, after them in UTF-16.
constexpr std::pair<std::string_view, std::string_view> UTF16_APART[] = {
    {"\xee\x80\x80", "\xf0\x90\x80\x80"}, {"\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"}};

// Every length up to three blocks with a byte to escape at every offset, and at every offset a
// pair of names that sort one way in UTF-8 and the other in UTF-16 (both hold their lead byte at
// that offset, so a miss there shows as the wrong order): the word reads overlap at each length
// differently.
TEST(JcsRoutes, EveryLengthAndOffset) {
  const std::string_view specials[] = {"\"", "\\", std::string_view("\0", 1), "\x1f", "\n"};
  const std::string filler = "abc \x7f\xc3\xa9!{]~xyz012";
  for (std::size_t length = 0; length <= 48; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
    Array docs{text, Object{{text, 0}}};
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string head = text.substr(0, at), tail = text.substr(at);
      for (const std::string_view c : specials) docs.emplace_back(head + std::string(c) + tail);
      for (const auto& [first, second] : UTF16_APART)
        docs.emplace_back(
            Object{{head + std::string(first) + tail, 1}, {head + std::string(second) + tail, 2}});
    }
    const Value doc(std::move(docs));
    EXPECT_EQ(canon(doc), plain(doc)) << "length " << length;
  }
}

// Names of printable ASCII (a schema's longer names, 16 to 32 bytes, are copied as two blocks) of
// every length to three blocks, with at every offset a byte to escape, a byte from 0x80, the
// lead byte of a character that sorts apart in UTF-16 (against a name that differs from it only
// there, past the BMP), and beside names equal to it up to a prefix, in both orders given.
TEST(JcsRoutes, AsciiNamesByLengthAndOffset) {
  const std::string_view others[] = {"\"", "\\", std::string_view("\0", 1), "\x1f", "\x7f", "\xc3\xa9"};
  const std::string filler = "component_type:trace_schema_version~{}[]0189 ";
  for (std::size_t length = 0; length <= 48; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += filler[i % filler.size()];
    Array docs;
    for (std::size_t cut = 0; cut <= length; ++cut) {
      const std::string prefix = name.substr(0, cut);
      docs.emplace_back(Object{{name, 1}, {prefix, 2}, {prefix + "\x7f", 3}, {name + "!", 4}});
      docs.emplace_back(Object{{prefix + "\x7f", 3}, {name + "!", 4}, {prefix, 2}, {name, 1}});
    }
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string head = name.substr(0, at), tail = name.substr(at);
      for (const std::string_view c : others)
        docs.emplace_back(Object{{head + std::string(c) + tail, 1}, {name, 2}});
      for (const auto& [first, second] : UTF16_APART) {
        docs.emplace_back(
            Object{{head + std::string(first) + tail, 1}, {head + std::string(second) + tail, 2}});
        docs.emplace_back(
            Object{{head + std::string(second) + tail, 2}, {name, 0}, {head + std::string(first) + tail, 1}});
      }
    }
    const Value doc(std::move(docs));
    EXPECT_EQ(canon(doc), plain(doc)) << "length " << length;
  }
}

// Two bytes to escape at every pair of offsets of strings and names up to two and a half blocks:
// after an escape the writer goes on from the byte behind it, with the block reads placed anew.
TEST(JcsRoutes, EveryPairOfEscapes) {
  const std::string_view specials[] = {"\"", std::string_view("\0", 1), "\x1f"};
  const std::string filler = "abc \x7f\xc3\xa9!{]~xyz012";
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
    Array docs;
    for (std::size_t a = 0; a <= length; ++a)
      for (std::size_t b = a; b <= length; ++b)
        for (const std::string_view c : specials) {
          const std::string s =
              text.substr(0, a) + std::string(c) + text.substr(a, b - a) + "\n" + text.substr(b);
          docs.emplace_back(s);
          docs.emplace_back(Object{{s, 1}});
        }
    const Value doc(std::move(docs));
    EXPECT_EQ(canon(doc), plain(doc)) << "length " << length;
  }
}

// Strings read from a text of every length to past six blocks, with no escape (copied without a
// scan when long), with an escape at every offset, and short ones full of escapes (the most a
// short text can grow to): as items, member values and names, and last in the input.
TEST(JcsRoutes, StringsReadFromTextAtEveryLength) {
  const std::string filler = "abc \x7f!{]~xyz012";  // ASCII: an escape at any offset keeps it UTF-8
  const std::string_view escapes[] = {"\\n", "\\\"", "\\\\", "\\u0001", "\\/", "\\u0041"};
  for (std::size_t length = 0; length <= 100; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
    std::string doc = "[\"" + text + "\",{\"k\":\"" + text + "\",\"" + text + "\":0}";
    for (std::size_t at = 0; at <= length; ++at)
      for (const std::string_view e : escapes) {
        const std::string s = text.substr(0, at) + std::string(e) + text.substr(at);
        doc += ",\"" + s + "\",{\"" + s + "\":\"" + s + "\"}";
      }
    std::string controls;
    for (std::size_t i = 0; i < length % 16; ++i) controls += "\\u001f";
    doc += ",\"" + controls + "\",\"" + text + "\"]";
    const auto v = json::parse_text(doc);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(canon(*v), plain(*v)) << "length " << length;
    const auto last = json::parse_text("\"" + text + "\"");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(canon(*last), plain(*last)) << "length " << length;
  }
}

// Long strings and names with escapes, by every string scan the processor has (16, 32 and 64
// bytes a step; the 32-byte one leaves the rest under 32 to the 16-byte one, the 64-byte one takes
// its last step under a mask): every length to past three wide steps, an escape at every offset,
// non-ASCII and lone surrogates' bytes, and a run of escapes at each step's edge.
TEST(JcsRoutes, LongStringsByEveryScan) {
  const std::string filler =
      "The agent weighed \x7f\xc3\xa9 it; \xed\xa0\x80 0123456789 {}[] ~xyz\xed\xbf\xbf";
  const std::string_view specials[] = {"\"", "\\", std::string_view("\0", 1), "\x1f"};
  std::vector<Value> docs;
  for (std::size_t length = 0; length <= 200; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
    Array items{text};
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string s = text.substr(0, at) + std::string(specials[at % 4]) + text.substr(at);
      items.emplace_back(s);
      items.emplace_back(Object{{s, 1}});
    }
    for (const std::size_t edge : {15, 16, 31, 32, 63, 64, 95, 96, 127, 128})
      if (edge <= length) items.emplace_back(text.substr(0, edge) + "\"\\\n\"" + text.substr(edge));
    std::string controls;
    for (std::size_t i = 0; i < length; ++i) controls += static_cast<char>(i % 0x20);
    items.emplace_back(controls);
    docs.emplace_back(std::move(items));
  }
  const int widest = detail::jcs_string_scan(0);
  for (int scan = 0; scan <= widest; ++scan) {
    detail::jcs_string_scan(scan);
    for (std::size_t length = 0; length < docs.size(); ++length)
      EXPECT_EQ(canon(docs[length]), plain(docs[length])) << "length " << length << ", scan " << scan;
  }
  detail::jcs_string_scan(2);
}

// Containers nested deep, arrays and objects by turns, a name that sorts apart in UTF-16 at every
// level: each level's rewrite in UTF-16 order holds the whole of its content.
TEST(JcsRoutes, DeepNesting) {
  Value doc = Value::number_text("1.50");
  for (int level = 0; level < 600; ++level) {
    if (level % 2 == 0)
      doc = Value(Array{level, std::move(doc), "x\n"});
    else
      doc = Value(Object{{"\xef\xbf\xbf", std::move(doc)}, {"\xf0\x9f\x98\x80", level}, {"a", nullptr}});
  }
  const std::string written = canon(doc);
  EXPECT_EQ(written, plain(doc));
  EXPECT_TRUE(written.starts_with("{\"a\":null,\"\xf0\x9f\x98\x80\":599,\"\xef\xbf\xbf\":[598,{"));
}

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

// The writer's output goes out in chunks to a result reserved at about the thread's last size:
// calls of very different sizes in a row, one failing after several chunks, each give their own
// bytes, and a small result after a large one does not keep the large one's room.
TEST(Jcs, CallsOfChangingSizeOnOneThread) {
  const auto many = [](std::size_t n, const char* s) {
    Array items;
    for (std::size_t i = 0; i < n; ++i)
      items.emplace_back(Object{{"k\n", s}, {"n", Value::number_text("1.50")}});
    return Value(std::move(items));
  };
  Array failing{many(20'000, "x")};
  failing.emplace_back(Value::number_text("1e400"));
  const Value docs[] = {many(20'000, "x"),
                        Value(1),
                        many(30'000, "abcdefghijklmnopq"),
                        Value(Array{}),
                        Value(std::move(failing)),
                        many(3, "y"),
                        many(20'000, "x")};
  for (const Value& doc : docs) {
    const auto bytes = jcs_canonical_bytes(doc);
    EXPECT_EQ(text_of(bytes), plain(doc));
    if (bytes) {
      EXPECT_LE(bytes->capacity(), bytes->size() + bytes->size() / 8 + 1);
    }
  }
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
