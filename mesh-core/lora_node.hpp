// LoRa node radios: the KISS command frames the mesh stack sends them, the detection probe, the
// radio parameter range check, the LoRa time-on-air estimate, the 17-byte serial radio
// configuration frame, and the meaning of the frames a radio sends back (detect and read-back
// replies, the frames the transmit loop reacts to). Everything here is pure.
//
// Invariants: every reader of a device frame takes any payload, of any length, without failing;
// a payload shorter than a reply's width leaves the value as the reply rules say.
// Not here: when frames are sent or read, timing, the byte stream (the LoRa node interface).
#pragma once

#include "base/bytes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morva::mesh {

// A radio setting out of its range, one kind per row of radio_config_error_kinds.def.
class RadioConfigError {
 public:
#define MORVA_RADIO_CONFIG_ERROR(kind, shows, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/radio_config_error_kinds.def"
  };
#undef MORVA_RADIO_CONFIG_ERROR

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
  std::optional<std::uint16_t> short_term_airtime_limit;  // passed to the device unchanged
  std::optional<std::uint16_t> long_term_airtime_limit;

  // The first parameter out of range, checked in the order of the arguments.
  [[nodiscard]] static std::expected<void, RadioConfigError> validate(std::uint32_t frequency,
                                                                      std::uint32_t bandwidth,
                                                                      std::uint8_t tx_power,
                                                                      std::uint8_t spreading_factor,
                                                                      std::uint8_t coding_rate);
};

// Time on air in whole milliseconds, rounded up (explicit header, CRC on, 8 preamble symbols).
// A radio that cannot be built (bandwidth 0, spreading factor above 63) and a result beyond 64
// bits give the largest value.
[[nodiscard]] std::uint64_t lora_airtime_ms(std::size_t payload_length, std::uint32_t bandwidth_hz,
                                            std::uint8_t spreading_factor, std::uint8_t coding_rate);

// floor(4 * sf * bw / (cr * 2^sf)) bits per second; 0 for sf 0 or above 63, cr 0 or bw 0.
[[nodiscard]] std::uint32_t lora_bitrate_bps(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                             std::uint32_t bandwidth_hz);

// Bound of the random start delay of a radio's send queue: twice the time 500 bytes take at the
// coding-rate-4/5 bitrate, at least 500 ms.
[[nodiscard]] std::uint64_t lora_jitter_max_ms(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor);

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
inline constexpr std::uint8_t CMD_READY = 0x0F;
inline constexpr std::uint8_t CMD_PHY_PARAMS = 0x26;
inline constexpr std::uint8_t CMD_CSMA_STATS = 0x28;
inline constexpr std::uint8_t CMD_PLATFORM = 0x48;
inline constexpr std::uint8_t CMD_MCU = 0x49;
inline constexpr std::uint8_t CMD_FW_VERSION = 0x50;
inline constexpr std::uint8_t CMD_RESET = 0x55;
inline constexpr std::uint8_t CMD_ERROR = 0x90;

inline constexpr std::uint8_t DETECT_REQUEST = 0x73;
inline constexpr std::uint8_t DETECT_RESPONSE = 0x46;
inline constexpr std::uint8_t GOODBYE_BYTE = 0xFF;
inline constexpr std::uint8_t RESET_MARKER = 0xF8;

inline constexpr std::uint8_t ERROR_RADIO_INIT = 1;
inline constexpr std::uint8_t ERROR_TX_FAILED = 2;
inline constexpr std::uint8_t ERROR_EEPROM_LOCKED = 3;
inline constexpr std::uint8_t ERROR_DEVICE_QUEUE_FULL = 4;
inline constexpr std::uint8_t ERROR_MEMORY_LOW = 5;
inline constexpr std::uint8_t ERROR_MODEM_TIMEOUT = 6;

// Payload bytes kept per device frame by every reader of a radio.
inline constexpr std::size_t KISS_DECODER_CAPACITY = 508;
inline constexpr std::pair<std::uint8_t, std::uint8_t> MIN_FIRMWARE_VERSION{1, 52};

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
// C0 08 73 C0: the detect request alone.
[[nodiscard]] Bytes heartbeat_frame();
// C0 06 00 C0 C0 0A FF C0: radio off, then goodbye.
[[nodiscard]] Bytes goodbye_burst();
// Frequency, bandwidth, TX power, spreading factor, coding rate, the airtime limits that are
// set, then radio on, in one buffer.
[[nodiscard]] Bytes config_burst(const RadioConfig& radio);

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

// What the detect exchange learned of a radio.
struct LoraNodeDeviceInfo {
  bool detected = false;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware;  // (major, minor)
  std::optional<std::uint8_t> platform;
  std::optional<std::uint8_t> mcu;
  friend bool operator==(const LoraNodeDeviceInfo&, const LoraNodeDeviceInfo&) = default;
};

// What a radio reported during the read-back window.
struct RadioReadback {
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> tx_power;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::uint8_t> radio_state;
};

// The failure of a radio session, one kind per row of lora_node_error_kinds.def (kind, factory,
// payload, Display text).
class LoraNodeError {
 public:
#define MORVA_LORA_NODE_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/lora_node_error_kinds.def"
  };
#undef MORVA_LORA_NODE_ERROR

  // One factory per kind; the parameters are its payload's (lora_node.cpp writes the bodies).
#define MORVA_LORA_NODE_ERROR_FIELDS_none
#define MORVA_LORA_NODE_ERROR_FIELDS_text std::string text
#define MORVA_LORA_NODE_ERROR_FIELDS_firmware std::uint8_t major, std::uint8_t minor
#define MORVA_LORA_NODE_ERROR(kind, factory, payload, display) \
  [[nodiscard]] static LoraNodeError factory(MORVA_LORA_NODE_ERROR_FIELDS_##payload);
#include "mesh-core/lora_node_error_kinds.def"
#undef MORVA_LORA_NODE_ERROR

  [[nodiscard]] Kind kind() const { return kind_; }
  // The Display text with the payload filled in.
  [[nodiscard]] std::string message() const;

 private:
  LoraNodeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // the wrapped text, or "major.minor" of a refused firmware
};

// Takes one frame of the detect window into `info` (0x08, 0x50, 0x48, 0x49; others ignored).
void note_detect_reply(LoraNodeDeviceInfo& info, std::uint8_t command, ByteView payload);
// Takes one frame of the read-back window into `readback` (0x01 to 0x06; others ignored).
void note_readback_reply(RadioReadback& readback, std::uint8_t command, ByteView payload);
// The detect gate: detected with a firmware version, and that version at least 1.52.
[[nodiscard]] std::expected<void, LoraNodeError> check_detected(const LoraNodeDeviceInfo& info);
// The first reported value that disagrees with `radio` (ConfigMismatch); unreported values pass.
[[nodiscard]] std::expected<void, LoraNodeError> check_readback(const RadioConfig& radio,
                                                                const RadioReadback& readback);

// What the transmit loop does with one device frame.
enum class DeviceFrameKind : std::uint8_t {
  Data,            // a received packet
  DetectResponse,  // 0x08 with 0x46 first
  Ready,           // 0x0F
  Reset,           // 0x55 with 0xF8 first: the session ends
  Error,           // 0x90 with a code
  EmptyError,      // 0x90 without a code
  Stat,            // 0x23, 0x24, 0x25, 0x27, 0x29
  PhyParams,       // 0x26
  CsmaStats,       // 0x28 of at least 3 bytes
  Unhandled,       // anything else, and a shorter 0x28
  Ignored,         // other 0x08 and 0x55 frames
};
[[nodiscard]] DeviceFrameKind classify_device_frame(std::uint8_t command, ByteView payload);

// An error code's log line (the placeholder is the interface name) and whether it ends the session.
struct DeviceErrorReport {
  bool error_level = false;  // else warning
  bool ends_session = false;
  std::string text;
};
[[nodiscard]] DeviceErrorReport device_error_report(std::string_view name, std::uint8_t code);

// The six big-endian figures of a 0x26 report of at least 12 bytes.
struct PhyParams {
  std::uint16_t symbol_time_us, symbol_rate, preamble_symbols, preamble_time_ms, csma_slot_time_ms,
      csma_difs_ms;
};
[[nodiscard]] std::optional<PhyParams> decode_phy_params(ByteView payload);

}  // namespace morva::mesh
