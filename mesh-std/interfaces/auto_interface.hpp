// AutoInterface: nodes on the same IPv6 links find each other without configured addresses. An
// orchestrator task picks the host's usable NICs, derives a multicast group from a group id,
// multicasts a discovery packet (token, instance id, data port) on every NIC every 1.6 s, and
// turns every node that answers with a valid token into a peer: a sub-interface of its own with
// its own channels, traffic record and send task. Mesh frames travel between peers as single
// UDP datagrams.
//
// Invariants: a discovery token is SHA-256(group id ‖ canonical text of the sender's link-local
// address), so a relayed packet never validates; an orchestrator's own packets never make a
// peer; a peer silent for more than 22 s is retired; the same frame arriving on two NICs within
// 0.75 s is delivered once; peers are kept in address order so every run visits them alike;
// peers carry the entry's access code settings.
// Not here: what the driver does with a peer's slot (the ordinary interface contract).
#pragma once

#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::mesh {

inline constexpr std::uint32_t AUTO_PEER_HW_MTU = 1196;
inline constexpr std::size_t AUTO_PEER_CAPACITY = 64;

using Ipv6Bytes = std::array<std::uint8_t, 16>;
using AutoClock = std::chrono::steady_clock;

struct AutoInterfaceConfig {
  std::string group_id = "mesh";
  std::string discovery_scope = "link";
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::uint16_t discovery_port = 29716;
  std::uint16_t data_port = 42671;
  bool multicast_loopback = false;
};

// From a configuration entry, with the defaults above for absent keys.
[[nodiscard]] AutoInterfaceConfig auto_interface_config(const InterfaceConfig& entry);

struct AutoNic {
  std::string name;
  Ipv6Bytes address{};
  std::uint32_t index = 0;
};

// One address of one host interface, as the system enumerates them.
struct HostAddress {
  std::string name;
  std::optional<Ipv6Bytes> v6;  // none for an IPv4 address
  bool v4_loopback = false;     // an IPv4 address in 127.0.0.0/8
  std::string text;             // the address as text, for log lines
};

// The usable NICs among `addresses` (enumeration order kept): link-local IPv6 only, default-
// ignored prefixes, the devices and ignored-devices lists, first address per name; `index_of`
// gives the system's interface index of a name (0: none).
[[nodiscard]] std::vector<AutoNic> select_nics(
    const std::vector<HostAddress>& addresses, const AutoInterfaceConfig& config,
    const std::function<std::uint32_t(const std::string&)>& index_of);
// `select_nics` over the host's interfaces; an enumeration failure gives none.
[[nodiscard]] std::vector<AutoNic> enumerate_nics(const AutoInterfaceConfig& config);

// "link" 2, "admin" 4, "site" 5, "organisation" 8, "global" e (any letter case), else 2.
[[nodiscard]] char parse_discovery_scope(std::string_view scope);
// ff1{scope}:0: and six groups from bytes 2..13 of SHA-256(group id).
[[nodiscard]] std::expected<Ipv6Bytes, StackError> derive_multicast_address(std::string_view group_id,
                                                                            std::string_view scope);
// RFC 5952 text: lower case, longest zero run compressed, no zone.
[[nodiscard]] std::string ipv6_text(const Ipv6Bytes& address);

[[nodiscard]] std::array<std::uint8_t, 32> discovery_token(std::string_view group_id,
                                                           std::string_view address_text);
[[nodiscard]] bool verify_discovery_token(ByteView token, std::string_view group_id,
                                          std::string_view address_text);

// "auto/{nic}/{last four address bytes in hex}", with ":{port}" when not the configured port.
[[nodiscard]] std::string auto_peer_name(const std::string& nic, const Ipv6Bytes& address, std::uint16_t port,
                                         std::uint16_t configured_port);

// The duplicate-frame window: 48 digests, a match within 0.75 s is a duplicate.
class FrameDedup {
 public:
  // True when `frame` is a duplicate; otherwise it is recorded.
  bool check_and_insert(ByteView frame, AutoClock::time_point now);

 private:
  struct Entry {
    AutoClock::time_point at;
    std::array<std::uint8_t, 32> digest;
  };
  std::deque<Entry> entries_;
};

struct AutoPeerKey {
  Ipv6Bytes address{};
  std::uint16_t data_port = 0;
  friend auto operator<=>(const AutoPeerKey&, const AutoPeerKey&) = default;
};

// The peers of one orchestrator and what happens to discovery packets and data frames.
class AutoPeerTable {
 public:
  // Starts a new peer's send task with the receiving end of its outgoing channel.
  using SendTaskStarter =
      std::function<void(Receiver<OutboundFrame> tx, std::shared_ptr<InterfaceTraffic> traffic,
                         const AutoPeerKey& key, std::uint32_t scope_id)>;

  struct Settings {
    AutoInterfaceConfig config;
    std::array<std::uint8_t, 8> instance_id{};
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
    Sender<InterfaceSlot> new_interfaces;
    std::optional<IfacConfig> ifac;
    std::shared_ptr<std::atomic<std::uint64_t>> peer_count;
  };

  enum class Discovery : std::uint8_t { Malformed, InvalidToken, OwnEcho, Refreshed, Created, Refused };
  enum class Data : std::uint8_t { UnknownPeer, Delivered, Dropped };

  explicit AutoPeerTable(Settings settings) : settings_(std::move(settings)) {}

  Discovery on_discovery(ByteView packet, const Ipv6Bytes& source, const AutoNic& nic,
                         AutoClock::time_point now, const SendTaskStarter& start_send_task);
  Data on_data(ByteView frame, const Ipv6Bytes& source, std::uint16_t source_port, AutoClock::time_point now);
  // Retires peers heard from more than 22 s ago; the number retired.
  std::size_t expire(AutoClock::time_point now);
  struct ReversePeering {
    AutoPeerKey key;
    std::string nic_name;
    std::uint32_t scope_id = 0;
  };
  // The peers whose last reverse peering lies more than 5.2 s back, marked as peered now.
  std::vector<ReversePeering> due_for_reverse_peering(AutoClock::time_point now);
  [[nodiscard]] std::size_t size() const { return peers_.size(); }
  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  struct Peer {
    std::string nic_name;
    AutoClock::time_point last_heard;
    AutoClock::time_point last_reverse_peering;
    Sender<Bytes> rx;
    std::shared_ptr<InterfaceTraffic> traffic;
    std::uint32_t scope_id = 0;
  };
  void publish_count();

  Settings settings_;
  std::map<AutoPeerKey, Peer> peers_;
};

// Starts an orchestrator for one AutoInterface entry; the returned counter follows the number of
// peers. Never fails: problems are logged and end the orchestrator.
[[nodiscard]] std::shared_ptr<std::atomic<std::uint64_t>> spawn_auto_interface(
    AutoInterfaceConfig config, std::optional<IfacConfig> ifac,
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id, Sender<InterfaceSlot> new_interfaces);

}  // namespace morva::mesh
