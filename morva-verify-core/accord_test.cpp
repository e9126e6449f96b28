// Accord records: preimages and digests by hand, the participation check in its order, the
// refusal of fields that would let two records share a preimage, and the JSON forms.
#include "morva-verify-core/accord.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/line_preimage.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Builds one valid proposal and a participation signed for it, then spoils fields and compares the
// resulting text. The helpers chain: participation() takes its digest from proposal() and its
// signature from member(), whose roster entry also serves as the pinned one, so the untouched
// records verify as "ok". The rows of participation_cases() pin down which failure is reported
// first; the later tests cover refused fields and the JSON forms.
const std::string kPrior(64, 'a'), kPayload(64, 'b');

// Returned by value, so a test may spoil its copy without touching the others. Both digest fields
// are 64 lower-case hex digits, which lets validate() accept the record as it stands.
AccordProposal proposal() {
  return {"fam-1", AccordAction::roster_change, "n-17", "2026-05-01T00:00:00Z", kPrior, kPayload};
}

// One signer for the whole run: signatures and pinned entries must come from the same keys to
// match.
const HybridSigner& member() {
  static const HybridSigner m("m-1", 81);
  return m;
}

// The record is built with an empty signature first, because the signature covers the preimage of
// the other fields. Changing one of the signed fields afterwards leaves a signature that no longer
// fits.
AccordParticipation participation(Vote vote = Vote::yes) {
  AccordParticipation p{
      "fam-1", proposal().digest(), "m-1", vote, "2026-05-01T00:00:00Z", "2026-04-20T10:00:00Z", {}};
  p.signature = member().threshold_signature(to_bytes(p.preimage()));
  return p;
}

// Folds success and failure into one string, so that a table row can state either as plain text.
std::string accord_outcome(const std::expected<void, AccordError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(AccordProposal, PreimageAndDigestByHand) {
  const std::string expected =
      "morva.accord.proposal.v1\n"
      "family_key_id=fam-1\n"
      "action=roster_change\n"
      "nonce=n-17\n"
      "window_until=2026-05-01T00:00:00Z\n"
      "prior_family_digest=" +
      kPrior +
      "\n"
      "payload_sha256=" +
      kPayload;
  EXPECT_EQ(proposal().preimage(), expected);
  // Hashes the hand-written text rather than preimage(), so the digest is checked independently of
  // the code that builds the lines.
  EXPECT_EQ(proposal().digest(), hex_encode(crypto::sha256(to_bytes(expected))));
  EXPECT_EQ(proposal().digest().size(), 64u);
  EXPECT_TRUE(is_lower_hex_sha256(proposal().digest()));

  // The window is hashed as text and not as a time, so a party that reformats it computes another
  // digest and no longer matches the participations.
  AccordProposal offset = proposal();
  offset.window_until = "2026-05-01T00:00:00+00:00";  // the same instant, another text
  EXPECT_NE(offset.digest(), proposal().digest());
}

TEST(AccordParticipation, PreimageByHand) {
  const AccordParticipation p = participation(Vote::abstain);
  EXPECT_EQ(p.preimage(),
            "morva.accord.participation.v1\n"
            "family_key_id=fam-1\n"
            "proposal_digest=" +
                proposal().digest() +
                "\n"
                "member_id=m-1\n"
                "proof_of_life=true\n"
                "vote=abstain\n"
                "window_until=2026-05-01T00:00:00Z\n"
                "signed_at=2026-04-20T10:00:00Z");
  // The line feeds at both ends make this match whole lines, with the vote directly after the
  // proof of life.
  EXPECT_NE(participation(Vote::no).preimage().find("\nproof_of_life=true\nvote=no\n"), std::string::npos);
}

// One row: a participation and a pinned entry to check against the unchanged proposal(), with the
// text accord_outcome must give.
struct ParticipationCase {
  const char* name;
  AccordParticipation p;
  ThresholdMember pinned;
  std::string expected;
};

const std::vector<ParticipationCase>& participation_cases() {
  static const std::vector<ParticipationCase> rows = [] {
    const ThresholdMember pinned = member().entry(Role::member);
    const HybridSigner stranger("m-1", 82);  // same id, other keys
    // Two faults in one record: the digest message must win, which shows that the digest is
    // compared before the family.
    AccordParticipation other_digest_and_family = participation();
    other_digest_and_family.proposal_digest = std::string(64, 'c');
    other_digest_and_family.family_key_id = "fam-2";
    // The family line is signed too, so this signature no longer fits either; the family message
    // shows that its check comes before the signature's.
    AccordParticipation other_family = participation();
    other_family.family_key_id = "fam-2";
    // The signature text is unusable as well, yet the member id mismatch is what must be reported:
    // ids are compared before signature bytes matter.
    AccordParticipation sig_names_other = participation();
    sig_names_other.signature.member_id = "m-2";
    sig_names_other.signature.ed25519_signature_base64 = "garbage";
    // With the ML-DSA-65 half gone, the intact Ed25519 half does not count as a valid signature: 0
    // of the 1 needed.
    AccordParticipation ed_only = participation();
    ed_only.signature.mldsa65_signature_base64.reset();
    // The stranger signs under the id m-1, so the id comparison passes and only the pinned keys
    // can tell the two apart.
    AccordParticipation forged = participation();
    forged.signature = stranger.threshold_signature(to_bytes(forged.preimage()));
    // The keys stay right and only the pinned id differs, so record and signature agreeing with
    // each other is not enough.
    ThresholdMember pinned_other = pinned;
    pinned_other.member_id = "m-9";
    AccordParticipation changed_vote = participation(Vote::yes);
    changed_vote.vote = Vote::no;  // signature was over vote=yes

    return std::vector<ParticipationCase>{
        {"good", participation(), pinned, "ok"},
        {"digest before family", other_digest_and_family, pinned,
         "participation binds proposal " + std::string(64, 'c') + " but was verified against " +
             proposal().digest() + " (C1/C3)"},
        {"family", other_family, pinned, "family mismatch: proposal fam-1 vs participation fam-2 (M5)"},
        {"signature names another member", sig_names_other, pinned,
         "member_id mismatch: object m-1 / sig m-2 / pinned m-1 (M3)"},
        {"pinned entry of another member", participation(), pinned_other,
         "member_id mismatch: object m-1 / sig m-1 / pinned m-9 (M3)"},
        {"Ed25519 only", ed_only, pinned,
         "participation signature invalid: Insufficient { valid: 0, threshold: 1 }"},
        {"other keys", forged, pinned,
         "participation signature invalid: Insufficient { valid: 0, threshold: 1 }"},
        {"vote changed after signing", changed_vote, pinned,
         "participation signature invalid: Insufficient { valid: 0, threshold: 1 }"},
    };
  }();
  return rows;
}

class AccordParticipationOrder : public ::testing::TestWithParam<ParticipationCase> {};

TEST_P(AccordParticipationOrder, VerifyInOrder) {
  EXPECT_EQ(accord_outcome(GetParam().p.verify(GetParam().pinned, proposal())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, AccordParticipationOrder, ::testing::ValuesIn(participation_cases()),
                         morva::test::row_names(participation_cases(), &ParticipationCase::name));

TEST(AccordRecords, FieldsThatWouldShiftLinesAreRefused) {
  // Both preimages end in the same three lines: prior_family_digest=x, payload_sha256=y,
  // payload_sha256=z. In the first record the line feed sits in the prior digest, in the second in
  // the payload digest, so the text alone cannot tell which fields were meant.
  AccordProposal first = proposal(), second = proposal();
  first.prior_family_digest = "x\npayload_sha256=y";
  first.payload_sha256 = "z";
  second.prior_family_digest = "x";
  second.payload_sha256 = "y\npayload_sha256=z";
  ASSERT_EQ(first.digest(), second.digest());  // one participation would verify for both

  EXPECT_EQ(accord_outcome(first.validate()),
            "malformed accord record: AccordProposal `prior_family_digest`: control character 0x0a not "
            "allowed in a "
            "line-based preimage");
  EXPECT_EQ(
      accord_outcome(second.validate()),
      "malformed accord record: AccordProposal `payload_sha256`: control character 0x0a not allowed in a "
      "line-based preimage");
  // Differs from the accepted kPayload in letter case only. Digest fields are hashed as text, so a
  // second spelling of one value would give a second proposal digest.
  AccordProposal upper = proposal();
  upper.payload_sha256 = std::string(64, 'B');
  EXPECT_EQ(accord_outcome(upper.validate()),
            "malformed accord record: AccordProposal `payload_sha256` is not 64 lower-case hex digits");
  AccordProposal short_prior = proposal();
  short_prior.prior_family_digest = "abc";
  EXPECT_EQ(accord_outcome(short_prior.validate()),
            "malformed accord record: AccordProposal `prior_family_digest` is not 64 lower-case hex digits");
  // A tab cannot start a new line, but it is refused like the line feed.
  AccordProposal tab_nonce = proposal();
  tab_nonce.nonce = "n\t1";
  EXPECT_EQ(
      accord_outcome(tab_nonce.validate()),
      "malformed accord record: AccordProposal `nonce`: control character 0x09 not allowed in a line-based "
      "preimage");
  EXPECT_EQ(accord_outcome(proposal().validate()), "ok");

  // verify() runs both validations first.
  AccordParticipation p = participation();
  // rfind with position 0 matches only at the start, so this tests a prefix. The participation
  // names another digest than first has, yet Malformed is reported and not ProposalMismatch.
  EXPECT_EQ(
      accord_outcome(p.verify(member().entry(), first)).rfind("malformed accord record: AccordProposal", 0),
      0u);
  // Would add a second vote line at the end of the preimage. The old signature does not cover it,
  // but the field is refused before the signature is checked.
  p.signed_at += "\nvote=no";
  EXPECT_EQ(
      accord_outcome(p.verify(member().entry(), proposal())),
      "malformed accord record: AccordParticipation `signed_at`: control character 0x0a not allowed in a "
      "line-based preimage");
}

TEST(AccordRecords, JsonForms) {
  // A value without data is also read from an object whose one name is the value and whose content
  // is null; writing gives the plain string.
  EXPECT_EQ(*json::read_text<Vote>(R"({"yes": null})"), Vote::yes);
  EXPECT_EQ(json::write_compact(Vote::yes), "\"yes\"");
  EXPECT_EQ(json::read_text<Vote>("\"Yes\"").error().message,
            "unknown variant `Yes`, expected one of `yes`, `no`, `abstain`");
  EXPECT_EQ(*json::read_text<AccordAction>("\"roster_change\""), AccordAction::roster_change);

  const AccordProposal q = proposal();
  const std::string text = json::write_compact(q);
  EXPECT_EQ(text, R"({"family_key_id":"fam-1","action":"roster_change","nonce":"n-17","window_until":)"
                  R"("2026-05-01T00:00:00Z","prior_family_digest":")" +
                      kPrior + R"(","payload_sha256":")" + kPayload + R"("})");
  EXPECT_EQ(*json::read_text<AccordProposal>(text), q);
  EXPECT_EQ(*accord_proposal_from_value(json::to_value(q)), q);
  // A record may also come as an array in field order, but then every element must be there: five
  // of six are refused.
  EXPECT_EQ(json::read_text<AccordProposal>(R"(["f","fire","n","w","p"])").error().message,
            "invalid length 5, expected struct AccordProposal with 6 elements");
  EXPECT_EQ(json::read_text<AccordProposal>("7").error().message,
            "invalid type: integer `7`, expected struct AccordProposal");

  const AccordParticipation p = participation();
  EXPECT_EQ(*accord_participation_from_value(json::to_value(p)), p);
  EXPECT_EQ(json::read_text<AccordParticipation>("[]").error().message,
            "invalid length 0, expected struct AccordParticipation with 7 elements");

  // The votes add up to three while the live set names two members, and the record still reads
  // back equal: the reader does not compare the tallies with the set.
  const AccordDecision d{q, {"m-1", "m-2"}, 2, 0, 1, true};
  const std::string decision = json::write_compact(d);
  EXPECT_NE(decision.find(R"("live_set":["m-1","m-2"],"yes":2,"no":0,"abstain":1,"authorized":true})"),
            std::string::npos);
  EXPECT_EQ(*accord_decision_from_value(*json::parse_text(decision)), d);
  // A missing flag is an error and does not fall back to the struct's default of false.
  json::Value no_authorized = json::to_value(d);
  no_authorized.as_object().erase("authorized");
  EXPECT_EQ(accord_decision_from_value(no_authorized).error().message, "missing field `authorized`");
  // The tallies are unsigned, so -1 is refused instead of wrapping to a huge count.
  json::Value negative = json::to_value(d);
  negative.as_object().insert_or_assign("yes", -1);
  EXPECT_FALSE(accord_decision_from_value(negative).has_value());
}

}  // namespace
}  // namespace morva::verify
