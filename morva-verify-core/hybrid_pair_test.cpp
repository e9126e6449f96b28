/*
 * Checks the verdicts of verify_hybrid_pair on signature pairs made by one signer, then the byte
 * layout of the length prefix and the display texts of VerifyError. The table starts from a pair
 * that verifies, and each later row changes one input of it, so a failing row points at a single
 * check. The rows hold views, not bytes, so the keys, messages and signatures behind them are
 * statics of the function that builds the table.
 */
#include "morva-verify-core/hybrid_pair.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/test_support.hpp"
#include "morva-verify-core/verify_error.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

// One call of verify_hybrid_pair and its verdict. The views own nothing; what they point at must
// outlive the row.
struct PairCase {
  const char* name;
  ByteView message;
  SignaturePair pair;
  ByteView ed_key, pq_key;
  HybridPairVerdict expected;
};

const std::vector<PairCase>& pair_cases() {
  // The rows view these bytes: they outlive the table.
  static const testing::HybridSigner signer("signer", testing::HybridSigner::filled(3), Bytes(32, 7));
  static const Bytes msg{'d', 'o', 'c'};
  static const Bytes ed_sig = signer.ed_sign(msg);
  // Signs the message followed by the classical signature, so `ed_sig` has to be made first.
  static const Bytes pq_sig = signer.pq_sign_bound(msg, ed_sig);
  // Made with the right key but over the message alone. It is refused just because the classical
  // signature bytes are missing from what was signed.
  static const Bytes pq_sig_unbound = crypto::mldsa65_sign(signer.pq, msg);
  // Flips the lowest bit of the first byte, turning "doc" into "eoc", so both signatures now
  // belong to another message. The classical check runs first and decides the verdict.
  static const Bytes wrong_msg = [] {
    Bytes changed = msg;
    changed[0] ^= 1;
    return changed;
  }();
  // The signer's real key without its last byte: 31 bytes, which the length check refuses before
  // any signature is looked at.
  static const Bytes short_key(signer.ed_public.begin(), signer.ed_public.end() - 1);

  static const std::vector<PairCase> rows = {
      {"both halves",
       msg,
       {ed_sig, ByteView(pq_sig)},
       signer.ed_public,
       signer.pq_public,
       HybridPairVerdict::Verified},
      {"31-byte ed25519 key",
       msg,
       {ed_sig, ByteView(pq_sig)},
       short_key,
       signer.pq_public,
       HybridPairVerdict::BadClassicalKey},
      {"other message",
       wrong_msg,
       {ed_sig, ByteView(pq_sig)},
       signer.ed_public,
       signer.pq_public,
       HybridPairVerdict::ClassicalInvalid},
      {"truncated classical",
       msg,
       {ByteView(ed_sig).first(63), ByteView(pq_sig)},
       signer.ed_public,
       signer.pq_public,
       HybridPairVerdict::ClassicalInvalid},
      {"no pqc signature",
       msg,
       {ed_sig, std::nullopt},
       signer.ed_public,
       signer.pq_public,
       HybridPairVerdict::PqcUnverified},
      {"empty pqc key",
       msg,
       {ed_sig, ByteView(pq_sig)},
       signer.ed_public,
       {},
       HybridPairVerdict::PqcUnverified},
      {"pqc over message alone",
       msg,
       {ed_sig, ByteView(pq_sig_unbound)},
       signer.ed_public,
       signer.pq_public,
       HybridPairVerdict::PqcUnverified},
  };
  return rows;
}

class HybridPairVerdicts : public ::testing::TestWithParam<PairCase> {};

TEST_P(HybridPairVerdicts, VerdictTable) {
  const PairCase& c = GetParam();
  EXPECT_EQ(verify_hybrid_pair(c.message, c.pair, c.ed_key, c.pq_key), c.expected);
}

// Both calls of pair_cases return the same static table, so names and rows stay in step.
INSTANTIATE_TEST_SUITE_P(Rows, HybridPairVerdicts, ::testing::ValuesIn(pair_cases()),
                         morva::test::row_names(pair_cases(), &PairCase::name));

TEST(HybridPair, LengthPrefix) {
  // An empty field is still visible in the output, as a length of zero.
  EXPECT_EQ(append_len_prefixed({}, {}), (Bytes{0, 0, 0, 0}));
  // The length 300 is 0x012c, which fills two bytes, so a wrong byte order would show. The leading
  // 9 proves that bytes already in the buffer stay in front.
  Bytes field(300, 0xab);
  Bytes out = append_len_prefixed({9}, field);
  // One byte that was there before, four of length and 300 of field.
  ASSERT_EQ(out.size(), 1 + 4 + 300u);
  EXPECT_EQ((Bytes(out.begin(), out.begin() + 5)), (Bytes{9, 0x00, 0x00, 0x01, 0x2c}));
}

TEST(VerifyErrorText, EveryKind) {
  EXPECT_EQ(VerifyError::integrity("x").message(), "Integrity check error: x");
  // The two epochs differ, so swapping them in the text would fail.
  EXPECT_EQ(VerifyError(VerifyError::TransportEpochRollback{"k1", 3, 7}).message(),
            "Transport-epoch rollback for key_id k1: envelope epoch 3 is below highest seen 7");
  EXPECT_EQ(VerifyError(VerifyError::Signature{"s"}).message(), "Signature verification failed: s");
  EXPECT_EQ(VerifyError(VerifyError::HardwareAttestation{"h"}).message(), "Hardware attestation failed: h");
  EXPECT_EQ(VerifyError(VerifyError::Configuration{"c"}).message(), "Configuration error: c");
  // A keyring error is wrapped: its own text follows the "Keyring error: " prefix, as the next
  // check shows with a nested detail.
  EXPECT_EQ(VerifyError(keyring::KeyringError(keyring::KeyringError::Kind::AuthenticationRequired)).message(),
            "Keyring error: User authentication required");
  EXPECT_EQ(VerifyError(keyring::KeyringError::storage_failed("Encrypted data too short")).message(),
            "Keyring error: Storage failed: Encrypted data too short");
}

}  // namespace
}  // namespace morva::verify
