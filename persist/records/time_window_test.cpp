// Checked windows, their Unix-millisecond form, the window text and the metric reader/writer.
#include "persist/records/time_window.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::Timestamp;
using morva::persist::records::datetime_to_unix_millis;
using morva::persist::records::deviation_metric_from_json;
using morva::persist::records::DeviationMetric;
using morva::persist::records::time_window_from_bounds;
using morva::persist::records::TimeWindow;
using morva::persist::records::testing::at;

// Pins how a time window is checked, converted to milliseconds and written as JSON, and how a
// metric name is read and written back. The window tests build instants from whole seconds plus
// nanoseconds, so that borders one nanosecond apart and instants before the epoch can be stated
// exactly. The metric tests send JSON text through the reader and compare one outcome string per
// row, which covers successes and refusals in a single table. The two constants here lie 86,400
// seconds, one day, apart.
const Timestamp kJan1 = Timestamp::from_unix_seconds(1704067200);  // 2024-01-01T00:00:00Z
const Timestamp kJan2 = Timestamp::from_unix_seconds(1704153600);

TEST(TimeWindowBounds, StrictlyEarlierSinceOnly) {
  // One nanosecond is enough for a valid window, so the check must compare full precision: in
  // milliseconds both bounds would be 1704067200000 and the window would be refused as equal.
  const auto one_ns = time_window_from_bounds(at(1704067200, 0), at(1704067200, 1));
  ASSERT_TRUE(one_ns);
  EXPECT_EQ(one_ns->since, kJan1);

  const auto equal = time_window_from_bounds(kJan1, kJan1);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(),
            "invalid argument: TimeWindow: since (2024-01-01 00:00:00 UTC) must be < until (2024-01-01 "
            "00:00:00 UTC)");

  // A fraction is printed just where there is one: 250'000'000 ns shows as ".250", while the whole
  // second beside it has no decimals.
  const auto reversed = time_window_from_bounds(kJan2, at(1704067200, 250'000'000));
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(),
            "invalid argument: TimeWindow: since (2024-01-02 00:00:00 UTC) must be < until (2024-01-01 "
            "00:00:00.250 UTC)");
}

TEST(TimeWindowBounds, UnixMillis) {
  // Built as an aggregate, the window skips the bounds check. The parentheses around the expected
  // pair keep the macro from splitting its arguments at the commas inside the angle brackets and
  // braces.
  EXPECT_EQ(datetime_to_unix_millis(TimeWindow{kJan1, kJan2}),
            (std::pair<std::int64_t, std::int64_t>{1'704'067'200'000, 1'704'153'600'000}));
  // 1 ms before the epoch; 999,999 ns past a whole second add nothing.
  EXPECT_EQ(datetime_to_unix_millis(TimeWindow{at(-1, 999'000'000), at(5, 999'999)}),
            (std::pair<std::int64_t, std::int64_t>{-1, 5'000}));
  // Tells flooring from rounding toward zero: 2 s before the epoch plus 0.5 ms is -1999.5 ms,
  // which must give -2000 and not -1999. The upper bound is exactly 1 ms and stays 1.
  EXPECT_EQ(datetime_to_unix_millis(TimeWindow{at(-2, 500'000), at(0, 1'000'000)}),
            (std::pair<std::int64_t, std::int64_t>{-2'000, 1}));
}

TEST(TimeWindowBounds, WrittenSinceThenUntilInZForm) {
  // 1'000 ns is one microsecond, hence six decimals; the whole-second bound is written without a
  // fraction.
  EXPECT_EQ(json::write_compact(TimeWindow{at(1704067200, 1'000), kJan2}),
            R"({"since":"2024-01-01T00:00:00.000001Z","until":"2024-01-02T00:00:00Z"})");
}

// Folds both results into one string. The "ok " prefix keeps a written metric apart from an error
// text, and writing the value back shows which enumerator was read.
std::string metric_outcome(std::string_view text) {
  const auto r = deviation_metric_from_json(text);
  if (!r) return r.error().text();
  return "ok " + json::write_compact(*r);
}

struct DeviationMetricReadCase {
  const char* name;
  const char* input;
  const char* expected;
};

const std::vector<DeviationMetricReadCase>& deviation_metric_json_reading_cases() {
  // Columns count from 1 and a refused name is reported at its closing quote: "IDMA_K_EFF" is ten
  // letters and two quotes, so column 12. The object form is written back as the plain string.
  static const std::vector<DeviationMetricReadCase> cases = {
      {"name", R"("idma_k_eff")", R"(ok "idma_k_eff")"},
      {"surrounding whitespace", " \n\"conscience_override_rate\"\t", R"(ok "conscience_override_rate")"},
      {"unit object", R"({"idma_k_eff":null})", R"(ok "idma_k_eff")"},
      {"capitals", R"("IDMA_K_EFF")",
       "unknown variant `IDMA_K_EFF`, expected one of `csdma_plausibility`, `dsdma_domain_alignment`, "
       "`idma_k_eff`, `idma_correlation_risk`, `conscience_override_rate` at line 1 column 12"},
      {"prefix", R"("idma")",
       "unknown variant `idma`, expected one of `csdma_plausibility`, `dsdma_domain_alignment`, "
       "`idma_k_eff`, `idma_correlation_risk`, `conscience_override_rate` at line 1 column 6"},
      {"unterminated", R"("idma_k_eff)", "EOF while parsing a string at line 1 column 11"},
      {"neither string nor object", "42", "expected value at line 1 column 1"},
  };
  return cases;
}

class DeviationMetricJsonReading : public ::testing::TestWithParam<DeviationMetricReadCase> {};

TEST_P(DeviationMetricJsonReading, ReadsNamesAndUnitObjects) {
  const DeviationMetricReadCase& c = GetParam();
  EXPECT_EQ(metric_outcome(c.input), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviationMetricJsonReading,
                         ::testing::ValuesIn(deviation_metric_json_reading_cases()),
                         morva::test::row_names(deviation_metric_json_reading_cases(),
                                                &DeviationMetricReadCase::name));

TEST(DeviationMetricJson, WritesEachNameInOrder) {
  const char* names[] = {"csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff",
                         "idma_correlation_risk", "conscience_override_rate"};
  // The cast ties enumerator values 0 to 4 to the order of the names above, so reordering the
  // enumeration fails here even if each name still reads correctly.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(json::write_compact(static_cast<DeviationMetric>(i)), std::string("\"") + names[i] + "\"");
  }
}

}  // namespace
