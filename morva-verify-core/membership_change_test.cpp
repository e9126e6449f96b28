// Membership changes: the envelopes the builder makes, the quorum policy parser, every envelope
// rule in its order, and the quorum of the current roster over the canonical bytes.
#include "morva-verify-core/membership_change.hpp"

#include "base/test_rows.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace morva::verify {
namespace {

using testing::HybridSigner;

json::Value parse(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

std::string family_outcome(const std::expected<void, AccordFamilyError>& r) {
  return r ? "ok" : r.error().message();
}

class MembershipChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signers = new std::vector<HybridSigner>();
    for (std::uint8_t i = 0; i < 5; ++i)
      signers->emplace_back(std::string(1, static_cast<char>('A' + i)), 70 + i);
  }
  static void TearDownTestSuite() { delete signers; }
  static inline std::vector<HybridSigner>* signers = nullptr;
  static const HybridSigner& s(char id) { return (*signers)[static_cast<std::size_t>(id - 'A')]; }

  std::vector<ThresholdMember> directory() const {
    std::vector<ThresholdMember> out;
    for (const HybridSigner& signer : *signers) out.push_back(signer.entry(Role::member));
    return out;
  }
  const json::Value group = parse(
      R"({"family_key_id":"fam","family_name":"F","members":[{"key_id":"A"},{"key_id":"B"},{"key_id":"C"}],
          "consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,"founded_at":"x"})");

  json::Value envelope(std::vector<std::string> ids, std::optional<std::string_view> protocol = std::nullopt,
                       bool entrenched = false) const {
    return build_membership_change(group, ids, Role::member, entrenched, protocol);
  }
  std::vector<ThresholdSignature> sign(const json::Value& env, std::string_view who) const {
    const Bytes bytes = *jcs_canonical_bytes(env);
    std::vector<ThresholdSignature> out;
    for (char id : who) out.push_back(s(id).threshold_signature(bytes));
    return out;
  }
  std::string verify(const json::Value& current, const json::Value& env, std::string_view who) const {
    return family_outcome(verify_membership_change(current, env, sign(env, who), directory()));
  }
};

TEST_F(MembershipChange, BuilderProtocolsAndShape) {
  const std::vector<std::string> ids{"A", "B", "C", "D", "E"};
  const char* expected[] = {"quorum:1/0", "quorum:1/1", "quorum:2/2",
                            "quorum:2/3", "quorum:3/4", "quorum:3/5"};
  for (std::size_t n = 0; n <= 5; ++n) {
    const json::Value env = envelope({ids.begin(), ids.begin() + static_cast<long>(n)});
    EXPECT_EQ(*env.find("consensus_protocol"), json::Value(expected[n])) << n;
  }
  EXPECT_EQ(
      json::write_compact(
          build_membership_change(group, std::vector<std::string>{"D"}, Role::founder, true, "quorum:1/1")),
      R"({"consensus_protocol":"quorum:1/1","consensus_protocol_entrenched":true,"family_key_id":"fam",)"
      R"("family_name":"F","members":[{"key_id":"D","role":"founder"}],"supersedes":)"
      R"({"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["A","B","C"]}})");
  EXPECT_EQ(json::write_compact(build_membership_change(json::Value(7), std::vector<std::string>{},
                                                        Role::member, false, std::nullopt)),
            R"({"consensus_protocol":"quorum:1/0","consensus_protocol_entrenched":false,)"
            R"("family_key_id":"morva-accord-genesis","family_name":"","members":[],"supersedes":)"
            R"({"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":[]}})");
}

struct QuorumCase {
  std::string protocol;
  std::size_t members;
  std::string expected;
};

const std::vector<QuorumCase>& quorum_cases() {
  static const std::vector<QuorumCase> rows = {
      {"quorum:2/3", 3, "2"},
      {"quorum:3/3", 3, "3"},
      {"quorum:+2/+3", 3, "2"},
      {"quorum:2/4", 4, "consensus_protocol quorum:2/4 is not a strict majority (need 2·M > N)"},
      {"quorum:0/1", 1, "consensus_protocol quorum:0/1 is not a strict majority (need 2·M > N)"},
      {"quorum:4/3", 3, "4"},
      {"quorum:18446744073709551615/3", 3, "18446744073709551615"},
      {"quorum:2/3", 4, "malformed accord family envelope: consensus_protocol N=3 != member count 4"},
      {"quorum: 2/3", 3,
       "malformed accord family envelope: consensus_protocol quorum: 2/3 is not quorum:M/N"},
      {"quorum:2", 3, "malformed accord family envelope: consensus_protocol quorum:2 is not quorum:M/N"},
      {"quorum:/3", 3, "malformed accord family envelope: consensus_protocol quorum:/3 is not quorum:M/N"},
      {"quorum:-1/3", 3,
       "malformed accord family envelope: consensus_protocol quorum:-1/3 is not quorum:M/N"},
      {"quorum:18446744073709551616/3", 3,
       "malformed accord family envelope: consensus_protocol quorum:18446744073709551616/3 is not "
       "quorum:M/N"},
      {"majority", 3, "malformed accord family envelope: consensus_protocol majority is not quorum:M/N"},
  };
  return rows;
}

class MembershipChangeQuorumPolicy : public ::testing::TestWithParam<QuorumCase> {};

TEST_P(MembershipChangeQuorumPolicy, QuorumPolicy) {
  const QuorumCase& c = GetParam();
  json::Array members;
  for (std::size_t i = 0; i < c.members; ++i) members.push_back(json::Object{{"key_id", std::to_string(i)}});
  const json::Value g = json::Object{{"members", std::move(members)}, {"consensus_protocol", c.protocol}};
  auto r = group_quorum_threshold(g);
  EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MembershipChangeQuorumPolicy, ::testing::ValuesIn(quorum_cases()),
                         morva::test::row_names(quorum_cases(), [](const QuorumCase& c) {
                           return c.protocol + " of " + std::to_string(c.members);
                         }));

TEST(MembershipChangeQuorum, QuorumPolicy) {
  EXPECT_EQ(group_quorum_threshold(parse(R"({"members":[]})")).error().message(),
            "malformed accord family envelope: missing `consensus_protocol`");
}

TEST_F(MembershipChange, QuorumOfTheCurrentRoster) {
  const json::Value env = envelope({"B", "C", "D"});
  EXPECT_EQ(verify(group, env, "AB"), "ok");
  EXPECT_EQ(verify(group, env, "ABC"), "ok");
  EXPECT_EQ(verify(group, env, "A"), "founder quorum not met: 1 valid distinct signatures, need 2");
  EXPECT_EQ(verify(group, env, "AAA"), "founder quorum not met: 1 valid distinct signatures, need 2");
  EXPECT_EQ(verify(group, env, "AD"),
            "founder quorum not met: 1 valid distinct signatures, need 2");  // D is new

  json::Value reordered = parse(json::write_compact(env));  // another text, the same value
  auto sigs = sign(env, "AB");
  EXPECT_EQ(family_outcome(verify_membership_change(group, reordered, sigs, directory())), "ok");
  reordered.as_object().insert_or_assign("family_name", "G");
  EXPECT_EQ(family_outcome(verify_membership_change(group, reordered, sigs, directory())),
            "founder quorum not met: 0 valid distinct signatures, need 2");

  json::Value four = group;
  four.as_object().insert_or_assign("consensus_protocol", "quorum:4/3");
  EXPECT_EQ(
      verify(four,
             build_membership_change(four, std::vector<std::string>{"B"}, Role::member, false, std::nullopt),
             "ABC"),
      "founder quorum rejected: ThresholdExceedsMembers { threshold: 4, members: 3 }");
}

json::Value edited(json::Value env, const std::function<void(json::Object&)>& edit) {
  edit(env.as_object());
  return env;
}

std::string malformed(std::string_view detail) {
  return "malformed accord family envelope: " + std::string(detail);
}

// The groups an envelope row may be checked against, besides the fixture's own.
json::Value entrenched(json::Value g) {
  g.as_object().insert_or_assign("consensus_protocol_entrenched", true);
  return g;
}
json::Value bare_group() {
  return parse(R"({"members":[{"key_id":"A"}],"consensus_protocol":"quorum:1/1"})");
}
json::Value keyed_no_protocol() { return parse(R"({"family_key_id":"fam","members":[{"key_id":"A"}]})"); }

class MembershipChangeEnvelopeRules;

// A refused envelope: the current group and the change made against it (by the fixture, which holds
// the group and the signers), refused with `expected` when all of A, B and C sign it.
struct EnvelopeRow {
  const char* name;
  std::pair<json::Value, json::Value> (*make)(const MembershipChangeEnvelopeRules&);
  std::string expected;
};

class MembershipChangeEnvelopeRules : public MembershipChange,
                                      public ::testing::WithParamInterface<EnvelopeRow> {
 public:
  using MembershipChange::envelope;
  using MembershipChange::group;
  using MembershipChange::verify;
};

using Fx = MembershipChangeEnvelopeRules;

// In the order the rules are checked: each row breaks one rule and keeps the ones before it.
const std::vector<EnvelopeRow>& envelope_rows() {
  static const std::vector<EnvelopeRow> rows = {
      {"no new members", [](const Fx& f) { return std::pair(f.group, f.envelope({})); },
       malformed("group has no members")},
      {"members not an array",
       [](const Fx& f) {
         return std::pair(f.group,
                          edited(f.envelope({"A"}), [](auto& o) { o.insert_or_assign("members", 1); }));
       },
       malformed("missing or non-array `members`")},
      {"repeated new member", [](const Fx& f) { return std::pair(f.group, f.envelope({"A", "B", "A"})); },
       "roster lists key_id A more than once"},
      {"envelope protocol not a majority",
       [](const Fx& f) { return std::pair(f.group, f.envelope({"A", "B"}, "quorum:1/2")); },
       "consensus_protocol quorum:1/2 is not a strict majority (need 2·M > N)"},
      {"envelope protocol count",
       [](const Fx& f) { return std::pair(f.group, f.envelope({"A", "B"}, "quorum:2/3")); },
       malformed("consensus_protocol N=3 != member count 2")},
      {"new member unknown", [](const Fx& f) { return std::pair(f.group, f.envelope({"A", "Z"})); },
       "family member Z has no pinned entry in the supplied directory"},
      {"other family",
       [](const Fx& f) {
         return std::pair(f.group, edited(f.envelope({"A"}),
                                          [](auto& o) { o.insert_or_assign("family_key_id", "other"); }));
       },
       malformed("membership change must keep the same family_key_id")},
      {"genesis default against a keyless group",
       [](const Fx&) {
         return std::pair(bare_group(), build_membership_change(bare_group(), std::vector<std::string>{"A"},
                                                                Role::member, false, std::nullopt));
       },
       malformed("membership change must keep the same family_key_id")},
      {"entrenchment lifted",
       [](const Fx& f) { return std::pair(entrenched(f.group), f.envelope({"A"}, std::nullopt, false)); },
       malformed("membership change must not lift consensus_protocol_entrenched")},
      {"entrenchment dropped",
       [](const Fx& f) {
         return std::pair(entrenched(f.group), edited(f.envelope({"A"}, std::nullopt, true), [](auto& o) {
                            o.erase("consensus_protocol_entrenched");
                          }));
       },
       malformed("membership change must not lift consensus_protocol_entrenched")},
      {"no supersedes",
       [](const Fx& f) {
         return std::pair(f.group, edited(f.envelope({"A"}), [](auto& o) { o.erase("supersedes"); }));
       },
       malformed("membership change missing `supersedes`")},
      {"prior ids reordered",
       [](const Fx& f) {
         return std::pair(f.group, edited(f.envelope({"A"}), [](auto& o) {
                            o.insert_or_assign(
                                "supersedes", *json::parse_text(R"({"prior_member_key_ids":["B","A","C"]})"));
                          }));
       },
       malformed("supersedes.prior_member_key_ids does not match the prior group")},
      {"prior ids absent",
       [](const Fx& f) {
         return std::pair(
             f.group, edited(f.envelope({"A"}), [](auto& o) { o.insert_or_assign("supersedes", "yes"); }));
       },
       malformed("supersedes.prior_member_key_ids does not match the prior group")},
      {"group without protocol, after the envelope rules",
       [](const Fx&) {
         return std::pair(keyed_no_protocol(),
                          build_membership_change(keyed_no_protocol(), std::vector<std::string>{"A"},
                                                  Role::member, false, std::nullopt));
       },
       malformed("missing `consensus_protocol`")},
  };
  return rows;
}

TEST_P(MembershipChangeEnvelopeRules, RefusedInOrder) {
  const EnvelopeRow& row = GetParam();
  const auto [current, env] = row.make(*this);
  EXPECT_EQ(verify(current, env, "ABC"), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, MembershipChangeEnvelopeRules, ::testing::ValuesIn(envelope_rows()),
                         morva::test::row_names(envelope_rows(), &EnvelopeRow::name));

TEST_F(MembershipChange, EnvelopeAcceptedVariations) {
  EXPECT_EQ(verify(entrenched(group), envelope({"A"}, std::nullopt, true), "AB"), "ok");
  EXPECT_EQ(verify(group, envelope({"A"}, std::nullopt, true), "AB"), "ok");  // may become entrenched
  const json::Value with_number = edited(envelope({"A"}), [](auto& o) {
    o.insert_or_assign("supersedes", *json::parse_text(R"({"prior_member_key_ids":["A",5,"B","C"]})"));
  });
  EXPECT_EQ(verify(group, with_number, "AB"), "ok");
}

TEST_F(MembershipChange, NewMembersMayNotShareAKey) {
  std::vector<ThresholdMember> dir = directory();
  dir[3].ed25519_public_key_base64 = dir[0].ed25519_public_key_base64;  // D reuses A's key
  const json::Value env = envelope({"A", "D"}, "quorum:2/2");
  EXPECT_EQ(family_outcome(check_membership_envelope(group, env, dir)),
            "founder D reuses another founder's public key (one key, multiple seats)");
}

}  // namespace
}  // namespace morva::verify
