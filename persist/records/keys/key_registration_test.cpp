/*
 * Builds provenance chains from fixed seeds and checks what verify_key_registration and
 * write_rooting_verdict say about them, as whole JSON texts or as fragments of them. A helper
 * makes one correctly hashed and signed link, a test then spoils a single field, and a second
 * helper turns the result into "ok" or the rejection text. Since a spoiled field leaves the rest
 * of the link valid, the reason found in the text can be tied to that field. The last test calls
 * the writer directly, without verification.
 */
#include "persist/records/keys/key_registration.hpp"

#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {
namespace key_registration_cases {

// Repeats one byte 32 times, so equal tags give the same Ed25519 key pair. A tag therefore stands
// for a key holder: the link of "root" made with tag 1 carries the public key that checks whatever
// signer_tag 1 signed.
std::array<std::uint8_t, 32> seed_of(std::uint8_t tag) {
  std::array<std::uint8_t, 32> s{};
  s.fill(tag);
  return s;
}

// A link registering `key_id` (seed `tag`), signed by the key of `signer_tag`.
ProvenanceLink link(std::string key_id, std::uint8_t tag, std::string scrub_key_id, std::uint8_t signer_tag) {
  // The signer's name and the signing seed are separate arguments, so a test can name one parent
  // while signing with the key of another.
  ProvenanceLink l;
  l.key_id = std::move(key_id);
  l.pubkey_ed25519_base64 = base64_encode(*crypto::ed25519_public_from_seed(seed_of(tag)));
  l.identity_type = "steward";
  l.identity_ref = "root";
  l.registration_envelope = json::Value(json::Object{{"key_id", l.key_id}, {"purpose", "registration"}});
  // The hash and the signature are both taken over these same canonical bytes. A test that
  // replaces the envelope afterwards leaves both of them stale.
  const Bytes canonical = *verify::jcs_canonical_bytes(l.registration_envelope);
  l.original_content_hash = hex_encode(crypto::sha256(canonical));
  l.scrub_signature_classical = base64_encode(*crypto::ed25519_sign(seed_of(signer_tag), canonical));
  l.scrub_key_id = std::move(scrub_key_id);
  l.scrub_timestamp = "2026-01-02T03:04:05Z";
  // Compares the stored members, as both string parameters have been moved from by now. It has to
  // come after scrub_key_id is set.
  l.is_self_signed = l.scrub_key_id == l.key_id;
  return l;
}

// Folds success and refusal into one string, so a failed expectation prints the whole verdict.
std::string outcome(const ProvenanceChain& chain) {
  const auto r = verify_key_registration(chain);
  if (r) return "ok";
  return write_rooting_verdict(r.error());
}

// Covers an empty chain, a self-signed root alone, and a child followed by its root. Links run
// from the registered key towards the root, so a parent comes after the link it signed.
TEST(KeyRegistration, ChainsThatPass) {
  EXPECT_EQ(outcome(ProvenanceChain{"k", {}, false}), "ok");
  EXPECT_EQ(outcome(ProvenanceChain{"root", {link("root", 1, "root", 1)}, true}), "ok");
  EXPECT_EQ(
      outcome(ProvenanceChain{"child", {link("child", 2, "root", 1), link("root", 1, "root", 1)}, true}),
      "ok");
}

TEST(KeyRegistration, RefusalsNameTheFirstFailingLink) {
  // The signature is made with the root's seed, but the link names "ghost", which no link in the
  // chain has as its key_id. The refusal names both the child and the parent that was looked for.
  ProvenanceLink orphan = link("child", 2, "ghost", 1);
  EXPECT_EQ(
      outcome(ProvenanceChain{"child", {orphan, link("root", 1, "root", 1)}, false}),
      R"({"verdict":"rejected","reason":"broken_provenance_link","key_id":"child","missing_parent_key_id":"ghost"})");

  // The same digest in upper-case hex is refused, which shows that the hash is compared as text
  // and not as decoded bytes.
  ProvenanceLink upper = link("root", 1, "root", 1);
  upper.original_content_hash = [&] {
    std::string h = upper.original_content_hash;
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // A second link for "root" has the same hash because the envelope depends only on key_id. This
  // gives the lower-case text expected after "canonicalizes to".
  const std::string computed = link("root", 1, "root", 1).original_content_hash;
  // Both links in this chain are faulty, and the verdict is about the first one.
  EXPECT_EQ(
      outcome(ProvenanceChain{"root", {upper, orphan}, false}),
      R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"root","signed_by_key_id":"root",)"
      R"("detail":"original_content_hash mismatch: envelope canonicalizes to )" +
          computed + ", row declares " + upper.original_content_hash + R"("})");

  ProvenanceLink bad_b64 = link("root", 1, "root", 1);
  bad_b64.scrub_signature_classical = "***";
  EXPECT_NE(outcome(ProvenanceChain{"root", {bad_b64}, false}).find(R"("detail":"verify_hybrid_base64")"),
            std::string::npos);
  ProvenanceLink short_sig = link("root", 1, "root", 1);
  // This is valid base64 but decodes to 63 bytes, one fewer than an Ed25519 signature has. It gets
  // past the decoding that "***" fails and is refused for its length.
  short_sig.scrub_signature_classical = base64_encode(Bytes(63, 0));
  EXPECT_NE(
      outcome(ProvenanceChain{"root", {short_sig}, false}).find(R"("detail":"verify_hybrid_invalid_length")"),
      std::string::npos);
  // The signature has the right length but comes from seed 3, while the link named as parent
  // carries the public key of seed 1. Only the cryptographic check can tell, so this case reaches
  // further than the two before it.
  ProvenanceLink wrong_signer = link("child", 2, "root", 3);
  EXPECT_NE(outcome(ProvenanceChain{"child", {wrong_signer, link("root", 1, "root", 1)}, false})
                .find(R"("detail":"verify_hybrid_crypto")"),
            std::string::npos);
}

TEST(KeyRegistration, PostQuantumPartsMustPair) {
  // A post-quantum signature without a post-quantum public key is refused as a mismatch, although
  // the classical signature is good.
  ProvenanceLink pq_sig_only = link("root", 1, "root", 1);
  pq_sig_only.scrub_signature_pqc = base64_encode(Bytes(3309, 0));
  EXPECT_NE(outcome(ProvenanceChain{"root", {pq_sig_only}, false})
                .find(R"("detail":"verify_hybrid_pqc_fields_mismatch")"),
            std::string::npos);
  // With both post-quantum parts absent again the same link passes, so the stray signature alone
  // caused the refusal.
  pq_sig_only.scrub_signature_pqc.reset();
  EXPECT_EQ(outcome(ProvenanceChain{"root", {pq_sig_only}, false}), "ok");
}

TEST(KeyRegistration, CanonicalisationFailureDetailIsNested) {
  ProvenanceLink huge = link("root", 1, "root", 1);
  // 1e400 is beyond the range of a double (about 1.8e308), and JCS writes numbers as doubles, so
  // the envelope has no canonical form. The stored hash is stale too, yet the canonicalisation
  // error is the one reported.
  huge.registration_envelope = json::Value(json::Object{{"n", json::Value::number_text("1e400")}});
  const std::string out = outcome(ProvenanceChain{"root", {huge}, false});
  EXPECT_NE(
      out.find(
          R"("detail":"registration_envelope canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): )"),
      std::string::npos)
      << out;
}

TEST(RootingVerdict, JsonForms) {
  // The members written depend on the kind of rejection: this one has max_depth and no key_id, the
  // mismatch below has key_id and both public keys.
  EXPECT_EQ(write_rooting_verdict(RootingRejection::over_depth(8)),
            R"({"verdict":"rejected","reason":"over_depth","max_depth":8})");
  RootingRejection mismatch;
  mismatch.code = RootingRejection::Kind::PubkeyMismatch;
  mismatch.key_id = "k";
  mismatch.claimed_pubkey_ed25519_base64 = "A";
  mismatch.directory_pubkey_ed25519_base64 = "B";
  EXPECT_EQ(
      write_rooting_verdict(mismatch),
      R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"k","claimed_pubkey_ed25519_base64":"A","directory_pubkey_ed25519_base64":"B"})");
  ProvenanceLink l = link("root", 1, "root", 1);
  const std::string confirmed = write_rooting_verdict(ProvenanceChain{"root", {l}, true});
  // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
  // The key itself is left out of the comparison.
  EXPECT_EQ(
      confirmed.rfind(
          R"({"verdict":"confirmed","chain":{"key_id":"root","chain":[{"key_id":"root","pubkey_ed25519_base64":)",
          0),
      0u);
  // An absent post-quantum key is left out of the link's JSON altogether, not written as null.
  EXPECT_EQ(confirmed.find("pubkey_ml_dsa_65_base64"), std::string::npos);
  EXPECT_NE(confirmed.find(R"("is_self_signed":true}],"terminates_at_steward_bootstrap":true}})"),
            std::string::npos);
}

}  // namespace key_registration_cases
}  // namespace
}  // namespace morva::persist::records
