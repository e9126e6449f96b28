// The parts of a LoRa node session, internal to the interfaces (it pulls in Asio): the byte
// stream of a session (`LoraNodePort`: a serial port or the host's pipes), the task's wake-up
// that also carries the detach, the radio configuration with read-back, the send queue with its
// pacing, the fair wait of the transmit loop and the loop itself.
//
// Invariants: nothing here blocks a thread; every wait is on the task's one signal and re-polls
// its sources after each wake-up; a detach surfaces as `Detached` thrown out of the next wait,
// so whatever the session holds is released by unwinding and nothing more is written.
// Not here: opening links, reconnecting, the spawners (lora_node.cpp).
#pragma once

#include "mesh-std/interfaces/lora_node.hpp"
#include "mesh-std/interfaces/task_support.hpp"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace morva::mesh::lora {

using iface::Awaitable;
using iface::Clock;

inline constexpr std::size_t READ_CHUNK_SIZE = 256;
inline constexpr std::size_t READ_LOG_PREVIEW = 32;
inline constexpr std::size_t LORA_NODE_READ_BUFFER_SIZE = 1024;
inline constexpr std::size_t SEND_QUEUE_LIMIT = 64;
inline constexpr std::string_view LOG_MAIN = "mesh_std::interfaces::lora_node";
inline constexpr std::string_view LOG_RX = "mesh_std::interfaces::lora_node::rx_trace";
inline constexpr std::string_view LOG_TX = "mesh_std::interfaces::lora_node::tx_trace";
inline constexpr std::string_view LOG_PROBE = "mesh_std::interfaces::lora_node::csma_probe";

// Thrown out of a wait once the radio has been detached.
struct Detached {};

// The task's wake-up: one signal that every source fires, and the detach flag.
class TaskWake {
 public:
  TaskWake(std::shared_ptr<iface::TaskSignal> signal, std::shared_ptr<std::atomic<bool>> detached)
      : signal_(std::move(signal)), detached_(std::move(detached)) {}
  // Waits for a wake-up or `deadline`. Throws `Detached`.
  Awaitable<void> wait_until(Clock::time_point deadline);
  // Waits until `duration` has passed. Throws `Detached`.
  Awaitable<void> sleep(std::chrono::milliseconds duration);
  void check_detached() const {
    if (detached_ && detached_->load()) throw Detached{};
  }
  [[nodiscard]] const std::shared_ptr<iface::TaskSignal>& signal() const { return signal_; }

 private:
  std::shared_ptr<iface::TaskSignal> signal_;
  std::shared_ptr<std::atomic<bool>> detached_;
};

// A read of a port: bytes (0 = end of stream) or the failure (`StackError::Kind::Text`: the
// platform's text, e.g. "Broken pipe (os error 32)").
using ReadResult = std::expected<std::size_t, StackError>;

// The byte stream of one session. Polled by the task: an operation that cannot go on now arms a
// wake-up of the task's signal and reports so. Closed when destroyed.
class LoraNodePort {
 public:
  virtual ~LoraNodePort() = default;
  // One read of up to `buffer.size()` bytes when bytes, the end or an error are there; none
  // otherwise.
  [[nodiscard]] virtual std::optional<ReadResult> try_read(std::span<std::uint8_t> buffer) = 0;
  // Bytes accepted now (0: the stream took none, "write zero"), none when it would block, or
  // the failure.
  [[nodiscard]] virtual std::expected<std::optional<std::size_t>, StackError> try_write(ByteView bytes) = 0;
  // Done, none while what was written is still on its way, or the failure.
  [[nodiscard]] virtual std::optional<std::expected<void, StackError>> try_flush() = 0;
};

// The serial port at `path`, opened for exclusive use at 115200 baud 8N1 without flow control.
// Errors: the platform's text (`Text` kind).
[[nodiscard]] std::expected<std::unique_ptr<LoraNodePort>, StackError> open_serial_port(
    const std::string& path, const std::shared_ptr<iface::TaskSignal>& signal);
// The host's pipes as a port; closing it closes both pipes.
[[nodiscard]] std::unique_ptr<LoraNodePort> pipe_port(LoraNodeChannelEnds ends,
                                                      const std::shared_ptr<iface::TaskSignal>& signal);

// Writes `bytes` whole. Errors: the port's (`Text` kind; "write zero" when nothing was taken).
Awaitable<std::expected<void, StackError>> write_all(LoraNodePort& port, ByteView bytes, TaskWake& wake);
Awaitable<std::expected<void, StackError>> flush(LoraNodePort& port, TaskWake& wake);

// Detects the radio, checks its firmware and `radio`, sends the configuration and compares what
// the radio reports back. `name` appears only in the missing-confirmation lines.
Awaitable<std::expected<LoraNodeDeviceInfo, LoraNodeError>> configure_radio(LoraNodePort& port,
                                                                            const RadioConfig& radio,
                                                                            const std::string& name,
                                                                            TaskWake& wake,
                                                                            const LoraNodeTimings& timings);

struct QueuedFrame {
  Bytes frame;  // the KISS data frame, built once
  std::uint64_t payload_len = 0;
  bool priority = false;
};

// The pacing state of one transmit loop: a bounded queue with a priority lane, a random start
// delay after a quiet period, fixed spacing after each frame and optional device flow control.
// Owned by the loop's task only.
class SendQueue {
 public:
  SendQueue(std::string name, bool flow_control, std::uint64_t jitter_max_ms,
            std::chrono::milliseconds min_spacing = std::chrono::milliseconds(50),
            std::function<std::uint64_t()> random = {});

  void enqueue(OutboundFrame packet, Clock::time_point now);
  void on_transmit_timer() {
    transmit_deadline_.reset();
    tx_permitted_ = true;
  }
  void on_device_ready() {
    if (flow_control_) device_ready_ = true;
  }
  [[nodiscard]] bool may_transmit() const { return tx_permitted_ && (device_ready_ || !flow_control_); }
  [[nodiscard]] std::optional<QueuedFrame> take_next();
  void on_transmitted(Clock::time_point now);

  [[nodiscard]] std::optional<Clock::time_point> transmit_deadline() const { return transmit_deadline_; }
  [[nodiscard]] const std::deque<QueuedFrame>& entries() const { return entries_; }

 private:
  std::string name_;
  std::deque<QueuedFrame> entries_;
  std::optional<Clock::time_point> transmit_deadline_;
  std::function<std::uint64_t()> random_;
  std::chrono::milliseconds min_spacing_;
  std::uint64_t jitter_max_ms_;
  bool tx_permitted_ = false;
  bool device_ready_ = true;
  bool flow_control_;
};

// One 64-bit value of the operating system's random source.
[[nodiscard]] std::uint64_t os_random_u64();

enum class EventSource : std::uint8_t { DeviceRead = 0, Outgoing = 1, TransmitTimer = 2, Heartbeat = 3 };

struct LoraNodeEvent {
  EventSource source = EventSource::DeviceRead;
  ReadResult read = 0;                    // DeviceRead
  std::optional<OutboundFrame> outgoing;  // Outgoing: none when every sender is gone
};

// The sources lent to one wait; a disabled source is skipped.
struct EventSources {
  LoraNodePort& port;
  std::span<std::uint8_t> read_buffer;
  Receiver<OutboundFrame>& outbound;
  std::optional<Clock::time_point> transmit_deadline;
  Clock::time_point heartbeat_deadline;
  std::array<bool, 4> disabled{};
};

// One pass over the sources from `start` (0 to 3): the first ready one, none when none is.
[[nodiscard]] std::optional<LoraNodeEvent> poll_event(EventSources& sources, unsigned start,
                                                      Clock::time_point now);
// Polls from a random start until a source is ready. Throws `Detached`.
Awaitable<LoraNodeEvent> wait_event(EventSources sources, TaskWake& wake);

// The transmit and receive loop of one session; returns `outbound` however it ends. Throws
// `Detached`.
Awaitable<Receiver<OutboundFrame>> csma_loop(std::string name, std::unique_ptr<LoraNodePort> port,
                                             Sender<Bytes> inbound, Receiver<OutboundFrame> outbound,
                                             std::shared_ptr<InterfaceTraffic> counters,
                                             std::uint64_t jitter_max_ms, bool flow_control, TaskWake& wake,
                                             const LoraNodeTimings& timings);

// Writes the goodbye burst without a flush; a failure is logged at debug level only.
Awaitable<void> send_goodbye(LoraNodePort& port, const std::string& name, TaskWake& wake);

// "[c0, 08, 46, c0]".
[[nodiscard]] std::string hex_list(ByteView bytes);

}  // namespace morva::mesh::lora
