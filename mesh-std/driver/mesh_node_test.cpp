// Running nodes end to end: MeshNodes built by the builder, started on their own runtimes and
// joined by in-memory interfaces or TCP; links, requests, resources both ways, a relay, floods
// over many connections, interface loss, the shared-instance RPC socket with its challenge, and
// a node that stops sharing.
#include "mesh-std/driver/mesh_node.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_child.hpp"
#include "base/test_temp_dir.hpp"
#include "base/test_wait.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/msgpack.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"
#include "mesh-std/interfaces/tcp.hpp"
#include "mesh-std/interfaces/test_support.hpp"
#include "mesh-std/rpc/request.hpp"
#include "mesh-std/rpc/server.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

std::filesystem::path temp_dir(const std::string& name) {
  return morva::test::temp_dir_until_exit("morva-mesh-" + name);
}

std::unique_ptr<MeshNode> build_node(const std::string& name, bool transport = false,
                                     std::optional<std::string> share = std::nullopt) {
  NodeBuilder builder;
  builder.storage_path(temp_dir(name)).enable_transport(transport);
  if (share) builder.shared_instance(true).instance_name(*share);
  auto node = builder.build();
  EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().message());
  auto started = (*node)->start();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
  return std::move(*node);
}

// Waits for the first event of type E matching `pred`; other events are kept in `seen`.
template <typename E>
std::optional<E> wait_for(MeshNode& node, std::function<bool(const E&)> pred = {},
                          std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = node.events()->recv(50ms);
    if (!event) continue;
    if (const E* typed = std::get_if<E>(&*event); typed != nullptr && (!pred || pred(*typed))) return *typed;
  }
  return std::nullopt;
}

void join(MeshNode& a, MeshNode& b) {
  auto ia = a.next_interface_id();
  auto ib = b.next_interface_id();
  ASSERT_TRUE(ia && ib);
  auto [sa, sb] = make_memory_interface_pair(*ia, "mem_a", *ib, "mem_b");
  ASSERT_TRUE(a.attach_interface(std::move(sa)));
  ASSERT_TRUE(b.attach_interface(std::move(sb)));
}

struct Service {
  DestinationHash hash;
  std::array<std::uint8_t, 64> keys{};
};

Service serve(MeshNode& node, std::uint64_t seed) {
  DeterministicRandomSource random(seed);
  const std::vector<std::string> aspects{"svc"};
  auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                         DestinationType::Single, "test", aspects);
  Service service{destination->destination_hash, destination->identity->public_key_bytes()};
  node.register_destination(std::move(*destination));
  return service;
}

// B serves a destination, announced until A has heard it (an announce ahead of the joined
// interfaces is lost, not late).
void serve_announced(MeshNode& a, MeshNode& b, std::uint64_t seed, Service& service) {
  service = serve(b, seed);
  for (int tries = 0; tries < 100; ++tries) {
    ASSERT_TRUE(b.announce(service.hash));
    if (wait_for<node_event::AnnounceReceived>(
            a, [&](const auto& e) { return e.announce.destination_hash == service.hash; }, 500ms))
      return;
  }
  FAIL() << "A never heard B's announce";
}

// B serves a destination that takes every resource of an identified link, announced and heard
// by A.
void serve_identified_resources(MeshNode& a, MeshNode& b, std::uint64_t seed, Service& service) {
  b.with_node([](Node& n) {
    n.set_identified_link_strategy(
        [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
  });
  serve_announced(a, b, seed, service);
}

// A's established send of `payload` over `link` as `identity`, and B's receipt of it whole.
void send_and_receive(MeshNode& a, MeshNode& b, const LinkId& link, const MeshIdentity& identity,
                      const Bytes& payload) {
  auto send = EstablishedSend::make(identity, payload, true);
  ASSERT_TRUE(send.has_value());
  ASSERT_TRUE(a.send_when_established(link, std::move(*send)));
  auto received =
      wait_for<node_event::ResourceCompleted>(b, [](const auto& e) { return !e.is_sender; }, 20000ms);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, payload);
}

TEST(MeshNodeDriver, TwoNodesLinkRequestAndResourcesBothWays) {
  auto a = build_node("two-a");
  auto b = build_node("two-b");
  join(*a, *b);
  const Service service = serve(*b, 21);
  b->register_request_handler(RequestHandler{"/echo", RequestPolicy::AllowAll, {}, service.hash});
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b->announce(service.hash));
  ASSERT_TRUE(wait_for<node_event::AnnounceReceived>(*a));

  auto link = a->open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*a));
  // B names the link by the request it proved: a second request, sent beside the first as B
  // announced again, may be the one.
  auto established = wait_for<node_event::LinkEstablished>(*b);
  ASSERT_TRUE(established);
  const LinkId at_b = established->link_id;
  EXPECT_TRUE(a->has_link(*link));
  EXPECT_EQ(a->link_mdu(*link), std::optional<std::size_t>(431));

  Bytes payload;
  msgpack::write_str(payload, "hello");
  auto request_id = a->send_request(*link, "/echo", payload);
  ASSERT_TRUE(request_id.has_value());
  auto request = wait_for<node_event::RequestReceived>(*b);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data, payload);
  ASSERT_TRUE(b->send_response(at_b, request->request_id, request->data));
  auto response = wait_for<node_event::ResponseReceived>(*a);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, *request_id);
  EXPECT_EQ(response->response_data, payload);

  ASSERT_TRUE(a->set_resource_strategy(*link, ResourceStrategy::AcceptAll));
  ASSERT_TRUE(b->set_resource_strategy(at_b, ResourceStrategy::AcceptAll));
  DeterministicRandomSource noise(4);
  const Bytes forward = noise.bytes(100000);
  ASSERT_TRUE(a->send_resource(*link, forward));
  auto received =
      wait_for<node_event::ResourceCompleted>(*b, [](const auto& e) { return !e.is_sender; }, 20000ms);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, forward);
  const Bytes backward = noise.bytes(5000);
  ASSERT_TRUE(b->send_resource(at_b, backward));
  auto returned =
      wait_for<node_event::ResourceCompleted>(*a, [](const auto& e) { return !e.is_sender; }, 20000ms);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->data, backward);

  EXPECT_EQ(a->set_resource_strategy(LinkId{}, ResourceStrategy::AcceptAll).error().message(),
            "resource error: invalid resource request");

  // Closing and opening again gives a fresh link.
  ASSERT_TRUE(a->close_link(*link));
  auto closed = wait_for<node_event::LinkClosed>(*b, [&](const auto& e) { return e.link_id == at_b; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, LinkCloseReason::PeerClosed);
  auto again = a->open_link(service.hash, service.keys);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *link);
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*a));

  // The peer going away ends the interface: the link over it ends with its connection at once
  // (not at its stale time), its paths are lost, then the interface goes down.
  b.reset();
  auto ended = wait_for<node_event::LinkClosed>(*a, [&](const auto& e) { return e.link_id == *again; });
  ASSERT_TRUE(ended) << "the link over the gone connection was left to go stale";
  EXPECT_EQ(ended->reason, LinkCloseReason::ConnectionLost);
  ASSERT_TRUE(wait_for<node_event::InterfaceDown>(*a));
  EXPECT_FALSE(a->path_to(service.hash).has_value());
}

// Keys drawn ahead serve one link each, and an open with none left draws its own.
TEST(MeshNodeDriver, KeysPreparedAheadServeOneLinkEach) {
  auto a = build_node("ahead-a");
  auto b = build_node("ahead-b");
  join(*a, *b);
  Service service;
  ASSERT_NO_FATAL_FAILURE(serve_announced(*a, *b, 23, service));

  a->prepare_link_keys();
  a->prepare_link_keys();
  std::set<Key32> x25519_keys;
  std::set<Key32> ed25519_keys;
  for (int i = 0; i < 3; ++i) {
    auto link = a->open_link(service.hash, service.keys);
    ASSERT_TRUE(link.has_value());
    ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*a, [&](const auto& e) { return e.link_id == *link; }));
    a->with_node([&](Node& n) {
      const Link& opened = n.links().at(*link).link;
      x25519_keys.insert(opened.own_x25519_public);
      ed25519_keys.insert(opened.own_signing_key->public_key());
    });
    ASSERT_TRUE(a->close_link(*link));
  }
  EXPECT_EQ(x25519_keys.size(), 3u);
  EXPECT_EQ(ed25519_keys.size(), 3u);
}

// A link's first send queued at once leaves on the proof; the host's tap takes the sender's
// completion on the driver thread, so it reaches no event channel, and every other event does.
TEST(MeshNodeDriver, AnEstablishedSendAndATapThatTakesTheSendersCompletion) {
  std::mutex tapped_mutex;
  std::vector<Hash32> tapped;  // declared before the nodes: the tap outlives neither
  auto a = build_node("tap-a");
  auto b = build_node("tap-b");
  join(*a, *b);
  Service service;
  ASSERT_NO_FATAL_FAILURE(serve_identified_resources(*a, *b, 22, service));
  a->set_event_tap([&](NodeEvent& event) {
    const auto* done = std::get_if<node_event::ResourceCompleted>(&event);
    if (done == nullptr || !done->is_sender) return false;
    std::scoped_lock lock(tapped_mutex);
    tapped.push_back(done->resource_hash);
    return true;
  });

  auto link = a->open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  DeterministicRandomSource random(6);
  const MeshIdentity me = MeshIdentity::generate(random);
  ASSERT_NO_FATAL_FAILURE(send_and_receive(*a, *b, *link, me, random.bytes(3000)));
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*a)) << "what the tap leaves reaches the channel";
  const auto deadline = std::chrono::steady_clock::now() + 5000ms;
  for (bool seen = false; !seen && std::chrono::steady_clock::now() < deadline;) {
    {
      std::scoped_lock lock(tapped_mutex);
      seen = !tapped.empty();
    }
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  auto started = a->take_established_send(*link);
  ASSERT_TRUE(started && started->resource);
  {
    std::scoped_lock lock(tapped_mutex);
    ASSERT_EQ(tapped.size(), 1u);
    EXPECT_EQ(tapped[0], *started->resource);
  }
  EXPECT_FALSE(wait_for<node_event::ResourceCompleted>(*a, {}, 300ms)) << "taken by the tap";
}

// The child of the test below. B's tap closes each link B answers as it is established, as a
// host's bookkeeping does, but only once three other threads have filled B's output channel:
// nothing drains it while the driver's thread is in the tap. A tap's call that does not return
// ends the child with one of the statuses below, which its parent tells apart.
constexpr const char* FULL_CHANNEL_ENV = "MORVA_MESH_FULL_CHANNEL";
constexpr int TAP_HUNG_CHANNEL_FULL = 2;
constexpr int TAP_HUNG = 3;
constexpr int TAP_NEVER_CALLED = 4;

std::string_view tap_child_status(int status) {
  switch (status) {
    case 0:
      return "";
    case TAP_HUNG_CHANNEL_FULL:
      return "the tap's call never returned (the channel was full)";
    case TAP_HUNG:
      return "the tap's call never returned (the channel was not full)";
    case TAP_NEVER_CALLED:
      return "the tap's call was never made";
    default:
      return "the child failed";
  }
}

MORVA_CHILD_TEST(MeshTapChild, CallsIntoAFullOutputChannel, FULL_CHANNEL_ENV) {
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<bool> full{false};
  std::atomic<bool> called{false};
  std::promise<void> fill;
  std::shared_future<void> filling = fill.get_future().share();
  std::promise<std::expected<void, StackError>> closed;
  std::future<std::expected<void, StackError>> close_returned = closed.get_future();
  bool tapped = false;  // the driver's thread only
  std::vector<std::thread> fillers;
  auto a = build_node("full-a");
  auto b = build_node("full-b");
  join(*a, *b);
  Service service;
  ASSERT_NO_FATAL_FAILURE(serve_announced(*a, *b, 23, service));

  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back([&] {
      filling.wait();
      for (std::size_t n = 0; n < MeshNode::OUTPUT_CAPACITY; ++n) {
        if (b->announce(service.hash)) {
          ++queued;
        } else {
          ++refused;
        }
      }
    });
  }
  b->set_event_tap([&](NodeEvent& event) {
    const auto* established = std::get_if<node_event::LinkEstablished>(&event);
    if (established == nullptr || established->is_initiator || tapped) return false;
    tapped = true;
    fill.set_value();
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (queued.load() < MeshNode::OUTPUT_CAPACITY && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(1ms);
    full = queued.load() >= MeshNode::OUTPUT_CAPACITY;
    called = true;
    closed.set_value(b->close_link(established->link_id));
    return false;
  });

  auto link = a->open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  if (close_returned.wait_for(60s) != std::future_status::ready)
    std::_Exit(called ? (full ? TAP_HUNG_CHANNEL_FULL : TAP_HUNG) : TAP_NEVER_CALLED);
  EXPECT_TRUE(full) << "the fillers never filled the channel";
  auto result = close_returned.get();
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  EXPECT_TRUE(wait_for<node_event::LinkEstablished>(
      *b, [](const auto& e) { return !e.is_initiator; }, 20000ms))
      << "the event the tap let through reaches B's channel";
  EXPECT_TRUE(wait_for<node_event::LinkClosed>(*a, {}, 20000ms)) << "the tap's close reaches the peer";
  for (std::thread& filler : fillers) filler.join();
  EXPECT_EQ(queued.load(), 3 * MeshNode::OUTPUT_CAPACITY);
  EXPECT_EQ(refused.load(), 0U);
  b->stop();
  a->stop();
}

// A host call made from the driver's own thread (an event tap's) while other threads keep the
// node's output channel full returns, the node goes on handling what was queued, and it stops;
// run in a child process, which a node waiting on itself would hold for ever.
TEST(MeshNodeDriver, ATapsCallOnTheDriversThreadReturnsWhileOtherThreadsFillTheOutputChannel) {
  const std::filesystem::path log = temp_dir("full-channel") / "child.log";
  ::morva::test::SelfChild child("MeshTapChild.CallsIntoAFullOutputChannel",
                                 {std::string(FULL_CHANNEL_ENV) + "=1"}, log);
  ASSERT_TRUE(child.started());
  const std::optional<int> status = child.wait_exit(180s);
  child.kill();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string tail = text.str();
  if (tail.size() > 6000) tail = tail.substr(tail.size() - 6000);
  ASSERT_TRUE(status.has_value()) << "the child never ended\n" << tail;
  EXPECT_EQ(*status, 0) << tap_child_status(*status) << "\n" << tail;
}

// A link request tells its opener once the driver has put it on the interfaces (on the driver's
// thread, once), and tells it as well when the node drops it unsent; an identify given ahead of
// the send leaves on the proof, the resource given later after it.
TEST(MeshNodeDriver, ALinkRequestTellsItsOpenerAndAnIdentifyGoesAheadOfTheSend) {
  {
    NodeBuilder builder;
    builder.storage_path(temp_dir("told-unstarted"));
    auto idle = builder.build();
    ASSERT_TRUE(idle.has_value());
    const Service nowhere = serve(**idle, 13);
    int told = 0;
    auto refused = (*idle)->open_link(nowhere.hash, nowhere.keys, [&told] { ++told; });
    ASSERT_FALSE(refused.has_value()) << "the node does not run";
    EXPECT_EQ(told, 1) << "dropped unsent: told at once";
  }
  {
    // Steps queued on a link still pending send nothing yet, and are refused once the node stops.
    auto lone = build_node("told-lone");
    const Service nowhere = serve(*lone, 14);
    auto pending = lone->open_link(nowhere.hash, nowhere.keys);
    auto other = lone->open_link(nowhere.hash, nowhere.keys);
    ASSERT_TRUE(pending.has_value() && other.has_value());
    DeterministicRandomSource random(15);
    const MeshIdentity me = MeshIdentity::generate(random);
    EXPECT_TRUE(lone->identify_when_established(*pending, me));
    lone->stop();
    auto send = EstablishedSend::make(me, random.bytes(300), true);
    ASSERT_TRUE(send.has_value());
    auto late = lone->send_when_established(*pending, std::move(*send));
    ASSERT_FALSE(late.has_value()) << "the node does not run";
    EXPECT_EQ(late.error().message(), StackError::not_running().message());
    auto late_identify = lone->identify_when_established(*other, me);
    ASSERT_FALSE(late_identify.has_value()) << "the node does not run";
    EXPECT_EQ(late_identify.error().message(), StackError::not_running().message());
  }
  auto a = build_node("told-a");
  auto b = build_node("told-b");
  join(*a, *b);
  Service service;
  ASSERT_NO_FATAL_FAILURE(serve_identified_resources(*a, *b, 24, service));

  std::promise<std::thread::id> told;
  auto told_on = told.get_future();
  std::atomic<int> times{0};
  auto link = a->open_link(service.hash, service.keys, [&] {
    if (times.fetch_add(1) == 0) told.set_value(std::this_thread::get_id());
  });
  ASSERT_TRUE(link.has_value());
  ASSERT_EQ(told_on.wait_for(5000ms), std::future_status::ready) << "never told";
  EXPECT_NE(told_on.get(), std::this_thread::get_id()) << "told on the driver's thread";
  DeterministicRandomSource random(7);
  const MeshIdentity me = MeshIdentity::generate(random);
  ASSERT_TRUE(a->identify_when_established(*link, me));
  ASSERT_TRUE(wait_for<node_event::LinkIdentified>(*b)) << "identified on the proof, before any send";
  ASSERT_NO_FATAL_FAILURE(send_and_receive(*a, *b, *link, me, random.bytes(2500)));
  auto started = a->take_established_send(*link);
  ASSERT_TRUE(started && started->resource);
  EXPECT_FALSE(started->identify_failed);
  EXPECT_EQ(times.load(), 1) << "told once";
}

// A megabyte's decryption, decompression and hash run on the node's assembling thread, not on
// the loop's, which every link's packets wait for; a small resource is assembled in place. Each
// arrives whole either way.
TEST(MeshNodeDriver, ALargeResourceIsAssembledOffTheLoopsThread) {
  auto a = build_node("apart-a");
  auto b = build_node("apart-b");
  join(*a, *b);
  Service service;
  ASSERT_NO_FATAL_FAILURE(serve_announced(*a, *b, 26, service));
  auto link = a->open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*a));
  auto established = wait_for<node_event::LinkEstablished>(*b);
  ASSERT_TRUE(established);
  ASSERT_TRUE(b->set_resource_strategy(established->link_id, ResourceStrategy::AcceptAll));
  DeterministicRandomSource noise(9);
  struct Row {
    std::size_t bytes;
    std::uint64_t assembled_apart;  // so far
  };
  for (const Row row : {Row{5000, 0}, Row{1 << 20, 1}, Row{3000, 1}}) {
    SCOPED_TRACE(row.bytes);
    const Bytes data = noise.bytes(row.bytes);
    ASSERT_TRUE(a->send_resource(*link, data));
    auto received =
        wait_for<node_event::ResourceCompleted>(*b, [](const auto& e) { return !e.is_sender; }, 20000ms);
    ASSERT_TRUE(received) << "the resource was not completed at b";
    EXPECT_EQ(received->data, data);
    ASSERT_TRUE(wait_for<node_event::ResourceCompleted>(
        *a, [](const auto& e) { return e.is_sender; }, 20000ms))
        << "a was not proved its resource";
    EXPECT_EQ(b->assemblies_started(), row.assembled_apart);
  }
  EXPECT_EQ(a->assemblies_started(), 0u);
}

TEST(MeshNodeDriver, ThreeNodesThroughARelay) {
  auto a = build_node("three-a");
  auto relay = build_node("three-r", true);
  auto b = build_node("three-b");
  join(*a, *relay);
  join(*relay, *b);
  const Service service = serve(*b, 33);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b->announce(service.hash));
  auto path = wait_for<node_event::PathFound>(*a, {}, 8000ms);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->hops, 2);
  auto link = a->open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*a));
  ASSERT_TRUE(a->send_link_data(*link, Bytes{1, 2, 3}));
  auto data = wait_for<node_event::LinkDataReceived>(*b);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(relay->path_table().size(), 1u);
  EXPECT_EQ(relay->drop_paths_via(Hash16{}), 0u);
}

// Connections from `sources` (127.0.0.x, dealt round robin) to a loopback port, each written
// its share of `frames` (HDLC-framed back to back) at once.
std::vector<int> flood(std::uint16_t port, std::size_t connections, std::size_t sources,
                       const std::vector<Bytes>& frames) {
  std::vector<Bytes> streams(connections);
  Bytes framed;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    hdlc_encode(frames[i], framed);
    streams[i % connections].insert(streams[i % connections].end(), framed.begin(), framed.end());
  }
  std::vector<int> fds;
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    fds.push_back(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<std::uint32_t>(i % sources));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, streams[i].data(), streams[i].size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(streams[i].size()));
  }
  return fds;
}

// The frames of a flood: announces of `count` fresh identities, or `count` link requests to
// `target` under fresh keys that claim 255 hops and are never finished.
std::vector<Bytes> flood_frames(bool announces, std::size_t count, const DestinationHash& target) {
  DeterministicRandomSource random(42);
  const std::vector<std::string> aspects{"flood"};
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < count; ++i) {
    MeshIdentity identity = MeshIdentity::generate(random);
    if (announces) {
      auto destination = Destination::create(std::move(identity), DestinationDirection::In,
                                             DestinationType::Single, "flood", aspects);
      frames.push_back(*destination->announce(1000 + i, {}, random)->pack_to_vec());
      continue;
    }
    const auto keys = identity.public_key_bytes();
    Packet request;
    request.packet_type = PacketType::LinkRequest;
    request.destination_type = DestinationType::Single;
    request.destination_hash = target;
    request.hops = 255;
    request.data = PacketData(Bytes(keys.begin(), keys.end()));
    frames.push_back(*request.pack_to_vec());
  }
  return frames;
}

// Whether the server closed the connection `fd`, reading past what it sent before (proofs).
bool closed_by_server(int fd) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// A node serving a destination on a TCP listener, and a peer linked to it over that listener
// from 127.0.0.1: the target of a flood and the legitimate peer beside it. The hosts keep
// reading their events, as a host does.
struct FloodedListener {
  // A delivery's bound: a flood on a sanitizer's build over two loaded cores has held one past
  // 20 s; the wait only ends, what the tests judge is where the flood's reading stood.
  static constexpr std::chrono::milliseconds DELIVERY_WAIT{60000};
  std::uint16_t port = test::free_port(SOCK_STREAM);
  std::unique_ptr<MeshNode> server;
  std::unique_ptr<MeshNode> client;
  Service service;
  LinkId link;
  std::uint8_t seed = 0;

  void start() {
    auto start = [](const std::string& name, auto add) {
      NodeBuilder builder;
      builder.storage_path(temp_dir(name)).enable_transport(false);
      add(builder);
      auto node = builder.build();
      EXPECT_TRUE(node.has_value());
      EXPECT_TRUE((*node)->start(standard_interface_spawners()).has_value());
      return std::move(*node);
    };
    server = start("flood-server", [&](NodeBuilder& b) { b.add_tcp_server("127.0.0.1", port); });
    client = start("flood-client", [&](NodeBuilder& b) { b.add_tcp_client("127.0.0.1", port); });
    service = serve(*server, 41);
    bool heard = false;
    for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
      ASSERT_TRUE(server->announce(service.hash));
      heard = wait_for<node_event::AnnounceReceived>(*client, {}, 500ms).has_value();
    }
    ASSERT_TRUE(heard);
    link = open();
  }
  LinkId open() {
    auto opened = client->open_link(service.hash, service.keys);
    EXPECT_TRUE(opened.has_value());
    const auto same = [&](const node_event::LinkEstablished& e) { return e.link_id == *opened; };
    EXPECT_TRUE(wait_for<node_event::LinkEstablished>(*server, same, 20000ms));
    EXPECT_TRUE(server->set_resource_strategy(*opened, ResourceStrategy::AcceptAll));
    return *opened;
  }
  // Seconds from sending a 1 KiB resource over the link until the server holds it whole and
  // the client its proof.
  double deliver() {
    const Bytes data(1024, ++seed);
    ResourceSendOptions options;
    options.compress = false;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->send_resource(link, data, options));
    auto received = wait_for<node_event::ResourceCompleted>(
        *server, [](const auto& e) { return !e.is_sender; }, DELIVERY_WAIT);
    EXPECT_TRUE(received);
    if (received) {
      EXPECT_EQ(received->data, data);
    }
    // The link takes the next resource once this one's proof is back.
    EXPECT_TRUE(wait_for<node_event::ResourceCompleted>(
        *client, [](const auto& e) { return e.is_sender; }, DELIVERY_WAIT));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  TransportStats stats() const {
    return server->with_node([](Node& n) { return n.transport().stats(); });
  }
  void drain() const {
    (void)server->events()->recv(10ms);
    while (server->events()->try_recv() || client->events()->try_recv()) {
    }
  }
  std::size_t unfinished() const {
    return server->with_node([](Node& n) {
      return static_cast<std::size_t>(std::ranges::count_if(n.links(), [](const auto& entry) {
        return entry.second.state.phase == LinkState::Phase::PendingIncoming;
      }));
    });
  }
  std::size_t paths() const {
    return server->with_node([](Node& n) { return n.transport().storage().path_entries().size(); });
  }
};

// A node's TCP listener flooded over many connections from eight addresses, first
// with announces of fresh identities, then with link requests that claim 255 hops and never
// finish, while a peer linked over another connection keeps sending. What each flood leaves is
// bounded in all, not per connection, and the peer's resources and a new link still go through.
TEST(MeshNodeDriver, FloodsOverManyConnectionsAreBoundedInAllAndAPeerStillDelivers) {
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  constexpr std::size_t ANNOUNCES = 2000;
  const TransportStats before = victim.stats();
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> fds = flood(victim.port, 64, 8, flood_frames(true, ANNOUNCES, {}));
  const auto read_by = started + 30s;
  while (victim.stats().announces_accepted + victim.stats().announce_ingress <
             before.announces_accepted + before.announce_ingress + ANNOUNCES &&
         std::chrono::steady_clock::now() < read_by)
    victim.drain();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const TransportConfig limits;
  const std::uint64_t accepted = victim.stats().announces_accepted - before.announces_accepted;
  EXPECT_LE(accepted,
            limits.announce_ingress_total.burst + limits.announce_ingress_total.per_second * (seconds + 1))
      << seconds << " s";
  (void)victim.deliver();
  for (int fd : fds) ::close(fd);

  fds = flood(victim.port, 8, 8, flood_frames(false, 2000, victim.service.hash));
  const NodeSettings bounds;
  struct Unfinished {
    std::size_t count = 0;
    std::uint64_t longest_wait = 0;
  };
  auto unfinished = [&] {
    return victim.server->with_node([](Node& n) {
      Unfinished out;
      for (const auto& [id, node_link] : n.links()) {
        if (node_link.state.phase != LinkState::Phase::PendingIncoming) continue;
        ++out.count;
        out.longest_wait = std::max(out.longest_wait, node_link.link.establishment_timeout_ms());
      }
      return out;
    });
  };
  // Each connection's requests come from an address of their own: a share fills, then stays full.
  const auto filled_by = std::chrono::steady_clock::now() + 30s;
  while (unfinished().count < 8 * bounds.unfinished_incoming_links_per_source &&
         std::chrono::steady_clock::now() < filled_by)
    victim.drain();
  (void)victim.deliver();
  const Unfinished held = unfinished();
  EXPECT_LE(held.count,
            std::min(8 * bounds.unfinished_incoming_links_per_source, bounds.unfinished_incoming_links));
  EXPECT_LE(held.longest_wait, 6000U * limits.max_hops + 54000);
  (void)victim.open();
  for (int fd : fds) ::close(fd);
}

// A host too starved to keep up with its node (it reads nothing for a while) while announces
// flood the node's listener: once the announces have filled their lane, the linked peer sends a
// resource, and once it went through the host reads the resource's completion ahead of the
// announces queued before it, which are still waiting when it does. A link's events never queue
// behind announces.
TEST(MeshNodeDriver, AStarvedHostReadsALinksEventsAheadOfAnAnnounceFloodQueuedBeforeThem) {
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  victim.drain();
  const std::uint64_t accepted_before = victim.stats().announces_accepted;
  std::vector<int> fds = flood(victim.port, 64, 8, flood_frames(true, 2000, {}));
  const MeshNodeOptions settings;
  // Each announce taken gives an event or two; the host reads none meanwhile.
  ASSERT_TRUE(morva::test::eventually(
      [&] {
        return victim.stats().announces_accepted - accepted_before >= settings.control_channel_capacity;
      },
      60s))
      << victim.stats().announces_accepted - accepted_before;

  const Bytes data(1024, 0x5A);
  ResourceSendOptions options;
  options.compress = false;
  ASSERT_TRUE(victim.client->send_resource(victim.link, data, options));
  // The starved host's turn comes only once the resource went through: its sender has the proof.
  ASSERT_TRUE(wait_for<node_event::ResourceCompleted>(
      *victim.client, [](const auto& e) { return e.is_sender; }, 60000ms))
      << "the resource never went through";
  std::size_t peer_fed_before = 0;
  bool completed = false;
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (!completed && std::chrono::steady_clock::now() < bound) {
    std::optional<NodeEvent> event = victim.server->events()->recv(50ms);
    if (!event) continue;
    if (is_peer_fed(*event)) ++peer_fed_before;
    if (const auto* done = std::get_if<node_event::ResourceCompleted>(&*event))
      completed = !done->is_sender && done->data == data;
  }
  ASSERT_TRUE(completed) << "the resource never reached the starved host";
  // Read before the resource's completion, a few at most; the lane alone holds far more.
  EXPECT_LT(peer_fed_before, settings.control_channel_capacity / 4);
  std::size_t peer_fed_after = 0;
  while (std::optional<NodeEvent> next = victim.server->events()->try_recv())
    if (is_peer_fed(*next)) ++peer_fed_after;
  EXPECT_GT(peer_fed_after, 0u) << "the flood's announces queued before it were no longer waiting";
  for (int fd : fds) ::close(fd);
}

// Announces relayed over the link's own connection (a relay forwarding a flood on the connection
// its link's packets use), all within that source's rates, then a packet on the link: the
// server hands the link's packet to its host before it has checked all the announces that came
// ahead of it on the connection, and then checks every one of them. A packet off the link waits
// for the announces before it.
TEST(MeshNodeDriver, ALinksPacketGoesAheadOfTheAnnouncesBeforeItOnItsConnectionAndOthersDoNot) {
  constexpr std::size_t ANNOUNCES = 100;  // within the source's burst: none dropped
  constexpr std::size_t MORE = 20;        // within what the source's rate gave back meanwhile
  std::mutex order_mutex;
  std::size_t announced = 0;  // announces of `flooded` the server's host was shown
  std::set<DestinationHash> flooded;
  std::optional<std::size_t> before_link_packet;  // `announced` when the link's packet was shown
  std::optional<std::size_t> before_plain;        // and when the plain destination's packet was
  const Bytes data{0xA5, 0x5A, 0x01};
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  victim.drain();
  const std::vector<std::string> aspects{"plain"};
  auto plain =
      Destination::create(std::nullopt, DestinationDirection::In, DestinationType::Plain, "test", aspects);
  ASSERT_TRUE(plain.has_value());
  const DestinationHash plain_hash = plain->destination_hash;
  victim.server->register_destination(std::move(*plain));
  const std::vector<Bytes> frames = flood_frames(true, ANNOUNCES + MORE, {});
  const auto flood_of = [&](std::size_t from, std::size_t to) {
    std::scoped_lock lock(order_mutex);
    announced = 0;
    flooded.clear();
    for (std::size_t i = from; i < to; ++i) flooded.insert(Packet::unpack(frames[i])->destination_hash);
  };
  const auto shown = [&](const std::optional<std::size_t>& when) {
    std::scoped_lock lock(order_mutex);
    return when.has_value();
  };
  victim.server->set_event_tap([&](NodeEvent& event) {
    std::scoped_lock lock(order_mutex);
    if (const auto* heard = std::get_if<node_event::AnnounceReceived>(&event)) {
      announced += flooded.contains(heard->announce.destination_hash) ? 1 : 0;
    } else if (const auto* got = std::get_if<node_event::LinkDataReceived>(&event)) {
      if (got->data == data && !before_link_packet) before_link_packet = announced;
    } else if (const auto* packet = std::get_if<node_event::PacketReceived>(&event)) {
      if (packet->destination == plain_hash && !before_plain) before_plain = announced;
    }
    return false;
  });

  flood_of(0, ANNOUNCES);
  const TransportStats before = victim.stats();
  victim.client->with_node([&](Node& n) {
    for (std::size_t i = 0; i < ANNOUNCES; ++i) n.transport().broadcast(frames[i]);
  });
  ASSERT_TRUE(victim.client->send_link_data(victim.link, data));
  const bool all_checked = morva::test::eventually(
      [&] {
        return shown(before_link_packet) &&
               victim.stats().announces_accepted == before.announces_accepted + ANNOUNCES;
      },
      60s);
  ASSERT_TRUE(all_checked) << "announces shown: " << announced << ", the link's packet "
                           << (shown(before_link_packet) ? "shown" : "never shown");
  EXPECT_LT(*before_link_packet, ANNOUNCES) << "the link's packet waited for every announce before it";
  EXPECT_EQ(victim.stats().announce_ingress, before.announce_ingress);

  // A packet off the link (to a plain destination of the server) may rely on what its sender
  // announced before it: the announces ahead of it are all handled first.
  flood_of(ANNOUNCES, ANNOUNCES + MORE);
  Packet packet;
  packet.packet_type = PacketType::Data;
  packet.destination_type = DestinationType::Plain;
  packet.destination_hash = plain_hash;
  packet.data = PacketData(Bytes{7, 7, 7});
  const Bytes plain_bytes = *packet.pack_to_vec();
  victim.client->with_node([&](Node& n) {
    for (std::size_t i = ANNOUNCES; i < frames.size(); ++i) n.transport().broadcast(frames[i]);
    n.transport().broadcast(plain_bytes);
  });
  const bool plain_shown = morva::test::eventually([&] { return shown(before_plain); }, 60s);
  victim.server->set_event_tap({});
  ASSERT_TRUE(plain_shown) << "the plain packet never reached the server's host";
  EXPECT_EQ(*before_plain, MORE);
}

// Announces handed on over the link's own connection past its source's rates (a relay passing on
// a flood, or a peer flooding beside a link of its own), then a packet on the link once the
// server has begun dropping them: the announces' pacing holds the announces, not the link, so
// the server's host is shown the link's packet while announces that came before it still wait;
// and the link lifts nothing for the announces: those past the source's rates are dropped and
// counted, no more let in than those rates allow.
TEST(MeshNodeDriver, ALinksPacketIsNotHeldByItsConnectionsPacingWhileItsAnnouncesPastTheRatesStillAre) {
  constexpr std::size_t ANNOUNCES = 250;  // past the source's burst, within the client's outbound queue
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  victim.drain();
  const std::vector<Bytes> frames = flood_frames(true, ANNOUNCES, {});
  const TransportStats before = victim.stats();
  const auto handled = [&] {
    const TransportStats now = victim.stats();
    return now.announces_accepted + now.announce_ingress - before.announces_accepted -
           before.announce_ingress;
  };
  const Bytes data{0x5A, 0xA5, 0x02};
  std::mutex shown_mutex;
  std::optional<std::uint64_t> handled_when_shown;  // announces handled as the link's packet was shown
  victim.server->set_event_tap([&](NodeEvent& event) {
    const auto* got = std::get_if<node_event::LinkDataReceived>(&event);
    if (got == nullptr || got->data != data) return false;
    const std::uint64_t count = handled();
    std::scoped_lock lock(shown_mutex);
    if (!handled_when_shown) handled_when_shown = count;
    return false;
  });
  const auto started = std::chrono::steady_clock::now();
  victim.client->with_node([&](Node& n) {
    for (const Bytes& frame : frames) n.transport().broadcast(frame);
  });
  // The broadcasts go out with the node's next output.
  ASSERT_TRUE(victim.client->send_link_data(victim.link, Bytes{0x00}));
  ASSERT_TRUE(
      morva::test::eventually([&] { return victim.stats().announce_ingress > before.announce_ingress; }, 60s))
      << "no announce was dropped over the source's rates";
  ASSERT_TRUE(victim.client->send_link_data(victim.link, data));
  ASSERT_TRUE(morva::test::eventually(
      [&] {
        std::scoped_lock lock(shown_mutex);
        return handled_when_shown.has_value();
      },
      60s))
      << "the link's packet never reached the server's host";
  ASSERT_TRUE(morva::test::eventually([&] { return handled() == ANNOUNCES; }, 120s))
      << "announces handled: " << handled();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  victim.server->set_event_tap({});
  EXPECT_LT(*handled_when_shown, ANNOUNCES) << "the link's packet waited out the announces' pacing";
  const TransportConfig limits;
  const TransportStats after = victim.stats();
  EXPECT_LE(after.announces_accepted - before.announces_accepted,
            limits.announce_ingress.burst + limits.announce_ingress.per_second * (seconds + 1))
      << seconds << " s";
  EXPECT_GT(after.announce_ingress, before.announce_ingress);
  EXPECT_LT(victim.deliver(), 5.0);
}

// A peer with a link of its own floods announces far past its source's rates over the link's
// connection, for longer than the pacing judges a connection by: the link gains the flood nothing.
// The connection is read on for the link's packets, each shown to the server's host while
// announces sent before it still wait, and kept, its link with it; the announces past the rates
// are dropped and counted, no more let in than the source's rates allow.
TEST(MeshNodeDriver, AFloodBesideALinkOfItsOwnIsDroppedPastTheRatesWhileTheLinksPacketsGoAhead) {
  constexpr std::size_t EACH = 200;  // a tick's announces, within the client's outbound queue
  constexpr int TICKS = 120;         // 100 ms apart
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  victim.drain();
  const std::vector<Bytes> frames = flood_frames(true, EACH * TICKS, {});
  const TransportStats before = victim.stats();
  const auto handled = [&] {
    const TransportStats now = victim.stats();
    return now.announces_accepted + now.announce_ingress - before.announces_accepted -
           before.announce_ingress;
  };
  const auto attached = [&] {
    return victim.server->with_node([&](Node& n) -> std::optional<InterfaceId> {
      const NodeLink* node_link = n.find_link(victim.link);
      return node_link ? node_link->attached_interface : std::nullopt;
    });
  };
  const std::optional<InterfaceId> connection = attached();
  ASSERT_TRUE(connection);
  std::mutex shown_mutex;
  std::map<std::uint8_t, std::uint64_t> handled_when_shown;  // by tick
  victim.server->set_event_tap([&](NodeEvent& event) {
    const auto* got = std::get_if<node_event::LinkDataReceived>(&event);
    if (got == nullptr || got->data.size() != 3 || got->data[0] != 0xF1) return false;
    const std::uint64_t count = handled();
    std::scoped_lock lock(shown_mutex);
    handled_when_shown.emplace(got->data[2], count);
    return false;
  });
  const auto started = std::chrono::steady_clock::now();
  std::size_t handed = 0;
  for (int tick = 0; tick < TICKS; ++tick) {
    SCOPED_TRACE(tick);
    const auto tick_started = std::chrono::steady_clock::now();
    victim.client->with_node([&](Node& n) {
      for (std::size_t i = 0; i < EACH; ++i) n.transport().broadcast(frames[handed++]);
    });
    const auto mark = static_cast<std::uint8_t>(tick);
    ASSERT_TRUE(victim.client->send_link_data(victim.link, Bytes{0xF1, 0x00, mark}));
    ASSERT_TRUE(morva::test::eventually(
        [&] {
          std::scoped_lock lock(shown_mutex);
          return handled_when_shown.contains(mark);
        },
        20s))
        << "the link's packet never reached the server's host";
    {
      std::scoped_lock lock(shown_mutex);
      EXPECT_LT(handled_when_shown[mark], handed) << "the link's packet waited for the announces before it";
    }
    std::this_thread::sleep_until(tick_started + 100ms);
    while (victim.client->events()->try_recv()) {
    }
    (void)victim.server->events()->try_recv();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  victim.server->set_event_tap({});
  EXPECT_EQ(attached(), connection) << "the link's connection was closed";
  const TransportConfig limits;
  const TransportStats after = victim.stats();
  EXPECT_LE(after.announces_accepted - before.announces_accepted,
            limits.announce_ingress.burst + limits.announce_ingress.per_second * (seconds + 1))
      << seconds << " s";
  EXPECT_GT(after.announce_ingress - before.announce_ingress, handed / 2);
  EXPECT_LT(victim.deliver(), 5.0);
}

// Announces over eight connections from one address, far past that address's rates: the server
// reads them no faster than the rates let them in (each drop makes the connection wait longer
// before its next frame is read), so most of the flood is still in its sockets seconds later,
// costing nothing, while the linked peer's resources go through; a connection that brought
// mostly such frames over the pacing window is closed with what is left in it.
TEST(MeshNodeDriver, AFloodPastItsSourcesRatesIsLeftInItsSocketsAndThenClosedWhileThePeerDelivers) {
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  constexpr std::size_t ANNOUNCES = 4000;
  const auto read_of_flood = [&, before = victim.stats()] {
    const TransportStats now = victim.stats();
    return now.announces_accepted + now.announce_ingress - before.announces_accepted -
           before.announce_ingress;
  };
  std::vector<int> fds = flood(victim.port, 8, 1, flood_frames(true, ANNOUNCES, {}));
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_LT(victim.deliver(), 5.0);
    victim.drain();
  }
  const TransportConfig limits;
  EXPECT_GT(read_of_flood(), limits.announce_ingress.burst);
  EXPECT_LT(read_of_flood(), ANNOUNCES / 2);
  const auto closed_by = std::chrono::steady_clock::now() + 30s;
  while (!std::ranges::any_of(fds, closed_by_server) && std::chrono::steady_clock::now() < closed_by) {
    EXPECT_LT(victim.deliver(), 5.0);
    victim.drain();
  }
  EXPECT_TRUE(std::ranges::any_of(fds, closed_by_server));
  EXPECT_LT(read_of_flood(), ANNOUNCES);
  for (int fd : fds) ::close(fd);
}

// Link requests that never finish, from more addresses than the unfinished places hold at each
// address's bound: once the places are full, an address holding as many as any other is refused
// before its key exchange, so its connections are read at the rates' pace and then closed with
// what is left in them, instead of costing a handshake each for as long as the flood lasts.
// The linked peer delivers meanwhile and a newcomer still links.
TEST(MeshNodeDriver, ALinkRequestFloodFromManyAddressesIsRefusedPastTheirSharesAndClosed) {
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  const NodeSettings bounds;
  constexpr std::size_t ADDRESSES = 16;
  ASSERT_LT(bounds.unfinished_incoming_links / ADDRESSES, bounds.unfinished_incoming_links_per_source);
  const std::uint64_t refused_before = victim.stats().link_request_ingress;
  std::vector<int> fds =
      flood(victim.port, ADDRESSES, ADDRESSES, flood_frames(false, 6000, victim.service.hash));
  // Read to its end, the flood would hold its connections a minute and more (then idle ones).
  const auto closed_by = std::chrono::steady_clock::now() + 40s;
  while (!std::ranges::all_of(fds, closed_by_server) && std::chrono::steady_clock::now() < closed_by) {
    EXPECT_LT(victim.deliver(), 5.0);
    victim.drain();
    EXPECT_LE(victim.unfinished(), bounds.unfinished_incoming_links);
  }
  EXPECT_TRUE(std::ranges::all_of(fds, closed_by_server));
  EXPECT_GT(victim.stats().link_request_ingress, refused_before);
  (void)victim.open();
  for (int fd : fds) ::close(fd);
}

// The interface flags the listener and the loop read: a link the node opened runs to a peer the
// host knows, one it answered only once its peer proved an identity the host knows.
struct LinkMarks {
  bool linked = false;
  bool known_peer = false;
  friend bool operator==(const LinkMarks&, const LinkMarks&) = default;
};

LinkMarks marks_of_link(MeshNode& node, const LinkId& link) {
  const std::optional<InterfaceId> attached = node.with_node([&](Node& n) -> std::optional<InterfaceId> {
    const NodeLink* node_link = n.find_link(link);
    return node_link ? node_link->attached_interface : std::nullopt;
  });
  if (!attached) return {};
  std::lock_guard lock(node.interface_handles()->mutex);
  const auto it = node.interface_handles()->entries.find(*attached);
  if (it == node.interface_handles()->entries.end()) return {};
  return {it->second->linked.load(), it->second->known_peer.load()};
}

// Waits up to 3 s for the marks to read `expected`.
bool marks_become(MeshNode& node, const LinkId& link, LinkMarks expected) {
  const auto by = std::chrono::steady_clock::now() + 3s;
  while (marks_of_link(node, link) != expected && std::chrono::steady_clock::now() < by)
    std::this_thread::sleep_for(10ms);
  return marks_of_link(node, link) == expected;
}

// Connections from 128, then 250 addresses, each completing a frame and linking nothing, fill
// the listener's places after the peer's link came up, the peer proving an identity the server's
// host knows or not (a node met through discovery, a relay, a peer the host has not decided on):
// room is made from the flood's own connections, and the peer's connection keeps its place.
TEST(MeshNodeDriver, AConnectionCarryingALinkKeepsItsPlaceUnderAFloodFromManyAddressesThatLinkNothing) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "a known peer's link" : "an unknown peer's link");
    FloodedListener victim;
    ASSERT_NO_FATAL_FAILURE(victim.start());
    const MeshIdentity client_identity = victim.client->with_node([](Node& n) { return n.identity(); });
    const Hash16 client_hash = client_identity.identity_hash();
    if (known) {
      victim.server->with_node([&](Node& n) {
        n.set_identified_link_strategy([client_hash](const Hash16& hash) -> std::optional<ResourceStrategy> {
          if (hash == client_hash) return ResourceStrategy::AcceptAll;
          return std::nullopt;
        });
      });
    }
    EXPECT_TRUE(marks_become(*victim.client, victim.link, {true, true}));
    EXPECT_TRUE(marks_become(*victim.server, victim.link, {true, false}));
    if (known) {
      ASSERT_TRUE(victim.client->identify_link(victim.link, client_identity));
      EXPECT_TRUE(marks_become(*victim.server, victim.link, {true, true}));
    }
    const auto attached_now = [&] {
      return victim.server->with_node([&](Node& n) -> std::optional<InterfaceId> {
        const auto it = n.links().find(victim.link);
        if (it == n.links().end() || !it->second.attached_interface ||
            !n.transport().interface_names().contains(*it->second.attached_interface))
          return std::nullopt;
        return it->second.attached_interface;
      });
    };
    const auto connections = [&] {
      return victim.server->with_node([](Node& n) { return n.transport().interface_names().size(); });
    };
    const std::optional<InterfaceId> attached = attached_now();
    ASSERT_TRUE(attached);
    const TcpListenerLimits limits;
    for (const std::size_t sources : {std::size_t{128}, std::size_t{250}}) {
      SCOPED_TRACE(sources);
      const std::vector<int> fds = flood(victim.port, sources, sources, flood_frames(true, sources, {}));
      const auto by = std::chrono::steady_clock::now() + 10s;
      while (connections() < limits.max_connections && std::chrono::steady_clock::now() < by) victim.drain();
      const auto settled = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < settled) victim.drain();
      EXPECT_EQ(attached_now(), attached);
      EXPECT_LT(victim.deliver(), 5.0);
      for (int fd : fds) ::close(fd);
    }
  }
}

// The flooder of the test below, in a process of its own: "kind port connections sources count
// destination" (kind "announces" or "links", the destination in hex). It writes its frames over
// its connections, then holds them until it is killed.
constexpr const char* FLOODER_ENV = "MORVA_MESH_FLOODER";

MORVA_CHILD_TEST(MeshFloodChild, Floods, FLOODER_ENV) {
  std::istringstream words(std::getenv(FLOODER_ENV));
  std::string kind;
  std::string destination;
  std::uint16_t port = 0;
  std::size_t connections = 0;
  std::size_t sources = 0;
  std::size_t count = 0;
  words >> kind >> port >> connections >> sources >> count >> destination;
  auto target = hex_decode(destination);
  ASSERT_TRUE(target && target->size() == DestinationHash{}.bytes.size());
  DestinationHash hash;
  std::copy(target->begin(), target->end(), hash.bytes.begin());
  const std::vector<int> fds =
      flood(port, connections, sources, flood_frames(kind == "announces", count, hash));
  std::fprintf(stderr, "flood written\n");
  std::this_thread::sleep_for(120s);
  std::_Exit(0);
}

// The same floods from another process, over 64 connections from eight addresses (announces)
// and over eight (link requests claiming 255 hops, never finished), in turn. The peer's link is
// read ahead of the flood's new sources: once the flood has begun to arrive, five of the peer's
// deliveries end while the server has still not read all the flood holds, whatever the machine
// leaves the server; and afterwards what the floods left (paths, unfinished links) drains within
// a bounded time.
TEST(MeshNodeDriver, FloodsFromAnotherProcessLeaveTheLinkReadAheadAndDrainAfterwards) {
  FloodedListener victim;
  ASSERT_NO_FATAL_FAILURE(victim.start());
  const std::filesystem::path log = temp_dir("flooder") / "flooder.log";
  const std::size_t idle_paths = victim.paths();
  const std::string destination = hex_encode(victim.service.hash.bytes);
  struct Run {
    const char* kind;
    std::size_t connections;
    std::size_t count;
  };
  constexpr std::size_t AHEAD = 5;
  for (const Run& run : {Run{"links", 8, 2000}, Run{"announces", 64, 4000}}) {
    SCOPED_TRACE(run.kind);
    const std::uint64_t received_before = victim.stats().packets_received;
    const auto read_of_flood = [&] { return victim.stats().packets_received - received_before; };
    ::morva::test::SelfChild flooder("MeshFloodChild.Floods",
                                     {fmt::format("{}={} {} {} 8 {} {}", FLOODER_ENV, run.kind, victim.port,
                                                  run.connections, run.count, destination)},
                                     log);
    ASSERT_TRUE(flooder.started());
    const auto arriving_by = std::chrono::steady_clock::now() + 30s;
    while (read_of_flood() == 0 && std::chrono::steady_clock::now() < arriving_by) victim.drain();
    ASSERT_GT(read_of_flood(), 0u) << "the flood never arrived";
    // Deliveries go on until the server has read as many packets as the flood holds; each is
    // noted with how much of the flood had been read as it ended.
    std::vector<std::uint64_t> read_at_end;
    const auto by = std::chrono::steady_clock::now() + 60s;
    while ((read_at_end.size() < AHEAD || read_of_flood() < run.count) &&
           std::chrono::steady_clock::now() < by) {
      (void)victim.deliver();
      read_at_end.push_back(read_of_flood());
      victim.drain();
    }
    flooder.kill();
    const auto ahead =
        std::ranges::count_if(read_at_end, [&](std::uint64_t read) { return read < run.count; });
    EXPECT_GE(static_cast<std::size_t>(ahead), AHEAD)
        << fmt::format("flood packets read as each delivery ended: {}", fmt::join(read_at_end, " "));
  }
  // The flood's connections gone, their paths go with them, and the unfinished links within
  // their round trip.
  const auto drained_by = std::chrono::steady_clock::now() + 25s;
  while ((victim.paths() > idle_paths || victim.unfinished() > 0) &&
         std::chrono::steady_clock::now() < drained_by)
    victim.drain();
  EXPECT_LE(victim.paths(), idle_paths);
  EXPECT_EQ(victim.unfinished(), 0U);
  (void)victim.deliver();
}

TEST(MeshNodeDriver, AStoppedNodesListenersLetGoOfTheirAddressesAsStopReturns) {
  // The accept loops wait for connections, looking at the driver's channel only now and then:
  // the loop's end must wake them, or the addresses stay taken past stop.
  const std::uint16_t port = test::free_port(SOCK_STREAM);
  NodeBuilder builder;
  builder.storage_path(temp_dir("stop-listener")).enable_transport(false).add_tcp_server("127.0.0.1", port);
  auto node = builder.build();
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE((*node)->start(standard_interface_spawners()).has_value());
  std::this_thread::sleep_for(200ms);  // the accept loop waits in its poll
  const auto binds = [port] { return ::morva::test::ports_detail::bindable(port, SOCK_STREAM); };
  EXPECT_FALSE(binds());
  (*node)->stop();
  EXPECT_TRUE(binds());
}

TEST(MeshNodeDriver, StartRefusesBadSettingsAndAnnounceReportsErrors) {
  auto built =
      NodeBuilder().storage_path(temp_dir("bad")).add_udp("0.0.0.0", 4242, "127.0.0.1", 4243).build();
  ASSERT_TRUE(built.has_value());
  // No UDP implementation is registered: start says so instead of running without it.
  EXPECT_EQ((*built)->start().error().message(),
            "configuration error: UDPInterface is not available in this build");
  EXPECT_EQ((*built)->announce(DestinationHash{}).error().message(),
            "announce error: Destination not registered on this node");

  InterfaceConfig udp;
  udp.type = "UDPInterface";
  udp.listen_port = 1;
  auto missing = NodeBuilder().storage_path(temp_dir("bad2")).add_interface(udp).build();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)->start().error().message(), "configuration error: UDPInterface requires forward_ip");

  EXPECT_EQ(socket_address_text("::1", 4242), "[::1]:4242");
  EXPECT_EQ(socket_address_text("0.0.0.0", 4242), "0.0.0.0:4242");
}

TEST(MeshNodeBuilder, IdentityIsCreatedOwnerOnlyAndLoadedAgain) {
  const auto dir = temp_dir("identity");
  Hash16 first{};
  {
    auto node = NodeBuilder().storage_path(dir).build();
    ASSERT_TRUE(node.has_value());
    first = (*node)->transport_identity_hash();
  }
  struct stat info{};
  ASSERT_EQ(::stat((dir / "transport_identity").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 64);
  auto again = NodeBuilder().storage_path(dir).build();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->transport_identity_hash(), first);

  // A file of the wrong size is replaced by a new identity.
  std::filesystem::resize_file(dir / "transport_identity", 63);
  auto replaced = NodeBuilder().storage_path(dir).build();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE((*replaced)->transport_identity_hash(), first);
  EXPECT_EQ(std::filesystem::file_size(dir / "transport_identity"), 64u);

  EXPECT_EQ(NodeBuilder().storage_path(temp_dir("cap")).control_channel_capacity(0).build().error().kind(),
            StackError::Kind::Config);
}

TEST(MeshNodeBuilder, WriteAtomicReplacesWholeAndReportsFailures) {
  const auto dir = temp_dir("atomic");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(storage::write_atomic(dir / "known_destinations", Bytes{1, 2, 3}));
  EXPECT_EQ(std::filesystem::file_size(dir / "known_destinations"), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir / "known_destinations.tmp"));
  EXPECT_EQ(storage::temp_path_for("x.bin").string(), "x.tmp");
  auto failed = storage::write_atomic(dir / "missing" / "file", Bytes{1});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("storage error: Failed to write temp file: "));
  EXPECT_EQ(storage::to_hex(Bytes{0x00, 0xab}), "00ab");
}

// ---- Shared-instance RPC over the abstract socket -------------------------------------------------------

class RpcClient {
 public:
  explicit RpcClient(const std::string& instance) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = *rpc_socket_name(instance);
    std::memcpy(address.sun_path, name.data(), name.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RpcClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(ByteView body) {
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
        static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    ASSERT_EQ(::write(fd_, header, 4), 4);
    if (!body.empty()) {
      ASSERT_EQ(::write(fd_, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    }
  }
  void send_raw(ByteView bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::optional<Bytes> recv() {
    std::uint8_t header[4];
    if (!read_all(header, 4)) return std::nullopt;
    const std::size_t n = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    Bytes body(n);
    if (n > 0 && !read_all(body.data(), n)) return std::nullopt;
    return body;
  }
  // Runs both directions of the challenge; true when the server welcomed us.
  bool authenticate(const std::array<std::uint8_t, 32>& key) {
    auto challenge = recv();
    if (!challenge || challenge->size() != 59) return false;
    const ByteView message = ByteView(*challenge).subspan(11);
    send(tagged(key, message));
    auto verdict = recv();
    if (!verdict || std::string(verdict->begin(), verdict->end()) != "#WELCOME#") return false;
    Bytes mine = to_bytes("#CHALLENGE#{sha256}");
    for (int i = 0; i < 40; ++i) mine.push_back(static_cast<std::uint8_t>(i));
    send(mine);
    auto answer = recv();
    if (!answer || *answer != tagged(key, ByteView(mine).subspan(11))) return false;
    send(to_bytes("#WELCOME#"));
    return true;
  }

  static Bytes tagged(const std::array<std::uint8_t, 32>& key, ByteView message) {
    Bytes out = to_bytes("{sha256}");
    const auto digest = crypto::hmac_sha256(key, message);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
  }

 private:
  bool read_all(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

std::array<std::uint8_t, 32> rpc_key(MeshNode& node) {
  return node.with_node([](Node& n) {
    auto secret = n.identity().private_key_bytes();
    return crypto::sha256(ByteView(secret->data(), secret->size()));
  });
}

TEST(MeshNodeRpc, AnswersAnAuthenticatedClientInBothFormats) {
  const std::string instance = "rpc-test-" + std::to_string(::getpid());
  auto node = build_node("rpc", true, instance);
  std::this_thread::sleep_for(50ms);
  RpcClient client(instance);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.authenticate(rpc_key(*node)));

  RpcValue request = RpcValue::dict();
  request.set("get", RpcValue::of_string("link_count"));
  client.send(*msgpack_encode(request));
  auto answer = client.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Bytes{0x00}));  // msgpack Int 0

  RpcValue stats = RpcValue::dict();
  stats.set("get", RpcValue::of_string("interface_stats"));
  Bytes pickled;
  ASSERT_TRUE(pickle_write_value(pickled, stats));
  client.send(pickled);
  auto pickled_answer = client.recv();
  ASSERT_TRUE(pickled_answer);
  ASSERT_GE(pickled_answer->size(), 3u);
  EXPECT_EQ((*pickled_answer)[0], 0x80);
  EXPECT_EQ((*pickled_answer)[1], 0x03);
  auto decoded = pickle_decode(*pickled_answer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_NE(decoded->get("interfaces"), nullptr);
  EXPECT_TRUE(decoded->get("interfaces")->items.empty());
  ASSERT_NE(decoded->get("transport_id"), nullptr);
  EXPECT_EQ(decoded->get("transport_id")->bytes.size(), 16u);

  // A request that does not decode closes the connection without an answer.
  client.send({});
  EXPECT_FALSE(client.recv().has_value());
}

TEST(MeshNodeRpc, RefusesWrongKeysDowngradesAndOversizedFrames) {
  const std::string instance = "rpc-refuse-" + std::to_string(::getpid());
  auto node = build_node("rpc-refuse", false, instance);
  std::this_thread::sleep_for(50ms);
  const auto key = rpc_key(*node);
  {
    RpcClient client(instance);
    ASSERT_TRUE(client.connected());
    std::array<std::uint8_t, 32> wrong = key;
    wrong[0] ^= 1;
    EXPECT_FALSE(client.authenticate(wrong));
  }
  {
    // The 16-byte MD5 form of the answer is refused.
    RpcClient client(instance);
    auto challenge = client.recv();
    ASSERT_TRUE(challenge);
    client.send(Bytes(16, 0xAB));
    auto verdict = client.recv();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(std::string(verdict->begin(), verdict->end()), "#FAILURE#");
  }
  {
    // A declared length beyond the handshake limit ends the connection before anything is read.
    RpcClient client(instance);
    ASSERT_TRUE(client.recv());
    client.send_raw(Bytes{0x7F, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(client.recv().has_value());
  }
  {
    // After our SHA-256 answer is welcomed, a challenge without the tag gets no MD5 answer.
    RpcClient client(instance);
    auto challenge = client.recv();
    ASSERT_TRUE(challenge);
    client.send(RpcClient::tagged(key, ByteView(*challenge).subspan(11)));
    ASSERT_TRUE(client.recv());
    Bytes legacy = to_bytes("#CHALLENGE#");
    legacy.resize(31, 0x11);
    client.send(legacy);
    EXPECT_FALSE(client.recv().has_value());
  }
}

// The peer count the AutoInterface publishes reaches the RPC answer of its interfaces.
TEST(MeshNodeRpc, InterfaceStatisticsCarryTheAutoInterfacePeerCount) {
  const std::string instance = "rpc-peers-" + std::to_string(::getpid());
  NodeBuilder builder;
  builder.storage_path(temp_dir("rpc-peers")).shared_instance(true).instance_name(instance).add_auto({});
  auto node = builder.build();
  ASSERT_TRUE(node.has_value()) << node.error().message();
  auto peers = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<InterfaceSlot> far_end;
  InterfaceSpawners spawners;
  spawners.by_type["AutoInterface"] =
      [&](const InterfaceConfig&, InterfaceId, const std::string&,
          StartContext& context) -> std::expected<std::optional<InterfaceSlot>, StackError> {
    context.auto_peer_count = peers;
    auto [peer, far] = make_memory_interface_pair(context.id_counter->fetch_add(1), "auto/peer", 999, "far");
    far_end = std::move(far);
    return std::optional<InterfaceSlot>(std::move(peer));
  };
  ASSERT_TRUE((*node)->start(spawners).has_value());
  peers->store(3);
  std::this_thread::sleep_for(50ms);
  RpcClient client(instance);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.authenticate(rpc_key(**node)));
  RpcValue request = RpcValue::dict();
  request.set("get", RpcValue::of_string("interface_stats"));
  Bytes pickled;
  ASSERT_TRUE(pickle_write_value(pickled, request));
  client.send(pickled);
  auto answer = client.recv();
  ASSERT_TRUE(answer);
  auto decoded = pickle_decode(*answer);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_NE(decoded->get("interfaces"), nullptr);
  const auto& interfaces = decoded->get("interfaces")->items;
  ASSERT_EQ(interfaces.size(), 1u);
  ASSERT_NE(interfaces[0].get("type"), nullptr);
  EXPECT_EQ(interfaces[0].get("type")->text, "AutoInterface");
  ASSERT_NE(interfaces[0].get("peers"), nullptr);
  EXPECT_EQ(interfaces[0].get("peers")->kind, RpcValue::Kind::Int);
  EXPECT_EQ(interfaces[0].get("peers")->integer, 3);
}

// A node that stops sharing frees both sockets of the instance for the next server, ends the
// programs attached to it and goes on running.
TEST(MeshNodeSharing, StopSharingFreesTheInstanceForTheNextServer) {
  const std::string instance = "share-stop-" + std::to_string(::getpid());
  auto sharing = [&](NodeBuilder& b) { b.shared_instance(true).instance_name(instance); };
  auto attached = [&](NodeBuilder& b) { b.connect_to_shared_instance(instance); };
  auto local_clients = [](MeshNode& node) {
    std::lock_guard lock(node.interface_handles()->mutex);
    return node.interface_handles()->entries.size();
  };
  auto wait_clients = [&](MeshNode& node, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (local_clients(node) != count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return local_clients(node) == count;
  };

  auto first = test::build_and_start("share-first", {}, sharing);
  ASSERT_TRUE(first);
  auto program = test::build_and_start("share-program", {}, attached);
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_clients(*first, 1));
  {
    // While the first node serves, another server cannot take the name.
    NodeBuilder builder;
    builder.storage_path(temp_dir("share-refused")).enable_transport(false);
    sharing(builder);
    auto refused = builder.build();
    ASSERT_TRUE(refused.has_value());
    auto started = (*refused)->start(standard_interface_spawners());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "I/O error: Address already in use (os error 98)");
  }

  std::thread other([&] { first->stop_sharing(); });
  first->stop_sharing();
  other.join();
  first->stop_sharing();
  EXPECT_FALSE(RpcClient(instance).connected());
  EXPECT_TRUE(wait_clients(*first, 0));
  EXPECT_TRUE(first->is_running());
  EXPECT_TRUE(first->announce(serve(*first, 41).hash).has_value());

  auto second = test::build_and_start("share-second", {}, sharing);
  ASSERT_TRUE(second);
  RpcClient client(instance);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.authenticate(rpc_key(*second)));
  auto rejoined = test::build_and_start("share-rejoined", {}, attached);
  ASSERT_TRUE(rejoined);
  EXPECT_TRUE(wait_clients(*second, 1));

  // A node that serves no instance has nothing to stop.
  program->stop_sharing();
  EXPECT_TRUE(program->is_running());
}

}  // namespace
}  // namespace morva::mesh
