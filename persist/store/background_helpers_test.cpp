// The sweeper schedule table and the unmonitored disk-pressure reading.
#include "persist/store/background_helpers.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {

// Table-driven checks of when a sweeper starts and how often it runs, plus one check of the
// reading used without a monitor.
struct IntervalCase {
  const char* name;
  std::optional<SweeperSettings> settings;
  std::optional<std::chrono::nanoseconds> expected;
};

const std::vector<IntervalCase>& interval_cases() {
  using std::chrono_literals::operator""ms;
  using std::chrono_literals::operator""s;
  // Static because the function returns a reference, and both ValuesIn and row_names read this one
  // table. The last row, a budget one below the maximum, shows that only the exact maximum
  // switches the sweeper off.
  static const std::vector<IntervalCase> cases = {
      {"no settings", std::nullopt, std::nullopt},
      {"no budget", SweeperSettings{5s, NO_STORAGE_BUDGET}, std::nullopt},
      {"zero interval", SweeperSettings{0s, 1}, 1s},
      {"500 ms", SweeperSettings{500ms, 1}, 1s},
      {"one second", SweeperSettings{1s, 1}, 1s},
      {"1.5 s stays", SweeperSettings{1500ms, NO_STORAGE_BUDGET - 1}, 1500ms},
  };
  return cases;
}

class SweeperIntervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(SweeperIntervals, SweeperInterval) {
  const IntervalCase& c = GetParam();
  EXPECT_EQ(sweeper_interval(c.settings), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SweeperIntervals, ::testing::ValuesIn(interval_cases()),
                         morva::test::row_names(interval_cases(), &IntervalCase::name));

TEST(BackgroundHelpers, UnmonitoredDiskPressure) {
  // The free space is compared with NO_STORAGE_BUDGET only because both are the largest 64-bit
  // value.
  EXPECT_EQ(unmonitored_disk_pressure(), (DiskPressureReading{NO_STORAGE_BUDGET, PressureTier::normal}));
}

}  // namespace
}  // namespace morva::persist::store
