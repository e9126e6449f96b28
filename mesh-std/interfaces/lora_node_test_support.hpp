// Helpers of the LoRa node tests (included by *_test.cpp files only): a pseudo-terminal, a small
// simulated LoRa node device that speaks the radio's serial protocol on the controlling side of
// the pseudo-terminal (detect replies, configuration echo, data frames, CMD_READY after each
// sent packet), a simulated radio channel with loss between such devices, and the capture of the
// interface's log lines.
#pragma once

#include "base/log.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-core/lora_node.hpp"
#include "mesh-std/interfaces/lora_node.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh::test {

using namespace std::chrono_literals;

// The LoRa node interface's log targets, captured at every level.
struct LoraLogTargets {
  static constexpr const char* names[] = {
      "mesh_std::interfaces::lora_node", "mesh_std::interfaces::lora_node::rx_trace",
      "mesh_std::interfaces::lora_node::tx_trace", "mesh_std::interfaces::lora_node::csma_probe"};
};
using LoraLogCapture = LogCapture<LoraLogTargets>;

// The controlling side of a raw pseudo-terminal and the device path of the other side.
struct LoraPty {
  int master = -1;
  std::string path;
  LoraPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
  }
  ~LoraPty() {
    if (master >= 0) ::close(master);
  }
  LoraPty(const LoraPty&) = delete;
  LoraPty& operator=(const LoraPty&) = delete;
};

class SimulatedRadioChannel;

// What the simulated device answers, changeable while it runs.
struct DeviceBehaviour {
  bool answer_detect = true;
  std::uint8_t detect_byte = lora_node::DETECT_RESPONSE;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware =
      std::pair<std::uint8_t, std::uint8_t>{1, 60};
  bool echo_config = true;
  std::optional<std::uint32_t> reported_frequency;  // instead of the configured one
  bool send_ready = true;                           // CMD_READY after each sent packet
};

// A LoRa node device on the controlling side of a pseudo-terminal. One thread reads what the
// host writes, answers it and puts packets from the air on the line.
class SimulatedLoraDevice {
 public:
  explicit SimulatedLoraDevice(DeviceBehaviour behaviour = {}) : behaviour_(behaviour) {
    thread_ = std::thread([this] { run(); });
  }
  ~SimulatedLoraDevice() {
    stop_ = true;
    thread_.join();
  }
  SimulatedLoraDevice(const SimulatedLoraDevice&) = delete;
  SimulatedLoraDevice& operator=(const SimulatedLoraDevice&) = delete;

  [[nodiscard]] const std::string& path() const { return pty_.path; }
  void set_behaviour(const DeviceBehaviour& behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
  }
  void join(SimulatedRadioChannel* air) {
    std::lock_guard lock(mutex_);
    air_ = air;
  }

  // Bytes for the host, written as they are.
  void send_raw(Bytes bytes) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(bytes));
  }
  void send_frame(std::uint8_t command, ByteView payload) {
    Bytes frame;
    kiss_encode(command, payload, frame);
    send_raw(std::move(frame));
  }
  // A packet heard on the air: handed to the host while the radio is on.
  void hear(ByteView packet) {
    std::lock_guard lock(mutex_);
    if (!radio_on_) return;
    Bytes frame;
    kiss_encode(lora_node::CMD_DATA, packet, frame);
    outgoing_.push_back(std::move(frame));
  }

  // Every frame the host sent, in order.
  [[nodiscard]] std::vector<KissFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  [[nodiscard]] Bytes raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    raw_.clear();
  }
  [[nodiscard]] std::vector<Bytes> sent_packets() const {
    std::vector<Bytes> out;
    for (const KissFrame& frame : frames()) {
      if (frame.command == lora_node::CMD_DATA) out.push_back(frame.data);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::uint8_t command) const {
    std::size_t n = 0;
    for (const KissFrame& frame : frames()) n += frame.command == command ? 1 : 0;
    return n;
  }
  [[nodiscard]] bool radio_on() const {
    std::lock_guard lock(mutex_);
    return radio_on_;
  }
  [[nodiscard]] RadioConfig configured() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

 private:
  void run();
  void handle(const KissFrame& frame);
  void reply(std::uint8_t command, ByteView payload) {
    Bytes frame;
    kiss_encode(command, payload, frame);
    outgoing_.push_back(std::move(frame));
  }

  LoraPty pty_;
  mutable std::mutex mutex_;  // guards everything below
  DeviceBehaviour behaviour_;
  SimulatedRadioChannel* air_ = nullptr;
  std::deque<Bytes> outgoing_;
  std::vector<KissFrame> frames_;
  Bytes raw_;
  std::vector<KissFrame> frames_since_air_;  // data frames not yet put on the air
  RadioConfig config_;
  bool radio_on_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The air between simulated devices: a packet one sends reaches every other device whose radio
// is on with the same frequency, bandwidth and spreading factor, unless it is lost (seeded).
class SimulatedRadioChannel {
 public:
  explicit SimulatedRadioChannel(double loss, std::uint64_t seed = 5) : loss_(loss), random_(seed) {}
  void attach(SimulatedLoraDevice& device) {
    device.join(this);
    std::lock_guard lock(mutex_);
    devices_.push_back(&device);
  }
  // Called by a device (outside its own lock) for every packet it sends.
  void transmit(SimulatedLoraDevice* from, const RadioConfig& radio, const Bytes& packet) {
    std::vector<SimulatedLoraDevice*> reached;
    {
      std::lock_guard lock(mutex_);
      ++sent_;
      for (SimulatedLoraDevice* device : devices_) {
        if (device == from) continue;
        if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) {
          ++lost_;
          continue;
        }
        reached.push_back(device);
      }
    }
    for (SimulatedLoraDevice* device : reached) {
      const RadioConfig other = device->configured();
      if (other.frequency == radio.frequency && other.bandwidth == radio.bandwidth &&
          other.spreading_factor == radio.spreading_factor) {
        device->hear(packet);
      }
    }
  }
  [[nodiscard]] std::uint64_t sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  [[nodiscard]] std::uint64_t lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  mutable std::mutex mutex_;
  double loss_;
  std::mt19937_64 random_;
  std::vector<SimulatedLoraDevice*> devices_;
  std::uint64_t sent_ = 0;
  std::uint64_t lost_ = 0;
};

inline void SimulatedLoraDevice::run() {
  KissDecoder decoder = KissDecoder::with_capacity(lora_node::KISS_DECODER_CAPACITY);
  std::uint8_t buffer[1024];
  while (!stop_) {
    pollfd p{pty_.master, POLLIN, 0};
    (void)::poll(&p, 1, 5);
    const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
    if (n > 0) {
      std::vector<KissFrame> decoded = decoder.feed(ByteView(buffer, static_cast<std::size_t>(n)));
      std::lock_guard lock(mutex_);
      raw_.insert(raw_.end(), buffer, buffer + n);
      for (const KissFrame& frame : decoded) handle(frame);
    } else if (n < 0 && errno == EIO) {
      // Nobody holds the other side open: a new host session starts from a clean line.
      decoder = KissDecoder::with_capacity(lora_node::KISS_DECODER_CAPACITY);
    }
    // Packets for the air go out after the lock is released.
    std::vector<std::pair<RadioConfig, Bytes>> to_air;
    SimulatedRadioChannel* air = nullptr;
    {
      std::lock_guard lock(mutex_);
      air = air_;
      while (!outgoing_.empty()) {
        const Bytes& next = outgoing_.front();
        const ssize_t w = ::write(pty_.master, next.data(), next.size());
        if (w != static_cast<ssize_t>(next.size())) break;  // the host is away: keep it for later
        outgoing_.pop_front();
      }
      for (const KissFrame& frame : frames_since_air_) to_air.emplace_back(config_, frame.data);
      frames_since_air_.clear();
    }
    if (air != nullptr) {
      for (auto& [radio, packet] : to_air) air->transmit(this, radio, packet);
    }
  }
}

inline void SimulatedLoraDevice::handle(const KissFrame& frame) {
  using namespace lora_node;
  frames_.push_back(frame);
  const Bytes& p = frame.data;
  const auto be32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  const auto read32 = [&p] {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  };
  switch (frame.command) {
    case CMD_DETECT:
      if (behaviour_.answer_detect && !p.empty() && p[0] == DETECT_REQUEST)
        reply(CMD_DETECT, Bytes{behaviour_.detect_byte});
      return;
    case CMD_FW_VERSION:
      if (behaviour_.firmware)
        reply(CMD_FW_VERSION, Bytes{behaviour_.firmware->first, behaviour_.firmware->second});
      return;
    case CMD_PLATFORM:
      reply(CMD_PLATFORM, Bytes{0x80});
      return;
    case CMD_MCU:
      reply(CMD_MCU, Bytes{0x51});
      return;
    case CMD_FREQUENCY:
      if (p.size() < 4) return;
      config_.frequency = read32();
      if (behaviour_.echo_config)
        reply(CMD_FREQUENCY, be32(behaviour_.reported_frequency.value_or(config_.frequency)));
      return;
    case CMD_BANDWIDTH:
      if (p.size() < 4) return;
      config_.bandwidth = read32();
      if (behaviour_.echo_config) reply(CMD_BANDWIDTH, be32(config_.bandwidth));
      return;
    case CMD_TX_POWER:
    case CMD_SPREADING_FACTOR:
    case CMD_CODING_RATE:
    case CMD_RADIO_STATE:
      if (p.empty()) return;
      if (frame.command == CMD_TX_POWER) config_.tx_power = p[0];
      if (frame.command == CMD_SPREADING_FACTOR) config_.spreading_factor = p[0];
      if (frame.command == CMD_CODING_RATE) config_.coding_rate = p[0];
      if (frame.command == CMD_RADIO_STATE) radio_on_ = p[0] == 1;
      if (behaviour_.echo_config) reply(frame.command, Bytes{p[0]});
      return;
    case CMD_DATA:
      if (!radio_on_) return;
      frames_since_air_.push_back(frame);
      if (behaviour_.send_ready) reply(CMD_READY, Bytes{});
      return;
    default:
      return;
  }
}

// A session's timings shortened for tests; the protocol's order and windows stay.
inline LoraNodeTimings quick_timings() {
  LoraNodeTimings t;
  t.detect_window = 200ms;
  t.config_settle = 20ms;
  t.readback_window = 300ms;
  t.post_verify = 10ms;
  t.serial_open_settle = 20ms;
  t.reconnect_delay = 200ms;
  return t;
}

// Drops the slot and waits (at most `limit`) until the interface's task has let go of its state
// too: the task holds the slot's traffic counters until it ends.
inline void end_interface_task(InterfaceSlot& slot, std::chrono::milliseconds limit = 10s) {
  const std::weak_ptr<InterfaceTraffic> task = slot.traffic;
  slot = InterfaceSlot{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!task.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

inline RadioConfig test_radio() { return RadioConfig{868100000, 125000, 17, 7, 5, {}, {}}; }

}  // namespace morva::mesh::test
