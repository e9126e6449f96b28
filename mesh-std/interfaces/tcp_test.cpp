// TCP interfaces against plain sockets: a server's connections as sub-interfaces (ids, names,
// access code copies, frames split over segments, back-pressure), its shares and deadlines
// under a hold from many addresses, and a client's reconnection notices, frames queued while
// disconnected (and written together), its attempt limit, its waits between tries, a connection
// cut while it looks open (through a path that drops every segment) found out at both ends, alone
// and between nodes, and between two nodes in network namespaces of their own on a bridge whose
// path a firewall cuts and heals; many clients of a listener that is gone.
#include "mesh-std/interfaces/tcp.hpp"

#include "base/test_child.hpp"
#include "base/test_cut_path.hpp"
#include "base/test_namespaces.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using ::morva::test::connect_from;
using ::morva::test::CuttablePath;
using ::morva::test::listen_on;

// Whether the server closed `fd` within `timeout` (end of stream or a reset).
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return true;
  }
  return false;
}

int accept_within(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return ::accept(listener, nullptr, nullptr);
}

Bytes read_exactly(int fd, std::size_t n) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buffer[256];
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

void write_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// A listener on a free loopback port, and the interfaces it registers.
struct ListeningServer {
  std::uint16_t port;
  Receiver<InterfaceSlot> registered;
};

// `registrations`: places of the registration channel; `capacity`: each connection's inbound frames.
ListeningServer start_server(const TcpListenerLimits& limits, std::size_t registrations = 16,
                             std::size_t capacity = 4, std::optional<IfacConfig> ifac = std::nullopt,
                             std::uint64_t first_id = 0) {
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  auto [sender, registered] = make_channel<InterfaceSlot>(registrations);
  EXPECT_TRUE(
      spawn_tcp_server_interface(TcpServerSettings{{"127.0.0.1", port, 0},
                                                   capacity,
                                                   std::move(ifac),
                                                   std::make_shared<std::atomic<std::uint64_t>>(first_id),
                                                   sender,
                                                   limits,
                                                   {}}));
  return {port, std::move(registered)};
}

enum class Carries : std::uint8_t { Nothing, StrangersLink, KnownPeersLink };

// One connection to a listener of few places, and what the listener does with it.
struct PlaceStep {
  const char* source;
  bool handed_over;
  int evicts;  // the step whose connection makes room, or -1
  bool framed = false;
  Carries carries = Carries::Nothing;
};

// Connects once for each step in turn and checks it was handed over or refused, and which
// earlier connection it closed; the connections, and the slots of those handed over.
void play_place_steps(ListeningServer& server, std::span<const PlaceStep> steps, std::vector<int>& peers,
                      std::vector<InterfaceSlot>& slots) {
  slots.resize(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PlaceStep& step = steps[i];
    const int fd = connect_from(step.source, server.port);
    ASSERT_GE(fd, 0) << i;
    peers.push_back(fd);
    if (step.handed_over) {
      Received<InterfaceSlot> slot = server.registered.recv_until(std::chrono::steady_clock::now() + 3s);
      ASSERT_TRUE(slot.value) << i;
      EXPECT_EQ(slot.value->source, std::optional<std::string>(step.source)) << i;
      slots[i] = std::move(*slot.value);
      if (step.framed) {
        write_all(fd, Bytes{0x7E, 0x42, 0x7E});
        ASSERT_TRUE(slots[i].inbound.recv_until(std::chrono::steady_clock::now() + 3s).value) << i;
      }
      slots[i].traffic->linked = step.carries != Carries::Nothing;
      slots[i].traffic->known_peer = step.carries == Carries::KnownPeersLink;
      EXPECT_FALSE(closed_by_peer(fd, 50ms)) << i;
    } else {
      EXPECT_TRUE(closed_by_peer(fd, 3s)) << i;
      EXPECT_FALSE(server.registered.try_recv().value) << i;
    }
    if (step.evicts >= 0) {
      const auto evicted = static_cast<std::size_t>(step.evicts);
      EXPECT_TRUE(closed_by_peer(peers[evicted], 3s)) << i;
      EXPECT_TRUE(slots[evicted].inbound.recv_until(std::chrono::steady_clock::now() + 3s).closed) << i;
    }
  }
}

// Connections from `sources` to the loopback port, each writing `greeting` once connected (and
// again every `every`, when given) and connected again once the server closes it (at once, or
// `pause` later, as a client turned away waits longer and longer), from a thread of their own
// until destroyed.
class Reconnecting {
 public:
  Reconnecting(std::uint16_t port, std::vector<std::string> sources, Bytes greeting = {},
               std::chrono::milliseconds every = {}, std::chrono::milliseconds pause = {})
      : thread_([this, port, sources = std::move(sources), greeting = std::move(greeting), every, pause] {
          struct Source {
            std::string address;
            int fd = -1;
            std::chrono::steady_clock::time_point next_try{};
            bool marked = false;
          };
          std::vector<Source> held;
          for (const std::string& source : sources) held.push_back({source});
          auto next_greeting = std::chrono::steady_clock::now() + every;
          while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (every > 0ms && now >= next_greeting) {
              next_greeting += every;
              for (const Source& source : held)
                if (source.fd >= 0) (void)::send(source.fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            }
            if (mark_asked_.exchange(false)) {
              long marked = 0;
              for (Source& source : held) {
                source.marked = source.fd < 0 && now < source.next_try;
                marked += source.marked ? 1 : 0;
              }
              marked_left_ = marked;
            }
            for (Source& source : held) {
              pollfd p{source.fd, POLLIN, 0};
              std::uint8_t byte = 0;
              if (source.fd >= 0 && (::poll(&p, 1, 0) <= 0 || ::read(source.fd, &byte, 1) > 0)) continue;
              if (source.fd >= 0) {
                ::close(source.fd);
                source.fd = -1;
                source.next_try = now + pause;
              }
              if (now < source.next_try) continue;
              source.fd = connect_from(source.address.c_str(), port);
              if (std::exchange(source.marked, false)) --marked_left_;
              if (source.fd >= 0 && !greeting.empty())
                (void)::write(source.fd, greeting.data(), greeting.size());
            }
            std::this_thread::sleep_for(5ms);
          }
          for (const Source& source : held)
            if (source.fd >= 0) ::close(source.fd);
        }) {}
  Reconnecting(const Reconnecting&) = delete;
  Reconnecting& operator=(const Reconnecting&) = delete;
  ~Reconnecting() {
    stop_ = true;
    thread_.join();
  }
  // Marks the sources waiting out their pause now; how many of them have not tried again since
  // (-1 until the mark is taken).
  void mark_waiting() {
    marked_left_ = -1;
    mark_asked_ = true;
  }
  [[nodiscard]] long marked_left() const { return marked_left_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> mark_asked_{false};
  std::atomic<long> marked_left_{-1};
  std::thread thread_;
};

TcpClientSettings client_settings(std::uint16_t port) {
  TcpClientSettings settings;
  settings.name = "tcp_client_0";
  settings.id = 0;
  settings.target = {"127.0.0.1", port, 0};
  return settings;
}

TEST(TcpServerInterface, ConnectionsBecomeInterfacesOfTheirOwn) {
  auto ifac =
      IfacConfig::create(std::nullopt, ByteView(reinterpret_cast<const std::uint8_t*>("secret"), 6), 16);
  ASSERT_TRUE(ifac.has_value());
  ListeningServer server = start_server({}, 4, 1, *ifac, 3);

  std::vector<int> peers;
  std::vector<InterfaceSlot> slots;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(connect_from("127.0.0.1", server.port));
    ASSERT_GE(peers.back(), 0);
    Received<InterfaceSlot> slot = server.registered.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(slot.value);
    EXPECT_EQ(slot.value->name, fmt::format("tcp_server/127.0.0.1:{}", local_port(peers.back())));
    EXPECT_EQ(slot.value->id, 3u + i);
    EXPECT_TRUE(slot.value->ifac.has_value());
    EXPECT_EQ(slot.value->mtu, std::optional<std::uint32_t>(TCP_HW_MTU));
    slots.push_back(std::move(*slot.value));
  }

  // One frame split over three segments arrives once; with a channel of one place the task
  // stops reading until the driver takes a frame, and nothing is lost.
  write_all(peers[0], Bytes{0x7E, 0x01});
  std::this_thread::sleep_for(20ms);
  write_all(peers[0], Bytes{0x02});
  std::this_thread::sleep_for(20ms);
  write_all(peers[0], Bytes{0x03, 0x7E, 0x7E, 0x04, 0x7E, 0x7E, 0x05, 0x7E});
  std::this_thread::sleep_for(100ms);
  for (const Bytes& expected : {Bytes{1, 2, 3}, Bytes{4}, Bytes{5}}) {
    Received<Bytes> frame = slots[0].inbound.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(frame.value);
    EXPECT_EQ(*frame.value, expected);
  }
  EXPECT_EQ(slots[0].traffic->rx_bytes.load(), 11u);

  ASSERT_EQ(slots[1].try_send(Bytes{0x7E, 0x10}, false, 0), SendOutcome::Sent);
  EXPECT_EQ(read_exactly(peers[1], 5), (Bytes{0x7E, 0x7D, 0x5E, 0x10, 0x7E}));

  // The peer closing ends that interface only.
  ::close(peers[0]);
  Received<Bytes> end = slots[0].inbound.recv_until(std::chrono::steady_clock::now() + 3s);
  EXPECT_TRUE(end.closed);
  ASSERT_EQ(slots[1].try_send(Bytes{0x11}, false, 0), SendOutcome::Sent);
  EXPECT_EQ(read_exactly(peers[1], 3), (Bytes{0x7E, 0x11, 0x7E}));
  ::close(peers[1]);
}

TEST(TcpServerInterface, HoldsNoMoreConnectionsThanItsSharesAllow) {
  TcpListenerLimits limits;
  limits.max_connections = 3;
  limits.max_connections_per_client = 2;
  limits.newcomer_places = 0;  // the shares alone
  ListeningServer server = start_server(limits);

  // Two from one client fill its share. Once the server is full, a client holding fewer than
  // the most any client holds takes the place of that client's longest-waiting connection; a
  // client holding as many as anyone does gets nothing.
  const PlaceStep steps[] = {{"127.0.0.1", true, -1}, {"127.0.0.1", true, -1}, {"127.0.0.1", false, -1},
                             {"127.0.0.2", true, -1}, {"127.0.0.2", true, 0},  {"127.0.0.2", false, -1},
                             {"127.0.0.3", true, 3},  {"127.0.0.3", false, -1}};
  std::vector<int> peers;
  std::vector<InterfaceSlot> slots;
  ASSERT_NO_FATAL_FAILURE(play_place_steps(server, steps, peers, slots));

  // A connection that ends gives its place back, to its own client as to others.
  ::close(peers[1]);
  ASSERT_TRUE(slots[1].inbound.recv_until(std::chrono::steady_clock::now() + 3s).closed);
  const int again = connect_from("127.0.0.3", server.port);
  ASSERT_GE(again, 0);
  Received<InterfaceSlot> slot = server.registered.recv_until(std::chrono::steady_clock::now() + 3s);
  EXPECT_TRUE(slot.value);
  EXPECT_FALSE(closed_by_peer(peers[6], 50ms));
  for (int fd : peers) ::close(fd);
  ::close(again);
}

// The host's side of a listener under a hold: every interface it registers is kept, as the
// driver keeps them, and can be taken out by name.
class KeptSlots {
 public:
  // `mark` sees each slot as it is registered (as the driver marks the links it carries).
  explicit KeptSlots(Receiver<InterfaceSlot> registered, std::function<void(InterfaceSlot&)> mark = {})
      : thread_([this, registered = std::move(registered), mark = std::move(mark)]() mutable {
          while (!stop_) {
            Received<InterfaceSlot> slot = registered.recv_until(std::chrono::steady_clock::now() + 20ms);
            if (!slot.value) continue;
            if (mark) mark(*slot.value);
            std::lock_guard lock(mutex_);
            slots_.push_back(std::move(*slot.value));
          }
        }) {}
  KeptSlots(const KeptSlots&) = delete;
  KeptSlots& operator=(const KeptSlots&) = delete;
  ~KeptSlots() {
    stop_ = true;
    thread_.join();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // Slots whose connection is still open.
  std::size_t open() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(slots_, [](const InterfaceSlot& slot) { return !slot.outbound.is_closed(); }));
  }

  std::optional<InterfaceSlot> take(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.name == name; });
        if (it != slots_.end()) {
          InterfaceSlot out = std::move(*it);
          slots_.erase(it);
          return out;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<InterfaceSlot> slots_;
  std::thread thread_;
};

TEST(TcpServerInterface, ANewcomerIsServedWhileSixteenAddressesHoldEverySlot) {
  TcpListenerLimits limits;  // 128 connections, 8 an address
  limits.first_frame = 1s;
  ListeningServer server = start_server(limits, 256);
  const std::uint16_t port = server.port;
  KeptSlots kept(std::move(server.registered));

  // Sixteen addresses hold eight silent connections each, every one reconnected as soon as the
  // server closes it.
  constexpr int ADDRESSES = 16;
  constexpr int EACH = 8;
  std::vector<std::string> sources;
  for (int a = 0; a < ADDRESSES; ++a)
    for (int c = 0; c < EACH; ++c) sources.push_back(fmt::format("127.0.0.{}", 2 + a));
  const Reconnecting holders(port, std::move(sources));
  const auto filled_by = std::chrono::steady_clock::now() + 10s;
  while (kept.size() < ADDRESSES * EACH && std::chrono::steady_clock::now() < filled_by)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(kept.size(), static_cast<std::size_t>(ADDRESSES * EACH));

  // Probes over more than two first-frame deadlines: each one taken, its frame delivered, and
  // kept open while it is used.
  for (int probe = 0; probe < 8; ++probe) {
    const int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0) << probe;
    write_all(fd, Bytes{0x7E, 0x42, static_cast<std::uint8_t>(probe), 0x7E});
    std::optional<InterfaceSlot> slot = kept.take(fmt::format("tcp_server/127.0.0.1:{}", local_port(fd)), 3s);
    ASSERT_TRUE(slot) << probe;
    Received<Bytes> frame = slot->inbound.recv_until(std::chrono::steady_clock::now() + 3s);
    EXPECT_EQ(frame.value, std::optional<Bytes>(Bytes{0x42, static_cast<std::uint8_t>(probe)})) << probe;
    EXPECT_FALSE(closed_by_peer(fd, 300ms)) << probe;
    ::close(fd);
  }
}

// Which connection gives up its place, with three places and each address allowed all three: of
// the address holding the most, one that never completed a frame, else the one held longest,
// whether it carries a stranger's link or none; a connection carrying a known peer's link never,
// and an address that lost a place lately cannot take one back.
// Room is made from strangers without a working link first, then max-min by address, never from
// known peers, whose places come on top of the shares and count against no address.
TEST(TcpServerInterface, MakesRoomFromStrangersWithoutALinkFirstMaxMinByAddressAndNeverFromKnownPeers) {
  TcpListenerLimits limits;
  limits.max_connections = 3;
  limits.max_connections_per_client = 3;
  limits.newcomer_places = 0;  // the shares alone
  ListeningServer server = start_server(limits);
  const PlaceStep steps[] = {
      {"127.0.0.1", true, -1, true, Carries::KnownPeersLink},
      {"127.0.0.2", true, -1, true, Carries::StrangersLink},
      {"127.0.0.2", true, -1, true},
      {"127.0.0.3", true, -1, true},  // the known peer's place is on top of the three
      {"127.0.0.4", true, 2},         // the busiest address, of it the one without a link
      {"127.0.0.5", true, 4, true},   // never framed first
      {"127.0.0.6", true, 3, true, Carries::StrangersLink},  // without a link, the oldest
      {"127.0.0.7", true, 5, true, Carries::StrangersLink},
      {"127.0.0.8", true, 1},    // all linked: the oldest
      {"127.0.0.2", false, -1},  // it lost its places lately
      {"127.0.0.1", true, 8},    // the known peer's place counts against no address
      {"127.0.0.1", false, -1},  // now it holds as many as anyone
  };
  std::vector<int> peers;
  std::vector<InterfaceSlot> slots;
  ASSERT_NO_FATAL_FAILURE(play_place_steps(server, steps, peers, slots));
  EXPECT_FALSE(closed_by_peer(peers[0], 50ms));
  for (int fd : peers) ::close(fd);
}

// Marks each connection from 127.0.1.* as one carrying a stranger's link, as the driver marks the
// links it carries, and counts them.
std::function<void(InterfaceSlot&)> linking_strangers(std::atomic<std::size_t>& linked) {
  return [&linked](InterfaceSlot& slot) {
    if (slot.source && slot.source->starts_with("127.0.1.")) {
      slot.traffic->linked = true;
      ++linked;
    }
  };
}

// Strangers from 250 addresses, each completing a link as soon as its connection is taken and
// reconnecting whenever it is closed, against a server of 128 places that already holds a known
// peer's connection: the known peer keeps its place, and each newcomer, one of them at the known
// peer's address, is served and keeps its place once its own link is known.
TEST(TcpServerInterface, StrangersLinkedFromManyAddressesLeaveRoomForNewcomersAndKnownPeers) {
  TcpListenerLimits limits;  // 128 connections, 8 an address
  ListeningServer server = start_server(limits, 512);
  const std::uint16_t port = server.port;
  std::atomic<std::size_t> strangers_linked{0};
  KeptSlots kept(std::move(server.registered), linking_strangers(strangers_linked));
  const auto known = [&](const char* source) {
    const int fd = connect_from(source, port);
    EXPECT_GE(fd, 0) << source;
    write_all(fd, Bytes{0x7E, 0x01, 0x7E});
    std::optional<InterfaceSlot> slot =
        kept.take(fmt::format("tcp_server/{}:{}", source, local_port(fd)), 3s);
    EXPECT_TRUE(slot) << source;
    if (slot) {
      EXPECT_TRUE(slot->inbound.recv_until(std::chrono::steady_clock::now() + 3s).value) << source;
      slot->traffic->linked = true;
      slot->traffic->known_peer = true;
    }
    return std::pair{fd, std::move(slot)};
  };
  auto [peer_fd, peer_slot] = known("127.0.0.1");
  ASSERT_TRUE(peer_slot);

  constexpr int STRANGERS = 250;
  std::vector<std::string> sources;
  for (int a = 0; a < STRANGERS; ++a) sources.push_back(fmt::format("127.0.1.{}", 1 + a));
  std::optional<Reconnecting> strangers(std::in_place, port, std::move(sources), Bytes{0x7E, 0x02, 0x7E});
  const auto filled_by = std::chrono::steady_clock::now() + 10s;
  while (strangers_linked < STRANGERS && std::chrono::steady_clock::now() < filled_by)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(strangers_linked.load(), limits.max_connections - 1);
  std::this_thread::sleep_for(500ms);

  std::vector<std::pair<int, std::optional<InterfaceSlot>>> newcomers;
  // The last at the known peer's address: its place counts against none.
  for (const char* source : {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.0.1"}) {
    newcomers.push_back(known(source));
    ASSERT_TRUE(newcomers.back().second) << source;
  }
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(closed_by_peer(peer_fd, 50ms));
  EXPECT_FALSE(peer_slot->inbound.try_recv().closed);
  for (auto& [fd, slot] : newcomers) {
    EXPECT_FALSE(closed_by_peer(fd, 50ms));
    EXPECT_FALSE(slot->inbound.try_recv().closed);
    ::close(fd);
  }
  strangers.reset();
  ::close(peer_fd);
}

// The linking addresses turn the places over among themselves until each that lost one asks as if
// it still held it: then no place changes hands for a while, and every connection held has framed
// over two seconds.
void wait_until_the_places_settle(KeptSlots& kept) {
  std::size_t registered = kept.size();
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(morva::test::eventually(
      [&] {
        const std::size_t now_registered = kept.size();
        if (now_registered != registered) {
          registered = now_registered;
          quiet_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quiet_since >= 3s;
      },
      90s))
      << "the places never stopped changing hands";
}

// 250 addresses each holding one connection that carries a stranger's link and frames steadily
// (nodes linked to a hub), more than the listener's places, each reconnecting whenever it is
// closed: such a connection gives way to no address holding less, yet each newcomer from a
// fresh address is still served, in a place kept for newcomers. Then the 250 let go and hold
// again, each turned away waiting longer than the listener could remember it by time before it
// tries again (as clients turned away back off): newcomers that link meanwhile keep their places
// through the whole round of those tries, which come as addresses that gave up a place, not as
// newcomers.
TEST(TcpServerInterface, NewcomersAreServedBesideTwoHundredFiftyAddressesEachHoldingASteadyLink) {
  TcpListenerLimits limits;                                 // 128 connections, 8 an address
  ListeningServer server = start_server(limits, 512, 256);  // frames kept unread for minutes
  const std::uint16_t port = server.port;
  std::atomic<std::size_t> strangers_linked{0};
  KeptSlots kept(std::move(server.registered), linking_strangers(strangers_linked));
  constexpr int LINKING = 250;
  std::vector<std::string> sources;
  for (int a = 0; a < LINKING; ++a) sources.push_back(fmt::format("127.0.1.{}", 1 + a));
  std::optional<Reconnecting> linking(std::in_place, port, std::move(sources), Bytes{0x7E, 0x02, 0x7E},
                                      500ms);
  ASSERT_TRUE(morva::test::eventually([&] { return strangers_linked.load() >= limits.max_connections; }, 30s))
      << strangers_linked.load();
  ASSERT_NO_FATAL_FAILURE(wait_until_the_places_settle(kept));

  // A newcomer from `source` framing once: its connection and slot once served, its frame carried.
  const auto serve_newcomer = [&](const std::string& source,
                                  std::uint8_t tag) -> std::optional<std::pair<int, InterfaceSlot>> {
    const int fd = connect_from(source.c_str(), port);
    if (fd < 0) return std::nullopt;
    write_all(fd, Bytes{0x7E, 0x43, tag, 0x7E});
    std::optional<InterfaceSlot> slot =
        kept.take(fmt::format("tcp_server/{}:{}", source, local_port(fd)), 5s);
    if (!slot) {
      ::close(fd);
      return std::nullopt;
    }
    Received<Bytes> frame = slot->inbound.recv_until(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(frame.value, std::optional<Bytes>(Bytes{0x43, tag})) << source;
    return std::pair{fd, std::move(*slot)};
  };
  for (int probe = 0; probe < 24; ++probe) {
    std::optional<std::pair<int, InterfaceSlot>> served =
        serve_newcomer(fmt::format("127.0.2.{}", 1 + probe), static_cast<std::uint8_t>(probe));
    ASSERT_TRUE(served) << "newcomer " << probe << " was not served";
    ::close(served->first);
  }

  linking.reset();
  ASSERT_TRUE(morva::test::eventually([&] { return kept.open() == 0; }, 10s))
      << "the first hold never let go";
  const std::size_t first_hold_linked = strangers_linked.load();
  std::vector<std::string> again;
  for (int a = 0; a < LINKING; ++a) again.push_back(fmt::format("127.0.1.{}", 1 + a));
  constexpr auto TURNED_AWAY_WAIT = 35s;
  linking.emplace(port, std::move(again), Bytes{0x7E, 0x02, 0x7E}, 500ms, TURNED_AWAY_WAIT);
  ASSERT_TRUE(morva::test::eventually(
      [&] { return strangers_linked.load() >= first_hold_linked + limits.max_connections; }, 30s))
      << "the second hold never filled the places";
  ASSERT_NO_FATAL_FAILURE(wait_until_the_places_settle(kept));
  std::vector<std::pair<int, InterfaceSlot>> newcomers;
  for (int n = 0; n < 8; ++n) {
    const std::string source = fmt::format("127.0.4.{}", 1 + n);
    std::optional<std::pair<int, InterfaceSlot>> served =
        serve_newcomer(source, static_cast<std::uint8_t>(100 + n));
    ASSERT_TRUE(served) << "newcomer " << source << " was not served in the second hold";
    served->second.traffic->linked = true;
    newcomers.push_back(std::move(*served));
  }
  // Every address turned away by then tries again; then the places settle once more.
  linking->mark_waiting();
  ASSERT_TRUE(morva::test::eventually([&] { return linking->marked_left() >= 0; }, 5s)) << "no mark taken";
  const long turned_away = linking->marked_left();
  ASSERT_GT(turned_away, 0);
  ASSERT_TRUE(morva::test::eventually([&] { return linking->marked_left() == 0; }, TURNED_AWAY_WAIT + 30s))
      << "the addresses turned away never tried again: " << linking->marked_left() << " of " << turned_away
      << " left";
  ASSERT_NO_FATAL_FAILURE(wait_until_the_places_settle(kept));
  for (auto& [fd, slot] : newcomers) {
    EXPECT_FALSE(closed_by_peer(fd, 50ms)) << "a newcomer that linked lost its place in the second hold";
    EXPECT_FALSE(slot.outbound.is_closed());
    ::close(fd);
  }
  linking.reset();
}

// Idle connections opened from fresh addresses (127.3.x.y, each again only after `reuse_after`)
// at `per_second`, each held silent until the server closes it, from a thread of their own until
// destroyed: what takes the places kept for newcomers in turn.
class IdleArrivals {
 public:
  IdleArrivals(std::uint16_t port, int per_second, std::chrono::seconds reuse_after)
      : thread_([this, port, per_second, reuse_after] {
          const int addresses = per_second * static_cast<int>(reuse_after.count()) + per_second;
          std::vector<int> held;
          auto next = std::chrono::steady_clock::now();
          for (int n = 0; !stop_; ++n) {
            const int a = n % addresses;
            const int fd = connect_from(fmt::format("127.3.{}.{}", a / 250, 1 + a % 250), port);
            if (fd >= 0) held.push_back(fd);
            ++arrived_;
            std::erase_if(held, [](int open) {
              pollfd p{open, POLLIN, 0};
              std::uint8_t byte = 0;
              if (::poll(&p, 1, 0) <= 0 || ::read(open, &byte, 1) > 0) return false;
              ::close(open);
              return true;
            });
            next += std::chrono::microseconds(1'000'000 / per_second);
            std::this_thread::sleep_until(next);
          }
          for (int fd : held) ::close(fd);
        }) {}
  IdleArrivals(const IdleArrivals&) = delete;
  IdleArrivals& operator=(const IdleArrivals&) = delete;
  ~IdleArrivals() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::size_t arrived() const { return arrived_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> arrived_{0};
  std::thread thread_;
};

// Beside 250 linking addresses that hold every place, the newcomer places too, fresh addresses
// open idle connections at 17 and 64 a second: they wait on trial and turn over among themselves,
// the one that has sent nothing longest first, and never take a place from a newcomer that
// framed. Each newcomer that frames is served, takes a newcomer place (from the linking address
// that took its own longest ago) and keeps it while more idle arrivals than there are newcomer
// places come after it.
TEST(TcpServerInterface, NewcomersThatFrameKeepTheirPlacesBesideLinkingAddressesAndIdleArrivals) {
  TcpListenerLimits limits;                                 // 128 connections, 8 an address, 16 newcomers
  ListeningServer server = start_server(limits, 512, 256);  // frames kept unread for minutes
  const std::uint16_t port = server.port;
  std::atomic<std::size_t> strangers_linked{0};
  KeptSlots kept(std::move(server.registered), linking_strangers(strangers_linked));
  std::vector<std::string> sources;
  for (int a = 0; a < 250; ++a) sources.push_back(fmt::format("127.0.1.{}", 1 + a));
  std::optional<Reconnecting> linking(std::in_place, port, std::move(sources), Bytes{0x7E, 0x02, 0x7E},
                                      500ms);
  ASSERT_TRUE(morva::test::eventually([&] { return strangers_linked.load() >= limits.max_connections; }, 30s))
      << strangers_linked.load();
  // Linking addresses that came as newcomers hold every newcomer place, and frame steadily.
  ASSERT_NO_FATAL_FAILURE(wait_until_the_places_settle(kept));
  int probe = 0;
  for (const int per_second : {17, 64}) {
    const IdleArrivals arrivals(port, per_second, 30s);
    // The newcomer places are full of idle arrivals before the first newcomer comes.
    ASSERT_TRUE(
        morva::test::eventually([&] { return arrivals.arrived() >= 2 * limits.newcomer_places; }, 30s))
        << per_second;
    for (int i = 0; i < 8; ++i, ++probe) {
      const std::string source = fmt::format("127.0.2.{}", 1 + probe);
      const int fd = connect_from(source, port);
      ASSERT_GE(fd, 0) << source;
      write_all(fd, Bytes{0x7E, 0x44, static_cast<std::uint8_t>(probe), 0x7E});
      std::optional<InterfaceSlot> slot =
          kept.take(fmt::format("tcp_server/{}:{}", source, local_port(fd)), 5s);
      ASSERT_TRUE(slot) << "newcomer " << source << " was not served beside " << per_second
                        << " idle arrivals a second";
      Received<Bytes> frame = slot->inbound.recv_until(std::chrono::steady_clock::now() + 5s);
      EXPECT_EQ(frame.value, std::optional<Bytes>(Bytes{0x44, static_cast<std::uint8_t>(probe)})) << source;
      // More idle arrivals than there are newcomer places come while it holds its place.
      const std::size_t seen = arrivals.arrived();
      ASSERT_TRUE(morva::test::eventually(
          [&] { return arrivals.arrived() >= seen + 2 * limits.newcomer_places; }, 30s));
      EXPECT_FALSE(closed_by_peer(fd, 50ms)) << "newcomer " << source << " that framed lost its place beside "
                                             << per_second << " idle arrivals a second";
      EXPECT_FALSE(slot->inbound.try_recv().closed) << source;
      ::close(fd);
    }
  }
  linking.reset();
}

// A registered peer's connection to a listener on every address ("::"), beside 128 raw
// connections from as many IPv4 addresses that frame steadily without a link and connect again
// whenever closed: each time the peer restarts (its connection closed, a new one from its
// address), the new connection is served and carries its frame.
TEST(TcpServerInterface, ARegisteredPeerComingBackIsServedOnADualStackListenerBesideRawIPv4Connections) {
  TcpListenerLimits limits;  // 128 connections, 8 an address
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  auto [sender, registered] = make_channel<InterfaceSlot>(512);
  ASSERT_TRUE(spawn_tcp_server_interface(TcpServerSettings{{"::", port, 0},
                                                           256,  // frames kept unread for minutes
                                                           std::nullopt,
                                                           std::make_shared<std::atomic<std::uint64_t>>(0),
                                                           sender,
                                                           limits,
                                                           {}}));
  KeptSlots kept(std::move(registered));
  std::vector<std::string> sources;
  for (std::size_t a = 0; a < limits.max_connections; ++a)
    sources.push_back(fmt::format("127.0.1.{}", 1 + a));
  std::optional<Reconnecting> raw(std::in_place, port, std::move(sources), Bytes{0x7E, 0x03, 0x7E}, 500ms);
  ASSERT_TRUE(morva::test::eventually([&] { return kept.size() >= limits.max_connections; }, 30s))
      << kept.size();
  std::this_thread::sleep_for(2500ms);  // each has framed over two seconds

  for (int restart = 0; restart < 5; ++restart) {
    const int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0) << restart;
    write_all(fd, Bytes{0x7E, 0x44, static_cast<std::uint8_t>(restart), 0x7E});
    std::optional<InterfaceSlot> slot =
        kept.take(fmt::format("tcp_server/[::ffff:127.0.0.1]:{}", local_port(fd)), 5s);
    ASSERT_TRUE(slot) << "the peer was not served after restart " << restart;
    Received<Bytes> frame = slot->inbound.recv_until(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(frame.value, std::optional<Bytes>(Bytes{0x44, static_cast<std::uint8_t>(restart)})) << restart;
    // Proved on its link: a known peer's, as the driver marks it; then the peer restarts.
    slot->traffic->linked = true;
    slot->traffic->known_peer = true;
    ::close(fd);
  }
  raw.reset();
}

// Two strangers at one address that go on framing (a frame, another a little later), one with a
// link and one without, then a flood from three addresses, each connection completing a link at
// once and framing nothing after, connecting again and again: the flood takes the places left
// and is refused after, and both framing strangers keep theirs, though their address holds more
// than any of the flood's.
TEST(TcpServerInterface, PeersThatGoOnFramingKeepTheirPlacesAheadOfAFloodThatLinkedAndWentQuiet) {
  TcpListenerLimits limits;
  limits.max_connections = 5;
  limits.max_connections_per_client = 5;
  ListeningServer server = start_server(limits, 64);
  const auto soon = [] { return std::chrono::steady_clock::now() + 3s; };
  std::vector<int> steady;
  std::vector<InterfaceSlot> steady_slots;
  for (int peer = 0; peer < 2; ++peer) {
    steady.push_back(connect_from("127.0.0.1", server.port));
    ASSERT_GE(steady.back(), 0);
    Received<InterfaceSlot> slot = server.registered.recv_until(soon());
    ASSERT_TRUE(slot.value) << peer;
    slot.value->traffic->linked = peer == 0;
    steady_slots.push_back(std::move(*slot.value));
  }
  for (int frame = 0; frame < 2; ++frame) {
    if (frame > 0) std::this_thread::sleep_for(2100ms);  // frames apart, as a peer's every few seconds
    for (std::size_t peer = 0; peer < steady.size(); ++peer) {
      write_all(steady[peer], Bytes{0x7E, 0x51, 0x7E});
      ASSERT_TRUE(steady_slots[peer].inbound.recv_until(soon()).value) << frame;
    }
  }

  std::vector<int> flood;
  std::vector<InterfaceSlot> flood_slots;
  std::size_t served = 0;
  for (int c = 0; c < 18; ++c) {
    const std::string source = fmt::format("127.0.1.{}", 1 + c % 3);
    flood.push_back(connect_from(source.c_str(), server.port));
    ASSERT_GE(flood.back(), 0) << c;
    // Served (its interface handed over) or refused (closed at once), whichever comes.
    std::optional<InterfaceSlot> taken;
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (!taken && std::chrono::steady_clock::now() < by) {
      Received<InterfaceSlot> slot = server.registered.recv_until(std::chrono::steady_clock::now() + 20ms);
      if (slot.value) {
        EXPECT_EQ(slot.value->name, fmt::format("tcp_server/{}:{}", source, local_port(flood.back()))) << c;
        taken = std::move(*slot.value);
      } else if (closed_by_peer(flood.back(), 20ms)) {
        break;
      }
    }
    if (taken) {
      ++served;
      write_all(flood.back(), Bytes{0x7E, 0x52, 0x7E});
      ASSERT_TRUE(taken->inbound.recv_until(soon()).value) << c;
      taken->traffic->linked = true;
      flood_slots.push_back(std::move(*taken));
    }
    for (std::size_t peer = 0; peer < steady.size(); ++peer)
      EXPECT_FALSE(steady_slots[peer].inbound.try_recv().closed) << c << " " << peer;
  }
  EXPECT_GE(served, 3u);  // the places left
  for (int fd : steady) EXPECT_FALSE(closed_by_peer(fd, 50ms));
  for (int fd : flood) ::close(fd);
  for (int fd : steady) ::close(fd);
}

struct DeadlineCase {
  const char* name;
  std::chrono::milliseconds idle;
  std::chrono::milliseconds frame;
  std::chrono::milliseconds first_frame;
  Bytes trickle;  // written every 50 ms
};

const std::vector<DeadlineCase>& deadline_cases() {
  // Idle: nothing at all arrives. Frame: bytes keep coming but the frame they open never closes,
  // which must not count as activity however long it lasts. First frame: a new connection stays
  // silent, long before its idle deadline.
  static const std::vector<DeadlineCase> cases = {
      {"idle", 300ms, 0ms, 0ms, {}},
      {"unclosed frame", 60s, 300ms, 0ms, {0x01}},
      {"no first frame", 60s, 30s, 300ms, {}},
  };
  return cases;
}

class TcpServerDeadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(TcpServerDeadlines, ClosesConnectionsPastTheirDeadlines) {
  const DeadlineCase& c = GetParam();
  TcpListenerLimits limits;
  limits.idle = c.idle;
  limits.frame = c.frame;
  limits.first_frame = c.first_frame;
  ListeningServer server = start_server(limits);
  const int fd = connect_from("127.0.0.1", server.port);
  ASSERT_GE(fd, 0);
  Received<InterfaceSlot> slot = server.registered.recv_until(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(slot.value) << c.name;
  if (!c.trickle.empty()) write_all(fd, Bytes{0x7E});
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (!c.trickle.empty()) (void)::send(fd, c.trickle.data(), c.trickle.size(), MSG_NOSIGNAL);
    closed = closed_by_peer(fd, 50ms);
  }
  EXPECT_TRUE(closed) << c.name;
  EXPECT_TRUE(slot.value->inbound.recv_until(std::chrono::steady_clock::now() + 3s).closed) << c.name;
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rows, TcpServerDeadlines, ::testing::ValuesIn(deadline_cases()),
                         morva::test::row_names(deadline_cases(), &DeadlineCase::name));

TEST(TcpServerInterface, CompleteFramesKeepAConnectionOpen) {
  TcpListenerLimits limits;
  limits.idle = 1s;
  limits.frame = 1s;
  ListeningServer server = start_server(limits);
  const int fd = connect_from("127.0.0.1", server.port);
  ASSERT_GE(fd, 0);
  Received<InterfaceSlot> slot = server.registered.recv_until(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(slot.value);
  // Frames every 50 ms for well past both deadlines: each one delivered, the connection kept.
  for (int i = 0; i < 60; ++i) {
    write_all(fd, Bytes{0x7E, static_cast<std::uint8_t>(i + 1), 0x7E});
    Received<Bytes> frame = slot.value->inbound.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(frame.value) << i;
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
}

// Each connection that ends is told as lost at once, before the next one is tried, so that the
// node ends what rode it then.
TEST(TcpClientInterface, ReconnectsAnnouncesOnlyReconnectionsTellsEachLossAndKeepsQueuedFrames) {
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  const int listener = listen_on(port);
  auto [notices, noticed] = make_channel<InterfaceId>(4);
  auto [losses, lost] = make_channel<InterfaceId>(4);
  TcpClientSettings settings = client_settings(port);
  settings.reconnect_interval = 300ms;
  settings.capacity = 4;
  settings.reconnected = notices;
  settings.lost = losses;
  InterfaceSlot slot = spawn_tcp_client_interface(std::move(settings));

  int first = accept_within(listener, 3000ms);
  ASSERT_GE(first, 0);
  ASSERT_EQ(slot.try_send(Bytes{0x21}, false, 0), SendOutcome::Sent);
  EXPECT_EQ(read_exactly(first, 3), (Bytes{0x7E, 0x21, 0x7E}));
  EXPECT_FALSE(noticed.try_recv().value);  // the first connection is no reconnection
  EXPECT_FALSE(lost.try_recv().value);

  ::close(first);
  Received<InterfaceId> loss = lost.recv_until(std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(loss.value, std::optional<InterfaceId>(0)) << "the ended connection was not told as lost";
  ASSERT_EQ(slot.try_send(Bytes{0x22}, false, 0), SendOutcome::Sent);  // waits for the next connection
  int second = accept_within(listener, 3000ms);
  ASSERT_GE(second, 0);
  EXPECT_EQ(read_exactly(second, 3), (Bytes{0x7E, 0x22, 0x7E}));
  Received<InterfaceId> notice = noticed.recv_until(std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(notice.value, std::optional<InterfaceId>(0));
  EXPECT_FALSE(lost.try_recv().value) << "the connection made again is no loss";
  EXPECT_FALSE(slot.inbound.try_recv().closed);
  ::close(second);
  ::close(listener);
}

using morva::test::eventually;

// Accepts the client's next try and turns it away: a reset before any byte, as a full listener does.
void turn_away_next(int listener) {
  const int fd = accept_within(listener, 30000ms);
  ASSERT_GE(fd, 0) << "the client never tried again";
  const ::linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Accepts the client's next try and sends it one frame; the connection, or -1.
int serve_a_frame(int listener, InterfaceSlot& client) {
  const int fd = accept_within(listener, 30000ms);
  if (fd < 0) return -1;
  write_all(fd, Bytes{0x7E, 0x05, 0x7E});
  EXPECT_TRUE(client.inbound.recv_until(std::chrono::steady_clock::now() + 30s).value)
      << "the frame never came";
  return fd;
}

// The client's lines since it began that start with `prefix`.
std::size_t lines_starting(const test::LogCapture<test::InterfaceLogTargets>& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.text.starts_with(prefix) ? 1 : 0;
  return n;
}

// After a served connection, the listener turns the client's tries away five times; then it
// serves one that frames and closes at once, serves one that stays silent, or serves none. A try
// turned away is no reconnection: the node hears of one only for the connection served, once,
// as its peer frames or once it outlives the refusal window, never for one that ended unframed.
TEST(TcpClientInterface, TriesTheListenerTurnsAwayAreNoReconnectionAndTheOneServedIsToldOnce) {
  enum class Last : std::uint8_t { FramesAndCloses, StaysSilent, NoneServed };
  struct Row {
    Last last;
    std::size_t notices;
  };
  for (const Row row : {Row{Last::FramesAndCloses, 1}, Row{Last::StaysSilent, 1}, Row{Last::NoneServed, 0}}) {
    const int r = static_cast<int>(row.last);
    test::LogCapture<test::InterfaceLogTargets> logs;
    const std::uint16_t port = test::free_port(SOCK_STREAM);
    int listener = listen_on(port);
    auto [notices, noticed] = make_channel<InterfaceId>(16);
    TcpClientSettings settings = client_settings(port);
    settings.reconnect_first_wait = 10ms;
    settings.reconnect_interval = 40ms;
    settings.reconnected = notices;
    InterfaceSlot client = spawn_tcp_client_interface(std::move(settings));
    const int first = serve_a_frame(listener, client);
    ASSERT_GE(first, 0) << r;
    ::close(first);
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(turn_away_next(listener)) << r;
    if (row.last == Last::FramesAndCloses) {
      const int fd = serve_a_frame(listener, client);
      ASSERT_GE(fd, 0) << r;
      ::close(fd);
    } else if (row.last == Last::StaysSilent) {
      const int fd = accept_within(listener, 30000ms);
      ASSERT_GE(fd, 0) << r;
      EXPECT_EQ(noticed.recv_until(std::chrono::steady_clock::now() + 30s).value,
                std::optional<InterfaceId>(0))
          << "a connection that outlived the refusal window was never told; row " << r;
      ::close(fd);
    }
    // Once a try after the listener's close has failed, every connection before it has ended:
    // no notice can come of them any more.
    ::close(listener);
    const std::string failed = "tcp_client_0: connect to 127.0.0.1:" + std::to_string(port) + " failed";
    const std::size_t failures = lines_starting(logs, failed);
    ASSERT_TRUE(eventually([&] { return lines_starting(logs, failed) > failures; }, 30s))
        << "the client never tried again; row " << r;
    std::size_t told = row.last == Last::StaysSilent ? 1 : 0;
    while (noticed.try_recv().value) ++told;
    EXPECT_EQ(told, row.notices) << "row " << r;
  }
}

// The waits after a connection is lost: after an outage whose tries failed (the waits grown), a
// connection whose peer framed starts the next outage at the first wait, however short it
// lasted; one whose peer framed nothing goes on from the grown wait.
TEST(TcpClientInterface, AConnectionThatFramedStartsTheNextWaitShortAndOnlyFailedTriesMakeItGrow) {
  for (const bool framed : {true, false}) {
    test::LogCapture<test::InterfaceLogTargets> logs;
    const std::uint16_t port = test::free_port(SOCK_STREAM);
    int listener = listen_on(port);
    TcpClientSettings settings = client_settings(port);
    settings.reconnect_first_wait = 20ms;
    settings.reconnect_interval = 10min;
    InterfaceSlot client = spawn_tcp_client_interface(std::move(settings));
    const int first = serve_a_frame(listener, client);
    ASSERT_GE(first, 0) << framed;
    // The listener gone before the connection: the tries fail and the waits grow.
    ::close(listener);
    ::close(first);
    const std::string waits = "tcp_client_0: reconnecting in ";
    ASSERT_TRUE(eventually([&] { return logs.has(waits + "20 ms (attempt 1)"); }, 30s)) << framed;
    ASSERT_TRUE(eventually([&] { return logs.has(waits + "160 ms (attempt 4)"); }, 30s)) << framed;
    listener = listen_on(port);
    const int second = framed ? serve_a_frame(listener, client) : accept_within(listener, 30000ms);
    ASSERT_GE(second, 0) << framed;
    ::close(listener);
    const std::size_t waits_before = lines_starting(logs, waits);
    ::close(second);
    ASSERT_TRUE(eventually([&] { return lines_starting(logs, waits) > waits_before; }, 30s)) << framed;
    // The first wait after the second connection.
    std::vector<std::string> told;
    for (const auto& line : logs.lines())
      if (line.text.starts_with(waits)) told.push_back(line.text);
    ASSERT_GT(told.size(), waits_before) << framed;
    const std::optional<std::string> next = told[waits_before];
    const int next_ms = std::stoi(next->substr(waits.size()));
    if (framed) {
      EXPECT_EQ(*next, waits + "20 ms (attempt 1)");
    } else {
      EXPECT_GE(next_ms, 160) << *next;
    }
  }
}

// A frame each way between a client and the server's interface of its connection.
// However long the reconnect interval, tries go at most a second apart while the listener is gone,
// so the try after its return connects.
TEST(TcpClientInterface, TriesGoAtMostASecondApartWhileTheListenerIsGoneAndTheNextAfterItsReturnConnects) {
  test::LogCapture<test::InterfaceLogTargets> logs;
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  int listener = listen_on(port);
  TcpClientSettings settings = client_settings(port);
  settings.reconnect_interval = 10min;
  InterfaceSlot client = spawn_tcp_client_interface(std::move(settings));
  const int first = serve_a_frame(listener, client);
  ASSERT_GE(first, 0);
  ::close(listener);
  ::close(first);
  const std::string waits = "tcp_client_0: reconnecting in ";
  ASSERT_TRUE(eventually([&] { return lines_starting(logs, waits) >= 5; }, 60s));
  std::vector<std::string> told;
  for (const auto& line : logs.lines())
    if (line.text.starts_with(waits) && told.size() < 5) told.push_back(line.text.substr(waits.size()));
  EXPECT_EQ(told, (std::vector<std::string>{"250 ms (attempt 1)", "500 ms (attempt 2)", "1000 ms (attempt 3)",
                                            "1000 ms (attempt 4)", "1000 ms (attempt 5)"}));
  const std::size_t tries = lines_starting(logs, waits);
  listener = listen_on(port);
  const int second = accept_within(listener, 30000ms);
  ASSERT_GE(second, 0) << "the client never connected again after its listener came back";
  ASSERT_TRUE(logs.wait_for(fmt::format("tcp_client_0: connected to 127.0.0.1:{}", port), 30s, 2));
  // One try at most failed as the listener came back (it may have been under way).
  EXPECT_LE(lines_starting(logs, waits), tries + 1);
  ::close(second);
  ::close(listener);
}

void exchange(InterfaceSlot& client, InterfaceSlot& served, std::uint8_t mark) {
  const auto bound = [] { return std::chrono::steady_clock::now() + 30s; };
  ASSERT_EQ(client.try_send(Bytes{mark}, false, 0), SendOutcome::Sent);
  EXPECT_EQ(served.inbound.recv_until(bound()).value, std::optional<Bytes>(Bytes{mark}));
  const auto answer = static_cast<std::uint8_t>(mark + 1);
  ASSERT_EQ(served.try_send(Bytes{answer}, false, 0), SendOutcome::Sent);
  EXPECT_EQ(client.inbound.recv_until(bound()).value, std::optional<Bytes>(Bytes{answer}));
}

TEST(TcpClientInterface, FindsOutACutConnectionThatLooksOpenAndCarriesBothWaysOnceThePathIsBack) {
  // Whether frames were waiting to leave at both ends when the path was cut, only at the far end
  // (the client has nothing to send, its kernel only sees nothing arrive) or at neither (only
  // probes find it out), both ends find the connection dead, and the client tries again after its
  // short first wait: with a fixed wait of the reconnect interval it would try again only after
  // ten minutes.
  enum class Sending : std::uint8_t { Neither, Both, FarEndOnly };
  for (const Sending sending : {Sending::Neither, Sending::Both, Sending::FarEndOnly}) {
    const int row = static_cast<int>(sending);
    TcpListenerLimits limits;
    limits.first_frame = 0ms;
    ListeningServer server = start_server(limits);
    CuttablePath path(server.port);
    auto [notices, noticed] = make_channel<InterfaceId>(4);
    TcpClientSettings settings = client_settings(path.port());
    settings.reconnect_interval = 10min;
    settings.reconnected = notices;
    InterfaceSlot client = spawn_tcp_client_interface(std::move(settings));
    Received<InterfaceSlot> first = server.registered.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(first.value) << row;
    exchange(client, *first.value, 0x31);

    path.cut();
    if (sending == Sending::Both) {
      ASSERT_EQ(client.try_send(Bytes{0x33}, false, 0), SendOutcome::Sent);
    }
    if (sending != Sending::Neither) {
      ASSERT_EQ(first.value->try_send(Bytes{0x34}, false, 0), SendOutcome::Sent);
    }
    EXPECT_TRUE(eventually([&] {
      Received<Bytes> frame = first.value->inbound.try_recv();
      return frame.closed;
    })) << "the server's end of the cut connection never ended; row "
        << row;
    EXPECT_TRUE(eventually([&] { return path.connection_waiting(); }))
        << "the client never tried again; row " << row;
    EXPECT_FALSE(client.inbound.try_recv().closed) << row;

    path.heal();
    Received<InterfaceSlot> second = server.registered.recv_until(std::chrono::steady_clock::now() + 90s);
    ASSERT_TRUE(second.value) << row;
    // What the dead connection had taken is gone with it; what is sent now arrives.
    exchange(client, *second.value, 0x41);
    EXPECT_EQ(noticed.recv_until(std::chrono::steady_clock::now() + 30s).value, std::optional<InterfaceId>(0))
        << row;
  }
}

constexpr const char* LOOPBACK_CUT_ENV = "MORVA_TCP_LOOPBACK_CUT";

// In a network namespace of its own, whose loopback is then made to drop everything it sends (a
// queue of no room: the kernel counts its own keep-alive probes as never sent, so they never
// count against the connection): the client has nothing to send and only the far end sends. The
// client must find its connection dead while the path is cut, and take the path again once it
// is back.
MORVA_CHILD_TEST(TcpLoopbackCut, OnlyTheFarEndSends, LOOPBACK_CUT_ENV) {
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  test::LogCapture<test::InterfaceLogTargets> logs;
  // Many connections at once, each found out by the one watch over them all.
  constexpr int CLIENTS = 64;
  TcpListenerLimits limits;
  limits.first_frame = 0ms;
  limits.max_connections_per_client = limits.max_connections;
  ListeningServer server = start_server(limits, 2 * CLIENTS);
  std::vector<InterfaceSlot> clients;
  std::vector<InterfaceSlot> served;
  for (int i = 0; i < CLIENTS; ++i) {
    TcpClientSettings settings = client_settings(server.port);
    settings.name = fmt::format("tcp_client_{}", i);
    settings.id = static_cast<InterfaceId>(i);
    settings.reconnect_interval = 10min;
    clients.push_back(spawn_tcp_client_interface(std::move(settings)));
    Received<InterfaceSlot> first = server.registered.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(first.value) << i;
    served.push_back(std::move(*first.value));
    ASSERT_NO_FATAL_FAILURE(exchange(clients.back(), served.back(), 0x31)) << i;
  }

  ASSERT_EQ(std::system("tc qdisc add dev lo root pfifo limit 0"), 0);
  for (InterfaceSlot& far_end : served) ASSERT_EQ(far_end.try_send(Bytes{0x34}, false, 0), SendOutcome::Sent);
  EXPECT_TRUE(morva::test::eventually(
      [&] {
        return std::ranges::all_of(served, [](InterfaceSlot& far_end) {
          while (far_end.inbound.try_recv().value) {
          }
          return far_end.inbound.try_recv().closed;
        });
      },
      60s))
      << "a far end's connection never ended";
  const auto all_lost = [&] {
    for (int i = 0; i < CLIENTS; ++i)
      if (!logs.has(fmt::format("tcp_client_{}: connection lost, will reconnect", i))) return false;
    return true;
  };
  const bool found = morva::test::eventually(all_lost, 60s);
  ASSERT_EQ(std::system("tc qdisc del dev lo root"), 0);
  ASSERT_TRUE(found)
      << "a client, with nothing to send, never found its connection dead while the path was cut";
  // Each connects again once the path is back, and carries: one frame from each new far end
  // reaches each client.
  std::vector<InterfaceSlot> again;
  for (int i = 0; i < CLIENTS; ++i) {
    Received<InterfaceSlot> second = server.registered.recv_until(std::chrono::steady_clock::now() + 90s);
    ASSERT_TRUE(second.value) << "a client never connected again once the path was back; " << i;
    again.push_back(std::move(*second.value));
    ASSERT_EQ(again.back().try_send(Bytes{0x41}, false, 0), SendOutcome::Sent) << i;
  }
  for (int i = 0; i < CLIENTS; ++i)
    EXPECT_EQ(clients[i].inbound.recv_until(std::chrono::steady_clock::now() + 30s).value,
              std::optional<Bytes>(Bytes{0x41}))
        << "client " << i << " carries nothing after the path came back";
}

// A child run of this binary whose output went to `log` ended, passed and ran its test.
void expect_child_passed(int status, const std::filesystem::path& log) {
  std::stringstream told;
  told << std::ifstream(log).rdbuf();
  const std::string text = told.str();
  const std::string end = text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  ASSERT_TRUE(WIFEXITED(status)) << end;
  EXPECT_EQ(WEXITSTATUS(status), 0) << end;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << "the child ran no test";
}

// Runs the child test `name`, registered under `env`, in a network namespace of its own.
void run_in_own_namespace(const char* env, const std::string& name) {
  const std::filesystem::path log = test::temp_dir("tcp-namespace") / "child.log";
  expect_child_passed(
      std::system(fmt::format("unshare --net env {}=1 '{}' --gtest_filter={} >'{}' 2>&1", env,
                              std::filesystem::read_symlink("/proc/self/exe").string(), name, log.string())
                      .c_str()),
      log);
}

TEST(TcpClientInterface, WithNothingToSendFindsOutADeadConnectionWhoseProbesNeverLeave) {
  if (std::system("unshare --net sh -c 'ip link set lo up && tc qdisc add dev lo root pfifo limit 0' "
                  ">/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs a network namespace whose loopback can be made to drop what it sends (unshare, ip "
                    "and tc with CAP_NET_ADMIN)";
  run_in_own_namespace(LOOPBACK_CUT_ENV, "TcpLoopbackCut.OnlyTheFarEndSends");
}

// Two nodes in network namespaces of their own on one bridge, as the field has it: a ("link")
// connects to b's listener, b ("listen") links to a's destination and sends it data every 250 ms,
// and a has nothing to send. a's namespace then drops everything to and from b on its input and
// output hooks, no reset, as a firewall or a dead route does, for longer than the client's tries
// take to reach their longest waits.
constexpr const char* NAMESPACE_ROLE_ENV = "MORVA_TCP_NAMESPACE_ROLE";
constexpr const char* NAMESPACE_B_ADDRESS = "169.254.71.2";
constexpr std::uint16_t NAMESPACE_B_PORT = 4242;
constexpr std::uint64_t NAMESPACE_A_SEED = 31;
// How soon a connection cut this way must be found dead, however idle this side is.
constexpr auto CUT_FOUND_WITHIN = 10s;
// How soon after the path is back the client must be connected again.
constexpr auto HEAL_FOUND_WITHIN = 2s;
// Cuts long enough for tries to meet the drop many times, healed at different moments of a try.
constexpr std::chrono::milliseconds NAMESPACE_CUTS[] = {35s, 12500ms, 31700ms};

// b: links to a's destination whenever a announces it (one link opening at a time) and sends
// data on every link it holds, until killed or its bound passes.
void serve_links_to(MeshNode& node, const test::Service& peer, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<LinkId> links;
  std::optional<std::chrono::steady_clock::time_point> opening;
  auto next_send = std::chrono::steady_clock::now();
  std::uint8_t counter = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (auto event = node.events()->recv(50ms)) {
      if (const auto* heard = std::get_if<node_event::AnnounceReceived>(&*event);
          heard && heard->announce.destination_hash == peer.hash &&
          (!opening || std::chrono::steady_clock::now() - *opening > 5s)) {
        if (node.open_link(peer.hash, peer.keys)) opening = std::chrono::steady_clock::now();
      } else if (const auto* established = std::get_if<node_event::LinkEstablished>(&*event)) {
        links.push_back(established->link_id);
        opening.reset();
      } else if (const auto* closed = std::get_if<node_event::LinkClosed>(&*event)) {
        std::erase(links, closed->link_id);
      }
    }
    if (std::chrono::steady_clock::now() < next_send) continue;
    next_send += 250ms;
    ++counter;
    for (const LinkId& link : links) (void)node.send_link_data(link, Bytes{0x51, counter});
  }
}

// a: announces its destination until data arrives on a link b opened after the call.
bool linked_data_arrives(MeshNode& node, const test::Service& service, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<LinkId> fresh;
  auto next_announce = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= next_announce) {
      next_announce += 500ms;
      (void)node.announce(service.hash);
    }
    auto event = node.events()->recv(50ms);
    if (!event) continue;
    if (const auto* established = std::get_if<node_event::LinkEstablished>(&*event)) {
      fresh.push_back(established->link_id);
    } else if (const auto* data = std::get_if<node_event::LinkDataReceived>(&*event)) {
      if (std::ranges::find(fresh, data->link_id) != fresh.end()) return true;
    }
  }
  return false;
}

MORVA_CHILD_TEST(TcpNamespaceCut, Role, NAMESPACE_ROLE_ENV) {
  const std::string_view role = std::getenv(NAMESPACE_ROLE_ENV);
  if (role == "listen") {
    InterfaceConfig listening;
    listening.type = "TCPServerInterface";
    listening.listen_ip = NAMESPACE_B_ADDRESS;
    listening.listen_port = NAMESPACE_B_PORT;
    auto b = test::build_and_start("ns-cut-b", {listening});
    ASSERT_TRUE(b);
    serve_links_to(*b, test::service_of(NAMESPACE_A_SEED), 600s);
    return;
  }
  test::LogCapture<test::InterfaceLogTargets> logs;
  InterfaceConfig connecting;
  connecting.type = "TCPClientInterface";
  connecting.target_host = NAMESPACE_B_ADDRESS;
  connecting.target_port = NAMESPACE_B_PORT;
  auto a = test::build_and_start("ns-cut-a", {connecting});
  ASSERT_TRUE(a);
  const test::Service service = test::serve(*a, NAMESPACE_A_SEED);
  ASSERT_TRUE(linked_data_arrives(*a, service, 60s)) << "b's data never reached a before the cut";
  const std::string lost = "tcp_client_0: connection lost, will reconnect";
  const std::string connected =
      fmt::format("tcp_client_0: connected to {}:{}", NAMESPACE_B_ADDRESS, NAMESPACE_B_PORT);
  // A connection that framed starts the next outage at the first wait.
  const std::string short_restart = "tcp_client_0: reconnecting in 250 ms (attempt 1)";
  ASSERT_EQ(logs.count(connected), 1u);

  std::size_t cut = 0;
  for (const std::chrono::milliseconds length : NAMESPACE_CUTS) {
    const std::size_t restarts = logs.count(short_restart);
    ASSERT_TRUE(::morva::test::drop_traffic_of(NAMESPACE_B_ADDRESS, true)) << cut;
    const auto cut_at = std::chrono::steady_clock::now();
    const bool found = logs.wait_for(lost, CUT_FOUND_WITHIN, cut + 1);
    std::this_thread::sleep_until(cut_at + length);
    ASSERT_TRUE(::morva::test::drop_traffic_of(NAMESPACE_B_ADDRESS, false)) << cut;
    ASSERT_TRUE(found) << "a's client, with nothing to send, did not find its cut connection dead within "
                       << CUT_FOUND_WITHIN.count() << " s; cut " << cut;
    EXPECT_EQ(logs.count(short_restart), restarts + 1) << "cut " << cut;
    const auto healed_at = std::chrono::steady_clock::now();
    const bool back = logs.wait_for(connected, HEAL_FOUND_WITHIN, cut + 2);
    if (!back) {
      const bool late = logs.wait_for(connected, 30s, cut + 2);
      ADD_FAILURE() << "a's client was not connected again within " << HEAL_FOUND_WITHIN.count()
                    << " s of the path coming back after a cut of " << length.count() << " ms, but "
                    << (late ? fmt::format("{} ms after",
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - healed_at)
                                               .count())
                             : std::string("not within 30 s"))
                    << "; cut " << cut;
    }
    ASSERT_TRUE(linked_data_arrives(*a, service, 60s)) << "b's data never reached a after cut " << cut;
    ++cut;
  }
}

TEST(TcpClientInterface, WithNothingToSendFindsOutACutOnABridgeAndConnectsAgainSoonAfterTheHeal) {
  if (std::system("unshare --net true >/dev/null 2>&1") != 0 || std::system("ip -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "network namespaces cannot be made here (needs unshare, ip and CAP_NET_ADMIN)";
  ASSERT_EQ(std::system("nft --version >/dev/null 2>&1"), 0) << "nft is missing: scripts/setup installs it";
  const ::morva::test::NamespacePair pair("cut-tcp", "169.254.71.1", NAMESPACE_B_ADDRESS);
  if (!pair.made()) GTEST_SKIP() << "network namespaces on a bridge cannot be configured here";
  const morva::test::TempDir homes("morva-tcpcut");
  const std::filesystem::path log = homes.path() / "link.log";
  const std::string run = fmt::format(
      "ip netns exec {b} env TMPDIR={tmp} {env}=listen {self} --gtest_filter=TcpNamespaceCut.Role "
      ">{tmp}/listen.log 2>&1 & server=$!; "
      "ip netns exec {a} env TMPDIR={tmp} {env}=link {self} --gtest_filter=TcpNamespaceCut.Role >{log} 2>&1; "
      "status=$?; kill $server 2>/dev/null; wait $server; exit $status",
      fmt::arg("a", pair.a()), fmt::arg("b", pair.b()), fmt::arg("env", NAMESPACE_ROLE_ENV),
      fmt::arg("self", std::filesystem::read_symlink("/proc/self/exe").string()),
      fmt::arg("tmp", homes.path().string()), fmt::arg("log", log.string()));
  expect_child_passed(std::system(("sh -c '" + run + "'").c_str()), log);
}

// `to` announces a fresh destination (of `seed`), `from` hears it, links to it and sends it data.
void link_and_send(MeshNode& from, MeshNode& to, std::uint64_t seed) {
  test::Service service;
  ASSERT_TRUE(test::announce_arrives(to, from, 60000ms, seed, &service)) << seed;
  auto link = from.open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value()) << seed;
  const Bytes data{static_cast<std::uint8_t>(seed), 2, 3};
  for (;;) {
    auto established = test::wait_for<node_event::LinkEstablished>(from, 30000ms);
    ASSERT_TRUE(established) << seed;
    if (established->link_id == *link) break;
  }
  ASSERT_TRUE(from.send_link_data(*link, data)) << seed;
  for (;;) {
    auto received = test::wait_for<node_event::LinkDataReceived>(to, 30000ms);
    ASSERT_TRUE(received) << seed;
    if (received->data == data) break;
  }
}

TEST(TcpClientInterface, NodesCarryBothWaysAgainOnceACutPathIsBack) {
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  InterfaceConfig listening;
  listening.type = "TCPServerInterface";
  listening.listen_ip = "127.0.0.1";
  listening.listen_port = port;
  auto b = test::build_and_start("cut-b", {listening});
  ASSERT_TRUE(b);
  CuttablePath path(port);
  InterfaceConfig connecting;
  connecting.type = "TCPClientInterface";
  connecting.target_host = "127.0.0.1";
  connecting.target_port = path.port();
  connecting.reconnect_interval_secs = 600;
  auto a = test::build_and_start("cut-a", {connecting});
  ASSERT_TRUE(a);
  link_and_send(*a, *b, 21);
  link_and_send(*b, *a, 22);

  path.cut();
  ASSERT_TRUE(eventually([&] { return path.connection_waiting(); })) << "the client never tried again";
  path.heal();
  link_and_send(*a, *b, 23);
  link_and_send(*b, *a, 24);
}

TEST(TcpClientInterface, FramesQueuedTogetherLeaveWholeAndInOrder) {
  // Frames waiting behind one another go out in shared writes, past the size of one write too:
  // the peer must still read each frame whole (escapes included), in order, and `tx_bytes` must
  // count every encoded byte.
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  const int listener = listen_on(port);
  TcpClientSettings settings = client_settings(port);
  settings.capacity = 64;
  InterfaceSlot slot = spawn_tcp_client_interface(std::move(settings));
  Bytes expected;
  Bytes encoded;
  for (int i = 0; i < 48; ++i) {
    Bytes frame(i == 0 ? 1 : 480, static_cast<std::uint8_t>(i));
    frame.push_back(i % 2 == 0 ? HDLC_FLAG : HDLC_ESC);
    ASSERT_EQ(slot.try_send(frame, false, 0), SendOutcome::Sent) << i;
    hdlc_encode(frame, encoded);
    expected.insert(expected.end(), encoded.begin(), encoded.end());
  }
  const int fd = accept_within(listener, 3000ms);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_exactly(fd, expected.size()), expected);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (slot.traffic->tx_bytes.load() < expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slot.traffic->tx_bytes.load(), expected.size());
  ::close(fd);
  ::close(listener);
}

// Many clients to one listener that is gone, in a namespace of their own: one whose SYNs meet
// silence (dropped, as a host that went away) and one whose kernel refuses them (a stopped
// listener). Counted on the output hook: what they cost it is a SYN or two a second each.
constexpr const char* DEAD_LISTENER_ENV = "MORVA_TCP_DEAD_LISTENER";
constexpr std::uint16_t SILENT_PORT = 4243;
constexpr std::uint16_t REFUSING_PORT = 4244;

// The SYNs the namespace has sent to `port`, from its counter rule.
std::optional<std::uint64_t> syns_sent_to(std::uint16_t port) {
  std::FILE* pipe = ::popen("nft list chain inet cut_dead out", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string listed;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) listed += chunk;
  if (::pclose(pipe) != 0) return std::nullopt;
  const std::string rule = fmt::format("tcp dport {} ", port);
  const std::size_t at = listed.find(rule);
  const std::size_t packets = listed.find("packets ", at == std::string::npos ? listed.size() : at);
  if (at == std::string::npos || packets == std::string::npos) return std::nullopt;
  return std::strtoull(listed.c_str() + packets + 8, nullptr, 10);
}

std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

MORVA_CHILD_TEST(TcpDeadListener, ManyClients, DEAD_LISTENER_ENV) {
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  ASSERT_EQ(std::system(fmt::format("nft -f - <<'EOF'\n"
                                    "table inet cut_dead {{\n"
                                    "  chain out {{ type filter hook output priority 0;\n"
                                    "    tcp dport {} tcp flags & (syn | ack) == syn counter drop;\n"
                                    "    tcp dport {} tcp flags & (syn | ack) == syn counter; }}\n"
                                    "}}\n"
                                    "EOF",
                                    SILENT_PORT, REFUSING_PORT)
                            .c_str()),
            0);
  constexpr std::size_t CLIENTS = 250;
  const std::size_t sockets_before = open_sockets();
  std::vector<InterfaceSlot> clients;
  for (const std::uint16_t port : {SILENT_PORT, REFUSING_PORT}) {
    for (std::size_t i = 0; i < CLIENTS; ++i) {
      TcpClientSettings settings = client_settings(port);
      settings.name = fmt::format("tcp_client_{}_{}", port, i);
      settings.id = static_cast<InterfaceId>(clients.size());
      clients.push_back(spawn_tcp_client_interface(std::move(settings)));
    }
  }
  // Past the first waits, into the tries' steady pace.
  std::this_thread::sleep_for(3s);
  const std::optional<std::uint64_t> silent_before = syns_sent_to(SILENT_PORT);
  const std::optional<std::uint64_t> refused_before = syns_sent_to(REFUSING_PORT);
  const auto from = std::chrono::steady_clock::now();
  std::size_t most_sockets = 0;
  while (std::chrono::steady_clock::now() - from < 10s) {
    most_sockets = std::max(most_sockets, open_sockets());
    std::this_thread::sleep_for(100ms);
  }
  const std::optional<std::uint64_t> silent_after = syns_sent_to(SILENT_PORT);
  const std::optional<std::uint64_t> refused_after = syns_sent_to(REFUSING_PORT);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_TRUE(silent_before && refused_before && silent_after && refused_after)
      << "the counters did not read";
  const double silent_rate = static_cast<double>(*silent_after - *silent_before) / CLIENTS / seconds;
  const double refused_rate = static_cast<double>(*refused_after - *refused_before) / CLIENTS / seconds;
  EXPECT_LE(silent_rate, 2.0) << "SYNs a second from each client whose listener is silent";
  EXPECT_LE(refused_rate, 1.5) << "SYNs a second from each client whose listener refuses";
  // Two sockets waiting at most for each silent client's try, one for each refused client's.
  EXPECT_LE(most_sockets, sockets_before + 3 * CLIENTS);
}

TEST(TcpClientInterface, ManyClientsOfAListenerThatIsGoneTryAboutOnceASecondEach) {
  if (std::system("unshare --net true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "network namespaces cannot be made here (needs unshare and CAP_NET_ADMIN)";
  ASSERT_EQ(std::system("nft --version >/dev/null 2>&1"), 0) << "nft is missing: scripts/setup installs it";
  run_in_own_namespace(DEAD_LISTENER_ENV, "TcpDeadListener.ManyClients");
}

TEST(TcpClientInterface, GivesUpAfterItsAttemptLimit) {
  for (std::uint64_t limit : {0u, 1u, 2u}) {
    TcpClientSettings settings = client_settings(test::free_port(SOCK_STREAM));  // nobody listens
    settings.reconnect_interval = 50ms;
    settings.max_reconnect_tries = limit;
    InterfaceSlot slot = spawn_tcp_client_interface(std::move(settings));
    Received<Bytes> end = slot.inbound.recv_until(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(end.closed) << limit;
  }
}

struct AddressCase {
  const char* text;
  std::optional<SocketAddress> parsed;
};

const std::vector<AddressCase>& address_cases() {
  static const std::vector<AddressCase> rows = {
      {"192.0.2.7:4242", SocketAddress{"192.0.2.7", 4242, 0}},
      {"[2001:db8::7]:1", SocketAddress{"2001:db8::7", 1, 0}},
      {"[fe80::1%3]:80", SocketAddress{"fe80::1", 80, 3}},
      {"0.0.0.0:65536", std::nullopt},
      {"localhost:80", std::nullopt},
      {"2001:db8::7:80", std::nullopt},
      {"192.0.2.7", std::nullopt},
      {"[::1]:", std::nullopt},
  };
  return rows;
}

class SocketAddressRows : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SocketAddressRows, ParsedWithoutResolution) {
  const AddressCase& c = GetParam();
  const auto parsed = parse_socket_address(c.text);
  ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->ip, c.parsed->ip);
  EXPECT_EQ(parsed->port, c.parsed->port);
  EXPECT_EQ(parsed->scope_id, c.parsed->scope_id);
}

INSTANTIATE_TEST_SUITE_P(Rows, SocketAddressRows, ::testing::ValuesIn(address_cases()),
                         morva::test::row_names(address_cases(), &AddressCase::text));

}  // namespace
}  // namespace morva::mesh
