/*
 * Checks how a mesh transport is built from its config, and what it then reports. Tests that
 * create a transport take a MeshDir first, ask it for a config with a loopback listener and a
 * federation signer, and pass that to MeshTransport::create, whose result holds either the
 * transport or an error. The good paths look at addresses derived from the federation key, the
 * announce attestation, interface status and the peer table. The failing path swaps in a missing
 * signer or one of the two stub signers and compares the error text.
 */
#include "edge/mesh_transport.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/wire/announce_attestation.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::edge {
namespace {

using namespace testing;

// A classical signer that answers with a key of the given length; signing works.
class ShortKeySigner final : public keyring::HardwareSigner {
 public:
  explicit ShortKeySigner(std::size_t length) : length_(length) {}
  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  // Succeeds whatever the length, so a wrong size shows only where the caller measures the key:
  // ShortKeySigner(31) hands out 31 bytes and no error.
  keyring::KeyringResult<Bytes> public_key() const override { return Bytes(length_, 1); }
  keyring::KeyringResult<Bytes> sign(ByteView) const override { return Bytes(64, 2); }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("none"));
  }
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig&) override { return {}; }
  keyring::KeyringResult<bool> key_exists(std::string_view) const override { return true; }
  keyring::KeyringResult<void> delete_key(std::string_view) override { return {}; }
  std::string alias() const override { return "short"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }

 private:
  std::size_t length_;
};

// Every operation that would need the key fails with the same "offline" error, while the
// algorithm, alias and storage still answer. An EdgeIdentity can therefore be built around it, and
// the failure comes later, when the transport reads the public key.
class UnreadablePqcSigner final : public keyring::PqcSigner {
 public:
  keyring::PqcAlgorithm algorithm() const override { return keyring::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override {
    return std::unexpected(keyring::KeyringError::unsupported("offline"));
  }
  keyring::KeyringResult<Bytes> sign(ByteView) const override {
    return std::unexpected(keyring::KeyringError::unsupported("offline"));
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("offline"));
  }
  std::string alias() const override { return "pqc"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }
};

// A directory tree that lives as long as one test. Declare it before the transports that use it:
// locals are destroyed in reverse order, so the transports then go before their files are removed.
struct MeshDir {
  // The process id keeps test processes running side by side apart, and the counter keeps
  // directories within one process apart: process 4711 gets edge-mesh-4711-0, then
  // edge-mesh-4711-1. As a member initializer it is set before the constructor body creates the
  // directory.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("edge-mesh-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  MeshDir() { std::filesystem::create_directories(root); }
  ~MeshDir() { std::filesystem::remove_all(root); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Each name gets a directory level of its own because the storage directory is placed beside the
  // identity path. Were "a" and "b" put directly under root, both would use the same mesh_storage.
  MeshTransportConfig config(const std::string& name, std::shared_ptr<const EdgeIdentity> signer) const {
    MeshTransportConfig c = MeshTransportConfig::make(root / name / "transport_identity", "fed-key");
    // Port 0 lets the system pick a free port, so two transports can listen at the same time in
    // one test.
    c.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.federation_signer = std::move(signer);
    return c;
  }
};

TEST(MeshTransportConfig, DefaultsAndStoragePlace) {
  const MeshTransportConfig c = MeshTransportConfig::make("/var/lib/edge/transport_identity", "k");
  EXPECT_EQ(c.listen_addr, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 4242));
  EXPECT_TRUE(c.bootstrap_peers.empty());
  EXPECT_EQ(c.announce_interval, std::chrono::seconds(300));
  EXPECT_EQ(c.local_epoch, 0u);
  EXPECT_FALSE(c.enable_transport);
  EXPECT_EQ(mesh_storage_dir("/var/lib/edge/transport_identity"),
            std::filesystem::path("/var/lib/edge/mesh_storage"));
  // A bare file name has an empty parent path; the expected result then spells out the current
  // directory. Path comparison goes by elements, so "mesh_storage" without the dot would not be
  // equal.
  EXPECT_EQ(mesh_storage_dir("transport_identity"), std::filesystem::path("./mesh_storage"));
}

TEST(MeshTransport, BoundToTheFederationKey) {
  MeshDir dir;
  TestIdentity fed("fed-key", 21);
  auto a = MeshTransport::create(dir.config("a", fed.identity));
  ASSERT_TRUE(a) << a.error().message();
  auto b = MeshTransport::create(dir.config("b", fed.identity));
  ASSERT_TRUE(b) << b.error().message();
  const Bytes fed_key = *fed.classical->public_key();
  const auto digest = crypto::sha256(fed_key);
  // With three iterators std::equal stops at the end of the destination, so this checks that the
  // destination is a prefix of the 32-byte SHA-256 digest of the federation public key.
  EXPECT_TRUE(std::equal((*a)->explicit_destination().bytes.begin(), (*a)->explicit_destination().bytes.end(),
                         digest.begin()));
  // Same federation key, different transport identities: one explicit hash, two named ones.
  EXPECT_EQ((*a)->explicit_destination(), (*b)->explicit_destination());
  EXPECT_NE((*a)->named_destination(), (*b)->named_destination());
  EXPECT_NE((*a)->transport_public_keys(), (*b)->transport_public_keys());

  // The announce attestation binds this transport's key to the federation key.
  ASSERT_TRUE((*a)->announce_app_data());
  auto attestation = wire::AnnounceAttestation::from_slice(*(*a)->announce_app_data());
  ASSERT_TRUE(attestation);
  EXPECT_EQ(attestation->federation_key_id, "fed-key");
  EXPECT_EQ(attestation->epoch, 0u);
  EXPECT_TRUE(attestation->verify(fed_key));
  const auto& keys = (*a)->transport_public_keys();
  // The attestation names only bytes 32 to 63 of the transport keys, in base64, not the whole
  // value.
  EXPECT_EQ(attestation->transport_identity_pubkey, base64_encode(ByteView(keys.data() + 32, 32)));

  // The identity file is kept: the same path gives the same transport keys again.
  const auto keys_before = (*a)->transport_public_keys();
  // The first transport is destroyed before its directory is opened again. keys_before is a copy,
  // so it can still be compared afterwards.
  a->reset();
  auto again = MeshTransport::create(dir.config("a", fed.identity));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->transport_public_keys(), keys_before);
}

TEST(MeshTransport, InterfaceStatusEntries) {
  MeshDir dir;
  TestIdentity fed("fed-key", 22);
  MeshTransportConfig c = dir.config("s", fed.identity);
  c.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // The test starts no peer on port 1, yet both clients are expected as "online" below: the status
  // tells of a configured interface, not of an established connection.
  c.bootstrap_peers = {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1),
                       asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1)};
  auto t = MeshTransport::create(std::move(c));
  ASSERT_TRUE(t) << t.error().message();
  const auto status = (*t)->interface_status();
  ASSERT_EQ(status.size(), 3u);
  // The listener comes first, then the bootstrap peers in their configured order. The name carries
  // the configured port 0, not the port the system picked.
  EXPECT_EQ(status[0], InterfaceStatusEntry::make("tcp-server-127.0.0.1:0", "TCPServerInterface", "online"));
  EXPECT_EQ(status[1], InterfaceStatusEntry::make("tcp-client-127.0.0.1:1", "TCPClientInterface", "online"));
  // An IPv6 address is put in brackets so that its own colons stay apart from the one before the
  // port.
  EXPECT_EQ(status[2], InterfaceStatusEntry::make("tcp-client-[::1]:1", "TCPClientInterface", "online"));
  EXPECT_TRUE(status[0].online);
  EXPECT_EQ(status[0].mode, "full");
}

TEST(MeshTransport, ConstructionFailures) {
  MeshDir dir;
  // No federation signer: a warning, the node built (its storage exists), then the refusal.
  auto unsigned_transport = MeshTransport::create(dir.config("none", nullptr));
  ASSERT_FALSE(unsigned_transport);
  EXPECT_EQ(unsigned_transport.error().kind(), TransportError::Kind::Config);
  EXPECT_NE(unsigned_transport.error().message().find("requires a federation signer for v7.0.0"),
            std::string::npos);
  // A refused create still leaves its storage on disk; here MeshDir removes it.
  EXPECT_TRUE(std::filesystem::exists(dir.root / "none" / "mesh_storage"));

  auto short_key = std::make_shared<EdgeIdentity>("fed-key", std::make_shared<ShortKeySigner>(31));
  auto refused = MeshTransport::create(dir.config("short", short_key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "transport configuration error: federation Ed25519 pubkey must be 32 bytes, got 31");

  TestIdentity fed("fed-key", 23);
  // The classical signer is a working one, so the unreadable pqc key is the only cause left for
  // the refusal.
  auto bad_pqc =
      std::make_shared<EdgeIdentity>("fed-key", fed.classical, std::make_shared<UnreadablePqcSigner>());
  auto no_pqc = MeshTransport::create(dir.config("pqc", bad_pqc));
  ASSERT_FALSE(no_pqc);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // text after the prefix is left open, and a mismatch prints the whole message.
  EXPECT_EQ(no_pqc.error().message().rfind("transport configuration error: federation pubkey unavailable for "
                                           "explicit-hash addressing: persist error: pqc public_key: ",
                                           0),
            0u)
      << no_pqc.error().message();
}

TEST(MeshTransport, PeerTableLookup) {
  MeshDir dir;
  TestIdentity fed("fed-key", 24);
  auto t = MeshTransport::create(dir.config("p", fed.identity));
  ASSERT_TRUE(t) << t.error().message();
  mesh::Hash16 h1{};
  h1[0] = 1;
  mesh::Hash16 h2{};
  // The hashes differ only in their first and last bytes (1 and 0 against 0 and 2), so a lookup
  // that compared just the middle would mix the two up.
  h2[15] = 2;
  (*t)->remember_peer("peer-1", h1);
  (*t)->remember_peer("peer-2", h2);
  // The later entry is asked for first, so neither "always the first" nor "always the last" would
  // pass both checks.
  EXPECT_EQ((*t)->lookup_table_entry(h2), "peer-2");
  EXPECT_EQ((*t)->lookup_table_entry(h1), "peer-1");
  mesh::Hash16 near = h2;
  near[0] = 9;  // all 16 bytes must match
  EXPECT_EQ((*t)->lookup_table_entry(near), std::nullopt);
}

}  // namespace
}  // namespace morva::edge
