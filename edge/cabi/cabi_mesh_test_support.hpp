// A running edge with a real mesh transport on loopback, for the C interface's link, routing and
// blackhole tests (C++ and C): its own in-memory store (also the blackhole-rule store and the
// rooting directory: a key roots once the store holds it), listening on 127.0.0.1, optionally
// dialling another such edge. Test code only.
#pragma once

#include "base/runtime.hpp"
#include "base/test_ports.hpp"
#include "edge/edge.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_queue_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace morva::edge::cabi::testing {

using ::morva::test::free_port;

class MeshEdge {
 public:
  // Null on failure, `error` saying why. `seed` makes the federation key; `dial` is the port of
  // another edge's listener.
  static std::unique_ptr<MeshEdge> start(const std::string& key_id, std::uint8_t seed, std::uint16_t port,
                                         std::optional<std::uint16_t> dial, std::string& error) {
    std::unique_ptr<MeshEdge> e(new MeshEdge(key_id, seed));
    static int counter = 0;
    e->dir_ = std::filesystem::temp_directory_path() /
              ("edge-cabi-mesh-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(e->dir_);
    auto db = persist::store::SqliteDb::open(":memory:");
    if (!db) return error = "open: " + db.error().message, nullptr;
    if (auto applied = persist::store::sqlite_migrations_runner().run(*db); !applied) {
      return error = "migrate: " + applied.error().message, nullptr;
    }
    auto backend = persist::store::SqliteBackend::from_connection(std::move(*db));
    if (!backend) return error = "backend: " + backend.error().message(), nullptr;
    e->backend_ = *backend;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    MeshTransportConfig c = MeshTransportConfig::make(e->dir_ / "transport_identity", key_id);
    c.listen_addr = asio::ip::tcp::endpoint(loopback, port);
    if (dial) c.bootstrap_peers = {asio::ip::tcp::endpoint(loopback, *dial)};
    c.federation_signer = e->self_.identity;
    c.rooting = std::make_shared<edge::testing::StoreKeyRooting>(e->backend_);
    c.blackhole_rules = e->backend_;
    // Peers added by an operator carry their Ed25519 key only.
    c.hybrid_policy = persist::records::policy::Ed25519Fallback{};
    c.announce_interval = std::chrono::seconds(1);
    c.link_timeout = std::chrono::milliseconds(5000);
    auto mesh = MeshTransport::create(std::move(c));
    if (!mesh) return error = "mesh: " + mesh.error().message(), nullptr;
    e->mesh_ = *mesh;
    EdgeConfig config = EdgeConfig::make_default();
    config.node_id = "edge-" + key_id;
    auto built = build_edge(EdgeBuilder()
                                .with_config(config)
                                .with_directory(e->backend_)
                                .with_outbound_queue(std::make_shared<edge::testing::FakeOutboundQueue>())
                                .with_local_signer(e->self_.identity)
                                .with_mesh_transport(e->mesh_, e->mesh_));
    if (!built) return error = "edge: " + built.error().message(), nullptr;
    e->edge_ = *built;
    auto runtime = Runtime::start({.workers = 2, .thread_name = "cabi-mesh"});
    if (!runtime) return error = "runtime", nullptr;
    e->runtime_ = *runtime;
    e->tasks_ = spawn_listeners(e->edge_, *e->runtime_);
    e->listening_ = true;
    return e;
  }

  ~MeshEdge() {
    if (listening_) {
      mesh_->stop();
      for (auto& f : tasks_.listeners) f.wait();
      tasks_.run.wait();
    }
    edge_.reset();
    mesh_.reset();
    runtime_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MeshEdge(const MeshEdge&) = delete;
  MeshEdge& operator=(const MeshEdge&) = delete;

  [[nodiscard]] const std::shared_ptr<Edge>& edge() const { return edge_; }
  [[nodiscard]] const std::shared_ptr<MeshTransport>& mesh() const { return mesh_; }
  [[nodiscard]] const std::shared_ptr<persist::store::SqliteBackend>& backend() const { return backend_; }
  [[nodiscard]] const edge::testing::TestIdentity& self() const { return self_; }
  // The federation Ed25519 key as standard base64, as a peer would be added with it.
  [[nodiscard]] std::string pubkey_base64() const { return base64_encode(*self_.classical->public_key()); }

 private:
  MeshEdge(const std::string& key_id, std::uint8_t seed) : self_(key_id, seed) {}
  edge::testing::TestIdentity self_;
  std::filesystem::path dir_;
  std::shared_ptr<persist::store::SqliteBackend> backend_;
  std::shared_ptr<MeshTransport> mesh_;
  std::shared_ptr<Edge> edge_;
  std::shared_ptr<Runtime> runtime_;
  ListenerTasks tasks_;
  bool listening_ = false;
};

}  // namespace morva::edge::cabi::testing
