// Payment identifiers, organisation-admin authority over memberships in force, and the partner
// record's set-semantics and steward quorum, with real hybrid signatures.
#include "persist/records/groups/org_admin_checks.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace morva::persist::records {
namespace {
namespace org_admin_checks_cases {

using verify::testing::HybridSigner;

// Flattens a result to one string so that a table row can hold either outcome.
std::string outcome(const std::expected<void, federation::Error>& r) {
  return r ? "ok" : r.error().message();
}

// The envelope text doubles as the row's test name.
struct FirstMatchInWalkOrderCase {
  const char* envelope;
  const char* expected;  // the matched prefix, or "" for none
};

// The rows fix the order of the walk as well as the matching. In {"b":"tok_a","a":"ch_b"} the
// member a is visited first although it is written second, so ch_ is reported and not tok_. In
// {"price_":"x","z":"seti_1"} the name price_ has nothing after its prefix, so the walk goes on
// and finds seti_1. Capitals and the word custom do not match.
const std::vector<FirstMatchInWalkOrderCase>& first_match_in_walk_order_cases() {
  static const std::vector<FirstMatchInWalkOrderCase> cases = {
      {R"({"a":[1,{"b":["x","cus_A1"]}]})", "cus_"},
      {R"({"a":"cus_"})", ""},
      {R"({"a":"CUS_A1","b":"custom","c":12})", ""},
      {R"({"ch_x":1})", "ch_"},
      {R"({"b":"tok_a","a":"ch_b"})", "ch_"},
      {R"({"price_":"x","z":"seti_1"})", "seti_"},
      {R"(["in_1"])", "in_"},
      {R"(7)", ""},
  };
  return cases;
}

class PaymentIdentifiersRows : public ::testing::TestWithParam<FirstMatchInWalkOrderCase> {};

TEST_P(PaymentIdentifiersRows, FirstMatchInWalkOrder) {
  const FirstMatchInWalkOrderCase& c = GetParam();
  auto r = find_payment_identifier(*json::parse_text(c.envelope));
  if (*c.expected == '\0') {
    EXPECT_TRUE(r);
    return;
  }
  ASSERT_FALSE(r);
  // The full message is compared, which also proves that only the prefix is shown and not the text
  // that held it: cus_ appears, cus_A1 does not.
  EXPECT_EQ(r.error().message(),
            std::string("operational envelope carries a payment-processor identifier (matched "
                        "prefix \"") +
                c.expected + "\"); billing data MUST NOT federate");
}

INSTANTIATE_TEST_SUITE_P(Rows, PaymentIdentifiersRows, ::testing::ValuesIn(first_match_in_walk_order_cases()),
                         morva::test::row_names(first_match_in_walk_order_cases(),
                                                &FirstMatchInWalkOrderCase::envelope));

TEST(PaymentIdentifiers, PrefixOfAnIdentifier) {
  EXPECT_EQ(payment_identifier_prefix("txn_9"), "txn_");
  EXPECT_EQ(payment_identifier_prefix("ii_"), std::nullopt);
}

// Helpers public: the case tables below build their rows with them once the keys exist.
class OrgAdmin : public ::testing::Test {
 public:
  // GoogleTest runs this once for each suite built on the fixture, before that suite's first test,
  // so the signers are made anew for each suite and shared by its tests.
  static void SetUpTestSuite() {
    keys = new std::vector<HybridSigner>();
    keys->emplace_back("root", 71);
    keys->emplace_back("adm", 72);
    keys->emplace_back("stranger", 73);
  }
  static void TearDownTestSuite() { delete keys; }
  // Null until SetUpTestSuite has run. Parameter tables are built earlier, when tests are
  // registered, so a table must not sign anything itself; it stores functions that are called
  // inside the test.
  static inline std::vector<HybridSigner>* keys = nullptr;
  // The id must be root, adm or stranger; another one would dereference the end iterator.
  static const HybridSigner& key(std::string_view id) {
    return *std::find_if(keys->begin(), keys->end(), [&](const HybridSigner& k) { return k.id == id; });
  }

  // Builds a membership row and signs it with the signer's key. The defaults give an active
  // membership of org-1, the organisation that check() asks about.
  static OrgMembership membership(std::string id, std::string user, std::string role, std::string signer,
                                  std::int64_t asserted, std::string status = "active",
                                  std::string org = "org-1") {
    OrgMembership m;
    m.attestation_id = std::move(id);
    m.user_id = user;
    m.org_id = org;
    m.role = role;
    m.status = status;
    m.asserted_at = *Timestamp::from_unix(asserted, 0);
    m.attesting_key_id = signer;
    // The envelope leaves out attestation_id, asserted_at, withdrawn_at and valid_until. That is
    // why rows below can set the last two after signing without spoiling the signatures.
    m.signed_envelope = json::Object{
        {"user_id", user}, {"org_id", org}, {"role", role}, {"status", status}, {"attesting_key_id", signer}};
    // Both halves sign the canonical bytes, so the envelope must be complete by this point.
    const auto pair = key(signer).sign(*verify::jcs_canonical_bytes(m.signed_envelope));
    m.ed25519_signature_base64 = base64_encode(pair.classical);
    m.mldsa65_signature_base64 = base64_encode(pair.pqc);
    return m;
  }

  // Asks about org-1 with now fixed at 1000, the instant that the times in the table are measured
  // against. Every key is in the directory, the stranger's included, so a refusal of the
  // stranger's grant does not come from an unknown key.
  std::string check(std::string actor, std::vector<OrgMembership> memberships) {
    std::vector<verify::ThresholdMember> directory;
    for (const HybridSigner& k : *keys) directory.push_back(k.entry());
    return outcome(
        require_org_admin(actor, "org-1", memberships, directory, roots, *Timestamp::from_unix(1000, 0)));
  }
  const std::vector<std::string> roots{"root"};
};

// The opening words come from the OperationalAuthority error; require_org_admin supplies the text
// from "actor" on.
std::string refused_admin(const char* actor, const char* reason) {
  return "operational-data authority not established: actor " + std::string(actor) +
         " lacks OrgAdmin in org org-1 (reason: " + reason + ")";
}

// The plain valid grant, made by the root steward at time 100, from which several rows start. It
// signs, so it may be called only once the keys exist.
OrgMembership admin_membership() { return OrgAdmin::membership("m1", "adm", "org_admin", "root", 100); }

struct AuthorityCase {
  const char* name;
  const char* actor;
  std::function<std::vector<OrgMembership>()> memberships;  // signed once the keys exist
  std::string expected;
};

const std::vector<AuthorityCase>& authority_cases() {
  using M = std::vector<OrgMembership>;
  // Wrapping the call in a generic lambda keeps the default arguments usable. The rows capture it
  // by copy, because the static table outlives this function's locals.
  const auto membership = [](auto&&... args) { return OrgAdmin::membership(args...); };
  static const std::vector<AuthorityCase> cases = {
      {"root steward, nothing stored", "root", [] { return M{}; }, "ok"},
      {"admin granted by a root steward", "adm", [] { return M{admin_membership()}; }, "ok"},
      {"valid until the write itself", "adm",
       [] {
         OrgMembership until_now = admin_membership();
         // Equal to now, so the test for valid_until before now is false and the grant still
         // holds.
         until_now.valid_until = *Timestamp::from_unix(1000, 0);
         return M{until_now};
       },
       "ok"},
      {"no memberships", "adm", [] { return M{}; }, refused_admin("adm", "NoQualifyingGrant")},
      {"admin of another org only", "adm",
       [=] { return M{membership("m1", "adm", "org_admin", "root", 100, "active", "org-2")}; },
       refused_admin("adm", "NoQualifyingGrant")},
      {"operator role", "adm", [=] { return M{membership("m1", "adm", "operator", "root", 100)}; },
       refused_admin("adm", "NoQualifyingGrant")},
      {"status not active", "adm",
       [=] { return M{membership("m1", "adm", "org_admin", "root", 100, "suspended")}; },
       refused_admin("adm", "NoQualifyingGrant")},
      {"withdrawn", "adm",
       [] {
         OrgMembership withdrawn = admin_membership();
         // Any withdrawal time takes the row out of force; the time itself is not compared with
         // now.
         withdrawn.withdrawn_at = *Timestamp::from_unix(500, 0);
         return M{withdrawn};
       },
       refused_admin("adm", "NoQualifyingGrant")},
      {"valid_until in the past", "adm",
       [] {
         OrgMembership expired = admin_membership();
         // One second before now, the nearest whole second that counts as lapsed.
         expired.valid_until = *Timestamp::from_unix(999, 0);
         return M{expired};
       },
       refused_admin("adm", "NoQualifyingGrant")},
      {"replaced by a later deactivation", "adm",
       [=] {
         // m0 at 200 replaces m1 at 100, and being deactivated it leaves no qualifying grant. The
         // older active row is not used in its place.
         return M{admin_membership(), membership("m0", "adm", "org_admin", "root", 200, "deactivated")};
       },
       refused_admin("adm", "NoQualifyingGrant")},
      {"same time: the smaller attestation id is current", "adm",
       [=] {
         // Both rows are asserted at 100, so the id decides: m1 sorts before m2, the active row
         // stays current and the deactivated one is dropped.
         return M{admin_membership(), membership("m2", "adm", "org_admin", "root", 100, "deactivated")};
       },
       "ok"},
      {"granted by a key that is no admin", "adm",
       [=] { return M{membership("m1", "adm", "org_admin", "stranger", 100)}; },
       refused_admin("adm", "ChainNotAnchored")},
  };
  return cases;
}

class OrgAdminAuthority : public OrgAdmin, public ::testing::WithParamInterface<AuthorityCase> {};

TEST_P(OrgAdminAuthority, AuthorityFromMembershipsInForce) {
  const AuthorityCase& c = GetParam();
  // The memberships are built and signed here, inside the test, when the keys are there.
  EXPECT_EQ(check(c.actor, c.memberships()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrgAdminAuthority, ::testing::ValuesIn(authority_cases()),
                         morva::test::row_names(authority_cases(), &AuthorityCase::name));

// Derives from OrgAdmin for its signers; the authority check itself is not used.
class PartnerQuorum : public OrgAdmin {
 public:
  // Each signer signs the same canonical bytes. Naming one twice yields two signatures by one
  // steward, and the threshold is stored as given, so rows can ask for quorums that cannot be met.
  static SignedPartnerRecord record(const char* envelope, std::uint64_t threshold,
                                    std::vector<std::string> signers) {
    SignedPartnerRecord r;
    r.partner_record.signed_envelope = *json::parse_text(envelope);
    const Bytes bytes = *verify::jcs_canonical_bytes(r.partner_record.signed_envelope);
    for (const std::string& s : signers) r.steward_signatures.push_back(key(s).threshold_signature(bytes));
    r.threshold = threshold;
    return r;
  }
  // Works on its own copy and strips the ML-DSA half from one signature, leaving its Ed25519 half
  // as it was. An index past the end throws.
  static SignedPartnerRecord classical_only(SignedPartnerRecord r, std::size_t index) {
    r.steward_signatures.at(index).mldsa65_signature_base64.reset();
    return r;
  }
  std::string check_quorum(const SignedPartnerRecord& r) {
    // The roster has two members and leaves out the stranger, whose signature therefore counts for
    // nothing.
    const std::vector<verify::ThresholdMember> roster = {key("root").entry(), key("adm").entry()};
    return outcome(verify_partner_record_quorum(r, roster));
  }
};

// The part shared by the quorum refusals, with the wording of each layer in turn; a row adds only
// the final reason.
const std::string& quorum_refusal() {
  static const std::string quorum =
      "operational-data authority not established: partner_record quorum: Integrity check "
      "error: partner_record steward quorum not met: ";
  return quorum;
}

// Accepted although it looks irregular: the repeated "a" still counts as sorted, the numbers 3 and
// 1 are let through, and x is not one of the set-valued names, so its order is not checked.
constexpr const char* SORTED =
    R"({"capabilities_granted":["a","a","b"],"geographic_restrictions":[3,1],"x":["z","y"]})";

struct QuorumCase {
  const char* name;
  std::function<SignedPartnerRecord()> record;  // signed once the keys exist
  std::string expected;
};

// The unsorted row carries a root signature that would satisfy its threshold of 1, so the refusal
// comes from the order of the array. Thresholds of 0 and of 3 against a roster of two are refused
// with reasons of their own, not as a shortage of signatures.
const std::vector<QuorumCase>& quorum_cases() {
  const auto record = [](auto&&... args) { return PartnerQuorum::record(args...); };
  const std::string& quorum = quorum_refusal();
  static const std::vector<QuorumCase> cases = {
      {"two distinct stewards", [=] { return record(SORTED, 2, std::vector<std::string>{"root", "adm"}); },
       "ok"},
      {"unsorted set member",
       [=] { return record(R"({"capabilities_granted":["b","a"]})", 1, std::vector<std::string>{"root"}); },
       "partner_record set-semantics array not sorted: Integrity check error: set-semantics array "
       "`capabilities_granted` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes "
       "would "
       "diverge"},
      {"one steward twice", [=] { return record(SORTED, 2, std::vector<std::string>{"root", "root"}); },
       quorum + "insufficient distinct valid signatures: 1 < threshold 2"},
      {"threshold 0", [=] { return record(SORTED, 0, std::vector<std::string>{"root"}); },
       quorum + "threshold of 0 is never accepted"},
      {"threshold above the roster",
       [=] { return record(SORTED, 3, std::vector<std::string>{"root", "adm"}); },
       quorum + "threshold 3 exceeds the trusted-member-set size 2"},
      {"signer outside the roster", [=] { return record(SORTED, 1, std::vector<std::string>{"stranger"}); },
       quorum + "insufficient distinct valid signatures: 0 < threshold 1"},
      // A steward counts only with both halves: a valid Ed25519 signature alone is not enough.
      {"Ed25519 half only",
       [=] {
         // Index 1 is adm's signature. Without its second half only root counts, which gives 1
         // against a threshold of 2.
         return PartnerQuorum::classical_only(record(SORTED, 2, std::vector<std::string>{"root", "adm"}), 1);
       },
       quorum + "insufficient distinct valid signatures: 1 < threshold 2"},
  };
  return cases;
}

class PartnerQuorumRows : public PartnerQuorum, public ::testing::WithParamInterface<QuorumCase> {};

TEST_P(PartnerQuorumRows, SortedSetsThenDistinctStewards) {
  const QuorumCase& c = GetParam();
  // The record is signed at this call, after the suite's keys have been made.
  EXPECT_EQ(check_quorum(c.record()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, PartnerQuorumRows, ::testing::ValuesIn(quorum_cases()),
                         morva::test::row_names(quorum_cases(), &QuorumCase::name));

}  // namespace org_admin_checks_cases
}  // namespace
}  // namespace morva::persist::records
