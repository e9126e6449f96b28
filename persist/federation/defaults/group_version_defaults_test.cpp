// The typed supersedes, history reads and the membership-change quorum, against an in-memory
// directory with real hybrid keys: who counts toward the quorum, over which denominator, and what
// an envelope must supersede.
#include "base/test_rows.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/keys/revocation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace group_version_defaults_cases {

using records::CohortKind;
using records::Community;
using records::Family;
using records::GroupVersion;
using verify::ThresholdSignature;
using verify::testing::HybridSigner;
namespace fed = records::federation;

// Read once when the test binary starts, while verify_membership_quorum takes its own
// Timestamp::now() later. Cases that need a future instant add 86400 seconds to it, so the instant
// is still ahead when the quorum is checked.
const Timestamp NOW = Timestamp::now();

// The fake with what the quorum reads (active rosters, key revocations) and the two backend
// operations the defaults end in, recorded instead of stored.
class QuorumDirectory : public testing::FakeDirectory {
 public:
  // Held by key id alone, so an id listed here drops out of the active roster of whichever group
  // names it, while the stored family or community keeps the member.
  std::set<std::string, std::less<>> removed;  // members whose removal is in effect
  // The transparent comparator lets revocations_for search with a string_view without building a
  // std::string first.
  std::map<std::string, std::vector<records::Revocation>, std::less<>> key_revocations;
  // Handed back whole by list_group_versions whatever cohort and key are asked for, so a test sets
  // up one group's history at a time.
  std::vector<GroupVersion> chain;
  struct Supersede {
    CohortKind cohort;
    json::Value group;
    std::optional<json::Value> authorization;
  };
  // Mutable because supersede_group_row is const in the interface, yet the fake has to note what
  // it was given.
  mutable std::vector<Supersede> supersedes;

  // Works from the stored roster minus the removed ids. A key that matches no group gives an empty
  // roster rather than an error, and community and affiliations both read the communities list.
  // The call is logged before the failure switch is looked at, so a failing read still shows in
  // reads.
  Result<std::vector<RosterMember>> active_members(CohortKind cohort, std::string_view key) const override {
    reads.push_back("active_members(" + std::string(key) + ")");
    if (failing.contains("active_members")) return std::unexpected(fed::backend("active_members failed"));
    std::vector<RosterMember> out;
    auto keep = [&](const auto& members) {
      for (const auto& m : members)
        if (!removed.contains(m.key_id)) out.push_back({m.key_id, m.joined_at, m.role});
    };
    if (cohort == CohortKind::family) {
      for (const auto& f : families)
        if (f.family_key_id == key) keep(f.members);
    } else {
      for (const auto& c : communities)
        if (c.community_key_id == key) keep(c.members);
    }
    return out;
  }

  // A key with no entry gets an empty list, which is a successful read meaning that nothing has
  // been revoked.
  Result<std::vector<Revocation>> revocations_for(std::string_view key_id) const override {
    auto found = key_revocations.find(key_id);
    if (found == key_revocations.end()) return std::vector<Revocation>{};
    return found->second;
  }

  // Stores nothing in families or communities, so a group keeps its original roster after a
  // supersede and the same envelope can be tried against it again.
  Result<std::uint32_t> supersede_group_row(CohortKind cohort, json::Value group,
                                            std::optional<json::Value> authorization) const override {
    supersedes.push_back({cohort, std::move(group), std::move(authorization)});
    // The count is taken after the push, so the first call returns 2, as if version 1 were already
    // stored, and the next returns 3.
    return static_cast<std::uint32_t>(supersedes.size() + 1);
  }

  Result<std::vector<GroupVersion>> list_group_versions(CohortKind, std::string_view) const override {
    if (failing.contains("list_group_versions"))
      return std::unexpected(fed::backend("list_group_versions failed"));
    return chain;
  }

  // Valid from the epoch, with no end set here, so the key is in force until a test changes it.
  // Keys are appended, and tests later reach them by position, so the order of calls matters.
  void add_signer_key(const HybridSigner& signer) {
    records::KeyRecord key;
    key.key_id = signer.id;
    key.pubkey_ed25519_base64 = base64_encode(signer.ed_public);
    key.pubkey_ml_dsa_65_base64 = base64_encode(signer.pq_public);
    key.valid_from = Timestamp::from_unix_seconds(0);
    keys.push_back(std::move(key));
  }
};

// A member of an object, for editing a copy.
json::Value& member_of(json::Value& value, std::string_view name) { return *value.as_object().find(name); }

// The role is the one build_membership_change_envelope gives members of a family, so a row made
// here can match the roster of an envelope built for the same ids.
Family stored_family(std::vector<std::string> members, std::string protocol) {
  Family f{"fam", "household", {}, Timestamp::from_unix_seconds(1'700'000'000), std::move(protocol),
           false, "h"};
  for (auto& m : members)
    f.members.push_back({std::move(m), Timestamp::from_unix_seconds(1'700'000'000), "founder"});
  return f;
}

// ---- typed supersedes and history reads ---------------------------------------------------------

TEST(GroupSupersedes, CheckTheProtocolThenHandTheRecordOn) {
  const json::Value authorization(json::Object{{"by", json::Value("host")}});
  Community club{"club",
                 "club",
                 {{"m", Timestamp::from_unix_seconds(5), std::nullopt}},
                 Timestamp::from_unix_seconds(5),
                 "custom:x",
                 std::nullopt,
                 "ignored"};
  QuorumDirectory dir;
  // The numbers 2, 3 and 4 come from the fake's running count over the three calls and are not per
  // group. They show that the typed supersedes return the backend's version unchanged.
  ASSERT_EQ(dir.supersede_family(stored_family({"a"}, "quorum:2/3"), authorization).value(), 2u);
  ASSERT_EQ(dir.supersede_community(club, std::nullopt).value(), 3u);
  ASSERT_EQ(dir.supersede_affiliations(club, authorization).value(), 4u);
  ASSERT_EQ(dir.supersedes.size(), 3u);
  EXPECT_EQ(dir.supersedes[0].cohort, CohortKind::family);
  EXPECT_EQ(dir.supersedes[0].group, json::to_value(stored_family({"a"}, "quorum:2/3")));
  EXPECT_EQ(dir.supersedes[0].authorization, authorization);
  EXPECT_EQ(dir.supersedes[1].cohort, CohortKind::community);
  EXPECT_FALSE(dir.supersedes[1].authorization.has_value());
  EXPECT_EQ(dir.supersedes[2].cohort, CohortKind::affiliations);
  EXPECT_EQ(dir.supersedes[2].group, json::to_value(club));

  for (const char* protocol : {"majority", "quorum:2/3", "quorum:+1/+1", "founder_only"})
    EXPECT_TRUE(dir.supersede_family(stored_family({"a"}, protocol), std::nullopt).has_value()) << protocol;
  // Taken after the accepted protocols, so the final comparison shows that a malformed protocol is
  // refused before supersede_group_row is reached.
  const std::size_t handed_on = dir.supersedes.size();
  for (const char* protocol :
       {"quorum:3/2", "weighted:", "quorum:2", "quorum:1/2/3", "quorum:/2", "quorum:1/0", ""}) {
    auto refused = dir.supersede_family(stored_family({"a"}, protocol), std::nullopt);
    ASSERT_FALSE(refused.has_value()) << protocol;
    EXPECT_TRUE(refused.error().is<fed::ConsensusProtocolMalformed>()) << protocol;
    // The same text goes through the affiliations supersede as well, since the typed supersedes
    // share one protocol check.
    club.consensus_protocol = protocol;
    EXPECT_FALSE(dir.supersede_affiliations(club, std::nullopt).has_value()) << protocol;
  }
  EXPECT_EQ(dir.supersedes.size(), handed_on);
}

TEST(GroupSupersedes, HistoryAndPointInTimeReadTheChain) {
  QuorumDirectory dir;
  // Version 2 appears twice on purpose. The snapshot is the element's position ("0", "1", "2"),
  // which is what tells the two duplicates apart when they are compared.
  for (std::uint32_t v : {1u, 2u, 2u}) {
    GroupVersion element;
    element.version = v;
    element.snapshot = json::Value(std::to_string(dir.chain.size()));
    dir.chain.push_back(element);
  }
  // The flag sits on the second of the duplicates, so a point-in-time read that preferred the
  // current row would return chain[2] and fail the check below.
  dir.chain.back().is_current = true;
  EXPECT_EQ(dir.group_history(CohortKind::family, "fam").value(), dir.chain);
  EXPECT_EQ(dir.group_at(CohortKind::family, "fam", 2).value(), dir.chain[1]);  // the first with that number
  // A version that is not in the chain is a successful read with an empty optional; an error is
  // kept for a chain that could not be read.
  EXPECT_FALSE(dir.group_at(CohortKind::family, "fam", 3).value().has_value());
  dir.failing.insert("list_group_versions");
  EXPECT_EQ(dir.group_at(CohortKind::family, "fam", 1).error().message(),
            "backend: list_group_versions failed");
  EXPECT_EQ(dir.group_history(CohortKind::family, "fam").error().message(),
            "backend: list_group_versions failed");
}

// ---- consensus context and envelopes ------------------------------------------------------------

TEST(ConsensusContext, HasTheFamilyShapeForEveryCohort) {
  QuorumDirectory dir;
  Family fam = stored_family({"a"}, "quorum:1/1");
  // With no role stored, the context shows "member", even in a family whose other member is a
  // founder. The joining time does not appear in the context.
  fam.members.push_back({"b", Timestamp(), std::nullopt});
  // Set to true so that the flag is seen to come from the record; for communities the context
  // carries a fixed false.
  fam.consensus_protocol_entrenched = true;
  dir.families.push_back(fam);
  dir.add_community("club", "majority", {{"x", std::nullopt}, {"y", "steward"}});
  dir.communities.back().community_name = "the club";

  EXPECT_EQ(
      json::write_compact(dir.group_consensus_context(CohortKind::family, "fam").value()),
      R"({"consensus_protocol":"quorum:1/1","consensus_protocol_entrenched":true,"family_key_id":"fam",)"
      R"("family_name":"household","members":[{"key_id":"a","role":"founder"},{"key_id":"b","role":"member"}]})");
  // Both cohorts look in the same community store and reuse the names family_key_id and
  // family_name, so the envelope rules have one shape to deal with.
  for (CohortKind cohort : {CohortKind::community, CohortKind::affiliations}) {
    EXPECT_EQ(
        json::write_compact(dir.group_consensus_context(cohort, "club").value()),
        R"({"consensus_protocol":"majority","consensus_protocol_entrenched":false,"family_key_id":"club",)"
        R"("family_name":"the club","members":[{"key_id":"x","role":"member"},{"key_id":"y","role":"steward"}]})");
  }

  struct Case {
    CohortKind cohort;
    const char* key;
    const char* message;
  };
  const Case refusals[] = {
      {CohortKind::self, "fam",
       "invalid argument: the `self` cohort has no quorum / membership-change envelope"},
      {CohortKind::family, "club", "invalid argument: unknown family group club"},
      {CohortKind::affiliations, "fam", "invalid argument: unknown community group fam"},
  };
  // Building an envelope and verifying a quorum both start with group_consensus_context and pass
  // its error on, so the three calls give the same text without the "not authorized" prefix.
  for (const Case& c : refusals) {
    EXPECT_EQ(dir.group_consensus_context(c.cohort, c.key).error().message(), c.message) << c.message;
    EXPECT_EQ(
        dir.build_membership_change_envelope(c.cohort, c.key, {"n"}, false, std::nullopt).error().message(),
        c.message);
    EXPECT_EQ(
        dir.verify_membership_quorum(c.cohort, c.key, json::Value(json::Object{}), {}).error().message(),
        c.message);
  }
  // Emptied so that the log covers just the next call: the `self` cohort has to be refused before
  // any group or roster is looked up.
  dir.reads.clear();
  (void)dir.verify_membership_quorum(CohortKind::self, "fam", json::Value(json::Object{}), {});
  EXPECT_TRUE(dir.reads.empty());
  dir.failing.insert("lookup_community");
  EXPECT_EQ(dir.group_consensus_context(CohortKind::community, "club").error().message(),
            "backend: lookup_community failed");
}

TEST(ConsensusContext, EnvelopesGiveRolesByCohortAndAStrictMajorityByDefault) {
  QuorumDirectory dir;
  dir.families.push_back(stored_family({"a", "b", "c"}, "quorum:2/3"));
  dir.add_community("club", "quorum:1/1", {{"x", std::nullopt}});
  auto family_envelope = dir.build_membership_change_envelope(CohortKind::family, "fam",
                                                              {"a", "b", "c", "d", "e"}, true, std::nullopt);
  ASSERT_TRUE(family_envelope.has_value());
  EXPECT_EQ(json::write_compact(family_envelope->find("members")->as_array()[0]),
            R"({"key_id":"a","role":"founder"})");
  // Without a chosen protocol the builder asks for a strict majority of the new roster: five
  // members give 5 / 2 + 1 = 3, hence 3/5, whatever the stored group used.
  EXPECT_EQ(family_envelope->find("consensus_protocol")->as_string(), "quorum:3/5");
  // This part describes the stored group, not the proposal: its three ids and its 2/3 protocol. It
  // ties the envelope to one earlier state.
  EXPECT_EQ(json::write_compact(*family_envelope->find("supersedes")),
            R"({"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["a","b","c"]})");
  auto club_envelope = dir.build_membership_change_envelope(CohortKind::affiliations, "club",
                                                            {"x", "y", "z", "w"}, false, std::nullopt);
  ASSERT_TRUE(club_envelope.has_value());
  EXPECT_EQ(json::write_compact(club_envelope->find("members")->as_array()[3]),
            R"({"key_id":"w","role":"member"})");
  // For four members two would be just half, so the default is 4 / 2 + 1 = 3.
  EXPECT_EQ(club_envelope->find("consensus_protocol")->as_string(), "quorum:3/4");
  EXPECT_EQ(club_envelope->find("family_key_id")->as_string(), "club");
  auto chosen =
      dir.build_membership_change_envelope(CohortKind::community, "club", {"x"}, false, "quorum:1/1");
  EXPECT_EQ(chosen->find("consensus_protocol")->as_string(), "quorum:1/1");
}

// ---- the quorum ---------------------------------------------------------------------------------

// A family of five signers under quorum:3/5; each case changes the directory, the envelope or the
// signatures, and says whether the change is authorised (empty text) or why not.
class Quorum : public ::testing::Test {
 protected:
  // The members newcomer_ and dir_ are already constructed when this body runs, but signers_ is
  // still empty. It has to be filled before populate, which reads it to register the keys.
  Quorum() {
    for (std::uint8_t i = 0; i < 5; ++i)
      signers_.emplace_back(std::string(1, static_cast<char>('a' + i)), i + 1);
    populate(dir_);
  }
  // Leaves keys in the order a, b, c, d, e, n, so keys[2] is the key of c. The newcomer is
  // registered too, because a proposed member without a key in force gets the envelope refused.
  void populate(QuorumDirectory& dir) const {
    for (const auto& s : signers_) dir.add_signer_key(s);
    dir.add_signer_key(newcomer_);
    dir.families.push_back(stored_family({"a", "b", "c", "d", "e"}, "quorum:3/5"));
  }

  // Built from dir_ as it stands at the call, so its supersedes part names the family stored at
  // that moment. Another directory filled by populate holds the same family and accepts it too.
  json::Value envelope(std::vector<std::string> members,
                       std::optional<std::string_view> protocol = std::nullopt) {
    auto built = dir_.build_membership_change_envelope(CohortKind::family, "fam", members, false, protocol);
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  // One letter gives one signature, so "aab" yields a twice. The letter indexes signers_, which
  // limits it to a through e; the newcomer cannot sign this way. The bytes signed are the
  // canonical form that authorise_change computes again.
  std::vector<ThresholdSignature> sign(const json::Value& env, const std::string& who) {
    const Bytes bytes = *verify::jcs_canonical_bytes(env);
    std::vector<ThresholdSignature> out;
    for (char id : who)
      out.push_back(signers_[static_cast<std::size_t>(id - 'a')].threshold_signature(bytes));
    return out;
  }
  // "" when authorised, else the refusal's text after the fixed prefix.
  std::string verdict(const json::Value& env, const std::vector<ThresholdSignature>& signatures) {
    return verdict(dir_, env, signatures);
  }
  static std::string verdict(const QuorumDirectory& dir, const json::Value& env,
                             const std::vector<ThresholdSignature>& signatures) {
    auto result = dir.verify_membership_quorum(CohortKind::family, "fam", env, signatures);
    if (result) return "";
    const std::string prefix =
        "invalid argument: verify_membership_quorum: membership change not authorized: ";
    const std::string shown = result.error().message();
    // An error without the prefix, such as a backend failure, is returned whole, so it cannot pass
    // for a refusal by the quorum.
    return shown.starts_with(prefix) ? shown.substr(prefix.size()) : shown;
  }

  std::vector<HybridSigner> signers_;
  HybridSigner newcomer_{"n", 9};
  QuorumDirectory dir_;
};

TEST_F(Quorum, DistinctActiveSignersMakeAStrictMajority) {
  const json::Value change = envelope({"a", "b", "c", "d", "n"});
  // The stored 3/5 over five active members gives (3 * 5 + 4) / 5 = 3, and a strict majority of
  // five is also 3, so three signers are just enough.
  EXPECT_EQ(verdict(change, sign(change, "abc")), "");
  EXPECT_EQ(verdict(change, sign(change, "ab")),
            "founder quorum not met: 2 valid distinct signatures, need 3");
  // Three signatures arrive, but a holds one seat and counts once, which leaves two.
  EXPECT_EQ(verdict(change, sign(change, "aab")),
            "founder quorum not met: 2 valid distinct signatures, need 3");
  // Signatures over other bytes count for nothing.
  json::Value tampered = change;
  // The quorum check itself does not compare names, so this edit passes the envelope rules and
  // fails because the signatures cover different canonical bytes. The name is compared separately
  // in the gated supersedes.
  member_of(tampered, "family_name") = json::Value("renamed");
  EXPECT_EQ(verdict(tampered, sign(change, "abcde")),
            "founder quorum not met: 0 valid distinct signatures, need 3");
}

TEST_F(Quorum, RemovedMembersNeitherSignNorWidenTheDenominator) {
  // The stored roster still lists five members, so envelopes go on naming all five as prior
  // members. What shrinks is the active roster: (3 * 3 + 4) / 5 = 2, and 3 / 2 + 1 = 2.
  dir_.removed = {"d", "e"};
  const json::Value change = envelope({"a", "b", "c"});
  // Three active members: two of them are a strict majority, as quorum:3/5 of three is.
  EXPECT_EQ(verdict(change, sign(change, "ab")), "");
  EXPECT_EQ(verdict(change, sign(change, "ade")),
            "founder quorum not met: 1 valid distinct signatures, need 2");
  // Proposing a removed member again does not give back a vote.
  const json::Value readmit = envelope({"a", "b", "c", "d"});
  // The key of d is fetched because d is proposed, but voters are picked from the active ids, so
  // its signature finds no seat.
  EXPECT_EQ(verdict(readmit, sign(readmit, "ade")),
            "founder quorum not met: 1 valid distinct signatures, need 2");
  // With nobody active there is no voter to count, so the change is refused with its own message
  // before the signatures are looked at.
  dir_.removed = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(verdict(change, sign(change, "abcde")),
            "malformed accord family envelope: the group has no active member to consent");
}

struct KeyOutOfForce {
  // Becomes the name of the parameterised test.
  const char* name;
  std::function<void(QuorumDirectory&)> change;
};

// A function-local static is built on first use, so the table is ready when the suite is
// instantiated during static initialisation, and both uses there see the same rows.
const std::vector<KeyOutOfForce>& keys_out_of_force() {
  static const std::vector<KeyOutOfForce> cases = {
      {"not registered",
       [](QuorumDirectory& d) { std::erase_if(d.keys, [](auto& k) { return k.key_id == "c"; }); }},
      {"expired", [](QuorumDirectory& d) { d.keys[2].valid_until = Timestamp::from_unix_seconds(1); }},
      {"not yet valid",
       [](QuorumDirectory& d) {
         d.keys[2].valid_from = Timestamp::from_unix_seconds(NOW.unix_seconds() + 86400);
       }},
      {"revoked",
       [](QuorumDirectory& d) {
         records::Revocation r;
         r.revoked_key_id = "c";
         // One second after the epoch is long past, so the revocation is already in effect when
         // the quorum is checked.
         r.effective_at = Timestamp::from_unix_seconds(1);
         d.key_revocations["c"].push_back(r);
       }},
  };
  return cases;
}

class QuorumKeysOutOfForce : public Quorum, public ::testing::WithParamInterface<KeyOutOfForce> {};

TEST_P(QuorumKeysOutOfForce, OnlyKeysInForceCount) {
  const KeyOutOfForce& c = GetParam();
  const json::Value change = envelope({"a", "b", "c", "d", "e"});
  const auto all = sign(change, "abc");
  const json::Value without_c = envelope({"a", "b", "d", "e"});
  // The case's edit goes into this second directory, while the envelopes above were built from
  // dir_, where the key of c is still in force.
  QuorumDirectory dir;
  populate(dir);
  c.change(dir);
  // c may not stay on the roster without a key in force, and its signature counts for nothing.
  EXPECT_EQ(verdict(dir, change, all), "family member c has no pinned entry in the supplied directory");
  // c is still an active member, so the denominator stays five and three signatures are needed.
  // Losing a key takes away a vote without lowering the threshold; only a membership removal does
  // that.
  EXPECT_EQ(verdict(dir, without_c, sign(without_c, "abc")),
            "founder quorum not met: 2 valid distinct signatures, need 3");
  EXPECT_EQ(verdict(dir, without_c, sign(without_c, "abd")), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, QuorumKeysOutOfForce, ::testing::ValuesIn(keys_out_of_force()),
                         morva::test::row_names(keys_out_of_force(), &KeyOutOfForce::name));

TEST_F(Quorum, KeysInForceCountAndALookupFailureIsTheBackends) {
  const json::Value change = envelope({"a", "b", "c", "d", "e"});
  const auto all = sign(change, "abc");
  EXPECT_EQ(verdict(change, all), "");
  // A revocation that takes effect later leaves the key in force now.
  records::Revocation later;
  later.effective_at = Timestamp::from_unix_seconds(NOW.unix_seconds() + 86400);
  // The fake finds revocations by map key, so this one belongs to c although its own
  // revoked_key_id is left unset.
  dir_.key_revocations["c"].push_back(later);
  EXPECT_EQ(verdict(change, all), "");
  // A key that cannot be looked up is not treated as unregistered. The error ends the check and
  // comes back without the "not authorized" prefix, so callers can tell an outage from a refusal.
  dir_.failing.insert("lookup_public_key");
  EXPECT_EQ(dir_.verify_membership_quorum(CohortKind::family, "fam", change, all).error().message(),
            "backend: lookup_public_key failed");
}

TEST_F(Quorum, OneKeyCannotHoldTwoSeats) {
  // Position 1 is b, which now carries both public keys of a.
  dir_.keys[1].pubkey_ed25519_base64 = dir_.keys[0].pubkey_ed25519_base64;
  dir_.keys[1].pubkey_ml_dsa_65_base64 = dir_.keys[0].pubkey_ml_dsa_65_base64;
  // Neither a nor b is on the proposed roster, yet both are still active voters. The refusal
  // therefore comes from the seats held now, even though a, c and d would otherwise make the three
  // signatures needed.
  const json::Value change = envelope({"c", "d", "e"});
  EXPECT_EQ(verdict(change, sign(change, "acd")),
            "founder b reuses another founder's public key (one key, multiple seats)");
}

TEST_F(Quorum, TheEnvelopeMustSupersedeTheStoredGroup) {
  json::Value change = envelope({"a", "b", "c"});
  json::Value other_roster = change;
  // Drops e from the prior ids. The edited envelope is signed afterwards by all five, so the
  // refusal cannot be due to the signatures.
  member_of(member_of(other_roster, "supersedes"), "prior_member_key_ids").as_array().pop_back();
  EXPECT_EQ(
      verdict(other_roster, sign(other_roster, "abcde")),
      "malformed accord family envelope: supersedes.prior_member_key_ids does not match the prior group");
  json::Value other_protocol = change;
  // The stored protocol is 3/5. authorise_change compares this field itself before it works out a
  // threshold.
  member_of(member_of(other_protocol, "supersedes"), "prior_consensus_protocol") = json::Value("quorum:1/5");
  EXPECT_EQ(
      verdict(other_protocol, sign(other_protocol, "abcde")),
      "malformed accord family envelope: supersedes.prior_consensus_protocol does not match the prior group");
  // Once the group has moved on, an envelope signed for its earlier state is spent.
  const auto signatures = sign(change, "abc");
  // Stands for the change having been written. The signatures still fit the bytes, but the
  // envelope names a through e as prior members while the group now holds a, b and c.
  dir_.families[0] = stored_family({"a", "b", "c"}, "quorum:2/3");
  EXPECT_EQ(
      verdict(change, signatures),
      "malformed accord family envelope: supersedes.prior_member_key_ids does not match the prior group");
}

// ---- quorum-gated supersedes --------------------------------------------------------------------

struct SupersedeMismatchCase {
  const char* name;
  // Applied to a row that otherwise agrees with the envelope, so each case differs in one respect
  // and its message shows which comparison caught it.
  std::function<void(Family&)> edit;
  const char* message;
};

const std::vector<SupersedeMismatchCase>& supersede_mismatch_cases() {
  static const std::vector<SupersedeMismatchCase> cases = {
      {"another group", [](Family& f) { f.family_key_id = "other"; },
       "invalid argument: supersede: change_envelope family_key_id fam != group other"},
      {"another protocol", [](Family& f) { f.consensus_protocol = "majority"; },
       "invalid argument: supersede: change_envelope consensus_protocol quorum:2/3 != superseding row "
       "majority"},
      {"another roster", [](Family& f) { f.members.pop_back(); },
       "invalid argument: supersede: change_envelope roster does not match the superseding roster"},
      {"entrenchment lifted in the row only", [](Family& f) { f.consensus_protocol_entrenched = true; },
       "invalid argument: supersede: change_envelope consensus_protocol_entrenched false != superseding row "
       "true"},
  };
  return cases;
}

class QuorumSupersedeMismatches : public Quorum,
                                  public ::testing::WithParamInterface<SupersedeMismatchCase> {};

// A row that does not match its signed change is refused before anything is read or written.
TEST_P(QuorumSupersedeMismatches, GatedSupersedesCheckTheRowFirst) {
  const SupersedeMismatchCase& c = GetParam();
  const json::Value change = envelope({"a", "b", "n"}, "quorum:2/3");
  const auto signatures = sign(change, "abc");
  Family row = stored_family({"a", "b", "n"}, "quorum:2/3");
  c.edit(row);
  // Building the envelope looked up the stored family, so the log is emptied to cover just the
  // gated supersede.
  dir_.reads.clear();
  EXPECT_EQ(dir_.supersede_family_with_quorum(row, change, signatures).error().message(), c.message)
      << c.name;
  // The row is compared with the envelope before verify_membership_quorum runs, so a mismatch
  // costs no lookup of group, roster or keys.
  EXPECT_TRUE(dir_.reads.empty()) << c.name;
  EXPECT_TRUE(dir_.supersedes.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, QuorumSupersedeMismatches, ::testing::ValuesIn(supersede_mismatch_cases()),
                         morva::test::row_names(supersede_mismatch_cases(), &SupersedeMismatchCase::name));

TEST_F(Quorum, GatedSupersedesRecordTheAuthorization) {
  const json::Value change = envelope({"a", "b", "n"}, "quorum:2/3");
  const auto signatures = sign(change, "abc");
  // Matches the envelope in group id, name, protocol, roster and entrenchment flag; the gate
  // compares each of them before it counts signatures.
  Family next = stored_family({"a", "b", "n"}, "quorum:2/3");
  auto written = dir_.supersede_family_with_quorum(next, change, signatures);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_EQ(dir_.supersedes.size(), 1u);
  EXPECT_EQ(dir_.supersedes[0].cohort, CohortKind::family);
  EXPECT_EQ(dir_.supersedes[0].group, json::to_value(next));
  // The stored authorization holds the envelope and the signatures as they were handed in, so the
  // consent can be checked again later from the row.
  EXPECT_EQ(json::write_compact(*dir_.supersedes[0].authorization),
            json::write_compact(json::Value(json::Object{
                {"change_envelope", change}, {"quorum_signatures", json::to_value(signatures)}})));

  // The fake has not replaced the stored family, so the envelope still supersedes the right state
  // and the missing signatures are what fails: one where three are needed.
  auto unsigned_change = dir_.supersede_family_with_quorum(next, change, sign(change, "a"));
  ASSERT_FALSE(unsigned_change.has_value());
  EXPECT_EQ(unsigned_change.error().kind_token(), "federation_invalid_argument");
  EXPECT_EQ(dir_.supersedes.size(), 1u);
}

TEST_F(Quorum, CommunityAndAffiliationsGatesUseTheirCohort) {
  // The club's members reuse the ids a, b and c, whose keys populate has already registered, so
  // the family's signers can sign for it.
  dir_.add_community("club", "quorum:2/3", {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}});
  for (CohortKind cohort : {CohortKind::community, CohortKind::affiliations}) {
    auto change = dir_.build_membership_change_envelope(cohort, "club", {"a", "b"}, false, std::nullopt);
    ASSERT_TRUE(change.has_value());
    Community next = dir_.communities.back();
    next.members.pop_back();
    // The envelope was built without a protocol, so it carries the default for two members, 2 / 2
    // + 1 = 2 of 2, and the row has to say the same.
    next.consensus_protocol = "quorum:2/2";
    // c is being dropped by this very change but is active until it is written, so its signature
    // counts. Two are needed: (2 * 3 + 2) / 3 = 2.
    const auto signatures = sign(*change, "bc");
    auto written = cohort == CohortKind::community
                       ? dir_.supersede_community_with_quorum(next, *change, signatures)
                       : dir_.supersede_affiliations_with_quorum(next, *change, signatures);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(dir_.supersedes.back().cohort, cohort);
    // A single signature falls short of the two needed. This goes through the community gate in
    // both rounds of the loop.
    EXPECT_FALSE(dir_.supersede_community_with_quorum(next, *change, sign(*change, "a")).has_value());
  }
}

}  // namespace group_version_defaults_cases
}  // namespace
}  // namespace morva::persist::federation
