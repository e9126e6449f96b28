// Hybrid verification through the directory on both backends: one table of signatures, keys and
// policies with the outcome or the token each must give, unknown and lapsed keys included.
#include "persist/engine/keys/hybrid_verification.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::engine::keys {
namespace {

using records::HybridPolicy;
using testing::Registrant;

// Checks verify_hybrid_via_directory against rows stored in both backends. Each table case pairs a
// signature over this one message with a key id, a policy and perhaps a row age, and names the
// outcome text or failure token it must give. The table keys come from table_keys, so the stored
// rows and the signatures always belong to the same seeds. Two further tests show that a
// signature's text cannot pass for an unknown key, and that signed_input yields the bytes a row
// was hashed over.
const Bytes MESSAGE = {'s', 'i', 'g', 'n', 'e', 'd'};

// An empty pq means an Ed25519-only signature, either from a pending key or with its post-quantum
// half stripped.
struct Signed {
  std::string ed;
  std::optional<std::string> pq;
};

// The ML-DSA-65 half signs the message followed by the raw Ed25519 signature, so neither half can
// be swapped alone. For the 6-byte MESSAGE that is 6 + 64 = 70 bytes.
Signed sign_with(const Registrant& who, ByteView message, bool hybrid) {
  const auto ed = *crypto::ed25519_sign(who.seed, message);
  Signed out{base64_encode(ed), std::nullopt};
  if (hybrid) {
    Bytes bound(message.begin(), message.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    out.pq = base64_encode(crypto::mldsa65_sign(*who.ml_dsa, bound));
  }
  return out;
}

// The keys of the table: a hybrid row, a hybrid-pending row and a lapsed one (deterministic seeds).
struct TableKeys {
  Registrant hybrid_key{"hybrid-key", 0x51};
  Registrant pending_key{"pending-key", 0x52};
  Registrant lapsed_key{"lapsed-key", 0x53};
};

// Built on first use and then shared by the rows and the case table.
const TableKeys& table_keys() {
  static const TableKeys keys;
  return keys;
}

// The three rows written on a backend.
void put_table_keys(const EngineHandles& handles) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller would
  // carry on with the rows written so far.
  const TableKeys& k = table_keys();
  ASSERT_TRUE(put_public_key(handles, k.hybrid_key.self_row(json::Value(json::Object{}))).has_value());
  ASSERT_TRUE(
      put_public_key(handles, k.pending_key.self_row(json::Value(json::Object{}), false)).has_value());
  auto lapsed = k.lapsed_key.self_row(json::Value(json::Object{}));
  // A moment already past, so the key has lapsed at whatever time the test runs.
  lapsed.valid_until = Timestamp::from_unix_seconds(1'700'000'000);
  // The envelope states the same end of validity as the row's own field.
  lapsed.registration_envelope.as_object().insert_or_assign("valid_until", to_rfc3339(*lapsed.valid_until));
  ASSERT_TRUE(put_public_key(handles, lapsed).has_value());
}

struct VerificationCase {
  std::string name;
  std::string key_id;
  Signed sig;
  HybridPolicy policy;
  // Only the soft-freshness cases depend on it; without an age that policy treats the row as
  // expired.
  std::optional<Duration> row_age;
  std::string expected;  // outcome text or token
};

const std::vector<VerificationCase>& verification_cases() {
  static const std::vector<VerificationCase> cases = [] {
    const Registrant& hybrid_key = table_keys().hybrid_key;
    const Signed full = sign_with(hybrid_key, MESSAGE, true);
    // Its Ed25519 half is valid, but the stored row has an ML-DSA-65 key, so even the fallback
    // policy must report a mismatch and not a pending row.
    const Signed ed_only = sign_with(hybrid_key, MESSAGE, false);
    const Signed pending_sig = sign_with(table_keys().pending_key, MESSAGE, false);
    // Correct in both halves, so its refusal comes from the validity window and not from the
    // cryptography.
    const Signed lapsed_sig = sign_with(table_keys().lapsed_key, MESSAGE, true);
    const HybridPolicy strict = records::policy::Strict{};
    const HybridPolicy fallback = records::policy::Ed25519Fallback{};
    // The window is exclusive: a row aged 9 seconds is still accepted as pending, one aged exactly
    // 10 is not.
    const HybridPolicy soft = records::policy::SoftFreshness{Duration::from_secs(10)};
    // The two malformed signatures fail at different steps: "***" is not base64, while 63 zero
    // bytes decode well but are one short of the 64 an Ed25519 signature has.
    return std::vector<VerificationCase>{
        {"full hybrid under strict", "hybrid-key", full, strict, std::nullopt, "hybrid_verified"},
        {"full hybrid under fallback", "hybrid-key", full, fallback, std::nullopt, "hybrid_verified"},
        {"stripped post-quantum half against a hybrid row", "hybrid-key", ed_only, fallback, std::nullopt,
         "verify_hybrid_pqc_fields_mismatch"},
        {"pending row under strict", "pending-key", pending_sig, strict, std::nullopt,
         "verify_hybrid_pending_rejected"},
        {"pending row under fallback", "pending-key", pending_sig, fallback, std::nullopt,
         "ed25519_fallback"},
        {"pending row, fresh", "pending-key", pending_sig, soft, Duration::from_secs(9),
         "ed25519_hybrid_pending"},
        {"pending row, age equal to the window", "pending-key", pending_sig, soft, Duration::from_secs(10),
         "verify_hybrid_soft_freshness_expired"},
        {"pending row, no age", "pending-key", pending_sig, soft, std::nullopt,
         "verify_hybrid_soft_freshness_expired"},
        {"signature by another key", "pending-key", sign_with(hybrid_key, MESSAGE, false), fallback,
         std::nullopt, "verify_hybrid_crypto"},
        {"signature not base64", "pending-key", Signed{"***", std::nullopt}, fallback, std::nullopt,
         "verify_hybrid_base64"},
        {"signature too short", "pending-key", Signed{base64_encode(Bytes(63, 0)), std::nullopt}, fallback,
         std::nullopt, "verify_hybrid_invalid_length"},
        {"unknown key", "nobody", full, strict, std::nullopt, "verify_unknown_key"},
        {"a key id that only contains the unknown-key token", "verify_unknown_key-lookalike", full, strict,
         std::nullopt, "verify_unknown_key"},
        {"expired key", "lapsed-key", lapsed_sig, strict, std::nullopt, "verify_unknown_key"},
    };
  }();
  return cases;
}

// One set of backends for the table, the three keys written once on each (the rows only read).
class HybridVerificationRows : public store::testing::DualBackendRows<VerificationCase> {};

// Success and failure are compared with the same expected string, so a case that wrongly verifies
// fails too, since its outcome text is not the expected token.
TEST_P(HybridVerificationRows, TableOnBothBackends) {
  const VerificationCase& c = GetParam();
  const Timestamp now = Timestamp::now();
  testing::on_both(backends(), testing::with_engine_signer, [&](const EngineHandles& handles) {
    // The backends are shared by all cases of the table; the directory's address tells the two
    // apart, so each gets its rows once.
    if (first_use(&directory_of(handles.backend))) put_table_keys(handles);
    std::optional<std::string_view> pq;
    // Only a view of the case's string, which stays alive for the whole test.
    if (c.sig.pq) pq = *c.sig.pq;
    auto outcome = verify_hybrid_via_directory(directory_of(handles.backend), MESSAGE, c.key_id, c.sig.ed, pq,
                                               c.policy, c.row_age, now);
    if (outcome) {
      EXPECT_EQ(records::engine_outcome_text(*outcome), c.expected);
      if (c.expected == "ed25519_hybrid_pending") {
        // The age passed in comes back with the outcome: 9 seconds, the one case that expects a
        // pending result.
        EXPECT_EQ(records::outcome_row_age_seconds(*outcome), 9.0);
      }
    } else {
      EXPECT_EQ(outcome.error().token(), c.expected) << outcome.error().error.message();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, HybridVerificationRows, ::testing::ValuesIn(verification_cases()),
                         morva::test::row_names(verification_cases(), &VerificationCase::name));

// Passes the unknown-key token as the signature text for a key that does exist, so a check that
// searched texts for the token would answer wrongly.
TEST(HybridVerificationViaDirectory, ALookalikeSignatureTextIsNoUnknownKey) {
  const HybridPolicy fallback = records::policy::Ed25519Fallback{};
  const Timestamp now = Timestamp::now();
  testing::DualBackends backends;
  testing::on_both(backends, testing::with_engine_signer, [&](const EngineHandles& handles) {
    // This test makes its own backends, so the rows are written without asking first_use.
    put_table_keys(handles);
    // The lookalike id is an unknown key by variant; its text does not decide anything.
    auto lookalike =
        verify_hybrid_via_directory(directory_of(handles.backend), MESSAGE, "hybrid-key",
                                    "verify_unknown_key", std::nullopt, fallback, std::nullopt, now);
    ASSERT_FALSE(lookalike.has_value());
    EXPECT_FALSE(lookalike.error().unknown_key());
    // The row has an ML-DSA-65 key and no such signature is given, which is reported before the
    // odd signature text is ever decoded.
    EXPECT_EQ(lookalike.error().token(), "verify_hybrid_pqc_fields_mismatch");
  });
}

TEST(HybridVerificationViaDirectory, SignedRecordInputsUseTheRegistrationBytes) {
  const Registrant steward("steward-1", 0x31);
  const auto row = steward.self_row(*json::parse_text(R"({"b":1,"a":"\u00e9"})"));
  auto input = signed_input(row);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  // The row's envelope names its ML-DSA-65 key beside the given members.
  EXPECT_EQ(input->canonical_bytes, *verify::jcs_canonical_bytes(row.registration_envelope));
  EXPECT_EQ(row.registration_envelope.find("pubkey_ml_dsa_65_base64")->as_string(), steward.ml_dsa_b64);
  EXPECT_EQ(row.registration_envelope.find("a")->as_string(), "\xc3\xa9");
  EXPECT_EQ(input->key_id, "steward-1");
  EXPECT_EQ(input->ed25519_sig_b64, row.scrub_signature_classical);
  EXPECT_EQ(input->ml_dsa_65_sig_b64, row.scrub_signature_pqc);
  // The hash stored in the row is the SHA-256 of these same bytes, which ties signed_input to what
  // was signed when the row was made.
  EXPECT_EQ(hex_encode(crypto::sha256(input->canonical_bytes)), row.original_content_hash);
}

}  // namespace
}  // namespace morva::persist::engine::keys
