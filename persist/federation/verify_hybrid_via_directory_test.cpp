// The directory-side verification on the in-memory directory: the key's window and revocations
// at the caller's time, unknown keys, lookup failures, the policy on an Ed25519-only signature,
// and the signed-envelope check refusing the same keys.
#include "persist/federation/verify_hybrid_via_directory.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {
namespace verify_hybrid_via_directory_cases {

using testing::at;
using testing::FakeDirectory;
using testing::HybridSigner;
using testing::TEST_NOW;

// The one signer behind every key row and every signature in these tests. Signatures therefore
// match whichever stored key id is looked up, and a differing result comes from the row's window,
// revocation or missing ML-DSA-65 key.
const HybridSigner& signer() {
  static const HybridSigner s("signer", 9);
  return s;
}

// One key per standing: open, expired, not yet valid, revoked, revoked later, expiring later.
void add_keys(FakeDirectory& d) {
  // A nullopt for until leaves the window without an end.
  auto add = [&](std::string id, Timestamp from, std::optional<Timestamp> until) {
    records::KeyRecord key = testing::key_row(signer(), id, "agent", signer(), id);
    key.valid_from = from;
    key.valid_until = until;
    d.keys.push_back(std::move(key));
  };
  add("open", at(-3600), std::nullopt);
  add("expired", at(-3600), at(-1));
  // With the "from-now" row this pins both edges of the window at TEST_NOW: an end equal to now
  // has already expired, while a start equal to now is already valid.
  add("expires-now", at(-3600), TEST_NOW);
  add("not-yet", at(1), std::nullopt);
  add("from-now", TEST_NOW, at(60));
  add("revoked", at(-3600), std::nullopt);
  add("revoked-later", at(-3600), std::nullopt);
  add("classical", at(-3600), std::nullopt);
  // Acts on the row added last, so it has to stay directly after the "classical" add; another add
  // in between would lose its key instead.
  d.keys.back().pubkey_ml_dsa_65_base64.reset();  // no ML-DSA-65 key on file
  // Revocation is judged by time, not by presence: at(-10) lies before TEST_NOW and stops the key,
  // at(10) lies after it and leaves "revoked-later" verifying.
  d.revoke_key("revoked", at(-10));
  d.revoke_key("revoked-later", at(10));
}

const Bytes MESSAGE = {'s', 'i', 'g', 'n', 'e', 'd'};

// Condenses one verification into a string, so a single comparison covers everything: the outcome
// text on success, or "reason | kind token | message" on failure.
std::string outcome(const FederationDirectory& d, std::string_view key_id, bool with_pqc,
                    const records::HybridPolicy& policy) {
  // Both halves are signed every time; with_pqc only decides whether the second one is handed
  // over.
  const HybridSigner::Pair pair = signer().sign(MESSAGE);
  const std::string ed = base64_encode(pair.classical);
  // Kept in a named local because the call below receives only a view of it; a temporary string
  // would leave that view dangling.
  const std::string pq = base64_encode(pair.pqc);
  auto got = verify_hybrid_via_directory(d, MESSAGE, key_id, ed,
                                         with_pqc ? std::optional<std::string_view>(pq) : std::nullopt,
                                         policy, std::nullopt, TEST_NOW);
  if (!got) {
    // The order must follow the enumerators of DirectoryVerifyFailure::Reason, whose numeric value
    // is the index further down. For example not_in_force has the value 3 and picks the fourth
    // name.
    constexpr std::string_view REASONS[] = {"refused", "pending_rejected", "unknown_key", "not_in_force",
                                            "lookup_failed"};
    const DirectoryVerifyFailure& failure = got.error();
    // Checks both directions: a lookup failure carries the directory's error, and no other failure
    // does.
    EXPECT_EQ(failure.lookup.has_value(), failure.reason == DirectoryVerifyFailure::Reason::lookup_failed);
    // The display text, as it crosses the directory capsule, gives the same reason back.
    EXPECT_EQ(directory_verify_failure_from_text(failure.error.message()).reason, failure.reason)
        << failure.error.message();
    return fmt::format("{} | {} | {}", REASONS[static_cast<std::size_t>(failure.reason)],
                       failure.error.kind_token(), failure.error.message());
  }
  return std::string(records::engine_outcome_text(*got));
}

struct KeyStandingCase {
  const char* key_id;
  std::string expected;
};

const std::vector<KeyStandingCase>& verify_hybrid_key_standing_cases() {
  const std::string not_in_force = " is outside its validity window or revoked";
  static const std::vector<KeyStandingCase> cases = {
      {"open", "hybrid_verified"},
      {"from-now", "hybrid_verified"},
      {"revoked-later", "hybrid_verified"},
      {"expired",
       "not_in_force | verify_hybrid_crypto | crypto: verify_key_not_in_force: expired" + not_in_force},
      {"expires-now",
       "not_in_force | verify_hybrid_crypto | crypto: verify_key_not_in_force: expires-now" + not_in_force},
      {"not-yet",
       "not_in_force | verify_hybrid_crypto | crypto: verify_key_not_in_force: not-yet" + not_in_force},
      {"revoked",
       "not_in_force | verify_hybrid_crypto | crypto: verify_key_not_in_force: revoked" + not_in_force},
      {"nobody", "unknown_key | verify_hybrid_crypto | crypto: verify_unknown_key"},
  };
  return cases;
}

class VerifyHybridKeyStanding : public ::testing::TestWithParam<KeyStandingCase> {};

TEST_P(VerifyHybridKeyStanding, KeyStandingDecidesBeforeTheSignatures) {
  const KeyStandingCase& c = GetParam();
  FakeDirectory d;
  add_keys(d);
  // Strict with both halves supplied keeps the policy out of the result, so the key's standing
  // alone separates the rows.
  EXPECT_EQ(outcome(d, c.key_id, true, records::policy::Strict{}), c.expected) << c.key_id;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyHybridKeyStanding,
                         ::testing::ValuesIn(verify_hybrid_key_standing_cases()),
                         morva::test::row_names(verify_hybrid_key_standing_cases(),
                                                &KeyStandingCase::key_id));

// An Ed25519-only signature from a key with an ML-DSA-65 key is a stripped half under every policy.
const std::string& stripped_half() {
  // Covers both directions of a mismatch: the table below uses it for a key without its signature,
  // the later test for a signature without its key.
  static const std::string text =
      "refused | verify_hybrid_pqc_fields_mismatch | PQC signature without pubkey (or vice versa) — both "
      "required";
  return text;
}

struct Ed25519OnlyCase {
  const char* name;
  const char* key_id;
  records::HybridPolicy policy;
  std::string expected;
};

const std::vector<Ed25519OnlyCase>& ed25519_only_cases() {
  // The SoftFreshness rows expect "row_age None" because outcome passes no row age. An unknown age
  // counts as expired, so the 3600 second window does not help the "classical" key.
  static const std::vector<Ed25519OnlyCase> cases = {
      {"no ML-DSA-65 key, fallback", "classical", records::policy::Ed25519Fallback{}, "ed25519_fallback"},
      {"no ML-DSA-65 key, strict", "classical", records::policy::Strict{},
       "pending_rejected | verify_hybrid_pending_rejected | hybrid-pending row rejected by Strict policy"},
      {"no ML-DSA-65 key, soft freshness", "classical",
       records::policy::SoftFreshness{Duration::from_secs(3600)},
       "pending_rejected | verify_hybrid_soft_freshness_expired | hybrid-pending row rejected by "
       "SoftFreshness "
       "(row_age None, window 3600s)"},
      {"ML-DSA-65 key on file, fallback", "open", records::policy::Ed25519Fallback{}, stripped_half()},
      {"ML-DSA-65 key on file, strict", "open", records::policy::Strict{}, stripped_half()},
      {"ML-DSA-65 key on file, soft freshness", "open",
       records::policy::SoftFreshness{Duration::from_secs(3600)}, stripped_half()},
  };
  return cases;
}

// Only a key without an ML-DSA-65 key is judged by the policy; from a key with one, an
// Ed25519-only signature is a stripped half under every policy (a downgrade).
class VerifyHybridEd25519Only : public ::testing::TestWithParam<Ed25519OnlyCase> {};

TEST_P(VerifyHybridEd25519Only, ThePolicyOnAnEd25519OnlySignature) {
  const Ed25519OnlyCase& c = GetParam();
  FakeDirectory d;
  add_keys(d);
  // Passing false drops the post-quantum signature, which leaves the key on file and the policy to
  // decide.
  EXPECT_EQ(outcome(d, c.key_id, false, c.policy), c.expected) << c.key_id << " " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyHybridEd25519Only, ::testing::ValuesIn(ed25519_only_cases()),
                         morva::test::row_names(ed25519_only_cases(), &Ed25519OnlyCase::name));

TEST(VerifyHybridViaDirectory, LookupFailuresAndThePolicyOnAnEd25519OnlySignature) {
  FakeDirectory d;
  add_keys(d);
  const std::string& stripped = stripped_half();
  // The reverse of the stripped rows: here the signature has a post-quantum half and the row has
  // no key for it. Even Ed25519Fallback refuses, so the surplus half is not simply ignored.
  EXPECT_EQ(outcome(d, "classical", true, records::policy::Ed25519Fallback{}), stripped)
      << "a post-quantum half without a key on file";
  // A wrong message fails on the Ed25519 half even for a key in force.
  const HybridSigner::Pair pair = signer().sign(Bytes{'x'});
  // The key, the policy and the missing half are those of the fallback row that succeeds in the
  // table, so only the signature over other bytes can cause the refusal.
  auto wrong =
      verify_hybrid_via_directory(d, MESSAGE, "classical", base64_encode(pair.classical), std::nullopt,
                                  records::policy::Ed25519Fallback{}, std::nullopt, TEST_NOW);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().reason, DirectoryVerifyFailure::Reason::refused);
  EXPECT_EQ(wrong.error().error.kind_token(), "verify_hybrid_crypto");

  // The key itself is still found here. Without its revocations it cannot be said to be in force,
  // so the result is a lookup failure and not a verified signature.
  d.failing.insert("revocations_for");
  EXPECT_EQ(
      outcome(d, "open", true, records::policy::Strict{}),
      "lookup_failed | verify_hybrid_crypto | crypto: federation directory lookup: backend: revocations_for "
      "failed");
  // Assignment replaces the whole set, so revocations_for works again and the key lookup is the
  // only call that fails.
  d.failing = {"lookup_public_key"};
  EXPECT_EQ(outcome(d, "open", true, records::policy::Strict{}),
            "lookup_failed | verify_hybrid_crypto | crypto: federation directory lookup: backend: "
            "lookup_public_key failed");
}

// The signed-envelope check of one envelope signed by signer(), under `key_id`: "ok" or the reason.
std::string envelope_check(const FakeDirectory& d, std::string_view key_id) {
  const json::Value envelope(json::Object{{"statement", json::Value("x")}});
  // The hash and both signatures are made from these same canonical bytes, so the envelope is
  // consistent in itself and only the key can be at fault.
  const Bytes canonical = *verify::jcs_canonical_bytes(envelope);
  const std::string hash = hex_encode(crypto::sha256(canonical));
  const HybridSigner::Pair pair = signer().sign(canonical);
  const std::string ed = base64_encode(pair.classical);
  const std::string pq = base64_encode(pair.pqc);
  // These names supply the wording of a refusal: "attesting_key_id" and "federation-tier" reappear
  // in the texts expected below.
  const SignedRowNames names{"attestation_envelope", "attester", "attesting_key_id", "federation-tier"};
  auto got = check_signed_envelope(d, {envelope, hash, key_id, ed, std::string_view(pq)}, names, TEST_NOW);
  return got ? std::string("ok") : got.error().reason;
}

TEST(SignedEnvelopeCheck, RefusesAKeyOutsideItsWindowOrRevoked) {
  FakeDirectory d;
  add_keys(d);
  // Shows that the envelope, hash and signatures built above are acceptable, so the refusals in
  // the other cases come from the key id alone.
  EXPECT_EQ(envelope_check(d, "open"), "ok");
  EXPECT_EQ(envelope_check(d, "nobody"),
            "attesting_key_id nobody is not registered — no pubkeys to verify the federation-tier signature "
            "against");
}

class SignedEnvelopeCheckKeyNotInForce : public ::testing::TestWithParam<const char*> {};

TEST_P(SignedEnvelopeCheckKeyNotInForce, RefusesAKeyOutsideItsWindowOrRevoked) {
  const char* key_id = GetParam();
  FakeDirectory d;
  add_keys(d);
  // Differs from the "not registered" text of the test above, so a key that is stored but unusable
  // is not confused with an absent one.
  EXPECT_EQ(envelope_check(d, key_id),
            fmt::format("attesting_key_id {} is not in force (outside its validity window or "
                        "revoked) — it cannot carry the federation-tier signature",
                        key_id));
}

const std::vector<const char*>& keys_not_in_force() {
  // One id for each cause: past its end, before its start, and revoked. The spelling must match
  // add_keys, as an id not stored there would get the "not registered" text and fail.
  static const std::vector<const char*> keys = {"expired", "not-yet", "revoked"};
  return keys;
}

// The rows are bare strings without a name member, so row_names gets a function that returns the
// id itself.
INSTANTIATE_TEST_SUITE_P(Rows, SignedEnvelopeCheckKeyNotInForce, ::testing::ValuesIn(keys_not_in_force()),
                         morva::test::row_names(keys_not_in_force(),
                                                [](const char* key_id) { return key_id; }));

}  // namespace verify_hybrid_via_directory_cases
}  // namespace
}  // namespace morva::persist::federation
