#include "mesh-core/lora_node.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

TEST(LoraNode, CommandFrames) {
  using namespace lora_node;
  EXPECT_EQ(cmd_frequency(868000000), (Bytes{0xC0, 0x01, 0x33, 0xBC, 0xA1, 0x00, 0xC0}));
  EXPECT_EQ(cmd_bandwidth(125000), (Bytes{0xC0, 0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0}));
  EXPECT_EQ(cmd_st_alock(0x00C0), (Bytes{0xC0, 0x0B, 0x00, 0xDB, 0xDC, 0xC0}));
  EXPECT_EQ(cmd_lt_alock(0x0102), (Bytes{0xC0, 0x0C, 0x01, 0x02, 0xC0}));
  EXPECT_EQ(cmd_goodbye(), (Bytes{0xC0, 0x0A, 0xFF, 0xC0}));
  EXPECT_EQ(cmd_radio_state(0), (Bytes{0xC0, 0x06, 0x00, 0xC0}));
  EXPECT_EQ(cmd_tx_power(17), (Bytes{0xC0, 0x03, 17, 0xC0}));
  EXPECT_EQ(cmd_spreading_factor(7), (Bytes{0xC0, 0x04, 7, 0xC0}));
  EXPECT_EQ(cmd_coding_rate(5), (Bytes{0xC0, 0x05, 5, 0xC0}));
  EXPECT_EQ(cmd_data(Bytes{0xC0}), (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xC0}));
  const auto probe = detect_sequence();
  EXPECT_EQ(Bytes(probe.begin(), probe.end()),
            (Bytes{0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0}));
}

TEST(LoraNode, SerialRadioConfigFrame) {
  lora_node::SerialRadioRecord radio{868000000, 125000, 7, 5, 14, 0x1234, 0x56};
  const auto frame = lora_node::serial_radio_config_frame(radio);
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{0xA4, 0xA4, 0x33, 0xBC, 0xA1, 0x00, 0x00, 0x01, 0xE8,
                                                      0x48, 7, 5, 14, 0x12, 0x34, 0x56, 0x00}));
}

TEST(RadioConfig, ValidateTable) {
  using Kind = RadioConfigError::Kind;
  struct Case {
    std::uint32_t f, bw;
    std::uint8_t tx, sf, cr;
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {137000000, 125000, 10, 7, 5, std::nullopt},
      {3000000000u, 7800, 37, 12, 8, std::nullopt},
      {136999999, 125000, 10, 7, 5, Kind::Frequency},
      {3000000001u, 125000, 10, 7, 5, Kind::Frequency},
      {868000000, 125001, 10, 7, 5, Kind::Bandwidth},
      {868000000, 125000, 38, 7, 5, Kind::TxPower},
      {868000000, 125000, 10, 4, 5, Kind::SpreadingFactor},
      {868000000, 125000, 10, 13, 5, Kind::SpreadingFactor},
      {868000000, 125000, 10, 7, 9, Kind::CodingRate},
      {1, 1, 99, 1, 1, Kind::Frequency},
  };
  for (const Case& c : cases) {
    auto result = RadioConfig::validate(c.f, c.bw, c.tx, c.sf, c.cr);
    if (!c.error) {
      EXPECT_TRUE(result) << c.f;
    } else {
      ASSERT_FALSE(result) << c.f;
      EXPECT_EQ(result.error().kind(), *c.error) << c.f;
    }
  }
  EXPECT_EQ(RadioConfigError(Kind::TxPower).message(), "TX power out of range (0-37 dBm)");
  EXPECT_EQ(RadioConfigError(Kind::Frequency).message(), "frequency out of range (137 MHz - 3 GHz)");
}

TEST(LoraAirtime, KnownValues) {
  EXPECT_EQ(lora_airtime_ms(10, 125000, 7, 5), 42u);
  EXPECT_EQ(lora_airtime_ms(0, 125000, 12, 5), 664u);
}

}  // namespace
}  // namespace morva::mesh
