// Two edges in one process, each with its own SQLite store and runtime, joined by the mesh
// transport over loopback TCP; the receiving edge also listens for HTTPS on loopback. Or that
// receiving edge alone. Benchmark code only.
#pragma once

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "bench/edge_bench_support.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/transport/https_settings.hpp"
#include "edge/transport/https_transport.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_queue_test_support.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::bench {

using namespace std::chrono_literals;

struct Side {
  std::shared_ptr<persist::store::SqliteBackend> backend;
  std::shared_ptr<edge::HttpsTransport> https;  // the receiving side's listener
  std::shared_ptr<edge::testing::StoreOutboundQueue> queue;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<edge::MeshTransport> mesh;
  std::shared_ptr<edge::Edge> edge;
  std::shared_ptr<edge::ShutdownSignal> shutdown = std::make_shared<edge::ShutdownSignal>();
  edge::ListenerTasks listeners;
  edge::OutboundWorkers workers;
  std::uint16_t port = 0;  // its mesh listener's
};

struct Pair {
  // Joined: the two edges dial each other and wait until each has rooted the other. Alone: the
  // receiving edge only, its mesh node and HTTPS listener listening, no peer.
  enum class Shape : std::uint8_t { Joined, Alone };
  struct Options {
    Shape shape = Shape::Joined;
    std::chrono::seconds announce_interval{1};
    // Each edge given the other's transport key and destination out of band, as a host that has
    // just met a peer does: rooted at once, not at the first announce heard.
    bool primed = false;
    // Alone: the edge also dials each of these (one TCP client interface each), as a node
    // holding connections to many peers.
    std::vector<asio::ip::tcp::endpoint> dials = {};
    // Joined: both edges dial each of these (relays, one TCP client interface each) instead of
    // each other.
    std::vector<asio::ip::tcp::endpoint> via = {};
    // Joined, with `via`: the receiving edge dials these instead (each edge on hubs of its own).
    std::vector<asio::ip::tcp::endpoint> via_b = {};
    // Announces rooted through the directory's provenance walk, as a host's edge roots them, not
    // by the stored key alone (a primed pair needs no announce to root).
    bool directory_rooting = false;
    // The receiving edge's directory (the keys its envelopes and announces are checked against)
    // in this PostgreSQL store, migrated and seeded, instead of its SQLite store.
    std::shared_ptr<persist::store::PostgresBackend> receiver_directory = nullptr;
  };

  std::filesystem::path dir = fresh_dir();
  std::filesystem::path cert = dir / "cert.pem";
  std::string https_url;
  EdgeBenchIdentity alice{"alice", 11};
  EdgeBenchIdentity bob{"bob", 12};
  Side a;
  Side b;
  bool ready = false;

  std::chrono::seconds announce_interval;

  std::vector<asio::ip::tcp::endpoint> alone_dials;
  std::vector<asio::ip::tcp::endpoint> via;
  std::vector<asio::ip::tcp::endpoint> via_b;
  bool directory_rooting = false;
  std::shared_ptr<persist::store::PostgresBackend> receiver_directory;

  explicit Pair(Options options)
      : announce_interval(options.announce_interval),
        alone_dials(std::move(options.dials)),
        via(std::move(options.via)),
        via_b(std::move(options.via_b)),
        directory_rooting(options.directory_rooting),
        receiver_directory(std::move(options.receiver_directory)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::uint16_t pa = free_port();
    const std::uint16_t pb = free_port();
    if (options.shape == Shape::Alone) {
      ready = start(b, bob, pb, pa, false);
      return;
    }
    ready = start(a, alice, pa, pb, true) && start(b, bob, pb, pa, false);
    if (!ready) return;
    if (options.primed) {
      const auto prime = [](Side& to, const Side& peer, const std::string& peer_key_id) {
        std::array<std::uint8_t, 32> key{};
        std::copy_n(peer.mesh->transport_identity_pubkeys().begin() + 32, 32, key.begin());
        to.mesh->prime_peer(peer_key_id, key, peer.mesh->named_destination());
      };
      prime(a, b, bob.key_id);
      prime(b, a, alice.key_id);
    }
    for (int i = 0; i < 600; ++i) {
      if (a.mesh->rooted_peer("bob") && b.mesh->rooted_peer("alice")) return;
      std::this_thread::sleep_for(100ms);
    }
    ready = false;
  }
  // A directory of its own for each pair of the process.
  static std::filesystem::path fresh_dir() {
    static int made = 0;
    return std::filesystem::temp_directory_path() / fmt::format("edge-pair-bench-{}-{}", ::getpid(), made++);
  }
  bool start(Side& s, const EdgeBenchIdentity& self, std::uint16_t port, std::uint16_t peer_port,
             bool dials) {
    auto opened = persist::store::open_sqlite_backend((dir / (self.key_id + ".db")).string(), false);
    if (!opened) return false;
    s.backend = *opened;
    s.port = port;
    const bool pg = !dials && receiver_directory;
    std::shared_ptr<const persist::federation::FederationDirectory> directory =
        pg ? std::shared_ptr<const persist::federation::FederationDirectory>(receiver_directory) : s.backend;
    for (const EdgeBenchIdentity* id : {&alice, &bob}) {
      const std::string ed = base64_encode(*id->classical->public_key());
      const std::string ml = base64_encode(*id->pqc->public_key());
      if (pg ? !insert_peer_key(*receiver_directory, id->key_id, ed, ml)
             : !edge::testing::insert_peer_key(*s.backend, id->key_id, ed, ml))
        return false;
    }
    s.queue =
        std::make_shared<edge::testing::StoreOutboundQueue>(persist::store::sqlite_outbound_queue(s.backend));
    auto runtime = Runtime::start({.workers = 2, .thread_name = "bench-edge"});
    if (!runtime) return false;
    s.runtime = *runtime;
    if (!dials) {
      // The receiving edge's HTTPS listener, one of its transports.
      auto pem = edge::self_signed_ed25519("bench-server", "127.0.0.1");
      if (!pem) return false;
      const std::filesystem::path key = dir / "key.pem";
      std::ofstream(cert) << pem->certificate_pem;
      std::ofstream(key) << pem->private_key_pem;
      edge::HttpServerConfig server;
      const std::uint16_t https_port = free_port();
      server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), https_port);
      server.tls_cert_path = cert;
      server.tls_key_path = key;
      auto listener = edge::HttpsTransport::create(server, {}, {});
      if (!listener) return false;
      s.https = *listener;
      https_url = fmt::format("https://127.0.0.1:{}/edge/inbound", https_port);
    }
    edge::MeshTransportConfig mesh =
        edge::MeshTransportConfig::make(dir / self.key_id / "transport_identity", self.key_id);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    mesh.listen_addr = asio::ip::tcp::endpoint(loopback, port);
    mesh.bootstrap_peers =
        !via.empty() ? (dials || via_b.empty() ? via : via_b)
        : dials      ? std::vector<asio::ip::tcp::endpoint>{asio::ip::tcp::endpoint(loopback, peer_port)}
                     : alone_dials;
    mesh.federation_signer = self.identity;
    if (directory_rooting)
      mesh.rooting = std::make_shared<edge::DirectoryRooting>(directory);
    else
      mesh.rooting = std::make_shared<edge::testing::StoreKeyRooting>(directory);
    mesh.announce_interval = announce_interval;
    auto transport = edge::MeshTransport::create(std::move(mesh));
    if (!transport) return false;
    s.mesh = *transport;
    // The default poll: rows written here wake the dispatcher, they do not wait for the poll.
    edge::EdgeConfig config = edge::EdgeConfig::make_default();
    edge::EdgeBuilder builder = edge::EdgeBuilder()
                                    .with_config(config)
                                    .with_directory(directory)
                                    .with_outbound_queue(s.queue)
                                    .with_local_signer(self.identity)
                                    .with_mesh_transport(s.mesh, s.mesh)
                                    .with_inbound_pipeline(std::make_shared<edge::DispatchPipeline>());
    if (s.https) builder = std::move(builder).with_transport(s.https);
    auto built = edge::build_edge(std::move(builder));
    if (!built) return false;
    s.edge = *built;
    s.listeners = edge::spawn_listeners(s.edge, *s.runtime);
    s.workers = edge::spawn_outbound_workers(s.edge, *s.runtime, s.shutdown);
    return true;
  }

  // The same row as edge::testing::insert_peer_key, in a PostgreSQL store.
  static bool insert_peer_key(persist::store::PostgresBackend& backend, std::string_view key_id,
                              std::string_view ed25519_b64, std::string_view ml_dsa_b64) {
    using persist::store::PgParam;
    const std::vector<PgParam> params{PgParam::text(key_id), PgParam::text(ed25519_b64),
                                      PgParam::text(ml_dsa_b64)};
    auto conn = backend.pool_get();
    return conn && (*conn)
                       ->execute(
                           "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, "
                           "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
                           "registration_envelope, original_content_hash, scrub_signature_classical, "
                           "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, $2, $3, 'hybrid', "
                           "'agent', 'ref', '2020-01-01T00:00:00+00:00', '{}', '\\x00', 'sig', $1, "
                           "'2020-01-01T00:00:00+00:00', 'h') ON CONFLICT DO NOTHING",
                           params)
                       .has_value();
  }
};

// The pair's directory goes at exit even though the pair itself is never destroyed.
struct DirRemovedAtExit {
  std::filesystem::path dir;
  ~DirRemovedAtExit() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace morva::bench
