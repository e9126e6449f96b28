// The traffic counter's sample: bit rates over the time since the previous sample, and a total
// that went down (a reconnected interface) counting as no traffic.
#include "mesh-std/driver/interface.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

TEST(InterfaceTrafficSample, RatesOverTheElapsedTime) {
  InterfaceTraffic traffic;
  traffic.last_sample = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  traffic.tx_bytes = 125000;
  traffic.rx_bytes = 1000;
  traffic.sample();
  // One second and the few microseconds the sample itself took.
  EXPECT_NEAR(traffic.tx_bps, 1000000.0, 1000.0);
  EXPECT_NEAR(traffic.rx_bps, 8000.0, 10.0);
  EXPECT_EQ(traffic.last_tx_bytes, 125000u);

  traffic.last_sample = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  traffic.tx_bytes = 10;  // counters reset
  traffic.sample();
  EXPECT_EQ(traffic.tx_bps, 0.0);
  EXPECT_EQ(traffic.last_tx_bytes, 10u);
}

}  // namespace
}  // namespace morva::mesh
