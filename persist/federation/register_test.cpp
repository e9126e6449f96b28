/*
 * Runs verify_registration against a fake directory that holds a steward and a plain node key,
 * with a fixed time and a one-key test anchor. Most cases build a correctly signed row for a third
 * key, change one thing in the row or the directory, and compare the whole result as text. Two
 * tables drive them: one for the order of the refusals, one for who may grant a privileged role.
 * The remaining tests cover the directory reads, the embedded bootstrap rows and the two
 * canonicalisers.
 */
#include "persist/federation/register.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/records/attestations/directory_wrappers.hpp"
#include "persist/records/keys/key_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace register_cases {

using records::KeyRecord;
using testing::anchor_key;
using testing::FakeDirectory;
using testing::HybridSigner;
using testing::key_row;
using testing::sign_row;
using testing::TEST_NOW;

// Each signer is built on first use and shared by the cases after it, so a row and the directory
// entry it is checked against come from the same keys.
const HybridSigner& steward_signer() {
  static const HybridSigner s("steward", 11);
  return s;
}
const HybridSigner& node_signer() {
  static const HybridSigner s("node", 12);
  return s;
}
const HybridSigner& new_signer() {
  static const HybridSigner s("new", 13);
  return s;
}

// A directory holding the steward (anchored, self-signed) and a plain node key.
void registered(FakeDirectory& dir) {
  // The steward must stay first, because a case below reaches it as keys[0]. Its row is
  // self-signed, and the node's row is signed by it.
  dir.keys.push_back(key_row(steward_signer(), "steward", "steward", steward_signer(), "steward"));
  dir.keys.push_back(key_row(node_signer(), "node", "node", steward_signer(), "steward"));
}

// Flattens success and failure into one string so that a table can hold either: a refusal reads
// "kind: message", an admission is the outcome's own text. The steward's key is the only anchor,
// so a self-signed row of any other key is not a bootstrap row.
std::string outcome(const FakeDirectory& dir, const KeyRecord& record) {
  const std::vector<verify::Ed25519PublicKey> anchor = {anchor_key(steward_signer())};
  auto result = verify_registration(dir, record, anchor, TEST_NOW);
  if (!result) return std::string(result.error().kind_token()) + ": " + result.error().message();
  return std::string(records::engine_outcome_text(*result));
}

// The new key's registration, signed by `by_id`'s signer, after `edit`.
KeyRecord new_row(std::string identity_type = "node", std::string_view by_id = "steward") {
  // An id other than "steward" or "node" falls through to the new key's signer. With by_id "new"
  // the signer's id equals the row's own id, which makes the row self-signed.
  const HybridSigner& by = by_id == "steward" ? steward_signer()
                           : by_id == "node"  ? node_signer()
                                              : new_signer();
  return key_row(new_signer(), "new", std::move(identity_type), by, std::string(by_id));
}

TEST(VerifyRegistration, AdmitsFullHybridRegistrations) {
  FakeDirectory dir;
  registered(dir);
  const std::string verified = outcome(dir, new_row());
  EXPECT_EQ(verified, std::string(records::engine_outcome_text(records::outcome::HybridVerified{})));
  // Pins the number and order of reads: the signer's row first, then its revocations, and no
  // lookup of the key being registered.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"lookup_public_key(steward)", "revocations_for(steward)"}));

  FakeDirectory untouched;
  EXPECT_EQ(outcome(untouched, new_row("node", "new")), verified);  // self-signed: its own keys
  EXPECT_TRUE(untouched.reads.empty());
}

// `edit` may change the row, the directory or both. `expected` is the full text, or one of the
// marks "hash" and "crypto" for texts the test has to build or can match only in part.
struct RegistrationStepCase {
  const char* name;
  std::function<void(KeyRecord&, FakeDirectory&)> edit;
  std::string expected;
};

// Held in a function-local static so that the table is built when first asked for and both uses in
// the instantiation below see the same rows.
const std::vector<RegistrationStepCase>& registration_step_cases() {
  // Static because a lambda in the table uses it after this function has returned; an ordinary
  // local would be gone by then. It is valid base64 of 65 bytes, so the refusal is about length
  // and not about decoding.
  static const std::string bad_key = base64_encode(Bytes(65, 4));  // a row refers to it
  static const std::vector<RegistrationStepCase> cases = {
      {"algorithm capitalised", [](KeyRecord& r, FakeDirectory&) { r.algorithm = "Hybrid"; },
       "federation_invalid_argument: invalid argument: algorithm must be 'hybrid' for registration (got "
       "'Hybrid')"},
      {"algorithm before key id",
       [](KeyRecord& r, FakeDirectory&) {
         // Two faults at once: the algorithm is wrong and the id is empty. Only the algorithm is
         // reported, which shows that it is tested first.
         r.algorithm = "ed25519";
         r.key_id.clear();
       },
       "federation_invalid_argument: invalid argument: algorithm must be 'hybrid' for registration (got "
       "'ed25519')"},
      {"empty key id", [](KeyRecord& r, FakeDirectory&) { r.key_id.clear(); },
       "federation_invalid_argument: invalid argument: key_id must be non-empty for registration"},
      {"empty signer", [](KeyRecord& r, FakeDirectory&) { r.scrub_key_id.clear(); },
       "federation_invalid_argument: invalid argument: scrub_key_id must be non-empty for registration"},
      {"P-256 point", [&](KeyRecord& r, FakeDirectory&) { r.pubkey_ed25519_base64 = bad_key; },
       "federation_invalid_argument: invalid argument: pubkey_ed25519_base64 must decode to a 32-byte "
       "Ed25519 key, "
       "got 65 bytes (key_id new) — a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to "
       "federation_keys"},
      {"number beyond double",
       [](KeyRecord& r, FakeDirectory&) { r.registration_envelope = json::Value::number_text("1e400"); },
       "federation_invalid_argument: invalid argument: registration_envelope canonicalize: canonicalization "
       "byte-equivalence violated: jcs (rfc 8785): Integrity check error: JCS canonicalization failed: "
       "invalid float value"},
      {"upper-case hash",
       [](KeyRecord& r, FakeDirectory&) {
         // Changes the spelling of the digest and not its value, so the refusal shows that the
         // comparison is exact in case. The cast to unsigned char is needed because toupper is
         // undefined for negative values.
         for (char& c : r.original_content_hash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "hash"},
      {"unregistered signer", [](KeyRecord& r, FakeDirectory&) { r.scrub_key_id = "ghost"; },
       "federation_signature_invalid: scrub-signature verification failed: registration signer "
       "(scrub_key_id=ghost) "
       "is not registered"},
      {"revoked signer", [](KeyRecord&, FakeDirectory& d) { d.revoke_key("steward", TEST_NOW); },
       "federation_signature_invalid: scrub-signature verification failed: registration signer "
       "(scrub_key_id=steward) "
       "is not in force (outside its validity window or revoked)"},
      {"signer not yet valid",
       [](KeyRecord&, FakeDirectory& d) {
         // One second past TEST_NOW is the nearest start that is still too late, since valid_from
         // equal to now would pass. The case above it sits on the other boundary: a revocation
         // effective exactly at TEST_NOW already counts.
         d.keys[0].valid_from = Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + 1);
       },
       "federation_signature_invalid: scrub-signature verification failed: registration signer "
       "(scrub_key_id=steward) "
       "is not in force (outside its validity window or revoked)"},
      {"classical half alone", [](KeyRecord& r, FakeDirectory&) { sign_row(r, steward_signer(), false); },
       "federation_signature_invalid: scrub-signature verification failed: registration of key_id new has "
       "no ML-DSA-65 signature (scrub_signature_pqc): a key record is admitted only with both halves "
       "signed; its node must be opened with local_pqc_key_id and local_pqc_key_path"},
      {"signed by another key", [](KeyRecord& r, FakeDirectory&) { sign_row(r, node_signer()); }, "crypto"},
      {"signer lookup fails", [](KeyRecord&, FakeDirectory& d) { d.failing.insert("lookup_public_key"); },
       "federation_backend: backend: lookup_public_key failed"},
  };
  return cases;
}

class VerifyRegistrationSteps : public ::testing::TestWithParam<RegistrationStepCase> {};

TEST_P(VerifyRegistrationSteps, RefusesInStepOrder) {
  const RegistrationStepCase& c = GetParam();
  FakeDirectory dir;
  registered(dir);
  // The row is complete and correctly signed before the edit, and would be admitted as it stands,
  // so the refusal can be put down to the edit.
  KeyRecord record = new_row();
  c.edit(record, dir);
  const std::string got = outcome(dir, record);
  if (c.expected == "hash") {
    // The verifier reports its own lower-case digest beside the declared one. Lowering the edited
    // hash gives back the computed value, so no digest has to be written into the table.
    std::string lower = record.original_content_hash;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got,
              "federation_signature_invalid: scrub-signature verification failed: registration "
              "original_content_hash mismatch: envelope canonicalizes to " +
                  lower + ", record declares " + record.original_content_hash)
        << c.name;
  } else if (c.expected == "crypto") {
    // The middle of this text comes from the hybrid verifier, so only the registration's prefix
    // and the kind at the end are pinned.
    EXPECT_TRUE(
        got.starts_with("federation_signature_invalid: scrub-signature verification failed: registration "
                        "hybrid-verify: "))
        << got;
    EXPECT_TRUE(got.ends_with(" (verify_hybrid_crypto)")) << got;
  } else {
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyRegistrationSteps, ::testing::ValuesIn(registration_step_cases()),
                         morva::test::row_names(registration_step_cases(), &RegistrationStepCase::name));

// `signer` is passed to new_row as by_id: "new" signs for itself, "steward" and "node" sign as
// registered keys.
struct PrivilegedRoleCase {
  const char* name;
  std::string identity_type;
  std::string signer;
  std::string expected;
};

const std::vector<PrivilegedRoleCase>& privileged_role_cases() {
  const std::string ok = std::string(records::engine_outcome_text(records::outcome::HybridVerified{}));
  const std::string self_refusal =
      "federation_signature_invalid: scrub-signature verification failed: registration of key_id new claims "
      "the role "
      "\"{}\" on its own signature; only a pinned bootstrap key may, any other key needs a registration "
      "signed by a "
      "registered steward or accord holder";
  // Puts the role in place of the two characters "{}" in the shared refusal. For a list such as
  // "node, witness" the message names only the privileged role, witness.
  const auto self_refused = [&](std::string_view role) {
    std::string text = self_refusal;
    text.replace(text.find("{}"), 2, role);
    return text;
  };
  // The rows pair each kind of signer with plain and privileged types. A plain type passes whoever
  // signs it, a privileged one passes when the steward signs, and the same "user" type fails when
  // signed by the new key itself or by the node.
  static const std::vector<PrivilegedRoleCase> cases = {
      {"self-signed plain type", "node", "new", ok},
      {"self-signed steward", "steward", "new", self_refused("steward")},
      {"self-signed user", "user", "new", self_refused("user")},
      {"role hidden behind a blank", "node, witness", "new", self_refused("witness")},
      {"self-signed trusted publisher", "trusted_publisher", "new", self_refused("trusted_publisher")},
      {"steward grants user", "user", "steward", ok},
      {"steward grants accord holder", "accord_holder", "steward", ok},
      {"plain key grants user", "user", "node",
       "federation_signature_invalid: scrub-signature verification failed: registration of key_id new claims "
       "the role "
       "\"user\", which signer node (identity_type \"node\") may not grant; only a steward or accord holder "
       "may"},
      {"plain key registers plain key", "node", "node", ok},
  };
  return cases;
}

class VerifyRegistrationPrivilegedRoles : public ::testing::TestWithParam<PrivilegedRoleCase> {};

TEST_P(VerifyRegistrationPrivilegedRoles, PrivilegedRolesNeedAnAuthority) {
  const PrivilegedRoleCase& c = GetParam();
  FakeDirectory dir;
  registered(dir);
  // Nothing is edited here, so the signatures are good in every row and a refusal can come only
  // from the role rule.
  EXPECT_EQ(outcome(dir, new_row(c.identity_type, c.signer)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyRegistrationPrivilegedRoles,
                         ::testing::ValuesIn(privileged_role_cases()),
                         morva::test::row_names(privileged_role_cases(), &PrivilegedRoleCase::name));

// The pinned bootstrap key may sign its own privileged row: the embedded seed against the
// embedded anchor, and a test anchor.
TEST(VerifyRegistration, ThePinnedBootstrapKeySignsItsOwnPrivilegedRow) {
  const std::string ok = std::string(records::engine_outcome_text(records::outcome::HybridVerified{}));
  FakeDirectory empty;
  // The directory is empty, so the row is judged by its own keys. It claims "steward" on its own
  // signature and passes because its Ed25519 key is the one in the test anchor.
  EXPECT_EQ(outcome(empty, key_row(steward_signer(), "steward", "steward", steward_signer(), "steward")), ok);
  const auto& seed = records::accord_holder_seed();
  // An assertion that stops the test, because the loop below dereferences the seed.
  ASSERT_TRUE(seed.has_value());
  for (const auto& signed_record : *seed) {
    // The two-argument form, which takes the embedded anchor and the current time in place of the
    // test anchor and TEST_NOW.
    auto admitted = verify_registration(empty, signed_record.record);
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(admitted.has_value()) << signed_record.record.key_id << ": " << admitted.error().message();
  }
}

TEST(Canonicalizers, JcsAndWriterForms) {
  // The keys are given out of order and the number as 1.0, so the JCS form has to sort "a" before
  // "b" and shorten the number to 1.
  const json::Value value(json::Object{{"b", json::Value::number_text("1.0")}, {"a", json::Value("é")}});
  // Gives the bytes as text or the error's message, so success and failure are compared in the
  // same way.
  const auto text = [](const std::expected<Bytes, records::TraceVerifyError>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message();
  };
  EXPECT_EQ(text(JcsCanonicalizer().canonicalize(value)), "{\"a\":\"é\",\"b\":1}");
  EXPECT_EQ(text(canonicalize_jcs(json::Value::number_text("1e400"))),
            "canonicalization byte-equivalence violated: jcs (rfc 8785): Integrity check error: JCS "
            "canonicalization failed: invalid float value");
  std::string written;
  json::write_canonical_json(written, value);
  // Compared with the writer's own output and not with a fixed text: what is pinned is that the
  // class adds and changes nothing.
  EXPECT_EQ(text(WriterCanonicalizer().canonicalize(value)), written);
  // The same number that JCS refuses above keeps its text here, since the writer does not turn it
  // into a double.
  EXPECT_EQ(text(WriterCanonicalizer().canonicalize(json::Value::number_text("1e400"))), "1e400");
}

}  // namespace register_cases
}  // namespace
}  // namespace morva::persist::federation
