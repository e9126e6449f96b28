// LoRa node radios over pseudo-terminals with a simulated device: the radio configuration and
// its refusals, packets both ways, the device's status and error frames, the goodbye, reconnects
// with their notification, a missing port, and a host channel that ends and is detached.
#include "base/test_rows.hpp"
#include "mesh-std/interfaces/lora_node_link.hpp"
#include "mesh-std/interfaces/lora_node_test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using test::LoraLogCapture;
using test::SimulatedLoraDevice;

// Runs configure_radio over a fresh serial session to `path` on the interface runtime.
std::expected<LoraNodeDeviceInfo, LoraNodeError> configure_over(const std::string& path,
                                                                const RadioConfig& radio) {
  // The lambda borrows path, radio and this promise by reference, so the function must not return
  // before a result has been set; the blocking get at the end keeps the frame alive until then.
  std::promise<std::expected<LoraNodeDeviceInfo, LoraNodeError>> result;
  asio::co_spawn(
      iface::runtime(),
      [&]() -> lora::Awaitable<void> {
        auto signal = iface::TaskSignal::create();
        lora::TaskWake wake(signal, nullptr);
        auto port = lora::open_serial_port(path, signal);
        // A promise takes one value only, so a failed open has to leave the coroutine here and not
        // reach the second set_value.
        if (!port) {
          result.set_value(std::unexpected(LoraNodeError::serial(port.error().message())));
          co_return;
        }
        // "r0" becomes the prefix of the log lines this run writes, which is what the confirmation
        // tests search for.
        result.set_value(co_await lora::configure_radio(**port, radio, "r0", wake, test::quick_timings()));
      },
      asio::detached);
  return result.get_future().get();
}

TEST(LoraNodeConfigure, DetectsConfiguresAndReadsBack) {
  LoraLogCapture logs;
  SimulatedLoraDevice device;
  // The values are frequency, bandwidth, transmit power, spreading factor and coding rate, in that
  // order. The spreading factor is 8 here, not the 7 of test_radio, and returns as the payload of
  // the 0x04 frame below.
  const RadioConfig radio{868100000, 125000, 17, 8, 5, {}, {}};
  auto info = configure_over(device.path(), radio);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->detected);
  EXPECT_EQ(info->firmware, (std::pair<std::uint8_t, std::uint8_t>{1, 60}));
  // The simulated device always answers these two queries with the fixed bytes 0x80 and 0x51; no
  // DeviceBehaviour field changes them.
  EXPECT_EQ(info->platform, 0x80);
  EXPECT_EQ(info->mcu, 0x51);
  const Bytes raw = device.raw();
  // The four queries form one run of 13 bytes in which a C0 both ends a frame and starts the next.
  // The configuration follows as six frames with delimiters of their own: 7 + 7 + 4 * 4 = 30
  // bytes, the 30 of the log line below. Numbers go most significant byte first: 868100000 is 33
  // BE 27 A0 and 125000 is 00 01 E8 48. The last frame, 06 01, is the one that turns the device's
  // radio on.
  const Bytes expected{0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48, 0x00, 0xC0, 0x49,
                       0x00, 0xC0, 0xC0, 0x01, 0x33, 0xBE, 0x27, 0xA0, 0xC0, 0xC0, 0x02,
                       0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x03, 0x11, 0xC0, 0xC0, 0x04,
                       0x08, 0xC0, 0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x06, 0x01, 0xC0};
  EXPECT_EQ(raw, expected);
  EXPECT_TRUE(device.radio_on());
  EXPECT_TRUE(logs.has("lora_node: sending 30 config bytes"));
  EXPECT_TRUE(logs.has("lora_node: config sent and flushed"));
  // A pseudo-terminal may hand over the replies in chunks of any size, so the detect reply need
  // not arrive as a read of exactly four bytes.
  EXPECT_TRUE(logs.has("lora_node read 4 bytes: [c0, 08, 46, c0]") || logs.has_containing("lora_node read "));
  EXPECT_TRUE(logs.has_containing("lora_node read timeout ("));
  EXPECT_FALSE(logs.has("r0: no frequency confirmation received"));
}

// One row of the table-driven test: how the device behaves, what is asked of it, and the outcome.
// Accepted configurations are rows too, so that each limit can be tested from both sides.
struct ConfigureRefusalCase {
  const char* name;
  test::DeviceBehaviour device;
  RadioConfig radio;
  std::string error;  // empty: configured
  // Tells whether the frequency command reached the device, not whether the configuration
  // succeeded: the row that is 101 Hz off is refused only after everything has been written.
  bool config_written;
};

// Each device behaviour starts from the defaults, which are accepted, and changes a single field,
// so a refusal can be traced to that field. The table is a function-local static because the suite
// is instantiated during static initialization: it is built on the first call, and both calls get
// the same rows.
const std::vector<ConfigureRefusalCase>& configure_refusal_cases() {
  test::DeviceBehaviour no_firmware;
  no_firmware.firmware.reset();
  test::DeviceBehaviour old_firmware;
  // 1.51 and 1.52 lie on either side of the minimum version, so the pair of rows shows that the
  // minimum itself is accepted.
  old_firmware.firmware = std::pair<std::uint8_t, std::uint8_t>{1, 51};
  test::DeviceBehaviour firmware_152;
  firmware_152.firmware = std::pair<std::uint8_t, std::uint8_t>{1, 52};
  test::DeviceBehaviour wrong_detect;
  wrong_detect.detect_byte = 0x47;
  test::DeviceBehaviour silent;
  silent.answer_detect = false;
  test::DeviceBehaviour off_by_101;
  // Read back against the requested 868100000 Hz, a difference of 101 Hz is refused and one of 100
  // Hz still passes, so the tolerance includes its limit.
  off_by_101.reported_frequency = 868100101;
  test::DeviceBehaviour off_by_100;
  off_by_100.reported_frequency = 868100100;
  RadioConfig bad_bandwidth = test::test_radio();
  // This row keeps the default device: the host refuses the value itself, and no frequency command
  // is sent.
  bad_bandwidth.bandwidth = 100000;
  static const std::vector<ConfigureRefusalCase> cases = {
      {"answers detect, not the firmware query", no_firmware, test::test_radio(), "device not detected",
       false},
      {"firmware 1.51", old_firmware, test::test_radio(), "firmware 1.51 below minimum 1.52", false},
      {"firmware 1.52", firmware_152, test::test_radio(), "", true},
      {"wrong detect byte", wrong_detect, test::test_radio(), "device not detected", false},
      {"no answer at all", silent, test::test_radio(), "device not detected", false},
      {"unsupported bandwidth", {}, bad_bandwidth, "radio config mismatch: invalid bandwidth", false},
      {"frequency 101 Hz off", off_by_101, test::test_radio(),
       "radio config mismatch: frequency: requested 868100000 Hz, got 868100101 Hz", true},
      {"frequency 100 Hz off", off_by_100, test::test_radio(), "", true},
  };
  return cases;
}

class LoraNodeConfigureRefusals : public ::testing::TestWithParam<ConfigureRefusalCase> {};

TEST_P(LoraNodeConfigureRefusals, RefusalsAndTheirTexts) {
  const ConfigureRefusalCase& c = GetParam();
  SimulatedLoraDevice device(c.device);
  auto info = configure_over(device.path(), c.radio);
  // Success is mapped to the empty string, so this one comparison checks both that a configuration
  // was accepted and, for a refusal, its exact text.
  EXPECT_EQ(info ? std::string() : info.error().message(), c.error) << c.name;
  EXPECT_EQ(device.count(lora_node::CMD_FREQUENCY) > 0, c.config_written) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LoraNodeConfigureRefusals, ::testing::ValuesIn(configure_refusal_cases()),
                         morva::test::row_names(configure_refusal_cases(), &ConfigureRefusalCase::name));

// No simulated device runs here. The open fails before any protocol byte is written, so this takes
// the early exit in configure_over.
TEST(LoraNodeConfigure, AMissingPortIsASerialError) {
  EXPECT_EQ(configure_over("/dev/morva-no-such-radio", test::test_radio()).error().message(),
            "serial port error: No such file or directory (os error 2)");
}

TEST(LoraNodeConfigure, MissingConfirmationsAreLoggedNotFailed) {
  LoraLogCapture logs;
  test::DeviceBehaviour quiet;
  // The device still answers the detection queries and applies the settings; only the echo of each
  // setting is missing. Configuration must therefore succeed, with one debug line for each of the
  // six values.
  quiet.echo_config = false;
  SimulatedLoraDevice device(quiet);
  auto info = configure_over(device.path(), test::test_radio());
  ASSERT_TRUE(info.has_value()) << info.error().message();
  for (const char* text :
       {"r0: no frequency confirmation received", "r0: no bandwidth confirmation received",
        "r0: no tx_power confirmation received", "r0: no spreading factor confirmation received",
        "r0: no coding rate confirmation received", "r0: no radio_state confirmation received"}) {
    const auto line = logs.find(text);
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->level, spdlog::level::debug);
  }
}

// A serial radio task with quick timings and its slot.
struct SerialRadio {
  InterfaceSlot slot;
  // The sending ends are kept so that a test can put notices of its own into the channels and so
  // fill them before the interface does.
  Sender<InterfaceId> reconnect_tx;
  Receiver<InterfaceId> reconnect_rx;
  Sender<InterfaceId> lost_tx;
  Receiver<InterfaceId> lost_rx;

  // The one capacity serves both the reconnect channel and the loss channel.
  explicit SerialRadio(const std::string& path, std::size_t reconnect_capacity = 8,
                       bool flow_control = true) {
    auto [tx, rx] = make_channel<InterfaceId>(reconnect_capacity);
    // This has to copy tx, since tx itself is moved into the settings further down. The loss
    // channel is handled the same way.
    reconnect_tx = tx;
    reconnect_rx = std::move(rx);
    auto [losses, lost] = make_channel<InterfaceId>(reconnect_capacity);
    lost_tx = losses;
    lost_rx = std::move(lost);
    LoraNodeSettings settings;
    settings.name = "lora_node_3";
    // Loss and reconnect notices carry this id, so the tests expect the value 3 from both
    // channels.
    settings.id = 3;
    settings.radio = test::test_radio();
    settings.flow_control = flow_control;
    settings.buffer_size = 8;
    settings.reconnect = std::move(tx);
    settings.lost = std::move(losses);
    settings.timings = test::quick_timings();
    auto spawned = spawn_lora_node_serial_interface(std::move(settings), path);
    // ASSERT macros return from the enclosing function and cannot be used in a constructor. A
    // failed spawn is recorded here and leaves the slot in its default state.
    EXPECT_TRUE(spawned.has_value());
    if (spawned) slot = std::move(*spawned);
  }
  SerialRadio(const SerialRadio&) = delete;
  SerialRadio& operator=(const SerialRadio&) = delete;
  // Every test's radio has the same name: its task must be gone before the next test's capture.
  ~SerialRadio() { test::end_interface_task(slot); }

  // Gives nullopt both on a timeout and when the channel is closed without a packet. An empty
  // packet is a present value holding zero bytes, so callers can tell it from silence.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 5000ms) {
    auto got = slot.inbound.recv_until(std::chrono::steady_clock::now() + timeout);
    return got.value;
  }
};

TEST(LoraNodeSession, PacketsBothWaysAndCounters) {
  LoraLogCapture logs;
  SimulatedLoraDevice device;
  // Declared after the capture and the device, so it is destroyed first: its destructor ends the
  // interface task while both still exist.
  SerialRadio radio(device.path());
  EXPECT_EQ(radio.slot.mtu, LORA_NODE_HW_MTU);
  ASSERT_TRUE(logs.wait_for(
      "lora_node_3: configured (FW 1.60, freq=868100000 Hz, bw=125000 Hz, sf=7, cr=5, txp=17 dBm)", 5000ms));
  // Queued before, during and after the radio comes up, a backlog goes out in order.
  Bytes big(100, 0xC0);
  // C0 delimits KISS frames and DB introduces an escape, so each of the four packets holds bytes
  // that must be escaped on the line and restored by the device. Four packets fit the buffer size
  // of 8 even if the task has taken none yet.
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(radio.slot.outbound.try_send(OutboundFrame{Bytes{i, 0xDB}, false}), SendResult::Sent);
  }
  ASSERT_EQ(radio.slot.outbound.try_send(OutboundFrame{big, false}), SendResult::Sent);
  ASSERT_TRUE(device.wait_until([&] { return device.sent_packets().size() == 4; }, 8000ms));
  EXPECT_EQ(device.sent_packets(), (std::vector<Bytes>{{0, 0xDB}, {1, 0xDB}, {2, 0xDB}, big}));
  // The counter belongs to the interface and may lag behind what the device has already read,
  // hence a wait. It counts packet bytes without framing or escapes: 3 * 2 + 100 = 106.
  ASSERT_TRUE(device.wait_until([&] { return radio.slot.traffic->tx_bytes.load() == 106; }, 2000ms));
  EXPECT_TRUE(logs.wait_for("lora_node_3: TX 100 bytes to serial", 1000ms));
  EXPECT_TRUE(logs.has("LORA_TX iface=lora_node_3 len=100"));

  // The device drops packets while its radio is off, so this must come after the wait for the
  // configured line.
  device.hear(Bytes{9, 8, 7});
  device.hear(Bytes{});
  EXPECT_EQ(radio.receive(), (Bytes{9, 8, 7}));
  EXPECT_EQ(radio.receive(), Bytes{});  // an empty packet is delivered too
  // Read without a wait, so a packet has to be counted no later than it is delivered. The empty
  // packet adds nothing: 3 + 0 = 3.
  EXPECT_EQ(radio.slot.traffic->rx_bytes.load(), 3u);
  EXPECT_TRUE(logs.has("lora_node_3: RX 3 bytes from radio"));
  EXPECT_TRUE(logs.has("LORA_RX iface=lora_node_3 len=3"));
}

TEST(LoraNodeSession, DeviceReportsAreLoggedAndFatalErrorsReconnect) {
  LoraLogCapture logs;
  SimulatedLoraDevice device;
  SerialRadio radio(device.path());
  ASSERT_TRUE(logs.wait_for(
      "lora_node_3: configured (FW 1.60, freq=868100000 Hz, bw=125000 Hz, sf=7, cr=5, txp=17 dBm)", 5000ms));
  // Removes the handshake from the device's record, so the later check for a goodbye covers only
  // what is sent from here on. The captured log lines are kept.
  device.clear_log();
  // Reports that change nothing, in one burst.
  Bytes burst;
  const auto add = [&burst](std::uint8_t command, Bytes payload) {
    Bytes frame;
    kiss_encode(command, payload, frame);
    burst.insert(burst.end(), frame.begin(), frame.end());
  };
  // The rows of the expected table below follow the order of these frames. Under command 0x90,
  // codes 3, 4 and 5, an unknown code and an empty payload are only logged; codes 2 and 6, used
  // further on, end the session.
  add(0x90, {3});
  add(0x90, {4});
  add(0x90, {5});
  add(0x90, {0x77});
  add(0x90, {});
  // One byte short of the twelve that the decoded form needs, so only the raw line is logged for
  // it.
  add(0x26, Bytes(11, 1));
  // Six 16-bit values, most significant byte first: 04 00 is 1024, logged as 1.024 ms, followed by
  // 2, 8, 12, 20 and 30.
  add(0x26, {0x04, 0x00, 0, 2, 0, 8, 0, 12, 0, 20, 0, 30});
  // Two bytes are too few for the three values of this report, so it falls through to the
  // unhandled line; the next frame, with three bytes, is decoded.
  add(0x28, {1, 2});
  add(0x28, {1, 2, 3});
  add(0x24, {1, 2, 3, 4});
  add(0x77, {});
  add(0x08, {0x46});  // no heartbeat is pending: ignored
  // The payload decides here: 0x01 leaves the session running, while 0xF8 further down is a device
  // reset and ends it.
  add(0x55, {0x01});
  device.send_raw(burst);
  // Frames are handled in the order sent, so once this line appears the reports ahead of it have
  // been logged and the table can be checked without more waiting.
  ASSERT_TRUE(logs.wait_for("lora_node_3: unhandled cmd 0x77", 3000ms));
  struct Expected {
    const char* text;
    spdlog::level::level_enum level;
  };
  const Expected expected[] = {
      {"lora_node_3: EEPROM locked", spdlog::level::err},
      {"lora_node_3: device TX queue full", spdlog::level::warn},
      {"lora_node_3: device memory low", spdlog::level::warn},
      {"lora_node_3: unknown device error 0x77", spdlog::level::warn},
      {"lora_node_3: CMD_ERROR with empty payload", spdlog::level::warn},
      {"CSMA_PHY_RAW iface=lora_node_3 payload_len=11 bytes=[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]",
       spdlog::level::debug},
      {"CSMA_PHY iface=lora_node_3 symbol_time_ms=1.024 symbol_rate=2 preamble_symbols=8 preamble_time_ms=12 "
       "csma_slot_time_ms=20 csma_difs_ms=30",
       spdlog::level::debug},
      {"lora_node_3: unhandled cmd 0x28", spdlog::level::trace},
      {"CSMA_STAT iface=lora_node_3 cw_band=1 cw_min=2 cw_max=3", spdlog::level::debug},
      {"lora_node_3: stat cmd 0x24 (4 bytes)", spdlog::level::trace},
  };
  for (const Expected& e : expected) {
    const auto line = logs.find(e.text);
    ASSERT_TRUE(line) << e.text;
    EXPECT_EQ(line->level, e.level) << e.text;
  }
  // A report that can be decoded is logged in raw form as well, once.
  EXPECT_EQ(
      logs.count(
          "CSMA_PHY_RAW iface=lora_node_3 payload_len=12 bytes=[4, 0, 0, 2, 0, 8, 0, 12, 0, 20, 0, 30]"),
      1u);
  EXPECT_FALSE(logs.has("lora_node_3: heartbeat OK"));
  EXPECT_FALSE(logs.has("lora_node_3: disconnected"));

  // Data, TX failed, data in one read: the first packet arrives, the session ends before the second.
  Bytes fatal;
  // The three frames are joined and queued as one write, so the second packet can already be in
  // the host's hands when the error between them ends the session.
  kiss_encode(0x00, Bytes{1}, fatal);
  Bytes more;
  kiss_encode(0x90, Bytes{2}, more);
  fatal.insert(fatal.end(), more.begin(), more.end());
  kiss_encode(0x00, Bytes{2}, more);
  fatal.insert(fatal.end(), more.begin(), more.end());
  device.send_raw(fatal);
  EXPECT_EQ(radio.receive(), Bytes{1});
  ASSERT_TRUE(logs.wait_for("lora_node_3: disconnected", 3000ms));
  EXPECT_EQ(logs.find("lora_node_3: TX failed")->level, spdlog::level::err);
  // No goodbye after a device error; the next session configures again and is announced once.
  EXPECT_EQ(device.count(lora_node::CMD_GOODBYE), 0u);
  auto notice = radio.reconnect_rx.recv_until(std::chrono::steady_clock::now() + 5000ms);
  ASSERT_TRUE(notice.value);
  EXPECT_EQ(*notice.value, 3u);
  EXPECT_FALSE(radio.receive(300ms).has_value());  // the second packet was never delivered
  // Printed once even though a second session has started. The rate follows the usual LoRa
  // formula: 7 * 125000 / 128 * 4 / 5 = 5468.75, shown without its fraction.
  EXPECT_EQ(logs.count("lora_node_3: bitrate=5468 bps, min_spacing=50ms, jitter_max=1462ms (airtime-based)"),
            1u);

  // A device reset ends this session too.
  device.send_frame(0x55, Bytes{0xF8});
  ASSERT_TRUE(logs.wait_for("lora_node_3: device reset (0xF8)", 3000ms));
  // The capture still holds the first disconnect, so the wait asks for the second occurrence;
  // otherwise it would be satisfied at once.
  ASSERT_TRUE(logs.wait_for("lora_node_3: disconnected", 3000ms, 2));
}

TEST(LoraNodeSession, ClosingTheNodeSideSaysGoodbyeAndStops) {
  LoraLogCapture logs;
  SimulatedLoraDevice device;
  // SerialRadio can be neither copied nor moved, so it is constructed in place inside the
  // optional.
  std::optional<SerialRadio> radio(std::in_place, device.path());
  ASSERT_TRUE(logs.wait_for(
      "lora_node_3: configured (FW 1.60, freq=868100000 Hz, bw=125000 Hz, sf=7, cr=5, txp=17 dBm)", 5000ms));
  // Must come before the close: the eight bytes compared below are then everything the host has
  // written since.
  device.clear_log();
  radio->slot.inbound.close();                     // the node's event loop is gone
  radio->slot.outbound = Sender<OutboundFrame>();  // and with it every sender
  ASSERT_TRUE(logs.wait_for("lora_node_3: event loop shut down, stopping reconnect", 3000ms));
  // The device reads the line on its own thread: give it the time to take the last bytes.
  EXPECT_TRUE(device.wait_until([&] { return device.raw().size() >= 8; }, 2000ms));
  // Radio state 00, which turns the radio off, goes out before the goodbye frame.
  EXPECT_EQ(device.raw(), (Bytes{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0}));
  EXPECT_TRUE(logs.has("lora_node_3: disconnected"));
  // Twice the 200 ms reconnect delay of the quick timings, long enough for a wrongly started
  // session to have sent its detect query.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(device.count(lora_node::CMD_DETECT), 0u);  // no further session
}

// Each session's end is told as a loss and each reopening as a reconnection, however full their
// channels are (another interface's notice fills them): none is lost, and two ends while the first
// still waits are one notice. The session runs meanwhile.
TEST(LoraNodeSession, FullNotificationChannelsLoseNoNoticeAndTheSessionRuns) {
  LoraLogCapture logs;
  SimulatedLoraDevice device;
  // With a capacity of 1, the single foreign notice sent next leaves no room for the interface's
  // own.
  SerialRadio radio(device.path(), 1);
  ASSERT_EQ(radio.reconnect_tx.try_send(99), SendResult::Sent);  // the channels are full now
  ASSERT_EQ(radio.lost_tx.try_send(99), SendResult::Sent);
  const std::string configured =
      "lora_node_3: configured (FW 1.60, freq=868100000 Hz, bw=125000 Hz, sf=7, cr=5, txp=17 dBm)";
  ASSERT_TRUE(logs.wait_for(configured, 5000ms));
  // Device error 6 ends a session. Each round waits for the matching disconnect and for one more
  // configured line than disconnects, so after two rounds two losses and two reconnections have
  // happened with both channels still full.
  for (std::size_t session = 1; session <= 2; ++session) {
    device.send_frame(0x90, Bytes{6});
    ASSERT_TRUE(logs.wait_for("lora_node_3: disconnected", 5000ms, session)) << "session " << session;
    ASSERT_TRUE(logs.wait_for(configured, 5000ms, session + 1)) << "session " << session + 1;
  }
  device.hear(Bytes{5});
  EXPECT_EQ(radio.receive(), Bytes{5});  // the third session runs, its notices given
  for (Receiver<InterfaceId>* told : {&radio.lost_rx, &radio.reconnect_rx}) {
    // Taking the 99 frees the only place. The next try_recv does not wait, so the held-back 3 has
    // to be there at once, and the third call finds nothing because the two ends were merged into
    // one notice.
    EXPECT_EQ(told->try_recv().value, std::optional<InterfaceId>(99));
    EXPECT_EQ(told->try_recv().value, std::optional<InterfaceId>(3));
    EXPECT_FALSE(told->try_recv().value) << "a notice still waiting was told twice";
  }
}

TEST(LoraNodeSession, AMissingPortIsRetried) {
  LoraLogCapture logs;
  // The spawn itself succeeds although the path does not exist: the port is opened inside the
  // task, where a failure is a warning followed by another attempt.
  SerialRadio radio("/dev/morva-no-such-radio");
  const std::string failure =
      "lora_node_3: configuration failed: serial port error: No such file or directory (os error 2)";
  ASSERT_TRUE(logs.wait_for(failure, 3000ms, 2));
  EXPECT_EQ(logs.find(failure)->level, spdlog::level::warn);
}

TEST(LoraNodeSession, RadioParametersAreRefusedWhenTheInterfaceIsBuilt) {
  LoraLogCapture logs;
  LoraNodeSettings settings;
  settings.name = "lora_node_9";
  settings.radio = test::test_radio();
  // Just above the allowed range of 5 to 12. The refusal comes from the spawn call, so no task is
  // started for a radio that cannot be configured.
  settings.radio.spreading_factor = 13;
  auto spawned = spawn_lora_node_serial_interface(settings, "/dev/null");
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().detail(), "spreading factor out of range (5-12)");
  // Opening this factory would give the error "none". The test expects "invalid bandwidth", so the
  // refusal has to come from checking the parameters.
  struct NoChannel final : LoraNodeChannelFactory {
    std::expected<LoraNodeChannelEnds, StackError> open() override {
      return std::unexpected(StackError::text("none"));
    }
  };
  auto channel = lora_node_channel_spawner();
  LoraNodeChannelSpec spec;
  spec.factory = std::make_shared<NoChannel>();
  spec.frequency_hz = 868100000;
  spec.bandwidth_hz = 100000;
  spec.sf = 7;
  spec.cr = 5;
  spec.tx_power_dbm = 17;
  // This context is never run, so nothing queued on it could execute.
  asio::io_context unused;
  auto refused = channel(spec, 4, "lora_node_channel_4", {}, {}, std::make_shared<DetachSignal>(), unused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), "invalid bandwidth");
  // The announcement is logged even though the spawn is refused, so it is written before the
  // parameters are checked.
  EXPECT_TRUE(
      logs.has("lora_node_channel_4: channel-backed LoRa node (freq=868100000 Hz, sf=7, bw=100000 Hz, cr=5, "
               "txp=17 dBm)"));
  // The result is in hundredths with the rest cut off, limited to 16 bits: 12.345 gives 1234, a
  // negative value gives 0, and 1000.0 would be 100000 and becomes 65535.
  EXPECT_EQ(airtime_limit_value(12.345), 1234);
  EXPECT_EQ(airtime_limit_value(-1.0), 0);
  EXPECT_EQ(airtime_limit_value(1000.0), 65535);
}

// The host's side over the simulated device: each open starts two pumps between fresh pipes and
// the device's line, as a host's callbacks would.
class PtyChannelFactory final : public LoraNodeChannelFactory {
 public:
  explicit PtyChannelFactory(std::string path) : path_(std::move(path)) {}
  // Waits for the pumps of every open. They end only when told to, on an error, or once the
  // interface has dropped its pipe ends, so a factory destroyed before that would block here. The
  // read pumps also use this object's end_reads flag and must not outlive it.
  ~PtyChannelFactory() override {
    for (auto& t : threads_) t.join();
  }

  std::expected<LoraNodeChannelEnds, StackError> open() override {
    // Counted before the attempt, so failed opens are included.
    ++opens;
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return std::unexpected(StackError::text("cannot open the radio line"));
    // Raw mode keeps the terminal layer from echoing or translating the binary frames.
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    auto inbound = std::make_shared<BytePipe>(1024);
    auto outbound = std::make_shared<BytePipe>(1024);
    // Both pumps share the descriptor, and it is closed when the last one lets go. With no other
    // holder of the line, the device then reads EIO and starts over with a fresh decoder.
    auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    threads_.emplace_back([inbound, shared_fd, this] {
      std::uint8_t buffer[256];
      // Ends when told to, or once the interface has dropped its end.
      while (!end_reads && inbound->try_write({})) {
        // The 10 ms timeout bounds how long an idle pump takes to notice end_reads or a dropped
        // pipe.
        pollfd p{*shared_fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::read(*shared_fd, buffer, sizeof buffer);
        if (n <= 0 || !inbound->write_blocking(ByteView(buffer, static_cast<std::size_t>(n)))) break;
      }
      // Cleared on the way out, or the pump of the next open would stop at once.
      end_reads = false;
      // The interface sees this as the end of its input and logs it as a serial port EOF.
      inbound->close_writer();
    });
    threads_.emplace_back([outbound, shared_fd] {
      std::uint8_t buffer[256];
      for (;;) {
        // Zero means that the writing end is gone and nothing is left to forward.
        const std::size_t n = outbound->read_blocking(buffer);
        if (n == 0) break;
        // A short write is treated as a failure, since going on would leave a gap inside a frame.
        if (::write(*shared_fd, buffer, n) != static_cast<ssize_t>(n)) break;
      }
      outbound->close_reader();
    });
    return LoraNodeChannelEnds{inbound, outbound};
  }

  // Atomic because the interface's task increments it while the test thread reads it.
  std::atomic<int> opens{0};
  std::atomic<bool> end_reads{false};  // ends the current session's read side once

 private:
  std::string path_;
  // Grows by two threads for each successful open; finished ones stay here until the destructor
  // joins them.
  std::vector<std::thread> threads_;
};

TEST(LoraNodeChannel, AnEndedChannelIsOpenedAgainAndDetachStopsTheTask) {
  LoraLogCapture logs;
  SimulatedLoraDevice device;
  auto factory = std::make_shared<PtyChannelFactory>(device.path());
  auto detach = std::make_shared<DetachSignal>();
  LoraNodeSettings settings;
  settings.name = "lora_node_channel_12";
  settings.id = 12;
  settings.radio = test::test_radio();
  settings.buffer_size = 0;  // raised to one place
  settings.timings = test::quick_timings();
  auto spawned = spawn_lora_node_channel_interface_task(settings, factory, detach);
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
  InterfaceSlot slot = std::move(*spawned);
  EXPECT_EQ(slot.outbound.capacity(), 1u);
  const std::string configured =
      "lora_node_channel_12: configured (FW 1.60, freq=868100000 Hz, bw=125000 Hz, sf=7, cr=5, txp=17 dBm)";
  ASSERT_TRUE(logs.wait_for(configured, 5000ms));
  device.hear(Bytes{4, 2});
  EXPECT_EQ(slot.inbound.recv_until(std::chrono::steady_clock::now() + 3000ms).value, (Bytes{4, 2}));

  // The host's read side ends: the session ends with EOF and the factory is opened again (a
  // session that missed its detect window on a loaded machine opens it once more on the way).
  const int opened_before_eof = factory->opens.load();
  factory->end_reads = true;
  ASSERT_TRUE(logs.wait_for("lora_node_channel_12: serial port EOF", 3000ms));
  // The second configured line is the one that proves recovery, since the first is still in the
  // capture.
  ASSERT_TRUE(logs.wait_for(configured, 8000ms, 2));
  EXPECT_GT(factory->opens.load(), opened_before_eof);

  // Detach during the loop: the task ends, its inbound channel closes, no goodbye goes out.
  device.clear_log();
  detach->fire();
  auto after = slot.inbound.recv_until(std::chrono::steady_clock::now() + 3000ms);
  EXPECT_FALSE(after.value);
  // The closed flag tells an ended task from a receive that merely timed out.
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(device.count(lora_node::CMD_GOODBYE), 0u);
  const int opened_at_detach = factory->opens.load();
  // Longer than the 200 ms reconnect delay, so a task that was still retrying would have raised
  // the open count by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(factory->opens.load(), opened_at_detach);
}

}  // namespace
}  // namespace morva::mesh
