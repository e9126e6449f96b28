// Two nodes in one process started from configuration entries with the standard spawners and
// joined by real sockets: announces and a link over loopback TCP and UDP, an access code that
// differs on the two sides, the thread every interface task runs on, and the refusals of bad
// entries.
#include "mesh-std/interfaces/spawners.hpp"

#include "base/test_ports.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/lora_node.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using test::build_and_start;
using test::free_port;

InterfaceConfig entry(std::string type) {
  InterfaceConfig config;
  config.type = std::move(type);
  return config;
}

InterfaceConfig tcp_server(std::uint16_t port) {
  InterfaceConfig config = entry("TCPServerInterface");
  config.listen_ip = "127.0.0.1";
  config.listen_port = port;
  return config;
}

InterfaceConfig tcp_client(std::uint16_t port) {
  InterfaceConfig config = entry("TCPClientInterface");
  config.target_host = "127.0.0.1";
  config.target_port = port;
  config.reconnect_interval_secs = 1;
  return config;
}

InterfaceConfig udp(std::uint16_t listen, std::uint16_t forward) {
  InterfaceConfig config = entry("UDPInterface");
  config.listen_ip = "127.0.0.1";
  config.listen_port = listen;
  config.forward_ip = "127.0.0.1";
  config.forward_port = forward;
  return config;
}

// A radio attached at run time through `factory`, with valid settings.
LoraNodeChannelSpec radio_spec(std::shared_ptr<LoraNodeChannelFactory> factory) {
  LoraNodeChannelSpec spec;
  spec.factory = std::move(factory);
  spec.frequency_hz = 868100000;
  spec.bandwidth_hz = 125000;
  spec.sf = 7;
  spec.cr = 5;
  spec.tx_power_dbm = 10;
  return spec;
}

TEST(StandardSpawners, AnnounceAndLinkOverLoopbackTcp) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  auto server = build_and_start("tcp-s", {tcp_server(port)});
  auto client = build_and_start("tcp-c", {tcp_client(port)});
  ASSERT_TRUE(server && client);
  test::expect_announce_and_link(*server, *client);
}

TEST(StandardSpawners, AnnounceAndLinkOverLoopbackUdp) {
  const std::uint16_t port_a = free_port(SOCK_DGRAM);
  const std::uint16_t port_b = free_port(SOCK_DGRAM);
  auto a = build_and_start("udp-a", {udp(port_a, port_b)});
  auto b = build_and_start("udp-b", {udp(port_b, port_a)});
  ASSERT_TRUE(a && b);
  test::expect_announce_and_link(*a, *b);
}

struct AccessCodeCase {
  const char* name;
  bool tcp;
  std::optional<std::string> server_network, client_network;
  bool delivered;
};

const std::vector<AccessCodeCase>& access_code_cases() {
  static const std::vector<AccessCodeCase> cases = {
      {"tcp same network", true, "alpha", "alpha", true},
      {"tcp other network", true, "alpha", "beta", false},
      {"tcp code on one side only", true, std::nullopt, "alpha", false},
      {"udp same network", false, "alpha", "alpha", true},
      {"udp other network", false, "alpha", "beta", false},
  };
  return cases;
}

class StandardSpawnersAccessCodes : public ::testing::TestWithParam<AccessCodeCase> {};

TEST_P(StandardSpawnersAccessCodes, AccessCodesMustMatchOnEveryKind) {
  const AccessCodeCase& c = GetParam();
  InterfaceConfig first;
  InterfaceConfig second;
  if (c.tcp) {
    const std::uint16_t port = free_port(SOCK_STREAM);
    first = tcp_server(port);
    second = tcp_client(port);
  } else {
    const std::uint16_t port_a = free_port(SOCK_DGRAM);
    const std::uint16_t port_b = free_port(SOCK_DGRAM);
    first = udp(port_a, port_b);
    second = udp(port_b, port_a);
  }
  first.networkname = c.server_network;
  second.networkname = c.client_network;
  auto a = build_and_start(std::string("ifac-a-") + (c.tcp ? "t" : "u"), {first});
  auto b = build_and_start(std::string("ifac-b-") + (c.tcp ? "t" : "u"), {second});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(test::announce_arrives(*a, *b, c.delivered ? 5000ms : 1500ms), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardSpawnersAccessCodes, ::testing::ValuesIn(access_code_cases()),
                         morva::test::row_names(access_code_cases(), &AccessCodeCase::name));

// Interface tasks end with the node that started them: a client still connecting (or a link
// still open) is torn down with the node's io_context, after its loop has ended, and its
// channels' wake hooks fire then. The sanitizer catches a wake that reaches freed state.
TEST(StandardSpawners, NodesDroppedWhileTheirInterfacesTearDown) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  auto server = build_and_start("drop-s", {tcp_server(port)});
  ASSERT_TRUE(server);
  for (int round = 0; round < 40; ++round) {
    InterfaceConfig refused = tcp_client(free_port(SOCK_STREAM));  // nothing listens there
    auto node = build_and_start("drop-c", {tcp_client(port), refused});
    ASSERT_TRUE(node);
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    node.reset();
  }
}

// The thread a node's driver loop runs on, as its event tap sees it, and its name.
struct LoopThread {
  std::mutex mutex;
  std::optional<std::thread::id> id;
  std::string name;
  bool moved = false;  // a later event came from another thread

  void watch(MeshNode& node) {
    node.set_event_tap([this](NodeEvent&) {
      std::lock_guard lock(mutex);
      if (!id) {
        id = std::this_thread::get_id();
        char buffer[16] = {};
        (void)pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
      } else if (*id != std::this_thread::get_id()) {
        moved = true;
      }
      return false;
    });
  }
  std::optional<std::thread::id> get() {
    std::lock_guard lock(mutex);
    return id;
  }
};

// A host radio that never comes up; it notes the thread that tries to open it.
struct UnreachableRadio : LoraNodeChannelFactory {
  std::mutex mutex;
  std::optional<std::thread::id> opened_on;
  std::expected<LoraNodeChannelEnds, StackError> open() override {
    std::lock_guard lock(mutex);
    if (!opened_on) opened_on = std::this_thread::get_id();
    return std::unexpected(StackError::text("radio offline"));
  }
  std::optional<std::thread::id> thread() {
    std::lock_guard lock(mutex);
    return opened_on;
  }
};

// A node's interface tasks, those of its configured entries as well as a connection its server
// accepts and a radio attached while it runs, share the node's one thread with its driver loop:
// a packet moves between socket and loop without a hand-off to another thread. Each node has a
// thread of its own.
TEST(StandardSpawners, EachInterfaceTaskRunsOnItsNodesThread) {
  test::LogCapture<test::InterfaceLogTargets> logs;
  const std::uint16_t port = free_port(SOCK_STREAM);
  const std::uint16_t port_a = free_port(SOCK_DGRAM);
  const std::uint16_t port_b = free_port(SOCK_DGRAM);
  auto server = build_and_start("thread-s", {tcp_server(port), udp(port_a, port_b)});
  auto client = build_and_start("thread-c", {tcp_client(port), udp(port_b, port_a)});
  ASSERT_TRUE(server && client);
  LoopThread server_loop;
  LoopThread client_loop;
  server_loop.watch(*server);
  client_loop.watch(*client);

  auto radio = std::make_shared<UnreachableRadio>();
  auto attached = client->spawn_lora_node_channel_interface(radio_spec(radio));
  ASSERT_TRUE(attached.has_value()) << attached.error().message();

  ASSERT_TRUE(test::announce_arrives(*server, *client, 8000ms, 21));
  ASSERT_TRUE(test::announce_arrives(*client, *server, 8000ms, 22));
  // The announces may come over UDP before the TCP link is up: wait for its lines too.
  for (int i = 0; i < 800 && !(radio->thread() && logs.thread_of("Accepted connection: tcp_server/") &&
                               logs.thread_of("tcp_client_0: connected to"));
       ++i)
    std::this_thread::sleep_for(10ms);

  const auto server_thread = server_loop.get();
  const auto client_thread = client_loop.get();
  ASSERT_TRUE(server_thread && client_thread);
  EXPECT_NE(*server_thread, *client_thread);
  EXPECT_EQ(server_loop.name, "mesh-node");
  EXPECT_EQ(client_loop.name, "mesh-node");
  EXPECT_FALSE(server_loop.moved || client_loop.moved);
  EXPECT_EQ(logs.thread_of("TCP server listening"), std::this_thread::get_id());  // the start itself
  EXPECT_EQ(logs.thread_of("Accepted connection: tcp_server/"), server_thread);
  EXPECT_EQ(logs.thread_of("tcp_client_0: connected to"), client_thread);
  EXPECT_EQ(radio->thread(), client_thread);
}

// A node's TCP client whose address already holds the listener's `max_connections_per_client`
// (set on the server's entry) is turned away at once: the listener says so once, the client says
// why once and its tries come further and further apart, past its reconnect interval, instead of
// a connected/lost pair of lines every interval.
TEST(StandardSpawners, AClientTurnedAwayByTheLimitPerAddressSaysWhyOnceAndBacksOff) {
  test::LogCapture<test::InterfaceLogTargets> logs;
  const std::uint16_t port = free_port(SOCK_STREAM);
  InterfaceConfig listening = tcp_server(port);
  listening.max_connections_per_client = 1;
  auto server = build_and_start("limit-s", {listening});
  ASSERT_TRUE(server);
  // The address's one place, held by a connection that frames.
  const int holder = ::morva::test::connect_from("127.0.0.1", port);
  ASSERT_GE(holder, 0);
  const std::uint8_t frame[] = {0x7E, 0x01, 0x02, 0x7E};
  ASSERT_EQ(::write(holder, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  ASSERT_TRUE(
      ::morva::test::eventually([&] { return logs.has_containing("Accepted connection: tcp_server/"); }));

  auto client = build_and_start("limit-c", {tcp_client(port)});  // reconnect interval 1 s
  ASSERT_TRUE(client);
  // Each try's wait is told; the waits double past the interval: 250, 500, 1000, 2000, 4000 ms,
  // each drawn between half of that and all of it once a refusal sends the client to the slow
  // waits. A loaded machine can see a turned-away try fail at its connect instead, which counts
  // as a further attempt of the same outage: the waits are what is told the same either way.
  const auto waits = [&] {
    std::vector<std::string> told;
    for (const auto& line : logs.lines())
      if (line.text.starts_with("tcp_client_0: reconnecting in ")) told.push_back(line.text);
    return told;
  };
  ASSERT_TRUE(::morva::test::eventually([&] { return waits().size() >= 5; }, 60s)) << waits().size();
  const std::vector<std::string> told = waits();
  for (std::size_t i = 0; i < 5; ++i) {
    constexpr std::string_view LEAD = "tcp_client_0: reconnecting in ";
    ASSERT_TRUE(told[i].starts_with(LEAD)) << i << ": " << told[i];
    const long wait = std::stol(told[i].substr(LEAD.size()));
    const long doubled = 250L << i;
    EXPECT_GE(wait, doubled / 2) << i << ": " << told[i];
    EXPECT_LE(wait, doubled) << i << ": " << told[i];
  }

  const auto count_containing = [&](std::string_view part, std::optional<spdlog::level::level_enum> level) {
    std::size_t n = 0;
    for (const auto& line : logs.lines())
      if (line.text.find(part) != std::string::npos && (!level || line.level == *level)) ++n;
    return n;
  };
  EXPECT_EQ(count_containing("closed the connection at once, before sending anything", spdlog::level::warn),
            1u);
  EXPECT_EQ(count_containing("tcp_client_0: connected to", spdlog::level::info), 1u);
  EXPECT_EQ(count_containing("connection lost", std::nullopt), 0u);
  EXPECT_EQ(
      count_containing("TCP connection refused: its address holds max_connections_per_client", std::nullopt),
      1u);
  EXPECT_EQ(count_containing("max_connections_per_client=1", spdlog::level::warn), 1u);
  ::close(holder);
}

// A radio's host side: fresh pipes per session, kept here so that a pump can fire their hooks.
struct PipedRadio : LoraNodeChannelFactory {
  std::mutex mutex;
  std::shared_ptr<BytePipe> to_task, from_task;  // the last session's
  std::expected<LoraNodeChannelEnds, StackError> open() override {
    std::lock_guard lock(mutex);
    to_task = std::make_shared<BytePipe>(64);
    from_task = std::make_shared<BytePipe>(64);
    return LoraNodeChannelEnds{to_task, from_task};
  }
  std::pair<std::shared_ptr<BytePipe>, std::shared_ptr<BytePipe>> pipes() {
    std::lock_guard lock(mutex);
    return {to_task, from_task};
  }
};

// Host threads fire an attached radio's wake-ups (bytes in, room out, its detach) while the node
// is dropped and its runtime destroyed: a late wake-up must find nothing freed. The sanitizer
// catches one that reaches the destroyed runtime.
TEST(StandardSpawners, HostWakeUpsWhileTheNodeIsDropped) {
  for (int round = 0; round < 12; ++round) {
    auto node = build_and_start("wake-drop", {});
    ASSERT_TRUE(node);
    auto radio = std::make_shared<PipedRadio>();
    auto attached = node->spawn_lora_node_channel_interface(radio_spec(radio));
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    for (int i = 0; i < 200 && !radio->pipes().first; ++i) std::this_thread::sleep_for(1ms);

    std::atomic<bool> stop{false};
    std::thread pump([&] {
      const Bytes noise(8, 0x55);
      std::array<std::uint8_t, 64> sink{};
      while (!stop.load()) {
        auto [to_task, from_task] = radio->pipes();
        if (to_task) (void)to_task->try_write(noise);
        if (from_task) (void)from_task->try_read(sink);
      }
    });
    // Every other round the detach races the drop; in the others it comes after it.
    LoraDetachHandle detach = std::move(attached->detach);
    std::thread release;
    if (round % 2 == 0) {
      release = std::thread([&, held = std::move(detach)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        auto released = std::move(held);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    node.reset();
    if (release.joinable()) {
      release.join();
    } else {
      auto released = std::move(detach);
    }
    stop.store(true);
    pump.join();
  }
}

struct BadEntryCase {
  const char* name;
  std::function<InterfaceConfig(std::uint16_t taken)> config;  // `taken`: a port another socket holds
  std::string message_prefix;
};

// A listener on a free port whose entry allows `per_client` connections per client address.
InterfaceConfig tcp_server_per_client(std::uint64_t per_client) {
  InterfaceConfig config = tcp_server(free_port(SOCK_STREAM));
  config.max_connections_per_client = per_client;
  return config;
}

const std::vector<BadEntryCase>& bad_entry_cases() {
  static const std::vector<BadEntryCase> cases = {
      {"listen address",
       [](std::uint16_t) {
         InterfaceConfig bad_listen = tcp_server(1);
         bad_listen.listen_ip = "not-an-address";
         return bad_listen;
       },
       "configuration error: invalid listen address: not-an-address:1"},
      {"zero buffer",
       [](std::uint16_t) {
         InterfaceConfig zero_buffer = tcp_client(1);
         zero_buffer.buffer_size = 0;
         return zero_buffer;
       },
       "configuration error: TCPClientInterface buffer_size must be at least 1"},
      {"resolver",
       [](std::uint16_t) {
         InterfaceConfig unresolvable = tcp_client(1);
         unresolvable.target_host = "no-such-host.invalid";
         return unresolvable;
       },
       "configuration error: cannot resolve no-such-host.invalid:1: "},
      {"forward address",
       [](std::uint16_t) {
         InterfaceConfig bad_forward = udp(free_port(SOCK_DGRAM), 1);
         bad_forward.forward_ip = "300.1.1.1";
         return bad_forward;
       },
       "configuration error: UDPInterface invalid forward address: 300.1.1.1:1"},
      {"port in use", [](std::uint16_t taken) { return tcp_server(taken); },
       "I/O error: Address already in use"},
      {"no connection per client", [](std::uint16_t) { return tcp_server_per_client(0); },
       "configuration error: TCPServerInterface max_connections_per_client must be from 1 to 128, not 0"},
      {"more per client than the listener holds", [](std::uint16_t) { return tcp_server_per_client(129); },
       "configuration error: TCPServerInterface max_connections_per_client must be from 1 to 128, not 129"},
  };
  return cases;
}

class StandardSpawnersBadEntries : public ::testing::TestWithParam<BadEntryCase> {};

TEST_P(StandardSpawnersBadEntries, BadEntriesStopTheStart) {
  const BadEntryCase& c = GetParam();
  const std::uint16_t taken = free_port(SOCK_STREAM);
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(taken);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto node = NodeBuilder().storage_path(test::temp_dir("bad")).add_interface(c.config(taken)).build();
  ASSERT_TRUE(node.has_value());
  auto started = (*node)->start(standard_interface_spawners());
  ::close(holder);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with(c.message_prefix)) << started.error().message();
}

// A start that fails on a later entry leaves nothing of the earlier ones behind, even while the
// node itself lives on: the port its TCP server had bound is free again at once.
TEST(StandardSpawners, AFailedStartReleasesThePortsItBound) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  InterfaceConfig bad_forward = udp(free_port(SOCK_DGRAM), 1);
  bad_forward.forward_ip = "300.1.1.1";
  auto node = NodeBuilder()
                  .storage_path(test::temp_dir("failed-start"))
                  .add_interface(tcp_server(port))
                  .add_interface(bad_forward)
                  .build();
  ASSERT_TRUE(node.has_value());
  ASSERT_FALSE((*node)->start(standard_interface_spawners()).has_value());

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rows, StandardSpawnersBadEntries, ::testing::ValuesIn(bad_entry_cases()),
                         morva::test::row_names(bad_entry_cases(), &BadEntryCase::name));

}  // namespace
}  // namespace morva::mesh
