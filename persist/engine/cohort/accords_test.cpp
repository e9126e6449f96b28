// Accord participations on both backends are admitted against the family's stored roster: a
// member the caller invents, a member it pins to another key, a revoked member, a member whose
// key was revoked and a participation for a family the store does not hold are refused, whatever
// roster the caller hands in; an active member with its registered key is stored.
#include "persist/engine/cohort/accords.hpp"

#include "base/byte_strings.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/engine/cohort/cohort_test_support.hpp"
#include "persist/records/keys/membership_revocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::engine::cohort {
namespace {

using federation::FederationDirectory;
using testing::at;
using testing::BackendUnderTest;
using testing::error_text;
using testing::family;
using testing::key;
using testing::key_revocation;
using verify::AccordAction;
using verify::AccordParticipation;
using verify::AccordProposal;
using verify::ThresholdMember;
using verify::Vote;
using verify::testing::HybridSigner;

const std::string FUTURE = "2099-01-01T00:00:00Z";

AccordParticipation participation(const HybridSigner& signer, const AccordProposal& p) {
  AccordParticipation out{p.family_key_id,        p.digest(), signer.id, Vote::yes, p.window_until,
                          "2026-01-01T00:00:00Z", {}};
  out.signature = signer.threshold_signature(to_bytes(out.preimage()));
  return out;
}

class AccordParticipationTest : public store::testing::PeerGroupTest {
 protected:
  const HybridSigner m1{"m1", 1};
  const HybridSigner m2{"m2", 2};
  const HybridSigner m3{"m3", 3};
  const HybridSigner outsider{"outsider", 4};
  const HybridSigner impostor{"m1", 9};  // claims m1's seat with keys of its own

  void register_signer(const BackendUnderTest& t, const HybridSigner& signer) {
    store::testing::insert_hybrid_key(b_, t.is_pg() ? b_.postgres() : nullptr, signer.id,
                                      base64_encode(signer.ed_public), base64_encode(signer.pq_public));
  }

  // Family "fam" of m1, m2, m3 (m2 revoked, m3's key revoked) and one stored proposal.
  AccordProposal seed(const BackendUnderTest& t) {
    FederationDirectory& dir = t.dir();
    for (const HybridSigner* s : {&m1, &m2, &m3, &outsider}) register_signer(t, *s);
    key(t, "fam");
    EXPECT_EQ(error_text(dir.put_family(family("fam", {"m1", "m2", "m3"}, "founder_only"))), "ok");
    const records::FamilyMembershipRevocation removal{
        "fam", "m2", at(1'700'000'000), at(1'700'000'000), std::string("left"), {}, ""};
    EXPECT_EQ(error_text(dir.put_family_membership_revocation(removal)), "ok");
    key_revocation(t, "00000000-0000-4000-8000-000000000003", "m3");
    EXPECT_TRUE(dir.issue_accord_nonce("fam", "n1").has_value());
    AccordProposal p{"fam", AccordAction::fire, "n1", FUTURE, std::string(64, 'a'), std::string(64, 'b')};
    EXPECT_EQ(error_text(dir.put_accord_proposal(p, std::nullopt)), "ok");
    return p;
  }
};

TEST_F(AccordParticipationTest, TheStoredRosterDecidesWhoMayParticipate) {
  on_both([&](const BackendUnderTest& t) {
    const AccordProposal p = seed(t);
    FederationDirectory& dir = t.dir();
    AccordProposal elsewhere = p;
    elsewhere.family_key_id = "no-such-family";
    struct Case {
      const char* name;
      AccordParticipation participation;
      std::vector<ThresholdMember> handed_in;
      std::string result;  // "ok" or the start of the error's text
    };
    const Case cases[] = {
        {"an outsider that hands in a roster naming itself",
         participation(outsider, p),
         {outsider.entry()},
         "invalid argument: accord participation: member outsider is not in the standing roster"},
        {"an impostor pinning m1's seat to its own keys",
         participation(impostor, p),
         {impostor.entry()},
         "invalid argument: accord participation: the standing roster handed in pins member \"m1\" to other "
         "keys"},
        {"a revoked member",
         participation(m2, p),
         {m2.entry()},
         "invalid argument: accord participation: member m2 is not in the standing roster"},
        {"a member whose key is revoked",
         participation(m3, p),
         {m3.entry()},
         "invalid argument: accord participation: member m3 is not in the standing roster"},
        {"a family the store does not hold",
         participation(m1, elsewhere),
         {m1.entry()},
         "invalid argument: accord participation: family \"no-such-family\" is not stored"},
        {"an active member, no roster handed in", participation(m1, p), {}, "ok"},
        {"the same again with its true entry", participation(m1, p), {m1.entry()}, "ok"},
    };
    for (const Case& c : cases) {
      const std::string got = error_text(put_accord_participation(dir, c.participation, c.handed_in));
      EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    }
    auto stored = list_accord_participations(dir, p.digest());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().participation.member_id, "m1");
    EXPECT_EQ(stored->front().pinned_pubkey, base64_encode(m1.ed_public));
  });
}

}  // namespace
}  // namespace morva::persist::engine::cohort
