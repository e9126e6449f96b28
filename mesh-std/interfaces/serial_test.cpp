// The serial interface over pseudo-terminals: two nodes joined by a null-modem bridge between two
// pty pairs, a fake modem answering the radio configuration, partial-frame discarding, and the
// airtime credit's arithmetic and its refusal of frames.
#include "mesh-std/interfaces/serial.hpp"

#include "base/test_rows.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-core/lora_node.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

// The controlling side of a pseudo-terminal and the device path of the other side.
struct Pty {
  int master = -1;
  std::string path;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void write_all(ByteView bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // The next complete HDLC frame the interface writes, or none within `timeout`.
  std::optional<Bytes> read_frame(HdlcDecoder& decoder, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto frames = decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
      if (!frames.empty()) return frames.front();
    }
    return std::nullopt;
  }
};

// Copies bytes between two masters until stopped: a null-modem cable between the two devices.
class Bridge {
 public:
  Bridge(int a, int b) : thread_([this, a, b] { run(a, b); }) {}
  ~Bridge() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(int a, int b) {
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) (void)::write(i == 0 ? b : a, buffer, static_cast<std::size_t>(n));
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::optional<Bytes> next_packet(InterfaceSlot& slot, std::chrono::milliseconds timeout = 3000ms) {
  Received<Bytes> got = slot.inbound.recv_until(std::chrono::steady_clock::now() + timeout);
  return got.value;
}

InterfaceConfig serial_entry(const std::string& path) {
  InterfaceConfig config;
  config.type = "SerialInterface";
  config.port = path;
  config.speed = 115200;
  return config;
}

TEST(SerialInterface, TwoNodesExchangeAnnouncesAndALinkOverPtys) {
  Pty first;
  Pty second;
  ASSERT_FALSE(first.path.empty());
  ASSERT_FALSE(second.path.empty());
  Bridge cable(first.master, second.master);
  auto a = test::build_and_start("serial-a", {serial_entry(first.path)});
  auto b = test::build_and_start("serial-b", {serial_entry(second.path)});
  ASSERT_TRUE(a && b);
  test::expect_announce_and_link(*a, *b);
}

TEST(SerialInterface, RadioConfigurationWaitsForTheExactAcknowledgement) {
  Pty modem;
  ASSERT_FALSE(modem.path.empty());
  SerialSettings settings;
  settings.name = "serial_0";
  settings.port = modem.path;
  SerialRadioSettings radio;
  radio.frequency = 868100000;
  settings.radio = radio;
  InterfaceSlot slot = spawn_serial_interface(std::move(settings));
  ASSERT_TRUE(slot.airtime);

  HdlcDecoder decoder;
  auto first = modem.read_frame(decoder, 3000ms);
  ASSERT_TRUE(first);
  const auto expected = serial_radio_frame(radio);
  EXPECT_EQ(*first, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(Bytes(first->begin() + 2, first->begin() + 6), (Bytes{0x33, 0xBE, 0x27, 0xA0}));
  // Four bytes are no acknowledgement: the modem is asked again.
  modem.write_all(Bytes{0x7E, 0xA4, 0xA4, 0x01, 0x00, 0x7E});
  auto second = modem.read_frame(decoder, 4000ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  modem.write_all(Bytes{0x7E, 0xA4, 0xA4, 0x01, 0x7E});
  // Frames read while the configuration waits are not packets: let it finish first.
  std::this_thread::sleep_for(300ms);

  // Packet service: frames both ways, escapes applied.
  modem.write_all(Bytes{0x7E, 0x01, 0x7D, 0x5E, 0x7E});
  EXPECT_EQ(next_packet(slot), (Bytes{0x01, 0x7E}));
  ASSERT_EQ(slot.try_send(Bytes{0x7D}, false, 0), SendOutcome::Sent);
  EXPECT_EQ(modem.read_frame(decoder, 3000ms), (Bytes{0x7D}));
  // The writer counts its bytes after the write returns, so the modem may see them first.
  for (int i = 0; i < 200 && slot.traffic->tx_bytes.load() < 4u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slot.traffic->tx_bytes.load(), 4u);
  EXPECT_EQ(slot.traffic->rx_bytes.load(), 2u);
  std::lock_guard lock(slot.airtime->mutex);
  EXPECT_EQ(slot.airtime->floor, -851);
  EXPECT_EQ(slot.airtime->capacity, 1702);
}

TEST(SerialInterface, PartialFramesAreDroppedOnSilenceAndOversize) {
  Pty device;
  ASSERT_FALSE(device.path.empty());
  SerialSettings settings;
  settings.name = "serial_1";
  settings.port = device.path;
  InterfaceSlot slot = spawn_serial_interface(std::move(settings));
  EXPECT_FALSE(slot.airtime);
  std::this_thread::sleep_for(300ms);  // the port is open

  // A frame whose bytes stop: the next flag begins a new frame instead of closing it.
  device.write_all(Bytes{0x7E, 0x05, 0x05});
  std::this_thread::sleep_for(300ms);
  device.write_all(Bytes{0x7E, 0x09, 0x7E});
  EXPECT_EQ(next_packet(slot), (Bytes{0x09}));

  // 600 content bytes over two reads: dropped once the open frame holds 565 bytes or more.
  device.write_all(Bytes{0x7E});
  device.write_all(Bytes(300, 0x11));
  std::this_thread::sleep_for(50ms);
  device.write_all(Bytes(300, 0x22));
  std::this_thread::sleep_for(50ms);
  device.write_all(Bytes{0x7E, 0x0A, 0x7E});
  EXPECT_EQ(next_packet(slot), (Bytes{0x0A}));
}

// A port that goes away (its device gone) is told to the node as lost at once, so that the links
// over it end then, not at their stale time; an open port is no loss.
TEST(SerialInterface, APortLostIsToldAsLost) {
  auto device = std::make_unique<Pty>();
  ASSERT_FALSE(device->path.empty());
  auto [losses, lost] = make_channel<InterfaceId>(1);
  SerialSettings settings;
  settings.name = "serial_4";
  settings.id = 4;
  settings.port = device->path;
  settings.lost = losses;
  InterfaceSlot slot = spawn_serial_interface(std::move(settings));
  device->write_all(Bytes{0x7E, 0x09, 0x7E});
  ASSERT_EQ(next_packet(slot), (Bytes{0x09})) << "the port never opened";
  EXPECT_FALSE(lost.try_recv().value);
  device.reset();
  EXPECT_EQ(lost.recv_until(std::chrono::steady_clock::now() + 3s).value, std::optional<InterfaceId>(4))
      << "the lost port was not told";
}

const std::vector<std::pair<const char*, Parity>>& parity_cases() {
  static const std::vector<std::pair<const char*, Parity>> rows = {
      {"EVEN", Parity::Even}, {"Even", Parity::Even}, {"E", Parity::Even},    {"Odd", Parity::Odd},
      {"o", Parity::Odd},     {"N", Parity::None},    {"none", Parity::None}, {"mark", Parity::None},
      {"", Parity::None},     {"ev", Parity::None},
  };
  return rows;
}

class SerialParityTexts : public ::testing::TestWithParam<std::pair<const char*, Parity>> {};

TEST_P(SerialParityTexts, ParityTexts) { EXPECT_EQ(parse_parity(GetParam().first), GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Rows, SerialParityTexts, ::testing::ValuesIn(parity_cases()),
                         morva::test::row_names(parity_cases(), [](const std::pair<const char*, Parity>& c) {
                           return *c.first == '\0' ? "empty" : c.first;
                         }));

TEST(AirtimeCredit, WorkedExampleOfPacing) {
  auto credit = make_airtime_credit(125000, 7, 5);
  ASSERT_EQ(credit->floor, -851);
  ASSERT_EQ(credit->capacity, 1702);
  EXPECT_EQ(lora_airtime_ms(100, 125000, 7, 5), 175u);
  // A long idle time fills the balance only up to the cap.
  EXPECT_EQ(credit->send_delay(100, 10000), 10000u);
  // Fourteen 100-byte frames charged at 10000 leave -748; the fifteenth must wait 72 ms.
  credit->balance = 1702 - 14 * 175;
  credit->last_charge = 10000;
  EXPECT_EQ(credit->send_delay(100, 10000), 10072u);
  EXPECT_EQ(credit->send_delay(100, 10072), 10072u);
  // An earlier clock value refills nothing and takes nothing away.
  EXPECT_EQ(credit->send_delay(100, 9000), 9072u);

  // Acknowledged parameters recompute floor and cap; balance and time stay.
  reset_airtime_parameters(*credit, 125000, 12, 8);
  EXPECT_EQ(credit->floor, -static_cast<std::int64_t>(lora_airtime_ms(564, 125000, 12, 8)));
  EXPECT_EQ(credit->capacity, 2 * -credit->floor);
  EXPECT_EQ(credit->balance, -748);
  EXPECT_EQ(credit->last_charge, 10000u);
}

TEST(AirtimeCredit, RefusedFramesAndFullChannelsKeepTheirRules) {
  auto [rx_sender, rx_receiver] = make_channel<OutboundFrame>(1);
  InterfaceSlot slot;
  slot.outbound = std::move(rx_sender);
  slot.airtime = make_airtime_credit(125000, 7, 5);
  // A fresh balance of 0 at clock 0 may fall to -A: one reference-length frame fits, then nothing.
  EXPECT_EQ(slot.try_send(Bytes(564, 0), false, 0), SendOutcome::Sent);
  EXPECT_EQ(slot.airtime->balance, -851);
  EXPECT_EQ(slot.try_send(Bytes(1, 0), false, 0), SendOutcome::Full);
  EXPECT_EQ(slot.airtime->balance, -851);
  // With room in the credit but none in the channel the charge stays.
  slot.airtime->balance = 1000;
  EXPECT_EQ(slot.try_send(Bytes(100, 0), false, 0), SendOutcome::Full);
  EXPECT_EQ(slot.airtime->balance, 825);
  rx_receiver.close();
  EXPECT_EQ(slot.try_send(Bytes(100, 0), false, 0), SendOutcome::Closed);
}

// The charge and the delay read one clock, the caller's: a frame refused at some time is accepted
// at exactly the time `send_delay` names, however far that clock is from any process start.
TEST(AirtimeCredit, ChargeAndDelayFollowTheCallersClock) {
  for (const std::uint64_t start : {std::uint64_t{10000}, std::uint64_t{1} << 40}) {
    auto [sender, receiver] = make_channel<OutboundFrame>(32);
    InterfaceSlot slot;
    slot.outbound = std::move(sender);
    slot.airtime = make_airtime_credit(125000, 7, 5);
    for (int i = 0; i < 14; ++i)
      ASSERT_EQ(slot.try_send(Bytes(100, 0), false, start), SendOutcome::Sent) << i;
    EXPECT_EQ(slot.airtime->balance, -748);
    EXPECT_EQ(slot.try_send(Bytes(100, 0), false, start), SendOutcome::Full);
    const std::uint64_t ready = slot.send_delay(100, start);
    EXPECT_EQ(ready, start + 72);
    EXPECT_EQ(slot.try_send(Bytes(100, 0), false, ready - 1), SendOutcome::Full);
    EXPECT_EQ(slot.try_send(Bytes(100, 0), false, ready), SendOutcome::Sent);
    EXPECT_EQ(slot.airtime->balance, -851);
  }
}

}  // namespace
}  // namespace morva::mesh
