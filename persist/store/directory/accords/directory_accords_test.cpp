// Accord nonces, proposals, participations and decisions on both backends: the nonce rule (issued
// for the family, one proposal per nonce), the authority signature, participation admission and
// its one-vote-per-key rule, decisions checked against the stored participations and kept
// immutable, idempotent repeats, and damaged stored rows.
#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/store/directory/peers/directory_peers_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_accords_cases {

using federation::FederationDirectory;
using testing::BackendUnderTest;
using verify::AccordAction;
using verify::AccordDecision;
using verify::AccordParticipation;
using verify::AccordProposal;
using verify::ThresholdMember;
using verify::Vote;
using verify::testing::HybridSigner;

// The helper proposals all name this family, and it is the only one nonces are issued for; a
// proposal naming "fam-2" therefore has no issued nonce, even when its nonce text is the same.
const std::string FAMILY = "fam-1";
// Sixty-four lower-case hex digits, so it passes the digest format check; the anchor listing also
// looks proposals up by this value.
const std::string PRIOR(64, 'a');
// Far enough ahead that votes stored during a run arrive within the window and count as live when
// a decision is checked.
const std::string FUTURE = "2099-01-01T00:00:00Z";

// With the default action, proposals differ only by nonce and window, since the family and both
// digest fields are fixed. Either difference gives another digest, so proposal("n1") and
// proposal("n1", "2099-06-01T00:00:00Z") are rivals for one nonce.
AccordProposal proposal(std::string nonce, std::string window_until = FUTURE,
                        AccordAction action = AccordAction::fire) {
  return {FAMILY, action, std::move(nonce), std::move(window_until), PRIOR, std::string(64, 'b')};
}

// Signs the proposal's preimage and returns the signature as the JSON value that
// put_accord_proposal takes. Signing another proposal gives a well-formed signature that does not
// verify for this one.
json::Value authority(const HybridSigner& signer, const AccordProposal& p) {
  return json::to_value(signer.threshold_signature(to_bytes(p.preimage())));
}

// The digest and window are copied from the proposal, so a participation always matches the
// proposal it was built from, whether or not that proposal was ever stored.
AccordParticipation participation(const HybridSigner& signer, const AccordProposal& p, Vote vote,
                                  std::string signed_at = "2026-01-01T00:00:00Z") {
  AccordParticipation out{p.family_key_id, p.digest(),           signer.id, vote,
                          p.window_until,  std::move(signed_at), {}};
  // The preimage is taken from the record, so its fields must be filled in before this step.
  // Changing one afterwards would leave a signature over the earlier content.
  out.signature = signer.threshold_signature(to_bytes(out.preimage()));
  return out;
}

// Holds three signers with distinct keys and the roster their entries form. The roster is passed
// along with each vote, so voting needs no registered key; only the authority signature on a
// proposal looks up federation_keys, which is why register_signer is called just in those tests.
class AccordsTest : public testing::PeerGroupTest {
 protected:
  const HybridSigner h1{"h1", 1};
  const HybridSigner h2{"h2", 2};
  const HybridSigner h3{"h3", 3};
  // Must stay declared after the signers: members are initialized in declaration order, and this
  // one reads all three.
  const std::vector<ThresholdMember> roster{h1.entry(), h2.entry(), h3.entry()};

  // A registered key of `signer` under its id, with the given identity type.
  void register_signer(const BackendUnderTest& t, const HybridSigner& signer,
                       const std::string& identity_type) {
    // The key row has to exist before the UPDATE below, which would otherwise match nothing and
    // leave the identity type and evidence unset without an error.
    testing::insert_hybrid_key(b_, t.is_pg() ? b_.postgres() : nullptr, signer.id,
                               base64_encode(signer.ed_public), base64_encode(signer.pq_public));
    // Accord-holder rows must carry evidence; its content is not what these tests read.
    t.exec("UPDATE " + t.table("federation_keys") + " SET identity_type = '" + identity_type +
           "', attestation_evidence = '{}' WHERE key_id = '" + signer.id + "'");
  }

  // An admitted proposal under a fresh issued nonce.
  AccordProposal stored(FederationDirectory& dir, std::string nonce, std::string window_until = FUTURE) {
    // The nonce is copied here and moved only on the next line; the order matters because a
    // moved-from string would issue the wrong nonce. EXPECT is used since ASSERT macros return
    // without a value and cannot stand in a function that returns a proposal.
    EXPECT_TRUE(dir.issue_accord_nonce(FAMILY, nonce).has_value());
    AccordProposal p = proposal(std::move(nonce), std::move(window_until));
    EXPECT_EQ(testing::error_text(dir.put_accord_proposal(p, std::nullopt)), "ok");
    return p;
  }
};

// Issuing is idempotent, while admission ties a nonce to the first proposal stored under it. The
// table is then checked for what is kept: the caller's own text in the record, and one row in
// total.
TEST_F(AccordsTest, NoncesAdmitOneProposalEach) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, "n1").has_value());
    // The query has no WHERE clause and relies on n1 being the only issued nonce. Comparing it
    // with the value after the second issue shows that the repeat keeps the first row's time.
    const auto first_issue = t.text("SELECT issued_at FROM " + t.table("accord_issued_nonce"));
    ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, "n1").has_value());
    EXPECT_EQ(t.text("SELECT issued_at FROM " + t.table("accord_issued_nonce")), first_issue);
    EXPECT_EQ(dir.accord_nonce_issued(FAMILY, "n1"), true);
    EXPECT_EQ(dir.accord_nonce_issued("fam-2", "n1"), false);

    // Two o'clock at +02:00 is the same instant as 2099-01-01T00:00:00Z. The offset makes it
    // visible whether a reader gets back the text as given or a normalized form.
    const AccordProposal p = proposal("n1", "2099-01-01T02:00:00+02:00");
    AccordProposal other_family = proposal("n1");
    other_family.family_key_id = "fam-2";
    AccordProposal second_under_n1 = proposal("n1", "2099-06-01T00:00:00Z");
    // Wrong in two ways on purpose: the nonce was never issued and the window is no time. The
    // error names only the nonce, which shows that this check comes first.
    AccordProposal unissued_and_malformed = proposal("n9", "tomorrow");
    struct Case {
      const char* name;
      // A reference, so the proposals must be named locals that outlive the table.
      const AccordProposal& proposal;
      std::string result;
    };
    // The rows share one store and depend on their order. The repeat and the conflict have meaning
    // only once p has been admitted, and the two refusals before it must leave n1 free for it.
    const Case cases[] = {
        {"unissued nonce, refused before its window is read", unissued_and_malformed,
         "invalid argument: accord proposal nonce n9 not issued for family fam-1 (M4 fail-closed)"},
        {"nonce of another family", other_family,
         "invalid argument: accord proposal nonce n1 not issued for family fam-2 (M4 fail-closed)"},
        {"first proposal under n1", p, "ok"},
        {"the same proposal again", p, "ok"},
        {"another proposal under the used nonce", second_under_n1,
         "conflicts with existing row: accord proposal nonce n1 of family fam-1 already admitted proposal " +
             p.digest() + " (one proposal per nonce)"},
    };
    // The whole error text is compared here, not just its start, because these messages end in
    // text the test knows.
    for (const Case& c : cases)
      EXPECT_EQ(testing::error_text(dir.put_accord_proposal(c.proposal, std::nullopt)), c.result) << c.name;

    // Two of the five puts answered "ok", yet one row exists, so the repeat did not insert.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_proposal")), "1");
    auto got = dir.get_accord_proposal(p.digest());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->proposal, p);  // the caller's text, offset included
    EXPECT_FALSE((*got)->authority_signature.has_value());
    if (!t.is_pg()) {
      // The column holds the instant in UTC with an explicit +00:00, although the stored record
      // keeps the +02:00 text.
      EXPECT_EQ(t.text("SELECT window_until FROM accord_proposal"), "2099-01-01T00:00:00+00:00");
    }
    // A digest that is not stored gives a successful result with nothing in it, not an error;
    // callers have to check both levels.
    EXPECT_FALSE(dir.get_accord_proposal(std::string(64, '0')).value().has_value());

    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_proposal")), "1");
  });
}

// A malformed proposal under an issued nonce is refused and nothing is stored.
struct ProposalRefusalCase {
  const char* name;
  // A function and not a value, so that a row can start from a valid proposal, spoil one field and
  // keep the steps inside the table.
  std::function<AccordProposal()> proposal;
  // The beginning of the expected error; a row ending in ": " is followed by detail from the
  // parser that is not pinned here.
  std::string result;
};

// Each row breaks one field of an otherwise valid proposal under n2, so the message can come only
// from that field.
const ProposalRefusalCase kProposalRefusalCases[] = {
    {"window not RFC 3339", [] { return proposal("n2", "soon"); },
     "invalid argument: accord proposal.window_until not RFC-3339 (soon): "},
    {"digest field that is not SHA-256 hex",
     [] {
       AccordProposal short_digest = proposal("n2");
       // Both characters are hex digits, but there are 2 of them where 64 are required, so it is
       // the length that fails.
       short_digest.payload_sha256 = "bb";
       return short_digest;
     },
     "invalid argument: accord proposal refused: malformed accord record: AccordProposal "
     "`payload_sha256` is not 64 "
     "lower-case hex digits"},
};

class AccordsProposalRefusal : public AccordsTest,
                               public ::testing::WithParamInterface<ProposalRefusalCase> {};

TEST_P(AccordsProposalRefusal, NothingStored) {
  const ProposalRefusalCase& c = GetParam();
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    // Without an issued n2 each row would stop at the nonce check and never reach the field it is
    // meant to exercise.
    ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, "n2").has_value());
    const std::string got_text = testing::error_text(dir.put_accord_proposal(c.proposal(), std::nullopt));
    EXPECT_TRUE(got_text.starts_with(c.result)) << got_text;
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_proposal")), "0");
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AccordsProposalRefusal, ::testing::ValuesIn(kProposalRefusalCases),
                         morva::test::row_names(kProposalRefusalCases, &ProposalRefusalCase::name));

// Each signature on a fresh store: holders h1 (accord holder) and h2 (user), nonces n1 and n2.
struct AuthorityCase {
  const char* name;
  const char* signer;        // h1, h2 or h3; none: not a signature object
  const char* signed_nonce;  // the proposal the signature is over
  // Either "ok" or the start of the refusal; the test also derives the expected row count from it.
  std::string result;
};

// Shared start of the refusals below. It is defined ahead of them because the table is built while
// the suite is being instantiated, and initialization within a file follows the order of
// definition.
const std::string REFUSED_AUTHORITY =
    "invalid argument: accord proposal authority signature refused (fail-closed): ";

// The four refusals are a value of the wrong shape, an unknown key, a known key of the wrong
// identity type, and a real holder's signature over other content. The last row changes only
// signed_nonce, from n2 to n1, and passes. The table is a function-local static, so the two calls
// at instantiation get the same vector.
const std::vector<AuthorityCase>& authority_cases() {
  static const std::vector<AuthorityCase> cases = {
      {"not a signature object", nullptr, "n1", REFUSED_AUTHORITY + "not a threshold signature: "},
      {"unregistered signer", "h3", "n1", REFUSED_AUTHORITY + "signer \"h3\" is not a registered key"},
      {"registered key that is no accord holder", "h2", "n1",
       REFUSED_AUTHORITY + "signer \"h2\" has identity_type \"user\", not accord_holder"},
      {"accord holder's signature over another proposal", "h1", "n2",
       REFUSED_AUTHORITY + "signature of \"h1\" does not verify over the proposal: Insufficient { valid: 0, "
                           "threshold: 1 }"},
      {"accord holder's signature over this proposal", "h1", "n1", "ok"},
  };
  return cases;
}

class AccordsAuthority : public AccordsTest, public ::testing::WithParamInterface<AuthorityCase> {
 protected:
  // An id other than h1 or h2 yields h3. The test never registers h3, and the unregistered-signer
  // row depends on that; a row with a further signer needs its own branch here.
  const HybridSigner& signer(std::string_view id) const { return id == "h1" ? h1 : id == "h2" ? h2 : h3; }
};

TEST_P(AccordsAuthority, SignatureVerifiesBeforeStoring) {
  const AuthorityCase& c = GetParam();
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    register_signer(t, h1, "accord_holder");
    register_signer(t, h2, "user");
    ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, "n1").has_value());
    ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, "n2").has_value());
    // The submitted proposal is under n1 in every row; signed_nonce affects only what the
    // signature covers.
    const AccordProposal p = proposal("n1");
    const json::Value signature =
        c.signer == nullptr ? json::Value("sig") : authority(signer(c.signer), proposal(c.signed_nonce));
    const std::string got = testing::error_text(dir.put_accord_proposal(p, signature));
    EXPECT_TRUE(got.starts_with(c.result)) << got;
    // A refused signature must leave no row behind, not even the proposal without its signature.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_proposal")), c.result == "ok" ? "1" : "0");
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AccordsAuthority, ::testing::ValuesIn(authority_cases()),
                         morva::test::row_names(authority_cases(), &AuthorityCase::name));

// The signed proposal keeps its signature; a repeat without one keeps the first row, signature
// and creation time included.
TEST_F(AccordsTest, AuthoritySignatureIsKeptAcrossRepeats) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    register_signer(t, h1, "accord_holder");
    const AccordProposal p = proposal("n1");
    ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, "n1").has_value());
    ASSERT_EQ(testing::error_text(dir.put_accord_proposal(p, authority(h1, p))), "ok");
    auto got = dir.get_accord_proposal(p.digest());
    ASSERT_TRUE(got.has_value() && got->has_value());
    // The expected value is signed afresh, so this comparison also relies on the signer giving the
    // same signature for the same preimage.
    EXPECT_EQ((*got)->authority_signature, authority(h1, p));

    const auto created = t.text("SELECT created_at FROM " + t.table("accord_proposal"));
    // The repeat carries no signature and still answers "ok". Overwriting the row would drop the
    // signature and move created_at, and the checks below look for both.
    ASSERT_EQ(testing::error_text(dir.put_accord_proposal(p, std::nullopt)), "ok");
    auto again = dir.get_accord_proposal(p.digest());
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->authority_signature, authority(h1, p));
    EXPECT_EQ(t.text("SELECT created_at FROM " + t.table("accord_proposal")), created);
  });
}

TEST_F(AccordsTest, AnchorListingOrdersByCreationThenDigest) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    const AccordProposal a = stored(dir, "n1");
    const AccordProposal c = stored(dir, "n2");
    // Gives both rows the same creation time, so only the digest can decide their order.
    t.exec("UPDATE " + t.table("accord_proposal") + " SET created_at = '2026-01-01T00:00:00+00:00'");
    std::vector<std::string> expected{a.digest(), c.digest()};
    // Which of the two digests is smaller cannot be told from n1 and n2, so the expected order is
    // worked out by sorting.
    std::sort(expected.begin(), expected.end());
    auto listed = dir.list_accord_proposals_by_anchor("fire", PRIOR);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::string> digests;
    for (const auto& s : *listed) digests.push_back(s.proposal.digest());
    EXPECT_EQ(digests, expected);
    // An action name that no stored proposal carries gives an empty list and not an error,
    // whatever the name is.
    EXPECT_TRUE(dir.list_accord_proposals_by_anchor("explode", PRIOR).value().empty());
    EXPECT_TRUE(dir.list_accord_proposals_by_anchor("resume", PRIOR).value().empty());
  });
}

// Admission is followed from the refusals (unknown proposal, missing seat, wrong key, bad time) to
// the first accepted vote, then to what a second vote by the same key may and may not do.
TEST_F(AccordsTest, ParticipationsAdmitOneVotePerPinnedKey) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    const AccordProposal p = stored(dir, "n1");
    const AccordProposal unknown = proposal("never");
    // h1's seat claimed with h2's keys: the pinned entry decides, and it does not verify.
    ThresholdMember stolen_seat = h2.entry();
    stolen_seat.member_id = "h1";
    // The genuine h1 entry comes second. A lookup that tried every entry for the seat would find
    // it and accept the vote, so the refusal shows that only the first match is used.
    const std::vector<ThresholdMember> stolen{stolen_seat, h1.entry()};
    const std::vector<ThresholdMember> empty;
    struct Case {
      const char* name;
      AccordParticipation participation;
      // A reference again, which is why the empty roster is a named local and not a temporary.
      const std::vector<ThresholdMember>& roster;
      std::string result;
    };
    // Order matters: h1's refused attempts come before its first stored vote, and the repeat and
    // conflict rows after it. The row with another signed_at keeps the vote at yes and still
    // conflicts, so the stored participation is compared as a whole and not by its vote alone.
    const Case cases[] = {
        {"unknown proposal", participation(h1, unknown, Vote::yes), empty,
         "invalid argument: accord participation references unknown proposal " + unknown.digest()},
        {"empty roster", participation(h1, p, Vote::yes), empty,
         "invalid argument: accord participation: member h1 is not in the standing roster (C3)"},
        {"first roster entry of a repeated seat is pinned", participation(h1, p, Vote::yes), stolen,
         "invalid argument: accord participation verify failed (fail-closed): participation signature "
         "invalid: "
         "Insufficient { valid: 0, threshold: 1 }"},
        {"signed_at that is no time", participation(h1, p, Vote::yes, "noon"), roster,
         "invalid argument: accord participation.signed_at not RFC-3339 (noon): "},
        {"h1 votes yes", participation(h1, p, Vote::yes), roster, "ok"},
        {"the same participation again", participation(h1, p, Vote::yes), roster, "ok"},
        {"h1 votes again, no", participation(h1, p, Vote::no), roster,
         "conflicts with existing row: accord participation: holder (pinned pubkey) already voted "
         "differently on "
         "proposal " +
             p.digest() + " (M6 — one vote per holder)"},
        {"h1 again, another signed_at", participation(h1, p, Vote::yes, "2026-01-02T00:00:00Z"), roster,
         "conflicts with existing row: accord participation: holder (pinned pubkey) already voted "
         "differently"},
        {"h2 votes no", participation(h2, p, Vote::no), roster, "ok"},
    };
    for (const Case& c : cases) {
      const std::string got = testing::error_text(dir.put_accord_participation(c.participation, c.roster));
      EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    }

    auto listed = dir.list_accord_participations(p.digest());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // Nine puts leave two rows, one for each key that voted.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].participation, participation(h1, p, Vote::yes));
    // The row records the public key from the roster entry, not just the member id, and the
    // one-vote rule holds for that key.
    EXPECT_EQ((*listed)[0].pinned_pubkey, h1.entry().ed25519_public_key_base64);
    EXPECT_EQ((*listed)[1].participation.member_id, "h2");
    EXPECT_TRUE(dir.list_accord_participations(unknown.digest()).value().empty());

    // Equal arrival times list by pinned key.
    t.exec("UPDATE " + t.table("accord_participation") +
           " SET server_arrival_at = '2026-01-01T00:00:00+00:00'");
    // Both votes now share one arrival time, so their order has to come from the key text and no
    // longer from who voted first.
    auto tied = dir.list_accord_participations(p.digest()).value();
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_LT(tied[0].pinned_pubkey, tied[1].pinned_pubkey);
  });
}

// A decision is checked against the votes that arrived by the proposal's window, then recorded
// once. The two proposals get the same votes, so they differ only in whether those votes count.
TEST_F(AccordsTest, DecisionsAgreeWithStoredParticipationsAndStayFixed) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    const AccordProposal open = stored(dir, "n1");
    // A vote after the window is still stored, as the loop below asserts. Lateness matters only
    // when a decision is checked, where this proposal has an empty live set.
    const AccordProposal closed = stored(dir, "n2", "2020-01-01T00:00:00Z");  // every arrival is late
    const std::pair<const HybridSigner*, Vote> votes[] = {
        {&h1, Vote::yes}, {&h2, Vote::no}, {&h3, Vote::yes}};
    for (const auto& [signer, vote] : votes) {
      ASSERT_EQ(testing::error_text(dir.put_accord_participation(participation(*signer, open, vote), roster)),
                "ok");
      ASSERT_EQ(
          testing::error_text(dir.put_accord_participation(participation(*signer, closed, vote), roster)),
          "ok");
    }
    // h1 and h3 voted yes and h2 no, giving 2, 1 and 0, and 2 > 1 allows authorized. The live set
    // is out of order on purpose: it is accepted against the participations as a set, yet its
    // order is part of the content once the decision is recorded.
    const AccordDecision agreed{open, {"h3", "h1", "h2"}, 2, 1, 0, true};
    const json::Value stewards(json::Object{{"s", json::Value(1)}});
    // Copies the agreed decision and changes the copy, so that a row shows only its differences.
    auto varied = [&](auto change) {
      AccordDecision d = agreed;
      change(d);
      return d;
    };
    const AccordProposal not_stored = proposal("never");
    const std::string mismatch = "invalid argument: accord decision for proposal " + open.digest();
    struct Case {
      const char* name;
      AccordDecision decision;
      std::optional<json::Value> stewards;
      std::string result;
    };
    // The refusals for the open proposal come first, while no decision is recorded for it; rows
    // after the agreed one are compared with the stored row. The unstored proposal has no votes,
    // so an empty live set with zero counts agrees and the failure comes from the insert. "another
    // verdict" differs in both content and steward signatures, and the message names the content,
    // so that is compared first.
    const Case cases[] = {
        {"live set without h2", varied([](AccordDecision& d) {
           d.live_set = {"h1", "h3"};
           // h1 and h3 both voted yes, so 2 to 0 fits the shortened set. The counts agree with it
           // and only the missing h2 is wrong.
           d.no = 0;
         }),
         std::nullopt,
         mismatch + " names live set [\"h1\", \"h3\"] but the participations that arrived by its window are "
                    "[\"h1\", "
                    "\"h2\", \"h3\"]"},
        {"counts that are not the votes", varied([](AccordDecision& d) {
           // Three yes and no against still adds up to three members and still has a yes majority,
           // so only a comparison with the stored votes can refuse it.
           d.yes = 3;
           d.no = 0;
         }),
         std::nullopt,
         mismatch + " counts yes=3 no=0 abstain=0 but its live participations give yes=2 no=1 abstain=0"},
        {"late participations counted", AccordDecision{closed, {"h1", "h2", "h3"}, 2, 1, 0, true},
         std::nullopt,
         "invalid argument: accord decision for proposal " + closed.digest() + " names live set"},
        {"authorized without a yes majority", AccordDecision{closed, {}, 0, 0, 0, true}, std::nullopt,
         "invalid argument: accord decision for proposal " + closed.digest() +
             " is authorized with 0 yes against 0 no"},
        {"nothing arrived in time: not authorized", AccordDecision{closed, {}, 0, 0, 0, false}, std::nullopt,
         "ok"},
        {"window that is no time", varied([](AccordDecision& d) { d.proposal.window_until = "later"; }),
         std::nullopt, "invalid argument: accord decision.proposal.window_until not RFC-3339 (later): "},
        {"proposal not stored", AccordDecision{not_stored, {}, 0, 0, 0, false}, std::nullopt,
         "backend: insert accord_decision: "},
        {"the agreed decision", agreed, stewards, "ok"},
        {"the same decision and signatures again", agreed, stewards, "ok"},
        {"the same decision without steward signatures", agreed, std::nullopt,
         "conflicts with existing row: accord decision for proposal " + open.digest() +
             " already recorded under other steward signatures (M2 — immutable)"},
        {"the same decision under other steward signatures", agreed,
         json::Value(json::Object{{"s", json::Value(2)}}),
         "conflicts with existing row: accord decision for proposal " + open.digest() +
             " already recorded under other steward signatures (M2 — immutable)"},
        {"another verdict", varied([](AccordDecision& d) { d.authorized = false; }), std::nullopt,
         "conflicts with existing row: accord decision for proposal " + open.digest() +
             " already recorded with different content (M2 — immutable)"},
        {"another live set order", varied([](AccordDecision& d) { d.live_set = {"h1", "h2", "h3"}; }),
         std::nullopt, "conflicts with existing row: accord decision for proposal"},
    };
    for (const Case& c : cases) {
      const std::string got = testing::error_text(dir.put_accord_decision(c.decision, c.stewards));
      EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    }

    auto got = dir.get_accord_decision(open.digest());
    ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "none" : got.error().message());
    // The conflicting puts after the agreed decision left it as it was, with its live set in the
    // order first given.
    EXPECT_EQ((*got)->decision, agreed);
    EXPECT_EQ((*got)->steward_signatures, stewards);
    auto without = dir.get_accord_decision(closed.digest());
    ASSERT_TRUE(without.has_value() && without->has_value());
    // A decision recorded without steward signatures reads back as having none, which stays
    // distinct from an empty JSON value.
    EXPECT_FALSE((*without)->steward_signatures.has_value());
    EXPECT_FALSE(dir.get_accord_decision(not_stored.digest()).value().has_value());
    // One row for the open proposal and one for the closed; the repeats and refusals added
    // nothing.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_decision")), "2");
  });
}

// Two puts at once, each on its own connection: the outcomes of both, sorted.
std::vector<std::string> racing(const std::function<federation::Result<void>()>& first,
                                const std::function<federation::Result<void>()>& second) {
  std::string a, b;
  // The second put runs on the new thread and the first on the calling one. Each thread writes its
  // own string, and b is read only after the join, so no lock is needed.
  std::thread other([&] { b = testing::error_text(second()); });
  a = testing::error_text(first());
  other.join();
  // Keeps the error kind and drops the detail: "conflicts with existing row: accord ..." is cut at
  // the first colon. "ok" has no colon, so find returns npos and the whole text stays.
  std::vector<std::string> out{a.substr(0, a.find(':')), b.substr(0, b.find(':'))};
  // Either put may win, so the outcomes are sorted to make the expected pair the same in both
  // cases.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AccordsTest, RacingPutsEndInOneRowAndTheRightAnswers) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    // Each round uses its own nonce, so earlier rows cannot affect its races, and the repetition
    // gives the threads more chances to overlap.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      const std::string nonce = "n" + std::to_string(round);
      ASSERT_TRUE(dir.issue_accord_nonce(FAMILY, nonce).has_value());
      const AccordProposal p = proposal(nonce);
      const AccordProposal rival = proposal(nonce, "2099-06-01T00:00:00Z");
      // Both proposals are valid and claim one nonce, so one must be stored and the other refused,
      // whichever arrives first.
      EXPECT_EQ(racing([&] { return dir.put_accord_proposal(p, std::nullopt); },
                       [&] { return dir.put_accord_proposal(rival, std::nullopt); }),
                (std::vector<std::string>{"conflicts with existing row", "ok"}));
      const bool p_won = dir.get_accord_proposal(p.digest()).value().has_value();
      // Exactly one digest can be found, so the put that reported a conflict left no row.
      EXPECT_NE(p_won, dir.get_accord_proposal(rival.digest()).value().has_value());
      const AccordProposal& winner = p_won ? p : rival;

      // Voting needs a stored proposal, so the vote is built for whichever rival won. Both racers
      // send the same record, and the loser must recognize an equal row and answer "ok", not
      // report a conflict.
      const AccordParticipation vote = participation(h1, winner, Vote::yes);
      EXPECT_EQ(racing([&] { return dir.put_accord_participation(vote, roster); },
                       [&] { return dir.put_accord_participation(vote, roster); }),
                (std::vector<std::string>{"ok", "ok"}));
      // Relies on the vote just stored: h1 is the whole live set with one yes, and 1 > 0 allows
      // authorized.
      const AccordDecision decision{winner, {"h1"}, 1, 0, 0, true};
      EXPECT_EQ(racing([&] { return dir.put_accord_decision(decision, std::nullopt); },
                       [&] { return dir.put_accord_decision(decision, std::nullopt); }),
                (std::vector<std::string>{"ok", "ok"}));
      // Both puts answered "ok", so the count is what shows that the vote was stored once.
      EXPECT_EQ(dir.list_accord_participations(winner.digest()).value().size(), 1u);
    }
    // Eight puts over four rounds leave one winner per nonce.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_proposal")), "4");
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("accord_decision")), "4");
  });
}

// Damages stored rows through SQL and checks that each read gives an error naming the table and
// column, in place of a half-read record.
TEST_F(AccordsTest, DamagedStoredRowsNameTableAndColumn) {
  on_both([&](const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    const AccordProposal p = stored(dir, "n1");
    ASSERT_EQ(testing::error_text(dir.put_accord_participation(participation(h1, p, Vote::yes), roster)),
              "ok");
    ASSERT_EQ(
        testing::error_text(dir.put_accord_decision(AccordDecision{p, {"h1"}, 1, 0, 0, true}, std::nullopt)),
        "ok");
    // These readers call error() directly, so they may run only after the matching damage has been
    // applied.
    auto get_proposal = [&] { return dir.get_accord_proposal(p.digest()).error().message(); };
    auto list_participations = [&] { return dir.list_accord_participations(p.digest()).error().message(); };
    auto get_decision = [&] { return dir.get_accord_decision(p.digest()).error().message(); };
    struct Case {
      // For damage to a time column: SQLite keeps these times as text, so the UPDATE can store
      // something that is not a time.
      bool sqlite_only;
      std::string sql;
      std::function<std::string()> read;
      std::string message;
    };
    // Damage builds up from row to row. The created_at row therefore writes a good proposal_json
    // back first; otherwise the read would stop at column 0 and never reach column 3. The JSON
    // damage is valid JSON of the wrong shape, a number for the nonce or an array for the record,
    // so it fails at reading the record and not at JSON syntax. "2026-13-01" looks like a date but
    // has month 13.
    const std::vector<Case> cases = {
        {false, "UPDATE " + t.table("accord_proposal") + " SET proposal_json = '{\"nonce\": 1}'",
         get_proposal,
         t.is_pg()
             ? "backend: proposal deserialize: accord_proposal.proposal_json does not read as its record: "
             : "backend: get_accord_proposal: Conversion error from type Text at index: 0, "
               "accord_proposal.proposal_json "
               "does not read as its record: "},
        {true,
         "UPDATE accord_proposal SET proposal_json = '" + json::write_compact(json::to_value(p)) +
             "', created_at = 'yesterday'",
         get_proposal,
         "backend: get_accord_proposal: Conversion error from type Text at index: 3, "
         "accord_proposal.created_at "
         "\"yesterday\" does not read as RFC 3339"},
        {true, "UPDATE accord_participation SET server_arrival_at = '2026-13-01T00:00:00+00:00'",
         list_participations,
         "backend: list_accord_participations: Conversion error from type Text at index: 2, "
         "accord_participation.server_arrival_at "
         "\"2026-13-01T00:00:00+00:00\" "
         "does not read as RFC 3339"},
        {false, "UPDATE " + t.table("accord_decision") + " SET decision_json = '[]'", get_decision,
         t.is_pg()
             ? "backend: decision deserialize: accord_decision.decision_json does not read as its record: "
             : "backend: get_accord_decision: Conversion error from type Text at index: 0, "
               "accord_decision.decision_json "
               "does not read as its record: "},
    };
    for (const Case& c : cases) {
      // Skips before the UPDATE runs, so the statement itself is not sent to PostgreSQL either.
      if (c.sqlite_only && t.is_pg()) continue;
      t.exec(c.sql);
      const std::string got = c.read();
      // Only the start is compared, since the reader's own detail may follow the column name.
      EXPECT_TRUE(got.starts_with(c.message)) << c.sql << ": " << got;
    }
  });
}

}  // namespace directory_accords_cases
}  // namespace
}  // namespace morva::persist::store
