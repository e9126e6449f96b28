// LoRa node command frames, parameter checks and airtime; see lora_node.hpp.
#include "mesh-core/lora_node.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh-core/framing.hpp"

namespace morva::mesh {

namespace {

constexpr std::array<std::uint32_t, 10> BANDWIDTHS = {7800,  10400, 15600,  20800,  31250,
                                                      41700, 62500, 125000, 250000, 500000};

Bytes frame(std::uint8_t command, ByteView value) {
  Bytes out;
  kiss_encode(command, value, out);
  return out;
}

Bytes frame_u32(std::uint8_t command, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return frame(command, bytes);
}

Bytes frame_u16(std::uint8_t command, std::uint16_t value) {
  const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(value >> 8),
                                             static_cast<std::uint8_t>(value)};
  return frame(command, bytes);
}

Bytes frame_u8(std::uint8_t command, std::uint8_t value) {
  const std::array<std::uint8_t, 1> bytes = {value};
  return frame(command, bytes);
}

}  // namespace

std::string RadioConfigError::message() const {
  switch (kind_) {
    case Kind::Frequency:
      return "frequency out of range (137 MHz - 3 GHz)";
    case Kind::Bandwidth:
      return "invalid bandwidth";
    case Kind::TxPower:
      return fmt::format("TX power out of range (0-{} dBm)", RadioConfig::MAX_TX_POWER_DBM);
    case Kind::SpreadingFactor:
      return "spreading factor out of range (5-12)";
    case Kind::CodingRate:
      return "coding rate out of range (5-8)";
  }
  return "radio configuration error";
}

std::expected<void, RadioConfigError> RadioConfig::validate(std::uint32_t frequency, std::uint32_t bandwidth,
                                                            std::uint8_t tx_power,
                                                            std::uint8_t spreading_factor,
                                                            std::uint8_t coding_rate) {
  if (frequency < 137000000 || frequency > 3000000000u)
    return std::unexpected(RadioConfigError::Kind::Frequency);
  if (std::find(BANDWIDTHS.begin(), BANDWIDTHS.end(), bandwidth) == BANDWIDTHS.end()) {
    return std::unexpected(RadioConfigError::Kind::Bandwidth);
  }
  if (tx_power > MAX_TX_POWER_DBM) return std::unexpected(RadioConfigError::Kind::TxPower);
  if (spreading_factor < 5 || spreading_factor > 12)
    return std::unexpected(RadioConfigError::Kind::SpreadingFactor);
  if (coding_rate < 5 || coding_rate > 8) return std::unexpected(RadioConfigError::Kind::CodingRate);
  return {};
}

std::uint64_t lora_airtime_ms(std::size_t payload_length, std::uint32_t bandwidth_hz,
                              std::uint8_t spreading_factor, std::uint8_t coding_rate) {
  const std::int64_t sf = spreading_factor;
  const std::int64_t de = sf >= 11 ? 1 : 0;
  const std::int64_t num = 8 * static_cast<std::int64_t>(payload_length) - 4 * sf + 44;
  const std::int64_t den = 4 * (sf - 2 * de);
  std::uint64_t payload_symbols = 8;
  if (num >= 1 && den > 0) {
    const std::int64_t blocks = (num + den - 1) / den;
    payload_symbols = 8 + static_cast<std::uint64_t>(std::max<std::int64_t>(coding_rate, 5) * blocks);
  }
  const std::uint64_t symbol_us = (std::uint64_t{1000000} << spreading_factor) / bandwidth_hz;
  const std::uint64_t total_us = symbol_us * 49 / 4 + payload_symbols * symbol_us;
  return (total_us + 999) / 1000;
}

namespace lora_node {

Bytes cmd_data(ByteView packet) { return frame(CMD_DATA, packet); }
Bytes cmd_frequency(std::uint32_t hz) { return frame_u32(CMD_FREQUENCY, hz); }
Bytes cmd_bandwidth(std::uint32_t hz) { return frame_u32(CMD_BANDWIDTH, hz); }
Bytes cmd_tx_power(std::uint8_t dbm) { return frame_u8(CMD_TX_POWER, dbm); }
Bytes cmd_spreading_factor(std::uint8_t sf) { return frame_u8(CMD_SPREADING_FACTOR, sf); }
Bytes cmd_coding_rate(std::uint8_t cr) { return frame_u8(CMD_CODING_RATE, cr); }
Bytes cmd_radio_state(std::uint8_t state) { return frame_u8(CMD_RADIO_STATE, state); }
Bytes cmd_goodbye() { return frame_u8(CMD_GOODBYE, 0xFF); }
Bytes cmd_st_alock(std::uint16_t limit) { return frame_u16(CMD_ST_ALOCK, limit); }
Bytes cmd_lt_alock(std::uint16_t limit) { return frame_u16(CMD_LT_ALOCK, limit); }

std::array<std::uint8_t, 13> detect_sequence() {
  return {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0};
}

std::array<std::uint8_t, 17> serial_radio_config_frame(const SerialRadioRecord& radio) {
  return {0xA4,
          0xA4,
          static_cast<std::uint8_t>(radio.frequency >> 24),
          static_cast<std::uint8_t>(radio.frequency >> 16),
          static_cast<std::uint8_t>(radio.frequency >> 8),
          static_cast<std::uint8_t>(radio.frequency),
          static_cast<std::uint8_t>(radio.bandwidth >> 24),
          static_cast<std::uint8_t>(radio.bandwidth >> 16),
          static_cast<std::uint8_t>(radio.bandwidth >> 8),
          static_cast<std::uint8_t>(radio.bandwidth),
          radio.spreading_factor,
          radio.coding_rate,
          radio.tx_power,
          static_cast<std::uint8_t>(radio.setting16 >> 8),
          static_cast<std::uint8_t>(radio.setting16),
          radio.setting8,
          0x00};
}

}  // namespace lora_node

}  // namespace morva::mesh
