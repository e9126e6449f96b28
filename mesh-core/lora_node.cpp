// LoRa node command frames, parameter checks and airtime; see lora_node.hpp.
#include "mesh-core/lora_node.hpp"

#include "mesh-core/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace morva::mesh {

namespace {

// Symbol times of high spreading factors need more than 64 bits before they are divided.
__extension__ typedef unsigned __int128 Wide;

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

// What a row's text shows (with a leading comma, so that rows showing nothing format as they are).
#define MORVA_RADIO_CONFIG_ERROR_SHOW_none
#define MORVA_RADIO_CONFIG_ERROR_SHOW_tx_limit , RadioConfig::MAX_TX_POWER_DBM

std::string RadioConfigError::message() const {
  switch (kind_) {
#define MORVA_RADIO_CONFIG_ERROR(kind, shows, display) \
  case Kind::kind:                                     \
    return fmt::format(display MORVA_RADIO_CONFIG_ERROR_SHOW_##shows);
#include "mesh-core/radio_config_error_kinds.def"
#undef MORVA_RADIO_CONFIG_ERROR
  }
  return "radio configuration error";
}

#undef MORVA_RADIO_CONFIG_ERROR_SHOW_none
#undef MORVA_RADIO_CONFIG_ERROR_SHOW_tx_limit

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
  constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max();
  if (bandwidth_hz == 0 || spreading_factor > 63) return LARGEST;
  const std::int64_t sf = spreading_factor;
  const std::int64_t de = sf > 10 ? 1 : 0;
  const std::int64_t num = 8 * static_cast<std::int64_t>(payload_length) - 4 * sf + 44;
  const std::int64_t den = 4 * (sf - 2 * de);
  Wide payload_symbols = 8;
  if (num > 0 && den > 0) {
    const std::int64_t blocks = (num + den - 1) / den;
    payload_symbols =
        8 + static_cast<Wide>(std::max<std::int64_t>(coding_rate, 5)) * static_cast<Wide>(blocks);
  }
  const Wide symbol_us = (Wide{1000000} << spreading_factor) / bandwidth_hz;
  const Wide total_us = payload_symbols * symbol_us + symbol_us * 49 / 4;
  const Wide ms = (total_us + 999) / 1000;
  return ms > LARGEST ? LARGEST : static_cast<std::uint64_t>(ms);
}

std::uint32_t lora_bitrate_bps(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                               std::uint32_t bandwidth_hz) {
  if (spreading_factor == 0 || spreading_factor > 63 || coding_rate == 0 || bandwidth_hz == 0) return 0;
  // 4 * sf * bw stays below 2^41, so from a shift of 48 on the quotient is 0.
  if (spreading_factor >= 48) return 0;
  const std::uint64_t numerator = std::uint64_t{4} * spreading_factor * bandwidth_hz;
  const std::uint64_t denominator = std::uint64_t{coding_rate} << spreading_factor;
  return static_cast<std::uint32_t>(numerator / denominator);
}

std::uint64_t lora_jitter_max_ms(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor) {
  constexpr std::uint64_t FLOOR_MS = 500;
  const std::uint32_t q = lora_bitrate_bps(spreading_factor, 5, bandwidth_hz);
  if (q == 0) return FLOOR_MS;
  return std::max<std::uint64_t>(FLOOR_MS, 2 * (4000000 / std::uint64_t{q}));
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

Bytes heartbeat_frame() { return {0xC0, CMD_DETECT, DETECT_REQUEST, 0xC0}; }

Bytes goodbye_burst() {
  Bytes out = cmd_radio_state(0);
  const Bytes goodbye = cmd_goodbye();
  out.insert(out.end(), goodbye.begin(), goodbye.end());
  return out;
}

Bytes config_burst(const RadioConfig& radio) {
  Bytes out;
  out.reserve(64);
  const auto append = [&out](const Bytes& frame) { out.insert(out.end(), frame.begin(), frame.end()); };
  append(cmd_frequency(radio.frequency));
  append(cmd_bandwidth(radio.bandwidth));
  append(cmd_tx_power(radio.tx_power));
  append(cmd_spreading_factor(radio.spreading_factor));
  append(cmd_coding_rate(radio.coding_rate));
  if (radio.short_term_airtime_limit) append(cmd_st_alock(*radio.short_term_airtime_limit));
  if (radio.long_term_airtime_limit) append(cmd_lt_alock(*radio.long_term_airtime_limit));
  append(cmd_radio_state(1));
  return out;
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

namespace {

std::uint32_t be32(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::uint16_t be16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::optional<std::uint8_t> first_byte(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  return payload[0];
}

}  // namespace

// What each payload of the kinds table stores, and what it shows (with a leading comma, so that
// the payload-less kind shows nothing).
#define MORVA_LORA_NODE_ERROR_FILL_none
#define MORVA_LORA_NODE_ERROR_FILL_text e.detail_ = std::move(text);
#define MORVA_LORA_NODE_ERROR_FILL_firmware e.detail_ = fmt::format("{}.{}", major, minor);

#define MORVA_LORA_NODE_ERROR_SHOW_none
#define MORVA_LORA_NODE_ERROR_SHOW_text , detail_
#define MORVA_LORA_NODE_ERROR_SHOW_firmware \
  , detail_, lora_node::MIN_FIRMWARE_VERSION.first, lora_node::MIN_FIRMWARE_VERSION.second

#define MORVA_LORA_NODE_ERROR(kind, factory, payload, display)                   \
  LoraNodeError LoraNodeError::factory(MORVA_LORA_NODE_ERROR_FIELDS_##payload) { \
    LoraNodeError e(Kind::kind, {});                                             \
    MORVA_LORA_NODE_ERROR_FILL_##payload return e;                               \
  }
#include "mesh-core/lora_node_error_kinds.def"
#undef MORVA_LORA_NODE_ERROR

std::string LoraNodeError::message() const {
  switch (kind_) {
#define MORVA_LORA_NODE_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                             \
    return fmt::format(display MORVA_LORA_NODE_ERROR_SHOW_##payload);
#include "mesh-core/lora_node_error_kinds.def"
#undef MORVA_LORA_NODE_ERROR
  }
  return detail_;
}

#undef MORVA_LORA_NODE_ERROR_FILL_none
#undef MORVA_LORA_NODE_ERROR_FILL_text
#undef MORVA_LORA_NODE_ERROR_FILL_firmware
#undef MORVA_LORA_NODE_ERROR_SHOW_none
#undef MORVA_LORA_NODE_ERROR_SHOW_text
#undef MORVA_LORA_NODE_ERROR_SHOW_firmware

void note_detect_reply(LoraNodeDeviceInfo& info, std::uint8_t command, ByteView payload) {
  using namespace lora_node;
  switch (command) {
    case CMD_DETECT:
      if (!payload.empty() && payload[0] == DETECT_RESPONSE) info.detected = true;
      return;
    case CMD_FW_VERSION:
      if (payload.size() >= 2) {
        info.firmware = std::pair{payload[0], payload[1]};
      } else {
        info.firmware.reset();
      }
      return;
    case CMD_PLATFORM:
      info.platform = first_byte(payload);
      return;
    case CMD_MCU:
      info.mcu = first_byte(payload);
      return;
    default:
      return;
  }
}

void note_readback_reply(RadioReadback& readback, std::uint8_t command, ByteView payload) {
  using namespace lora_node;
  switch (command) {
    case CMD_FREQUENCY:
      if (payload.size() >= 4) readback.frequency = be32(payload);
      return;
    case CMD_BANDWIDTH:
      if (payload.size() >= 4) readback.bandwidth = be32(payload);
      return;
    default:
      break;
  }
  if (payload.empty()) return;
  switch (command) {
    case CMD_TX_POWER:
      readback.tx_power = payload[0];
      return;
    case CMD_SPREADING_FACTOR:
      readback.spreading_factor = payload[0];
      return;
    case CMD_CODING_RATE:
      readback.coding_rate = payload[0];
      return;
    case CMD_RADIO_STATE:
      readback.radio_state = payload[0];
      return;
    default:
      return;
  }
}

std::expected<void, LoraNodeError> check_detected(const LoraNodeDeviceInfo& info) {
  if (!info.detected || !info.firmware) return std::unexpected(LoraNodeError::not_detected());
  if (*info.firmware < lora_node::MIN_FIRMWARE_VERSION) {
    return std::unexpected(LoraNodeError::firmware_too_old(info.firmware->first, info.firmware->second));
  }
  return {};
}

std::expected<void, LoraNodeError> check_readback(const RadioConfig& radio, const RadioReadback& readback) {
  const auto mismatch = [](std::string text) {
    return std::unexpected(LoraNodeError::config_mismatch(std::move(text)));
  };
  if (readback.frequency) {
    const std::int64_t difference =
        static_cast<std::int64_t>(*readback.frequency) - static_cast<std::int64_t>(radio.frequency);
    if (difference > 100 || difference < -100) {
      return mismatch(
          fmt::format("frequency: requested {} Hz, got {} Hz", radio.frequency, *readback.frequency));
    }
  }
  if (readback.bandwidth && *readback.bandwidth != radio.bandwidth) {
    return mismatch(
        fmt::format("bandwidth: requested {} Hz, got {} Hz", radio.bandwidth, *readback.bandwidth));
  }
  if (readback.tx_power && *readback.tx_power != radio.tx_power) {
    return mismatch(
        fmt::format("tx_power: requested {} dBm, got {} dBm", radio.tx_power, *readback.tx_power));
  }
  if (readback.spreading_factor && *readback.spreading_factor != radio.spreading_factor) {
    return mismatch(
        fmt::format("sf: requested {}, got {}", radio.spreading_factor, *readback.spreading_factor));
  }
  if (readback.coding_rate && *readback.coding_rate != radio.coding_rate) {
    return mismatch(fmt::format("cr: requested {}, got {}", radio.coding_rate, *readback.coding_rate));
  }
  if (readback.radio_state && *readback.radio_state == 0) return mismatch("radio did not turn on");
  return {};
}

DeviceFrameKind classify_device_frame(std::uint8_t command, ByteView payload) {
  using namespace lora_node;
  switch (command) {
    case CMD_DATA:
      return DeviceFrameKind::Data;
    case CMD_DETECT:
      return first_byte(payload) == DETECT_RESPONSE ? DeviceFrameKind::DetectResponse
                                                    : DeviceFrameKind::Ignored;
    case CMD_READY:
      return DeviceFrameKind::Ready;
    case CMD_RESET:
      return first_byte(payload) == RESET_MARKER ? DeviceFrameKind::Reset : DeviceFrameKind::Ignored;
    case CMD_ERROR:
      return payload.empty() ? DeviceFrameKind::EmptyError : DeviceFrameKind::Error;
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x27:
    case 0x29:
      return DeviceFrameKind::Stat;
    case CMD_PHY_PARAMS:
      return DeviceFrameKind::PhyParams;
    case CMD_CSMA_STATS:
      return payload.size() >= 3 ? DeviceFrameKind::CsmaStats : DeviceFrameKind::Unhandled;
    default:
      return DeviceFrameKind::Unhandled;
  }
}

DeviceErrorReport device_error_report(std::string_view name, std::uint8_t code) {
  using namespace lora_node;
  switch (code) {
    case ERROR_RADIO_INIT:
      return {true, true, fmt::format("{}: radio init failed", name)};
    case ERROR_TX_FAILED:
      return {true, true, fmt::format("{}: TX failed", name)};
    case ERROR_EEPROM_LOCKED:
      return {true, false, fmt::format("{}: EEPROM locked", name)};
    case ERROR_DEVICE_QUEUE_FULL:
      return {false, false, fmt::format("{}: device TX queue full", name)};
    case ERROR_MEMORY_LOW:
      return {false, false, fmt::format("{}: device memory low", name)};
    case ERROR_MODEM_TIMEOUT:
      return {true, true, fmt::format("{}: modem timeout", name)};
    default:
      return {false, false, fmt::format("{}: unknown device error 0x{:02X}", name, code)};
  }
}

std::optional<PhyParams> decode_phy_params(ByteView payload) {
  if (payload.size() < 12) return std::nullopt;
  return PhyParams{be16(payload, 0), be16(payload, 2), be16(payload, 4),
                   be16(payload, 6), be16(payload, 8), be16(payload, 10)};
}

}  // namespace morva::mesh
