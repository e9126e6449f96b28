// The serial interface: HDLC-framed packets over a serial port (a USB serial device or a LoRa
// modem board), with an optional one-time radio configuration of the modem, and the airtime
// credit that paces a radio's sends. One task owns the port; it prepares the port with `stty`,
// opens it for exclusive use, configures the radio, moves frames, and reopens a lost port every
// 5 seconds until the driver is gone.
//
// Invariants: only reopenings (never the first open) are reported on the reconnect channel; a
// partial frame is dropped after 100 ms without a byte or once it holds 565 bytes; the slot,
// channels, traffic record and airtime credit last across reopenings.
// Not here: the driver's pacing decisions (it asks the credit through the slot), LoRa node
// radios.
#pragma once

#include "mesh-std/driver/interface.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morva::mesh {

inline constexpr std::uint32_t SERIAL_HW_MTU = 564;
inline constexpr std::size_t SERIAL_CAPACITY = 64;

enum class Parity : std::uint8_t { None, Odd, Even };
enum class StopBits : std::uint8_t { One, Two };

// "even"/"e" even, "odd"/"o" odd (any letter case), anything else none.
[[nodiscard]] Parity parse_parity(std::string_view text);

struct SerialRadioSettings {
  std::uint64_t frequency = 0;  // Hz; the modem gets the low 32 bits
  std::uint32_t bandwidth = 125000;
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::int8_t tx_power = 17;
  std::uint16_t setting16 = 24;
  bool csma = true;
};

struct SerialSettings {
  std::string name;
  std::string port;
  std::optional<SerialRadioSettings> radio;
  InterfaceId id = 0;
  std::size_t capacity = SERIAL_CAPACITY;
  Sender<InterfaceId> reconnected;  // may be invalid
  Sender<InterfaceId> lost;         // told of each open port lost; may be invalid
  std::uint32_t speed = 9600;
  StopBits stop_bits = StopBits::One;
  Parity parity = Parity::None;
  std::uint8_t data_bits = 8;  // 5 to 8
};

// The 17-byte radio configuration content of `radio`.
[[nodiscard]] std::array<std::uint8_t, 17> serial_radio_frame(const SerialRadioSettings& radio);

// A fresh credit for a radio: balance 0, floor −A, cap 2A, where A is the airtime of a
// 564-byte frame. `bandwidth` must not be 0.
[[nodiscard]] std::shared_ptr<AirtimeCredit> make_airtime_credit(std::uint32_t bandwidth,
                                                                 std::uint8_t spreading_factor,
                                                                 std::uint8_t coding_rate);
// Sets the radio parameters again and recomputes floor and cap; balance and time stay.
void reset_airtime_parameters(AirtimeCredit& credit, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate);

// Starts the serial task; the slot carries an airtime credit when radio settings are present.
[[nodiscard]] InterfaceSlot spawn_serial_interface(SerialSettings settings);

}  // namespace morva::mesh
