// AutoInterface: NIC selection, group address and tokens, the peer table, the orchestrator's
// sockets and event loop, and the per-peer send tasks.
#include "mesh-std/interfaces/auto_interface.hpp"

#include "base/byte_strings.hpp"
#include "base/os_error.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/interfaces/auto_interface_wait.hpp"
#include "mesh-std/interfaces/task_support.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morva::mesh {

namespace {

using asio::ip::udp;
using iface::Awaitable;
using iface::Clock;
using iface::Datagram;
using iface::error_text;
using iface::log;
using iface::make_slot_channels;
using iface::next_frame;
using iface::NextFrame;
using iface::poll_fairly;
using iface::ReceiveError;
using iface::ReceiveResult;
using iface::recv_any;
using iface::runtime;
using iface::SlotChannels;
using iface::SocketSet;
using iface::spawn;
using iface::TaskSignal;

// Together with ECHO_TIMEOUT this sets how many silent announces pass before a NIC is reported
// lost: four announces take 6.4 s, just under the 6.5 s limit, so change the two together.
constexpr auto ANNOUNCE_INTERVAL = std::chrono::milliseconds(1600);
// Expiry, reverse peering and the carrier check all run on this tick, so their own limits are
// effectively rounded up to it.
constexpr auto PEER_JOB_INTERVAL = std::chrono::seconds(4);
// Tested only on the peer job's tick, so a silent peer leaves the table somewhere between 22 s and
// about 26 s after it was last heard.
constexpr auto PEERING_TIMEOUT = std::chrono::seconds(22);
constexpr auto ECHO_TIMEOUT = std::chrono::milliseconds(6500);
// Also tested on the 4 s tick: a peer stamped at one check is 4 s old at the next, which is not
// past 5.2 s, and 8 s old at the one after, so the usual spacing is about 8 s.
constexpr auto REVERSE_PEERING_INTERVAL = std::chrono::milliseconds(5200);
// Bounds the memory by count while DEDUP_WINDOW bounds it by age. Once 48 newer frames have been
// stored, a frame is forgotten even if its window has not run out.
constexpr std::size_t DEDUP_ENTRIES = 48;
constexpr auto DEDUP_WINDOW = std::chrono::milliseconds(750);
// A full discovery packet is 42 bytes (32 token, 8 instance id, 2 port), so it fits with room to
// spare. Bytes past the 42nd are not interpreted.
constexpr std::size_t DISCOVERY_BUFFER = 64;
constexpr auto SHUTDOWN_POLL = std::chrono::milliseconds(250);

spdlog::logger& orchestrator_log() { return log("mesh_std::interfaces::auto_interface::orchestrator"); }
spdlog::logger& nic_log() { return log("mesh_std::interfaces::auto_interface"); }

// "[0a, 1b]".
std::string byte_list(ByteView bytes) { return fmt::format("[{:02x}]", fmt::join(bytes, ", ")); }

// Splits at commas and trims each piece. Empty pieces are kept: "eth0, wlan0," gives "eth0",
// "wlan0" and an empty name. Absent text gives an empty list, so a caller that must tell "absent"
// from "present" has to look at the optional itself, as `select_nics` does for the device list.
std::vector<std::string> split_names(const std::optional<std::string>& text) {
  std::vector<std::string> names;
  if (!text) return names;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    names.emplace_back(text::trim_unicode_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

// Copies over only what the entry sets, so the defaults in `AutoInterfaceConfig` stand for the
// rest. The two device lists stay optional because an absent list and a present one select
// differently. Loopback is the exception: absent means false here, whatever the struct's default
// is.
AutoInterfaceConfig auto_interface_config(const InterfaceConfig& entry) {
  AutoInterfaceConfig config;
  if (entry.group_id) config.group_id = *entry.group_id;
  if (entry.discovery_scope) config.discovery_scope = *entry.discovery_scope;
  config.devices = entry.devices;
  config.ignored_devices = entry.ignored_devices;
  if (entry.discovery_port) config.discovery_port = *entry.discovery_port;
  if (entry.data_port) config.data_port = *entry.data_port;
  config.multicast_loopback = entry.multicast_loopback.value_or(false);
  return config;
}

// Filters addresses down to one entry per usable NIC, in the order the addresses come. It makes no
// system call itself: the addresses and the name-to-index lookup are passed in, so the rules can
// be run on made-up hosts. An empty result is legal, and the orchestrator then gives up.
std::vector<AutoNic> select_nics(const std::vector<HostAddress>& addresses, const AutoInterfaceConfig& config,
                                 const std::function<std::uint32_t(const std::string&)>& index_of) {
  const std::vector<std::string> devices = split_names(config.devices);
  const std::vector<std::string> ignored = split_names(config.ignored_devices);
  std::vector<AutoNic> nics;
  for (const HostAddress& entry : addresses) {
    static const Ipv6Bytes loopback_v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback = entry.v4_loopback || (entry.v6 && *entry.v6 == loopback_v6);
    nic_log().trace("AutoInterface: evaluating iface '{}' addr={} loopback={}", entry.name, entry.text,
                    loopback);
    if (loopback) {
      nic_log().trace("AutoInterface: '{}' skipped (loopback)", entry.name);
      continue;
    }
    // Accepts fe80::/10, meaning first byte fe and top two bits of the second byte 10. So fe80 and
    // fe9a pass (0x9a & 0xc0 is 0x80), while fec0 does not (0xc0 & 0xc0 is 0xc0). IPv4 entries
    // have no `v6` and end here too.
    if (!entry.v6 || (*entry.v6)[0] != 0xfe || ((*entry.v6)[1] & 0xc0) != 0x80) {
      nic_log().trace("AutoInterface: '{}' skipped (not link-local v6: {})", entry.name, entry.text);
      continue;
    }
    // This test comes before the configured device list, so naming "docker0" in `devices` does not
    // bring it back.
    if (entry.name.starts_with("docker") || entry.name.starts_with("veth") || entry.name.starts_with("br-")) {
      nic_log().trace("AutoInterface: '{}' skipped (default-ignored prefix)", entry.name);
      continue;
    }
    // A present `devices` list admits just the names in it, and an absent one admits all. The
    // ignore list is applied afterwards, so a name in both lists is left out.
    if (config.devices && !contains(devices, entry.name)) continue;
    if (contains(ignored, entry.name)) continue;
    // A NIC with several link-local addresses appears once, with the first of them. That address
    // matters later: it is what the sockets bind to and what the discovery token is computed from.
    if (std::ranges::any_of(nics, [&](const AutoNic& nic) { return nic.name == entry.name; })) continue;
    const std::uint32_t index = index_of(entry.name);
    // if_nametoindex returns 0 when it finds no such interface. Without an index, neither the
    // multicast join nor a link-local endpoint could name the NIC.
    if (index == 0) {
      nic_log().warn("Could not get interface index for {}, skipping", entry.name);
      continue;
    }
    nics.push_back(AutoNic{entry.name, *entry.v6, index});
  }
  return nics;
}

// Turns the system's list into plain `HostAddress` values, one per address rather than per NIC, so
// that the list can be freed before the selection runs. A failure is logged and gives an empty
// result, which the caller cannot tell from a host without suitable NICs.
std::vector<AutoNic> enumerate_nics(const AutoInterfaceConfig& config) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    nic_log().warn("Failed to enumerate network interfaces: {}", os_error_text(errno));
    return {};
  }
  std::vector<HostAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may report an interface that has no address at all.
    if (entry->ifa_addr == nullptr) continue;
    HostAddress address;
    address.name = entry->ifa_name;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      address.v4_loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      Ipv6Bytes bytes{};
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      address.v6 = bytes;
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    address.text = text;
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  nic_log().debug("AutoInterface: if_addrs returned {} entries", addresses.size());
  return select_nics(addresses, config,
                     [](const std::string& name) { return ::if_nametoindex(name.c_str()); });
}

// Returns the hex digit that becomes the scope part of the group address, ignoring case. Any other
// word, a misspelt one included, falls back to '2', the link-local scope. `run_orchestrator`
// compares against that same '2' when it binds, so the digit is more than display text.
char parse_discovery_scope(std::string_view scope) {
  std::string lower(scope);
  // The parameter is unsigned because passing a negative `char` to std::tolower is undefined.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "admin") return '4';
  if (lower == "site") return '5';
  if (lower == "organisation") return '8';
  if (lower == "global") return 'e';
  return '2';
}

// Builds the group address as text and parses it. Nodes meet only if both the group id and the
// scope agree, since the id sets the last six groups and the scope sets a digit of the first.
std::expected<Ipv6Bytes, StackError> derive_multicast_address(std::string_view group_id,
                                                              std::string_view scope) {
  const auto digest = crypto::sha256(bytes_of(group_id));
  std::string text = fmt::format("ff1{}:0:", parse_discovery_scope(scope));
  // Bytes 2 to 13 of the digest become six big-endian groups; bytes 0 and 1 are not used. With
  // digest[2] = 0x0a and digest[3] = 0x1b the first group prints as "a1b". The format pads to two
  // digits only, which inet_pton accepts just as it accepts four.
  for (int k = 1; k <= 6; ++k) {
    const unsigned group = (unsigned{digest[2 * k]} << 8) | digest[2 * k + 1];
    text += k == 1 ? fmt::format("{:02x}", group) : fmt::format(":{:02x}", group);
  }
  Ipv6Bytes address{};
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) != 1) {
    return std::unexpected(
        StackError::io(fmt::format("derive_multicast_address produced invalid IPv6: {}", text)));
  }
  return address;
}

// The exact spelling matters beyond logs: this text is hashed into the discovery token, so both
// ends must write an address identically. The scope id is not part of it, so a NIC's local name or
// index never enters the hash.
std::string ipv6_text(const Ipv6Bytes& address) {
  // glibc's inet_ntop writes the RFC 5952 form: lower case, longest zero run (two groups or more).
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

// Hashes the group id followed directly by the address text. The sender puts in its own NIC's
// address and the receiver puts in the datagram's source address, so the tokens match only when
// these are the same. Any change to the order or to the text form would stop nodes from
// recognising each other.
std::array<std::uint8_t, 32> discovery_token(std::string_view group_id, std::string_view address_text) {
  Bytes input(group_id.begin(), group_id.end());
  input.insert(input.end(), address_text.begin(), address_text.end());
  return crypto::sha256(input);
}

// Expects exactly the 32 token bytes, so the caller must cut them from the packet first.
bool verify_discovery_token(ByteView token, std::string_view group_id, std::string_view address_text) {
  if (token.size() != 32) return false;
  const auto expected = discovery_token(group_id, address_text);
  return std::ranges::equal(token, expected);
}

// Uses the last four address bytes, and adds the port only when it differs from the configured
// one. An address ending in 1234:5678 on eth0 gives "auto/eth0/12345678", or
// "auto/eth0/12345678:4097" when the peer announced port 4097 and another is configured here. This
// keeps two nodes at one address apart by name.
std::string auto_peer_name(const std::string& nic, const Ipv6Bytes& address, std::uint16_t port,
                           std::uint16_t configured_port) {
  const std::string digits =
      fmt::format("{:02x}{:02x}{:02x}{:02x}", address[12], address[13], address[14], address[15]);
  if (port == configured_port) return fmt::format("auto/{}/{}", nic, digits);
  return fmt::format("auto/{}/{}:{}", nic, digits, port);
}

// Returns true for a frame already seen within the window, and otherwise remembers it. The digest
// covers the frame bytes alone, not the sender or the NIC, so a copy arriving through a second NIC
// is recognised. A hit does not renew the entry: with copies at 0, 500 and 800 ms, the second is a
// duplicate and the third counts as new.
bool FrameDedup::check_and_insert(ByteView frame, AutoClock::time_point now) {
  const auto digest = crypto::sha256(frame);
  for (const Entry& entry : entries_) {
    if (entry.digest == digest && now - entry.at < DEDUP_WINDOW) return true;
  }
  // Entries are appended in order of arrival, so the front is the oldest. Expired entries are not
  // removed by age; they simply stop matching until they are pushed out here.
  if (entries_.size() >= DEDUP_ENTRIES) entries_.pop_front();
  entries_.push_back(Entry{now, digest});
  return false;
}

// ---- Peer table ---------------------------------------------------------------------------------

void AutoPeerTable::publish_count() {
  // The counter is optional. Every change to the size of the table in this file's methods is
  // followed by a call to this one, and a new method that adds or removes peers must do the same.
  if (settings_.peer_count) settings_.peer_count->store(peers_.size());
}

// Judges one discovery packet and, for a new sender, creates the peer: id, channels, send task,
// table entry and the slot handed to the node. The layout is token (bytes 0 to 31), instance id
// (32 to 39) and data port (40 and 41, high byte first). Packets that stop after the token or the
// id are still accepted, with defaults for what is absent.
AutoPeerTable::Discovery AutoPeerTable::on_discovery(ByteView packet, const Ipv6Bytes& source,
                                                     const AutoNic& nic, AutoClock::time_point now,
                                                     const SendTaskStarter& start_send_task) {
  const std::string source_text = ipv6_text(source);
  if (packet.size() < 32) {
    orchestrator_log().debug("AutoInterface: malformed discovery packet ({} bytes) from {} on {}: {}",
                             packet.size(), source_text, nic.name, byte_list(packet));
    return Discovery::Malformed;
  }
  const ByteView token = packet.first(32);
  const AutoInterfaceConfig& config = settings_.config;
  // The token is checked against the address the datagram came from, so a packet built for one
  // address is not accepted from another.
  if (!verify_discovery_token(token, config.group_id, source_text)) {
    const auto expected = discovery_token(config.group_id, source_text);
    orchestrator_log().debug(
        "AutoInterface: invalid discovery token from {} on {} (len={}, token={}, expected={}, group={}, "
        "src_str={})",
        source_text, nic.name, packet.size(), byte_list(token.first(8)),
        byte_list(ByteView(expected).first(8)), config.group_id, source_text);
    return Discovery::InvalidToken;
  }
  // Must stay ahead of the table lookup: the node's own multicast carries a valid token, and
  // without this test the node would register itself as a peer. The result is also what feeds the
  // carrier check.
  if (packet.size() >= 40 && std::ranges::equal(packet.subspan(32, 8), settings_.instance_id)) {
    return Discovery::OwnEcho;
  }
  std::uint16_t data_port = config.data_port;
  // Bytes 0x10 and 0x01 give port 4097. A packet shorter than 42 bytes keeps the locally
  // configured port.
  if (packet.size() >= 42) data_port = static_cast<std::uint16_t>((packet[40] << 8) | packet[41]);
  const AutoPeerKey key{source, data_port};
  // Address and port together identify a peer, so a known address announcing a different port
  // becomes a second peer.
  if (auto known = peers_.find(key); known != peers_.end()) {
    known->second.last_heard = now;
    return Discovery::Refreshed;
  }

  // The counter is shared, and the id is spent even when the node refuses the slot below, so ids
  // may have gaps.
  const InterfaceId id = settings_.next_interface_id->fetch_add(1);
  const std::string name = auto_peer_name(nic.name, source, data_port, config.data_port);
  SlotChannels channels = make_slot_channels(id, name, AUTO_PEER_CAPACITY);
  channels.slot.mtu = AUTO_PEER_HW_MTU;
  channels.slot.ifac = settings_.ifac;
  // The send task takes the outbound receiver, while the slot keeps the rest for the node. The
  // traffic record is shared by three holders: the task adds sent bytes, the table adds received
  // bytes, and the slot carries it to the node.
  start_send_task(std::move(channels.tx), channels.slot.traffic, key, nic.index);
  // Both times start at now, so the first reverse announce waits a full interval. The entry goes
  // in before the slot is offered, so the table can already deliver data when the node picks the
  // interface up.
  peers_.emplace(key, Peer{nic.name, now, now, std::move(channels.rx), channels.slot.traffic, nic.index});
  publish_count();
  // A try, not a wait: a full queue toward the node must not hold up the orchestrator, which
  // serves all NICs from one loop.
  switch (settings_.new_interfaces.try_send(std::move(channels.slot))) {
    case SendResult::Sent:
      orchestrator_log().info("AutoInterface: new peer {}:{} on {} (id={}, name={})", source_text, data_port,
                              nic.name, format_interface_index(id), name);
      return Discovery::Created;
    case SendResult::Full:
      orchestrator_log().warn("AutoInterface: new-interface channel full, cannot register peer {}:{}",
                              source_text, data_port);
      break;
    case SendResult::Closed:
      orchestrator_log().warn("AutoInterface: event loop gone, cannot register peer");
      break;
  }
  // Takes back the entry added above. As the peer is unknown again, its next discovery packet
  // makes a fresh attempt with a new id.
  peers_.erase(key);
  publish_count();
  return Discovery::Refused;
}

// Routes one data frame to its peer's incoming channel. An exact match of address and source port
// is preferred; failing that, the first peer in table order with the same address gets the frame,
// which covers a sender whose source port is not the port it announced. Data alone never creates a
// peer.
AutoPeerTable::Data AutoPeerTable::on_data(ByteView frame, const Ipv6Bytes& source, std::uint16_t source_port,
                                           AutoClock::time_point now) {
  auto peer = peers_.find(AutoPeerKey{source, source_port});
  if (peer == peers_.end()) {
    peer = std::ranges::find_if(peers_, [&](const auto& entry) { return entry.first.address == source; });
  }
  const std::string source_text = ipv6_text(source);
  if (peer == peers_.end()) {
    orchestrator_log().debug("AutoInterface: data from unknown peer {}, dropping (no discovery yet)",
                             source_text);
    return Data::UnknownPeer;
  }
  // Done before the delivery attempt, so a frame dropped on a full channel still keeps the peer
  // alive and still counts as received.
  peer->second.last_heard = now;
  peer->second.traffic->rx_bytes += frame.size();
  // The frame is copied because `frame` views a receive buffer that the next datagram overwrites.
  switch (peer->second.rx.try_send(Bytes(frame.begin(), frame.end()))) {
    case SendResult::Sent:
      return Data::Delivered;
    case SendResult::Full:
      orchestrator_log().debug("AutoInterface: incoming channel full for {}, dropping packet", source_text);
      return Data::Dropped;
    case SendResult::Closed:
      orchestrator_log().warn("AutoInterface: incoming channel closed for {}", source_text);
      return Data::Dropped;
  }
  return Data::Dropped;
}

// Removes peers silent for longer than the timeout and returns how many. Exactly 22 s is still
// kept. Both discovery packets and data renew `last_heard`, so a peer with steady traffic stays
// even if its announces are lost.
std::size_t AutoPeerTable::expire(AutoClock::time_point now) {
  std::size_t retired = 0;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now - it->second.last_heard <= PEERING_TIMEOUT) {
      ++it;
      continue;
    }
    orchestrator_log().info("AutoInterface: peer {}:{} on {} timed out", ipv6_text(it->first.address),
                            it->first.data_port, it->second.nic_name);
    // erase returns the next entry, so the loop must not advance again in this branch.
    it = peers_.erase(it);
    ++retired;
  }
  if (retired > 0) publish_count();
  return retired;
}

// Lists the peers due for a direct announce and stamps them at once, so calling it is a commitment
// to send: a send that fails is not tried again until another interval has passed. The result
// holds copies, so the caller can suspend between sends without keeping references into the table.
std::vector<AutoPeerTable::ReversePeering> AutoPeerTable::due_for_reverse_peering(AutoClock::time_point now) {
  std::vector<ReversePeering> due;
  for (auto& [key, peer] : peers_) {
    if (now - peer.last_reverse_peering <= REVERSE_PEERING_INTERVAL) continue;
    peer.last_reverse_peering = now;
    due.push_back(ReversePeering{key, peer.nic_name, peer.scope_id});
  }
  return due;
}

// ---- Orchestrator -------------------------------------------------------------------------------

namespace {

// The scope id tells the system which NIC a link-local address belongs to; the same fe80 address
// can exist on several links.
udp::endpoint v6_endpoint(const Ipv6Bytes& address, std::uint32_t scope_id, std::uint16_t port) {
  return {asio::ip::address_v6(address, scope_id), port};
}

// Returns a raw descriptor that the caller must close or pass to `finish_socket`. The reuse
// options have to be set before bind, and they let the sockets of several NICs share one port.
std::expected<int, asio::error_code> base_socket() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(asio::error_code(errno, asio::system_category()));
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(asio::error_code(error, asio::system_category()));
  }
  return fd;
}

// Takes over `fd` in every case: it is closed on failure, or owned by the returned socket. Callers
// must not close it after this call.
std::expected<std::shared_ptr<udp::socket>, asio::error_code> finish_socket(int fd,
                                                                            const udp::endpoint& bind_to) {
  if (::bind(fd, bind_to.data(), static_cast<socklen_t>(bind_to.size())) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(asio::error_code(error, asio::system_category()));
  }
  auto socket = std::make_shared<udp::socket>(runtime());
  asio::error_code ec;
  // From a successful assign onward the socket object closes the descriptor. That is why the bind
  // and assign failures close it by hand and the later failure does not.
  socket->assign(udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  // Asio keeps its own idea of the mode: told here, its receives never wait.
  socket->non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  return socket;
}

// Opens the socket that sends and receives this NIC's multicast announces. The options pin
// outgoing multicast to the NIC, decide whether the host hears its own packets, and join the group
// on that NIC alone.
std::expected<std::shared_ptr<udp::socket>, asio::error_code> open_multicast_socket(
    const AutoNic& nic, const Ipv6Bytes& group, std::uint16_t port, char scope, bool loopback) {
  auto fd = base_socket();
  MORVA_TRY(fd);
  const unsigned index = nic.index;
  const int loop = loopback ? 1 : 0;
  ipv6_mreq membership{};
  std::memcpy(&membership.ipv6mr_multiaddr, group.data(), group.size());
  membership.ipv6mr_interface = nic.index;
  if (::setsockopt(*fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
      ::setsockopt(*fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(*fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) != 0) {
    const int error = errno;
    ::close(*fd);
    return std::unexpected(asio::error_code(error, asio::system_category()));
  }
  // A link-local group is ambiguous without an interface, so it is bound with the NIC's index;
  // wider scopes use 0.
  return finish_socket(*fd, v6_endpoint(group, scope == '2' ? nic.index : 0, port));
}

// Binds to the NIC's own link-local address. For the data socket this means that frames leave from
// the address and port the node announced, which is the pair the receiving table looks up first.
std::expected<std::shared_ptr<udp::socket>, asio::error_code> open_bound_socket(const AutoNic& nic,
                                                                                std::uint16_t port) {
  auto fd = base_socket();
  MORVA_TRY(fd);
  return finish_socket(*fd, v6_endpoint(nic.address, nic.index, port));
}

// A NIC with all three sockets open. Its position in the `active` vector is also its index in each
// socket set, which is how a received datagram is traced back to its NIC. The packet is filled in
// once the instance id has been drawn.
struct ActiveNic {
  AutoNic nic;
  std::shared_ptr<udp::socket> multicast;
  std::shared_ptr<udp::socket> unicast;
  std::shared_ptr<udp::socket> data;
  Bytes discovery_packet;
};

// `last_echo` stays empty until the node first hears its own multicast on that NIC, and until then
// the NIC is not judged at all.
struct Carrier {
  std::optional<Clock::time_point> last_echo;
  bool lost = false;
};

struct Orchestrator {
  AutoInterfaceConfig config;
  std::optional<IfacConfig> ifac;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  Sender<InterfaceSlot> new_interfaces;
  std::shared_ptr<std::atomic<std::uint64_t>> peer_count;
};

// Sends one peer's outbound frames until `next_frame` yields none. The parameters are taken by
// value because the coroutine outlives the call that starts it; its share of the socket keeps that
// open. A failed send loses that frame only, and just the bytes really sent are counted.
Awaitable<void> peer_send_task(Receiver<OutboundFrame> tx, std::shared_ptr<udp::socket> socket,
                               std::shared_ptr<InterfaceTraffic> traffic, udp::endpoint peer,
                               std::shared_ptr<TaskSignal> signal) {
  const std::string peer_text = ipv6_text(peer.address().to_v6().to_bytes());
  for (;;) {
    NextFrame next = co_await next_frame(tx, *signal);
    if (!next.frame) {
      orchestrator_log().debug("AutoInterface: send task for {} exiting", peer_text);
      co_return;
    }
    asio::error_code ec;
    const std::size_t sent = co_await socket->async_send_to(asio::buffer(next.frame->bytes), peer,
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      orchestrator_log().debug("AutoInterface: send to {} failed: {}", peer_text, error_text(ec));
      continue;
    }
    traffic->tx_bytes += sent;
  }
}

// Builds the 42 bytes that `on_discovery` reads, with the token made from this NIC's address, so
// each NIC needs a packet of its own. After the two copies `at` points to byte 40, where port 4097
// is written as 0x10, 0x01.
Bytes discovery_packet(const AutoInterfaceConfig& config, const AutoNic& nic,
                       const std::array<std::uint8_t, 8>& instance_id) {
  const auto token = discovery_token(config.group_id, ipv6_text(nic.address));
  Bytes packet(token.size() + instance_id.size() + 2);
  auto at = std::copy(token.begin(), token.end(), packet.begin());
  at = std::copy(instance_id.begin(), instance_id.end(), at);
  at[0] = static_cast<std::uint8_t>(config.data_port >> 8);
  at[1] = static_cast<std::uint8_t>(config.data_port);
  return packet;
}

// What one wait of the orchestrator ended with.
struct AutoEvent {
  enum class Source : std::uint8_t { Multicast, Unicast, Data, Announce, PeerCheck, NodeGone };
  Source source = Source::Multicast;
  std::optional<ReceiveResult> received;  // the three receives
};

// References and views into the orchestrator's own variables, made afresh for each wait so that
// the two deadlines are current. The two discovery sets can share one buffer because a wait
// returns a single event, which is handled before the next wait begins.
struct AutoSources {
  SocketSet& multicast;
  SocketSet& unicast;
  SocketSet& data;
  std::span<std::uint8_t> discovery_buffer;
  std::span<std::uint8_t> data_buffer;
  Clock::time_point announce_due;
  Clock::time_point peer_check_due;
  const Sender<InterfaceSlot>& node;
};

// `AutoInterface::wait_event`: the three socket sets, the two periodic timers and the end of the
// channel toward the node, visited from a random start; the first ready one wins.
Awaitable<AutoEvent> wait_auto_event(AutoSources sources, const std::shared_ptr<TaskSignal>& signal) {
  using Source = AutoEvent::Source;
  // Each pass tries the sources without blocking. A socket with nothing to read gets a readiness
  // wait armed by `recv_any`, so the sleep at the bottom ends when data arrives, a deadline passes
  // or the poll interval is over, and then everything is looked at again.
  for (;;) {
    const auto now = Clock::now();
    auto event = poll_fairly<AutoEvent>(6, [&](unsigned index) -> std::optional<AutoEvent> {
      switch (index) {
        case 0:
          if (auto got = recv_any(sources.multicast, sources.discovery_buffer, signal))
            return AutoEvent{Source::Multicast, std::move(got)};
          return std::nullopt;
        case 1:
          if (auto got = recv_any(sources.unicast, sources.discovery_buffer, signal))
            return AutoEvent{Source::Unicast, std::move(got)};
          return std::nullopt;
        case 2:
          if (auto got = recv_any(sources.data, sources.data_buffer, signal))
            return AutoEvent{Source::Data, std::move(got)};
          return std::nullopt;
        case 3:
          if (now >= sources.announce_due) return AutoEvent{Source::Announce, {}};
          return std::nullopt;
        case 4:
          if (now >= sources.peer_check_due) return AutoEvent{Source::PeerCheck, {}};
          return std::nullopt;
        default:
          if (sources.node.is_closed()) return AutoEvent{Source::NodeGone, {}};
          return std::nullopt;
      }
    });
    if (event) co_return std::move(*event);
    // The node's side closing fires no hook here; look again at least every SHUTDOWN_POLL.
    const auto wake_at =
        std::min({sources.announce_due, sources.peer_check_due, Clock::now() + SHUTDOWN_POLL});
    (void)co_await signal->wait_until(wake_at);
  }
}

// Prepares the NICs once, then handles one event at a time until the node goes away. As a single
// coroutine owns the peer table, the dedup memory and the buffers, they need no lock here. NICs
// are enumerated only at the start, so one that appears later is not used. Setup failures end the
// task with a log entry.
Awaitable<void> run_orchestrator(std::shared_ptr<Orchestrator> state) {
  const AutoInterfaceConfig& config = state->config;
  auto& log = orchestrator_log();
  const std::vector<AutoNic> nics = enumerate_nics(config);
  if (nics.empty()) {
    log.warn("AutoInterface: no suitable network interfaces found");
    co_return;
  }
  auto group = derive_multicast_address(config.group_id, config.discovery_scope);
  if (!group) {
    log.error("AutoInterface orchestrator exited with error: {}", group.error().message());
    co_return;
  }
  if (config.discovery_port == 65535) {
    // The unicast discovery port would wrap to 0.
    log.error(
        "AutoInterface orchestrator exited with error: discovery_port 65535 leaves no unicast discovery "
        "port");
    co_return;
  }
  const std::uint16_t unicast_port = static_cast<std::uint16_t>(config.discovery_port + 1);
  const char scope = parse_discovery_scope(config.discovery_scope);
  log.info("AutoInterface: {} NIC(s), multicast={}, discovery_port={}, data_port={}", nics.size(),
           ipv6_text(*group), config.discovery_port, config.data_port);

  std::vector<ActiveNic> active;
  // A NIC is used only if all three sockets open. When a later one fails, those already opened
  // close as their pointers go out of scope, and the other NICs carry on.
  for (const AutoNic& nic : nics) {
    auto multicast =
        open_multicast_socket(nic, *group, config.discovery_port, scope, config.multicast_loopback);
    if (!multicast) {
      log.warn("AutoInterface: failed to bind multicast on {}: {}", nic.name, error_text(multicast.error()));
      continue;
    }
    log.info("AutoInterface: multicast socket on {} ({})", nic.name, ipv6_text(nic.address));
    auto unicast = open_bound_socket(nic, unicast_port);
    if (!unicast) {
      log.warn("AutoInterface: failed to bind unicast on {}: {}", nic.name, error_text(unicast.error()));
      continue;
    }
    auto data = open_bound_socket(nic, config.data_port);
    if (!data) {
      log.warn("AutoInterface: failed to bind data on {}: {}", nic.name, error_text(data.error()));
      continue;
    }
    active.push_back(ActiveNic{nic, std::move(*multicast), std::move(*unicast), std::move(*data), {}});
  }
  if (active.empty()) {
    log.warn("AutoInterface: no sockets could be bound, exiting");
    co_return;
  }

  // One id for the whole run, shared by all NICs, so the node also recognises its own announce
  // when it arrives on a different NIC from the one that sent it.
  std::array<std::uint8_t, 8> instance_id{};
  OsRandomSource().fill(instance_id);
  for (ActiveNic& nic : active) nic.discovery_packet = discovery_packet(config, nic.nic, instance_id);
  std::map<std::string, Carrier> carriers;
  // Indexing creates the empty entry.
  for (const AutoNic& nic : nics) carriers[nic.name];
  AutoPeerTable peers(AutoPeerTable::Settings{config, instance_id, state->next_interface_id,
                                              state->new_interfaces, state->ifac, state->peer_count});
  FrameDedup dedup;
  auto signal = TaskSignal::create();

  // Makes the starter `on_discovery` calls for a new peer. It holds its own share of the data
  // socket, and the wake-up hook is set on the queue before the task is spawned, so that a push
  // can wake the task from the beginning.
  auto starter_for = [&](const ActiveNic& nic) {
    return [socket = nic.data](Receiver<OutboundFrame> tx, std::shared_ptr<InterfaceTraffic> traffic,
                               const AutoPeerKey& key, std::uint32_t scope_id) {
      auto task_signal = TaskSignal::create();
      tx.set_on_push(task_signal->hook());
      spawn(peer_send_task(std::move(tx), socket, std::move(traffic),
                           v6_endpoint(key.address, scope_id, key.data_port), std::move(task_signal)));
    };
  };

  SocketSet multicast_set;
  SocketSet unicast_set;
  SocketSet data_set;
  // All three sets are filled in the order of `active`; the receive branches index `active` with
  // the position in the set, so nothing may be skipped or reordered here.
  for (const ActiveNic& nic : active) {
    multicast_set.add(nic.multicast);
    unicast_set.add(nic.unicast);
    data_set.add(nic.data);
  }
  // Both deadlines start as due, so the first announce goes out without waiting an interval.
  auto next_announce = Clock::now();
  auto next_job = Clock::now();
  std::array<std::uint8_t, DISCOVERY_BUFFER> discovery_buffer{};
  std::array<std::uint8_t, AUTO_PEER_HW_MTU> data_buffer{};
  using Source = AutoEvent::Source;
  for (;;) {
    AutoEvent event =
        co_await wait_auto_event(AutoSources{multicast_set, unicast_set, data_set, discovery_buffer,
                                             data_buffer, next_announce, next_job, state->new_interfaces},
                                 signal);
    const auto now = Clock::now();
    switch (event.source) {
      case Source::NodeGone:
        log.info("AutoInterface: event loop shut down, exiting");
        co_return;
      case Source::Announce:
        for (ActiveNic& nic : active) {
          asio::error_code ec;
          co_await nic.multicast->async_send_to(asio::buffer(nic.discovery_packet),
                                                v6_endpoint(*group, nic.nic.index, config.discovery_port),
                                                asio::redirect_error(asio::use_awaitable, ec));
          if (ec) log.debug("AutoInterface: multicast send on {} failed: {}", nic.nic.name, error_text(ec));
        }
        // Keeps a steady beat but does not replay missed ones. Due at 10.0 s and handled at 10.3
        // s, the next is at 11.6 s; handled only at 15.0 s, the next is due at once and the beat
        // restarts from there, in place of three late announces.
        next_announce = std::max(next_announce + ANNOUNCE_INTERVAL, now);
        break;
      case Source::PeerCheck: {
        (void)peers.expire(now);
        // Sends the ordinary discovery packet straight to each due peer's unicast discovery port,
        // so a peer can hear this node even where multicast does not reach it. Expiry has run just
        // before, so retired peers get none.
        for (const AutoPeerTable::ReversePeering& due : peers.due_for_reverse_peering(now)) {
          auto nic =
              std::ranges::find_if(active, [&](const ActiveNic& a) { return a.nic.name == due.nic_name; });
          if (nic == active.end()) continue;
          const Bytes packet = discovery_packet(config, nic->nic, instance_id);
          asio::error_code ec;
          co_await nic->multicast->async_send_to(asio::buffer(packet),
                                                 v6_endpoint(due.key.address, due.scope_id, unicast_port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            log.debug("AutoInterface: reverse peering send to {} failed: {}", ipv6_text(due.key.address),
                      error_text(ec));
          }
        }
        // Logs changes of state only, and touches neither sockets nor peers. With the last echo at
        // 0 s, a check at 4 s is quiet and one at 8 s reports the loss; the next echo lets a later
        // check report the recovery. With loopback off there may be no echo, and then the NIC is
        // skipped.
        for (auto& [name, carrier] : carriers) {
          if (!carrier.last_echo) continue;
          const bool silent = now - *carrier.last_echo > ECHO_TIMEOUT;
          if (silent && !carrier.lost) {
            carrier.lost = true;
            log.warn("AutoInterface: multicast echo timeout on {}. Carrier lost.", name);
          } else if (!silent && carrier.lost) {
            carrier.lost = false;
            log.warn("AutoInterface: carrier recovered on {}", name);
          }
        }
        next_job = std::max(next_job + PEER_JOB_INTERVAL, now);
        break;
      }
      case Source::Multicast:
      case Source::Unicast: {
        const char* kind = event.source == Source::Multicast ? "multicast" : "unicast";
        // The outer optional is filled for the three receive sources; the inner value is the
        // datagram or an error. An error is logged and the loop goes on.
        if (!*event.received) {
          log.warn("AutoInterface: {} recv error: {}", kind, error_text(event.received->error().error));
          break;
        }
        const Datagram& got = **event.received;
        const ActiveNic& nic = active[got.index];
        // The peer is tied to the NIC whose socket received the packet, and its send task will use
        // that NIC's data socket.
        const auto outcome = peers.on_discovery(ByteView(discovery_buffer.data(), got.length),
                                                got.sender.address().to_v6().to_bytes(), nic.nic,
                                                Clock::now(), starter_for(nic));
        if (outcome == AutoPeerTable::Discovery::OwnEcho) carriers[nic.nic.name].last_echo = Clock::now();
        break;
      }
      case Source::Data: {
        if (!*event.received) {
          log.warn("AutoInterface: data recv error: {}", error_text(event.received->error().error));
          break;
        }
        const Datagram& got = **event.received;
        if (got.length == 0) break;
        const ByteView frame(data_buffer.data(), got.length);
        // Runs before the table, so a duplicate is neither delivered nor counted and does not
        // renew the peer's `last_heard`.
        if (dedup.check_and_insert(frame, Clock::now())) break;
        (void)peers.on_data(frame, got.sender.address().to_v6().to_bytes(), got.sender.port(), Clock::now());
        break;
      }
    }
  }
}

}  // namespace

// Starts the orchestrator and returns at once with a count of 0, which the peer table later
// updates through the shared counter. The caller gets no error if setup fails: that shows only in
// the log, and the count stays at 0.
std::shared_ptr<std::atomic<std::uint64_t>> spawn_auto_interface(
    AutoInterfaceConfig config, std::optional<IfacConfig> ifac,
    std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id, Sender<InterfaceSlot> new_interfaces) {
  auto peer_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto state = std::make_shared<Orchestrator>(Orchestrator{std::move(config), std::move(ifac),
                                                           std::move(next_interface_id),
                                                           std::move(new_interfaces), peer_count});
  spawn(run_orchestrator(std::move(state)));
  return peer_count;
}

}  // namespace morva::mesh

namespace morva::mesh::iface {

// Reads one datagram from whichever socket has one, without waiting. An empty result means that no
// socket had data and that each now has a readiness wait pending, so the caller can sleep on
// `signal`. The sockets must be in non-blocking mode, and the data is in `buffer` until the next
// call overwrites it.
std::optional<ReceiveResult> recv_any(SocketSet& set, std::span<std::uint8_t> buffer,
                                      const std::shared_ptr<TaskSignal>& signal) {
  const std::size_t n = set.sockets.size();
  if (n == 0) return std::nullopt;
  std::size_t i = 0;
  while (i < n) {
    // With three sockets and start 2 the order is 2, 0, 1.
    const std::size_t m = (set.start + i) % n;
    asio::ip::udp::socket& socket = *set.sockets[m];
    asio::ip::udp::endpoint sender;
    asio::error_code ec;
    const std::size_t length = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const std::shared_ptr<bool>& armed = set.armed[m];
      // Allows one pending wait per socket; otherwise every pass over an idle socket would add
      // another handler. The handler clears the flag before it notifies, so the pass it wakes can
      // arm again, and it shares ownership of the flag because it may run after the set is gone.
      if (!*armed) {
        *armed = true;
        socket.async_wait(asio::socket_base::wait_read, [armed, signal](const asio::error_code&) {
          *armed = false;
          signal->notify();
        });
      }
      ++i;
      continue;
    }
    // The socket's position goes with the error, and `start` is left as it was.
    if (ec) return ReceiveResult(std::unexpected(ReceiveError{ec, m}));
    const asio::ip::address& from = sender.address();
    if (!from.is_v6() || from.to_v6().is_v4_mapped()) {
      i = 0;  // an IPv4 sender is dropped; the scan starts over
      continue;
    }
    // The next call begins after the socket that just delivered, so a busy one cannot keep the
    // others from being read.
    set.start = (m + 1) % n;
    return ReceiveResult(Datagram{length, m, sender});
  }
  return std::nullopt;
}

}  // namespace morva::mesh::iface
