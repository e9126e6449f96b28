// TCP interfaces: a client that keeps one interface alive across reconnections to one server
// address, and a server whose every accepted connection becomes an interface of its own, handed
// to the driver on its registration channel. Both carry HDLC-framed packets.
//
// Invariants: a client's slot, channels, traffic record and id survive reconnections, and only
// reconnections (never the first connection, never a try its listener turns away) are reported
// on the reconnect channel, once each, as the peer completes a frame or the connection outlives
// the refusal window; after a lost connection or a failed attempt a client waits its first wait,
// then twice as long each time, up to its reconnect interval or 1 s, whichever is shorter, for two
// minutes, then longer, with jitter, up to a minute (ReconnectWait). Every connection
// gets TCP_NODELAY and its settings' keep-alive, so one that silently died (a cut path, a peer gone without a
// close) ends within the keep-alive's bound. A server's connections carry a copy of the server's access code
// settings. A server holds at most its limits' connections of peers it does not know, in all and per client
// address; known peers' connections hold places kept on top of those (up to as many again), counted against
// no address, and so do newcomers (addresses holding none and that gave up none lately) in places of their
// own: when those are full, the next newcomer takes the one that has completed no frame and was taken longest
// ago, never one whose newcomer framed. When it is full, a newcomer takes the place of a connection of an
// address holding more than its own (two more for one that frames steadily): one that stopped framing after
// its first words before one that frames steadily, one without a working link before one with, then one of
// the address holding the most, of those one that never completed a frame, else the one held longest; a
// connection carrying a link to a peer the host knows is never taken, and an address that gave up a place
// lately asks as if it still held it. Any other connection over the limits is closed at once, before any byte
// is read. Each connection runs under the limits' first-frame, idle and frame deadlines, and carries its
// client's address as its source. Not here: reading configuration entries (the spawners in spawners.hpp do),
// name resolution after start.
#pragma once

#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace morva::mesh {

inline constexpr std::uint32_t TCP_HW_MTU = 262144;

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  std::string ip;  // numeric, without brackets
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;
};

// Parses "a.b.c.d:port" or "[v6]:port" without name resolution.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// How a connection that silently died is found out. After `idle` without a byte from the peer,
// `count` probes go `interval` apart; none answered ends the connection, and so do bytes written
// that stay unacknowledged for as long (idle + count × interval). A live peer's kernel answers
// the probes, however quiet the peer itself is, so one watch over all of a node's connections also
// ends one whose peer's kernel sent nothing for idle + (count + 1) × interval, whether or not this
// side has sent.
struct TcpKeepalive {
  std::chrono::seconds idle{3};
  std::chrono::seconds interval{1};
  unsigned count = 3;
};

struct TcpClientSettings {
  std::string name;
  InterfaceId id = 0;
  SocketAddress target;
  // The wait before the first attempt after a lost connection or a failed attempt; each further
  // failed attempt waits twice the last, up to `reconnect_interval` and never past 1 s (while the
  // listener does not turn the client away), so a path or a listener that comes back within two
  // minutes is found within about a second; past them the waits grow on, each at random
  // between half and all of it, up to 60 s (or `reconnect_interval` if longer), as they do at once
  // for a listener that turns the client away. A connection that reached its peer and framed starts its
  // outage at the first wait again, however short it lasted; one that framed nothing (a peer closing each
  // connection at once) goes on from the wait before it.
  std::chrono::milliseconds reconnect_first_wait{250};
  std::chrono::milliseconds reconnect_interval{5000};
  // An attempt unanswered this long fails. Within it a fresh socket starts every 2 s, two waiting
  // at most, so a SYN leaves every second: no SYN back-off of the kernel's outlasts a path's return.
  std::chrono::milliseconds connect_timeout{5000};
  TcpKeepalive keepalive;
  std::optional<std::uint64_t> max_reconnect_tries;  // absent: no limit
  std::size_t capacity = 256;
  Sender<InterfaceId> reconnected;  // may be invalid
  Sender<InterfaceId> lost;         // told of each connection found dead; may be invalid
};

// Starts the client's connect loop and returns its slot at once; no network operation here.
[[nodiscard]] InterfaceSlot spawn_tcp_client_interface(TcpClientSettings settings);

// What a server's unauthenticated peers may hold. Zero turns a deadline off.
struct TcpListenerLimits {
  // Open connections at once, in all and from one client address.
  std::size_t max_connections = 128;
  std::size_t max_connections_per_client = 8;
  // Places on top of `max_connections` for connections from addresses that hold none and never
  // gave up one (as far as the listener remembers, however long they wait before asking again):
  // when full, a newcomer takes the one that has sent nothing longest (no complete
  // frame), never one whose newcomer framed. However many addresses hold a connection each that
  // gives way to none (a link that frames steadily), and however many idle arrivals turn these
  // places over, a newcomer that frames gets in and keeps its place.
  std::size_t newcomer_places = 16;
  // A connection that completes no frame for this long is closed. Longer than a healthy peer's
  // quietest spell: a link's keep-alive comes at most every 360 s.
  std::chrono::milliseconds idle{600'000};
  // A frame must be closed this long after its first byte.
  std::chrono::milliseconds frame{30'000};
  // A new connection must complete its first frame this soon: a connected node sends its
  // announces or link request at once, a held-open silent socket only takes a place.
  std::chrono::milliseconds first_frame{10'000};
};

struct TcpServerSettings {
  SocketAddress listen;
  std::size_t capacity = 256;
  std::optional<IfacConfig> ifac;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  Sender<InterfaceSlot> new_interfaces;
  TcpListenerLimits limits;
  TcpKeepalive keepalive;
};

// Binds the listener (SO_REUSEADDR, backlog 128) and starts accepting. Errors: the bind's I/O
// error.
[[nodiscard]] std::expected<void, StackError> spawn_tcp_server_interface(TcpServerSettings settings);

}  // namespace morva::mesh
