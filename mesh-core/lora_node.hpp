// LoRa node radios: the KISS command frames the mesh stack sends them, the detection probe, the
// radio parameter range check, the LoRa time-on-air estimate and the 17-byte serial radio
// configuration frame.
// Not here: when frames are sent, reading values back, the radio's answers (the interface).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace morva::mesh {

class RadioConfigError {
 public:
  enum class Kind : std::uint8_t { Frequency, Bandwidth, TxPower, SpreadingFactor, CodingRate };

  constexpr RadioConfigError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const RadioConfigError&, const RadioConfigError&) = default;

 private:
  Kind kind_;
};

struct RadioConfig {
  static constexpr std::uint8_t MAX_TX_POWER_DBM = 37;

  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t tx_power = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::optional<std::uint16_t> short_term_airtime_limit;
  std::optional<std::uint16_t> long_term_airtime_limit;

  // The first parameter out of range, checked in the order of the arguments.
  [[nodiscard]] static std::expected<void, RadioConfigError> validate(std::uint32_t frequency,
                                                                      std::uint32_t bandwidth,
                                                                      std::uint8_t tx_power,
                                                                      std::uint8_t spreading_factor,
                                                                      std::uint8_t coding_rate);
};

// Time on air in whole milliseconds, rounded up (explicit header, CRC on). `bandwidth_hz` > 0.
[[nodiscard]] std::uint64_t lora_airtime_ms(std::size_t payload_length, std::uint32_t bandwidth_hz,
                                            std::uint8_t spreading_factor, std::uint8_t coding_rate);

namespace lora_node {

inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_FREQUENCY = 0x01;
inline constexpr std::uint8_t CMD_BANDWIDTH = 0x02;
inline constexpr std::uint8_t CMD_TX_POWER = 0x03;
inline constexpr std::uint8_t CMD_SPREADING_FACTOR = 0x04;
inline constexpr std::uint8_t CMD_CODING_RATE = 0x05;
inline constexpr std::uint8_t CMD_RADIO_STATE = 0x06;
inline constexpr std::uint8_t CMD_DETECT = 0x08;
inline constexpr std::uint8_t CMD_GOODBYE = 0x0A;
inline constexpr std::uint8_t CMD_ST_ALOCK = 0x0B;
inline constexpr std::uint8_t CMD_LT_ALOCK = 0x0C;

[[nodiscard]] Bytes cmd_data(ByteView packet);
[[nodiscard]] Bytes cmd_frequency(std::uint32_t hz);
[[nodiscard]] Bytes cmd_bandwidth(std::uint32_t hz);
[[nodiscard]] Bytes cmd_tx_power(std::uint8_t dbm);
[[nodiscard]] Bytes cmd_spreading_factor(std::uint8_t sf);
[[nodiscard]] Bytes cmd_coding_rate(std::uint8_t cr);
// 0x01 on, 0x00 off.
[[nodiscard]] Bytes cmd_radio_state(std::uint8_t state);
[[nodiscard]] Bytes cmd_goodbye();
[[nodiscard]] Bytes cmd_st_alock(std::uint16_t limit);
[[nodiscard]] Bytes cmd_lt_alock(std::uint16_t limit);
// C0 08 73 C0 50 00 C0 48 00 C0 49 00 C0.
[[nodiscard]] std::array<std::uint8_t, 13> detect_sequence();

// The serial interface's radio record, as far as the configuration frame needs it.
struct SerialRadioRecord {
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint8_t tx_power = 0;
  std::uint16_t setting16 = 0;  // offsets 13-14, chosen by the serial interface
  std::uint8_t setting8 = 0;    // offset 15, chosen by the serial interface
};

// A4 A4, frequency, bandwidth, SF, CR, TX power, the 16-bit and 8-bit settings, 00.
[[nodiscard]] std::array<std::uint8_t, 17> serial_radio_config_frame(const SerialRadioRecord& radio);

}  // namespace lora_node

}  // namespace morva::mesh
