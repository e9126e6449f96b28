// The engine's attestation, ceremony, revocation, organisation and peer bodies on both backends,
// with a real hybrid identity registered in the directory: what the bodies add to the directory
// (the node-only promotion, the stored id of a repeated withdrawal, the appointment's community,
// the revoker's standing, the pinned anchors) and that the directory's refusals reach the caller.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_must.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/engine/attest/delegation_ops.hpp"
#include "persist/engine/attest/org_ops.hpp"
#include "persist/engine/attest/peer_ops.hpp"
#include "persist/engine/attest/revocation_ops.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/store_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

namespace morva::persist::engine::attest {
namespace {

namespace fed = records::federation;
using store::LocalSigner;
using store::PostgresBackend;
using store::SqliteBackend;
using store::testing::DualBackends;

// One backend of the pair as the engine holds it.
struct Side {
  // The handle every engine body under test takes. each_backend builds it without ownership, so a
  // Side is valid only while the fixture's DualBackends lives.
  BackendDispatch backend;
  PostgresBackend* pg = nullptr;  // null on the SQLite side
};

// Writes seed files of 32 equal bytes and loads a signer from them, so the same `ed` byte gives
// the same Ed25519 key on every run. Without `pq` the signer has no ML-DSA-65 half. A load failure
// is recorded as a test failure and returns null; it does not stop the caller, which would then
// dereference null.
std::shared_ptr<const LocalSigner> signer_from(store::testing::TempDir& dir, const std::string& name, char ed,
                                               std::optional<char> pq) {
  (void)morva::test::write_file(dir.file(name + ".ed"), std::string(32, ed));
  store::LocalSignerConfig config{name, dir.file(name + ".ed"), std::nullopt, std::nullopt};
  if (pq) {
    (void)morva::test::write_file(dir.file(name + ".pq"), std::string(32, *pq));
    // Key id and path are set together. A .pq file left in the directory by an earlier signer of
    // the same name has no effect, because the config of a classical-only signer does not name it.
    config.pqc_key_id = name + "-pq";
    config.pqc_key_path = dir.file(name + ".pq");
  }
  auto signer = LocalSigner::from_seed_files(config);
  EXPECT_TRUE(signer.has_value());
  return signer ? *signer : nullptr;
}

// GoogleTest builds a new fixture for each test, so signers and backends are not shared between
// tests. Within one test the signers serve both backends, but rows belong to one backend: each
// body has to register its own keys before it writes.
class AttestOps : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = signer_from(dir_, "node", '\x11', '\x22');
    // Same name and Ed25519 seed as node_, without the ML-DSA-65 half. The promotion test relies
    // on both giving the same key id: for a row written under me_ it expects a signing failure,
    // not the refusal that another key's row gets.
    classical_only_ = signer_from(dir_, "node", '\x11', std::nullopt);
    steward_ = signer_from(dir_, "steward", '\x33', '\x44');
    // The id under which register_signer stores the node's keys and which handles() sets as
    // self_key_id for node_. Rows written under it therefore count as the node's own.
    me_ = store::emitter_key_id(*node_);
  }

  // Runs `body` on SQLite, then on Postgres (skipped without a test cluster).
  void each_backend(const std::function<void(const Side&)>& body) {
    {
      // The block ends this trace before the Postgres half starts, so a failure there is not
      // labelled "sqlite" too. A fatal assertion in `body` returns from the lambda only; the
      // Postgres half still runs after it.
      SCOPED_TRACE("sqlite");
      // The aliasing constructor with an empty owner gives a shared_ptr that points at the backend
      // and never deletes it; b_ keeps the ownership. A plain shared_ptr made from this address
      // would free it a second time.
      body(Side{std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b_.sqlite()), nullptr});
    }
    PostgresBackend* pg = b_.postgres();
    // A null backend is a skip only if no DSN is configured; with a DSN it is a failure, so a
    // broken cluster cannot pass as a skipped one. The skip returns from this function, not from
    // the test, which is why each test has each_backend as its last statement. Failures from the
    // SQLite half still fail the test.
    if (pg == nullptr) {
      ASSERT_TRUE(store::testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
    }
    SCOPED_TRACE("postgres");
    body(Side{std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), pg), pg});
  }

  // Handles whose local signer is `signer` while the keyring signer is always the steward's. A
  // body that signed with the keyring signer by mistake would produce signatures that do not match
  // the public keys registered for the node.
  EngineHandles handles(const Side& side, std::shared_ptr<const LocalSigner> signer) const {
    EngineHandles h;
    h.backend = side.backend;
    // The keyring signer holds another key than the local signer, as on a real engine.
    h.signing_key_id = "keyring-key";
    h.signer = std::make_shared<store::LocalSignerAdapter>(steward_);
    // The id is read before the move on the next line; after it `signer` is null and could not be
    // dereferenced.
    h.self_key_id = store::emitter_key_id(*signer);
    h.local_signer = std::move(signer);
    return h;
  }

  // Adds a key row by id for which the tests hold no signer. Such a key can be a target, a subject
  // or the named writer of a local row, but nothing here can sign as it.
  void add_key(const Side& side, const std::string& key_id, const std::string& identity_type) {
    if (side.pg != nullptr) {
      store::testing::insert_fixture_key(*side.pg, key_id, identity_type);
    } else {
      store::testing::insert_fixture_key(b_.sqlite(), key_id, identity_type);
    }
  }

  // A key row with the signer's real public keys, under its derived id, with `identity_type`.
  std::string register_signer(const Side& side, const LocalSigner& signer, const std::string& identity_type) {
    // The signer must have its ML-DSA-65 half: the inner value() below unwraps an optional public
    // key, so classical_only_ cannot be registered this way.
    const std::string id = store::emitter_key_id(signer);
    store::testing::insert_hybrid_key(b_, side.pg, id, base64_encode(signer.public_key()),
                                      signer.local_pqc_public_key().value().value());
    // The insert helper takes no identity type, so the role is set by a second statement. The
    // Postgres tables are reached through their schema name, the SQLite ones without it.
    const std::string sql = std::string("UPDATE ") + (side.pg ? "morvalens." : "") +
                            "federation_keys SET identity_type = '" + identity_type + "' WHERE key_id = '" +
                            id + "'";
    if (side.pg) {
      b_.pg_exec(sql);
    } else {
      b_.sqlite_exec(sql);
    }
    return id;
  }

  store::testing::TempDir dir_;
  DualBackends b_;
  std::shared_ptr<const LocalSigner> node_, classical_only_, steward_;
  std::string me_;
};

// Names no writer: the emission takes the attesting key from the signer it is given. local_input
// below has to name one, since a local row is written without a signer.
records::EmitAttestationInput scores_input(const std::string& dimension) {
  records::EmitAttestationInput input;
  input.attestation_type = "scores";
  input.attestation_envelope =
      json::Value(json::Object{{"kind", json::Value("scores")}, {"dimension", json::Value(dimension)}});
  return input;
}

records::LocalAttestationInput local_input(const std::string& writer, const std::string& dimension) {
  records::LocalAttestationInput input;
  input.attesting_key_id = writer;
  input.attestation_type = "scores";
  input.attestation_envelope = json::Value(json::Object{{"dimension", json::Value(dimension)}});
  return input;
}

// Fails the test if the read itself fails, but not if the row is absent: that comes back as
// nullopt. Callers that dereference the result at once rely on the row having been stored just
// before.
std::optional<records::Attestation> row_of(const Side& side, const std::string& id) {
  auto row = directory_of(side.backend).get_attestation(id);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message());
  return row ? *row : std::nullopt;
}

TEST_F(AttestOps, EmissionsAreListedUnderTheNodesKey) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    auto emitted = emit_attestation(side.backend, *node_, scores_input("quality:v1"));
    // GoogleTest evaluates what follows << only when the assertion fails, so error() is not called
    // on a successful result. The same pattern is used throughout these tests.
    ASSERT_TRUE(emitted.has_value()) << emitted.error().message();
    auto self = emit_attestation_self(handles(side, node_), scores_input("care:v1"));
    ASSERT_TRUE(self.has_value()) << self.error().message();
    auto listed = list_attestations_by(side.backend, me_);
    ASSERT_TRUE(listed.has_value());
    // The emissions return bare ids while the listing is one JSON text, so the ids are looked up
    // as substrings. A key without rows gives the empty array "[]" and no error.
    EXPECT_NE(listed->find(*emitted), std::string::npos);
    EXPECT_NE(listed->find(*self), std::string::npos);
    EXPECT_EQ(list_attestations_by(side.backend, "nobody").value(), "[]");

    // Without the ML-DSA-65 half the emissions fail in signing and store nothing.
    auto unsigned_emit = emit_attestation(side.backend, *classical_only_, scores_input("quality:v1"));
    // The missing key half shows up as a backend error, not as an invalid argument: the input is
    // the same one that was accepted above, and only the signer differs.
    ASSERT_FALSE(unsigned_emit.has_value());
    EXPECT_EQ(unsigned_emit.error().kind_token(), "federation_backend");
    auto unsigned_self = emit_attestation_self(handles(side, classical_only_), scores_input("care:v1"));
    ASSERT_FALSE(unsigned_self.has_value());
    EXPECT_EQ(unsigned_self.error().kind_token(), "federation_backend");
  });
}

TEST_F(AttestOps, PromotionSignsOnlyTheNodesOwnLocalRows) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    add_key(side, "other", "user");
    const EngineHandles h = handles(side, node_);
    auto own = attestation_local_write(side.backend, local_input(me_, "mood:v1"), true);
    ASSERT_TRUE(own.has_value()) << own.error().message();
    // Local writes accept any registered writer, as this row of "other" shows. The restriction to
    // the node's own key comes only at promotion, where the row's attesting key is held against
    // the handles' self_key_id.
    auto foreign = attestation_local_write(side.backend, local_input("other", "mood:v1"), true);
    ASSERT_TRUE(foreign.has_value()) << foreign.error().message();

    auto refused = attestation_promote(h, *foreign);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind_token(), "federation_invalid_argument");
    EXPECT_EQ(row_of(side, *foreign)->tier, "local") << "another key's row is never countersigned";

    // The result tells whether this call changed the tier: true for the first promotion, false for
    // a row that is already promoted. Both are successes.
    EXPECT_EQ(attestation_promote(h, *own), true);
    const auto promoted = row_of(side, *own);
    EXPECT_EQ(promoted->tier, "federation");
    EXPECT_EQ(promoted->scrub_key_id, me_);
    // The hash is recomputed from the envelope as read back, in its canonical JSON bytes. It
    // matches only if the stored envelope is the one that was hashed, whatever key order or
    // spacing the backend keeps.
    EXPECT_EQ(promoted->original_content_hash,
              hex_encode(crypto::sha256(*verify::jcs_canonical_bytes(promoted->attestation_envelope))));
    EXPECT_EQ(attestation_promote(h, *own), false) << "already federation-tier";
    // The tier has to be looked at before signing. With the order reversed, this signer would give
    // the "federation_backend" error that the still-local row gets further down, instead of a
    // plain false.
    EXPECT_EQ(attestation_promote(handles(side, classical_only_), *own), false) << "no signer needed then";

    const std::string missing = "00000000-0000-4000-8000-000000000001";
    EXPECT_EQ(attestation_promote(h, missing).error().kind_token(), "federation_invalid_argument");
    // A fresh local row, because the earlier one no longer reaches the signing step. The failed
    // signature must leave it local, so that a later call with a full signer can still promote it.
    auto again = attestation_local_write(side.backend, local_input(me_, "energy:v1"), false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(attestation_promote(handles(side, classical_only_), *again).error().kind_token(),
              "federation_backend");
    EXPECT_EQ(row_of(side, *again)->tier, "local");
  });
}

// What a promoted row grants is inside what the node signed: a row with a weight, subjects and an
// expiry can be promoted, and the promoted row put again (a relay keeps its id) is taken as it is
// and refused with any granting column changed.
TEST_F(AttestOps, PromotionSignsWhatTheRowGrants) {
  // One altered copy of the promoted row: `change` edits a single column and leaves the envelope
  // and signatures alone, so the column no longer agrees with what was signed.
  struct Relay {
    std::string name;
    std::function<void(records::Attestation&)> change;
    // The refusal: the signature's, unless a rule on what the row grants refuses it first.
    std::string token = "federation_federation_tier_unverified";
  };
  // One day ahead, in whole seconds: the expiry has no fraction that a backend or a text form
  // could round, and stays in the future for the whole test.
  const Timestamp expiry = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() + 86'400);
  const std::vector<Relay> relays = {
      {"about another key", [](records::Attestation& a) { a.attested_key_id = "third"; }},
      {"as a delegation to a user", [](records::Attestation& a) { a.attestation_type = "delegates_to"; },
       "federation_user_target_steward_binding_forbidden"},
      {"without its expiry", [](records::Attestation& a) { a.expires_at.reset(); }},
      {"with a later expiry",
       [](records::Attestation& a) { a.expires_at = Timestamp::from_unix_seconds(4'000'000'000); }},
      {"with another weight", [](records::Attestation& a) { a.weight = 9.0; }},
      {"with no weight", [](records::Attestation& a) { a.weight.reset(); }},
      {"with more subjects", [](records::Attestation& a) { a.subject_key_ids.push_back("third"); }},
      {"with no subjects", [](records::Attestation& a) { a.subject_key_ids.clear(); }},
      {"in another scope", [](records::Attestation& a) { a.cohort_scope = "federation"; }},
  };
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    add_key(side, "other", "user");
    add_key(side, "third", "user");
    // Every granting column gets a value, so that each relay really changes something: clearing an
    // unset weight or an empty subject list would give back the accepted row. 0.5 is exact in
    // binary and can be compared for equality after storage.
    records::LocalAttestationInput input = local_input(me_, "mood:v1");
    input.attested_key_id = "other";
    input.weight = 0.5;
    input.expires_at = expiry;
    input.subject_key_ids = {"other"};
    auto id = attestation_local_write(side.backend, input, true);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    auto promoted = attestation_promote(handles(side, node_), *id);
    ASSERT_TRUE(promoted.has_value()) << promoted.error().message();
    EXPECT_TRUE(*promoted);
    const records::Attestation row = row_of(side, *id).value();
    const json::Value& envelope = row.attestation_envelope;
    // The input's envelope held only "dimension". Promotion wrote the granting columns into it
    // before hashing and signing, which is what ties the columns to the signature.
    EXPECT_EQ(envelope.find("attested_key_id")->as_string(), "other");
    EXPECT_EQ(envelope.find("weight")->as_f64(), std::optional(0.5));
    EXPECT_EQ(row.original_content_hash, hex_encode(crypto::sha256(*verify::jcs_canonical_bytes(envelope))));
    EXPECT_EQ(row.persist_row_hash, *records::compute_row_hash(row)) << "the hash of the row as read back";

    const auto& directory = directory_of(side.backend);
    // Control case for the loop below: the unchanged row is accepted under its existing id, so
    // each refusal that follows comes from the one changed column and not from the repetition.
    auto repeat = directory.put_attestation(records::SignedAttestation{row});
    EXPECT_TRUE(repeat.has_value()) << "the promoted row as signed: " << repeat.error().message();
    for (const Relay& relay : relays) {
      SCOPED_TRACE(relay.name);
      records::Attestation changed = row;
      relay.change(changed);
      auto put = directory.put_attestation(records::SignedAttestation{changed});
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error().kind_token(), relay.token) << put.error().message();
      // The whole row is compared after each refusal, so a put that is refused but has already
      // overwritten a column would be noticed.
      EXPECT_EQ(row_of(side, *id), row);
    }
  });
}

// A local row whose envelope is no object has nowhere to carry what it grants: it is not signed.
TEST_F(AttestOps, PromotionRefusesAnEnvelopeThatCannotCarryItsGrants) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    auto id = attestation_local_write(side.backend, local_input(me_, "mood:v1"), true);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    const std::string table = side.pg ? "morvalens.federation_attestations" : "federation_attestations";
    // The array is set by SQL after the write, so the envelope check that is met is the one in
    // promotion, which reads the stored row. The tier condition matches the single local row
    // written above.
    const std::string sql =
        "UPDATE " + table + " SET attestation_envelope = '[\"mood:v1\"]' WHERE tier = 'local'";
    if (side.pg) {
      b_.pg_exec(sql);
    } else {
      b_.sqlite_exec(sql);
    }
    auto promoted = attestation_promote(handles(side, node_), *id);
    ASSERT_FALSE(promoted.has_value());
    EXPECT_EQ(promoted.error().kind_token(), "federation_invalid_argument");
    EXPECT_NE(promoted.error().message().find("not a JSON object"), std::string::npos);
    EXPECT_EQ(row_of(side, *id)->tier, "local");
  });
}

TEST_F(AttestOps, LocalBatchesKeepTheRowsBeforeARefusal) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    // An empty batch is a success with no ids, not an invalid argument.
    EXPECT_EQ(attestation_local_write_many(side.backend, {}, false).value(), std::vector<std::string>{});
    auto bad = local_input(me_, "b:v1");
    // Cohort scope "federation" is refused for a local row. As the second of three inputs it has a
    // valid row on either side, and its error becomes the result of the whole call.
    bad.cohort_scope = "federation";
    auto batch = attestation_local_write_many(
        side.backend, {local_input(me_, "a:v1"), bad, local_input(me_, "c:v1")}, false);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().kind_token(), "federation_invalid_argument");
  });
}

TEST_F(AttestOps, DelegationsAndARepeatedWithdrawal) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    add_key(side, "agent-1", "agent");
    add_key(side, "node-1", "node");
    // "s1" is there twice on purpose: the envelope must carry the list as given, in order and with
    // the duplicate, as the comparison below shows.
    const std::vector<std::string> scopes{"s1", "s2", "s1"};
    auto grant = grant_delegation(side.backend, *node_, "agent-1", scopes, true);
    ASSERT_TRUE(grant.has_value()) << grant.error().message();
    const auto edge = row_of(side, *grant);
    EXPECT_EQ(edge->attested_key_id, "agent-1");
    // A missing "scope" is turned into a null value, which prints as "null" and fails the
    // comparison, instead of a null pointer being dereferenced.
    EXPECT_EQ(json::write_compact(edge->attestation_envelope.as_object().find("scope") != nullptr
                                      ? *edge->attestation_envelope.as_object().find("scope")
                                      : json::Value()),
              R"(["s1","s2","s1"])");

    const std::vector<std::string> infra{"infra:relay"};
    EXPECT_TRUE(steward_bind(side.backend, *node_, "node-1", infra).has_value());
    // One scope outside "infra:" is enough to refuse the whole binding to a node key, although the
    // other was accepted on its own just before.
    const std::vector<std::string> mixed{"infra:relay", "chat"};
    EXPECT_EQ(steward_bind(side.backend, *node_, "node-1", mixed).error().kind_token(),
              "federation_node_agency_forbidden");
    EXPECT_EQ(grant_delegation(side.backend, *node_, "unregistered", scopes, false).error().kind_token(),
              "federation_invalid_argument");

    auto first = revoke_delegation(side.backend, *node_, *grant, "agent-1");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Withdrawing twice is a success both times. The id returned must be the first one: a newly
    // made id would point at a row that was not stored, which the row_of check would catch.
    auto second = revoke_delegation(side.backend, *node_, *grant, "agent-1");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, *first) << "the repeat answers with the stored withdrawal";
    EXPECT_TRUE(row_of(side, *second).has_value());
    const federation::KeyIdSet agent{"agent-1"};
    // Reads the delegation graph rather than the withdrawal row: the agent must no longer be
    // reachable from the node under a scope that the grant had named.
    EXPECT_EQ(
        federation::reaches_any_under_scope(directory_of(side.backend), me_, "s1", 5, agent, true, true),
        false);
  });
}

TEST_F(AttestOps, ModeratorAppointmentsNameTheirCommunityAndCanBeRenewed) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    add_key(side, "mod", "agent");
    const auto& directory = directory_of(side.backend);
    const federation::KeyIdSet mod{"mod"};
    // Asks the directory again on each call and at the current time, so the answers before the
    // removal, after it and after the renewal are not carried over from one another.
    auto reaches = [&](std::string_view community) {
      return federation::reaches_any_under_scope(directory, me_, "moderate", 5, mod, true, true,
                                                 Timestamp::now(), community)
          .value();
    };
    auto appointed = add_moderator(side.backend, *node_, "club", "mod", "moderate");
    ASSERT_TRUE(appointed.has_value()) << appointed.error().message();
    const auto edge = row_of(side, *appointed);
    EXPECT_EQ(edge->attestation_envelope.as_object().find("community_id")->as_string(), "club");
    EXPECT_TRUE(reaches("club"));
    EXPECT_FALSE(reaches("other-club")) << "an appointment counts in its own community only";

    // A removal must name the appointment it withdraws, with its duty and community.
    EXPECT_EQ(
        remove_moderator(side.backend, *node_, "club", *appointed, "mod", "takedown").error().kind_token(),
        "federation_invalid_argument");
    // Each of the two refusals has one wrong detail, first the duty, then the community. The call
    // after them has the same appointment id with both right and is accepted, so the id alone does
    // not decide.
    EXPECT_EQ(remove_moderator(side.backend, *node_, "other-club", *appointed, "mod", "moderate")
                  .error()
                  .kind_token(),
              "federation_invalid_argument");
    auto removed = remove_moderator(side.backend, *node_, "club", *appointed, "mod", "moderate");
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_FALSE(reaches("club"));

    // The same arguments as the first appointment. The earlier withdrawal must take away that one
    // edge only and not bar the same moderator, duty and community for good.
    auto renewed = add_moderator(side.backend, *node_, "club", "mod", "moderate");
    ASSERT_TRUE(renewed.has_value());
    EXPECT_TRUE(reaches("club")) << "re-appointed after the removal";

    // This test stores edges that name "club" but no community row of that name. The next test
    // puts the row first, and there the same call is accepted.
    auto report = file_moderation(side.backend, *node_, std::string(64, 'a'), "club", "moderate", "spam");
    ASSERT_FALSE(report.has_value()) << "the node holds no duty in an unknown community";
    EXPECT_EQ(report.error().kind_token(), "federation_delegated_scope_unauthorized");
  });
}

TEST_F(AttestOps, ModerationReportHoldsItsScoreAndConfidenceAsNumbers) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    const Timestamp founded = Timestamp::from_unix_seconds(1'700'000'000);
    // The node is the only member, with the plain role "member". No moderator appointment is made
    // in this test, so the report's authority rests on this community row.
    records::Community club{"club",  "community club", {{me_, founded, std::string("member")}},
                            founded, "majority",       std::nullopt,
                            ""};
    auto put = directory_of(side.backend).put_community(club);
    ASSERT_TRUE(put.has_value()) << put.error().message();

    const std::string content(64, 'a');
    auto report = file_moderation(side.backend, *node_, content, "club", "moderate", "spam");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    const auto row = row_of(side, *report);
    ASSERT_TRUE(row.has_value());
    // Canonical JSON sorts the keys and has one spelling for each number, so the whole text can be
    // compared: a score held as text would read "1" in quotes, and the number has no trailing
    // ".0". Unset columns appear as null and the empty subject list as [], so their absence is
    // signed too. Only the id, the time and the attested key are taken from the row.
    const Bytes canonical = *verify::jcs_canonical_bytes(row->attestation_envelope);
    EXPECT_EQ(
        std::string(canonical.begin(), canonical.end()),
        R"({"asserted_at":")" + to_rfc3339(row->asserted_at, Rfc3339Form::utc_z_micros) +
            R"(","attestation_id":")" + row->attestation_id +
            R"(","attestation_type":"scores","attested_key_id":")" + row->attested_key_id +
            R"(","cohort_scope":"federation","community_id":"club","confidence":0.9,"content_sha256":")" +
            content +
            R"(","dimension":"moderation:spam:v1","expires_at":null,"kind":"scores","score":1,)"
            R"("subject_key_ids":[],"weight":null})");
  });
}

// A revocation signed by `signer` (registered under its derived id) of `revoked`.
records::Revocation signed_revocation(const LocalSigner& signer, const std::string& revoked, Timestamp scrub,
                                      int n) {
  records::Revocation r;
  // The number is padded to twelve digits, so n = 3 gives the id
  // 00000000-0000-4000-8000-000000000003. Callers pass a new n for each revocation to keep the ids
  // distinct.
  r.revocation_id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
  r.revoked_key_id = revoked;
  r.revoking_key_id = store::emitter_key_id(signer);
  r.revoked_at = scrub;
  r.effective_at = scrub;
  r.scrub_key_id = r.revoking_key_id;
  r.scrub_timestamp = scrub;
  // The envelope repeats the columns set above and is built after them; a column changed later
  // would no longer agree with the signed text. All three times come from `scrub`, so moving that
  // one argument moves the whole revocation in time.
  r.revocation_envelope =
      json::Value(json::Object{{"revocation_id", json::Value(r.revocation_id)},
                               {"revoked_key_id", json::Value(r.revoked_key_id)},
                               {"revoking_key_id", json::Value(r.revoking_key_id)},
                               {"revoked_at", json::Value(to_rfc3339(r.revoked_at))},
                               {"effective_at", json::Value(to_rfc3339(r.effective_at))},
                               {"scrub_timestamp", json::Value(to_rfc3339(r.scrub_timestamp))}});
  // Hash and signatures are made over the same canonical bytes. Both signature halves are read
  // below, so the signer has to be a hybrid one.
  const Bytes canonical = *verify::jcs_canonical_bytes(r.revocation_envelope);
  r.original_content_hash = hex_encode(crypto::sha256(canonical));
  const auto signature = signer.sign(canonical).value();
  r.scrub_signature_classical = base64_encode(signature.classical.signature);
  r.scrub_signature_pqc = base64_encode(signature.pqc.signature);
  return r;
}

TEST_F(AttestOps, RevocationsNeedAnAuthorisedRevokerAndAPresentTime) {
  each_backend([&](const Side& side) {
    register_signer(side, *node_, "user");
    register_signer(side, *steward_, "steward");  // the role alone, not rooted at the anchor
    add_key(side, "k1", "user");
    add_key(side, "k2", "user");
    // Makes the node the registrar of k2 by naming it in the row's scrub_key_id. k1 is left as it
    // was, and this is the only difference between the two keys that the cases build on.
    const std::string sql = std::string("UPDATE ") + (side.pg ? "morvalens." : "") +
                            "federation_keys SET scrub_key_id = '" + me_ + "' WHERE key_id = 'k2'";
    side.pg ? b_.pg_exec(sql) : b_.sqlite_exec(sql);  // the node registered k2
    const EngineHandles h = handles(side, node_);
    const Timestamp now = Timestamp::now();
    struct Case {
      const char* what;
      const LocalSigner* signer;
      std::string revoked;
      Timestamp scrub;
      std::string token;  // empty: stored
    };
    // The order matters: the node revokes its own key last, so that the other cases signed by it
    // do not run with a revoked key. The case dated ahead aims at k2, which the node may revoke,
    // so that only the time can be the reason for the refusal.
    const Case cases[] = {
        {"a key that neither is nor registered k1", node_.get(), "k1", now, "federation_invalid_argument"},
        {"a steward by its row alone", steward_.get(), "k1", now, "federation_invalid_argument"},
        {"dated an hour ahead", node_.get(), "k2", now.checked_add(Duration::from_secs(3600)).value(),
         "federation_clock_skew_violation"},
        {"the key that registered k2", node_.get(), "k2", now, ""},
        {"the key itself", node_.get(), me_, now, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
      auto stored =
          put_revocation(h, records::SignedRevocation{signed_revocation(*c.signer, c.revoked, c.scrub, ++n)});
      if (c.token.empty()) {
        EXPECT_TRUE(stored.has_value()) << c.what << ": " << stored.error().message();
      } else {
        ASSERT_FALSE(stored.has_value()) << c.what;
        EXPECT_EQ(stored.error().kind_token(), c.token) << c.what;
      }
    }
    // Both attempts on k1 were refused and left nothing behind. Of the two on k2, the one dated an
    // hour ahead was refused and the other stored, hence one entry.
    EXPECT_EQ(revocations_for(side.backend, "k1").value(), "[]");
    EXPECT_EQ(json::parse_text(revocations_for(side.backend, "k2").value())->as_array().size(), 1u);
  });
}

// A directory with a steward rooted at the test anchor, one claiming the role without a root,
// and a plain user key.
struct PinnedDirectory {
  // The signers are declared before `anchor` because members are initialised in declaration order
  // and the anchor is made from `rooted`.
  federation::testing::HybridSigner rooted{"rooted", 0x31};
  federation::testing::HybridSigner claimant{"claimant", 0x32};
  federation::testing::HybridSigner user{"user", 0x33};
  federation::testing::FakeDirectory dir;
  std::vector<verify::Ed25519PublicKey> anchor{federation::testing::anchor_key(rooted)};
  PinnedDirectory() {
    using federation::testing::key_row;
    // The first two rows are stewards that signed themselves and differ only in that the anchor
    // holds the key of `rooted`. The user's row is signed by `rooted` but has no steward role, so
    // it shows that being registered by the anchor is not enough.
    dir.keys.push_back(key_row(rooted, "rooted", "steward", rooted, "rooted"));
    dir.keys.push_back(key_row(claimant, "claimant", "steward", claimant, "claimant"));
    dir.keys.push_back(key_row(user, "user", "user", rooted, "rooted"));
  }
};

TEST(PinnedAnchors, OnlyKeysTheDirectoryHoldsCountAndOnlyRootedStewardsAnchor) {
  const PinnedDirectory p;
  const Timestamp now = Timestamp::now();
  // An id without a key row answers false like any other key that does not qualify; value() would
  // not get through if it were an error.
  for (const char* id : {"rooted", "claimant", "user", "unregistered"})
    EXPECT_EQ(is_pinned_steward(p.dir, id, p.anchor, now).value(), std::string_view(id) == "rooted") << id;

  // Three kinds of caller input: a registered member with a made-up key, one with its real key,
  // and one the directory does not know. Roles are taken from this list, keys from the directory.
  const std::vector<verify::ThresholdMember> named{
      {"rooted", "a-key-of-the-callers-choosing", std::nullopt, verify::Role::founder},
      {"user", base64_encode(p.user.ed_public), std::nullopt, verify::Role::member},
      {"unregistered", "pk", std::nullopt, verify::Role::member},
  };
  // The caller claims all four ids as root stewards; only the one that is_pinned_steward accepts
  // is left in the result.
  auto pinned = pin_org_anchors(p.dir, named, {"rooted", "claimant", "user", "unregistered"}, p.anchor, now);
  ASSERT_TRUE(pinned.has_value());
  ASSERT_EQ(pinned->key_directory.size(), 2u) << "an unregistered member is dropped";
  EXPECT_EQ(pinned->key_directory[0].ed25519_public_key_base64, base64_encode(p.rooted.ed_public))
      << "the registered key, not the caller's";
  EXPECT_EQ(pinned->key_directory[0].mldsa65_public_key_base64, base64_encode(p.rooted.pq_public));
  EXPECT_EQ(pinned->key_directory[0].role, verify::Role::founder);
  EXPECT_EQ(pinned->root_stewards, std::vector<std::string>{"rooted"});

  // Stricter than the key directory above: "user" is registered and was kept there, but is dropped
  // here because it is no rooted steward.
  auto roster = pin_steward_roster(p.dir, named, p.anchor, now);
  ASSERT_TRUE(roster.has_value());
  ASSERT_EQ(roster->size(), 1u);
  EXPECT_EQ((*roster)[0].member_id, "rooted");

  // A rooted steward may revoke any key; the claimant only itself.
  records::Revocation r;
  // Only the two keys and the time are filled in. The check passes without envelope or signature,
  // so it judges standing alone, and a caller has to verify the signature separately.
  r.revoked_key_id = "user";
  r.scrub_timestamp = now;
  r.revoking_key_id = "rooted";
  EXPECT_TRUE(check_revocation_standing(p.dir, r, p.anchor, now).has_value());
  r.revoking_key_id = "claimant";
  EXPECT_EQ(check_revocation_standing(p.dir, r, p.anchor, now).error().kind_token(),
            "federation_invalid_argument");
}

TEST_F(AttestOps, AnOrganisationByAStewardOfItsRowAloneIsRefused) {
  each_backend([&](const Side& side) {
    const std::string steward = register_signer(side, *steward_, "steward");
    records::SignedOrganization org;
    org.organization.attestation_id = "00000000-0000-4000-8000-000000000077";
    org.organization.org_id = "org-1";
    org.organization.name = "Org";
    org.organization.org_type = "company";
    org.organization.status = "active";
    org.organization.asserted_at = Timestamp::now();
    org.organization.attesting_key_id = steward;
    // A reference, not a copy: the envelope below reads the fields already set in
    // org.organization, so they all have to be assigned before it is built.
    const records::Organization& o = org.organization;
    org.organization.signed_envelope =
        json::Value(json::Object{{"attestation_id", json::Value(o.attestation_id)},
                                 {"org_id", json::Value(o.org_id)},
                                 {"name", json::Value(o.name)},
                                 {"org_type", json::Value(o.org_type)},
                                 {"status", json::Value(o.status)},
                                 {"asserted_at", json::Value(to_rfc3339(o.asserted_at))},
                                 {"attesting_key_id", json::Value(o.attesting_key_id)}});
    const Bytes canonical = *verify::jcs_canonical_bytes(org.organization.signed_envelope);
    const auto signature = steward_->sign(canonical).value();
    org.organization.ed25519_signature_base64 = base64_encode(signature.classical.signature);
    org.organization.mldsa65_signature_base64 = base64_encode(signature.pqc.signature);
    // The caller's directory gives the steward's real public keys, so the signatures match them.
    // What is left to refuse is the authority, which the error token and "NoQualifyingGrant"
    // confirm.
    const std::vector<verify::ThresholdMember> directory{{steward, base64_encode(steward_->public_key()),
                                                          steward_->local_pqc_public_key().value(),
                                                          std::nullopt}};
    auto put = put_organization(side.backend, org, directory, {steward});
    ASSERT_FALSE(put.has_value()) << "the caller named it a root steward; the directory does not root it";
    EXPECT_EQ(put.error().kind_token(), "federation_operational_authority") << put.error().message();
    EXPECT_NE(put.error().message().find("NoQualifyingGrant"), std::string::npos) << put.error().message();
    EXPECT_EQ(list_org_rows_for_json(side.backend, "org-1", OperationalRowKind::Organization).value(), "[]");
  });
}

TEST_F(AttestOps, PeersAndBlackholeRulesReachTheStore) {
  each_backend([&](const Side& side) {
    const std::string good_key = base64_encode(node_->public_key());
    EXPECT_EQ(
        add_peer_record(side.backend, {"peer-1", "not-a-key", "agent", std::nullopt}).error().kind_token(),
        "federation_invalid_argument");
    EXPECT_FALSE(add_peer_record(side.backend, {"peer-2", good_key, "steward", std::nullopt}).has_value())
        << "no privileged identity type for an operator peer";
    ASSERT_TRUE(add_peer_record(side.backend, {"peer-3", good_key, "agent", std::nullopt}).has_value());
    ASSERT_TRUE(update_peer_trust(side.backend, "peer-3", records::TrustClass::trusted).has_value());
    auto metadata = peer_metadata_for_json(side.backend, "peer-3");
    // Two layers: the outer result is the read, the inner optional the peer. An unknown peer is a
    // successful read without a value, as the check on "never-added" shows.
    ASSERT_TRUE(metadata.has_value() && metadata->has_value());
    EXPECT_NE((*metadata)->find(R"("trust":"trusted")"), std::string::npos) << **metadata;
    EXPECT_EQ(peer_metadata_for_json(side.backend, "never-added").value(), std::nullopt);

    // A blackhole hash has 16 bytes; the 15-byte one below is refused as an argument before any
    // rule exists.
    const Bytes hash(16, 0xab);
    EXPECT_EQ(blackhole_upsert(side.backend, Bytes(15, 1), std::nullopt, std::nullopt).error().kind_token(),
              "federation_invalid_argument");
    ASSERT_TRUE(blackhole_upsert(side.backend, hash, std::nullopt, std::string("spam")).has_value());
    ASSERT_TRUE(blackhole_record_hit(side.backend, hash).has_value());
    EXPECT_NE(blackhole_list_json(side.backend).value().find(R"("hits":1)"), std::string::npos);
    // The count is of removed rules: the rule just added is not expired, so nothing is pruned.
    EXPECT_EQ(blackhole_prune_expired(side.backend, Timestamp::now()).value(), 0u);
  });
}

// Two first adds of one peer at once end in one peer; neither is a backend failure.
TEST_F(AttestOps, ConcurrentFirstAddsOfOnePeer) {
  PostgresBackend* pg = b_.postgres();
  if (pg == nullptr) GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set";
  const BackendDispatch backend = std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), pg);
  const std::string key = base64_encode(node_->public_key());
  // Each round takes a new id, so that both adds are first adds again. Several rounds give the two
  // threads more chances to overlap, which one round may miss.
  for (int round = 0; round < 5; ++round) {
    const std::string id = "racer-" + std::to_string(round);
    // Each thread writes its own element and the array is read only after both joins, so no lock
    // is needed. The joins also keep `id`, captured by reference, alive for the threads.
    Result<void> results[2];
    std::thread a([&] { results[0] = add_peer_record(backend, {id, key, "agent", std::nullopt}); });
    std::thread c([&] { results[1] = add_peer_record(backend, {id, key, "agent", std::nullopt}); });
    a.join();
    c.join();
    // The outcome depends on timing: both adds may succeed, or one may lose with a conflict. Any
    // other error kind fails the test, as does a round in which neither add succeeded.
    for (const auto& r : results)
      if (!r) {
        EXPECT_EQ(r.error().kind_token(), "federation_conflict") << r.error().message();
      }
    EXPECT_TRUE(results[0] || results[1]);
    EXPECT_TRUE(peer_metadata_for_json(backend, id).value().has_value());
  }
}

}  // namespace
}  // namespace morva::persist::engine::attest
