#include "tests/c/edge_cabi_fixture.h"

#include <iostream>
#include <memory>

#include "base/encoding.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/edge.hpp"
#include "edge/edge_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

using namespace morva;  // NOLINT

struct MorvaEdgeFixture {
  std::shared_ptr<edge::Edge> edge;
};

extern "C" MorvaEdgeFixture* morva_edge_fixture_start(const char* bootstrap_key_id) {
  auto db = persist::store::SqliteDb::open(":memory:");
  if (!db) return std::cerr << "open: " << db.error().message << "\n", nullptr;
  if (auto applied = persist::store::sqlite_migrations_runner().run(*db); !applied) {
    return std::cerr << "migrate: " << applied.error().message << "\n", nullptr;
  }
  auto backend = persist::store::SqliteBackend::from_connection(std::move(*db));
  if (!backend) return std::cerr << "backend: " << backend.error().message() << "\n", nullptr;
  edge::testing::TestIdentity self("self", 7);
  edge::EdgeConfig config = edge::EdgeConfig::make_default();
  config.node_id = "edge-c";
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
  edge::cabi::install_edge_slot(*built);
  return new MorvaEdgeFixture{*built};
}

extern "C" void morva_edge_fixture_stop(MorvaEdgeFixture* fixture) { delete fixture; }
