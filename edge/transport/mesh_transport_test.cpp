#include "edge/transport/mesh_transport.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/wire/announce_attestation.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "morva-crypto/primitives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace morva::edge {
namespace {

using morva::test::eventually;

using testing::run_on;
using testing::test_runtime;
using testing::TestIdentity;

// A classical signer that answers with a key of the given length; signing works.
class ShortKeySigner final : public keyring::HardwareSigner {
 public:
  explicit ShortKeySigner(std::size_t length) : length_(length) {}
  keyring::ClassicalAlgorithm algorithm() const override { return keyring::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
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

struct MeshDir {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("edge-mesh-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  MeshDir() { std::filesystem::create_directories(root); }
  ~MeshDir() { std::filesystem::remove_all(root); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  MeshTransportConfig config(const std::string& name, std::shared_ptr<const EdgeIdentity> signer) const {
    MeshTransportConfig c = MeshTransportConfig::make(root / name / "transport_identity", "fed-key");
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
  EXPECT_TRUE(std::equal((*a)->explicit_destination().bytes.begin(), (*a)->explicit_destination().bytes.end(),
                         digest.begin()));
  // Same federation key, different transport identities: one explicit hash, two named ones.
  EXPECT_EQ((*a)->explicit_destination(), (*b)->explicit_destination());
  EXPECT_NE((*a)->named_destination(), (*b)->named_destination());
  EXPECT_NE((*a)->transport_identity_pubkeys(), (*b)->transport_identity_pubkeys());

  // The announce attestation binds this transport's key to the federation key.
  ASSERT_TRUE((*a)->announce_app_data());
  auto attestation = wire::AnnounceAttestation::from_slice(*(*a)->announce_app_data());
  ASSERT_TRUE(attestation);
  EXPECT_EQ(attestation->federation_key_id, "fed-key");
  EXPECT_EQ(attestation->epoch, 0u);
  EXPECT_TRUE(attestation->verify(fed_key));
  const auto& keys = (*a)->transport_identity_pubkeys();
  EXPECT_EQ(attestation->transport_identity_pubkey, base64_encode(ByteView(keys.data() + 32, 32)));

  // The identity file is kept: the same path gives the same transport keys again.
  const auto keys_before = (*a)->transport_identity_pubkeys();
  a->reset();
  auto again = MeshTransport::create(dir.config("a", fed.identity));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->transport_identity_pubkeys(), keys_before);
}

// Shared-instance specs: each is an entry "local-{role}-{name}"; a server keeps the node's TCP
// server beside its local socket; a server and a client on one node are refused, in either order.
struct LocalSpecCase {
  const char* name;
  std::vector<MeshSharedInstance> specs;  // instance names get the process id appended
  std::vector<std::string> entries;       // empty: refused with the conflict text
};

const std::vector<LocalSpecCase>& local_spec_cases() {
  static const std::vector<LocalSpecCase> cases = {
      {"one server", {{"a", true}}, {"local-server-a", "tcp-server-127.0.0.1:0"}},
      {"two servers",
       {{"a", true}, {"b", true}},
       {"local-server-a", "local-server-b", "tcp-server-127.0.0.1:0"}},
      {"server then client", {{"a", true}, {"b", false}}, {}},
      {"client then server", {{"b", false}, {"a", true}}, {}},
  };
  return cases;
}

class MeshLocalSpecs : public ::testing::TestWithParam<LocalSpecCase> {};

TEST_P(MeshLocalSpecs, EntriesAndConflicts) {
  const LocalSpecCase& c = GetParam();
  MeshDir dir;
  TestIdentity fed("fed-key", 22);
  MeshTransportConfig config = dir.config("s", fed.identity);
  config.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  const std::string suffix = "-" + std::to_string(::getpid());
  for (MeshSharedInstance spec : c.specs) {
    spec.instance_name += suffix;
    config.shared_instances.push_back(spec);
  }
  auto t = MeshTransport::create(std::move(config));
  if (c.entries.empty()) {
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "transport configuration error: " + std::string(LOCAL_INTERFACE_CONFLICT));
    return;
  }
  ASSERT_TRUE(t) << t.error().message();
  std::vector<std::string> names;
  for (const auto& entry : (*t)->interface_status()) names.push_back(entry.name);
  std::vector<std::string> expected = c.entries;
  for (std::string& e : expected)
    if (e.starts_with("local-")) e += suffix;
  EXPECT_EQ(names, expected);
  EXPECT_EQ((*t)->interface_status().front().kind, "LocalInterface");
}

INSTANTIATE_TEST_SUITE_P(Rows, MeshLocalSpecs, ::testing::ValuesIn(local_spec_cases()),
                         morva::test::row_names(local_spec_cases(), &LocalSpecCase::name));

TEST(MeshTransport, InterfaceStatusEntries) {
  MeshDir dir;
  TestIdentity fed("fed-key", 22);
  MeshTransportConfig c = dir.config("s", fed.identity);
  c.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.bootstrap_peers = {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1),
                       asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 1)};
  auto t = MeshTransport::create(std::move(c));
  ASSERT_TRUE(t) << t.error().message();
  const auto status = (*t)->interface_status();
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0], InterfaceStatusEntry::make("tcp-server-127.0.0.1:0", "TCPServerInterface", "online"));
  EXPECT_EQ(status[1], InterfaceStatusEntry::make("tcp-client-127.0.0.1:1", "TCPClientInterface", "online"));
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
  EXPECT_TRUE(std::filesystem::exists(dir.root / "none" / "mesh_storage"));

  auto short_key = std::make_shared<EdgeIdentity>("fed-key", std::make_shared<ShortKeySigner>(31));
  auto refused = MeshTransport::create(dir.config("short", short_key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "transport configuration error: federation Ed25519 pubkey must be 32 bytes, got 31");

  TestIdentity fed("fed-key", 23);
  auto bad_pqc =
      std::make_shared<EdgeIdentity>("fed-key", fed.classical, std::make_shared<UnreadablePqcSigner>());
  auto no_pqc = MeshTransport::create(dir.config("pqc", bad_pqc));
  ASSERT_FALSE(no_pqc);
  EXPECT_EQ(no_pqc.error().message().rfind("transport configuration error: federation pubkey unavailable for "
                                           "explicit-hash addressing: persist error: pqc public_key: ",
                                           0),
            0u)
      << no_pqc.error().message();
}

// --- announces, routes and the send path ---------------------------------------------------------

namespace fedrec = persist::records;

// Confirms every key it was told about with a one-link chain (the key as the directory holds it).
class TableRooting final : public RootingDirectory {
 public:
  fedrec::RootingVerdict root_binding(std::string_view key_id, std::string_view claimed) const override {
    std::scoped_lock lock(mutex);
    ++calls;
    if (verdict) return *verdict;
    auto it = keys.find(std::string(key_id));
    if (it == keys.end()) {
      fedrec::RootingRejection unknown;
      unknown.code = fedrec::RootingRejection::Kind::UnknownKeyId;
      unknown.key_id = std::string(key_id);
      return unknown;
    }
    fedrec::ProvenanceLink leaf;
    leaf.key_id = std::string(key_id);
    leaf.pubkey_ed25519_base64 = it->second;
    leaf.pubkey_ml_dsa_65_base64 = "pq";
    leaf.scrub_signature_pqc = "pq-sig";
    (void)claimed;
    return fedrec::ProvenanceChain{std::string(key_id), {leaf}, true};
  }
  mutable std::mutex mutex;
  mutable int calls = 0;
  std::map<std::string, std::string> keys;  // key id to its Ed25519 key, base64
  std::optional<fedrec::RootingVerdict> verdict;
};

// A peer edge that never runs: its transport identity, federation key and announce.
struct Peer {
  mesh::MeshIdentity identity;
  TestIdentity federation;
  explicit Peer(std::uint8_t seed, std::string key_id = "peer-key")
      : identity(generated(seed)), federation(std::move(key_id), seed) {}
  static mesh::MeshIdentity generated(std::uint8_t seed) {
    mesh::DeterministicRandomSource random(seed);
    return mesh::MeshIdentity::generate(random);
  }
  [[nodiscard]] std::array<std::uint8_t, 32> ed25519() const {
    std::array<std::uint8_t, 32> key{};
    const auto keys = identity.public_key_bytes();
    std::copy(keys.begin() + 32, keys.end(), key.begin());
    return key;
  }
  [[nodiscard]] mesh::ReceivedAnnounce announce(std::uint64_t epoch = 0) const {
    mesh::ReceivedAnnounce a;
    a.public_key = identity.public_key_bytes();
    const std::vector<std::string> aspects{"edge"};
    a.name_hash = mesh::name_hash("morva", aspects);
    a.destination_hash = named_destination_hash(identity.identity_hash());
    a.app_data = *build_announce_attestation(*federation.identity, ed25519(), federation.key_id, epoch);
    return a;
  }
  [[nodiscard]] std::string fed_key_b64() const { return base64_encode(*federation.classical->public_key()); }
};

class FakeBlackholes final : public persist::federation::BlackholeRules {
 public:
  template <class T>
  using Result = persist::federation::Result<T>;
  Result<std::vector<BlackholeRecord>> blackhole_list() const override {
    std::scoped_lock lock(mutex);
    if (list_error)
      return std::unexpected(persist::federation::Error(fedrec::federation::Backend{*list_error}));
    return rules;
  }
  Result<void> blackhole_upsert(ByteView, std::optional<Timestamp>,
                                std::optional<std::string>) const override {
    return {};
  }
  Result<void> blackhole_remove(ByteView) const override { return {}; }
  Result<void> blackhole_record_hit(ByteView) const override {
    std::scoped_lock lock(mutex);
    ++hits;
    return {};
  }
  Result<std::uint64_t> blackhole_prune_expired(Timestamp) const override { return 0; }
  int hit_count() const {
    std::scoped_lock lock(mutex);
    return hits;
  }
  mutable std::mutex mutex;
  mutable int hits = 0;
  std::vector<BlackholeRecord> rules;
  std::optional<std::string> list_error;
};

struct MeshRig {
  MeshDir dir;
  std::shared_ptr<Runtime> runtime = test_runtime();
  TestIdentity own{"own-key", 40};
  std::shared_ptr<TableRooting> rooting = std::make_shared<TableRooting>();
  std::shared_ptr<EdgeEvents> events = std::make_shared<EdgeEvents>(64);
  std::shared_ptr<FakeBlackholes> blackholes = std::make_shared<FakeBlackholes>();

  std::shared_ptr<MeshTransport> make(const std::string& name,
                                      const std::function<void(MeshTransportConfig&)>& adjust = {}) {
    MeshTransportConfig c = dir.config(name, own.identity);
    c.federation_key_id = own.key_id;
    c.rooting = rooting;
    c.events = events;
    c.blackhole_rules = blackholes;
    c.link_timeout = std::chrono::milliseconds(200);
    if (adjust) adjust(c);
    auto t = MeshTransport::create(std::move(c));
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  }
  void deliver(MeshTransport& t, mesh::ReceivedAnnounce announce) {
    auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor());
    run_on(*runtime, t.handle_event(mesh::node_event::AnnounceReceived{std::move(announce), 0}, sender));
  }
};

struct RequestCase {
  const char* name;
  bool abandon_first;
  std::vector<std::variant<Bytes, std::monostate>> reports;  // a response, or a time-out
  bool abandon_after;
  std::string taken;
};

const std::vector<RequestCase>& request_cases() {
  static const std::vector<RequestCase> cases = {
      {"nothing yet", false, {}, false, "nothing"},
      {"a response", false, {Bytes{1, 2}}, false, "response 0102"},
      {"an empty response", false, {Bytes{}}, false, "response "},
      {"a time-out", false, {std::monostate{}}, false, "timed out"},
      {"the response wins over a time-out", false, {std::monostate{}, Bytes{3}}, false, "response 03"},
      {"given up, then answered", true, {Bytes{4}}, false, "nothing"},
      {"given up, then timed out", true, {std::monostate{}}, false, "nothing"},
      {"answered, then given up", false, {Bytes{5}}, true, "nothing"},
  };
  return cases;
}

class MeshTransportRequestRows : public ::testing::TestWithParam<RequestCase> {};

// The node's reports of requests land in the transport's tables; each outcome is taken once by
// the sender, and nothing is kept for a request whose sender gave up.
TEST_P(MeshTransportRequestRows, OutcomesAreTakenOnce) {
  const RequestCase& c = GetParam();
  MeshRig rig;
  auto t = rig.make("requests");
  auto [sender, receiver] = make_inbound_channel(rig.runtime->io_context().get_executor());
  namespace ev = mesh::node_event;
  const mesh::LinkId link{mesh::Hash16{}};
  mesh::Hash16 id{};
  id.fill(1);
  if (c.abandon_first) t->abandon_request(id);
  for (const auto& report : c.reports) {
    mesh::NodeEvent event = std::holds_alternative<Bytes>(report)
                                ? mesh::NodeEvent(ev::ResponseReceived{link, id, std::get<Bytes>(report)})
                                : mesh::NodeEvent(ev::RequestTimedOut{link, id});
    run_on(*rig.runtime, t->handle_event(std::move(event), sender));
  }
  if (c.abandon_after) t->abandon_request(id);
  auto describe = [](const std::optional<MeshTransport::RequestOutcome>& o) -> std::string {
    if (!o) return "nothing";
    return o->response ? "response " + hex_encode(ByteView(*o->response)) : "timed out";
  };
  EXPECT_EQ(describe(t->take_request_outcome(id)), c.taken);
  EXPECT_EQ(describe(t->take_request_outcome(id)), "nothing") << "taken twice";
}

INSTANTIATE_TEST_SUITE_P(Rows, MeshTransportRequestRows, ::testing::ValuesIn(request_cases()),
                         morva::test::row_names(request_cases(), &RequestCase::name));

// The mark of a request given up goes with the one late report it dropped ("given up, then
// answered"): nothing of it stays behind.
TEST(MeshTransportRequests, AGivenUpRequestDropsOnlyItsOneLateReport) {
  MeshRig rig;
  auto t = rig.make("requests");
  auto [sender, receiver] = make_inbound_channel(rig.runtime->io_context().get_executor());
  namespace ev = mesh::node_event;
  const mesh::LinkId link{mesh::Hash16{}};
  mesh::Hash16 id{};
  id.fill(6);
  t->abandon_request(id);
  run_on(*rig.runtime, t->handle_event(ev::ResponseReceived{link, id, Bytes{4}}, sender));
  EXPECT_FALSE(t->take_request_outcome(id).has_value());
  run_on(*rig.runtime, t->handle_event(ev::ResponseReceived{link, id, Bytes{6}}, sender));
  ASSERT_TRUE(t->take_request_outcome(id).has_value());
}

struct AdmissionCase {
  std::string name;
  // The announce delivered, from the peer the directory knows and another known key.
  std::function<mesh::ReceivedAnnounce(const Peer& peer, const Peer& other)> announce;
  bool rooted;
};

const std::vector<AdmissionCase>& admission_cases() {
  static const std::vector<AdmissionCase> cases{
      {"app data is not an attestation",
       [](const Peer& peer, const Peer&) {
         auto a = peer.announce();
         a.app_data = Bytes{'n', 'o'};
         return a;
       },
       false},
      {"attestation replayed inside another identity's announce",
       [](const Peer& peer, const Peer&) {
         auto a = Peer(53).announce();           // a genuine announce of an identity of its own ...
         a.app_data = peer.announce().app_data;  // ... carrying the peer's attestation
         return a;
       },
       false},
      {"destination does not recompute from the keys",
       [](const Peer& peer, const Peer&) {
         auto a = peer.announce();
         a.destination_hash.bytes[0] ^= 1;
         return a;
       },
       false},
      {"attestation signed by a key other than the one the directory confirms",
       [](const Peer& peer, const Peer& other) {
         auto a = peer.announce();
         a.app_data = *build_announce_attestation(*other.federation.identity, peer.ed25519(), "peer-key", 0);
         return a;
       },
       false},
      {"key the directory does not know",
       [](const Peer&, const Peer&) {
         const Peer stranger(54, "stranger");
         return stranger.announce();
       },
       false},
      {"sound announce", [](const Peer& peer, const Peer&) { return peer.announce(); }, true},
  };
  return cases;
}

class MeshAnnounceAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(MeshAnnounceAdmission, AdmissionRules) {
  const AdmissionCase& c = GetParam();
  MeshRig rig;
  const Peer peer(51);
  const Peer other(52, "other-key");
  rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}, {"other-key", other.fed_key_b64()}};
  auto t = rig.make("admit");
  rig.deliver(*t, c.announce(peer, other));
  EXPECT_EQ(t->rooted_peer("peer-key").has_value(), c.rooted);
  if (!c.rooted) return;
  const auto entry = t->rooted_peer("peer-key");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->destination, named_destination_hash(peer.identity.identity_hash()));
  EXPECT_EQ(entry->transport_keys, peer.identity.public_key_bytes());
  EXPECT_EQ(t->rooted_key_of(entry->destination), "peer-key");
}

INSTANTIATE_TEST_SUITE_P(Rows, MeshAnnounceAdmission, ::testing::ValuesIn(admission_cases()),
                         morva::test::row_names(admission_cases(), &AdmissionCase::name));

// The mesh target's records at every level, with their severity, for as long as it lives.
class MeshRecords final : public log::LogBackend {
 public:
  MeshRecords() { log::install_backend(*this); }
  ~MeshRecords() override { log::install_backend(log::stderr_backend()); }
  MeshRecords(const MeshRecords&) = delete;
  MeshRecords& operator=(const MeshRecords&) = delete;

  log::Severity threshold(std::string_view) override { return log::Severity::Trace; }
  void write(const log::LogRecord& record) override {
    if (record.target != MESH_LOG_TARGET) return;
    std::scoped_lock lock(mutex_);
    seen_.emplace_back(std::string(record.text), record.severity);
  }
  // The severities of the records whose text starts with `start`.
  std::vector<log::Severity> severities_of(std::string_view start) {
    std::scoped_lock lock(mutex_);
    std::vector<log::Severity> out;
    for (const auto& [text, severity] : seen_)
      if (text.starts_with(start)) out.push_back(severity);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, log::Severity>> seen_;
};

TEST(MeshAnnounce, EnforcementModesHybridPolicyAndEpochs) {
  MeshRig rig;
  const Peer peer(61);
  rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}};
  auto mismatched = peer.announce();
  mismatched.destination_hash.bytes[3] ^= 0x40;

  // Relaxed enforcement admits the mismatch (an operator's choice, not the default).
  auto advisory = rig.make("advisory", [](MeshTransportConfig& c) {
    c.transport_binding_enforcement = TransportBindingEnforcement::Advisory;
  });
  rig.deliver(*advisory, mismatched);
  EXPECT_TRUE(advisory->rooted_peer("peer-key"));

  // No rooting directory: nothing is admitted and the directory is not asked.
  auto unrooted = rig.make("unrooted", [](MeshTransportConfig& c) { c.rooting = nullptr; });
  rig.deliver(*unrooted, peer.announce());
  EXPECT_FALSE(unrooted->rooted_peer("peer-key"));

  auto strict = rig.make("strict");
  // Under Strict a chain link without its post-quantum half is refused.
  fedrec::ProvenanceLink classical_only;
  classical_only.key_id = "peer-key";
  classical_only.pubkey_ed25519_base64 = peer.fed_key_b64();
  rig.rooting->verdict = fedrec::ProvenanceChain{"peer-key", {classical_only}, true};
  rig.deliver(*strict, peer.announce());
  EXPECT_FALSE(strict->rooted_peer("peer-key"));
  rig.rooting->verdict.reset();

  rig.deliver(*strict, peer.announce(1));
  ASSERT_TRUE(strict->rooted_peer("peer-key"));
  // The same or an older epoch leaves the entry; a newer one replaces it.
  const Peer moved(62);
  auto moved_announce = [&](std::uint64_t epoch) {
    auto a = moved.announce(epoch);
    a.app_data = *build_announce_attestation(*peer.federation.identity, moved.ed25519(), "peer-key", epoch);
    return a;
  };
  {
    // Each ignored re-announce is one record at the finest level.
    MeshRecords records;
    for (std::uint64_t epoch : {1u, 0u}) {
      rig.deliver(*strict, moved_announce(epoch));
      EXPECT_EQ(strict->rooted_peer("peer-key")->transport_keys, peer.identity.public_key_bytes());
    }
    EXPECT_EQ(records.severities_of("stale re-announce ignored (epoch not newer)"),
              (std::vector<log::Severity>{log::Severity::Trace, log::Severity::Trace}));
  }
  rig.deliver(*strict, moved_announce(2));
  EXPECT_EQ(strict->rooted_peer("peer-key")->transport_keys, moved.identity.public_key_bytes());
  EXPECT_EQ(strict->rooted_peer("peer-key")->epoch, 2u);
}

// A transport that has rooted one peer, with a store-and-forward queue attached (not enabled).
struct SendRig {
  MeshRig rig;
  const Peer peer{71};
  std::shared_ptr<StoreAndForward> held = std::make_shared<StoreAndForward>();
  std::shared_ptr<MeshTransport> t;
  SendRig() {
    rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}};
    t = rig.make("send", [&](MeshTransportConfig& c) { c.store_and_forward = held; });
    rig.deliver(*t, peer.announce());
  }
};

fedrec::BlackholeRecord blackhole_rule(const std::array<std::uint8_t, 16>& h, std::optional<Timestamp> until,
                                       std::int64_t added) {
  fedrec::BlackholeRecord r;
  r.identity_hash = h;
  r.until = until;
  r.reason = "abuse";
  r.added_at = Timestamp::from_unix_seconds(added);
  return r;
}

// The rooted peer's destination, another one, and times either side of now.
struct BlackholeTimes {
  std::array<std::uint8_t, 16> hash;
  std::array<std::uint8_t, 16> other_hash;
  std::optional<Timestamp> past;
  std::optional<Timestamp> future;
};

struct BlackholeCase {
  std::string name;
  std::function<std::vector<fedrec::BlackholeRecord>(const BlackholeTimes&)> rules;
  TransportError::Kind expected;  // Timeout: the send got as far as the link
};

const std::vector<BlackholeCase>& blackhole_cases() {
  using V = std::vector<fedrec::BlackholeRecord>;
  static const std::vector<BlackholeCase> cases{
      {"no rules", [](const BlackholeTimes&) { return V{}; }, TransportError::Kind::Timeout},
      {"expired rule", [](const BlackholeTimes& x) { return V{blackhole_rule(x.hash, x.past, 1)}; },
       TransportError::Kind::Timeout},
      {"rule of another destination",
       [](const BlackholeTimes& x) { return V{blackhole_rule(x.other_hash, std::nullopt, 1)}; },
       TransportError::Kind::Timeout},
      {"permanent rule", [](const BlackholeTimes& x) { return V{blackhole_rule(x.hash, std::nullopt, 1)}; },
       TransportError::Kind::PeerBlackholed},
      {"rule running an hour more",
       [](const BlackholeTimes& x) { return V{blackhole_rule(x.hash, x.future, 1)}; },
       TransportError::Kind::PeerBlackholed},
      // An older expired rule listed first does not let the newer active one pass.
      {"expired then active",
       [](const BlackholeTimes& x) {
         return V{blackhole_rule(x.hash, x.past, 1), blackhole_rule(x.hash, x.future, 2)};
       },
       TransportError::Kind::PeerBlackholed},
  };
  return cases;
}

class MeshTransportSendBlackholes : public ::testing::TestWithParam<BlackholeCase> {};

TEST_P(MeshTransportSendBlackholes, RoutesBlackholesAndLinks) {
  const BlackholeCase& c = GetParam();
  SendRig s;
  MeshRig& rig = s.rig;
  auto& t = s.t;
  ASSERT_TRUE(t->rooted_peer("peer-key"));
  const auto hash = t->rooted_peer("peer-key")->destination.bytes;
  auto other_hash = hash;
  other_hash[15] ^= 1;
  const Timestamp now = Timestamp::now();
  const BlackholeTimes times{hash, other_hash, now.checked_sub(Duration::from_secs(5)),
                             now.checked_add(Duration::from_secs(3600))};
  {
    std::scoped_lock lock(rig.blackholes->mutex);
    rig.blackholes->rules = c.rules(times);
    rig.blackholes->hits = 0;
  }
  auto sent = run_on(*rig.runtime, t->send("peer-key", Bytes{1}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), c.expected) << sent.error().message();
  // The peer never answers: the link the send opened is closed again, none is left behind.
  EXPECT_EQ(t->node().with_node([](mesh::Node& n) { return n.links().size(); }), 0u);
  if (c.expected == TransportError::Kind::PeerBlackholed) {
    // The hash as its byte list, reason and until in their optional debug forms.
    EXPECT_TRUE(sent.error().message().starts_with("peer blackholed: identity_hash=["))
        << sent.error().message();
    EXPECT_NE(sent.error().message().find(" reason=Some(\"abuse\") until="), std::string::npos)
        << sent.error().message();
    if (c.name == "permanent rule") {
      EXPECT_TRUE(sent.error().message().ends_with(" until=None"));
    }
    for (int i = 0; i < 200 && rig.blackholes->hit_count() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.blackholes->hit_count(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MeshTransportSendBlackholes, ::testing::ValuesIn(blackhole_cases()),
                         morva::test::row_names(blackhole_cases(), &BlackholeCase::name));

TEST(MeshTransportSend, UnreadableRulesSizeAndUnknownDestinations) {
  SendRig s;
  MeshRig& rig = s.rig;
  auto& t = s.t;
  auto& held = s.held;
  ASSERT_TRUE(t->rooted_peer("peer-key"));
  {
    std::scoped_lock lock(rig.blackholes->mutex);
    rig.blackholes->list_error = "disk I/O error";
  }
  auto unreadable = run_on(*rig.runtime, t->send("peer-key", Bytes{1}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "transport-level i/o error: blackhole_list (check): backend: disk I/O error");

  // Size first, whatever the destination; then unknown destinations.
  auto too_large = run_on(*rig.runtime, t->send("nobody", Bytes(MESH_MAX_ENVELOPE_BYTES + 1, 0)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), TransportError::Kind::EnvelopeTooLarge);
  auto unknown = run_on(*rig.runtime, t->send("nobody", Bytes{2}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), TransportError::Kind::Unreachable);  // the queue is attached, not enabled
  EXPECT_EQ(held->pending_count("nobody"), 0u);

  auto holding = rig.make("holding", [&](MeshTransportConfig& c) {
    c.store_and_forward = held;
    c.store_and_forward_enabled = true;
  });
  auto queued = run_on(*rig.runtime, holding->send("nobody", Bytes{3}));
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->kind, TransportSendOutcome::Kind::Queued);
  EXPECT_EQ(held->pending_count("nobody"), 1u);
}

// The link a send waits for ends before it is established: the send ends then, with the close as
// its error and that the peer cannot have taken the envelope, however long its link time-out.
struct LinkEndCase {
  std::string name;
  std::function<void(MeshRig&, MeshTransport&, const mesh::LinkId&)> end;
  std::string error;
};

const std::vector<LinkEndCase>& link_end_cases() {
  static const std::vector<LinkEndCase> cases{
      // What the listen loop hands over when the node gives up a link whose peer is gone.
      {"given up by the node",
       [](MeshRig& rig, MeshTransport& t, const mesh::LinkId& link) {
         auto [sender, receiver] = make_inbound_channel(rig.runtime->io_context().get_executor());
         run_on(*rig.runtime,
                t.handle_event(mesh::node_event::LinkClosed{link, mesh::LinkCloseReason::Timeout, true,
                                                            mesh::DestinationHash{}},
                               sender));
       },
       "transport-level i/o error: mesh link closed: Timeout; the peer cannot have taken the envelope: its "
       "link "
       "never came up"},
      // Closed in the node by another caller: the close reaches the send from the node's thread.
      {"closed in the node",
       [](MeshRig&, MeshTransport& t, const mesh::LinkId& link) { ASSERT_TRUE(t.node().close_link(link)); },
       "transport-level i/o error: mesh link closed: Normal; the peer cannot have taken the envelope: its "
       "link "
       "never came up"},
  };
  return cases;
}

class MeshTransportLinkEnds : public ::testing::TestWithParam<LinkEndCase> {};

TEST_P(MeshTransportLinkEnds, TheWaitForTheLinkEndsWithIt) {
  const LinkEndCase& c = GetParam();
  MeshRig rig;
  const Peer peer{72};
  rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}};
  auto t = rig.make("ends", [](MeshTransportConfig& cfg) { cfg.link_timeout = std::chrono::seconds(120); });
  rig.deliver(*t, peer.announce());
  ASSERT_TRUE(t->rooted_peer("peer-key"));
  auto sending = asio::co_spawn(rig.runtime->io_context(), t->send("peer-key", Bytes{1}), asio::use_future);
  // The peer never answers: the link stays pending until it is ended. It is ended once the send
  // has handed the node what goes out on its establishment, so the send is waiting by then.
  std::optional<mesh::LinkId> link;
  for (int i = 0; i < 400 && !link; ++i) {
    link = t->node().with_node([](mesh::Node& n) -> std::optional<mesh::LinkId> {
      if (n.links().empty() || !n.links().begin()->second.established_send) return std::nullopt;
      return n.links().begin()->first;
    });
    if (!link) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(link);
  c.end(rig, *t, *link);
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "waited out the time-out";
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(sent.error().message(), c.error);
  EXPECT_TRUE(sent.error().never_taken());
  EXPECT_EQ(t->node().with_node([](mesh::Node& n) { return n.links().size(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, MeshTransportLinkEnds, ::testing::ValuesIn(link_end_cases()),
                         morva::test::row_names(link_end_cases(), &LinkEndCase::name));

// A send whose caller stops waiting at a deadline ends by it rather than at the transport's own
// time for the stage it is in, its link closed: here a link to a peer that never answers, pending
// (its own time two minutes) when the deadline comes. The peer cannot have taken the envelope.
TEST(MeshTransportSendBy, ASendPendingOnItsLinkEndsByItsCallersDeadline) {
  MeshRig rig;
  const Peer peer{73};
  rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}};
  auto t = rig.make("by", [](MeshTransportConfig& cfg) { cfg.link_timeout = std::chrono::seconds(120); });
  rig.deliver(*t, peer.announce());
  ASSERT_TRUE(t->rooted_peer("peer-key"));
  auto sending =
      asio::co_spawn(rig.runtime->io_context(),
                     t->send_by("peer-key", Bytes{1}, SteadyClock::now() + std::chrono::milliseconds(200)),
                     asio::use_future);
  ASSERT_TRUE(morva::test::ends_within(sending, "the send (waiting out its link's own time)",
                                       std::chrono::seconds(60)));
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Timeout) << sent.error().message();
  EXPECT_TRUE(sent.error().never_taken());
  EXPECT_EQ(t->node().with_node([](mesh::Node& n) { return n.links().size(); }), 0u);
}

// A large envelope is compressed off the runtime's workers: the one worker of the runtime runs a
// task while the send's compression is under way (begun and not ended on the transport's own
// threads), and the resource reaches its link after (pending: the peer never answers). The payload
// repeats every 256 bytes, which the block sort takes a long while over.
TEST(MeshTransportSend, ALargeEnvelopeIsCompressedOffTheRuntimesWorkers) {
  MeshRig rig;
  auto one_worker = Runtime::start({.workers = 1, .thread_name = "one-worker"});
  ASSERT_TRUE(one_worker);
  rig.runtime = *one_worker;
  const Peer peer{74};
  rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}};
  auto t = rig.make("apart", [](MeshTransportConfig& cfg) { cfg.link_timeout = std::chrono::seconds(120); });
  rig.deliver(*t, peer.announce());
  ASSERT_TRUE(t->rooted_peer("peer-key"));
  Bytes envelope(1 << 20);
  for (std::size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<std::uint8_t>(i * 7);
  auto sending = asio::co_spawn(
      rig.runtime->io_context(),
      t->send_by("peer-key", envelope, SteadyClock::now() + std::chrono::seconds(60)), asio::use_future);
  const auto placed = [&] {
    return t->node().with_node([](mesh::Node& n) {
      return !n.links().empty() && n.links().begin()->second.established_send.has_value();
    });
  };
  EXPECT_TRUE(testing::worker_runs_during(*rig.runtime, t->compressing(), 1, "the envelope's compression"))
      << "the runtime's one worker ran nothing while the envelope was compressed";
  ASSERT_TRUE(eventually(placed)) << "the compressed envelope never reached its link";
  const auto link = t->node().with_node([](mesh::Node& n) { return n.links().begin()->first; });
  ASSERT_TRUE(t->node().close_link(link));
  ASSERT_TRUE(morva::test::ends_within(sending, "the send on its closed link", std::chrono::seconds(60)));
}

TEST(MeshTransportListen, TwiceRefusedAndAnIntervalOutsideItsRangeRefused) {
  MeshRig rig;
  auto t = rig.make("listen");
  auto [sender, receiver] = make_inbound_channel(rig.runtime->io_context().get_executor());
  auto first = asio::co_spawn(rig.runtime->io_context(), t->listen(sender), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = run_on(*rig.runtime, t->listen(sender));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "transport configuration error: listen called twice");
  t->stop();
  EXPECT_TRUE(first.get());

  MeshTransportConfig zero = rig.dir.config("zero", rig.own.identity);
  zero.announce_interval = std::chrono::seconds(0);
  auto refused = MeshTransport::create(std::move(zero));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "transport configuration error: announce_interval_seconds must be greater than 0");
  // A period the clock cannot add to its now is refused before anything runs on it.
  MeshTransportConfig endless = rig.dir.config("endless", rig.own.identity);
  endless.announce_interval = std::chrono::seconds(MAX_ANNOUNCE_INTERVAL_SECONDS + 1);
  auto too_long = MeshTransport::create(std::move(endless));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "transport configuration error: announce_interval_seconds must be at most 4294967295");
}

// Two transports in one process over loopback TCP: a peer that has not rooted the sender takes
// no resource from it, however the link came up; once it has, the envelope arrives, attributed.
// Two transports on loopback: A roots B from the start; B roots A once a test says so. B's inbound
// channel judges when asked, as the edge's inbound loop does.
class MeshTransportPair : public ::testing::Test {
 protected:
  void start(InboundJudging judging,
             std::chrono::milliseconds resource_timeout = std::chrono::milliseconds(1500),
             std::size_t b_capacity = INBOUND_CHANNEL_CAPACITY,
             InboundJudging a_judging = InboundJudging::None) {
    a_rooting->keys = {{"b-key", base64_encode(*b_id.classical->public_key())}};
    const asio::ip::address host = asio::ip::make_address(loopback);
    asio::io_context probe;
    asio::ip::tcp::acceptor acceptor(probe, asio::ip::tcp::endpoint(host, 0));
    b_port = acceptor.local_endpoint().port();
    acceptor.close();
    resource_time_out = resource_timeout;
    MeshTransportConfig bc = config("b", b_id, b_rooting);
    bc.events = b_events;
    bc.listen_addr = asio::ip::tcp::endpoint(host, b_port);
    auto built_b = MeshTransport::create(std::move(bc));
    ASSERT_TRUE(built_b) << built_b.error().message();
    b = *built_b;
    MeshTransportConfig ac = config("a", a_id, a_rooting);
    ac.bootstrap_peers = {asio::ip::tcp::endpoint(host, b_port)};
    auto built_a = MeshTransport::create(std::move(ac));
    ASSERT_TRUE(built_a) << built_a.error().message();
    a = *built_a;
    auto [a_sender, a_receiver] =
        make_inbound_channel(runtime->io_context().get_executor(), INBOUND_CHANNEL_CAPACITY, a_judging);
    auto [b_sender, b_receiver] =
        make_inbound_channel(runtime->io_context().get_executor(), b_capacity, judging);
    a_inbound.emplace(std::move(a_receiver));
    b_inbound.emplace(std::move(b_receiver));
    b_feed.emplace(b_sender);
    a_listen = asio::co_spawn(runtime->io_context(), a->listen(a_sender), asio::use_future);
    b_listen = asio::co_spawn(b_runtime->io_context(), b->listen(b_sender), asio::use_future);
    ASSERT_TRUE(eventually([&] { return a->rooted_peer("b-key").has_value(); }));
  }

  MeshTransportConfig config(const std::string& name, const TestIdentity& id,
                             std::shared_ptr<TableRooting> rooting) {
    MeshTransportConfig c = dir.config(name, id.identity);
    c.federation_key_id = id.key_id;
    c.rooting = std::move(rooting);
    c.announce_interval = announce_every;
    c.resource_timeout = resource_time_out;
    c.link_timeout = std::chrono::milliseconds(5000);
    return c;
  }

  // B goes (its node and listener gone, as a killed process's) and starts again on its port with
  // its identity, rooting A; its inbound channel judges when asked.
  void restart_b() {
    b->stop_listening();
    if (b_listen.valid()) b_listen.wait();
    b_feed.reset();
    b_inbound.reset();
    b.reset();
    MeshTransportConfig bc = config("b", b_id, b_rooting);
    bc.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address(loopback), b_port);
    auto built_b = MeshTransport::create(std::move(bc));
    ASSERT_TRUE(built_b) << built_b.error().message();
    b = *built_b;
    auto [b_sender, b_receiver] = make_inbound_channel(b_runtime->io_context().get_executor(),
                                                       INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
    b_inbound.emplace(std::move(b_receiver));
    b_feed.emplace(b_sender);
    b_listen = asio::co_spawn(b_runtime->io_context(), b->listen(b_sender), asio::use_future);
  }

  // A goes as B does in restart_b, and starts again with its identity and its client to B; its
  // inbound channel judges when asked.
  void restart_a() {
    a->stop_listening();
    if (a_listen.valid()) a_listen.wait();
    a_inbound.reset();
    a.reset();
    MeshTransportConfig ac = config("a", a_id, a_rooting);
    ac.bootstrap_peers = {asio::ip::tcp::endpoint(asio::ip::make_address(loopback), b_port)};
    auto built_a = MeshTransport::create(std::move(ac));
    ASSERT_TRUE(built_a) << built_a.error().message();
    a = *built_a;
    auto [a_sender, a_receiver] = make_inbound_channel(runtime->io_context().get_executor(),
                                                       INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
    a_inbound.emplace(std::move(a_receiver));
    a_listen = asio::co_spawn(runtime->io_context(), a->listen(a_sender), asio::use_future);
  }

  void b_roots_a() {
    {
      std::scoped_lock lock(b_rooting->mutex);
      b_rooting->keys = {{"a-key", base64_encode(*a_id.classical->public_key())}};
    }
    ASSERT_TRUE(eventually([&] { return b->rooted_peer("a-key").has_value(); }));
  }

  std::optional<InboundEnvelope> next_at_b() {
    std::optional<InboundEnvelope> frame;
    (void)eventually([&] { return (frame = b_inbound->try_receive()).has_value(); });
    return frame;
  }
  // `from` sends `envelope` to `to` again once its peer is back: taken (`next` gives it) and
  // delivered.
  void delivered_again(MeshTransport& from, const std::string& to, const Bytes& envelope,
                       const std::function<std::optional<InboundEnvelope>()>& next) {
    auto again = asio::co_spawn(runtime->io_context(), from.send(to, envelope), asio::use_future);
    std::optional<InboundEnvelope> retaken = next();
    ASSERT_TRUE(retaken);
    EXPECT_EQ(retaken->bytes, envelope);
    retaken->judge(InboundVerdict::taken_now());
    ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto delivered = again.get();
    ASSERT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(delivered->kind, TransportSendOutcome::Kind::Delivered);
  }

  std::optional<InboundEnvelope> next_at_a() {
    std::optional<InboundEnvelope> frame;
    (void)eventually([&] { return (frame = a_inbound->try_receive()).has_value(); });
    return frame;
  }

  // The listen loops end before the transports go, whatever the outcome.
  void TearDown() override {
    if (a) a->stop();
    if (b) b->stop();
    if (a_listen.valid()) a_listen.wait();
    if (b_listen.valid()) b_listen.wait();
  }

  std::string loopback = "127.0.0.1";  // B's listener and A's way to it
  std::uint16_t b_port = 0;
  std::chrono::milliseconds resource_time_out{1500};
  std::chrono::seconds announce_every{1};  // each edge's own announces
  MeshDir dir;
  std::shared_ptr<Runtime> runtime = test_runtime();
  std::shared_ptr<Runtime> b_runtime = runtime;  // B's listen loop's
  std::shared_ptr<EdgeEvents> b_events;          // B's bus, when a test reads it
  TestIdentity a_id{"a-key", 81};
  TestIdentity b_id{"b-key", 82};
  std::shared_ptr<TableRooting> a_rooting = std::make_shared<TableRooting>();
  std::shared_ptr<TableRooting> b_rooting = std::make_shared<TableRooting>();
  std::shared_ptr<MeshTransport> a, b;
  std::optional<InboundReceiver> a_inbound, b_inbound;
  std::optional<InboundSender> b_feed;  // B's channel as its listen loop has it
  std::future<std::expected<void, TransportError>> a_listen, b_listen;
};

TEST_F(MeshTransportPair, ResourcesOnlyFromRootedPeers) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::None, MESH_ROOTING_WAIT * 3));
  // B does not know A's key: the link comes up, the resource is held a while for B to root A,
  // then refused saying why, and the send ends as refused (not at its time-out) by a state of the
  // receiver, so that it is tried again promptly.
  const Bytes envelope(3000, 0x5a);
  auto refused = run_on(*runtime, a->send("b-key", envelope));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->kind, TransportSendOutcome::Kind::Rejected);
  EXPECT_EQ(refused->refusal, "sender_not_rooted");
  EXPECT_TRUE(refusal_may_pass_later(refused->refusal));
  EXPECT_NE(refused->reason.find("has not rooted the sender's mesh identity"), std::string::npos)
      << refused->reason;
  EXPECT_FALSE(b_inbound->try_receive());

  // Once B roots A (on A's next announce), the same envelope arrives, carrying A's key id.
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  auto delivered = run_on(*runtime, a->send("b-key", envelope));
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->kind, TransportSendOutcome::Kind::Delivered);
  std::optional<InboundEnvelope> frame = next_at_b();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, envelope);
  EXPECT_EQ(frame->peer_text, std::optional<std::string>("a-key"));
  EXPECT_EQ(frame->transport_id, "mesh");
}

// B's node tells B's tables and bus of a link as it comes up, also while B's listen loop
// cannot run: both workers of its runtime are held.
TEST_F(MeshTransportPair, ALinkIsToldWhileTheListenLoopIsHeld) {
  b_runtime = test_runtime();
  b_events = std::make_shared<EdgeEvents>(64);
  EventReceiver told = b_events->subscribe(EdgeEvents::Category::Link);
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::None));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(b_runtime->io_context(), [&held, released] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
  auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", Bytes(300, 0x5c)), asio::use_future);
  std::vector<std::string> messages;
  while (messages.size() < 2) {
    auto item = told.recv_for(std::chrono::seconds(30));
    if (!item) break;
    if (const auto* event = std::get_if<EdgeEvent>(&*item)) messages.push_back(event->message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"link established", "link identified"}));
  EXPECT_EQ(b->open_link_count(), 1u);
  release.set_value();
  (void)sending.wait_for(std::chrono::seconds(30));
}

// Whether a connection to B's listener is held as a known peer's (its place kept under a flood).
bool holds_known_peers_connection(const MeshTransport& transport) {
  mesh::MeshNode& node = transport.node();
  const std::vector<mesh::InterfaceId> connections = node.with_node([](mesh::Node& n) {
    std::vector<mesh::InterfaceId> ids;
    for (const auto& [id, source] : n.transport().interface_sources()) ids.push_back(id);
    return ids;
  });
  std::lock_guard lock(node.interface_handles()->mutex);
  for (mesh::InterfaceId id : connections) {
    auto it = node.interface_handles()->entries.find(id);
    if (it != node.interface_handles()->entries.end() && it->second->known_peer.load()) return true;
  }
  return false;
}

// A's connection to B's listener is held as a known peer's once A proved on a link an identity
// whose federation key B roots, not while B does not know A.
TEST_F(MeshTransportPair, ARootedPeersConnectionIsHeldAsAKnownPeers) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::None, MESH_ROOTING_WAIT * 3));
  const Bytes envelope(300, 0x5b);
  auto refused = run_on(*runtime, a->send("b-key", envelope));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->kind, TransportSendOutcome::Kind::Rejected);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the driver's next mark
  EXPECT_FALSE(holds_known_peers_connection(*b));

  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  auto delivered = run_on(*runtime, a->send("b-key", envelope));
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->kind, TransportSendOutcome::Kind::Delivered);
  EXPECT_TRUE(eventually([&] { return holds_known_peers_connection(*b); }));
}

// Two nodes that have just met: A's first send reaches B a moment before B's host makes A known
// (in the last meeting seconds later, as a loaded host roots a peer's announce). B holds the
// advertisement for the rooting instead of refusing it, so the first envelope is taken, every
// time.
TEST_F(MeshTransportPair, AFirstSendWaitsForTheReceiverToRootItsSender) {
  const Bytes envelope(1500, 0x3c);
  constexpr int MEETINGS = 11;
  for (int meeting = 0; meeting < MEETINGS; ++meeting) {
    SCOPED_TRACE(meeting);
    if (meeting > 0) {
      TearDown();
      a.reset();
      b.reset();
      a_inbound.reset();
      b_inbound.reset();
      b_feed.reset();
      b_rooting = std::make_shared<TableRooting>();
      a_rooting = std::make_shared<TableRooting>();
    }
    // A's send waits for its resource's answer longer than B holds it, as with the defaults.
    ASSERT_NO_FATAL_FAILURE(start(InboundJudging::None, MESH_ROOTING_WAIT * 3));
    auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", envelope), asio::use_future);
    // B's host makes A known once A has proved who it is on its link, the advertisement of the
    // envelope right behind the proof.
    (void)eventually([&] {
      return b->node().with_node([](mesh::Node& n) {
        for (const auto& [id, link] : n.links())
          if (link.link.remote_identity) return true;
        return false;
      });
    });
    std::array<std::uint8_t, 32> a_key{};
    std::copy(a->transport_identity_pubkeys().begin() + 32, a->transport_identity_pubkeys().end(),
              a_key.begin());
    if (meeting == MEETINGS - 1) std::this_thread::sleep_for(std::chrono::seconds(3));
    b->prime_peer("a-key", a_key, a->named_destination());
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto sent = sending.get();
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Delivered) << sent->reason;
    std::optional<InboundEnvelope> frame = next_at_b();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->peer_text, std::optional<std::string>("a-key"));
  }
}

// B listening on the IPv6 loopback: A links to it there and the envelope arrives.
TEST_F(MeshTransportPair, APeerLinksToAListenerOnIPv6) {
  loopback = "::1";
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::None));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  EXPECT_TRUE(b->interface_status().front().name.starts_with("tcp-server-[::1]:"));
  const Bytes envelope(1500, 0x61);
  auto delivered = run_on(*runtime, a->send("b-key", envelope));
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->kind, TransportSendOutcome::Kind::Delivered);
  std::optional<InboundEnvelope> frame = next_at_b();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, envelope);
}

// A's send ends as B's edge judged the envelope: delivered only when taken, a refusal (or no
// verdict at all) comes back as a rejection at once, a refusal of B's passing state (a sender's
// share of the replay window full) as an i/o error A retries, and the next send is served. A
// refusal by one of the refusal tokens tells A that token (its sentence on A's side, no key of
// B's); one without a known token, or no verdict, reads as ever.
TEST_F(MeshTransportPair, TheSenderLearnsTheReceiversVerdict) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  const std::string bare = "mesh: the receiving edge refused the envelope";
  struct Case {
    std::optional<InboundVerdict> verdict;              // none: dropped unjudged
    std::optional<TransportSendOutcome::Kind> outcome;  // none: an i/o error
    std::string refusal;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {InboundVerdict::refused("replay_detected"), TransportSendOutcome::Kind::Rejected, "replay_detected",
       bare + ": " + inbound_refusal_reason("replay_detected")},
      {InboundVerdict::taken_now(), TransportSendOutcome::Kind::Delivered, "", ""},
      {InboundVerdict::refused("replay_window_full"), std::nullopt, "", ""},
      // Dropped with no reason named: a refusal of these bytes all the same, so the generic one.
      {std::nullopt, TransportSendOutcome::Kind::Rejected, "refused", bare},
      {InboundVerdict::refused("verify_unavailable"), std::nullopt, "", ""},
      {InboundVerdict::refused("unknown_key", "a-key"), TransportSendOutcome::Kind::Rejected, "unknown_key",
       bare + ": unknown_key: sender key not registered at the receiver; register it there with "
              "Engine.register_federation_key() (its signed key record)"},
      // A token this edge does not know: likewise the generic refusal.
      {InboundVerdict::refused("a_token_of_no_table", "a-key"), TransportSendOutcome::Kind::Rejected,
       "refused", bare},
      {InboundVerdict::taken_now(), TransportSendOutcome::Kind::Delivered, "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bytes envelope(2000, static_cast<std::uint8_t>(0x30 + i));
    auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", envelope), asio::use_future);
    std::optional<InboundEnvelope> frame = next_at_b();
    ASSERT_TRUE(frame) << "case " << i;
    EXPECT_EQ(frame->bytes, envelope);
    if (cases[i].verdict) {
      frame->judge(*cases[i].verdict);
    } else {
      frame.reset();
    }
    auto sent = sending.get();
    if (!cases[i].outcome) {
      ASSERT_FALSE(sent) << "case " << i;
      EXPECT_EQ(sent.error().kind(), TransportError::Kind::Io)
          << "case " << i << ": " << sent.error().message();
      continue;
    }
    ASSERT_TRUE(sent) << "case " << i << ": " << sent.error().message();
    EXPECT_EQ(sent->kind, *cases[i].outcome) << "case " << i;
    EXPECT_EQ(sent->refusal, cases[i].refusal) << "case " << i;
    EXPECT_EQ(sent->reason, cases[i].reason) << "case " << i;
  }
}

// B's inbound channel has no room when A's envelope completes: the envelope waits in the listen
// loop's way instead of being handed on from the node's thread, and arrives, judged, once the
// channel frees a place.
TEST_F(MeshTransportPair, AnEnvelopeForAFullChannelWaitsForRoom) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported, std::chrono::seconds(20), 1));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  InboundEnvelope filler{Bytes{7}, std::nullopt, "mesh", Timestamp::now()};
  ASSERT_EQ(b_feed->try_send(filler), InboundSender::Offered::Queued);
  const Bytes envelope(2000, 0x61);
  auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", envelope), asio::use_future);
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  std::optional<InboundEnvelope> first = b_inbound->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, Bytes{7});
  std::optional<InboundEnvelope> frame = next_at_b();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, envelope);
  EXPECT_EQ(frame->peer_text, std::optional<std::string>("a-key"));
  frame->judge(InboundVerdict::taken_now());
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Delivered);
}

// B's edge judges A's envelope only after HTTPS's wait for a verdict would have ended (it waited
// its turn behind others): the mesh sets no wait of its own, so A hears B's verdict, however late,
// and no refusal B never made.
TEST_F(MeshTransportPair, AVerdictLaterThanTheHttpsWaitIsTheOneTheSenderHears) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported, std::chrono::seconds(120)));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  const Bytes envelope(2000, 0x4a);
  auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", envelope), asio::use_future);
  std::optional<InboundEnvelope> frame = next_at_b();
  ASSERT_TRUE(frame);
  EXPECT_EQ(sending.wait_for(INBOUND_VERDICT_WAIT + std::chrono::seconds(2)), std::future_status::timeout)
      << "the send ended before B judged its envelope";
  frame->judge(InboundVerdict::taken_now());
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "no proof after the verdict";
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Delivered);
}

// B closes the link while A waits for the proof of its envelope: A's send ends on the close, not
// at its resource time-out, and says the link closed.
TEST_F(MeshTransportPair, APeerClosingTheLinkEndsTheSend) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported, std::chrono::seconds(120)));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  const Bytes envelope(2000, 0x44);
  auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", envelope), asio::use_future);
  std::optional<InboundEnvelope> frame = next_at_b();  // held unjudged: no proof, no refusal yet
  ASSERT_TRUE(frame);
  // The link the envelope came on (a second request of A's, sent beside its first as B's announce
  // crossed it, may wait unfinished beside it).
  const auto links = b->node().with_node([](mesh::Node& n) {
    std::vector<mesh::LinkId> ids;
    for (const auto& [id, link] : n.links())
      if (link.link.status == mesh::LinkStatus::Active) ids.push_back(id);
    return ids;
  });
  ASSERT_EQ(links.size(), 1u);
  ASSERT_TRUE(b->node().close_link(links[0]));
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "waited out the time-out";
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Io);
  // All of it had left (B holds it): the error says B may have taken it, and no more.
  EXPECT_EQ(
      sent.error().message(),
      "transport-level i/o error: mesh link closed: PeerClosed; the peer may have taken the envelope: all "
      "of it had left, no proof came");
  EXPECT_FALSE(sent.error().never_taken());
  frame->judge(InboundVerdict::taken_now());  // too late: the link is gone, nothing is proved
}

// The same once the link is up and all of the envelope has left: B holds it unjudged (no proof
// yet, its resource's own time five minutes) until after the send has ended by its caller's
// deadline, which says the peer may have taken it, and A's link is closed.
TEST_F(MeshTransportPair, ASendAwaitingItsProofEndsByItsCallersDeadline) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported, std::chrono::seconds(300)));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  const Bytes envelope(2000, 0x45);
  // Time enough for the link and the envelope on a loaded machine, far less than the resource's.
  auto sending = asio::co_spawn(runtime->io_context(),
                                a->send_by("b-key", envelope, SteadyClock::now() + std::chrono::seconds(5)),
                                asio::use_future);
  std::optional<InboundEnvelope> frame = next_at_b();  // held unjudged: no proof, no refusal
  ASSERT_TRUE(frame);
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the send ended before B held the envelope";
  ASSERT_TRUE(morva::test::ends_within(sending, "the send (waiting out its resource's own time)",
                                       std::chrono::seconds(60)));
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Timeout) << sent.error().message();
  EXPECT_FALSE(sent.error().never_taken());
  EXPECT_TRUE(eventually([&] { return a->open_link_count() == 0; })) << "a's link was left open";
  frame->judge(InboundVerdict::taken_now());  // too late: the send has ended
}

// B is killed right after it took A's envelope (held unjudged: no proof left it) and starts again:
// A's client connects to it again, which ends the send waiting on the old link (it went over the
// connection that is gone) rather than the link's stale time or its resource time-out; A's next
// send goes on a new link and is delivered. The listener told first hears B's key before the
// send ends.
TEST_F(MeshTransportPair, ASendOnTheLinkOfAPeerThatRestartedEndsWhenThePeerIsHeardAgain) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported, std::chrono::seconds(300)));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  std::mutex mutex;
  std::vector<std::string> heard;  // guarded by `mutex`
  const std::shared_ptr<void> listening = a->on_heard_again([&](const std::string& key_id) {
    std::scoped_lock lock(mutex);
    heard.push_back(key_id);
  });
  const Bytes envelope(2000, 0x47);
  auto sending = asio::co_spawn(runtime->io_context(), a->send("b-key", envelope), asio::use_future);
  // Taken, held unjudged: the process dies before its answer (dropped, its refusal would go to
  // the node that is gone).
  std::optional<InboundEnvelope> frame = next_at_b();
  ASSERT_TRUE(frame);
  ASSERT_NO_FATAL_FAILURE(restart_b());
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the send waited on the old link after B was heard again";
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_THAT(
      sent.error().message(),
      ::testing::AnyOf("transport-level i/o error: mesh link superseded: its connection was made again; the "
                       "peer may have taken the envelope: all of it had left, no proof came",
                       "transport-level i/o error: mesh link superseded: its connection is gone and the peer "
                       "was heard again; the peer may have taken the envelope: all of it had left, no proof "
                       "came"));
  {
    std::scoped_lock lock(mutex);
    EXPECT_TRUE(std::ranges::find(heard, "b-key") != heard.end());
  }
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  ASSERT_NO_FATAL_FAILURE(delivered_again(*a, "b-key", envelope, [&] { return next_at_b(); }));
}

// The other way round: B sends over its listener's connection from A, and A (its client) is
// killed right after it took the envelope. That connection goes with A, and B's send ends as A is
// back (its announce over its new connection), known by the connection that is gone, not at the
// link's stale time or its resource time-out; B's next send reaches the new A. B's send on a link
// whose connection lives is never ended so: A's first link to B comes up beside it.
TEST_F(MeshTransportPair, ASendOverAConnectionToTheListenerThatWentWithItsPeerEndsWhenThePeerIsBack) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported, std::chrono::seconds(300), INBOUND_CHANNEL_CAPACITY,
                                InboundJudging::Reported));
  ASSERT_NO_FATAL_FAILURE(b_roots_a());
  const Bytes envelope(2000, 0x48);
  auto sending = asio::co_spawn(runtime->io_context(), b->send("a-key", envelope), asio::use_future);
  std::optional<InboundEnvelope> frame = next_at_a();
  ASSERT_TRUE(frame);
  // A link from A to B while B's send waits, its link quiet a while (A holds the envelope): its
  // peer heard again, its own connection alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto beside = asio::co_spawn(runtime->io_context(), a->send("b-key", Bytes(500, 0x11)), asio::use_future);
  std::optional<InboundEnvelope> at_b = next_at_b();
  ASSERT_TRUE(at_b);
  at_b->judge(InboundVerdict::taken_now());
  ASSERT_EQ(beside.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "a send on a live connection ended for its peer's other link";
  ASSERT_NO_FATAL_FAILURE(restart_a());
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the send waited on the gone connection's link after A was back";
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "transport-level i/o error: mesh link superseded: its connection is gone and the peer was heard "
            "again; the peer may have taken the envelope: all of it had left, no proof came");
  // The new A takes resources from B once it has rooted B again (its next announce).
  ASSERT_TRUE(eventually([&] { return a->rooted_peer("b-key").has_value(); }));
  ASSERT_NO_FATAL_FAILURE(delivered_again(*b, "a-key", envelope, [&] { return next_at_a(); }));
}

// Edges whose own announces are an hour apart: each hears the other by what its node announces
// as their connection comes up, at the start and when B is started again (A's client connects
// again). Those announces carry the edge's attestation, so each roots the other at once, and B
// takes A's envelope.
TEST_F(MeshTransportPair, EdgesRootEachOtherByTheAnnouncesOfTheirConnection) {
  announce_every = std::chrono::hours(1);
  b_rooting->keys = {{"a-key", base64_encode(*a_id.classical->public_key())}};
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::Reported));
  ASSERT_TRUE(eventually([&] { return b->rooted_peer("a-key").has_value(); }, std::chrono::seconds(60)))
      << "B did not root A at the start";
  ASSERT_NO_FATAL_FAILURE(restart_b());
  ASSERT_TRUE(eventually([&] { return b->rooted_peer("a-key").has_value(); }, std::chrono::seconds(60)))
      << "B started again did not root A as A connected again";
  ASSERT_NO_FATAL_FAILURE(delivered_again(*a, "b-key", Bytes(700, 0x49), [&] { return next_at_b(); }));
}

// A binding to B's destination with another node's transport key: B's proof is refused and the
// link closed at once, often before the send has asked the node to identify on it. Every send is
// the refusal, never the passing failure of a link the node no longer holds.
TEST_F(MeshTransportPair, AProofFromAnotherIdentityIsARefusalWhenItComes) {
  ASSERT_NO_FATAL_FAILURE(start(InboundJudging::None));
  const auto b_route = a->rooted_peer("b-key");
  ASSERT_TRUE(b_route);
  a->prime_peer("misprimed-key", Peer(90).ed25519(), b_route->destination);
  const Bytes envelope(200, 0x21);
  for (int i = 0; i < 25; ++i) {
    auto sent = run_on(*runtime, a->send("misprimed-key", envelope));
    ASSERT_FALSE(sent) << "send " << i;
    ASSERT_EQ(sent.error().kind(), TransportError::Kind::Refused)
        << "send " << i << ": " << sent.error().message();
    EXPECT_NE(sent.error().message().find("InvalidProof"), std::string::npos) << sent.error().message();
  }
}

// --- bindings given out of band ------------------------------------------------------------------

// Transport keys for the key ids it was given, as a peer-key source outside the rooted table.
class TablePeerKeys final : public PeerKeyResolver {
 public:
  std::optional<std::array<std::uint8_t, 64>> transport_pubkeys(std::string_view key_id) const override {
    auto it = keys.find(std::string(key_id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::array<std::uint8_t, 32>> explicit_hash_key(std::string_view /*key_id*/) const override {
    return std::nullopt;
  }
  std::map<std::string, std::array<std::uint8_t, 64>> keys;
};

TEST(MeshPriming, PrimedBindingsRouteAndGiveWayToTheirPeersAnnounce) {
  MeshRig rig;
  const Peer peer(81);
  const Peer resolvable(82);
  rig.rooting->keys = {{"peer-key", peer.fed_key_b64()}};
  auto resolver = std::make_shared<TablePeerKeys>();
  resolver->keys["resolved-key"] = resolvable.identity.public_key_bytes();
  auto t = rig.make("prime", [&](MeshTransportConfig& c) { c.peer_key_resolver = resolver; });

  // Known through the peer-key source without any table entry; unknown otherwise.
  EXPECT_TRUE(t->knows_peer("resolved-key"));
  EXPECT_FALSE(t->rooted_peer("resolved-key"));
  EXPECT_FALSE(t->knows_peer("peer-key"));

  mesh::DestinationHash first;
  first.bytes.fill(0x11);
  t->prime_peer("peer-key", peer.ed25519(), first);
  const auto primed = t->rooted_peer("peer-key");
  ASSERT_TRUE(primed);
  std::array<std::uint8_t, 64> keys{};  // the X25519 half is not known and not needed for a link
  const std::array<std::uint8_t, 32> ed25519 = peer.ed25519();
  std::copy(ed25519.begin(), ed25519.end(), keys.begin() + 32);
  EXPECT_EQ(primed->transport_keys, keys);
  EXPECT_EQ(primed->destination, first);
  EXPECT_EQ(primed->epoch, 0u);
  EXPECT_TRUE(primed->chain.chain.empty());
  EXPECT_TRUE(primed->primed);
  EXPECT_TRUE(t->knows_peer("peer-key"));
  EXPECT_EQ(t->rooted_key_of(first), "peer-key");

  // Priming again replaces the binding.
  mesh::DestinationHash second;
  second.bytes.fill(0x22);
  t->prime_peer("peer-key", peer.ed25519(), second);
  EXPECT_EQ(t->rooted_peer("peer-key")->destination, second);
  EXPECT_FALSE(t->rooted_key_of(first));

  // The peer's own admitted announce replaces the primed binding even at the same epoch 0.
  rig.deliver(*t, peer.announce(0));
  const auto rooted = t->rooted_peer("peer-key");
  ASSERT_TRUE(rooted);
  EXPECT_FALSE(rooted->primed);
  EXPECT_EQ(rooted->destination, named_destination_hash(peer.identity.identity_hash()));
  EXPECT_EQ(rooted->transport_keys, peer.identity.public_key_bytes());
  EXPECT_FALSE(rooted->chain.chain.empty());
}

}  // namespace
}  // namespace morva::edge
