// The edge side of the C interface test (see the header): the stop order is installed edge first,
// then its peer.
#include "tests/c/edge_cabi_fixture.h"

#include "base/encoding.hpp"
#include "edge/cabi/cabi_mesh_test_support.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/edge.hpp"
#include "edge/edge_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

using namespace morva;  // NOLINT

// The two start functions fill different members: the single edge goes into `edge`, a pair into
// `peer` and `installed`. The peer accessors therefore make sense only for a pair.
struct MorvaEdgeFixture {
  std::shared_ptr<edge::Edge> edge;
  // The pair: the installed edge first, the peer second (stopped in reverse order).
  std::unique_ptr<edge::cabi::testing::MeshEdge> peer;
  // Declared after `peer`, so it is destroyed first when a failed start drops the fixture, the
  // same order that stop uses.
  std::unique_ptr<edge::cabi::testing::MeshEdge> installed;
  // Kept here because the accessors hand out pointers into these strings, valid until stop.
  std::string peer_key_id;
  std::string peer_pubkey;
};

extern "C" MorvaEdgeFixture* morva_edge_fixture_start(const char* bootstrap_key_id) {
  auto db = persist::store::SqliteDb::open(":memory:");
  // The comma expression prints the reason and then yields the null that is returned.
  if (!db) return std::cerr << "open: " << db.error().message << "\n", nullptr;
  if (auto applied = persist::store::sqlite_migrations_runner().run(*db); !applied) {
    return std::cerr << "migrate: " << applied.error().message << "\n", nullptr;
  }
  auto backend = persist::store::SqliteBackend::from_connection(std::move(*db));
  if (!backend) return std::cerr << "backend: " << backend.error().message() << "\n", nullptr;
  edge::testing::TestIdentity self("self", 7);
  edge::EdgeConfig config = edge::EdgeConfig::make_default();
  config.node_id = "edge-c";
  // Two scripted transports and no mesh node: the C test counts two transports and gets
  // "unsupported" for links and routes.
  auto built = edge::build_edge(
      edge::EdgeBuilder()
          .with_config(config)
          .with_directory(*backend)
          .with_outbound_queue(std::make_shared<edge::testing::FakeOutboundQueue>())
          .with_local_signer(self.identity)
          .with_transport(std::make_shared<edge::testing::ScriptedTransport>())
          .with_transport(std::make_shared<edge::testing::ScriptedTransport>(
              edge::TransportSendOutcome::delivered(), "http"))
          .with_canonical_bootstrap_peers({{bootstrap_key_id, base64_encode(Bytes(32, 9)), "", {}, {}}}));
  if (!built) return std::cerr << "edge: " << built.error().message() << "\n", nullptr;
  // Installed last, so that the C interface never reaches an edge whose build failed.
  edge::cabi::install_edge_slot(*built);
  return new MorvaEdgeFixture{*built};
}

extern "C" MorvaEdgeFixture* morva_edge_fixture_start_mesh_pair(void) {
  using edge::cabi::testing::MeshEdge;
  auto fixture = std::make_unique<MorvaEdgeFixture>();
  std::string error;
  // The port is chosen up front because both sides need it: bee starts on it, then ant is given it
  // to dial. Bee therefore starts first.
  const std::uint16_t port = edge::cabi::testing::free_port();
  fixture->peer = MeshEdge::start("bee", 52, port, std::nullopt, error);
  if (!fixture->peer) return std::cerr << error << "\n", nullptr;
  fixture->installed = MeshEdge::start("ant", 51, 0, port, error);
  if (!fixture->installed) return std::cerr << error << "\n", nullptr;
  // Only bee learns of ant here. The other direction is left to the C test, which adds bee through
  // the interface it is testing.
  if (auto added = fixture->peer->backend()->add_peer_record("ant", fixture->installed->pubkey_base64(),
                                                             "agent", std::nullopt);
      !added) {
    return std::cerr << "peer store: " << added.error().message() << "\n", nullptr;
  }
  fixture->peer_key_id = "bee";
  fixture->peer_pubkey = fixture->peer->pubkey_base64();
  edge::cabi::install_edge_slot(fixture->installed->edge());
  // Until this point the unique_ptr owns the fixture, so each early return above stops the edges
  // already started.
  return fixture.release();
}

extern "C" const char* morva_edge_fixture_peer_key_id(const MorvaEdgeFixture* fixture) {
  return fixture->peer_key_id.c_str();
}

extern "C" const char* morva_edge_fixture_peer_pubkey(const MorvaEdgeFixture* fixture) {
  return fixture->peer_pubkey.c_str();
}

// Needs a pair, since `peer` is null in a single-edge fixture. The caller provides room for 16
// bytes.
extern "C" void morva_edge_fixture_peer_destination(const MorvaEdgeFixture* fixture, uint8_t out[16]) {
  const auto& destination = fixture->peer->mesh()->named_destination();
  std::copy(destination.bytes.begin(), destination.bytes.end(), out);
}

extern "C" void morva_edge_fixture_stop(MorvaEdgeFixture* fixture) {
  if (fixture == nullptr) return;
  // Nothing here clears the slot explicitly. Dropping the edges is what makes later C calls answer
  // "not initialized", so no other owner may keep them alive.
  fixture->edge.reset();
  // The dialling edge goes before the one it is connected to.
  fixture->installed.reset();
  fixture->peer.reset();
  delete fixture;
}
