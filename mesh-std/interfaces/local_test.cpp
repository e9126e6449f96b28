// The local shared-instance socket: a node joining a shared instance, socket-name limits, a
// second server on a taken name, a server's sub-interfaces with their names, framing,
// counters and end, and a stopped server.
#include "mesh-std/interfaces/local.hpp"

#include "base/test_rows.hpp"
#include "mesh-std/interfaces/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

// Abstract names are visible to other processes, so the process id keeps concurrent test runs
// apart and the tag keeps the tests of one run apart.
std::string unique_instance(const std::string& tag) {
  return "morva-test-" + tag + "-" + std::to_string(::getpid());
}

// A bare client without the interface code, so tests can see the exact bytes on the socket.
// Returns -1 when the connect fails; otherwise the caller closes the descriptor.
int connect_raw(const std::string& socket_name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends to `out` until it holds at least `want` bytes, the stream ends or 3 s pass, and returns
// its total size. One read takes up to 512 bytes, so the result can exceed `want`.
std::size_t read_some(int fd, Bytes& out, std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit on each poll lets the loop check its deadline while the peer is silent.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out.size();
}

// The whole path through two nodes: one serves the instance, the other joins it by name, and an
// announce and a link must work between them.
TEST(LocalInterface, AProgramJoinsTheSharedInstance) {
  const std::string instance = unique_instance("join");
  auto shared = test::build_and_start(
      "local-server", {}, [&](NodeBuilder& b) { b.shared_instance(true).instance_name(instance); });
  ASSERT_TRUE(shared);
  auto program = test::build_and_start("local-client", {},
                                       [&](NodeBuilder& b) { b.connect_to_shared_instance(instance); });
  ASSERT_TRUE(program);
  test::expect_announce_and_link(*shared, *program);
}

TEST(LocalInterface, SocketNamesAndStartFailures) {
  auto id_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [registrations, registered] = make_channel<InterfaceSlot>(4);
  std::string longest = unique_instance("longest");
  // 102 bytes plus the 5 of "mesh/" reach the limit of 107 exactly. Padding at the end keeps the
  // unique part in front.
  longest.resize(102, 'x');
  EXPECT_EQ(local_socket_name(longest).value(), "mesh/" + longest);
  // One byte more makes 108, the first length that is refused.
  const std::string too_long(103, 'x');
  for (const std::string& name : {too_long, std::string(104, 'x')}) {
    EXPECT_EQ(local_socket_name(name).error().message(),
              "I/O error: abstract socket name must be shorter than SUN_LEN");
    // Both spawn functions check the name before they open a socket, so they report the same error
    // as local_socket_name.
    EXPECT_EQ(spawn_local_server(name, id_counter, registrations, 8).error().message(),
              "I/O error: abstract socket name must be shorter than SUN_LEN");
    EXPECT_EQ(spawn_local_client_interface(0, name, 8).error().message(),
              "I/O error: abstract socket name must be shorter than SUN_LEN");
  }
  const std::string instance = unique_instance("names");
  EXPECT_EQ(spawn_local_client_interface(0, instance, 8).error().message(),
            "I/O error: Connection refused (os error 111)");
  // The returned stop function is discarded here, yet the server keeps running because its accept
  // loop owns it. That is why the next bind finds the address in use.
  ASSERT_TRUE(spawn_local_server(longest, id_counter, registrations, 8));
  EXPECT_EQ(spawn_local_server(longest, id_counter, registrations, 8).error().message(),
            "I/O error: Address already in use (os error 98)");
}

TEST(LocalInterface, ServerConnectionsAreNumberedFramedAndEnd) {
  const std::string instance = unique_instance("serve");
  // Starting at 5 separates the two counters: the three clients get ids 5, 6 and 7 but names
  // ending in 0, 1 and 2.
  auto id_counter = std::make_shared<std::atomic<std::uint64_t>>(5);
  auto [registrations, registered] = make_channel<InterfaceSlot>(4);
  ASSERT_TRUE(spawn_local_server(instance, id_counter, registrations, 8));
  const std::string socket_name = "mesh/" + instance;

  std::vector<int> clients;
  std::vector<InterfaceSlot> slots;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_raw(socket_name));
    ASSERT_GE(clients.back(), 0);
    // Waiting for each slot before the next connect ties slots[i] to clients[i], which the checks
    // below depend on.
    Received<InterfaceSlot> slot = registered.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(slot.value);
    EXPECT_EQ(slot.value->name, fmt::format("Local[{}]/{}", socket_name, i));
    EXPECT_EQ(slot.value->id, 5u + i);
    EXPECT_TRUE(slot.value->local_client);
    EXPECT_EQ(slot.value->mtu, std::optional<std::uint32_t>(LOCAL_HW_MTU));
    slots.push_back(std::move(*slot.value));
  }

  // Two frames in one write arrive in order; an empty frame delivers nothing.
  const Bytes stream{0x7E, 0x01, 0x02, 0x7E, 0x7E, 0x7E, 0x7E, 0x03, 0x7E};
  // 7E 01 02 7E is the first frame, the run of further 7E flags encloses only empty frames, and 03
  // 7E completes the second.
  ASSERT_EQ(::write(clients[0], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  for (const Bytes& expected : {Bytes{0x01, 0x02}, Bytes{0x03}}) {
    Received<Bytes> frame = slots[0].inbound.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(frame.value);
    EXPECT_EQ(*frame.value, expected);
  }
  // The counter covers raw stream bytes, flags and empty frames included: 9 here, although only 3
  // payload bytes were delivered.
  EXPECT_EQ(slots[0].traffic->rx_bytes.load(), stream.size());

  // 0x41 needs no HDLC escape, so 100 payload bytes and two flags make 102 on the wire.
  ASSERT_EQ(slots[1].try_send(Bytes(100, 0x41), false, 0), SendOutcome::Sent);
  Bytes written;
  EXPECT_EQ(read_some(clients[1], written, 102), 102u);
  EXPECT_EQ(written.front(), 0x7E);
  EXPECT_EQ(written.back(), 0x7E);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // The client can read the bytes before the sending task has updated its counter, so the value is
  // polled for up to 3 s.
  while (slots[1].traffic->tx_bytes.load() != 102 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(slots[1].traffic->tx_bytes.load(), 102u);

  // A client that goes away ends its interface: the inbound channel closes, offers fail.
  ::close(clients[2]);
  Received<Bytes> end = slots[2].inbound.recv_until(std::chrono::steady_clock::now() + 3s);
  EXPECT_FALSE(end.value);
  // `closed` tells an ended channel from a wait that merely timed out, which would also leave
  // `value` empty.
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(slots[2].try_send(Bytes{1}, false, 0), SendOutcome::Closed);
  ::close(clients[0]);
  ::close(clients[1]);
}

// A stopped server frees its name at once and ends every connection it accepted.
TEST(LocalInterface, AStoppedServerFreesTheNameAndEndsItsConnections) {
  const std::string instance = unique_instance("stop");
  const std::string socket_name = "mesh/" + instance;
  auto id_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Both servers of this test register on this one channel; each spawn call gets a copy of the
  // sender, so the first server's end does not close it.
  auto [registrations, registered] = make_channel<InterfaceSlot>(4);
  auto stop = spawn_local_server(instance, id_counter, registrations, 8);
  ASSERT_TRUE(stop);
  std::vector<int> clients;
  std::vector<InterfaceSlot> slots;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(connect_raw(socket_name));
    ASSERT_GE(clients.back(), 0);
    Received<InterfaceSlot> slot = registered.recv_until(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(slot.value);
    slots.push_back(std::move(*slot.value));
  }

  (*stop)();
  (*stop)();
  // The stop waits for the runtime to close the listener before it returns, so a connect right
  // afterwards must already fail. The second stop call has to be harmless.
  EXPECT_LT(connect_raw(socket_name), 0);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Received<Bytes> end = slots[i].inbound.recv_until(std::chrono::steady_clock::now() + 3s);
    EXPECT_TRUE(end.closed) << i;
    Bytes rest;
    EXPECT_EQ(read_some(clients[i], rest, 1), 0u) << i;  // the program sees the end of the stream
    ::close(clients[i]);
  }

  // Binding the same name again without any delay shows that the first server has released it; the
  // client that follows shows that the new server really accepts.
  auto next = spawn_local_server(instance, id_counter, registrations, 8);
  ASSERT_TRUE(next) << next.error().message();
  const int client = connect_raw(socket_name);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(registered.recv_until(std::chrono::steady_clock::now() + 3s).value);
  ::close(client);
  (*next)();
}

// One row for local_peer_admitted: the uid of the server, the uid of the connecting process and
// the expected answer.
struct PeerUserCase {
  const char* name;
  unsigned own, peer;
  bool admitted;
};

// A function-local static is built on first use, so the rows exist when the suite below is
// instantiated during static initialization.
const std::vector<PeerUserCase>& peer_user_cases() {
  static const std::vector<PeerUserCase> cases = {{"the same user", 1000, 1000, true},
                                                  {"root", 1000, 0, true},
                                                  {"another user", 1000, 1001, false},
                                                  {"a user when root serves", 0, 1000, false}};
  return cases;
}

class LocalInterfacePeers : public ::testing::TestWithParam<PeerUserCase> {};

TEST_P(LocalInterfacePeers, OnlyTheServingUserIsAdmitted) {
  // Tests the rule on plain numbers, since real peers with other uids would need extra privileges
  // to create.
  EXPECT_EQ(local_peer_admitted(GetParam().own, GetParam().peer), GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalInterfacePeers, ::testing::ValuesIn(peer_user_cases()),
                         morva::test::row_names(peer_user_cases(), &PeerUserCase::name));

}  // namespace
}  // namespace morva::mesh
