// LoRa node radios as interfaces of a mesh node: one long-lived task per radio that opens the
// link (a serial port, or a byte channel the host supplies), has the radio detected and
// configured, runs the transmit and receive loop over it and, after a lost link or a failed
// configuration, pauses 5 s and tries again for as long as the node's event loop exists (and,
// for a radio attached at run time, until it is detached).
//
// Invariants: the inbound channel stays open across reconnects and closes only when the task
// ends; packets the node queues while the link is down wait in the outbound channel for the next
// session; radio parameters out of the device's ranges are refused when the interface is built,
// never left to fail every 5 s.
// Not here: the command bytes and the meaning of the device's frames (mesh-core/lora_node), the
// host's callbacks (the edge's Python module).
#pragma once

#include "mesh-core/lora_node.hpp"
#include "mesh-std/driver/mesh_node.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace morva::mesh {

inline constexpr std::uint32_t LORA_NODE_HW_MTU = 508;
// Channel capacity of a host-channel radio when the host names none.
inline constexpr std::size_t LORA_NODE_DEFAULT_BUFFER_SIZE = 16;
// Channel capacity of a radio of the mesh configuration when its entry names none.
inline constexpr std::size_t LORA_NODE_CONFIG_BUFFER_SIZE = 64;

// One-way in-memory byte pipe of bounded capacity between a thread that may block (a pump of the
// host's callbacks) and the interface task, which never blocks. Thread-safe: one mutex guards
// the bytes and both open flags; the hook runs outside it.
class BytePipe {
 public:
  explicit BytePipe(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Writing side. Blocks until every byte is in; false when the reading side closed first.
  bool write_blocking(ByteView bytes);
  // As many bytes as fit now (0 when full); none when the reading side is closed.
  [[nodiscard]] std::optional<std::size_t> try_write(ByteView bytes);
  void close_writer();

  // Reading side. Blocks until bytes are there; 0 once the writing side closed and all is read.
  std::size_t read_blocking(std::span<std::uint8_t> buffer);
  // Bytes now (0 at the end of the stream); none while the pipe is empty and still open.
  [[nodiscard]] std::optional<std::size_t> try_read(std::span<std::uint8_t> buffer);
  void close_reader();

  // Called (from any thread) whenever bytes, room or a close may have appeared.
  void set_hook(std::function<void()> hook);
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  void changed();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> bytes_;
  bool writer_open_ = true;
  bool reader_open_ = true;
  std::function<void()> hook_;
};

// The interface's ends of one session's host channel: it reads `reader` and writes `writer`.
// Dropping them closes both pipes toward the host's side.
struct LoraNodeChannelEnds {
  std::shared_ptr<BytePipe> reader;
  std::shared_ptr<BytePipe> writer;
};

// The host's side of a channel-backed radio; shared by the task, which opens it once per
// session. `open` is called from the interface task and must not block for long.
struct LoraNodeChannelFactory {
  virtual ~LoraNodeChannelFactory() = default;
  // Fresh streams for one session, or the failure (`StackError::text` of its display text).
  [[nodiscard]] virtual std::expected<LoraNodeChannelEnds, StackError> open() = 0;
};

// The fixed pauses and windows of a radio session. Every field keeps the value below in the
// node; tests shorten them to keep their runs short.
struct LoraNodeTimings {
  std::chrono::milliseconds detect_window{200};
  std::chrono::milliseconds config_settle{250};
  std::chrono::milliseconds readback_window{2000};
  std::chrono::milliseconds post_verify{300};
  std::chrono::milliseconds serial_open_settle{2000};
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds heartbeat_interval{300000};
  std::chrono::milliseconds min_spacing{50};
};

struct LoraNodeSettings {
  std::string name;  // "lora_node_{}" or "lora_node_channel_{}"
  InterfaceId id = 0;
  RadioConfig radio;
  bool flow_control = true;
  std::size_t buffer_size = LORA_NODE_CONFIG_BUFFER_SIZE;  // 0 counts as 1
  Sender<InterfaceId> reconnect;                           // may be invalid
  Sender<InterfaceId> lost;                                // told of each session lost; may be invalid
  LoraNodeTimings timings;
};

// Starts the task of a radio on the serial port at `port_path`. Errors: the radio's parameters
// out of range (configuration kind, the range's text).
[[nodiscard]] std::expected<InterfaceSlot, StackError> spawn_lora_node_serial_interface(
    LoraNodeSettings settings, std::string port_path);
// Starts the task of a radio behind `factory`; it also ends when `detach` fires (when given).
// Errors as above.
[[nodiscard]] std::expected<InterfaceSlot, StackError> spawn_lora_node_channel_interface_task(
    LoraNodeSettings settings, std::shared_ptr<LoraNodeChannelFactory> factory,
    std::shared_ptr<DetachSignal> detach);

// The spawner of "LoraNodeInterface" configuration entries (defaults: bandwidth 125000 Hz,
// spreading factor 7, coding rate 5, 17 dBm, flow control on, 64 places).
[[nodiscard]] InterfaceSpawner lora_node_interface_spawner();
// The spawner of channel-backed radios attached to a running node.
[[nodiscard]] LoraNodeChannelSpawner lora_node_channel_spawner();

// An airtime limit of the configuration (a percentage) as the device takes it: times 100, cut to
// a whole number, held within 0 to 65535.
[[nodiscard]] std::uint16_t airtime_limit_value(double percent);

}  // namespace morva::mesh
