// Replication between two nodes' stores, on both backends: a key row and an attestation that the
// node signed of itself, rewritten on the relaying node (another identity, no expiry, a role, a
// weight), are not taken by the receiver; the rows as signed, and a row signed before what it
// grants was signed, are; a row offered again is taken as a no-op, and a location proof's
// withdrawal reaches the receiver and keeps the proof withdrawn; a holder claim is dated by its
// receipt, renewed by its holder and ended only by the take-back of its blob, and consent records
// an older build signed decide no consent state or deadline by a relay's date or subject, and a row
// keeps the time its owner signed below the microsecond, through replication, the host put and the
// C put.
#include "base/ascii.hpp"
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/replication_test_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/engine/blobreads/holder_listings.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/engine/keys/self_registration.hpp"
#include "persist/engine/keys/signing_identity.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/store/blobs/blob_eviction.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  persist::engine::BackendDispatch backend;
};

Node sqlite_node(DualBackends& b) {
  return {std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(), &b.sqlite()),
          [&b](const std::string& sql, const std::string&) { b.sqlite_exec(sql); },
          std::shared_ptr<persist::store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite())};
}
Node pg_node(DualBackends& b) {
  return {std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(), b.postgres()),
          [&b](const std::string&, const std::string& sql) { b.pg_exec(sql); },
          std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), b.postgres())};
}

// What the receiver takes of each envelope the relaying node offers of `kind`.
std::vector<bool> offered(ReplicationBridge& from, ReplicationBridge& to, EnvelopeKind kind) {
  std::vector<bool> taken;
  for (const ReplicationBridge::Envelope& e : from.envelopes(kind))
    taken.push_back(to.apply(kind, e.bytes, "a"));
  return taken;
}

// The self-signed key record of the node holding `hardware` and `local`, in force for a day.
persist::federation::Result<records::KeyRecord> self_key(
    const keyring::SharedHardwareSigner& hardware, std::shared_ptr<const persist::store::LocalSigner> local,
    std::string identity_ref) {
  persist::engine::EngineHandles handles;
  handles.signer = hardware;
  handles.local_signer = std::move(local);
  keys::SelfRegistration in;
  in.identity_type = "agent";
  in.identity_ref = std::move(identity_ref);
  in.registration_envelope = json::Value(json::Object{{"purpose", "federation-peering"}});
  in.valid_until = Timestamp::now().checked_add(Duration::from_secs(86'400)).value();
  return keys::build_self_key_record(handles, in, Timestamp::now());
}

void check_replication(const Node& a, const Node& b) {
  const auto hardware = keys::testing::ed25519_signer("c2", 0x31);
  const auto local = keys::testing::local_signer(hardware, true, 0x32);
  persist::engine::EngineHandles handles;
  handles.signer = hardware;
  handles.local_signer = local;
  auto c2 = self_key(hardware, local, "c2-ref");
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
  // Replication's normal repeat: the row offered again is taken as the no-op it is.
  EXPECT_EQ(offered(from, to, EnvelopeKind::Attestation), std::vector<bool>{true});
  EXPECT_EQ(b.directory->list_attestations_by(id)->size(), 1u);

  // c2's location proof, then its withdrawal, relayed by c2 itself: the receiver holds the proof
  // withdrawn, and the proof relayed again does not put it back in force.
  const auto relay_proofs = [&] {
    std::vector<bool> accepted;
    for (const ReplicationBridge::Envelope& e : from.envelopes(EnvelopeKind::LocationProof))
      accepted.push_back(to.apply(EnvelopeKind::LocationProof, e.bytes, id));
    return accepted;
  };
  const Timestamp asserted = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 600);
  keys::LocationClaim claim{"875053970ffffff", 7, asserted, std::nullopt, std::nullopt};
  const auto in_force = keys::sign_location_proof(handles, claim);
  ASSERT_TRUE(in_force.has_value()) << in_force.error().message();
  ASSERT_TRUE(a.directory->put_location_proof(in_force->location_proof).has_value());
  EXPECT_EQ(relay_proofs(), std::vector<bool>{true});
  claim.withdrawn_at = Timestamp::from_unix_seconds(asserted.unix_seconds() + 60);
  const auto withdrawal = keys::sign_location_proof(handles, claim);
  ASSERT_TRUE(withdrawal.has_value()) << withdrawal.error().message();
  auto withdrawn = a.directory->put_location_proof(withdrawal->location_proof);
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
  EXPECT_EQ(relay_proofs(), std::vector<bool>{true});
  const std::string in_force_text = json::write_compact(*in_force);
  EXPECT_FALSE(to.apply(EnvelopeKind::LocationProof, Bytes(in_force_text.begin(), in_force_text.end()), id));
  const auto held = *b.directory->list_location_proofs_for(id);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].withdrawn_at, claim.withdrawn_at);
}

// An older node's key record signs only its ML-DSA-65 key, so the id it is stored under is a label
// nobody signed: a relay's copy under any label (another role's, or the owner's own) is not taken,
// and the owner's own hand-over is taken under its id whatever a relay offered first.
void check_unsigned_label(const Node& b) {
  const fed::testing::HybridSigner owner("labelled", 0x47);
  const std::string own_id = verify::derive_key_id("local", owner.ed_public);
  const std::string digest = own_id.substr(own_id.rfind('-') + 1);
  records::KeyRecord own = fed::testing::key_row(owner, own_id, "agent", owner, own_id);
  own.registration_envelope =
      json::Value(json::Object{{"pubkey_ml_dsa_65_base64", json::Value(*own.pubkey_ml_dsa_65_base64)}});
  fed::testing::sign_row(own, owner);
  records::KeyRecord relabelled = own;
  relabelled.key_id = relabelled.scrub_key_id = "steward-" + digest;

  ReplicationBridge to(b.directory, {own_id}, std::vector<std::string>{own_id});
  const auto offer = [&](const records::KeyRecord& record, std::string_view sender) {
    const std::string text = json::write_compact(records::SignedKeyRecord{record});
    return to.apply(EnvelopeKind::Key, Bytes(text.begin(), text.end()), sender);
  };
  const struct {
    const char* name;
    const records::KeyRecord& record;
    std::string sender;
    bool taken;
  } offers[] = {
      {"relabelled, from a relay", relabelled, "relay", false},
      {"under the owner's id, from a relay", own, "relay", false},
      {"under the owner's id, from the owner", own, own_id, true},
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(offer(o.record, o.sender), o.taken);
  }
  EXPECT_FALSE(*b.directory->lookup_public_key("steward-" + digest));
  const auto held = *b.directory->lookup_public_key(own_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pubkey_ed25519_base64, own.pubkey_ed25519_base64);
}

// A host's put (or the C put) of an older node's key record under a label of its own goes in
// first: the owner's own hand-over under its id is then taken, and the label steps aside (still
// read by its id, out of the one-id index); the label put again is refused, and neither the
// relay's copy under the owner's id nor the owner's repeat changes what is held. A peer that
// hands the key over under an id of another key (or of none) is no owner and moves nothing.
void check_owner_after_a_relabel(const Node& b) {
  testing::CPuts c_puts;
  const struct {
    const char* name;
    std::uint8_t seed;
    std::function<bool(const records::KeyRecord&)> put;
  } paths[] = {
      {"host put", 0x48,
       [&](const records::KeyRecord& r) { return b.directory->put_public_key(r).has_value(); }},
      {"C put", 0x49,
       [&](const records::KeyRecord& r) { return c_puts.of(*b.directory).put_public_key(r).has_value(); }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    const fed::testing::HybridSigner owner("relabelled", path.seed);
    const std::string own_id = verify::derive_key_id("local", owner.ed_public);
    const std::string label = "steward-" + own_id.substr(own_id.rfind('-') + 1);
    records::KeyRecord own = fed::testing::key_row(owner, own_id, "agent", owner, own_id);
    own.registration_envelope =
        json::Value(json::Object{{"pubkey_ml_dsa_65_base64", json::Value(*own.pubkey_ml_dsa_65_base64)}});
    fed::testing::sign_row(own, owner);
    records::KeyRecord relabelled = own;
    relabelled.key_id = relabelled.scrub_key_id = label;
    ASSERT_TRUE(path.put(relabelled));

    ReplicationBridge to(b.directory, {own_id}, std::vector<std::string>{own_id});
    const auto offer = [&](std::string_view sender) {
      const std::string text = json::write_compact(records::SignedKeyRecord{own});
      return to.apply(EnvelopeKind::Key, Bytes(text.begin(), text.end()), sender);
    };
    EXPECT_FALSE(offer("relay"));
    EXPECT_FALSE(*b.directory->lookup_public_key(own_id));
    // A peer handing the key over under its own id, an id of no key or of another, owns nothing.
    const fed::testing::HybridSigner other("other", static_cast<std::uint8_t>(path.seed + 0x10));
    for (const std::string& id :
         {std::string("mallory"), verify::derive_key_id("mallory", other.ed_public)}) {
      SCOPED_TRACE(id);
      records::KeyRecord taken = own;
      taken.key_id = taken.scrub_key_id = id;
      const std::string text = json::write_compact(records::SignedKeyRecord{taken});
      EXPECT_FALSE(to.apply(EnvelopeKind::Key, Bytes(text.begin(), text.end()), id));
      EXPECT_FALSE(*b.directory->lookup_public_key(id));
    }
    EXPECT_TRUE(*b.directory->lookup_public_key(label));
    EXPECT_TRUE(offer(own_id));
    const auto held = *b.directory->lookup_public_key(own_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->pubkey_ed25519_base64, own.pubkey_ed25519_base64);
    EXPECT_FALSE(path.put(relabelled));
    EXPECT_TRUE(offer(own_id));
    EXPECT_FALSE(offer("relay"));
    EXPECT_TRUE(*b.directory->lookup_public_key(own_id));
  }
}

// The three ways a record reaches the store `b`: a relay's replication frames, the host put, the
// C put. Each answers whether the store took the record.
using Deliver = std::function<bool(const records::Attestation&)>;
std::vector<std::pair<std::string_view, Deliver>> delivery_paths(const Node& b, ReplicationBridge& to,
                                                                 testing::CPuts& c_puts) {
  return {
      {"replication",
       [&to](const records::Attestation& row) {
         const std::string text = json::write_compact(records::SignedAttestation{row});
         return to.apply(EnvelopeKind::Attestation, Bytes(text.begin(), text.end()), "relay");
       }},
      {"host put",
       [&b](const records::Attestation& row) {
         return b.directory->put_attestation(records::SignedAttestation{row}).has_value();
       }},
      {"C put",
       [&b, &c_puts](const records::Attestation& row) {
         return c_puts.of(*b.directory).put_attestation(records::SignedAttestation{row}).has_value();
       }},
  };
}

// A holder claim signs no time and no id. However a relay dates the row it delivers (two days
// back, 2100), the peer lists the holder from its own receipt of the claim, for a day of the
// peer's clock; the holder's renewal across that day (the same signed bytes received again, under
// its id or a new one) lists it again; a take-back ends only the claim of the blob it signs, so
// the claim of another blob (of another type, or of the same 8 hex digits) under the id of the
// claim taken back stays listed, and a blob taken back and stored again is listed again; a
// reference in upper-case hex is a claim. Through replication,
// the host put and the C put alike.
void check_holder_claims(const Node& b) {
  const auto hardware = keys::testing::ed25519_signer("holder", 0x51);
  const auto local = keys::testing::local_signer(hardware, true, 0x52);
  persist::engine::EngineHandles handles;
  handles.signer = hardware;
  handles.local_signer = local;
  keys::SelfRegistration in;
  in.identity_type = "agent";
  in.identity_ref = "holder-ref";
  in.registration_envelope = json::Value(json::Object{{"purpose", "federation-peering"}});
  in.valid_until = Timestamp::now().checked_add(Duration::from_secs(86'400)).value();
  auto key = keys::build_self_key_record(handles, in, Timestamp::now());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  ASSERT_EQ(key->key_id, persist::store::emitter_key_id(*local));
  auto admitted = fed::admit_key_registration(*b.directory, *key);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  ReplicationBridge to(b.directory, {key->key_id}, std::vector<std::string>{key->key_id});
  testing::CPuts c_puts;
  const auto claim = [&](const records::BlobAddress& sha, const std::string& id, Timestamp row_time,
                         bool upper_case = false) {
    json::Value envelope = fed::holds_bytes_evidence(sha);
    if (upper_case) {
      std::string ref = hex_encode(sha);
      std::ranges::transform(ref, ref.begin(), to_ascii_upper);
      envelope.as_object().insert_or_assign("evidence_refs", json::Value(json::Array{json::Value(ref)}));
    }
    const Bytes canonical = *verify::jcs_canonical_bytes(envelope);
    const auto signature = *local->sign(canonical);
    records::Attestation a;
    a.attestation_id = id;
    a.attesting_key_id = a.attested_key_id = a.scrub_key_id = key->key_id;
    a.attestation_type = fed::holds_bytes_dimension(sha);
    a.asserted_at = a.scrub_timestamp = row_time;
    a.attestation_envelope = envelope;
    a.original_content_hash = hex_encode(crypto::sha256(canonical));
    a.scrub_signature_classical = base64_encode(signature.classical.signature);
    a.scrub_signature_pqc = base64_encode(signature.pqc.signature);
    return a;
  };
  // The row's envelope signed again by the holder, as it is now.
  const auto sign_as_holder = [&](records::Attestation& a) {
    const Bytes canonical = *verify::jcs_canonical_bytes(a.attestation_envelope);
    const auto signature = *local->sign(canonical);
    a.original_content_hash = hex_encode(crypto::sha256(canonical));
    a.scrub_signature_classical = base64_encode(signature.classical.signature);
    a.scrub_signature_pqc = base64_encode(signature.pqc.signature);
  };
  const fed::testing::HybridSigner squatter("squatter", 0x53);
  const std::string squatter_id = "squatter-key";
  ASSERT_TRUE(
      b.directory
          ->put_public_key(fed::testing::key_row(squatter, squatter_id, "agent", squatter, squatter_id))
          .has_value());
  // The holder's take-back of its claim, as its store emits it.
  const auto take_back_of = [&](const records::Attestation& claimed) {
    records::Attestation out;
    const persist::store::PutAttestation keep = [&](const records::Attestation& row) -> fed::Result<void> {
      out = row;
      return {};
    };
    auto emitted = persist::store::emit_withdraws(keep, claimed, local.get(), Timestamp::now());
    EXPECT_TRUE(emitted.has_value()) << emitted.error().message();
    return out;
  };
  // The holder's own hand-over over replication: the transport authenticated it as the holder.
  const auto from_the_holder = [&](const records::Attestation& row) {
    const std::string text = json::write_compact(records::SignedAttestation{row});
    return to.apply(EnvelopeKind::Attestation, Bytes(text.begin(), text.end()), key->key_id);
  };
  // Whether the peer lists the holder of `sha` when its clock reads `at`.
  const auto listed = [&](const records::BlobAddress& sha, Timestamp at) {
    auto holders = persist::engine::blobreads::list_holders(b.backend, sha, at);
    EXPECT_TRUE(holders.has_value()) << holders.error().message();
    return holders && std::ranges::find(*holders, key->key_id) != holders->end();
  };
  // A day and an hour of the peer's clock passing since it received the claims `condition` picks.
  const auto a_day_passes_where = [&](const std::string& condition) {
    const std::string set = "SET asserted_at = '" +
                            to_rfc3339(*Timestamp::now().checked_sub(Duration::from_secs(25 * 3600))) +
                            "' WHERE " + condition;
    b.exec("UPDATE federation_attestations " + set, "UPDATE morvalens.federation_attestations " + set);
  };
  const auto a_day_passes = [&](const std::string& id) {
    a_day_passes_where("attestation_id = '" + id + "'");
  };
  // The same for every claim of the blob `sha`, whatever id the peer keeps it under.
  const auto a_day_passes_for = [&](const records::BlobAddress& sha) {
    a_day_passes_where("attestation_type = '" + fed::holds_bytes_dimension(sha) +
                       "' AND attesting_key_id = '" + key->key_id + "'");
  };
  int n = 0;
  const auto fresh_id = [&] { return fmt::format("00000000-0000-4000-8000-{:012}", 700 + n++); };
  for (const auto& [path, deliver] : delivery_paths(b, to, c_puts)) {
    SCOPED_TRACE(path);
    const auto blob = [&](std::string_view name) {
      return crypto::sha256(to_bytes(fmt::format("{} {}", path, name)));
    };
    const Timestamp now = Timestamp::now();
    const Timestamp a_day_on = *now.checked_add(Duration::from_secs(25 * 3600));
    for (const Timestamp moved :
         {*now.checked_sub(Duration::from_secs(2 * 86'400)), Timestamp::from_unix_seconds(4'102'444'800)}) {
      SCOPED_TRACE(to_rfc3339(moved));
      const records::BlobAddress sha = blob(to_rfc3339(moved));
      ASSERT_TRUE(deliver(claim(sha, fresh_id(), moved)));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
      EXPECT_FALSE(listed(sha, a_day_on));
    }
    {
      SCOPED_TRACE("renewed across a day");
      const records::BlobAddress sha = blob("renewed");
      const std::string id = fresh_id();
      ASSERT_TRUE(deliver(claim(sha, id, now)));
      a_day_passes(id);
      EXPECT_FALSE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(deliver(claim(sha, id, now)));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
      a_day_passes(id);
      EXPECT_FALSE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(deliver(claim(sha, fresh_id(), now)));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
    }
    for (const bool same_type : {false, true}) {
      SCOPED_TRACE(same_type ? "another blob of its type under its id" : "another blob under its id");
      const records::BlobAddress a = blob(same_type ? "a, one type" : "a");
      records::BlobAddress other = blob(same_type ? "b, one type" : "b");
      if (same_type) std::copy_n(a.begin(), 4, other.begin());
      const std::string a_id = fresh_id();
      ASSERT_TRUE(deliver(claim(other, a_id, now)));
      EXPECT_TRUE(deliver(take_back_of(claim(a, a_id, now))));
      EXPECT_TRUE(listed(other, Timestamp::now()));
      EXPECT_FALSE(listed(a, Timestamp::now()));
      // Its own claim under its own id is a claim too.
      EXPECT_TRUE(deliver(claim(other, fresh_id(), now)));
      EXPECT_TRUE(listed(other, Timestamp::now()));
    }
    // A relay hands the holder's claim of one blob over under the id of its claim of another,
    // before or after that claim arrives: each claim is the holder's, listed, renewed by the
    // holder and ended by its take-back, whatever id the other took; the same squat repeated, or
    // under the id this node gave the other claim, changes nothing.
    for (const bool relay_first : {true, false}) {
      SCOPED_TRACE(relay_first ? "another claim under its id first" : "another claim under its id after");
      const records::BlobAddress a = blob(relay_first ? "held, squatted first" : "held, squatted after");
      const records::BlobAddress other = blob(relay_first ? "squat first" : "squat after");
      const std::string a_id = fresh_id();
      const records::Attestation own = claim(a, a_id, now);
      const records::Attestation squat = claim(other, a_id, now);
      ASSERT_TRUE(deliver(relay_first ? squat : own));
      EXPECT_TRUE(deliver(relay_first ? own : squat));
      EXPECT_TRUE(deliver(squat));
      const records::BlobAddress third = blob(relay_first ? "third, first" : "third, after");
      EXPECT_TRUE(deliver(
          claim(third, fed::holder_claim_id(key->key_id, *hex_decode(own.original_content_hash)), now)));
      EXPECT_TRUE(listed(a, Timestamp::now()));
      EXPECT_TRUE(listed(other, Timestamp::now()));
      EXPECT_TRUE(listed(third, Timestamp::now()));
      a_day_passes_for(a);
      EXPECT_FALSE(listed(a, Timestamp::now()));
      EXPECT_TRUE(deliver(own));
      EXPECT_TRUE(listed(a, Timestamp::now()));
      // The holder's own claim of the other blob, and its take-back, end every claim of it.
      const records::Attestation other_own = claim(other, fresh_id(), now);
      EXPECT_TRUE(deliver(other_own));
      EXPECT_TRUE(deliver(take_back_of(other_own)));
      EXPECT_FALSE(listed(other, Timestamp::now()));
      EXPECT_TRUE(listed(a, Timestamp::now()));
      EXPECT_TRUE(deliver(take_back_of(own)));
      EXPECT_FALSE(listed(a, Timestamp::now()));
      EXPECT_TRUE(listed(third, Timestamp::now()));
    }
    // Evicted: the take-back ends the claim under any id. The claim's bytes again, under a fresh
    // id or the old one, may be what the holder signed before it: they revive nothing, by this
    // path, however a relay dates the take-back; the holder's own hand-over of its claim, again
    // later, lists it again, and its take-back after that ends it again.
    for (const bool dated_2100 : {false, true}) {
      SCOPED_TRACE(dated_2100 ? "taken back dated 2100, then claimed again"
                              : "taken back, then claimed again");
      const records::BlobAddress sha = blob(dated_2100 ? "stored again, 2100" : "stored again");
      const records::Attestation first = claim(sha, fresh_id(), now);
      ASSERT_TRUE(deliver(first));
      records::Attestation taken_back = take_back_of(first);
      if (dated_2100) taken_back.scrub_timestamp = Timestamp::from_unix_seconds(4'102'444'800);
      EXPECT_TRUE(deliver(taken_back));
      EXPECT_FALSE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(deliver(claim(sha, fresh_id(), now)));
      EXPECT_TRUE(deliver(first));
      EXPECT_FALSE(listed(sha, Timestamp::now()));
      const records::Attestation again = claim(sha, fresh_id(), now);
      EXPECT_TRUE(from_the_holder(again));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(deliver(claim(sha, fresh_id(), now)));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(deliver(take_back_of(again)));
      EXPECT_FALSE(listed(sha, Timestamp::now()));
    }
    {
      // A take-back a relay held back until after the blob was claimed again ends that claim too
      // (nothing tells which came first); the holder's next word lists it again, a relay's copy
      // of the claim does not.
      SCOPED_TRACE("a take-back held back");
      const records::BlobAddress sha = blob("held back");
      const records::Attestation first = claim(sha, fresh_id(), now);
      ASSERT_TRUE(deliver(first));
      const records::Attestation held_back = take_back_of(first);
      const records::Attestation again = claim(sha, fresh_id(), now);
      EXPECT_TRUE(deliver(again));
      EXPECT_TRUE(deliver(held_back));
      EXPECT_TRUE(deliver(again));
      EXPECT_FALSE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(from_the_holder(again));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
    }
    // A claim is known by its holder and what it signs, whatever text of its id a relay gives the
    // row: each spelling is kept in the one form, on both backends, and the take-back ends it.
    for (const auto& spell :
         {+[](std::string id) {
            std::ranges::transform(id, id.begin(), to_ascii_upper);
            return id;
          },
          +[](std::string id) { return "{" + id + "}"; }, +[](std::string id) { return "urn:uuid:" + id; },
          +[](std::string id) {
            std::erase(id, '-');
            return id;
          }}) {
      const std::string id = fmt::format("abcdef00-0000-4000-8000-{:012}", 800 + n++);
      SCOPED_TRACE(spell(id));
      const records::BlobAddress sha = blob(spell(id));
      const records::Attestation spelled = claim(sha, spell(id), now);
      ASSERT_TRUE(deliver(spelled));
      const auto held = b.directory->get_attestation(id);
      ASSERT_TRUE(held.has_value() && held->has_value()) << "not kept under " << id;
      EXPECT_TRUE(listed(sha, Timestamp::now()));
      EXPECT_TRUE(deliver(take_back_of(claim(sha, id, now))));
      EXPECT_FALSE(listed(sha, Timestamp::now()));
    }
    {
      // Another key's own record under the id this node derives for the holder's claim is no
      // record of its own there; the claim, forwarded under that id, is the holder's.
      SCOPED_TRACE("another key's record under the derived id");
      const records::BlobAddress sha = blob("derived id squatted");
      const records::Attestation own = claim(sha, fresh_id(), now);
      const std::string derived = fed::holder_claim_id(key->key_id, *hex_decode(own.original_content_hash));
      records::Attestation squat;
      squat.attestation_id = derived;
      squat.attesting_key_id = squat.scrub_key_id = squat.attested_key_id = squatter_id;
      squat.attestation_type = "scores";
      squat.asserted_at = squat.scrub_timestamp = now;
      squat.attestation_envelope = json::Value(json::Object{{"dimension", "squat:v1"}, {"score", 1}});
      fed::add_granted_members(squat.attestation_envelope, fed::signed_kind("attestation"),
                               fed::bound_columns(squat));
      verify::testing::sign_into(squatter, squat.attestation_envelope, squat.original_content_hash,
                                 squat.scrub_signature_classical, squat.scrub_signature_pqc);
      EXPECT_FALSE(deliver(squat));
      records::Attestation forwarded = own;
      forwarded.attestation_id = derived;
      EXPECT_TRUE(deliver(forwarded));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
      const auto held = b.directory->get_attestation(derived);
      ASSERT_TRUE(held.has_value() && held->has_value());
      EXPECT_EQ((*held)->attesting_key_id, key->key_id);
    }
    {
      // A take-back in the form earlier builds emitted signs its claim's type and id but no blob:
      // the id is a relay's to fill, so it ends the claims of its type taken in before it, under
      // whatever id, and no claim of another type put under the id it names.
      SCOPED_TRACE("a take-back that signs no blob");
      const records::BlobAddress taken = blob("older take-back");
      const records::BlobAddress other = blob("older take-back, another type");
      const std::string named = fresh_id();
      ASSERT_TRUE(deliver(claim(taken, fresh_id(), now)));
      ASSERT_TRUE(deliver(claim(other, named, now)));
      records::Attestation older = take_back_of(claim(taken, named, now));
      older.attestation_envelope.as_object().erase("evidence_refs");
      sign_as_holder(older);
      EXPECT_TRUE(deliver(older));
      EXPECT_FALSE(listed(taken, Timestamp::now()));
      EXPECT_TRUE(listed(other, Timestamp::now()));
    }
    {
      SCOPED_TRACE("upper-case reference");
      const records::BlobAddress sha = blob("upper");
      ASSERT_TRUE(deliver(claim(sha, fresh_id(), now, true)));
      EXPECT_TRUE(listed(sha, Timestamp::now()));
    }
  }
}

// Consent records in the forms an older build signed reach the store by each path with the dates
// and subjects a relay gave their rows: a grant and a revocation that sign no time (relayed dated
// 2030 and 2001) are never ordered by those dates, so the revocation governs; a revocation at no
// signed time, and an older one `{kind, dimension}` handed over about another key, set no
// deletion deadline; the revocation signed whole does, and a deletion report at no signed time
// cannot show it came after.
void check_consent(const Node& b) {
  testing::CPuts c_puts;
  const Timestamp now = Timestamp::now();
  const auto days_ago = [&](int days) { return *now.checked_sub(Duration::from_secs(days * 86'400)); };
  int n = 0;
  // A record of `by` about `about`, its row dated `row_time`: in the present form with or without
  // its time, or the older form that signs its body alone.
  enum class Signs { all, all_but_time, body };
  const auto consent = [&](const fed::testing::HybridSigner& by, const std::string& by_id,
                           const std::string& about, const std::string& dimension, Timestamp row_time,
                           Signs signs) {
    records::Attestation a;
    a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", 900 + n++);
    a.attesting_key_id = a.scrub_key_id = by_id;
    a.attested_key_id = about;
    a.attestation_type = "consent";
    a.asserted_at = a.scrub_timestamp = row_time;
    a.attestation_envelope = json::Value(json::Object{{"dimension", json::Value(dimension)}});
    if (signs == Signs::body) {
      a.attestation_envelope.as_object().insert_or_assign("kind", json::Value("consent"));
    } else {
      fed::add_granted_members(a.attestation_envelope, fed::signed_kind("attestation"),
                               fed::bound_columns(a));
      if (signs == Signs::all)
        a.attestation_envelope.as_object().insert_or_assign("asserted_at", json::Value(to_rfc3339(row_time)));
    }
    verify::testing::sign_into(by, a.attestation_envelope, a.original_content_hash,
                               a.scrub_signature_classical, a.scrub_signature_pqc);
    return a;
  };
  const auto breaches = [&] {
    auto report = b.directory->check_consent_sla(now, Duration::from_secs(86'400));
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report ? report->sla_breaches : 0;
  };
  std::uint64_t due = 0;
  // Keys in force, each its own signer: the subject, and for each path a target and another key.
  std::deque<fed::testing::HybridSigner> signers;
  std::vector<std::string> ids;
  for (const char* role : {"subject", "target", "other", "target", "other", "target", "other"}) {
    const fed::testing::HybridSigner& signer =
        signers.emplace_back(role, static_cast<std::uint8_t>(0x70 + signers.size()));
    ids.push_back(fmt::format("consent-{}-{}", role, signers.size()));
    EXPECT_TRUE(
        b.directory->put_public_key(fed::testing::key_row(signer, ids.back(), "agent", signer, ids.back()))
            .has_value());
  }
  const fed::testing::HybridSigner& subject = signers[0];
  const std::string& subject_id = ids[0];
  ReplicationBridge to(b.directory, ids, ids);
  std::size_t i = 1;
  for (const auto& [path, deliver] : delivery_paths(b, to, c_puts)) {
    SCOPED_TRACE(path);
    const fed::testing::HybridSigner &target = signers[i], &other = signers[i + 1];
    const std::string &target_id = ids[i], &other_id = ids[i + 1];
    i += 2;
    const auto deliver_ok = [&](const records::Attestation& row) {
      EXPECT_TRUE(deliver(row)) << row.attestation_id << " " << json::write_compact(row.attestation_envelope);
    };
    deliver_ok(consent(subject, subject_id, target_id, "consent:state:granted",
                       Timestamp::from_unix_seconds(1'893'456'000), Signs::all_but_time));
    deliver_ok(consent(subject, subject_id, target_id, "consent:state:revoked",
                       Timestamp::from_unix_seconds(978'307'200), Signs::all_but_time));
    auto state = b.directory->consent_state(target_id, subject_id, now);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(*state, std::optional(fed::ConsentState::Revoked));

    // The target's promise of deletion within a day, then revocations about it a week ago.
    deliver_ok(consent(target, target_id, target_id, "consent:deletion_sla:1", days_ago(10), Signs::all));
    deliver_ok(
        consent(subject, subject_id, target_id, "consent:state:revoked", days_ago(7), Signs::all_but_time));
    // The other key's older revocation about itself, handed over about the target.
    deliver_ok(consent(other, other_id, target_id, "consent:state:revoked", days_ago(7), Signs::body));
    EXPECT_EQ(breaches(), due);
    // A deletion report at no signed time, its row dated after the revocation, shows nothing done.
    deliver_ok(
        consent(target, target_id, target_id, "consent:deletion_complete", days_ago(1), Signs::all_but_time));
    deliver_ok(consent(subject, subject_id, target_id, "consent:state:revoked", days_ago(7), Signs::all));
    EXPECT_EQ(breaches(), ++due);
  }
}

// A record that signs its time below the microsecond, delivered first as a relay's copy moved
// 600 ns: the row keeps the signed time and the owner's record is taken as the repeat it is. A
// record whose signed id is in another text form than the one every store keeps is taken by none.
void check_signed_time_and_id(const Node& b) {
  testing::CPuts c_puts;
  const fed::testing::HybridSigner owner("timed", 0x7e);
  const std::string owner_id = "timed-owner";
  ASSERT_TRUE(b.directory->put_public_key(fed::testing::key_row(owner, owner_id, "agent", owner, owner_id))
                  .has_value());
  ReplicationBridge to(b.directory, {owner_id}, std::vector<std::string>{owner_id});
  int n = 0;
  const auto record = [&](std::string id, Timestamp at) {
    records::Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = a.scrub_key_id = a.attested_key_id = owner_id;
    a.attestation_type = "scores";
    a.asserted_at = a.scrub_timestamp = at;
    a.attestation_envelope = json::Value(json::Object{{"dimension", "timed:v1"}, {"score", n}});
    fed::add_granted_members(a.attestation_envelope, fed::signed_kind("attestation"), fed::bound_columns(a));
    a.attestation_envelope.as_object().insert_or_assign("asserted_at", json::Value(to_rfc3339(at)));
    verify::testing::sign_into(owner, a.attestation_envelope, a.original_content_hash,
                               a.scrub_signature_classical, a.scrub_signature_pqc);
    return a;
  };
  for (const auto& [path, deliver] : delivery_paths(b, to, c_puts)) {
    SCOPED_TRACE(path);
    const Timestamp signed_at =
        *Timestamp::from_unix(Timestamp::now().unix_seconds() - 60 + n, 123'456'789u + 100u * n);
    const records::Attestation own = record(fmt::format("1b4e28ba-2fa1-41d2-883f-{:012}", n++), signed_at);
    records::Attestation moved = own;
    moved.asserted_at = moved.scrub_timestamp = *signed_at.checked_add(Duration::from_nanos(600));
    EXPECT_TRUE(deliver(moved));
    EXPECT_TRUE(deliver(own));
    const auto held = b.directory->get_attestation(own.attestation_id);
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_EQ((*held)->asserted_at, signed_at) << to_rfc3339((*held)->asserted_at);
    EXPECT_TRUE(deliver(own));

    // A relay's copy an earlier build stored rounded one microsecond past the signed time: the
    // owner's record is the repeat it is, and the row is mended to the signed time.
    const Timestamp whole = *Timestamp::from_unix(Timestamp::now().unix_seconds() - 30 + n, 123'456'000u);
    const records::Attestation whole_own = record(fmt::format("1b4e28ba-2fa1-41d2-883f-{:012}", n++), whole);
    EXPECT_TRUE(deliver(whole_own));
    const std::string rounded = to_rfc3339(*whole.checked_add(Duration::from_nanos(1000)));
    b.exec("UPDATE federation_attestations SET asserted_at = '" + rounded + "' WHERE attestation_id = '" +
               whole_own.attestation_id + "'",
           "UPDATE morvalens.federation_attestations SET asserted_at = '" + rounded +
               "' WHERE attestation_id = '" + whole_own.attestation_id + "'");
    EXPECT_TRUE(deliver(whole_own));
    const auto mended = b.directory->get_attestation(whole_own.attestation_id);
    ASSERT_TRUE(mended.has_value() && mended->has_value());
    EXPECT_EQ((*mended)->asserted_at, whole) << to_rfc3339((*mended)->asserted_at);

    const std::string lower = fmt::format("1b4e28ba-2fa1-41d2-883f-{:012}", n++);
    std::string upper = lower;
    std::ranges::transform(upper, upper.begin(), to_ascii_upper);
    EXPECT_FALSE(deliver(record(upper, signed_at)));
    const auto none = b.directory->get_attestation(lower);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

// A receiver started again over the store it filled (a new bridge, reaching the store through
// the directory capsule as an edge does) holds what the earlier run took: the sender's summary
// asks only for what never came, and the keys taken are offered on from that summary.
void check_restart_holds_what_was_taken(const Node& a, const Node& b) {
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto hardware = keys::testing::ed25519_signer(fmt::format("restart-{}", i), 0x60 + i);
    auto key = self_key(hardware, keys::testing::local_signer(hardware, true, 0x70 + i), "restart-ref");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    ASSERT_TRUE(fed::admit_key_registration(*a.directory, *key).has_value());
    ids.push_back(key->key_id);
  }
  ReplicationBridge from(a.directory, {"b"}, ids);
  const std::vector<wire::EnvelopeRef> offered = from.summary(EnvelopeKind::Key);
  ASSERT_EQ(offered.size(), 3u);
  const auto hashes = [](const std::vector<wire::EnvelopeRef>& refs) {
    std::set<wire::Digest32> out;
    for (const wire::EnvelopeRef& ref : refs) out.insert(ref.envelope_hash);
    return out;
  };
  {
    testing::CPuts capsule;
    ReplicationBridge first(
        std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(), &capsule.of(*b.directory)),
        {"a"});
    EXPECT_EQ(first.missing(EnvelopeKind::Key, offered).size(), 3u);
    for (std::size_t i : {0u, 2u})
      ASSERT_TRUE(
          first.apply(EnvelopeKind::Key, *from.lookup(EnvelopeKind::Key, offered[i].envelope_hash), "a"));
  }
  testing::CPuts capsule;
  ReplicationBridge again(
      std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(), &capsule.of(*b.directory)),
      {"a"});
  EXPECT_TRUE(again.summary(EnvelopeKind::Key).empty());  // nothing named yet
  EXPECT_EQ(again.missing(EnvelopeKind::Key, offered), std::vector<wire::Digest32>{offered[1].envelope_hash});
  EXPECT_EQ(hashes(again.summary(EnvelopeKind::Key)),
            (std::set<wire::Digest32>{offered[0].envelope_hash, offered[2].envelope_hash}));
  auto served = again.lookup(EnvelopeKind::Key, offered[2].envelope_hash);
  ASSERT_TRUE(served);
  EXPECT_EQ(again.envelope_hash(EnvelopeKind::Key, *served), offered[2].envelope_hash);
  // What the store holds by hash, whatever else is asked beside it.
  auto held = b.directory->keys_by_row_hash({hex_encode(offered[1].envelope_hash),
                                             hex_encode(offered[0].envelope_hash), "not a hash",
                                             hex_encode(offered[0].envelope_hash)});
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().key_id, ids[0]);
  EXPECT_EQ(held->front().persist_row_hash, hex_encode(offered[0].envelope_hash));
  EXPECT_TRUE(b.directory->keys_by_row_hash({})->empty());
}

// A key record of the older form (its envelope signs no granting member), held by the sender as
// an older build stored it: a receiver takes it once, and the sender's summary naming it by the
// sender's row hash asks for it no more.
void check_older_form_asked_once(const Node& a, const Node& b) {
  const fed::testing::HybridSigner owner("older-form", 0x49);
  const std::string own_id = verify::derive_key_id("local", owner.ed_public);
  records::KeyRecord older = fed::testing::key_row(owner, own_id, "agent", owner, own_id);
  older.registration_envelope =
      json::Value(json::Object{{"pubkey_ml_dsa_65_base64", json::Value(*older.pubkey_ml_dsa_65_base64)}});
  fed::testing::sign_row(older, owner);
  ASSERT_TRUE(a.directory->put_public_key(older).has_value());
  ReplicationBridge from(a.directory, {"b"}, std::vector<std::string>{own_id});
  const std::vector<wire::EnvelopeRef> refs = from.summary(EnvelopeKind::Key);
  ASSERT_EQ(refs.size(), 1u);
  auto envelope = from.lookup(EnvelopeKind::Key, refs[0].envelope_hash);
  ASSERT_TRUE(envelope);
  ReplicationBridge to(b.directory, {"a"});
  ASSERT_EQ(to.missing(EnvelopeKind::Key, refs).size(), 1u);
  ASSERT_TRUE(to.apply(EnvelopeKind::Key, *envelope, own_id));
  EXPECT_TRUE(to.missing(EnvelopeKind::Key, refs).empty()) << "asked again";
  // Delivered twice: the repeat is the record held, and still asked for no more.
  EXPECT_TRUE(to.apply(EnvelopeKind::Key, *envelope, own_id));
  EXPECT_TRUE(to.missing(EnvelopeKind::Key, refs).empty());
  ReplicationBridge again(b.directory, {"a"});  // the receiver started again over its store
  EXPECT_TRUE(again.missing(EnvelopeKind::Key, refs).empty()) << "asked again after a restart";
}

// A revocation held by one node reaches a peer through both directory capsules, as between two
// edges: listed for its revoked key, taken through the peer's put.
void check_revocation_through_the_capsule(const Node& a, const Node& b) {
  namespace pqc = persist::store::testing;
  const records::KeyRecord key = pqc::signed_key("alice", pqc::alice(), true);
  for (const Node* n : {&a, &b}) ASSERT_TRUE(n->directory->put_public_key(key).has_value());
  ASSERT_TRUE(a.directory
                  ->put_revocation(records::SignedRevocation{
                      pqc::signed_revocation(pqc::uuid_n(41), "alice", pqc::alice(), "alice")})
                  .has_value());
  testing::CPuts capsule;
  const auto through = [&](const Node& n) {
    return std::shared_ptr<const fed::FederationDirectory>(std::shared_ptr<void>(),
                                                           &capsule.of(*n.directory));
  };
  ReplicationBridge from(through(a), {"alice"});
  ReplicationBridge to(through(b), {"alice"});
  const std::vector<wire::EnvelopeRef> refs = from.summary(EnvelopeKind::Revocation);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(to.missing(EnvelopeKind::Revocation, refs).size(), 1u);
  auto envelope = from.lookup(EnvelopeKind::Revocation, refs[0].envelope_hash);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(to.apply(EnvelopeKind::Revocation, *envelope, "a"));
  EXPECT_TRUE(to.missing(EnvelopeKind::Revocation, refs).empty());
  // A receiver with no subject of its own (a host's Responder) judges by what it took: the same
  // record delivered again is refused (the store keeps the one) and asked for no more; a record
  // refused that the store does not hold is still asked for.
  ReplicationBridge answers(through(b), {});
  EXPECT_EQ(answers.missing(EnvelopeKind::Revocation, refs).size(), 1u);
  auto forged = json::read_bytes<records::SignedRevocation>(*envelope);
  ASSERT_TRUE(forged.has_value());
  forged->revocation.revoked_key_id = "bob";
  EXPECT_FALSE(answers.apply(EnvelopeKind::Revocation, to_bytes(json::write_compact(*forged)), "a"));
  EXPECT_EQ(answers.missing(EnvelopeKind::Revocation, refs).size(), 1u);
  EXPECT_FALSE(answers.apply(EnvelopeKind::Revocation, *envelope, "a"));
  EXPECT_TRUE(answers.missing(EnvelopeKind::Revocation, refs).empty());
  const auto held = b.directory->revocations_for("alice");
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().revocation_id, pqc::uuid_n(41));
}

TEST(ReplicationStores, ARelayedRowIsTakenOnlyAsItsSignerSignedIt) {
  DualBackends a;
  DualBackends b;
  {
    SCOPED_TRACE("sqlite");
    check_replication(sqlite_node(a), sqlite_node(b));
    check_unsigned_label(sqlite_node(b));
    check_owner_after_a_relabel(sqlite_node(b));
    check_holder_claims(sqlite_node(b));
    check_consent(sqlite_node(b));
    check_signed_time_and_id(sqlite_node(b));
  }
  MORVA_PG_BACKEND_OR_SKIP(a, pg_a);
  MORVA_PG_BACKEND_OR_SKIP(b, pg_b);
  SCOPED_TRACE("postgres");
  (void)pg_a;
  (void)pg_b;
  check_replication(pg_node(a), pg_node(b));
  check_unsigned_label(pg_node(b));
  check_owner_after_a_relabel(pg_node(b));
  check_holder_claims(pg_node(b));
  check_consent(pg_node(b));
  check_signed_time_and_id(pg_node(b));
}

TEST(ReplicationStores, WhatTheCapsuleListsReachesAPeerOnce) {
  DualBackends a;
  DualBackends b;
  {
    SCOPED_TRACE("sqlite");
    check_restart_holds_what_was_taken(sqlite_node(a), sqlite_node(b));
    check_revocation_through_the_capsule(sqlite_node(a), sqlite_node(b));
    check_older_form_asked_once(sqlite_node(a), sqlite_node(b));
  }
  MORVA_PG_BACKEND_OR_SKIP(a, pg_a);
  MORVA_PG_BACKEND_OR_SKIP(b, pg_b);
  SCOPED_TRACE("postgres");
  (void)pg_a;
  (void)pg_b;
  check_restart_holds_what_was_taken(pg_node(a), pg_node(b));
  check_revocation_through_the_capsule(pg_node(a), pg_node(b));
  check_older_form_asked_once(pg_node(a), pg_node(b));
}

}  // namespace
}  // namespace morva::edge::replication
