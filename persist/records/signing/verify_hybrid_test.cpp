/*
 * Checks verify_hybrid against real Ed25519 and ML-DSA-65 signatures made from fixed seeds. Signer
 * produces the keys and both signatures as base64 text, and refusal turns a result into one
 * string, so a single comparison covers the error's token and its message. The first tests take
 * the path without a post-quantum half, then the one with both halves. The last suite feeds
 * malformed fields through a table whose results are computed while the table is built, so its
 * test body only compares strings.
 */
#include "persist/records/signing/verify_hybrid.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::records {
namespace {

// One seed yields both key pairs. The Ed25519 signature is made from the seed on each call, while
// the expanded ML-DSA-65 pair is kept.
struct Signer {
  std::array<std::uint8_t, 32> seed{};
  std::string ed_pub;
  std::string pq_pub;
  crypto::MlDsa65KeyPair pq;

  static Signer make(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    // The tag fills the whole seed, so tag 7 means 32 bytes of 7 and gives the same keys on every
    // run.
    seed.fill(tag);
    auto pair = crypto::mldsa65_keypair_from_seed(seed);
    // The braces initialise the members in declaration order and are evaluated left to right. The
    // public key is therefore read from the pair before the pair is moved into the last member.
    Signer s{seed, base64_encode(*crypto::ed25519_public_from_seed(seed)),
             base64_encode(crypto::mldsa65_public_key(*pair)), std::move(*pair)};
    return s;
  }
  std::string ed_sign(ByteView msg) const { return base64_encode(*crypto::ed25519_sign(seed, msg)); }
  // The post-quantum half is bound to the classical signature.
  std::string pq_sign(ByteView msg) const {
    // The signed bytes are the message followed by the 64-byte Ed25519 signature, which makes 69
    // bytes for kMsg. Signing again here is sound because Ed25519 is deterministic: the result
    // equals what ed_sign encodes for the same message.
    Bytes bound(msg.begin(), msg.end());
    const auto ed = *crypto::ed25519_sign(seed, msg);
    bound.insert(bound.end(), ed.begin(), ed.end());
    return base64_encode(crypto::mldsa65_sign(pq, bound));
  }
};

const Bytes kMsg = {'c', 'a', 'n', 'o', 'n'};
const HybridPolicy kStrict = policy::Strict{};
const HybridPolicy kFallback = policy::Ed25519Fallback{};
const HybridPolicy kSoft60 = policy::SoftFreshness{Duration::from_secs(60)};

// Acceptance becomes a fixed word without the outcome, so tests that care which outcome was
// reached compare the result itself.
std::string refusal(const std::expected<VerifyOutcome, HybridVerifyError>& r) {
  if (r) return "accepted";
  return std::string(r.error().kind_token()) + ": " + r.error().message();
}

TEST(VerifyHybrid, PendingRowUnderEachPolicy) {
  const Signer s = Signer::make(7);
  const std::string sig = s.ed_sign(kMsg);
  EXPECT_EQ(refusal(verify_hybrid(kMsg, sig, std::nullopt, s.ed_pub, std::nullopt, kStrict, std::nullopt)),
            "verify_hybrid_pending_rejected: hybrid-pending row rejected by Strict policy");
  EXPECT_EQ(verify_hybrid(kMsg, sig, std::nullopt, s.ed_pub, std::nullopt, kFallback, std::nullopt),
            VerifyOutcome(outcome::Ed25519VerifiedFallback{}));
  // One nanosecond below the 60 s window, the largest age that still passes. The outcome hands the
  // age back, and the comparison covers it.
  const Duration young{59, 999'999'999};
  EXPECT_EQ(verify_hybrid(kMsg, sig, std::nullopt, s.ed_pub, std::nullopt, kSoft60, young),
            VerifyOutcome(outcome::Ed25519VerifiedHybridPending{young}));
  // An age equal to the window is already expired.
  EXPECT_EQ(refusal(verify_hybrid(kMsg, sig, std::nullopt, s.ed_pub, std::nullopt, kSoft60,
                                  Duration::from_secs(60))),
            "verify_hybrid_soft_freshness_expired: hybrid-pending row rejected by SoftFreshness (row_age "
            "Some(60s), "
            "window 60s)");
  // A missing age is refused under SoftFreshness, although the same missing age was accepted under
  // Ed25519Fallback above.
  EXPECT_EQ(refusal(verify_hybrid(kMsg, sig, std::nullopt, s.ed_pub, std::nullopt, kSoft60, std::nullopt)),
            "verify_hybrid_soft_freshness_expired: hybrid-pending row rejected by SoftFreshness (row_age "
            "None, window "
            "60s)");
  // With a zero window not even an age of zero is below the limit.
  const HybridPolicy zero = policy::SoftFreshness{Duration{}};
  EXPECT_FALSE(verify_hybrid(kMsg, sig, std::nullopt, s.ed_pub, std::nullopt, zero, Duration{}).has_value());
}

TEST(VerifyHybrid, BadEd25519WinsOverThePolicy) {
  const Signer s = Signer::make(7);
  // A well-formed signature by the same key over another message, so decoding and length pass and
  // the signature check itself has to refuse. Strict would also refuse this row, but with its own
  // token, so the expected text shows which check came first.
  const std::string other = s.ed_sign(Bytes{'x'});
  EXPECT_EQ(refusal(verify_hybrid(kMsg, other, std::nullopt, s.ed_pub, std::nullopt, kStrict, std::nullopt)),
            "verify_hybrid_crypto: crypto: ed25519 signature mismatch");
}

TEST(VerifyHybrid, FullPairIsVerifiedWhateverThePolicy) {
  const Signer s = Signer::make(9);
  const std::string ed = s.ed_sign(kMsg);
  const std::string pq = s.pq_sign(kMsg);
  // The age of 999 s lies far beyond the 60 s window, so kSoft60 would refuse if the policy were
  // consulted.
  for (const HybridPolicy& p : {kStrict, kFallback, kSoft60}) {
    EXPECT_EQ(verify_hybrid(kMsg, ed, pq, s.ed_pub, s.pq_pub, p, Duration::from_secs(999)),
              VerifyOutcome(outcome::HybridVerified{}));
  }
  // Empty messages are verified like any other.
  EXPECT_TRUE(
      verify_hybrid({}, s.ed_sign({}), s.pq_sign({}), s.ed_pub, s.pq_pub, kStrict, std::nullopt).has_value());
  // A post-quantum half made over the message alone is not bound and fails.
  const std::string unbound = base64_encode(crypto::mldsa65_sign(s.pq, kMsg));
  // The Ed25519 half is still good here, so the refusal has to come from the post-quantum half.
  EXPECT_EQ(refusal(verify_hybrid(kMsg, ed, unbound, s.ed_pub, s.pq_pub, kStrict, std::nullopt)),
            "verify_hybrid_crypto: crypto: PQC signature verification failed: MlDsa65");
}

// got holds the finished refusal text, not the inputs, so one row type serves calls with quite
// different arguments.
struct VerifyHybridFieldChecksInOrderCase {
  const char* name;
  std::string got;
  std::string expected;
};

// Both the value generator and the row names call this function. The static locals make them share
// one table, so the keys and signatures are made once.
const std::vector<VerifyHybridFieldChecksInOrderCase>& verify_hybrid_field_checks_in_order_cases() {
  static const Signer s = Signer::make(3);
  static const std::string ed = s.ed_sign(kMsg);
  static const std::string pq = s.pq_sign(kMsg);
  // One byte short of the required 64, yet valid base64, so the text gets past decoding and
  // reaches the length check. The post-quantum key below is short in the same way, 1951 bytes
  // against 1952.
  static const std::string short_sig = base64_encode(Bytes(63, 1));
  static const std::string short_pq_key = base64_encode(Bytes(1951, 1));
  // Each row passes all checks before the one it names. In the first, "!!" would fail to decode,
  // but pairing is tested earlier. A 32-byte key encodes to 43 characters and one "=", so cutting
  // it to 43 removes just the padding. In "a-b=" the character at offset 1 is "-", code 45, which
  // is outside the standard alphabet.
  static const std::vector<VerifyHybridFieldChecksInOrderCase> cases = {
      {"signature without key, even with bad base64",
       refusal(verify_hybrid(kMsg, "!!", pq, "!!", std::nullopt, kStrict, std::nullopt)),
       "verify_hybrid_pqc_fields_mismatch: PQC signature without pubkey (or vice versa) — both required"},
      {"key without signature",
       refusal(verify_hybrid(kMsg, ed, std::nullopt, s.ed_pub, s.pq_pub, kFallback, std::nullopt)),
       "verify_hybrid_pqc_fields_mismatch: PQC signature without pubkey (or vice versa) — both required"},
      {"63-byte signature",
       refusal(verify_hybrid(kMsg, short_sig, std::nullopt, s.ed_pub, std::nullopt, kFallback, std::nullopt)),
       "verify_hybrid_invalid_length: invalid length for ed25519_sig: got 63, expected 64"},
      {"unpadded key",
       refusal(verify_hybrid(kMsg, ed, std::nullopt, s.ed_pub.substr(0, 43), std::nullopt, kFallback,
                             std::nullopt)),
       "verify_hybrid_base64: base64 decode ed25519_pubkey: Invalid padding"},
      {"1951-byte post-quantum key",
       refusal(verify_hybrid(kMsg, ed, pq, s.ed_pub, short_pq_key, kStrict, std::nullopt)),
       "verify_hybrid_invalid_length: invalid length for ml_dsa_65_pubkey: got 1951, expected 1952"},
      {"bad post-quantum signature text",
       refusal(verify_hybrid(kMsg, ed, "a-b=", s.ed_pub, s.pq_pub, kStrict, std::nullopt)),
       "verify_hybrid_base64: base64 decode ml_dsa_65_sig: Invalid symbol 45, offset 1."},
  };
  return cases;
}

class VerifyHybridFieldChecksInOrder : public ::testing::TestWithParam<VerifyHybridFieldChecksInOrderCase> {};

TEST_P(VerifyHybridFieldChecksInOrder, FieldChecksInOrder) {
  // verify_hybrid has already run by now, so a crash inside it would show up while the table is
  // built and not under a row's name.
  const VerifyHybridFieldChecksInOrderCase& c = GetParam();
  EXPECT_EQ(c.got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyHybridFieldChecksInOrder,
                         ::testing::ValuesIn(verify_hybrid_field_checks_in_order_cases()),
                         morva::test::row_names(verify_hybrid_field_checks_in_order_cases(),
                                                &VerifyHybridFieldChecksInOrderCase::name));

}  // namespace
}  // namespace morva::persist::records
