// Replication between two nodes' stores, on both backends: a key row and an attestation that the
// node signed of itself, rewritten on the relaying node (another identity, no expiry, a role, a
// weight), are not taken by the receiver; the rows as signed, and a row signed before what it
// grants was signed, are.
#include "edge/replication/bridge.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/engine/keys/self_registration.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morva::edge::replication {
namespace {

namespace fed = persist::federation;
namespace keys = persist::engine::keys;
namespace records = persist::records;
using persist::store::PostgresBackend;
using persist::store::testing::DualBackends;
using wire::EnvelopeKind;

// One node's store as the bridge and the tests reach it: its directory and a statement on its
// tables (the relaying node's dishonest edit).
struct Node {
  std::shared_ptr<const fed::FederationDirectory> directory;
  std::function<void(const std::string& sqlite_sql, const std::string& pg_sql)> exec;
};

Node sqlite_node(DualBackends& b) {
  return {std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(), &b.sqlite()),
          [&b](const std::string& sql, const std::string&) { b.sqlite_exec(sql); }};
}
Node pg_node(DualBackends& b) {
  return {std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(), b.postgres()),
          [&b](const std::string&, const std::string& sql) { b.pg_exec(sql); }};
}

// What the receiver takes of each envelope the relaying node offers of `kind`.
std::vector<bool> offered(ReplicationBridge& from, ReplicationBridge& to, EnvelopeKind kind) {
  std::vector<bool> taken;
  for (const ReplicationBridge::Envelope& e : from.envelopes(kind))
    taken.push_back(to.apply(kind, e.bytes, "a"));
  return taken;
}

void check_replication(const Node& a, const Node& b) {
  const auto hardware = keys::testing::ed25519_signer("c2", 0x31);
  const auto local = keys::testing::local_signer(hardware, true, 0x32);
  persist::engine::EngineHandles handles;
  handles.signer = hardware;
  handles.local_signer = local;
  keys::SelfRegistration in;
  in.identity_type = "agent";
  in.identity_ref = "c2-ref";
  in.registration_envelope = json::Value(json::Object{{"purpose", "federation-peering"}});
  in.valid_until = Timestamp::now().checked_add(Duration::from_secs(86'400)).value();
  auto c2 = keys::build_self_key_record(handles, in, Timestamp::now());
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  ASSERT_TRUE(fed::admit_key_registration(*a.directory, *c2).has_value());
  const std::string id = c2->key_id;
  const auto on_c2 = [&](const std::string& set_sqlite, const std::string& set_pg) {
    a.exec("UPDATE federation_keys SET " + set_sqlite + " WHERE key_id = '" + id + "'",
           "UPDATE morvalens.federation_keys SET " + set_pg + " WHERE key_id = '" + id + "'");
  };
  ReplicationBridge from(a.directory, {id}, std::vector<std::string>{id});
  ReplicationBridge to(b.directory, {id}, std::vector<std::string>{id});

  // Each rewrite alone: another identity, no expiry, a role c2 never had.
  const std::pair<std::string, std::string> rewrites[] = {
      {"identity_ref = 'forged-ref'", "identity_ref = 'forged-ref'"},
      {"valid_until = NULL", "valid_until = NULL"},
      {"roles = '[\"observer\"]'", "roles = ARRAY['observer']"},
  };
  for (const auto& [sqlite_set, pg_set] : rewrites) {
    SCOPED_TRACE(sqlite_set);
    on_c2(sqlite_set, pg_set);
    EXPECT_EQ(offered(from, to, EnvelopeKind::Key), std::vector<bool>{false});
    EXPECT_FALSE(*b.directory->lookup_public_key(id));
    // The relaying node's row as c2 signed it again.
    a.exec("DELETE FROM federation_keys WHERE key_id = '" + id + "'",
           "DELETE FROM morvalens.federation_keys WHERE key_id = '" + id + "'");
    ASSERT_TRUE(a.directory->put_public_key(*c2).has_value());
  }
  EXPECT_EQ(offered(from, to, EnvelopeKind::Key), std::vector<bool>{true});
  const auto stored = *b.directory->lookup_public_key(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->identity_ref, "c2-ref");
  EXPECT_EQ(stored->valid_until, c2->valid_until);

  // A registration signed before what it grants was signed: its envelope names only its keys.
  const fed::testing::HybridSigner older("older", 0x45);
  auto old_row = fed::testing::key_row(older, "older", "agent", older, "older");
  ASSERT_TRUE(a.directory->put_public_key(old_row).has_value());
  ReplicationBridge from_older(a.directory, {"older"}, std::vector<std::string>{"older"});
  ReplicationBridge to_older(b.directory, {"older"}, std::vector<std::string>{"older"});
  EXPECT_EQ(offered(from_older, to_older, EnvelopeKind::Key), std::vector<bool>{true});

  // c2's attestation with weight 0.5, relayed as 0.99.
  records::EmitAttestationInput attest;
  attest.attestation_type = "scores";
  attest.attested_key_id = "older";
  attest.weight = 0.5;
  attest.attestation_envelope = json::Value(json::Object{{"dimension", "memory:v1"}, {"score", 4}});
  const persist::store::PutAttestation put_on_a = [&](const records::Attestation& row) {
    return a.directory->put_attestation(records::SignedAttestation{row});
  };
  auto emitted = persist::store::emit_attestation(put_on_a, *local, attest);
  ASSERT_TRUE(emitted.has_value()) << emitted.error().message();
  a.exec(
      "UPDATE federation_attestations SET weight = 0.99 WHERE attestation_id = '" + *emitted + "'",
      "UPDATE morvalens.federation_attestations SET weight = 0.99 WHERE attestation_id = '" + *emitted + "'");
  EXPECT_EQ(offered(from, to, EnvelopeKind::Attestation), std::vector<bool>{false});
  EXPECT_TRUE(b.directory->list_attestations_by(id)->empty());
  a.exec(
      "UPDATE federation_attestations SET weight = 0.5 WHERE attestation_id = '" + *emitted + "'",
      "UPDATE morvalens.federation_attestations SET weight = 0.5 WHERE attestation_id = '" + *emitted + "'");
  EXPECT_EQ(offered(from, to, EnvelopeKind::Attestation), std::vector<bool>{true});
  const auto taken = *b.directory->list_attestations_by(id);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].weight, 0.5);
}

TEST(ReplicationStores, ARelayedRowIsTakenOnlyAsItsSignerSignedIt) {
  DualBackends a;
  DualBackends b;
  {
    SCOPED_TRACE("sqlite");
    check_replication(sqlite_node(a), sqlite_node(b));
  }
  MORVA_PG_BACKEND_OR_SKIP(a, pg_a);
  MORVA_PG_BACKEND_OR_SKIP(b, pg_b);
  SCOPED_TRACE("postgres");
  (void)pg_a;
  (void)pg_b;
  check_replication(pg_node(a), pg_node(b));
}

}  // namespace
}  // namespace morva::edge::replication
