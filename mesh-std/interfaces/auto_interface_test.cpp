// AutoInterface: group addresses, tokens, NIC selection, the duplicate-frame window and the peer
// table without sockets; and two nodes finding each other over a veth pair between two network
// namespaces (skipped where namespaces cannot be made).
#include "mesh-std/interfaces/auto_interface.hpp"

#include "base/test_child.hpp"
#include "base/test_keeper.hpp"
#include "base/test_rows.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

// Reports unparsable text through EXPECT, not ASSERT, because a fatal assertion can't be used in a
// function that returns a value. The caller therefore carries on with whatever is in `out`.
Ipv6Bytes v6(const char* text) {
  Ipv6Bytes out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

using ScopeDigit = std::pair<const char*, char>;

// The instantiation below calls this twice, once for the values and once for their names. Both
// calls get the same static vector, so each name stays with its row. "planet" and the empty string
// are the rows for the fallback to 2.
const std::vector<ScopeDigit>& scope_digits() {
  static const std::vector<ScopeDigit> scopes = {
      {"link", '2'},   {"Admin", '4'},  {"SITE", '5'}, {"organisation", '8'},
      {"global", 'e'}, {"planet", '2'}, {"", '2'}};
  return scopes;
}

class AutoInterfaceScopes : public ::testing::TestWithParam<ScopeDigit> {};

// The digit is the last one of the address's first group: "organisation" gives 8, so the text must
// start with "ff18".
TEST_P(AutoInterfaceScopes, GroupScopesAndCanonicalText) {
  const auto& [scope, digit] = GetParam();
  EXPECT_EQ(parse_discovery_scope(scope), digit);
  EXPECT_TRUE(
      ipv6_text(derive_multicast_address("mesh", scope).value()).starts_with(std::string("ff1") + digit));
}

// The empty scope needs a name of its own, since GoogleTest doesn't accept an empty parameter
// name.
INSTANTIATE_TEST_SUITE_P(Rows, AutoInterfaceScopes, ::testing::ValuesIn(scope_digits()),
                         morva::test::row_names(scope_digits(), [](const ScopeDigit& row) {
                           return *row.first == '\0' ? "empty" : row.first;
                         }));

using CanonicalText = std::pair<const char*, const char*>;

// One rule for each row: a single zero run shrinks to "::"; of two runs of equal length only the
// first is compressed; a lone zero group stays "0"; capitals become lower case.
const std::vector<CanonicalText>& canonical_texts() {
  static const std::vector<CanonicalText> texts = {
      {"fe80:0:0:0:1a2b:3c4d:5e6f:7081", "fe80::1a2b:3c4d:5e6f:7081"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"FE80::ABCD", "fe80::abcd"},
  };
  return texts;
}

class AutoInterfaceCanonicalText : public ::testing::TestWithParam<CanonicalText> {};

TEST_P(AutoInterfaceCanonicalText, GroupScopesAndCanonicalText) {
  EXPECT_EQ(ipv6_text(v6(GetParam().first)), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Rows, AutoInterfaceCanonicalText, ::testing::ValuesIn(canonical_texts()),
                         morva::test::row_names(canonical_texts(), &CanonicalText::first));

// The address is spelled out in full because nodes meet only if they derive the same one: a change
// in the hash bytes used or in their order would put this node in a group of its own. The peer
// name ends in the address's last two groups, 5e6f and 7081, run together.
TEST(AutoInterfaceAddressing, GroupScopesAndCanonicalText) {
  EXPECT_EQ(ipv6_text(derive_multicast_address("mesh", "link").value()),
            "ff12:0:a7a7:a32b:f577:2dc5:eb2a:2e7b");
  EXPECT_EQ(auto_peer_name("eth0", v6("fe80::1a2b:3c4d:5e6f:7081"), 42671, 42671), "auto/eth0/5e6f7081");
  EXPECT_EQ(auto_peer_name("eth0", v6("fe80::1a2b:3c4d:5e6f:7081"), 4243, 42671), "auto/eth0/5e6f7081:4243");
}

TEST(AutoInterfaceAddressing, NicSelection) {
  // Text that isn't IPv6 is taken as IPv4, which leaves `v6` empty; only the "127." prefix then
  // makes it loopback.
  auto entry = [](std::string name, const char* address) {
    HostAddress out;
    out.name = std::move(name);
    out.text = address;
    Ipv6Bytes bytes{};
    if (::inet_pton(AF_INET6, address, bytes.data()) == 1) {
      out.v6 = bytes;
    } else {
      out.v4_loopback = std::string_view(address).starts_with("127.");
    }
    return out;
  };
  // The order matters. eth0's IPv4 and global addresses come first and must not use up its name,
  // then fe80::4 wins over fe80::5. "br-5e1f" stands beside "br0" to show that the ignored bridge
  // prefix doesn't swallow ordinary bridges.
  const std::vector<HostAddress> host = {
      entry("lo", "127.0.0.1"),        entry("lo", "::1"),           entry("eth0", "192.0.2.4"),
      entry("eth0", "2001:db8::4"),    entry("eth0", "fe80::4"),     entry("eth0", "fe80::5"),
      entry("docker0", "fe80::d"),     entry("veth1234", "fe80::e"), entry("br-5e1f", "fe80::f"),
      entry("br0", "fe80::b"),         entry("wlan0", "fe80::a"),    entry("noindex", "fe80::9"),
      entry("global", "2001:db8::77"),
  };
  // Any non-zero number will do as an index, so the name's length serves; "noindex" gets 0 and
  // must be left out despite its link-local address.
  auto index_of = [](const std::string& name) -> std::uint32_t {
    return name == "noindex" ? 0 : name.size();
  };
  auto names = [&](std::optional<std::string> devices, std::optional<std::string> ignored) {
    AutoInterfaceConfig config;
    config.devices = std::move(devices);
    config.ignored_devices = std::move(ignored);
    std::vector<std::string> out;
    for (const AutoNic& nic : select_nics(host, config, index_of))
      out.push_back(nic.name + "=" + ipv6_text(nic.address));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(std::nullopt, std::nullopt), (V{"eth0=fe80::4", "br0=fe80::b", "wlan0=fe80::a"}));
  // The blank after the comma isn't part of the device name.
  EXPECT_EQ(names("eth0, wlan0", std::nullopt), (V{"eth0=fe80::4", "wlan0=fe80::a"}));
  // docker0 stays out even when listed by name, and an ignored device loses although the devices
  // list has it too.
  EXPECT_EQ(names("eth0,wlan0,docker0", " eth0 "), (V{"wlan0=fe80::a"}));
  // Listing a device doesn't lift the link-local rule.
  EXPECT_EQ(names("global", std::nullopt), V{});
}

TEST(AutoInterfaceDedup, WindowOfDigests) {
  FrameDedup dedup;
  const auto t0 = AutoClock::now();
  const Bytes frame{1, 2, 3};
  EXPECT_FALSE(dedup.check_and_insert(frame, t0));
  // A match doesn't renew the recorded time. If it did, the copy 1 ms later would still be a
  // duplicate instead of being 750 ms old and recorded anew.
  EXPECT_TRUE(dedup.check_and_insert(frame, t0 + 749ms));
  EXPECT_FALSE(dedup.check_and_insert(frame, t0 + 750ms));  // the first copy is too old to match
  // 48 other frames push every copy of `frame` out of the window.
  for (std::uint8_t i = 0; i < 48; ++i) EXPECT_FALSE(dedup.check_and_insert(Bytes{i}, t0 + 751ms));
  // The last copy was recorded at 750 ms and is only 2 ms old here, so it can be missing only
  // because the 48 newer digests took its place, not because of its age.
  EXPECT_FALSE(dedup.check_and_insert(frame, t0 + 752ms));
}

// Members are initialized in the order they are declared, so `table` has to stay below the id,
// counters and channel it is built from.
struct PeerTableFixture : ::testing::Test {
  const AutoNic nic{"eth0", v6("fe80::1"), 7};
  const Ipv6Bytes peer_a = v6("fe80::1a2b:3c4d:5e6f:7081");
  const Ipv6Bytes peer_b = v6("fe80::2");
  std::shared_ptr<std::atomic<std::uint64_t>> ids = std::make_shared<std::atomic<std::uint64_t>>(10);
  std::shared_ptr<std::atomic<std::uint64_t>> count = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Room for one slot only: a test has to take each new peer's slot before the next peer can
  // register, and a single extra slot is enough to make the channel full.
  std::pair<Sender<InterfaceSlot>, Receiver<InterfaceSlot>> registration = make_channel<InterfaceSlot>(1);
  // Holds the receiving ends in place of real send tasks, so a test can look at a peer's outgoing
  // channel and the scope id it was started with.
  std::vector<std::pair<Receiver<OutboundFrame>, std::uint32_t>> send_tasks;
  AutoPeerTable::SendTaskStarter starter =
      [this](Receiver<OutboundFrame> tx, std::shared_ptr<InterfaceTraffic>, const AutoPeerKey&,
             std::uint32_t scope) { send_tasks.emplace_back(std::move(tx), scope); };
  // Must differ from the default instance id in `packet`, or the table would take every test
  // packet for its own echo.
  std::array<std::uint8_t, 8> own_id{9, 9, 9, 9, 9, 9, 9, 9};
  AutoPeerTable table{AutoPeerTable::Settings{
      AutoInterfaceConfig{}, own_id, ids, registration.first,
      IfacConfig::create(std::nullopt, ByteView(reinterpret_cast<const std::uint8_t*>("pw"), 2), 16).value(),
      count}};

  // Builds 32 token bytes, 8 instance bytes and the port with its high byte first (42671 is a6
  // af), 42 bytes in all, then cuts or zero-fills to `length`. Length 32 leaves the token alone;
  // 31 leaves it one byte short.
  Bytes packet(const Ipv6Bytes& from, std::size_t length, std::uint16_t port = 42671,
               std::string_view group = "mesh",
               std::array<std::uint8_t, 8> instance = {1, 2, 3, 4, 5, 6, 7, 8}) {
    const auto token = discovery_token(group, ipv6_text(from));
    Bytes out(token.begin(), token.end());
    out.insert(out.end(), instance.begin(), instance.end());
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    out.resize(length);
    return out;
  }
  // Takes the waiting slot without blocking, which also frees the channel's only place; gives none
  // when nothing was registered.
  std::optional<InterfaceSlot> registered() {
    Received<InterfaceSlot> slot = registration.second.try_recv();
    return std::move(slot.value);
  }
};

TEST_F(PeerTableFixture, DiscoveryPacketsMakeRefreshOrAreRefused) {
  const auto now = AutoClock::now();
  using D = AutoPeerTable::Discovery;
  EXPECT_EQ(table.on_discovery(packet(peer_a, 31), peer_a, nic, now, starter), D::Malformed);
  EXPECT_EQ(table.on_discovery(packet(peer_a, 42, 42671, "other"), peer_a, nic, now, starter),
            D::InvalidToken);
  // A token made for another address: a relayed packet.
  EXPECT_EQ(table.on_discovery(packet(peer_b, 42), peer_a, nic, now, starter), D::InvalidToken);
  EXPECT_EQ(table.on_discovery(packet(peer_a, 42, 42671, "mesh", own_id), peer_a, nic, now, starter),
            D::OwnEcho);
  EXPECT_EQ(table.size(), 0u);

  // A bare token is enough to make a peer. Without a port in the packet the configured one
  // applies, which is why the name below has no port suffix.
  EXPECT_EQ(table.on_discovery(packet(peer_a, 32), peer_a, nic, now, starter), D::Created);
  auto first = registered();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "auto/eth0/5e6f7081");
  EXPECT_EQ(first->id, 10u);
  EXPECT_EQ(first->mtu, std::optional<std::uint32_t>(AUTO_PEER_HW_MTU));
  EXPECT_TRUE(first->ifac.has_value());
  // The send task's scope id is the index of the NIC the packet came in on.
  EXPECT_EQ(send_tasks.back().second, 7u);
  // This packet names port 42671 explicitly and still finds the peer made from the bare token, as
  // both lead to the same key.
  EXPECT_EQ(table.on_discovery(packet(peer_a, 42), peer_a, nic, now, starter), D::Refreshed);

  // The port is part of the key, so the same address with another port is a second peer.
  EXPECT_EQ(table.on_discovery(packet(peer_a, 42, 4243), peer_a, nic, now, starter), D::Created);
  auto second = registered();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "auto/eth0/5e6f7081:4243");
  EXPECT_EQ(count->load(), 2u);

  // The driver's channel is full: the peer is dropped again and the next packet retries.
  ASSERT_EQ(registration.first.try_send(InterfaceSlot{}), SendResult::Sent);
  EXPECT_EQ(table.on_discovery(packet(peer_b, 42), peer_b, nic, now, starter), D::Refused);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(count->load(), 2u);
  EXPECT_EQ(send_tasks.back().first.try_recv().closed, true);  // its send task ends at once
  (void)registered();
  EXPECT_EQ(table.on_discovery(packet(peer_b, 42), peer_b, nic, now, starter), D::Created);
}

TEST_F(PeerTableFixture, DataHandOffAndExpiry) {
  const auto t0 = AutoClock::now();
  using Data = AutoPeerTable::Data;
  EXPECT_EQ(table.on_data(Bytes{1}, peer_a, 42671, t0), Data::UnknownPeer);
  ASSERT_EQ(table.on_discovery(packet(peer_a, 42), peer_a, nic, t0, starter),
            AutoPeerTable::Discovery::Created);
  InterfaceSlot slot = std::move(*registered());
  // Another source port of a known address reaches that address's peer.
  EXPECT_EQ(table.on_data(Bytes{5, 6}, peer_a, 50000, t0), Data::Delivered);
  EXPECT_EQ(slot.inbound.try_recv().value, (Bytes{5, 6}));
  // The receive above emptied the channel, so exactly AUTO_PEER_CAPACITY frames fit and the next
  // one is dropped without waiting.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(table.on_data(Bytes{1}, peer_a, 42671, t0), Data::Delivered);
  EXPECT_EQ(table.on_data(Bytes{1, 2, 3}, peer_a, 42671, t0), Data::Dropped);
  // The dropped frame's 3 bytes count as received too; the frame that came before the peer existed
  // doesn't.
  EXPECT_EQ(slot.traffic->rx_bytes.load(), 2u + 64u + 3u);

  const auto last_heard = t0;
  // A new peer counts as reverse-peered at its creation. The limit is strict, so 5200 ms isn't due
  // yet; the call at 5201 ms marks the peer, and 1 ms later it is no longer due.
  EXPECT_EQ(table.due_for_reverse_peering(last_heard + 5200ms).size(), 0u);
  EXPECT_EQ(table.due_for_reverse_peering(last_heard + 5201ms).size(), 1u);
  EXPECT_EQ(table.due_for_reverse_peering(last_heard + 5202ms).size(), 0u);
  // Exactly 22 s of silence still keeps the peer.
  EXPECT_EQ(table.expire(last_heard + 22s), 0u);
  EXPECT_EQ(table.expire(last_heard + 22s + 1ms), 1u);
  EXPECT_EQ(count->load(), 0u);
  // The retired peer's channel closes once the driver has taken what was queued.
  while (slot.inbound.try_recv().value) {
  }
  EXPECT_TRUE(slot.inbound.try_recv().closed);
}

// Two nodes in two network namespaces joined by a veth pair: each process runs one node.
constexpr const char* ROLE_ENV = "MORVA_AUTO_INTERFACE_ROLE";

// Both roles build their entry here so that the group id agrees; with different ids each node
// would reject the other's token.
InterfaceConfig auto_entry(const char* device) {
  InterfaceConfig config;
  config.type = "AutoInterface";
  config.devices = device;
  config.group_id = "morva-test";
  return config;
}

// The role comes from the environment. Both sides derive the service from the number 11, so the
// seeker knows which hash to expect without being told.
MORVA_CHILD_TEST(AutoInterfaceNamespaces, Role, ROLE_ENV) {
  const char* role = std::getenv(ROLE_ENV);
  const bool seeker = std::string_view(role) == "seek";
  auto node = test::build_and_start(std::string("auto-") + role, {auto_entry(seeker ? "mva0" : "mvb0")});
  ASSERT_TRUE(node);
  if (!seeker) {
    const test::Service service = test::serve(*node, 11);
    // Announces repeat because one sent before the nodes are peers reaches nobody. 60 rounds of
    // 500 ms make 30 s, longer than the seeker's 25 s of listening.
    for (int i = 0; i < 60; ++i) {
      (void)node->announce(service.hash);
      std::this_thread::sleep_for(500ms);
    }
    return;
  }
  const test::Service expected = test::service_of(11);
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  bool heard = false;
  // Waits in slices of a second so that the deadline is checked again even when nothing arrives;
  // announces for other destinations are passed over.
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    auto announce = test::wait_for<node_event::AnnounceReceived>(*node, 1000ms);
    heard = announce && announce->announce.destination_hash == expected.hash;
  }
  ASSERT_TRUE(heard);
  auto link = node->open_link(expected.hash, expected.keys);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(test::wait_for<node_event::LinkEstablished>(*node, 10000ms));
}

TEST(AutoInterfaceNamespaces, TwoNodesFindEachOtherOverAVethPair) {
  if (std::getenv(ROLE_ENV) != nullptr) GTEST_SKIP() << "nested run";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0 || std::system("ip -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces cannot be made here (needs unshare, ip and CAP_NET_ADMIN)";
  }
  // The process id keeps runs at the same time apart. The veth names can be fixed, since each end
  // is created inside its own namespace.
  const std::string a = "morva-auto-a-" + std::to_string(::getpid());
  const std::string b = "morva-auto-b-" + std::to_string(::getpid());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The steps are chained with && so the first failure stops the setup. Address generation is
  // turned off before the links come up, as that is when the kernel would add its own address;
  // nodad makes the fixed addresses usable at once.
  const std::string setup = fmt::format(
      "ip netns add {a} && ip netns add {b} && "
      "ip link add mva0 netns {a} type veth peer name mvb0 netns {b} && "
      "ip -n {a} link set lo up && ip -n {b} link set lo up && "
      // Only the fixed addresses: a second, kernel-made address could become the source of
      // discovery packets whose tokens name the first.
      "ip -n {a} link set mva0 addrgenmode none && ip -n {b} link set mvb0 addrgenmode none && "
      "ip -n {a} link set mva0 up && ip -n {b} link set mvb0 up && "
      "ip -n {a} addr add fe80::a/64 dev mva0 nodad && ip -n {b} addr add fe80::b/64 dev mvb0 nodad",
      fmt::arg("a", a), fmt::arg("b", b));
  // Separated by a semicolon so the second namespace is deleted even if the first never came to
  // be. The veth pair goes with them.
  const std::string cleanup = fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", a, b);
  // Deleted by the keeper should this binary end before the cleanup (its watchdog's abort).
  morva::test::TestKeeper keeper;
  for (const std::string& name : {a, b}) keeper.keep("netns", name);
  if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
    (void)std::system(cleanup.c_str());
    GTEST_SKIP() << "network namespaces cannot be configured here";
  }
  const std::string filter = " --gtest_filter=AutoInterfaceNamespaces.Role >/dev/null 2>&1";
  // The serving node is killed, so its exit handlers never remove its storage: both roles keep
  // theirs under a directory of this process's.
  const morva::test::TempDir homes("morva-auto");
  // The server runs in the background, and the seeker's status is saved at once because kill and
  // wait would overwrite `$?`. The whole text is later wrapped in single quotes, so it must not
  // contain any.
  const std::string run = fmt::format(
      "ip netns exec {b} env TMPDIR={tmp} {env}=serve {self}{filter} & server=$!; "
      "ip netns exec {a} env TMPDIR={tmp} {env}=seek {self}{filter}; status=$?; kill $server 2>/dev/null; "
      "wait $server; exit $status",
      fmt::arg("a", a), fmt::arg("b", b), fmt::arg("env", ROLE_ENV), fmt::arg("self", self),
      fmt::arg("filter", filter), fmt::arg("tmp", homes.path().string()));
  const int status = std::system(("sh -c '" + run + "'").c_str());
  (void)std::system(cleanup.c_str());
  // Released only after the cleanup, and before the assertions, which could leave the test early.
  for (const std::string& name : {a, b}) keeper.let_go("netns", name);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the seeking node did not hear the other node or link to it";
}

}  // namespace
}  // namespace morva::mesh
