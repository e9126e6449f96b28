// Peer records and their metadata on both backends: the refusals of an add (nothing written),
// an add with its policy as one change, the peer state machine (repeat, conflicts, soft removal, re-add, hard
// removal and its refusal), the field updates with their hashes, and the lookups; a damaged stored time on
// SQLite, and concurrent updates of one peer on Postgres.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/store/directory/peers/directory_peers_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_peers_cases {

using records::PeerMetadataRow;
using records::TrustClass;
using records::federation::Conflict;
using records::federation::HardRemoveWithActiveAttestations;
using records::federation::InvalidArgument;
using records::federation::PeerNotFound;
using testing::BackendUnderTest;

// Ed25519 public keys (curve points of large order, as the directory requires) of two seeds.
std::string public_key_of(std::uint8_t seed_byte) {
  // Each key comes from a seed of one repeated byte, so a run gets the same two keys as the run
  // before and the seeds 7 and 8 give two different ones.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return base64_encode(*crypto::ed25519_public_from_seed(seed));
}
// Both keys are made while the program starts, before any test body runs. They must stay above the
// case tables in this file that copy them.
const std::string KEY = public_key_of(7);
const std::string OTHER_KEY = public_key_of(8);
// A fixed moment well in the past. A validity that starts here has already begun by the time a
// test compares it with the current clock.
const Timestamp T0 = Timestamp::from_unix_seconds(1'700'000'000);

// The lookup answers in two layers: the outer one fails when the row cannot be read, the inner one
// is empty when the peer has no live row. In the empty case a default row is returned, so the
// caller's comparisons fail with a message and no empty optional is dereferenced.
PeerMetadataRow live_row(const BackendUnderTest& t, const std::string& key_id) {
  auto row = t.dir().peer_metadata_for(key_id);
  EXPECT_TRUE(row.has_value()) << row.error().message();
  EXPECT_TRUE(row->has_value()) << key_id << " has no live row";
  return row->value_or(PeerMetadataRow{});
}

// The stored hash always covers the stored row.
void expect_hash_covers(const PeerMetadataRow& row) {
  // The hash is computed again from the row as read back. A write that changes a hashed column
  // without storing a new hash, or a value that does not survive storage unchanged, shows up here.
  EXPECT_EQ(row.persist_row_hash, *records::compute_row_hash(row));
}

class PeersTest : public testing::PeerGroupTest {};

// Every operation of the group, in one sequence, on both backends.
TEST_F(PeersTest, EveryOperationOnBothBackends) {
  on_both([](const BackendUnderTest& t) {
    const auto& dir = t.dir();
    const auto& rules = t.rules();
    const Uuid goal_id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    const Bytes rule = Bytes(16, 3);
    // Turns a result into text: "ok", or the error's own message. A failing step then prints why
    // it failed and not a bare false.
    auto outcome = [](const auto& result) { return result ? std::string("ok") : result.error().message(); };
    // `run` holds a deferred call. Building the table touches no backend; the operations run
    // later, one by one, in the loop below it.
    struct Step {
      const char* operation;
      std::function<std::string()> run;
      std::string expected;
    };
    // The order of the steps matters, because each one works on what the steps before it left. The
    // updates need "p1" live, so its removal comes after them; the goal list is empty only because
    // the goal was retired first; and the rule shows 1 hit because exactly one was recorded
    // between its upsert and the listing.
    const Step steps[] = {
        {"add_peer_record", [&] { return outcome(dir.add_peer_record("p1", KEY, "node", "mesh:1")); }, "ok"},
        {"put_goal",
         [&] {
           records::Goal g{goal_id,
                           "p1",
                           T0,
                           "keep the mesh up",
                           records::goal_scope::Federation{},
                           {records::M1Dimension::adaptivity, "uptime", std::nullopt},
                           std::nullopt};
           return outcome(dir.put_goal(g));
         },
         "ok"},
        {"get_goal", [&] { return dir.get_goal(goal_id).value().value().goal_text; }, "keep the mesh up"},
        {"retire_goal", [&] { return outcome(dir.retire_goal(goal_id, T0)); }, "ok"},
        {"list_goals", [&] { return std::to_string(dir.list_goals({}).value().size()); }, "0"},
        {"update_peer_alias", [&] { return outcome(dir.update_peer_alias("p1", "relay")); }, "ok"},
        {"update_peer_trust", [&] { return outcome(dir.update_peer_trust("p1", TrustClass::restricted)); },
         "ok"},
        {"update_peer_notes", [&] { return outcome(dir.update_peer_notes("p1", "north")); }, "ok"},
        {"update_peer_policy",
         [&] {
           // The object written here is what the later `peer_metadata_for` step reads back as
           // compact JSON, so the two texts have to change together.
           return outcome(dir.update_peer_policy("p1", json::Value(json::Object{{"cohort_scope", "c"}})));
         },
         "ok"},
        {"peer_metadata_for",
         [&] { return json::write_compact(dir.peer_metadata_for("p1").value().value().policy_blob.value()); },
         R"({"cohort_scope":"c"})"},
        {"remove_peer_record", [&] { return outcome(dir.remove_peer_record("p1", false)); }, "ok"},
        {"blackhole_upsert", [&] { return outcome(rules.blackhole_upsert(rule, T0, "noise")); }, "ok"},
        {"blackhole_record_hit", [&] { return outcome(rules.blackhole_record_hit(rule)); }, "ok"},
        {"blackhole_list", [&] { return std::to_string(rules.blackhole_list().value().at(0).hits); }, "1"},
        {"blackhole_remove", [&] { return outcome(rules.blackhole_remove(rule)); }, "ok"},
        {"blackhole_prune_expired", [&] { return std::to_string(rules.blackhole_prune_expired(T0).value()); },
         "0"},
    };
    // EXPECT and not ASSERT: after a step with a wrong answer the remaining ones still run, and
    // each failure carries the name of its operation.
    for (const Step& step : steps) EXPECT_EQ(step.run(), step.expected) << step.operation;
  });
}

// One add that must be refused because of its arguments alone. `expected` is matched as a prefix,
// so a row may stop early, as the steward row does after "carries".
struct RefusedPeerRecord {
  const char* name;
  std::string key_id, pubkey, identity_type;
  std::string expected;  // the start of the message
};

const std::vector<RefusedPeerRecord>& refused_peer_records() {
  // The first row leaves all three texts empty and expects the key id to be named, which fixes the
  // order of the checks. The 33-byte row is valid base64, so it passes the decoding check and
  // fails on length. In the role rows the message quotes the whole type as given but names the
  // role alone: "node, trusted_publisher" is split at the comma, and the space before the role is
  // dropped.
  static const std::vector<RefusedPeerRecord> cases = {
      {"all empty: the key id first", "", "", "", "invalid argument: key_id must be non-empty"},
      {"no key", "p1", "", "node", "invalid argument: pubkey_ed25519_base64 must be non-empty"},
      {"no identity type", "p1", KEY, "", "invalid argument: identity_type must be non-empty"},
      {"not base64", "p1", "pk", "node",
       "invalid argument: pubkey_ed25519_base64 is not valid base64 (key_id p1)"},
      {"not 32 bytes", "p1", base64_encode(Bytes(33, 1)), "node",
       "invalid argument: pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got 33 bytes"},
      {"user", "p1", KEY, "user", "invalid argument: identity_type \"user\" carries the role \"user\""},
      {"a role among others", "p1", KEY, "node,substrate_persist",
       "invalid argument: identity_type \"node,substrate_persist\" carries the role \"substrate_persist\""},
      {"a padded role", "p1", KEY, "node, trusted_publisher",
       "invalid argument: identity_type \"node, trusted_publisher\" carries the role "
       "\"trusted_publisher\""},
      {"steward", "p1", KEY, "steward", "invalid argument: identity_type \"steward\" carries"},
      {"accord holder", "p1", KEY, "accord_holder",
       "invalid argument: identity_type \"accord_holder\" carries"},
      {"witness", "p1", KEY, "witness", "invalid argument: identity_type \"witness\" carries"},
  };
  return cases;
}

// One set of backends for the table: no row of it writes anything.
class PeersRefusedRecords : public testing::PeerGroupRows<RefusedPeerRecord> {};

TEST_P(PeersRefusedRecords, RefusedAddsWriteNothing) {
  const RefusedPeerRecord& c = GetParam();
  on_both([&](const BackendUnderTest& t) {
    // Every row passes no transport identity, so the three texts of the row are the only possible
    // cause of the refusal.
    auto refused = t.dir().add_peer_record(c.key_id, c.pubkey, c.identity_type, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused.error().is<InvalidArgument>()) << c.name;
    EXPECT_TRUE(refused.error().message().starts_with(c.expected))
        << c.name << ": " << refused.error().message();
    // The counts cover the whole tables and not just this row's key id. Since the rows share their
    // backends, a write left behind by one row would also fail the rows that run after it.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("federation_keys")), "0");
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("federation_peer_metadata")), "0");
  });
}

// The same table supplies the parameters and the test names, so each row shows up under its
// `name`.
INSTANTIATE_TEST_SUITE_P(Rows, PeersRefusedRecords, ::testing::ValuesIn(refused_peer_records()),
                         morva::test::row_names(refused_peer_records(), &RefusedPeerRecord::name));

TEST_F(PeersTest, AddRepeatAndConflicts) {
  on_both([](const BackendUnderTest& t) {
    auto& dir = t.dir();
    // The type is padded on purpose. It is stored as given, spaces included, which the check on
    // the key row below confirms.
    ASSERT_TRUE(dir.add_peer_record("p1", KEY, " node ", std::nullopt).has_value());
    const PeerMetadataRow first = live_row(t, "p1");
    EXPECT_EQ(first.trust, TrustClass::untrusted);
    EXPECT_EQ(first.transport_identity, std::nullopt);
    // A new row gets one and the same time in both columns. Later updates move `updated_at` and
    // leave `inserted_at` alone.
    EXPECT_EQ(first.inserted_at, first.updated_at);
    expect_hash_covers(first);
    auto key = dir.lookup_public_key("p1");
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ((*key)->identity_type, " node ");
    // A key row made by the add itself carries exactly this one-member envelope, which tells it
    // from a key that was registered with an envelope of its own.
    EXPECT_EQ((*key)->registration_envelope,
              json::Value(json::Object{{"peer_added_by_operator", json::Value(true)}}));
    EXPECT_EQ((*key)->persist_row_hash, *records::compute_row_hash(**key));

    // The repeat says "node" where the stored type is " node ", and it still succeeds. The
    // comparison of the whole row after it shows that a repeat writes nothing, not even a new
    // `updated_at`.
    ASSERT_TRUE(dir.add_peer_record("p1", KEY, "node", std::nullopt).has_value()) << "a repeat";
    EXPECT_EQ(live_row(t, "p1"), first);

    // The stored row has no transport identity, and a missing one counts as different from
    // "mesh:abc". The add of a live peer is refused here; it does not fill the gap.
    auto other_transport = dir.add_peer_record("p1", KEY, "node", "mesh:abc");
    ASSERT_FALSE(other_transport.has_value());
    ASSERT_TRUE(other_transport.error().is<Conflict>());
    EXPECT_EQ(other_transport.error().message(),
              "conflicts with existing row: peer_metadata row for key_id p1 already exists with different "
              "transport_identity");

    // A registered key with another key text: neither table changes.
    t.register_key("k2");
    // `register_key` stored "k2" with a key text other than KEY, which is what the add collides
    // with. The metadata lookup afterwards shows that the refusal left no peer row either.
    auto other_key = dir.add_peer_record("k2", KEY, "node", std::nullopt);
    ASSERT_FALSE(other_key.has_value());
    ASSERT_TRUE(other_key.error().is<Conflict>());
    EXPECT_EQ(other_key.error().message(),
              "conflicts with existing row: key_id k2 already exists with different pubkey");
    EXPECT_EQ(*dir.peer_metadata_for("k2"), std::nullopt);

    // The same key text: the key row stays as registered and becomes a peer; an empty transport
    // identity is a text, not NULL.
    t.exec("UPDATE " + t.table("federation_keys") + " SET pubkey_ed25519_base64 = '" + OTHER_KEY +
           "' WHERE key_id = 'k2'");
    ASSERT_TRUE(dir.add_peer_record("k2", OTHER_KEY, "node", "").has_value());
    EXPECT_EQ(live_row(t, "k2").transport_identity, std::optional<std::string>(""));
    // The add passed "node" but the key row still says "user", a type the add would refuse as an
    // argument. The role check applies to what the caller passes and not to what an existing key
    // row holds.
    EXPECT_EQ(t.text("SELECT identity_type FROM " + t.table("federation_keys") + " WHERE key_id = 'k2'"),
              "user");
    // The hash is still the text "h" from the registration. An add that had rewritten the key row
    // would have put a computed hash in its place.
    EXPECT_EQ(t.text("SELECT persist_row_hash FROM " + t.table("federation_keys") + " WHERE key_id = 'k2'"),
              "h");
  });
}

// A key record of a form that leaves members unsigned, put by whoever relayed it: its envelope
// carries the members named (and always its id), its columns say what the relay chose.
records::KeyRecord relayed_key(const std::string& key_id, std::string identity_type, json::Object signs) {
  // The columns are filled the same way whatever the owner signed. Only the members passed in
  // `signs` count as signed, so a case that leaves `signs` empty has a type, a reference "planted"
  // and a start that nobody but the relay vouches for.
  records::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = KEY;
  k.algorithm = "hybrid";
  k.identity_type = std::move(identity_type);
  k.identity_ref = "planted";
  k.valid_from = T0;
  k.registration_envelope = json::Value(std::move(signs));
  // This has to follow the assignment of the envelope, which would otherwise overwrite it. Because
  // it replaces an existing member, the id in the envelope is always the same as the id in the
  // column.
  k.registration_envelope.as_object().insert_or_assign("key_id", json::Value(key_id));
  k.original_content_hash = std::string(64, 'c');
  k.scrub_signature_classical = "sig";
  k.scrub_key_id = key_id;
  k.scrub_timestamp = T0;
  return k;
}

// The operator's declaration of a key held out of force puts in force what it declares: the
// declared type and reference where the owner signed none (never a type a relay planted), in
// force from the declaration and open where the owner signed no end, and what the owner signed
// kept; a key the owner's own signed validity keeps out of force is refused at the call, the row
// unchanged. A label a relay gave an older row never refuses the owner's record under its id, and
// a record in force as signed is never stored for an identity nobody signed.
TEST_F(PeersTest, ADeclarationPutsInForceWhatItDeclares) {
  on_both([](const BackendUnderTest& t) {
    auto& dir = t.dir();
    // Taken before any record is stored, so it is a lower bound for the start that a declaration
    // writes.
    const Timestamp before = Timestamp::now();
    // `put` is what a relay stored, and the fields after it are what the row must hold once the
    // operator has declared the key. When `declared` is false the last three are not read, because
    // the row must then equal the stored one.
    struct Case {
      const char* what;
      records::KeyRecord put;
      bool declared;  // the declaration succeeds
      std::string type;
      std::optional<Timestamp> from;  // none: from the declaration
      std::optional<Timestamp> until;
    };
    // Ten seconds after T0, that is 1'700'000'010, so this end has long passed when the test runs.
    const Timestamp end = Timestamp::from_unix_seconds(T0.unix_seconds() + 10);
    // Every case is declared as "agent". The two unsigned types, "node" and "moderator", must give
    // way to it, while the signed "user" must stay. The array is not const because one record is
    // completed after it is built.
    Case cases[] = {
        {"an older form a relay typed node", relayed_key("d-node", "node", {}), true, "agent", {}, {}},
        {"an older form a relay typed moderator",
         relayed_key("d-mod", "moderator", {}),
         true,
         "agent",
         {},
         {}},
        {"a start signed, no end",
         relayed_key(
             "d-from", "agent",
             {{"identity_type", "agent"}, {"identity_ref", "planted"}, {"valid_from", to_rfc3339(T0)}}),
         true,
         "agent",
         T0,
         {}},
        {"a signed type kept",
         relayed_key("d-typed", "user", {{"identity_type", "user"}}),
         true,
         "user",
         {},
         {}},
        {"an end signed, in the past",
         relayed_key("d-ended", "agent", {{"valid_until", to_rfc3339(end)}}),
         false,
         "",
         {},
         {}},
    };
    // Picks the fifth row, the one whose envelope signs an end, and puts the same end in its
    // column. The index is a position, so a case added before that row has to move it.
    cases[4].put.valid_until = end;
    for (Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto stored = dir.put_public_key(c.put);
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      const records::KeyRecord held = **dir.lookup_public_key(c.put.key_id);
      // The record is stored but not in force. Without this check the one after the declaration
      // would prove nothing, as the key might have been in force from the start.
      EXPECT_FALSE(*federation::key_in_force(dir, held, Timestamp::now()));
      auto declared = dir.add_peer_record(c.put.key_id, KEY, "agent", std::nullopt);
      const records::KeyRecord after = **dir.lookup_public_key(c.put.key_id);
      // The signed end is over and a declaration cannot override it. The key row stays equal to
      // what was held, and no peer row appears for the id.
      if (!c.declared) {
        ASSERT_FALSE(declared.has_value());
        EXPECT_TRUE(declared.error().is<Conflict>()) << declared.error().message();
        EXPECT_EQ(after, held);
        EXPECT_EQ(*dir.peer_metadata_for(c.put.key_id), std::nullopt);
        continue;
      }
      ASSERT_TRUE(declared.has_value()) << declared.error().message();
      EXPECT_TRUE(*federation::key_in_force(dir, after, Timestamp::now()));
      EXPECT_EQ(after.identity_type, c.type);
      // An unsigned reference is replaced by the key id and a signed one is kept. So "d-node" ends
      // with the reference "d-node", while "d-from", which signed its reference, keeps "planted".
      const bool ref_signed = c.put.registration_envelope.find("identity_ref") != nullptr;
      EXPECT_EQ(after.identity_ref, ref_signed ? c.put.identity_ref : c.put.key_id);
      // Only "d-from" signed its start, so only there does T0 survive. In the other cases the T0
      // in the column was the relay's choice and is replaced.
      if (c.from) {
        EXPECT_EQ(after.valid_from, *c.from);
      } else {
        // The moment of the declaration is taken inside the call, so the test can only say that it
        // is not earlier than `before`.
        EXPECT_GE(after.valid_from.unix_micros(), before.unix_micros());
      }
      EXPECT_EQ(after.valid_until, c.until);
      // The declaration changes columns that the hash covers, so the row needs a new hash in the
      // same change.
      EXPECT_EQ(after.persist_row_hash, *records::compute_row_hash(after));
      // The second declaration finds the key already in force. The key row must come out
      // identical, so a repeat does not move `valid_from` forward.
      ASSERT_TRUE(dir.add_peer_record(c.put.key_id, KEY, "agent", std::nullopt).has_value()) << "a repeat";
      EXPECT_EQ(**dir.lookup_public_key(c.put.key_id), after);
    }

    // The owner's own older record, after a relay's copy of it labelled otherwise was stored first.
    ASSERT_TRUE(dir.put_public_key(relayed_key("d-label", "node", {})).has_value());
    records::KeyRecord own = relayed_key("d-label", "agent", {});
    // This record differs from the stored one in type ("agent" against "node") and in reference
    // ("d-label" against "planted"). Neither is in the envelope, which holds just the id in both
    // records, so the put is accepted as a repeat.
    own.identity_ref = "d-label";
    auto repeat = dir.put_public_key(own);
    EXPECT_TRUE(repeat.has_value()) << repeat.error().message();
    // Another record under its id is still refused.
    records::KeyRecord other = relayed_key("d-label", "agent", {{"identity_type", "agent"}});
    // Here the type is among the signed members, so the envelope itself differs from the stored
    // one. That makes it another record under a taken id, and not a relabelled copy.
    EXPECT_FALSE(dir.put_public_key(other).has_value());

    // In force as signed but for an identity nobody signed: refused, nothing stored.
    const json::Object in_force{
        {"identity_type", "agent"}, {"valid_from", to_rfc3339(T0)}, {"valid_until", nullptr}};
    // The envelope signs a type, a start and an explicit null end, which is enough to be in force
    // without a declaration. The column still says "planted", a reference the envelope does not
    // carry, and that alone gets the record refused.
    auto blanked = dir.put_public_key(relayed_key("d-noref", "agent", in_force));
    ASSERT_FALSE(blanked.has_value());
    EXPECT_NE(blanked.error().message().find("does not carry `identity_ref`"), std::string::npos)
        << blanked.error().message();
    EXPECT_EQ(*dir.lookup_public_key("d-noref"), std::nullopt);
    records::KeyRecord unnamed = relayed_key("d-noref", "agent", in_force);
    // The envelope is the same as in the refused put. With the reference empty the record claims
    // no unsigned identity, and it is stored.
    unnamed.identity_ref.clear();
    EXPECT_TRUE(dir.put_public_key(unnamed).has_value());
  });
}

TEST_F(PeersTest, SoftRemoveReaddAndHardRemove) {
  on_both([](const BackendUnderTest& t) {
    auto& dir = t.dir();
    ASSERT_TRUE(dir.add_peer_record("p1", KEY, "node", std::nullopt).has_value());
    ASSERT_TRUE(dir.update_peer_alias("p1", "old friend").has_value());
    ASSERT_TRUE(dir.update_peer_trust("p1", TrustClass::trusted).has_value());
    ASSERT_TRUE(dir.remove_peer_record("p1", false).has_value());
    // The lookups do not show a soft-removed row, so the checks that it still exists read the
    // table directly.
    const std::string where = " FROM " + t.table("federation_peer_metadata") + " WHERE key_id = 'p1'";
    EXPECT_NE(t.text("SELECT removed_at" + where), std::nullopt);
    EXPECT_EQ(t.text("SELECT alias" + where), "old friend") << "a soft removal keeps the operator's data";
    EXPECT_EQ(*dir.peer_metadata_for("p1"), std::nullopt);

    // Once a peer is softly removed, both kinds of removal report it as not found. A hard removal
    // therefore works on a live peer only and cannot finish off a soft one.
    for (bool hard : {false, true}) {
      auto again = dir.remove_peer_record("p1", hard);
      ASSERT_FALSE(again.has_value());
      ASSERT_TRUE(again.error().is<PeerNotFound>());
      EXPECT_EQ(again.error().message(), "peer record not found for key_id=p1");
    }
    // Updates also act on live rows only, although the row is still in the table.
    auto update = dir.update_peer_notes("p1", "n");
    ASSERT_FALSE(update.has_value());
    EXPECT_TRUE(update.error().is<PeerNotFound>());

    // A transport identity that differs from the earlier state is no conflict here, unlike with a
    // live peer. The re-add starts the peer afresh: alias gone, trust back to untrusted, new
    // transport identity.
    ASSERT_TRUE(dir.add_peer_record("p1", KEY, "node", "mesh:new").has_value());
    const PeerMetadataRow readded = live_row(t, "p1");
    EXPECT_EQ(readded.alias, std::nullopt);
    EXPECT_EQ(readded.trust, TrustClass::untrusted);
    EXPECT_EQ(readded.transport_identity, std::optional<std::string>("mesh:new"));
    expect_hash_covers(readded);

    // An attestation that names the key only as its scrub signer blocks the hard removal.
    t.register_key("other");
    // "other" attests itself, so "p1" appears in `scrub_key_id` and in no other column. The
    // envelope hash is a single zero byte, written in the way each backend spells binary data.
    t.exec("INSERT INTO " + t.table("federation_attestations") +
           " (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, "
           "attestation_envelope, "
           "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
           "persist_row_hash) VALUES "
           "('00000000-0000-4000-8000-000000000001', 'other', 'other', 'vouches', '2001-01-01T00:00:00Z', "
           "'{}', " +
           (t.is_pg() ? "'\\x00'" : "zeroblob(1)") + ", 'sig', 'p1', '2001-01-01T00:00:00Z', 'h')");
    auto refused = dir.remove_peer_record("p1", true);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<HardRemoveWithActiveAttestations>());
    EXPECT_EQ(std::get<HardRemoveWithActiveAttestations>(refused.error().payload()).attestation_count, 1u);
    // The refused hard removal leaves the peer live and its row unchanged, hash and times
    // included.
    EXPECT_EQ(live_row(t, "p1"), readded);

    // "p2" is named by no attestation, so its hard removal succeeds. It takes the key row along
    // with the metadata row, as the two lookups show.
    ASSERT_TRUE(dir.add_peer_record("p2", OTHER_KEY, "node", std::nullopt).has_value());
    ASSERT_TRUE(dir.remove_peer_record("p2", true).has_value());
    EXPECT_EQ(*dir.peer_metadata_for("p2"), std::nullopt);
    EXPECT_EQ(*dir.lookup_public_key("p2"), std::nullopt);

    auto keyed_only = dir.remove_peer_record("other", true);
    ASSERT_FALSE(keyed_only.has_value());
    EXPECT_TRUE(keyed_only.error().is<PeerNotFound>()) << "a key without a metadata row is no peer";
    // The refusal must also leave the key alone: a hard removal that deleted the key before
    // looking for the peer would fail here.
    EXPECT_NE(*dir.lookup_public_key("other"), std::nullopt);
  });
}

TEST_F(PeersTest, UpdatesReplaceOneFieldAndRehash) {
  on_both([](const BackendUnderTest& t) {
    auto& dir = t.dir();
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // a type of its own and the list could not be deduced for the loop.
    for (auto* op :
         {+[](const federation::FederationDirectory& d) { return d.update_peer_alias("nobody", "a"); },
          +[](const federation::FederationDirectory& d) {
            return d.update_peer_trust("nobody", TrustClass::blocked);
          },
          +[](const federation::FederationDirectory& d) { return d.update_peer_notes("nobody", "n"); },
          +[](const federation::FederationDirectory& d) {
            return d.update_peer_policy("nobody", json::Value());
          }}) {
      auto missing = op(dir);
      ASSERT_FALSE(missing.has_value());
      EXPECT_TRUE(missing.error().is<PeerNotFound>());
    }
    // None of the four updates creates a row for an unknown id.
    EXPECT_EQ(*dir.peer_metadata_for("nobody"), std::nullopt);

    ASSERT_TRUE(dir.add_peer_record("p1", KEY, "node", "mesh:1").has_value());
    const PeerMetadataRow added = live_row(t, "p1");

    ASSERT_TRUE(dir.update_peer_alias("p1", "").has_value());
    // A second update straight after the first, on another field. It must start from the row as
    // stored, or the alias just written would be lost.
    ASSERT_TRUE(dir.update_peer_notes("p1", "first met at the fair").has_value());
    PeerMetadataRow row = live_row(t, "p1");
    EXPECT_EQ(row.alias, std::optional<std::string>("")) << "an empty alias is not a missing one";
    EXPECT_EQ(row.notes, std::optional<std::string>("first met at the fair"))
        << "the second update keeps the first";
    EXPECT_EQ(row.inserted_at, added.inserted_at);
    EXPECT_EQ(row.transport_identity, added.transport_identity);
    expect_hash_covers(row);

    // An absent alias clears the column, whereas the empty text above was stored as a value.
    ASSERT_TRUE(dir.update_peer_alias("p1", std::nullopt).has_value());
    EXPECT_EQ(live_row(t, "p1").alias, std::nullopt);

    const PeerMetadataRow before = live_row(t, "p1");
    // The trust is already untrusted, so this sets the value it has. It still counts as an update;
    // the times are compared with "not earlier" because both writes may fall on the same clock
    // reading.
    ASSERT_TRUE(dir.update_peer_trust("p1", TrustClass::untrusted).has_value());
    const PeerMetadataRow same_trust = live_row(t, "p1");
    EXPECT_GE(same_trust.updated_at, before.updated_at);
    expect_hash_covers(same_trust);

    // A default `json::Value` is JSON null. The policy column then holds a null document, which is
    // not the same as holding no policy.
    ASSERT_TRUE(dir.update_peer_policy("p1", json::Value()).has_value());
    const PeerMetadataRow null_policy = live_row(t, "p1");
    ASSERT_TRUE(null_policy.policy_blob.has_value()) << "a JSON null policy is present";
    EXPECT_TRUE(null_policy.policy_blob->is_null());
    PeerMetadataRow without_policy = null_policy;
    // Drops the policy from a copy of the row and hashes it again. The two hashes have to differ,
    // or the hash could not tell a null policy from a missing one.
    without_policy.policy_blob.reset();
    EXPECT_NE(*records::compute_row_hash(without_policy), null_policy.persist_row_hash);
    expect_hash_covers(null_policy);

    // The nested array and the fraction 2.5 test the round trip: the hash stored with the write
    // must equal the one computed from the policy as the backend gives it back.
    const json::Value policy = *json::parse_text(R"({"cohort_scope":"family-acme","limits":[1,2.5]})");
    ASSERT_TRUE(dir.update_peer_policy("p1", policy).has_value());
    const PeerMetadataRow with_policy = live_row(t, "p1");
    EXPECT_EQ(with_policy.policy_blob, policy);
    expect_hash_covers(with_policy);
  });
}

// A policy write that fails: the trigger stands in for any failure of the second write.
void refuse_policy_writes(const BackendUnderTest& t) {
  // The trigger fires only for an update that names `policy_blob` and sets it to something other
  // than NULL, so adds without a policy still pass while it is in place. The caller has to drop it
  // again, as creating it twice under one name fails.
  if (t.is_pg()) {
    // Postgres needs a function for the trigger to call. Dropping the trigger leaves the function
    // behind, so it is created with OR REPLACE and the next call does not stumble over it.
    t.exec(
        "CREATE OR REPLACE FUNCTION morvalens.refuse_policy() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'policy refused'; END "
        "$$ LANGUAGE plpgsql");
    t.exec(
        "CREATE TRIGGER refuse_policy BEFORE UPDATE OF policy_blob ON morvalens.federation_peer_metadata FOR "
        "EACH ROW "
        "WHEN (NEW.policy_blob IS NOT NULL) EXECUTE FUNCTION morvalens.refuse_policy()");
  } else {
    // ABORT in SQLite undoes the failing statement but leaves earlier statements of the open
    // transaction standing. The add must roll those back itself, which is what the callers of this
    // helper check.
    t.exec(
        "CREATE TRIGGER refuse_policy BEFORE UPDATE OF policy_blob ON federation_peer_metadata "
        "WHEN NEW.policy_blob IS NOT NULL BEGIN SELECT RAISE(ABORT, 'policy refused'); END");
  }
}

// Everything both tables hold, as one text.
std::string peer_tables(const BackendUnderTest& t) {
  // The rows are joined in sorted order, so two snapshots are equal when the tables hold the same
  // rows, whatever order the backend would return them in.
  const std::string agg = t.is_pg() ? "string_agg(r, ';' ORDER BY r)" : "group_concat(r, ';')";
  auto rows = [&](const std::string& select, const std::string& table) {
    // An aggregate over no rows is NULL, which becomes "-", so an empty table still has a text to
    // compare.
    return t
        .text("SELECT " + agg + " FROM (SELECT " + select + " AS r FROM " + t.table(table) + " ORDER BY 1) s")
        .value_or("-");
  };
  // The row hash stands for the columns it covers. The policy and the removal time are added as
  // plain text and need COALESCE: joining text with NULL gives NULL, and the aggregate would then
  // skip the whole row. A live peer without a policy therefore shows an empty part and the word
  // "live".
  return rows("key_id || ':' || persist_row_hash", "federation_keys") + " | " +
         rows(
             "key_id || ':' || persist_row_hash || ':' || COALESCE(CAST(policy_blob AS TEXT), '') || ':' || "
             "COALESCE(CAST(removed_at AS TEXT), 'live')",
             "federation_peer_metadata");
}

// A live peer, a soft-removed one and a registered key under another Ed25519 key.
void add_policy_peers(const BackendUnderTest& t) {
  auto& dir = t.dir();
  // "live" and "gone" share one public key, which is allowed because peers are told apart by key
  // id.
  ASSERT_TRUE(dir.add_peer_record("live", KEY, "node", "mesh:1").has_value());
  ASSERT_TRUE(dir.add_peer_record("gone", KEY, "node", std::nullopt).has_value());
  // The alias has to be set before the removal, since updates need a live peer. It gives the
  // snapshot something to lose if a refused re-add had already cleared the row.
  ASSERT_TRUE(dir.update_peer_alias("gone", "old friend").has_value());
  ASSERT_TRUE(dir.remove_peer_record("gone", false).has_value());
  t.register_key("keyed");
  // Sets a known key text, so that an add of "keyed" with OTHER_KEY passes the key comparison and
  // gets as far as the policy write.
  t.exec("UPDATE " + t.table("federation_keys") + " SET pubkey_ed25519_base64 = '" + OTHER_KEY +
         "' WHERE key_id = 'keyed'");
}

const json::Value& add_policy() {
  // It is not null, so the trigger that refuses policies fires on it.
  static const json::Value policy = *json::parse_text(R"({"max_queue_depth":5})");
  return policy;
}

// One add with a policy that must fail. With `policy_refused` set, the arguments are good and the
// trigger makes the policy write fail; without it, the add's own checks must refuse.
struct RefusedPeerAdd {
  const char* name;
  std::string key_id, pubkey;
  std::optional<std::string> transport;
  bool policy_refused;
  std::string expected;  // a part of the message
};

const std::vector<RefusedPeerAdd>& refused_peer_adds() {
  // The first four rows start from each state a key id can be in: unknown, softly removed,
  // registered without being a peer, and live. The live row repeats "mesh:1" exactly, as any other
  // transport identity would be refused before the policy is reached.
  static const std::vector<RefusedPeerAdd> cases = {
      {"policy refused for a new key", "fresh", KEY, std::nullopt, true, "policy refused"},
      {"policy refused for a soft-removed peer", "gone", KEY, "mesh:2", true, "policy refused"},
      {"policy refused for a registered key", "keyed", OTHER_KEY, std::nullopt, true, "policy refused"},
      {"policy refused for a live peer", "live", KEY, "mesh:1", true, "policy refused"},
      {"another transport identity", "live", KEY, "mesh:9", false, "different transport_identity"},
      {"another key", "live", OTHER_KEY, "mesh:1", false, "different pubkey"},
      {"no key", "fresh", "", std::nullopt, false, "must be non-empty"},
  };
  return cases;
}

// The add and the policy write are one change: when either is refused, neither table changes.
// One set of backends for the table, the peers written once on each.
class PeersRefusedAdds : public testing::PeerGroupRows<RefusedPeerAdd> {};

TEST_P(PeersRefusedAdds, AddWithPolicyRefusedWritesNothing) {
  const RefusedPeerAdd& c = GetParam();
  on_both([&](const BackendUnderTest& t) {
    // Whichever row runs first on a backend writes the peers, so a single row picked by a test
    // filter also finds them.
    if (first_use(&t.dir())) add_policy_peers(t);
    auto& dir = t.dir();
    if (c.policy_refused) refuse_policy_writes(t);
    // The snapshot is taken after the peers and the trigger are in place, directly before the add,
    // so any difference later comes from the add alone.
    const std::string before = peer_tables(t);
    auto refused = dir.add_peer_record_with_policy(c.key_id, c.pubkey, "node", c.transport, add_policy());
    // The trigger goes before any check can end the row, so that the next row finds none.
    if (c.policy_refused)
      t.exec(t.is_pg() ? "DROP TRIGGER refuse_policy ON morvalens.federation_peer_metadata"
                       : "DROP TRIGGER refuse_policy");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(c.expected), std::string::npos) << refused.error().message();
    // Compares both tables in full. A key row left by a half-done add, or a softly removed peer
    // brought back to life, would change the text.
    EXPECT_EQ(peer_tables(t), before);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, PeersRefusedAdds, ::testing::ValuesIn(refused_peer_adds()),
                         morva::test::row_names(refused_peer_adds(), &RefusedPeerAdd::name));

// Every add of the table tried in turn: the new key is in neither table.
TEST_F(PeersTest, RefusedAddsLeaveTheNewKeyOutOfBothTables) {
  on_both([](const BackendUnderTest& t) {
    auto& dir = t.dir();
    add_policy_peers(t);
    for (const RefusedPeerAdd& c : refused_peer_adds()) {
      if (c.policy_refused) refuse_policy_writes(t);
      (void)dir.add_peer_record_with_policy(c.key_id, c.pubkey, "node", c.transport, add_policy());
      if (c.policy_refused)
        t.exec(t.is_pg() ? "DROP TRIGGER refuse_policy ON morvalens.federation_peer_metadata"
                         : "DROP TRIGGER refuse_policy");
    }
    // "fresh" is tried twice in the table, once with a refused policy and once with an empty key.
    // Neither attempt may leave a trace, in the metadata or among the keys.
    EXPECT_EQ(*dir.peer_metadata_for("fresh"), std::nullopt);
    EXPECT_EQ(*dir.lookup_public_key("fresh"), std::nullopt);
  });
}

TEST_F(PeersTest, AddWithPolicyStoresBothRows) {
  on_both([](const BackendUnderTest& t) {
    auto& dir = t.dir();
    // The member with a null value has to survive storage, as the whole policy is compared after
    // reading it back.
    const json::Value first = *json::parse_text(R"({"max_queue_depth":5,"priority_class":null})");
    const json::Value second = *json::parse_text(R"({"max_queue_depth":6,"cohort_scope":"family"})");

    ASSERT_TRUE(dir.add_peer_record_with_policy("p1", KEY, "agent", "mesh:1", first).has_value());
    const PeerMetadataRow added = live_row(t, "p1");
    EXPECT_EQ(added.policy_blob, first);
    EXPECT_EQ(added.trust, TrustClass::untrusted);
    EXPECT_EQ(added.transport_identity, std::optional<std::string>("mesh:1"));
    expect_hash_covers(added);
    auto key = dir.lookup_public_key("p1");
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ((*key)->identity_type, "agent");
    EXPECT_EQ((*key)->persist_row_hash, *records::compute_row_hash(**key));

    // A repeat of a live peer keeps what the operator set and takes the new policy.
    ASSERT_TRUE(dir.update_peer_alias("p1", "relay").has_value());
    ASSERT_TRUE(dir.update_peer_notes("p1", "north").has_value());
    ASSERT_TRUE(dir.update_peer_trust("p1", TrustClass::trusted).has_value());
    // The transport identity is the stored one, because a different one would be refused for a
    // live peer. Only the policy changes.
    ASSERT_TRUE(dir.add_peer_record_with_policy("p1", KEY, "agent", "mesh:1", second).has_value());
    const PeerMetadataRow repeated = live_row(t, "p1");
    EXPECT_EQ(repeated.alias, std::optional<std::string>("relay"));
    EXPECT_EQ(repeated.notes, std::optional<std::string>("north"));
    EXPECT_EQ(repeated.trust, TrustClass::trusted);
    EXPECT_EQ(repeated.inserted_at, added.inserted_at);
    EXPECT_EQ(repeated.policy_blob, second);
    expect_hash_covers(repeated);

    // A soft-removed peer comes back with the operator's data cleared and the new policy.
    ASSERT_TRUE(dir.remove_peer_record("p1", false).has_value());
    // The stored row had "mesh:1" and this add gives none. That is accepted because the peer was
    // removed; on a live row it would be a conflict.
    ASSERT_TRUE(dir.add_peer_record_with_policy("p1", KEY, "agent", std::nullopt, first).has_value());
    const PeerMetadataRow readded = live_row(t, "p1");
    EXPECT_EQ(readded.alias, std::nullopt);
    EXPECT_EQ(readded.trust, TrustClass::untrusted);
    EXPECT_EQ(readded.policy_blob, first);
    expect_hash_covers(readded);
  });
}

TEST_F(PeersTest, SqliteDamagedTimes) {
  testing::DualBackends b;
  SqliteBackend& dir = b.sqlite();
  ASSERT_TRUE(dir.add_peer_record("p1", KEY, "node", std::nullopt).has_value());
  // Written behind the directory's back, since its own updates store a well-formed time.
  b.sqlite_exec("UPDATE federation_peer_metadata SET updated_at = 'later'");
  auto lookup = dir.peer_metadata_for("p1");
  ASSERT_FALSE(lookup.has_value());
  // The message nests its causes: the operation, then the table and key id of the row, then the
  // column with the text it holds. An operator can find the damaged row from it.
  EXPECT_EQ(lookup.error().message(),
            "backend: peer_metadata_for: federation_peer_metadata row p1 does not read: updated_at parse: "
            "federation_peer_metadata.updated_at \"later\" does not read as RFC 3339: input contains invalid "
            "characters");
  // The old `updated_at` is not needed to write a new one, so an update repairs this kind of
  // damage and the row reads again, with a hash that fits.
  ASSERT_TRUE(dir.update_peer_alias("p1", "a").has_value()) << "an update writes a fresh updated_at";
  expect_hash_covers(**dir.peer_metadata_for("p1"));

  b.sqlite_exec("UPDATE federation_peer_metadata SET inserted_at = 'then'");
  // `inserted_at` is different: an update keeps it, so it has to be read first, and a damaged one
  // stops the update.
  auto update = dir.update_peer_trust("p1", TrustClass::trusted);
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().message().starts_with(
      "backend: inserted_at parse: federation_peer_metadata.inserted_at"))
      << update.error().message();
  // Reads the one column in plain SQL, because the directory's lookup would fail on the damaged
  // time before showing the trust.
  EXPECT_EQ(BackendUnderTest(b, false).text("SELECT trust FROM federation_peer_metadata"), "untrusted")
      << "a failed update writes nothing";
  // A soft removal fails on the same damaged time, with its own operation named in front of the
  // cause.
  auto soft = dir.remove_peer_record("p1", false);
  ASSERT_FALSE(soft.has_value());
  EXPECT_TRUE(soft.error().message().starts_with("backend: remove_peer_record sqlite: inserted_at parse: "))
      << soft.error().message();
  // A row that cannot be read is reported as an error, so it is not mistaken for a peer that does
  // not exist.
  EXPECT_TRUE(dir.peer_metadata_for("p1").error().message().starts_with(
      "backend: peer_metadata_for: federation_peer_metadata row p1 does not read: inserted_at parse: "));
}

// An update that runs while another writer holds the peer's row starts from the row that writer
// commits, so the stored hash covers both changes.
TEST_F(PeersTest, PostgresUpdateWaitsForAConcurrentWriter) {
  testing::DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  ASSERT_TRUE(pg->add_peer_record("p1", KEY, "node", std::nullopt).has_value());
  // A connection of its own, so that the row lock below belongs to another session than the one
  // the update runs in.
  auto other = pg->pool_get();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->execute("START TRANSACTION").has_value());
  // FOR UPDATE locks the peer's row until this transaction ends. Another session that wants to
  // change the row has to wait for the COMMIT.
  ASSERT_TRUE((*other)
                  ->execute("SELECT 1 FROM morvalens.federation_peer_metadata WHERE key_id = 'p1' FOR UPDATE")
                  .has_value());
  // The update runs in a second thread because it is meant to block. On this thread it would wait
  // for a lock that only this thread can release.
  std::thread update([&] { EXPECT_TRUE(pg->update_peer_notes("p1", "n").has_value()); });
  // Time for the update to reach the row; were it not to wait, it would have read the old alias.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // This statement changes the alias but not the stored hash, so the row's hash no longer fits it.
  // Only an update that reads the row after the commit and hashes it anew makes the last check
  // pass.
  ASSERT_TRUE((*other)
                  ->execute("UPDATE morvalens.federation_peer_metadata SET alias = 'x' WHERE key_id = 'p1'")
                  .has_value());
  // The commit has to come before the join. It releases the lock, and the join would otherwise
  // wait for an update that cannot go on.
  ASSERT_TRUE((*other)->execute("COMMIT").has_value());
  update.join();
  const PeerMetadataRow row = **pg->peer_metadata_for("p1");
  // Both changes must be there: the alias from the writer that held the lock and the notes from
  // the update that waited for it.
  EXPECT_EQ(row.alias, std::optional<std::string>("x"));
  EXPECT_EQ(row.notes, std::optional<std::string>("n"));
  expect_hash_covers(row);
}

}  // namespace directory_peers_cases
}  // namespace
}  // namespace morva::persist::store
