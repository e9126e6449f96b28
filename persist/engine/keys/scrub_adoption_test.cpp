// Scrub-upgrade adoption on both backends: one sequence of records against a node's row, each
// with the outcome or refusal it must give and the row it must leave.
#include "persist/engine/keys/scrub_adoption.hpp"

#include "base/json/json.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/records/attestations/row_hash.hpp"

#include <gtest/gtest.h>

namespace morva::persist::engine::keys {
namespace {
namespace scrub_adoption_cases {

using testing::Registrant;

// Runs one ordered list of records through adopt_scrub_upgrade against the stored row of node-1,
// on each backend in turn. The steps share that row: the early refusals must leave it self-signed,
// one record then anchors it, and the last two steps depend on it being anchored. Records are
// signed once and reused for both backends, while the rows are set up afresh in each. The envelope
// helper dereferences the parse result unchecked, so it must be given valid JSON.
json::Value envelope(std::string_view text) { return *json::parse_text(text); }

TEST(ScrubAdoption, SequenceOnBothBackends) {
  const Registrant node("node-1", 0x61);
  const Registrant authority("steward-1", 0x62);
  const Registrant other_authority("steward-2", 0x63);
  // Never registered: only its public keys are used, as the subject of a record that steward-1
  // signs.
  const Registrant impostor("node-1", 0x64);    // same key id, another Ed25519 key
  const Registrant bystander("agent-7", 0x65);  // registered, but no accord holder
  const Registrant unrooted("holder-9", 0x66);  // an accord holder by its row alone
  // The two authorities are accord holders whose own keys are the (test) pinned anchor.
  std::vector<verify::Ed25519PublicKey> anchor(2);
  // Both stewards go into the anchor so that steward-2's later record passes the authority check
  // and is refused only because the row is already anchored.
  for (std::size_t i = 0; i < 2; ++i) {
    const Registrant& a = i == 0 ? authority : other_authority;
    const Bytes key = *base64_decode(a.ed25519_b64);
    std::copy(key.begin(), key.end(), anchor[i].begin());
  }

  auto scrubbed = authority.sign_row("node-1", node.ed25519_b64, node.ml_dsa_b64, envelope(R"({"scrub":1})"));
  scrubbed.roles = {};
  // A wrong hash on purpose: the hash comparison at the end fails if adoption stores the caller's
  // value instead of its own.
  scrubbed.persist_row_hash = "not-the-hash";
  auto rescrubbed =
      other_authority.sign_row("node-1", node.ed25519_b64, node.ml_dsa_b64, envelope(R"({"scrub":2})"));
  auto forged = scrubbed;
  // 64 bytes is the length of a real Ed25519 signature, so this one is refused for not verifying
  // rather than for its size.
  forged.scrub_signature_classical = base64_encode(Bytes(64, 9));

  struct Step {
    std::string name;
    records::KeyRecord record;
    std::string expected;  // outcome text or kind token
  };
  // The six refusals run while the row is still self-signed, so a check that wrongly let one
  // through would show up as "upgraded" and not be hidden by the conflict an anchored row gives.
  const std::vector<Step> steps = {
      {"self-signed record", node.self_row(envelope(R"({"again":1})")), "federation_invalid_argument"},
      {"no row for the key id",
       authority.sign_row("node-9", node.ed25519_b64, node.ml_dsa_b64, envelope("{}")),
       "federation_invalid_argument"},
      {"another Ed25519 key",
       authority.sign_row("node-1", impostor.ed25519_b64, impostor.ml_dsa_b64, envelope("{}")),
       "federation_conflict"},
      {"signature that does not verify", forged, "federation_signature_invalid"},
      {"a registered key that is no granting authority",
       bystander.sign_row("node-1", node.ed25519_b64, node.ml_dsa_b64, envelope(R"({"scrub":7})")),
       "federation_invalid_argument"},
      {"an accord holder that does not root at the anchor",
       unrooted.sign_row("node-1", node.ed25519_b64, node.ml_dsa_b64, envelope(R"({"scrub":9})")),
       "federation_invalid_argument"},
      {"authority's record", scrubbed, "upgraded"},
      {"the same record again", scrubbed, "already_adopted"},
      {"another authority's record", rescrubbed, "federation_conflict"},
  };

  testing::DualBackends backends;
  // A failed ASSERT leaves only this lambda, so trouble on SQLite does not stop the Postgres run.
  testing::on_both(backends, testing::with_engine_signer, [&](const EngineHandles& handles) {
    auto own = node.self_row(envelope(R"({"roles":["r"],"self":1})"));
    // The column is set after sign_row has signed, which is why the envelope above spells out the
    // same roles itself.
    own.roles = {"r"};
    ASSERT_TRUE(put_public_key(handles, own).has_value());
    // The signers need rows of their own, or the registration gate would refuse their records
    // before the check that each step is about.
    ASSERT_TRUE(put_public_key(handles, authority.self_row(envelope("{}"))).has_value());
    ASSERT_TRUE(put_public_key(handles, other_authority.self_row(envelope("{}"))).has_value());
    ASSERT_TRUE(put_public_key(handles, bystander.self_row(envelope("{}"))).has_value());
    ASSERT_TRUE(put_public_key(handles, unrooted.self_row(envelope("{}"))).has_value());
    // The holder role goes in by hand, with a stand-in for the evidence an accord holder's put asks
    // for (not what this test is about).
    const bool pg = std::holds_alternative<std::shared_ptr<store::PostgresBackend>>(handles.backend);
    // The rows must exist before this update. It leaves out agent-7, which stays a plain agent,
    // and includes holder-9, so that only the anchor sets that one apart from the stewards.
    const std::string sql =
        std::string("UPDATE ") + (pg ? "morvalens." : "") +
        "federation_keys SET identity_type = 'accord_holder', attestation_evidence = '{}' WHERE key_id IN "
        "('steward-1', "
        "'steward-2', 'holder-9')";
    pg ? backends.pg_exec(sql) : backends.sqlite_exec(sql);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      // Read again for each step, because the row to be preserved changes once the upgrade has
      // gone through.
      auto before = **lookup_public_key(handles, "node-1");
      auto outcome = adopt_scrub_upgrade(handles, step.record, anchor, Timestamp::now());
      const std::string got = outcome ? std::string(scrub_upgrade_outcome_text(*outcome))
                                      : std::string(outcome.error().kind_token());
      EXPECT_EQ(got, step.expected) << (outcome ? "" : outcome.error().message());
      auto after = **lookup_public_key(handles, "node-1");
      // This covers "already_adopted" too: a repeat must leave the row exactly as it was.
      if (step.expected != "upgraded") {
        EXPECT_EQ(after, before);
        continue;
      }
      EXPECT_EQ(after.scrub_key_id, "steward-1");
      EXPECT_EQ(after.pubkey_ed25519_base64, node.ed25519_b64);
      EXPECT_EQ(after.registration_envelope, scrubbed.registration_envelope);
      EXPECT_EQ(after.scrub_signature_classical, scrubbed.scrub_signature_classical);
      EXPECT_EQ(after.scrub_signature_pqc, scrubbed.scrub_signature_pqc);
      // The node's own row had the role "r" and the authority's record has none, so an empty list
      // shows that roles are replaced and not merged.
      EXPECT_TRUE(after.roles.empty());
      EXPECT_FALSE(after.attestation_evidence.has_value());
      // Recomputed from the row as read back. Adoption hashed a record that still held
      // "not-the-hash", so a match also shows that the hash does not depend on the
      // persist_row_hash field.
      auto expected_hash = records::compute_row_hash(after);
      ASSERT_TRUE(expected_hash.has_value());
      EXPECT_EQ(after.persist_row_hash, *expected_hash);
    }
  });
}

}  // namespace scrub_adoption_cases
}  // namespace
}  // namespace morva::persist::engine::keys
