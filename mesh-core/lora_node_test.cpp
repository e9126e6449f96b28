/*
 * Pins the serial frames, radio limits, airtime and bitrate arithmetic and device-reply handling
 * of the LoRa node layer to fixed expected values. Row tables live in functions that hold a
 * function-local static, and the parameterised suites take both their parameters and their test
 * names from the same table, so a new row becomes a named test with no further edit. Reply tests
 * feed frames one at a time into a state struct, then ask one check function for the verdict,
 * where an empty string stands for acceptance. The plain tests cover exact byte sequences and
 * state that builds up over several calls.
 */
#include "mesh-core/lora_node.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace morva::mesh {
namespace {

// Frames open and close with 0xC0, carry the command byte next, and send wider values big-endian:
// 868000000 is 0x33BCA100. A payload byte equal to the delimiter goes out as the pair 0xDB 0xDC,
// otherwise it would end the frame early.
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
  // The four queries of the probe share delimiters: one 0xC0 closes a query and opens the next.
  // The bursts in FixedBursts differ, since there each frame brings both of its own.
  const auto probe = detect_sequence();
  EXPECT_EQ(Bytes(probe.begin(), probe.end()),
            (Bytes{0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49, 0x00, 0xC0}));
}

TEST(LoraNode, SerialRadioConfigFrame) {
  lora_node::SerialRadioRecord radio{868000000, 125000, 7, 5, 14, 0x1234, 0x56};
  // This frame uses neither delimiters nor escapes. After two 0xA4 bytes come the record's fields
  // in declaration order, wide ones big-endian, then a 0x00, which makes 17 bytes in total.
  const auto frame = lora_node::serial_radio_config_frame(radio);
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{0xA4, 0xA4, 0x33, 0xBC, 0xA1, 0x00, 0x00, 0x01, 0xE8,
                                                      0x48, 7, 5, 14, 0x12, 0x34, 0x56, 0x00}));
}

struct RadioCase {
  std::uint32_t f, bw;
  std::uint8_t tx, sf, cr;
  // No value means that validate must accept the row; otherwise it names the one kind that must be
  // reported.
  std::optional<RadioConfigError::Kind> error;
};

std::string radio_name(const RadioCase& c) {
  // The name holds all five inputs, so rows that differ in a single value get different names.
  // std::to_string promotes the one-byte fields to int and prints them as digits, not as
  // characters.
  return "f " + std::to_string(c.f) + " bw " + std::to_string(c.bw) + " tx " + std::to_string(c.tx) + " sf " +
         std::to_string(c.sf) + " cr " + std::to_string(c.cr);
}

const std::vector<RadioCase>& radio_cases() {
  static const std::vector<RadioCase> rows = [] {
    using Kind = RadioConfigError::Kind;
    // Both frequency limits are inclusive: 137000000 and 3000000000 pass, one hertz beyond either
    // fails. Bandwidth must match a permitted value exactly, so 125001 is refused. The last row is
    // wrong in every field and still expects Frequency, which fixes that check as the first to
    // report.
    return std::vector<RadioCase>{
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
  }();
  return rows;
}

class RadioConfigRows : public ::testing::TestWithParam<RadioCase> {};

TEST_P(RadioConfigRows, ValidateTable) {
  const RadioCase& c = GetParam();
  auto result = RadioConfig::validate(c.f, c.bw, c.tx, c.sf, c.cr);
  if (!c.error) {
    EXPECT_TRUE(result);
  } else {
    // ASSERT ends the test here if the radio was accepted, because the next line may read an error
    // only from a result that holds one.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), *c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RadioConfigRows, ::testing::ValuesIn(radio_cases()),
                         morva::test::row_names(radio_cases(), radio_name));

TEST(RadioConfig, ErrorTexts) {
  using Kind = RadioConfigError::Kind;
  // The texts repeat the limits that the table above probes, so moving a limit means changing the
  // rows and these strings together.
  EXPECT_EQ(RadioConfigError(Kind::TxPower).message(), "TX power out of range (0-37 dBm)");
  EXPECT_EQ(RadioConfigError(Kind::Frequency).message(), "frequency out of range (137 MHz - 3 GHz)");
}

struct AirtimeCase {
  std::size_t length;
  std::uint32_t bw;
  std::uint8_t sf, cr;
  std::uint64_t ms;
};

std::string airtime_name(const AirtimeCase& c) {
  return std::to_string(c.length) + " bytes bw " + std::to_string(c.bw) + " sf " + std::to_string(c.sf) +
         " cr " + std::to_string(c.cr);
}

const std::vector<AirtimeCase>& airtime_cases() {
  // Results are rounded up to whole milliseconds. By the usual LoRa formula, 10 bytes at 125 kHz,
  // SF 7 and coding rate 5 take 40.25 symbols of 1.024 ms, that is 41.216 ms, expected as 42. Zero
  // bytes still cost 26 ms for preamble and header symbols.
  static const std::vector<AirtimeCase> rows = {
      {10, 125000, 7, 5, 42},      {50, 125000, 7, 5, 98},
      {0, 125000, 7, 5, 26},       {0, 125000, 12, 5, 664},  // N not positive
      {500, 125000, 12, 8, 26878}, {1, 7800, 5, 5, 125},
      {255, 500000, 9, 6, 371},    {100, 62500, 11, 4, 4432},  // coding rate 4 counts as 5
      {564, 125000, 8, 5, 1496},   {10, 10400, 10, 7, 4062},
  };
  return rows;
}

class LoraAirtimeRows : public ::testing::TestWithParam<AirtimeCase> {};

TEST_P(LoraAirtimeRows, KnownValues) {
  EXPECT_EQ(lora_airtime_ms(GetParam().length, GetParam().bw, GetParam().sf, GetParam().cr), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraAirtimeRows, ::testing::ValuesIn(airtime_cases()),
                         morva::test::row_names(airtime_cases(), airtime_name));

TEST(LoraAirtime, ImpossibleRadiosNeverFit) {
  // A radio that cannot exist never fits anywhere instead of dividing by zero or overflowing.
  EXPECT_EQ(lora_airtime_ms(10, 0, 7, 5), std::numeric_limits<std::uint64_t>::max());
  // A symbol at spreading factor 64 would span 2^64 chips, one more than a 64-bit integer can
  // hold.
  EXPECT_EQ(lora_airtime_ms(10, 125000, 64, 5), std::numeric_limits<std::uint64_t>::max());
  // 2^63 still fits in 64 bits, so this row is about the later step: multiplying that by the
  // number of symbols does not fit.
  EXPECT_EQ(lora_airtime_ms(10, 7800, 63, 8), std::numeric_limits<std::uint64_t>::max());
}

struct BitrateCase {
  std::uint8_t sf, cr;
  std::uint32_t bw;
  std::uint32_t bps;
};

std::string bitrate_name(const BitrateCase& c) {
  return "sf " + std::to_string(c.sf) + " cr " + std::to_string(c.cr) + " bw " + std::to_string(c.bw);
}

const std::vector<BitrateCase>& bitrate_cases() {
  // Rates are rounded down: SF 7, coding rate 5 at 125 kHz gives 7 × 125000 / 128 × 4 / 5 =
  // 5468.75, expected as 5468. A zero input yields 0 instead of a division by zero, and so does a
  // spreading factor so large that less than one bit per second remains.
  static const std::vector<BitrateCase> rows = {
      {7, 5, 125000, 5468}, {12, 8, 125000, 183}, {0, 5, 125000, 0},  {7, 0, 125000, 0},
      {7, 5, 0, 0},         {57, 5, 500000, 0},   {64, 5, 500000, 0},
  };
  return rows;
}

class LoraBitrateRows : public ::testing::TestWithParam<BitrateCase> {};

TEST_P(LoraBitrateRows, BitrateAndJitterBound) {
  EXPECT_EQ(lora_bitrate_bps(GetParam().sf, GetParam().cr, GetParam().bw), GetParam().bps);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraBitrateRows, ::testing::ValuesIn(bitrate_cases()),
                         morva::test::row_names(bitrate_cases(), bitrate_name));

TEST(LoraAirtime, JitterBound) {
  EXPECT_EQ(lora_jitter_max_ms(125000, 7), 1462u);
  EXPECT_EQ(lora_jitter_max_ms(125000, 12), 27396u);
  // 500 is the floor of the bound. A fast radio reaches it, and so do the two impossible radios
  // below, whose bitrate would be 0 and could not serve as a divisor.
  EXPECT_EQ(lora_jitter_max_ms(500000, 5), 500u);
  EXPECT_EQ(lora_jitter_max_ms(0, 7), 500u);
  EXPECT_EQ(lora_jitter_max_ms(125000, 64), 500u);
}

TEST(LoraNode, FixedBursts) {
  // The goodbye burst is the radio-off frame followed by the goodbye frame, in that order.
  EXPECT_EQ(lora_node::goodbye_burst(), (Bytes{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0}));
  EXPECT_EQ(lora_node::heartbeat_frame(), (Bytes{0xC0, 0x08, 0x73, 0xC0}));
  // The two empty braces leave both airtime limits unset, and an unset limit adds no frame to the
  // burst. The radio-on frame must come last, after all settings.
  RadioConfig radio{868100000, 125000, 17, 8, 5, {}, {}};
  EXPECT_EQ(
      lora_node::config_burst(radio),
      (Bytes{0xC0, 0x01, 0x33, 0xBE, 0x27, 0xA0, 0xC0, 0xC0, 0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0,
             0x03, 0x11, 0xC0, 0xC0, 0x04, 0x08, 0xC0, 0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x06, 0x01, 0xC0}));
  radio.short_term_airtime_limit = 0x0102;
  radio.long_term_airtime_limit = 0x0304;
  // The first 26 bytes are the five settings already compared above: 7 each for frequency and
  // bandwidth, then 4 each for TX power, spreading factor and coding rate.
  const Bytes with_limits = lora_node::config_burst(radio);
  // The limits go after the coding rate and before radio on.
  EXPECT_EQ(Bytes(with_limits.begin() + 26, with_limits.end()),
            (Bytes{0xC0, 0x0B, 0x01, 0x02, 0xC0, 0xC0, 0x0C, 0x03, 0x04, 0xC0, 0xC0, 0x06, 0x01, 0xC0}));
}

// One reply frame of the device: its command byte and payload.
struct LoraReply {
  std::uint8_t command;
  Bytes payload;
};

struct DetectReplyCase {
  // Serves as the test name and is repeated in the failure message.
  const char* name;
  std::vector<LoraReply> replies;
  std::string outcome;  // empty: accepted
};

const std::vector<DetectReplyCase>& detect_reply_cases() {
  using namespace lora_node;
  // Version parts are compared as numbers, major first: 2.0 passes although its minor is below 52,
  // and 0.99 fails although its minor is above. Extra version bytes are ignored. The two facts age
  // differently: a short firmware answer wipes an earlier version, while a detection once seen
  // stays. The order of the two answers does not matter.
  static const std::vector<DetectReplyCase> cases = {
      {"answers and runs 1.52", {{CMD_DETECT, {0x46}}, {CMD_FW_VERSION, {1, 52}}}, ""},
      {"2.0 passes", {{CMD_FW_VERSION, {2, 0}}, {CMD_DETECT, {0x46}}}, ""},
      {"1.60 passes", {{CMD_DETECT, {0x46}}, {CMD_FW_VERSION, {1, 60, 9}}}, ""},
      {"1.51 refused", {{CMD_DETECT, {0x46}}, {CMD_FW_VERSION, {1, 51}}}, "firmware 1.51 below minimum 1.52"},
      {"0.99 refused", {{CMD_DETECT, {0x46}}, {CMD_FW_VERSION, {0, 99}}}, "firmware 0.99 below minimum 1.52"},
      {"no firmware answer", {{CMD_DETECT, {0x46}}}, "device not detected"},
      {"one-byte firmware", {{CMD_DETECT, {0x46}}, {CMD_FW_VERSION, {1}}}, "device not detected"},
      {"later short firmware replaces",
       {{CMD_DETECT, {0x46}}, {CMD_FW_VERSION, {1, 60}}, {CMD_FW_VERSION, {}}},
       "device not detected"},
      {"wrong detect byte", {{CMD_DETECT, {0x47}}, {CMD_FW_VERSION, {1, 60}}}, "device not detected"},
      {"empty detect", {{CMD_DETECT, {}}, {CMD_FW_VERSION, {1, 60}}}, "device not detected"},
      {"detection is never cleared",
       {{CMD_DETECT, {0x46}}, {CMD_DETECT, {0x00}}, {CMD_FW_VERSION, {1, 60}}},
       ""},
      {"other frames ignored",
       {{CMD_FREQUENCY, {1, 2, 3, 4}}, {CMD_FW_VERSION, {1, 60}}},
       "device not detected"},
  };
  return cases;
}

class LoraNodeDetectReplies : public ::testing::TestWithParam<DetectReplyCase> {};

TEST_P(LoraNodeDetectReplies, DetectRepliesAndFirmwareGate) {
  using namespace lora_node;
  const DetectReplyCase& c = GetParam();
  LoraNodeDeviceInfo info;
  // All replies of a row fold into one info object, and the gate is asked once at the end, so a
  // row describes a whole exchange.
  for (const LoraReply& reply : c.replies) note_detect_reply(info, reply.command, reply.payload);
  auto gate = check_detected(info);
  EXPECT_EQ(gate ? std::string() : gate.error().message(), c.outcome) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraNodeDetectReplies, ::testing::ValuesIn(detect_reply_cases()),
                         morva::test::row_names(detect_reply_cases(), &DetectReplyCase::name));

TEST(LoraNode, PlatformAndMcuReplies) {
  using namespace lora_node;
  LoraNodeDeviceInfo info;
  note_detect_reply(info, CMD_PLATFORM, Bytes{0x80});
  note_detect_reply(info, CMD_MCU, Bytes{0x81});
  EXPECT_EQ(info.platform, 0x80);
  EXPECT_EQ(info.mcu, 0x81);
  // An empty answer clears the value noted before it, so the field reflects the latest reply and
  // not the last usable one.
  note_detect_reply(info, CMD_MCU, Bytes{});
  EXPECT_FALSE(info.mcu.has_value());
}

struct ReadbackCase {
  const char* name;
  std::vector<LoraReply> replies;
  std::string outcome;
};

const std::vector<ReadbackCase>& readback_cases() {
  using namespace lora_node;
  // Big-endian frequencies around the requested 868100000 Hz, which is 0x33BE27A0. They sit
  // exactly on the 100 Hz tolerance and one hertz outside it on either side.
  const Bytes f_plus_100{0x33, 0xBE, 0x28, 0x04};  // 868100100
  const Bytes f_plus_101{0x33, 0xBE, 0x28, 0x05};
  const Bytes f_minus_101{0x33, 0xBE, 0x27, 0x3B};
  const Bytes bw_250k{0x00, 0x03, 0xD0, 0x90};
  // Settings the device did not report are not compared, so an empty exchange passes. Frequency
  // may be off by up to 100 Hz, the others must be equal. Mismatches are reported in a fixed
  // order, frequency ahead of bandwidth even when bandwidth arrived first. Unlike the detect
  // replies, a payload that is too short leaves the earlier value in place.
  static const std::vector<ReadbackCase> cases = {
      {"nothing reported", {}, ""},
      {"100 Hz off passes", {{CMD_FREQUENCY, f_plus_100}}, ""},
      {"101 Hz above fails",
       {{CMD_FREQUENCY, f_plus_101}},
       "radio config mismatch: frequency: requested 868100000 Hz, got 868100101 Hz"},
      {"101 Hz below fails",
       {{CMD_FREQUENCY, f_minus_101}},
       "radio config mismatch: frequency: requested 868100000 Hz, got 868099899 Hz"},
      {"frequency before bandwidth",
       {{CMD_BANDWIDTH, bw_250k}, {CMD_FREQUENCY, f_plus_101}},
       "radio config mismatch: frequency: requested 868100000 Hz, got 868100101 Hz"},
      {"last report counts", {{CMD_FREQUENCY, f_plus_101}, {CMD_FREQUENCY, f_plus_100}}, ""},
      {"short frequency ignored", {{CMD_FREQUENCY, f_plus_100}, {CMD_FREQUENCY, {1, 2, 3}}}, ""},
      {"bandwidth",
       {{CMD_BANDWIDTH, bw_250k}},
       "radio config mismatch: bandwidth: requested 125000 Hz, got 250000 Hz"},
      {"tx power", {{CMD_TX_POWER, {14}}}, "radio config mismatch: tx_power: requested 17 dBm, got 14 dBm"},
      {"sf", {{CMD_SPREADING_FACTOR, {9}}}, "radio config mismatch: sf: requested 8, got 9"},
      {"cr", {{CMD_CODING_RATE, {6}}}, "radio config mismatch: cr: requested 5, got 6"},
      {"empty tx power ignored", {{CMD_TX_POWER, {}}}, ""},
      {"radio off", {{CMD_RADIO_STATE, {0}}}, "radio config mismatch: radio did not turn on"},
      {"radio state 0xFF passes", {{CMD_RADIO_STATE, {0xFF}}}, ""},
      {"detect frames ignored", {{CMD_DETECT, {0x46}}}, ""},
  };
  return cases;
}

class LoraNodeReadback : public ::testing::TestWithParam<ReadbackCase> {};

TEST_P(LoraNodeReadback, ReadbackComparison) {
  using namespace lora_node;
  const ReadbackCase& c = GetParam();
  // The expected messages in the table quote these requested values, so the two must change
  // together.
  const RadioConfig radio{868100000, 125000, 17, 8, 5, {}, {}};
  RadioReadback readback;
  for (const LoraReply& reply : c.replies) note_readback_reply(readback, reply.command, reply.payload);
  auto verdict = check_readback(radio, readback);
  EXPECT_EQ(verdict ? std::string() : verdict.error().message(), c.outcome) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraNodeReadback, ::testing::ValuesIn(readback_cases()),
                         morva::test::row_names(readback_cases(), &ReadbackCase::name));

TEST(LoraNode, SerialErrorText) {
  EXPECT_EQ(LoraNodeError::serial("write zero").message(), "serial port error: write zero");
}

struct DeviceFrameCase {
  std::uint8_t command;
  Bytes payload;
  DeviceFrameKind kind;
};

std::string device_frame_name(const DeviceFrameCase& c) {
  std::string name = "command " + std::to_string(c.command);
  // The payload belongs in the name because several rows share a command: 0x55 appears three times
  // with different bytes.
  for (std::uint8_t b : c.payload) name += " " + std::to_string(b);
  return name;
}

const std::vector<DeviceFrameCase>& device_frame_cases() {
  static const std::vector<DeviceFrameCase> rows = [] {
    using K = DeviceFrameKind;
    // Command and payload decide together. 0x08 counts as a detect response only with 0x46, 0x55
    // as a reset only with 0xF8, and 0x28 needs three bytes to be CsmaStats. An error frame
    // without a code has its own kind, so that nothing reads a missing byte. Setting readbacks
    // such as 0x01 are Unhandled here.
    return std::vector<DeviceFrameCase>{
        {0x00, {}, K::Data},           {0x08, {0x46}, K::DetectResponse},
        {0x08, {}, K::Ignored},        {0x08, {0x73}, K::Ignored},
        {0x0F, {}, K::Ready},          {0x55, {0xF8}, K::Reset},
        {0x55, {0x01}, K::Ignored},    {0x55, {}, K::Ignored},
        {0x90, {}, K::EmptyError},     {0x90, {7}, K::Error},
        {0x23, {}, K::Stat},           {0x29, {1, 2}, K::Stat},
        {0x26, {1}, K::PhyParams},     {0x28, {1, 2, 3}, K::CsmaStats},
        {0x28, {1, 2}, K::Unhandled},  {0x01, {1, 2, 3, 4}, K::Unhandled},
        {0x50, {1, 52}, K::Unhandled}, {0x77, {}, K::Unhandled},
    };
  }();
  return rows;
}

class LoraNodeDeviceFrames : public ::testing::TestWithParam<DeviceFrameCase> {};

TEST_P(LoraNodeDeviceFrames, DeviceFrameKindsAndErrorCodes) {
  EXPECT_EQ(classify_device_frame(GetParam().command, GetParam().payload), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraNodeDeviceFrames, ::testing::ValuesIn(device_frame_cases()),
                         morva::test::row_names(device_frame_cases(), device_frame_name));

struct ErrorCodeCase {
  std::uint8_t code;
  // The two flags are independent: code 3 is logged at error level yet keeps the session open.
  bool error_level, ends;
  const char* text;
};

const std::vector<ErrorCodeCase>& error_code_cases() {
  // Codes outside 1 to 6 are reported with the code in hex and do not end the session. The leading
  // "r" in the texts is the name the test passes in.
  static const std::vector<ErrorCodeCase> codes = {{1, true, true, "r: radio init failed"},
                                                   {2, true, true, "r: TX failed"},
                                                   {3, true, false, "r: EEPROM locked"},
                                                   {4, false, false, "r: device TX queue full"},
                                                   {5, false, false, "r: device memory low"},
                                                   {6, true, true, "r: modem timeout"},
                                                   {0xAB, false, false, "r: unknown device error 0xAB"}};
  return codes;
}

class LoraNodeErrorCodes : public ::testing::TestWithParam<ErrorCodeCase> {};

TEST_P(LoraNodeErrorCodes, DeviceFrameKindsAndErrorCodes) {
  const ErrorCodeCase& c = GetParam();
  const DeviceErrorReport report = device_error_report("r", c.code);
  EXPECT_EQ(report.error_level, c.error_level);
  EXPECT_EQ(report.ends_session, c.ends);
  EXPECT_EQ(report.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraNodeErrorCodes, ::testing::ValuesIn(error_code_cases()),
                         morva::test::row_names(error_code_cases(), &ErrorCodeCase::text));

TEST(LoraNode, PhyParams) {
  // Eleven bytes are one short of the twelve needed, and the decoder then returns nothing instead
  // of a partial result.
  EXPECT_FALSE(decode_phy_params(Bytes(11, 0)).has_value());
  // The twelve bytes are read as six big-endian 16-bit values: 0x04 0x00 gives the 1024 µs symbol
  // time, and the last pair gives 0x0102.
  const auto phy = decode_phy_params(Bytes{0x04, 0x00, 0, 1, 0, 2, 0, 3, 0, 4, 0x01, 0x02});
  ASSERT_TRUE(phy.has_value());
  EXPECT_EQ(phy->symbol_time_us, 1024);
  EXPECT_EQ(phy->csma_difs_ms, 0x0102);
}

}  // namespace
}  // namespace morva::mesh
