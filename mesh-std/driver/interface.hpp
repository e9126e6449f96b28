// The interface abstraction the driver runs: `InterfaceSlot` (one live interface: its bounded
// inbound and outbound channels, traffic counters and optional airtime credit), the driver's
// ordered `InterfaceList`, the configured `InterfaceConfig`, and an in-memory interface pair.
//
// Invariants: sends never wait (a place is reserved or `Full`/`Closed` is reported); an
// interface whose task ends closes its inbound channel; releasing a slot closes its outbound
// channel, which ends the interface's task.
// Not here: the TCP, UDP, serial, radio and automatic interfaces themselves.
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/ifac.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-std/driver/channel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morva::mesh {

enum class SendOutcome : std::uint8_t { Sent, Full, Closed };

struct OutboundFrame {
  Bytes bytes;
  bool high_priority = false;
};

// Running byte totals of one interface and the rates the traffic counter derives from them.
struct InterfaceTraffic {
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  // An established link runs over the interface, one has, and one of its links has run to a peer
  // the host knows (set by the driver; the last two stay set). A listener never gives up a known
  // peer's connection to make room, and gives up one with a working link only after those that
  // linked nothing; the driver reads their frames first.
  std::atomic<bool> linked{false};
  std::atomic<bool> linked_once{false};
  std::atomic<bool> known_peer{false};
  std::mutex mutex;  // guards the fields below
  std::uint64_t last_rx_bytes = 0;
  std::uint64_t last_tx_bytes = 0;
  double rx_bps = 0.0;
  double tx_bps = 0.0;
  std::chrono::steady_clock::time_point last_sample = std::chrono::steady_clock::now();

  // One rate sample over the time since the previous one; a total that went down counts 0.
  void sample();
};

// Airtime budget of a radio interface. Times are milliseconds on the caller's clock, which must be
// the same clock for every call on one credit (the driver passes the node clock to both).
struct AirtimeCredit {
  std::mutex mutex;  // guards every field
  std::uint32_t frame_length = 500;
  std::uint32_t bandwidth_hz = 125000;
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::int64_t balance = 0;
  std::uint64_t last_charge = 0;
  std::int64_t floor = 0;
  std::int64_t capacity = 0;

  // Charges the frame's airtime at `now_ms`; false (nothing charged) when the credit would fall
  // below floor.
  bool try_charge(std::size_t frame_length_bytes, std::uint64_t now_ms);
  // Earliest time (caller's clock) at which a frame of this length may go out.
  [[nodiscard]] std::uint64_t send_delay(std::size_t frame_length_bytes, std::uint64_t now_ms);
};

struct InterfaceSlot {
  std::optional<IfacConfig> ifac;
  std::string name;
  std::optional<std::uint32_t> mtu;
  InterfaceId id = 0;
  bool local_client = false;
  // The remote address the interface's traffic comes from, when interfaces share one (a
  // listener's connections): the node's ingress limits are per source, not per connection.
  std::optional<std::string> source;
  Receiver<Bytes> inbound;
  Sender<OutboundFrame> outbound;
  std::shared_ptr<InterfaceTraffic> traffic = std::make_shared<InterfaceTraffic>();
  std::shared_ptr<void> record;  // whatever the interface keeps alive with its slot
  std::shared_ptr<AirtimeCredit> airtime;

  // Charges the airtime credit (if any) at `now_ms`, then offers the frame without waiting.
  [[nodiscard]] SendOutcome try_send(ByteView bytes, bool high_priority, std::uint64_t now_ms);
  // `AirtimeCredit::send_delay`, or now without a credit.
  [[nodiscard]] std::uint64_t send_delay(std::size_t frame_length, std::uint64_t now_ms) const;
};

// The driver's interfaces in registration order, with the cursor of the next one polled.
struct InterfaceList {
  std::vector<InterfaceSlot> slots;
  std::uint64_t cursor = 0;

  void push(InterfaceSlot slot) { slots.push_back(std::move(slot)); }
  bool remove(InterfaceId id);
  [[nodiscard]] std::string name_of(InterfaceId id) const;
  [[nodiscard]] InterfaceSlot* find(InterfaceId id);
};

// One configured interface.
struct InterfaceConfig {
  std::string type;
  bool enabled = true;
  bool outgoing = true;
  std::uint64_t bitrate = 62500;
  std::optional<std::string> listen_ip, target_host, forward_ip, port, parity, group_id, discovery_scope,
      networkname, passphrase, devices, ignored_devices;
  std::optional<std::uint16_t> listen_port, target_port, forward_port, discovery_port, data_port;
  std::optional<std::uint32_t> speed, bandwidth;
  std::optional<std::uint64_t> buffer_size, reconnect_interval_secs, max_reconnect_tries, ifac_size,
      frequency, max_connections_per_client;
  std::optional<double> airtime_limit_short, airtime_limit_long;
  std::optional<std::uint8_t> databits, stopbits, spreading_factor, coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<bool> multicast_loopback, flow_control, csma_enabled;

  friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

// The access code of an interface with a network name or passphrase; size `ifac_size`, else 8
// for "LoraNodeInterface", else 16. A derivation failure is logged and gives none.
[[nodiscard]] std::optional<IfacConfig> ifac_from_interface(const InterfaceConfig& config);

// Two interfaces joined in memory: what one sends arrives on the other's inbound channel (held
// back while that channel is full). Releasing either slot closes the other's inbound channel.
[[nodiscard]] std::pair<InterfaceSlot, InterfaceSlot> make_memory_interface_pair(
    InterfaceId id_a, std::string name_a, InterfaceId id_b, std::string name_b, std::size_t capacity = 256);

}  // namespace morva::mesh
