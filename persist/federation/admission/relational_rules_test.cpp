/*
 * Exercises the five relational rules one at a time, then their combined run, against a fake
 * directory that each test fills with keys, communities, attestations and delegations. Small
 * builders make the submitted attestation, the rule under test reads the rows set up before it,
 * and the result is unpacked either into a rule number or into the typed payload of the refusal.
 * The fake also keeps a log of its reads and a set of operations that must fail, so tests can show
 * that a rule read nothing or that a read error came back unchanged. Rows have to be in place
 * before the rule is called, and target ids such as att-1 depend on the order in which rows were
 * added.
 */
#include "persist/federation/admission/relational_rules.hpp"

#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::federation {
namespace {
namespace relational_rules_cases {

namespace fe = records::federation;
using testing::FakeDirectory;

// Builds the row under judgement without storing it in the directory, so a rule can learn about it
// only through its argument. With the defaults the envelope is a null JSON value and the subject
// list is empty, which is also how the tests cover a withdrawal that names no target.
records::Attestation submitted(std::string by, std::string about, std::string type,
                               json::Value envelope = json::Value(), std::vector<std::string> subjects = {}) {
  records::Attestation a;
  a.attestation_id = "submitted";
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(about);
  a.attestation_type = std::move(type);
  a.attestation_envelope = std::move(envelope);
  a.subject_key_ids = std::move(subjects);
  return a;
}

// The refusal's payload (a copy: callers pass temporaries); a default one after a failed check.
template <class V, class T>
V refusal(const Result<T>& result) {
  // The has_value test must come first, because error() may be read only on a failed result.
  // Callers may drop the returned payload: the expectation here still fails the test when the rule
  // admitted the row or refused it with another error type.
  const bool refused_so = !result.has_value() && result.error().template is<V>();
  EXPECT_TRUE(refused_so) << (result.has_value() ? "admitted" : result.error().diagnostic());
  // EXPECT_TRUE does not stop the test, so this return keeps std::get from being reached with the
  // wrong alternative or with no error at all.
  if (!refused_so) return V{};
  return std::get<V>(result.error().payload());
}

// ---- withdraws ----------------------------------------------------------------------------------

json::Value withdrawing(std::string_view id) {
  return json::Value(json::Object{{"references_attestation_id", json::Value(std::string(id))}});
}

// The attested key is filler. The expected results follow from who issues the withdrawal and from
// the row that the envelope references.
records::Attestation withdraws_by(std::string by, std::string_view target_id) {
  return submitted(std::move(by), "whoever", "withdraws", withdrawing(target_id));
}

// "none", the rule number, or the error's diagnostic.
std::string number_of(const Result<std::optional<std::uint8_t>>& r) {
  // A refusal or read error turns into its text, so comparing with "none" or "1" fails with a
  // readable message instead of reading a value that is not there.
  if (!r) return r.error().diagnostic();
  // The first dereference opens the result, the second the optional. std::to_string promotes the
  // uint8_t to int, so rule 2 gives "2" and not a control character.
  return r->has_value() ? std::to_string(**r) : "none";
}

// Covers the ways to need no authority: another type, no envelope, a reference that is a number
// instead of a string, and an id with no row behind it. "recants" counts as a withdrawal in the
// delegation walk, yet this rule ignores it before reading anything.
TEST(RelationalWithdraws, AdmittedWithoutNumberWhenNothingIsNamed) {
  FakeDirectory dir;
  EXPECT_EQ(number_of(check_withdraws_rule(dir, submitted("x", "y", "recants", withdrawing("att-1")))),
            "none");
  EXPECT_TRUE(dir.reads.empty()) << "other types read nothing";
  EXPECT_EQ(number_of(check_withdraws_rule(dir, submitted("x", "y", "withdraws"))), "none");
  EXPECT_EQ(number_of(check_withdraws_rule(
                dir, submitted("x", "y", "withdraws",
                               json::Value(json::Object{{"references_attestation_id", 7}})))),
            "none");
  EXPECT_EQ(number_of(check_withdraws_rule(dir, withdraws_by("x", "missing"))), "none");
}

TEST(RelationalWithdraws, HeldBytesAnnouncementOnlyByItsHolder) {
  FakeDirectory dir;
  dir.attest("holder", "holder", "holds_bytes:sha256:abcd");  // att-1
  // This edge runs from the issuer to the target's producer, the shape that earns rule 4 for an
  // ordinary row. The refusal below therefore shows that a holds_bytes target is closed even to a
  // valid consent_revocation chain.
  dir.delegate("other", "holder", {"consent_revocation"});
  EXPECT_EQ(number_of(check_withdraws_rule(dir, withdraws_by("holder", "att-1"))), "none");
  const auto& refused =
      refusal<fe::WithdrawsNotAdmitted>(check_withdraws_rule(dir, withdraws_by("other", "att-1")));
  EXPECT_EQ(refused.issuer, "other");
  EXPECT_EQ(refused.target_attestation_id, "att-1");
}

// The numbers also fix precedence: an issuer who fits several rules gets the lowest one. The
// producer of att-3 is its subject too and is recorded under 1, not 2.
TEST(RelationalWithdraws, RuleNumbers) {
  FakeDirectory dir;
  // Ids follow insertion order, so a row added ahead of these three would shift the targets that
  // the cases below name.
  dir.attest("producer", "about", "scores").subject_key_ids = {"subj"};      // att-1
  dir.attest("producer", "about", "scores");                                 // att-2, no subjects
  dir.attest("producer", "about", "scores").subject_key_ids = {"producer"};  // att-3
  dir.attest("twin", "twin", "scores",
             json::Value(json::Object{{"dimension", "identity:canonical_binding:subj"}}));
  // A binding with nothing after its last colon names no key, so it must not match a target whose
  // subject list is empty.
  dir.attest("bare", "bare", "scores",
             json::Value(json::Object{{"dimension", "identity:canonical_binding:"}}));
  // Two hops: the walk starts at proxy, queues mid at depth 1, then finds subj among mid's rows.
  // The consent_revocation walk runs without attenuation, so the sub-delegation flag on the first
  // edge plays no part.
  dir.delegate("proxy", "mid", {"consent_revocation"});
  dir.delegate("mid", "subj", {"consent_revocation"});
  dir.delegate("agent-of-producer", "producer", {"consent_revocation"});

  // Against att-1, agent-of-producer reaches the producer but not subj, so rule 3 fails and rule 4
  // admits. Against att-2 there is no subject to reach, which leaves rule 4 as the only route for
  // a delegate.
  const std::vector<std::tuple<const char*, std::string, std::string, std::optional<std::uint8_t>>> cases = {
      {"producer who is also a subject", "producer", "att-3", 1},
      {"subject", "subj", "att-1", 2},
      {"canonical binding to a subject", "twin", "att-1", 2},
      {"consent_revocation chain to a subject", "proxy", "att-1", 3},
      {"chain to the producer only", "agent-of-producer", "att-1", 4},
      {"no subjects: chain to the producer", "agent-of-producer", "att-2", 4},
  };
  for (const auto& [name, by, target, expected] : cases) {
    const auto rule = check_withdraws_rule(dir, withdraws_by(by, target));
    ASSERT_TRUE(rule.has_value()) << name << ": " << rule.error().diagnostic();
    EXPECT_EQ(*rule, expected) << name;
  }
  // With att-2 as the target, proxy still reaches mid and subj, but neither is the producer and
  // the row lists no subjects. A chain that earns rule 3 on one row is worth nothing on another.
  for (const char* stranger : {"bare", "nobody", "proxy"}) {
    const auto& refused =
        refusal<fe::WithdrawsNotAdmitted>(check_withdraws_rule(dir, withdraws_by(stranger, "att-2")));
    EXPECT_EQ(refused.issuer, stranger);
    EXPECT_EQ(refused.target_attestation_id, "att-2");
  }
}

TEST(RelationalWithdraws, FailedReadsAreReturned) {
  // A fresh directory for each operation keeps one failure from hiding the other. The issuer has
  // to be a stranger: the producer or a listed subject could be admitted on the target row alone,
  // before the issuer's own rows are needed.
  for (const char* operation : {"get_attestation", "list_attestations_by"}) {
    FakeDirectory dir;
    dir.attest("producer", "about", "scores").subject_key_ids = {"subj"};
    dir.failing.insert(operation);
    const auto rule = check_withdraws_rule(dir, withdraws_by("stranger", "att-1"));
    ASSERT_FALSE(rule.has_value()) << operation;
    EXPECT_EQ(rule.error().message(), "backend: " + std::string(operation) + " failed");
  }
}

// ---- moderation and reconsideration authority ---------------------------------------------------

records::Attestation moderation(std::string by, std::string dimension, std::optional<std::string> community,
                                std::vector<std::string> subjects = {}) {
  json::Object envelope{{"dimension", json::Value(std::move(dimension))}};
  // Without a community the key is left out of the envelope altogether, not stored as null.
  if (community) envelope.insert_or_assign("community_id", json::Value(std::move(*community)));
  return submitted(std::move(by), "content", "scores", json::Value(std::move(envelope)), std::move(subjects));
}

// The colon is part of the prefix: "moderation" is an ordinary dimension, while "moderation:" with
// nothing after it is already governed. The "rates" row shows that the type must be "scores" as
// well.
TEST(RelationalAuthority, OnlyModerationAndReconsiderationDimensions) {
  FakeDirectory dir;
  EXPECT_TRUE(check_moderation_authority(dir, moderation("x", "moderation", std::nullopt)).has_value());
  EXPECT_TRUE(check_moderation_authority(dir, moderation("x", "reconsideration", std::nullopt)).has_value());
  EXPECT_TRUE(
      check_moderation_authority(
          dir, submitted("x", "y", "rates", json::Value(json::Object{{"dimension", "moderation:spam"}})))
          .has_value());
  EXPECT_TRUE(dir.reads.empty());

  const auto& refused = refusal<fe::DelegatedScopeUnauthorized>(
      check_moderation_authority(dir, moderation("x", "moderation:", std::nullopt)));
  EXPECT_EQ(refused.signer, "x");
  // With no community to name, on_behalf_of carries the dimension instead.
  EXPECT_EQ(refused.on_behalf_of, "moderation:");
  EXPECT_EQ(refused.scope, "moderate");
  EXPECT_EQ(refusal<fe::DelegatedScopeUnauthorized>(
                check_moderation_authority(dir, moderation("x", "reconsideration:appeal", std::nullopt)))
                .scope,
            "review");
}

TEST(RelationalAuthority, ListingOneselfAsSubjectGrantsNothing) {
  FakeDirectory dir;
  dir.add_key("x", "user");
  dir.add_key("friend", "user");
  // The edge from friend to x would be a usable moderate chain if friend were a steward. The
  // second case lists friend as a subject to show that this does not make friend one.
  dir.delegate("friend", "x", {"moderate"});
  refusal<fe::DelegatedScopeUnauthorized>(
      check_moderation_authority(dir, moderation("x", "moderation:spam", std::nullopt, {"x"})));
  refusal<fe::DelegatedScopeUnauthorized>(
      check_moderation_authority(dir, moderation("x", "moderation:spam", std::nullopt, {"friend"})));
}

TEST(RelationalAuthority, CommunityStewardsAndTheirDelegates) {
  FakeDirectory dir;
  dir.add_key("founder", "user");
  dir.add_key("member", "user");
  dir.add_key("roleless", "user");
  // An agent key with no user role and no delegation from a user fails is_steward_bound, so bot's
  // membership of "flat" gives it no authority to pass on.
  dir.add_key("bot", "agent");  // not steward-bound
  // Under founder_only just the "founder" role makes a steward, so both a plain member and a
  // member without a role are left out. Under "majority" membership is enough, provided the member
  // is steward-bound.
  dir.add_community("founded", "founder_only",
                    {{"founder", "founder"}, {"member", "member"}, {"roleless", std::nullopt}});
  dir.add_community("flat", "majority", {{"member", "member"}, {"bot", std::nullopt}});
  // The last argument is the sub-delegation flag. From founder the walk queues mod-a with the flag
  // set and goes on to mod-b, whose {moderate} lies within {moderate, review}. It also queues
  // mod-c, but with the flag false it never reads mod-c's rows, so mod-d stays unreached.
  dir.delegate("founder", "mod-a", {"moderate", "review"}, true);
  dir.delegate("mod-a", "mod-b", {"moderate"});
  dir.delegate("founder", "mod-c", {"moderate"}, false);
  dir.delegate("mod-c", "mod-d", {"moderate"});
  dir.delegate("bot", "bot-mod", {"moderate"});

  // mod-b fails for "reconsideration:appeal" because that needs the review scope, and the walk
  // skips the edge from mod-a to mod-b, which carries moderate alone.
  const std::vector<std::tuple<const char*, std::string, std::string, std::string, bool>> cases = {
      {"founder of founder_only", "founder", "founded", "moderation:spam", true},
      {"plain member of founder_only", "member", "founded", "moderation:spam", false},
      {"roleless member of founder_only", "roleless", "founded", "moderation:spam", false},
      {"any member of another protocol", "member", "flat", "moderation:spam", true},
      {"delegate of a founder", "mod-a", "founded", "moderation:spam", true},
      {"delegate for review", "mod-a", "founded", "reconsideration:appeal", true},
      {"sub-delegate, narrowing and allowed", "mod-b", "founded", "moderation:spam", true},
      {"sub-delegate without sub-delegation", "mod-d", "founded", "moderation:spam", false},
      {"delegate lacking the scope", "mod-b", "founded", "reconsideration:appeal", false},
      {"delegate of an unbound member", "bot-mod", "flat", "moderation:spam", false},
      {"unknown community", "founder", "nowhere", "moderation:spam", false},
  };
  for (const auto& [name, by, community, dimension, admitted] : cases)
    EXPECT_EQ(check_moderation_authority(dir, moderation(by, dimension, community)).has_value(), admitted)
        << name;
}

TEST(RelationalAuthority, FailedCommunityLookupIsReturned) {
  FakeDirectory dir;
  dir.failing.insert("lookup_community");
  const auto r = check_moderation_authority(dir, moderation("x", "moderation:spam", "c"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "backend: lookup_community failed");
}

// ---- node agency and user-target binding --------------------------------------------------------

records::Attestation delegation(std::string by, std::string to, std::vector<std::string> scopes) {
  // An empty scope list still produces a "scope" array with no elements, which the node agency
  // test relies on.
  json::Array values;
  for (auto& s : scopes) values.emplace_back(std::move(s));
  return submitted(std::move(by), std::move(to), "delegates_to",
                   json::Value(json::Object{{"scope", json::Value(std::move(values))}}));
}

// Node-only is judged over the roles in the list: "node,node" is still node-only, whereas
// "node,user" has a second role and may receive any scope. A key that is not registered is not
// treated as a node.
TEST(RelationalNodeAgency, NodeOnlyKeysReceiveInfraScopesOnly) {
  FakeDirectory dir;
  dir.add_key("n", "node");
  dir.add_key("nn", "node,node");
  dir.add_key("nu", "node,user");
  const auto& refused = refusal<fe::NodeAgencyForbidden>(
      check_node_agency(dir, delegation("g", "n", {"infra:x", "zz", "act"})));
  EXPECT_EQ(refused.attested_key_id, "n");
  // Offending scopes come back sorted and without the permitted ones: "infra:x", "zz", "act" gives
  // "act", "zz".
  EXPECT_EQ(refused.offending_scopes, (std::vector<std::string>{"act", "zz"}));
  // A delegation with no scopes is refused as well, so an empty offending list does not mean that
  // the row was admitted.
  EXPECT_TRUE(refusal<fe::NodeAgencyForbidden>(check_node_agency(dir, delegation("g", "n", {})))
                  .offending_scopes.empty());
  refusal<fe::NodeAgencyForbidden>(check_node_agency(dir, delegation("g", "nn", {"act"})));

  EXPECT_TRUE(check_node_agency(dir, delegation("g", "n", {"infra:x", "infra:y"})).has_value());
  EXPECT_TRUE(check_node_agency(dir, delegation("g", "nu", {"act"})).has_value());
  EXPECT_TRUE(check_node_agency(dir, delegation("g", "unregistered", {"act"})).has_value());
  EXPECT_TRUE(check_node_agency(dir, submitted("g", "n", "scores")).has_value());
}

// An empty reason in the table stands for admission. The target is judged before the granter:
// ghost is unregistered in both of its cases as granter, but the unverified target is reported
// first, and granter_unresolved appears only once the target is a known minor.
TEST(RelationalUserTarget, OnlyAnAdultUserMayBindAMinor) {
  FakeDirectory dir;
  dir.add_key("witness", "witness");  // the age assurer
  dir.add_key("kid", "user");
  dir.attest("witness", "kid", "age_assurance:minor");
  dir.add_key("grown", "user");
  dir.attest("witness", "grown", "age_assurance:adult");
  dir.add_key("unverified", "user");
  dir.add_key("adult-agent", "agent");
  // The age witness makes this key an adult, so its refusal can only come from the missing user
  // role.
  dir.attest("witness", "adult-agent", "age_assurance:adult");
  dir.add_key("bot", "agent");

  const std::vector<std::tuple<const char*, std::string, std::string, std::string_view>> cases = {
      {"adult user binds a minor", "grown", "kid", ""},
      {"target not a user", "grown", "bot", ""},
      {"target not registered", "grown", "ghost", ""},
      {"adult target", "grown", "grown", "target_is_self_sovereign"},
      {"unverified target", "ghost", "unverified", "target_age_unverified"},
      {"unregistered granter", "ghost", "kid", "granter_unresolved"},
      {"granter of unknown age", "unverified", "kid", "granter_not_adult_user"},
      {"minor granter", "kid", "kid", "granter_not_adult_user"},
      {"adult granter without the user role", "adult-agent", "kid", "granter_not_adult_user"},
  };
  for (const auto& [name, by, to, reason] : cases) {
    const auto r = check_user_target_steward_binding(dir, delegation(by, to, {"care"}));
    if (reason.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not touched on an
      // admitted result.
      EXPECT_TRUE(r.has_value()) << name << ": " << r.error().diagnostic();
      continue;
    }
    const auto& refused = refusal<fe::UserTargetStewardBindingForbidden>(r);
    EXPECT_EQ(refused.target_key_id, to) << name;
    EXPECT_EQ(refused.reason, reason) << name;
  }
}

// ---- reserved type prefixes ---------------------------------------------------------------------

TEST(RelationalReservedPrefixes, CapacityAndSelfDeclaredLevel) {
  FakeDirectory dir;
  const auto& capacity = refusal<fe::CapacitySelfEmissionRejected>(
      check_reserved_type_prefixes(dir, submitted("k", "k", "capacity:gpu")));
  EXPECT_EQ(capacity.key_id, "k");
  EXPECT_EQ(capacity.attestation_type, "capacity:gpu");
  // The same type about another key passes: the refusal depends on attester and attested key being
  // equal, not on the capacity prefix alone.
  EXPECT_TRUE(check_reserved_type_prefixes(dir, submitted("k", "other", "capacity:gpu")).has_value());

  // The reserved level matches as the whole type or when a colon follows it.
  // "age_self_declared:levelled" merely shares the leading letters and is admitted below.
  for (const char* type : {"age_self_declared:level", "age_self_declared:level:3"}) {
    const auto& level =
        refusal<fe::DimensionRejected>(check_reserved_type_prefixes(dir, submitted("k", "k", type)));
    EXPECT_EQ(level.dimension, type);
    EXPECT_EQ(level.reason, "self_declared_level_reserved");
  }
  EXPECT_TRUE(
      check_reserved_type_prefixes(dir, submitted("k", "k", "age_self_declared:levelled")).has_value());
  EXPECT_TRUE(check_reserved_type_prefixes(dir, submitted("k", "k", "age_self_declared:minor")).has_value());
  EXPECT_TRUE(dir.reads.empty()) << "unreserved types need no emitter lookup";
}

// Unlike the user role, which is looked for inside a comma-separated list, the emitter's
// identity_type must equal the required one exactly. "accord_holder,user" is therefore refused
// although it contains accord_holder.
TEST(RelationalReservedPrefixes, EmitterTypeIsComparedWhole) {
  FakeDirectory dir;
  dir.add_key("holder", "accord_holder");
  dir.add_key("holder-user", "accord_holder,user");
  dir.add_key("substrate", "substrate_persist");
  dir.add_key("witness", "witness");
  dir.add_key("user", "user");

  EXPECT_TRUE(check_reserved_type_prefixes(dir, submitted("holder", "x", "accord:charter")).has_value());
  EXPECT_TRUE(
      check_reserved_type_prefixes(dir, submitted("substrate", "x", "hard_case:removal")).has_value());
  EXPECT_TRUE(
      check_reserved_type_prefixes(dir, submitted("witness", "x", "age_assurance:adult")).has_value());

  const auto& accord = refusal<fe::AccordDimensionRequiresAccordHolder>(
      check_reserved_type_prefixes(dir, submitted("holder-user", "x", "accord:charter")));
  EXPECT_EQ(accord.dimension, "accord:charter");
  EXPECT_EQ(accord.identity_type, "accord_holder,user");

  const auto& hard_case = refusal<fe::ReservedPrefixEmitterMismatch>(
      check_reserved_type_prefixes(dir, submitted("ghost", "x", "hard_case:removal")));
  EXPECT_EQ(hard_case.prefix, "hard_case:");
  EXPECT_EQ(hard_case.required, (std::vector<std::string>{"substrate_persist"}));
  // An unregistered emitter is reported with an empty identity type and refused as a mismatch, not
  // as a read error.
  EXPECT_EQ(hard_case.got_identity_type, "");

  const auto& reserved = refusal<fe::ReservedPrefixEmitterMismatch>(
      check_reserved_type_prefixes(dir, submitted("user", "x", "age_assurance:adult")));
  EXPECT_EQ(reserved.dimension, "age_assurance:adult");
  EXPECT_EQ(reserved.prefix, "age_assurance:");
  EXPECT_EQ(reserved.required, (std::vector<std::string>{"witness"}));
  EXPECT_EQ(reserved.got_identity_type, "user");

  // Set last, because the checks above need the key lookup to work. The same holder row that was
  // admitted earlier now returns the read error.
  dir.failing.insert("lookup_public_key");
  EXPECT_EQ(check_reserved_type_prefixes(dir, submitted("holder", "x", "accord:charter")).error().message(),
            "backend: lookup_public_key failed");
}

TEST(RelationalRules, RunInOrderAndPassTheWithdrawsNumber) {
  FakeDirectory dir;
  dir.attest("producer", "about", "scores");  // att-1
  // The number has to survive the four later rules, all of which let a "withdraws" row through
  // here.
  EXPECT_EQ(number_of(check_relational_rules(dir, withdraws_by("producer", "att-1"))), "1");

  dir.add_key("n", "node");
  // Node agency refuses before the reserved-prefix rule would look at the emitter.
  refusal<fe::NodeAgencyForbidden>(check_relational_rules(dir, delegation("g", "n", {"act"})));
  refusal<fe::WithdrawsNotAdmitted>(check_relational_rules(dir, withdraws_by("stranger", "att-1")));
  // A row that no rule concerns ends with no number, the same result as a withdrawal that needs no
  // authority.
  EXPECT_EQ(number_of(check_relational_rules(dir, submitted("a", "b", "scores"))), "none");
}

}  // namespace relational_rules_cases
}  // namespace
}  // namespace morva::persist::federation
