// A running edge over an in-memory SQLite directory, installed in the edge slot, for the C
// interface's tests; and small helpers to build argument buffers and read status records.
#pragma once

#include "base/encoding.hpp"
#include "base/test_must.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/edge_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace morva::edge::cabi::testing {

struct RunningEdge {
  std::shared_ptr<persist::store::SqliteBackend> backend;
  std::shared_ptr<edge::testing::ScriptedTransport> mesh =
      std::make_shared<edge::testing::ScriptedTransport>();
  std::shared_ptr<edge::testing::ScriptedTransport> http =
      std::make_shared<edge::testing::ScriptedTransport>(TransportSendOutcome::delivered(), "http");
  std::shared_ptr<Edge> edge;

  // `bootstrap_key_id` is made a canonical bootstrap peer.
  explicit RunningEdge(const std::string& bootstrap_key_id = "boot") {
    auto db = morva::test::must(persist::store::SqliteDb::open(":memory:"), "an in-memory store");
    morva::test::must(persist::store::sqlite_migrations_runner().run(db), "the store's migrations");
    backend = morva::test::must(persist::store::SqliteBackend::from_connection(std::move(db)), "the backend");
    edge::testing::TestIdentity self("self", 7);
    EdgeConfig config = EdgeConfig::make_default();
    config.node_id = "edge-cabi";
    auto built = build_edge(
        EdgeBuilder()
            .with_config(config)
            .with_directory(backend)
            .with_outbound_queue(std::make_shared<edge::testing::FakeOutboundQueue>())
            .with_local_signer(self.identity)
            .with_transport(mesh)
            .with_transport(http)
            .with_canonical_bootstrap_peers({{bootstrap_key_id, base64_encode(Bytes(32, 9)), "", {}, {}}}));
    edge = morva::test::must(std::move(built), "the edge");
    install_edge_slot(edge);
  }
};

inline MorvaEdgeByteBuffer buf(ByteView bytes) { return make_buffer(bytes); }
inline MorvaEdgeByteBuffer buf(std::string_view text) { return make_buffer(text); }
inline MorvaEdgeByteBuffer buf(const WireWriter& w) {
  return make_buffer(ByteView(const_cast<WireWriter&>(w).bytes()));
}

// An optional text argument.
inline WireWriter opt_text(std::optional<std::string> v) {
  WireWriter w;
  w.optional_text(v);
  return w;
}

// Takes the result buffer back (and frees it).
inline Bytes take(MorvaEdgeByteBuffer b) { return take_buffer(b); }

// The status of one call, freed at the end.
struct Status {
  MorvaEdgeCallStatus s{};
  MorvaEdgeCallStatus* p() { return &s; }
  ~Status() { release_buffer(s.error_buf); }
  [[nodiscard]] std::string message() const {
    return std::string(reinterpret_cast<const char*>(s.error_buf.data), s.error_buf.len);
  }
  // The error variant of a code-1 status (0 for any other code); its text leads with the
  // variant's own message.
  [[nodiscard]] int error() const {
    if (s.code != MORVA_EDGE_CALL_ERROR) return 0;
    const int index = WireReader(ByteView(s.error_buf.data, s.error_buf.len)).i32();
    EXPECT_EQ(error_text().rfind(ffi_error_message(static_cast<FfiError>(index)), 0), 0u) << error_text();
    return index;
  }
  // The text of a code-1 status.
  [[nodiscard]] std::string error_text() const {
    if (s.code != MORVA_EDGE_CALL_ERROR) return {};
    WireReader r(ByteView(s.error_buf.data, s.error_buf.len));
    (void)r.i32();
    return r.text();
  }
};

}  // namespace morva::edge::cabi::testing
