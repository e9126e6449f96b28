// Building nodes from a storage directory and a configuration file: a restarted node keeps its
// identity and what it learned, configuration paths and their precedence, damaged identity
// files, and the interface entries the builder adds.
#include "mesh-std/driver/builder.hpp"

#include "base/test_must.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/interfaces/test_support.hpp"
#include "mesh-std/storage/file_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;

// Fixture that gives each test its own directory under the system temp path, named by process id
// and test name, so tests running side by side do not share files. Storage directories,
// configuration files and prepared damaged files all live below `root_`.
class NodeBuilding : public ::testing::Test {
 protected:
  // Clears the directory before creating it, because a run that ended without `TearDown` may have
  // left files behind under a reused process id. An old identity file there would be loaded
  // instead of a new one being created. `remove_all` accepts a path that does not exist.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("morva-builder-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // `name` may contain subdirectories, such as "r/ratchetkeys/...", since the parent directories
  // are created first. An existing file is replaced.
  std::filesystem::path write(const std::string& name, std::string_view text) {
    const auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    (void)morva::test::write_file(path, text);
    return path;
  }

  // Builds and starts a node. ASSERT macros need a void function, so failures are recorded with
  // EXPECT and a failed build returns null, which the caller must check. After a failed start the
  // node is still returned.
  std::unique_ptr<MeshNode> started(NodeBuilder builder) {
    auto node = builder.build();
    EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().message());
    if (!node) return nullptr;
    auto run = (*node)->start();
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
    return std::move(*node);
  }

  std::filesystem::path root_;
};

// Looks the destination up in the node's in-memory tables, inside `with_node`, and returns the
// identity by value, so the result stays usable after the node is destroyed.
std::optional<MeshIdentity> known(MeshNode& node, const DestinationHash& destination) {
  return node.with_node(
      [&](Node& n) { return memory_tables(n.transport().storage())->known_destination(destination); });
}

// Node b announces a destination to node a over a memory interface pair. Node a is then flushed,
// destroyed and built again from the same directory, and must show the same transport identity and
// the same learned keys.
TEST_F(NodeBuilding, RestartedNodeKeepsItsIdentityAndKnownDestinations) {
  const auto storage = root_ / "a";
  auto a = started(NodeBuilder().storage_path(storage));
  auto b = started(NodeBuilder().storage_path(root_ / "b"));
  ASSERT_TRUE(a && b);
  // Copied now because `a` is gone by the time the rebuilt node is compared with it.
  const Hash16 identity = a->transport_identity_hash();

  auto [slot_a, slot_b] =
      make_memory_interface_pair(*a->next_interface_id(), "mem_a", *b->next_interface_id(), "mem_b");
  ASSERT_TRUE(a->attach_interface(std::move(slot_a)));
  ASSERT_TRUE(b->attach_interface(std::move(slot_b)));
  DeterministicRandomSource random(7);
  const std::vector<std::string> aspects{"svc"};
  auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                         DestinationType::Single, "test", aspects);
  ASSERT_TRUE(destination.has_value());
  const DestinationHash service = destination->destination_hash;
  // The hash and the keys are taken before the destination is moved into `b`; afterwards
  // `destination` no longer holds them reliably.
  const auto keys = destination->identity->public_key_bytes();
  b->register_destination(std::move(*destination));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b->announce(service));
  // The announce reaches `a` asynchronously, so the table is looked at only after the event has
  // arrived.
  ASSERT_TRUE(test::wait_for<node_event::AnnounceReceived>(*a));
  // Confirms the entry is in memory before the flush, so a failure further down points at saving
  // or loading rather than at the announce.
  ASSERT_TRUE(known(*a, service));
  // What the driver's flush timer does.
  a->with_node([](Node& n) { dynamic_cast<PersistentStorage&>(n.transport().storage()).flush(); });
  // The first node must be gone before another one opens the same storage directory.
  a.reset();

  // Built but not started, and without interfaces, so the destination can only be known from what
  // was stored.
  auto again = NodeBuilder().storage_path(storage).build();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->transport_identity_hash(), identity);
  const std::optional<MeshIdentity> restored = known(**again, service);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->public_key_bytes(), keys);
}

// A destination with ratchets gets back, when it is registered again after a restart, the ratchet
// keys its earlier run stored; damaged keys are only logged. Either way its rotation restarts at 0.
TEST_F(NodeBuilding, RegisteredDestinationGetsItsPersistedRatchetKeys) {
  const auto storage = root_ / "r";
  DeterministicRandomSource random(11);
  const MeshIdentity owner = MeshIdentity::generate(random);
  const std::vector<std::string> aspects{"svc"};
  // Each call makes the same destination from `owner`, so its hash, and with it the name of its
  // key file, is equal across the three nodes.
  auto make = [&] {
    auto destination =
        Destination::create(owner, DestinationDirection::In, DestinationType::Single, "test", aspects);
    destination->ratchets_enabled = true;
    destination->ratchet_interval_ms = 0;  // every announce rotates
    // A nonzero start value makes the reset visible: 12345 goes in, and 0 is expected after
    // registration.
    destination->last_ratchet_rotation_ms = 12345;
    return std::move(*destination);
  };
  // Values copied out of the node, so that nothing refers to its destination once `with_node`
  // returns.
  struct Registered {
    std::vector<Key32> ratchets;
    std::uint64_t last_ratchet_rotation_ms = 0;
  };
  // The destination must already be registered under `hash`, as the lookup result is dereferenced
  // unchecked. Ratchets are compared by their public keys.
  auto registered = [](MeshNode& node, const DestinationHash& hash) {
    return node.with_node([&](Node& n) {
      const Destination& d = *n.destination(hash);
      Registered out{{}, d.last_ratchet_rotation_ms};
      for (const RatchetEntry& entry : d.ratchets) out.ratchets.push_back(entry.public_key);
      return out;
    });
  };
  const DestinationHash hash = make().destination_hash;
  Key32 ratchet{};
  {
    auto node = started(NodeBuilder().storage_path(storage));
    ASSERT_TRUE(node);
    node->register_destination(make());
    // With an interval of 0 this single announce creates the first ratchet, hence exactly one
    // below.
    ASSERT_TRUE(node->announce(hash));
    const Registered first = registered(*node, hash);
    ASSERT_EQ(first.ratchets.size(), 1u);
    ratchet = first.ratchets.front();
  }
  // One file per destination, named by the hex form of its hash. It is checked after the node's
  // scope has ended, without an explicit flush.
  const auto keys_file = storage / "ratchetkeys" / storage::to_hex(hash.view());
  ASSERT_TRUE(std::filesystem::is_regular_file(keys_file));
  {
    // No announce is made on this node, so the one ratchet it shows must come from the file.
    auto node = NodeBuilder().storage_path(storage).build();
    ASSERT_TRUE(node.has_value());
    (*node)->register_destination(make());
    const Registered again = registered(**node, hash);
    ASSERT_EQ(again.ratchets.size(), 1u);
    EXPECT_EQ(again.ratchets.front(), ratchet);
    EXPECT_EQ(again.last_ratchet_rotation_ms, 0u);
  }
  // Overwrites the key file in the same storage directory while no node is using it.
  write("r/ratchetkeys/" + storage::to_hex(hash.view()), "\x80");  // an empty map: no signature
  auto node = NodeBuilder().storage_path(storage).build();
  ASSERT_TRUE(node.has_value());
  (*node)->register_destination(make());
  const Registered damaged = registered(**node, hash);
  EXPECT_TRUE(damaged.ratchets.empty());
  EXPECT_EQ(damaged.last_ratchet_rotation_ms, 0u);
}

TEST_F(NodeBuilding, ConfigurationPathAndStorageDirectory) {
  // A path that does not exist leaves the defaults.
  auto missing = NodeBuilder().storage_path(root_ / "s1").config_path(root_ / "absent.toml").build();
  ASSERT_TRUE(missing.has_value()) << missing.error().message();

  // The path exists but is a directory, so it does not count as missing: reading it fails and the
  // build returns that error.
  auto directory = NodeBuilder().storage_path(root_ / "s2").config_path(root_).build();
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(),
            "configuration error: Failed to read config: Is a directory (os error 21)");

  const auto broken = write("broken.toml", "[mesh]\nflush_interval_secs = \"hourly\"\n");
  auto refused = NodeBuilder().storage_path(root_ / "s3").config_path(broken).build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "configuration error: Failed to parse TOML config: invalid type for `mesh.flush_interval_secs`: "
            "expected an "
            "integer, found a string at line 2 column 23");

  const auto configured = root_ / "from-config";
  const auto file = write("node.toml", "[mesh]\nstorage_path = \"" + configured.string() + "\"\n");
  auto from_config = NodeBuilder().config_path(file).build();
  ASSERT_TRUE(from_config.has_value()) << from_config.error().message();
  // Building alone creates the identity file, so its place shows which storage directory was used
  // without starting the node.
  EXPECT_TRUE(std::filesystem::is_regular_file(configured / "transport_identity"));

  const auto chosen = root_ / "from-builder";
  // The same file names `from-config`, but the path set on the builder wins.
  auto from_builder = NodeBuilder().config_path(file).storage_path(chosen).build();
  ASSERT_TRUE(from_builder.has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(chosen / "transport_identity"));
}

// Tries an empty file, one byte too few and one too many around the valid 64 bytes.
TEST_F(NodeBuilding, IdentityFileOfTheWrongSizeIsReplaced) {
  for (std::size_t size : {0u, 63u, 65u}) {
    const auto storage = root_ / ("size-" + std::to_string(size));
    write("size-" + std::to_string(size) + "/transport_identity", std::string(size, 'x'));
    auto node = NodeBuilder().storage_path(storage).build();
    ASSERT_TRUE(node.has_value()) << size;
    EXPECT_EQ(std::filesystem::file_size(storage / "transport_identity"), 64u) << size;
    auto again = NodeBuilder().storage_path(storage).build();
    ASSERT_TRUE(again.has_value());
    // The second build must load what the first one saved. A new identity on every build would
    // pass the size check but fail here.
    EXPECT_EQ((*again)->transport_identity_hash(), (*node)->transport_identity_hash()) << size;
  }
  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(root_ / "dir/transport_identity");
  // Unlike a file of the wrong size, a read error is not answered with a new identity; the build
  // fails.
  auto unreadable = NodeBuilder().storage_path(root_ / "dir").build();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "storage error: failed to load identity: Is a directory (os error 21)");
}

TEST_F(NodeBuilding, EntriesAddedOnTheBuilderReachTheSpawners) {
  AutoInterfaceConfig automatic;
  // The byte FF never occurs in valid UTF-8, so this group id cannot be kept as text unchanged.
  automatic.group_id = "g\xFFh";
  automatic.devices = "eth0";
  NodeBuilder builder;
  builder.storage_path(root_ / "s").add_tcp_client("::1", 4242).add_auto(automatic);
  auto node = builder.build();
  ASSERT_TRUE(node.has_value());
  std::vector<InterfaceConfig> seen;
  InterfaceSpawners spawners;
  for (const char* type : {"TCPClientInterface", "AutoInterface"}) {
    // Stands in for the real spawner: it records the entry and returns no slot, so no interface is
    // opened, and the start must still succeed.
    spawners.by_type[type] = [&](const InterfaceConfig& config, InterfaceId, const std::string&,
                                 StartContext&) -> std::expected<std::optional<InterfaceSlot>, StackError> {
      seen.push_back(config);
      return std::nullopt;
    };
  }
  ASSERT_TRUE((*node)->start(spawners).has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target_host, "::1");
  EXPECT_EQ(seen[0].target_port, 4242);
  // EF BF BD is U+FFFD in UTF-8: the one invalid byte is replaced and the letters around it stay.
  EXPECT_EQ(seen[1].group_id, "g\xEF\xBF\xBDh");
  // Not set above, so this is a default that has to be carried into the entry.
  EXPECT_EQ(seen[1].discovery_port, 29716);
  EXPECT_EQ(seen[1].devices, "eth0");
}

// A server entry's address is parsed with its port, so an IPv6 one is kept in brackets, as a
// client's is kept bare for the resolver.
TEST_F(NodeBuilding, ServerEntriesKeepAnIPv6AddressInBrackets) {
  NodeBuilder builder;
  builder.storage_path(root_ / "s")
      .add_tcp_server("127.0.0.1", 0)
      .add_tcp_server("::1", 0)
      .add_tcp_server("[::1]", 0)
      .add_tcp_client("::1", 4242);
  auto node = builder.build();
  ASSERT_TRUE(node.has_value());
  std::vector<InterfaceConfig> seen;
  InterfaceSpawners spawners = standard_interface_spawners();
  // Copied out before the map entry is replaced; the wrapper below would otherwise end up calling
  // itself.
  const auto standard = spawners.by_type["TCPServerInterface"];
  // Records the entry and then hands it to the standard spawner, so the address text is also used
  // by a real listener. Port 0 lets the system pick a free port for each server.
  spawners.by_type["TCPServerInterface"] = [&](const InterfaceConfig& config, InterfaceId id,
                                               const std::string& name, StartContext& context) {
    seen.push_back(config);
    return standard(config, id, name, context);
  };
  // Clients are only recorded, so nothing tries to connect to port 4242.
  spawners.by_type["TCPClientInterface"] =
      [&](const InterfaceConfig& config, InterfaceId, const std::string&,
          StartContext&) -> std::expected<std::optional<InterfaceSlot>, StackError> {
    seen.push_back(config);
    return std::nullopt;
  };
  ASSERT_TRUE((*node)->start(spawners).has_value());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].listen_ip, "127.0.0.1");
  EXPECT_EQ(seen[1].listen_ip, "[::1]");
  // An address given with brackets is not bracketed a second time.
  EXPECT_EQ(seen[2].listen_ip, "[::1]");
  EXPECT_EQ(seen[3].target_host, "::1");
}

}  // namespace
}  // namespace morva::mesh
