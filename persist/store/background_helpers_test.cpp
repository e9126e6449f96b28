// The sweeper schedule table and the unmonitored disk-pressure reading.
#include "persist/store/background_helpers.hpp"

#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {

TEST(BackgroundHelpers, SweeperInterval) {
  using std::chrono_literals::operator""ms;
  using std::chrono_literals::operator""s;
  struct Case {
    const char* name;
    std::optional<SweeperSettings> settings;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, std::nullopt},
      {"no budget", SweeperSettings{5s, NO_STORAGE_BUDGET}, std::nullopt},
      {"zero interval", SweeperSettings{0s, 1}, 1s},
      {"500 ms", SweeperSettings{500ms, 1}, 1s},
      {"one second", SweeperSettings{1s, 1}, 1s},
      {"1.5 s stays", SweeperSettings{1500ms, NO_STORAGE_BUDGET - 1}, 1500ms},
  };
  for (const Case& c : cases) EXPECT_EQ(sweeper_interval(c.settings), c.expected) << c.name;
  EXPECT_EQ(unmonitored_disk_pressure(), (DiskPressureReading{NO_STORAGE_BUDGET, PressureTier::normal}));
}

}  // namespace
}  // namespace morva::persist::store
