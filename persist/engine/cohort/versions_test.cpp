// Supersedes on both backends: a quorum-governed group keeps its roster, protocol and
// entrenchment under the plain supersede and changes them only under its active members'
// cosignatures; an open group may be rewritten; either supersede of a community runs the
// community admission on the new roster; refused supersedes write no version.
#include "persist/engine/cohort/versions.hpp"

#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/engine/cohort/cohort_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::engine::cohort {
namespace {

using federation::FederationDirectory;
using records::CohortKind;
using testing::BackendUnderTest;
using testing::community;
using testing::error_text;
using testing::family;
using testing::key;
using testing::kind_of;
using verify::testing::HybridSigner;

// Drives the supersede calls against SQLite and Postgres alike and checks what each attempt
// returns and leaves behind. A test first runs seed(), which stores the signers' keys and the
// starting groups, because later calls look those rows up. It then sends a table of attempts
// through cohort_supersede_group or its quorum variant and compares the new version number, or the
// error kind, with the expected text. The attempts of a table share one database, so those that
// succeed change the group for those after them. Live rosters and the count of version rows show
// that a refusal wrote nothing.
class VersionsTest : public store::testing::PeerGroupTest {
 protected:
  // The first argument is the id under which seed() stores the signer's public keys. The rosters
  // name members by the same ids, which is what ties a signature to a member.
  const HybridSigner a{"a", 1};
  const HybridSigner b{"b", 2};
  const HybridSigner c{"c", 3};

  // Fatal gtest assertions need a function returning void, which is why this returns nothing. Run
  // it once at the start of a test, inside on_both, so that each backend gets its own rows.
  void seed(const BackendUnderTest& t) {
    // The signers' real public keys are stored, because the signatures made later in the tests are
    // checked against the directory. The Postgres handle is null when SQLite is under test.
    for (const HybridSigner* s : {&a, &b, &c})
      store::testing::insert_hybrid_key(b_, t.is_pg() ? b_.postgres() : nullptr, s->id,
                                        base64_encode(s->ed_public), base64_encode(s->pq_public));
    // This key has no user standing behind it, so a community roster that names it must fail
    // admission. The tests use it as the one member that is never acceptable.
    key(t, "agent", "agent");
    for (const char* id : {"f-quorum", "f-open"}) key(t, id);
    FederationDirectory& dir = t.dir();
    // The two quorum groups need two signatures of three members. The other two have the single
    // member "a", who alone decides for the founders' family.
    ASSERT_EQ(error_text(dir.put_family(family("f-quorum", {"a", "b", "c"}, "quorum:2/3", true))), "ok");
    ASSERT_EQ(error_text(dir.put_family(family("f-open", {"a"}, "founder_only"))), "ok");
    ASSERT_EQ(error_text(dir.put_community(community("c-quorum", {"a", "b", "c"}, "quorum:2/3"))), "ok");
    ASSERT_EQ(error_text(dir.put_community(community("c-open", {"a"}, "majority"))), "ok");
  }

  // Counts rows over all groups, not for one group. The puts in seed() add none and a successful
  // supersede adds one, so a group moved from version 1 to version 2 gives "1". A missing value
  // becomes "?", which fails the comparison instead of passing for a number.
  std::string versions(const BackendUnderTest& t) const {
    return t.text("SELECT COUNT(*) FROM " + t.table("federation_group_versions")).value_or("?");
  }
};

// All attempts here come without any authorization, so what gets through is exactly what the plain
// call allows on the caller's word: a change that leaves roster and protocol alone.
TEST_F(VersionsTest, APlainSupersedeKeepsWhatAQuorumGoverns) {
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    FederationDirectory& dir = t.dir();
    // The members are listed in reverse on purpose. "c, b, a" against the stored "a, b, c" must
    // count as the same roster, so that only the name differs and the call succeeds.
    records::Family renamed = family("f-quorum", {"c", "b", "a"}, "quorum:2/3", true);
    renamed.family_name = "renamed";
    records::Community open_with_agent = community("c-open", {"a", "agent"}, "majority");
    // The cohort is held apart from the content, although the content already is a family or a
    // community, so that a case can make the two disagree.
    struct Case {
      const char* name;
      CohortKind cohort;
      GroupContent content;
      std::string outcome;  // the new version, or the error kind
    };
    // The malformed case also shrinks the roster, which alone would give
    // federation_invalid_argument; getting the protocol error instead shows that the protocol is
    // parsed first. The one success touches only the name of "f-quorum", and the cases after it
    // use other groups, so it doesn't disturb them.
    const Case cases[] = {
        {"another roster", CohortKind::family, family("f-quorum", {"a", "b"}, "quorum:2/3", true),
         "federation_invalid_argument"},
        {"another protocol", CohortKind::family, family("f-quorum", {"a", "b", "c"}, "unanimous", true),
         "federation_invalid_argument"},
        {"a malformed protocol is that error first", CohortKind::family,
         family("f-quorum", {"a"}, "quorum", true), "federation_consensus_protocol_malformed"},
        {"a new name over the same roster in another order", CohortKind::family, renamed, "2"},
        {"a community's roster", CohortKind::community, community("c-quorum", {"a", "b"}, "quorum:2/3"),
         "federation_invalid_argument"},
        {"a founders' family's roster on the caller's word", CohortKind::family,
         family("f-open", {"a", "b"}, "founder_only"), "federation_invalid_argument"},
        {"an open community taking an agent no user stewards", CohortKind::community, open_with_agent,
         "federation_unstewarded_community_member"},
        {"family content under a community cohort", CohortKind::community,
         family("c-open", {"a"}, "majority"), "federation_invalid_argument"},
    };
    for (const Case& k : cases) {
      // The empty last argument means that no signatures are offered.
      auto result = cohort_supersede_group(dir, k.cohort, k.content, std::nullopt);
      // Success and failure are folded into one string, so a case expects either a number such as
      // "2" or an error kind. The full error text is printed only on a mismatch.
      EXPECT_EQ(result ? std::to_string(*result) : std::string(result.error().kind_token()), k.outcome)
          << k.name << ": " << error_text(result);
    }
    // Eight attempts and one success: a single version row shows that the seven refusals left no
    // trace in the history.
    EXPECT_EQ(versions(t), "1");
  });
}

// A group that is not quorum-governed changes its roster only with the signatures its rule names:
// a founders' family with its founder's, never with an outsider's; a refusal leaves it intact.
TEST_F(VersionsTest, APlainSupersedeChangesARosterOnlyWithTheSignaturesItsRuleNames) {
  // The same change is tried repeatedly with one thing wrong each time, and last with everything
  // right, so a refusal can be put down to that one thing.
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    FederationDirectory& dir = t.dir();
    // The envelope describes a complete takeover: "b" and "c" come in and the founder "a" drops
    // out. It is built from the live group, so it must be made before any supersede succeeds.
    auto envelope_text = cohort_build_membership_change_envelope(dir, CohortKind::family, "f-open",
                                                                 {"b", "c"}, false, "founder_only");
    ASSERT_TRUE(envelope_text.has_value()) << envelope_text.error().message();
    const json::Value envelope = *json::parse_text(*envelope_text);
    // Signatures cover the canonical JSON bytes of the parsed envelope, not the builder's text.
    // Spacing or member order in the text therefore has no effect on whether a signature holds.
    const Bytes bytes = *verify::jcs_canonical_bytes(envelope);
    // Packs the one envelope with the signatures of whoever is listed. The envelope never varies
    // here; only the signers do.
    auto authorization = [&](std::vector<const HybridSigner*> who) {
      std::vector<verify::ThresholdSignature> signatures;
      for (const HybridSigner* s : who) signatures.push_back(s->threshold_signature(bytes));
      return json::Value(
          json::Object{{"change_envelope", envelope}, {"quorum_signatures", json::to_value(signatures)}});
    };
    // Matches the envelope in roster, protocol and name, so cases using it unchanged can differ
    // only in their authorization.
    const records::Family takeover = family("f-open", {"b", "c"}, "founder_only");
    // Takes the family by value, so the shared takeover row keeps its name for the other cases.
    const auto renamed = [](records::Family f) {
      f.family_name = "not what was signed";
      return f;
    };
    struct Case {
      const char* name;
      GroupContent content;
      std::optional<json::Value> authorization;
      std::string outcome;
    };
    // The founder's signature is good in two of the refused cases, but the row written is not the
    // one signed: the first has only "b" where the envelope lists "b" and "c", the second has
    // another name. The success must stay last, because after it "a" is no longer on the roster
    // and the earlier expectations would no longer hold.
    const Case cases[] = {
        {"no authorization", takeover, std::nullopt, "federation_invalid_argument"},
        {"signed by the outsiders it brings in", takeover, authorization({&b, &c}),
         "federation_invalid_argument"},
        {"the founder signed another roster", family("f-open", {"b"}, "founder_only"), authorization({&a}),
         "federation_invalid_argument"},
        {"an authorization of another shape", takeover, json::Value(json::Object{{"by", "a"}}),
         "federation_invalid_argument"},
        {"the founder signed another name", renamed(takeover), authorization({&a}),
         "federation_invalid_argument"},
        {"signed by its founder", takeover, authorization({&a}), "2"},
    };
    for (const Case& k : cases) {
      const auto before = cohort_group_at(dir, CohortKind::family, "f-open", 1);
      auto result = cohort_supersede_group(dir, CohortKind::family, k.content, k.authorization);
      EXPECT_EQ(result ? std::to_string(*result) : std::string(result.error().kind_token()), k.outcome)
          << k.name << ": " << error_text(result);
      // An error alone doesn't prove that nothing was written, so after each refusal the live row
      // is read back and must still hold "a" and nobody else.
      if (!result) {
        auto live = dir.lookup_family("f-open");
        ASSERT_TRUE(live.has_value() && live->has_value()) << k.name;
        ASSERT_EQ((**live).members.size(), 1u) << k.name << ": the roster stays";
        EXPECT_EQ((**live).members[0].key_id, "a") << k.name;
      }
    }
    // After the signed change the roster has the two newcomers in place of the founder, while the
    // count of version rows has grown by one for six attempts.
    auto live = dir.lookup_family("f-open");
    ASSERT_EQ((**live).members.size(), 2u);
    EXPECT_EQ(versions(t), "1");
  });
}

// Roles decide who governs a founders' family: promoting a member or demoting a founder is a
// roster change that needs the founders' signatures, and a roster left without a founder, which no
// change could ever be authorised for again, is refused even when they sign it.
TEST_F(VersionsTest, ARoleChangeIsARosterChangeAndAFamilyKeepsSomeoneItsRuleNames) {
  // The members stay "a" and "b" throughout and only their roles move, which shows that comparing
  // key ids is not enough to call a roster unchanged.
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    key(t, "f-roles");
    FederationDirectory& dir = t.dir();
    // Builds the row with "a" at index 0 and "b" at index 1, so the two arguments set the roles in
    // that order.
    const auto with_roles = [](const char* a_role, const char* b_role) {
      records::Family f = family("f-roles", {"a", "b"}, "founder_only");
      f.members[0].role = a_role;
      f.members[1].role = b_role;
      return f;
    };
    // "a" starts as the only founder, so only a signature by "a" can authorise a change.
    ASSERT_EQ(error_text(dir.put_family(with_roles("founder", "member"))), "ok");
    auto envelope_text = cohort_build_membership_change_envelope(dir, CohortKind::family, "f-roles",
                                                                 {"a", "b"}, false, "founder_only");
    ASSERT_TRUE(envelope_text.has_value()) << envelope_text.error().message();
    // The builder's envelope names every member "founder"; the hand-over's names a "member".
    const json::Value envelope = *json::parse_text(*envelope_text);
    // Edits a copy, so the builder's envelope stays available for the cases that need the
    // mismatch. Index 0 is "a", the first id given to the builder, and the result names "a" a
    // member and "b" the founder.
    json::Value hand_over = envelope;
    hand_over.as_object().find("members")->as_array()[0].as_object().insert_or_assign("role", "member");
    // Signs the same envelope it carries, so the signature itself holds in each case. What fails
    // is who signed, or how the envelope differs from the row.
    auto authorization = [&](const HybridSigner& who, const json::Value& signed_envelope) {
      std::vector<verify::ThresholdSignature> signatures{
          who.threshold_signature(*verify::jcs_canonical_bytes(signed_envelope))};
      return json::Value(json::Object{{"change_envelope", signed_envelope},
                                      {"quorum_signatures", json::to_value(signatures)}});
    };
    struct Case {
      const char* name;
      records::Family content;
      std::optional<json::Value> authorization;
      std::string outcome;
    };
    // With "a" as founder, a swap signed by "b" fails because "b" gains the role only through this
    // very change. The two cases that carry the unedited envelope fail although the founder
    // signed, since it names both as founders and the row does not. Only a row and an envelope
    // that agree, signed by "a", pass.
    const Case cases[] = {
        {"roles swapped on the caller's word", with_roles("member", "founder"), std::nullopt,
         "federation_invalid_argument"},
        {"roles swapped, signed by the member promoted", with_roles("member", "founder"),
         authorization(b, hand_over), "federation_invalid_argument"},
        {"every founder demoted, signed by the founder", with_roles("member", "member"),
         authorization(a, envelope), "federation_invalid_argument"},
        {"the founder demoted, signing both as founders", with_roles("member", "founder"),
         authorization(a, envelope), "federation_invalid_argument"},
        {"the founder hands over, signing it", with_roles("member", "founder"), authorization(a, hand_over),
         "2"},
    };
    for (const Case& k : cases) {
      auto result = cohort_supersede_group(dir, CohortKind::family, k.content, k.authorization);
      EXPECT_EQ(result ? std::to_string(*result) : std::string(result.error().kind_token()), k.outcome)
          << k.name << ": " << error_text(result);
      auto live = dir.lookup_family("f-roles");
      ASSERT_TRUE(live.has_value() && live->has_value()) << k.name;
      // The role of the first member tells the two states apart: "founder" as long as all attempts
      // were refused, "member" once the hand-over is stored.
      const bool handed_over = result.has_value();
      EXPECT_EQ((**live).members[0].role, std::optional<std::string>(handed_over ? "member" : "founder"))
          << k.name;
    }
    // By now "b" is the founder. This call demotes both and brings no authorization, yet the
    // message names the missing founder and not the missing signatures, so the caller learns that
    // signing would not help.
    auto demoted =
        cohort_supersede_group(dir, CohortKind::family, with_roles("member", "member"), std::nullopt);
    ASSERT_FALSE(demoted.has_value());
    EXPECT_EQ(
        demoted.error().message(),
        "invalid argument: supersede: family group \"f-roles\" under \"founder_only\" would have no member "
        "with role \"founder\" on its roster, and no later change could be authorised");
  });
}

TEST_F(VersionsTest, TheQuorumChangesAGovernedRosterAndTheNewRosterPassesAdmission) {
  // Follows one quorum change from envelope to stored history, then shows that a full set of
  // signatures does not carry a community past admission.
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    FederationDirectory& dir = t.dir();
    // Unlike the authorization object of the plain supersede, the quorum call takes the envelope
    // and the signatures as separate arguments, so this returns the bare list.
    auto signed_by = [&](const json::Value& envelope, std::vector<const HybridSigner*> who) {
      const Bytes bytes = *verify::jcs_canonical_bytes(envelope);
      std::vector<verify::ThresholdSignature> out;
      for (const HybridSigner* s : who) out.push_back(s->threshold_signature(bytes));
      return out;
    };
    // The change drops "c" from a roster of three.
    auto envelope_text = cohort_build_membership_change_envelope(dir, CohortKind::family, "f-quorum",
                                                                 {"a", "b"}, true, std::nullopt);
    ASSERT_TRUE(envelope_text.has_value()) << envelope_text.error().message();
    const json::Value envelope = *json::parse_text(*envelope_text);
    // The quorum shrinks with the roster: two of three becomes two of two, and the row must carry
    // the protocol for the new size.
    const records::Family next = family("f-quorum", {"a", "b"}, "quorum:2/2", true);
    // The group is still under two of three, so one signature from "a" falls one short.
    EXPECT_EQ(kind_of(cohort_supersede_group_with_quorum(dir, CohortKind::family, next, envelope,
                                                         signed_by(envelope, {&a}))),
              "federation_invalid_argument");
    // "c" is the member being removed, and its signature still counts: signers are taken from the
    // roster in force, not from the new one. With "a" that makes the two needed.
    auto written = cohort_supersede_group_with_quorum(dir, CohortKind::family, next, envelope,
                                                      signed_by(envelope, {&a, &c}));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, 2u);
    auto history = cohort_group_history(dir, CohortKind::family, "f-quorum");
    ASSERT_TRUE(history.has_value());
    // The signatures are kept with the history, so a later reader can see who authorised the
    // change.
    EXPECT_NE(history->find(R"("quorum_signatures":[)"), std::string::npos);
    // Asking for a version that was never written is not an error; it succeeds with an empty
    // value. Here the group stands at version 2, so 3 is absent.
    EXPECT_EQ(*cohort_group_at(dir, CohortKind::family, "f-quorum", 3), std::nullopt);

    // A community's new roster passes the admission before any signature is counted.
    auto community_envelope = cohort_build_membership_change_envelope(
        dir, CohortKind::community, "c-quorum", {"a", "b", "agent"}, false, std::nullopt);
    ASSERT_TRUE(community_envelope.has_value());
    const json::Value change = *json::parse_text(*community_envelope);
    // "a" and "b" would satisfy two of three, so the signatures can't be the cause of this
    // refusal. The unstewarded agent on the new roster is.
    EXPECT_EQ(kind_of(cohort_supersede_group_with_quorum(
                  dir, CohortKind::community, community("c-quorum", {"a", "b", "agent"}, "quorum:2/3"),
                  change, signed_by(change, {&a, &b}))),
              "federation_unstewarded_community_member");
    // Only the family's change was stored; neither the short quorum nor the refused community
    // added a row.
    EXPECT_EQ(versions(t), "1");
  });
}

// The quorum signs who holds which role and the group's name: a roster whose roles differ from
// those its change envelope names, or a row under another name than it names, is refused, whoever
// signed the envelope, and the live row stays; the roles the quorum signed are stored as signed.
TEST_F(VersionsTest, TheQuorumSignsTheRolesOfTheNewRoster) {
  on_both([&](const BackendUnderTest& t) {
    seed(t);
    for (const char* id : {"f-hand", "c-hand"}) key(t, id);
    FederationDirectory& dir = t.dir();
    // One member under a quorum of one makes the signature of "a" sufficient in each case. The
    // quorum is thus met throughout, and a refusal must come from the row and its envelope
    // disagreeing.
    ASSERT_EQ(error_text(dir.put_family(family("f-hand", {"a"}, "quorum:1/1"))), "ok");
    ASSERT_EQ(error_text(dir.put_community(community("c-hand", {"a"}, "quorum:1/1"))), "ok");
    // The envelope the builder writes, each member given the role listed.
    const auto envelope_naming = [&](CohortKind cohort, const char* group,
                                     std::vector<std::pair<std::string, std::string>> roles) {
      // The ids keep the order of the role list, because the roles are written back by index
      // below: entry i of the envelope must be the member of pair i.
      std::vector<std::string> ids;
      for (const auto& [id, role] : roles) ids.push_back(id);
      json::Value envelope = *json::parse_text(
          *cohort_build_membership_change_envelope(dir, cohort, group, ids, false, std::nullopt));
      auto& members = envelope.as_object().find("members")->as_array();
      for (std::size_t i = 0; i < roles.size(); ++i)
        members[i].as_object().insert_or_assign("role", json::Value(roles[i].second));
      return envelope;
    };
    // Signs whichever envelope it is given, so even an envelope that doesn't fit the row has a
    // valid signature.
    const auto signed_by_a = [&](const json::Value& envelope) {
      return std::vector<verify::ThresholdSignature>{
          a.threshold_signature(*verify::jcs_canonical_bytes(envelope))};
    };
    // Families and communities both have members with roles, so one generic visitor serves both.
    // The content must already hold two members, in the order "a", "c".
    const auto with_roles = [](GroupContent content, const char* a_role, const char* c_role) {
      std::visit(
          [&](auto& group) {
            group.members[0].role = a_role;
            group.members[1].role = c_role;
          },
          content);
      return content;
    };
    // Each case carries its own envelope, since the disagreement between envelope and content is
    // what is tested.
    struct Case {
      const char* name;
      CohortKind cohort;
      const char* group;
      GroupContent content;
      json::Value envelope;
      std::string outcome;  // the new version, or the error kind
    };
    // std::get_if gives null for the alternative not held, so exactly one of the two names is
    // changed.
    const auto renamed = [](GroupContent content) {
      if (auto* f = std::get_if<records::Family>(&content)) f->family_name = "not what was signed";
      if (auto* c = std::get_if<records::Community>(&content)) c->community_name = "not what was signed";
      return content;
    };
    // The array is built in full before the loop starts, so all envelopes are made against the
    // first version of their group. That works because each group succeeds once, in its last case;
    // a case placed after that success would carry an envelope made for the older roster.
    const Case cases[] = {
        {"the family under a name its envelope does not name", CohortKind::family, "f-hand",
         renamed(with_roles(family("f-hand", {"a", "c"}, "quorum:2/2"), "member", "founder")),
         envelope_naming(CohortKind::family, "f-hand", {{"a", "member"}, {"c", "founder"}}),
         "federation_invalid_argument"},
        {"the community under a name its envelope does not name", CohortKind::community, "c-hand",
         renamed(with_roles(community("c-hand", {"a", "c"}, "quorum:2/2"), "member", "steward")),
         envelope_naming(CohortKind::community, "c-hand", {{"a", "member"}, {"c", "steward"}}),
         "federation_invalid_argument"},
        {"the founder demoted, the envelope naming both founders", CohortKind::family, "f-hand",
         with_roles(family("f-hand", {"a", "c"}, "quorum:2/2"), "member", "founder"),
         envelope_naming(CohortKind::family, "f-hand", {{"a", "founder"}, {"c", "founder"}}),
         "federation_invalid_argument"},
        {"a steward the envelope names a member", CohortKind::community, "c-hand",
         with_roles(community("c-hand", {"a", "c"}, "quorum:2/2"), "member", "steward"),
         envelope_naming(CohortKind::community, "c-hand", {{"a", "member"}, {"c", "member"}}),
         "federation_invalid_argument"},
        {"the community's roles as signed", CohortKind::community, "c-hand",
         with_roles(community("c-hand", {"a", "c"}, "quorum:2/2"), "member", "steward"),
         envelope_naming(CohortKind::community, "c-hand", {{"a", "member"}, {"c", "steward"}}), "2"},
        {"the founder hands over as signed", CohortKind::family, "f-hand",
         with_roles(family("f-hand", {"a", "c"}, "quorum:2/2"), "member", "founder"),
         envelope_naming(CohortKind::family, "f-hand", {{"a", "member"}, {"c", "founder"}}), "2"},
    };
    // The live roster as "key:role ...".
    const auto live_roster = [&](CohortKind cohort, const char* group) {
      // Writing members, roles and order into one string lets a single comparison catch a change
      // in any of them. A member without a role shows as "-".
      std::string out;
      const auto add = [&](const auto& row) {
        for (const auto& m : row->members) out += m.key_id + ":" + m.role.value_or("-") + " ";
      };
      if (cohort == CohortKind::family) {
        add(*dir.lookup_family(group));
      } else {
        add(*dir.lookup_community(group));
      }
      return out;
    };
    for (const Case& k : cases) {
      // Read just before the attempt, so a refusal is measured against the state it met and not
      // against the seeded one.
      const std::string before = live_roster(k.cohort, k.group);
      auto result =
          cohort_supersede_group_with_quorum(dir, k.cohort, k.content, k.envelope, signed_by_a(k.envelope));
      EXPECT_EQ(result ? std::to_string(*result) : std::string(result.error().kind_token()), k.outcome)
          << k.name << ": " << error_text(result);
      // A success must give the roles from the envelope, for example "a:member c:founder " for the
      // family, with the trailing space that live_roster leaves. A refusal must give back the
      // earlier string unchanged.
      EXPECT_EQ(live_roster(k.cohort, k.group),
                result
                    ? std::string("a:member c:") + (k.cohort == CohortKind::family ? "founder " : "steward ")
                    : before)
          << k.name;
    }
    // One success for the family and one for the community make two rows; the four refusals add
    // none.
    EXPECT_EQ(versions(t), "2");
  });
}

}  // namespace
}  // namespace morva::persist::engine::cohort
