// Organisation authority: claims read from envelopes, role decisions through signed chains to an
// anchor (cycles, missing keys, missing halves, canonical bytes), and the steward quorum.
#include "morva-verify-core/org_authority.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Four hybrid signers are shared by the whole suite, while signed envelopes are made per test.
// Tests build memberships with membership(), pass their evidence to decide() and compare one
// string that holds both the reason and the attesting key.
class OrgAuthority : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new std::vector<HybridSigner>();
    keys->emplace_back("root", 91);
    keys->emplace_back("adm", 92);
    keys->emplace_back("adm2", 93);
    keys->emplace_back("u", 94);
  }
  static void TearDownTestSuite() { delete keys; }
  static inline std::vector<HybridSigner>* keys = nullptr;
  // The id must name one of the four signers from SetUpTestSuite, because the search result is
  // dereferenced directly.
  static const HybridSigner& key(std::string_view id) {
    return *std::find_if(keys->begin(), keys->end(), [&](const HybridSigner& k) { return k.id == id; });
  }

  // Envelopes and signature texts live here so that evidence can borrow them.
  struct Signed {
    json::Value envelope;
    std::string ed;
    std::string pq;
    // Setting this to false withholds the ML-DSA-65 half from the evidence while pq itself stays
    // in place.
    bool with_pq = true;
    // The result points into this object, so the object must stay alive and unmoved while the
    // evidence is in use.
    OrgMembershipEvidence evidence() const {
      return {&envelope, ed, with_pq ? std::optional<std::string_view>(pq) : std::nullopt};
    }
  };
  // A deque, because push_back leaves references to existing elements valid. With a vector, a
  // later membership() call could invalidate the references and pointers that tests already hold.
  std::deque<Signed> store;

  // Signs a fresh envelope with the attester's key and returns a reference that stays valid for
  // the rest of the test. The attester must be one of the four signers; the user can be any text.
  const Signed& membership(std::string user, std::string role, std::string attester,
                           std::string status = "active", std::string org = "org-1") {
    json::Value env = json::Object{{"user_id", user},
                                   {"org_id", org},
                                   {"role", role},
                                   {"status", status},
                                   {"attesting_key_id", attester},
                                   {"note", 1}};
    // Signing has to come before the next line, which moves the envelope into the store.
    const auto pair = key(attester).sign(*jcs_canonical_bytes(env));
    store.push_back({std::move(env), base64_encode(pair.classical), base64_encode(pair.pqc)});
    return store.back();
  }
  // Entries follow the order of ids, so with the default list root is at index 0.
  std::vector<ThresholdMember> known(std::initializer_list<std::string_view> ids = {"root", "adm", "adm2",
                                                                                    "u"}) const {
    std::vector<ThresholdMember> out;
    for (std::string_view id : ids) out.push_back(key(id).entry());
    return out;
  }
  // Only root is an anchor; the other three signers need a chain that ends at it.
  const std::vector<std::string> anchors{"root"};

  // Gives the bare reason for a refusal and, for example, "Authorized by root" for a grant. The
  // key named is the one that signed the granting membership, which need not be the anchor. An
  // authorised decision without a key would show as "?".
  std::string decide(std::string actor, OrgRole required, std::vector<OrgMembershipEvidence> records,
                     std::vector<ThresholdMember> known_keys) const {
    const OrgRoleDecision d = check_org_role(actor, "org-1", required, records, known_keys, anchors);
    std::string out(reason_name(d.reason));
    if (d.authorised) out += " by " + d.attesting_key_id.value_or("?");
    return out;
  }
};

TEST_F(OrgAuthority, ClaimsFromEnvelopes) {
  // A suspended membership still parses, only as inactive, and the extra member "x" does no harm.
  const json::Value good = *json::parse_text(
      R"({"role":"key_manager","status":"suspended","user_id":"u","org_id":"o","attesting_key_id":"k","x":[]})");
  auto claim = parse_org_membership({&good, "", std::nullopt});
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->role, OrgRole::KeyManager);
  EXPECT_FALSE(claim->active);
  EXPECT_EQ(claim->attesting_key_id, "k");

  // In order: an unknown role, no attesting key, a status that is a number, no role, and an
  // envelope that is not an object.
  for (const char* text :
       {R"({"role":"owner","status":"active","user_id":"u","org_id":"o","attesting_key_id":"k"})",
        R"({"role":"viewer","status":"active","user_id":"u","org_id":"o"})",
        R"({"role":"viewer","status":1,"user_id":"u","org_id":"o","attesting_key_id":"k"})",
        R"({"status":"active","user_id":"u","org_id":"o","attesting_key_id":"k"})", R"([1])"}) {
    const json::Value v = *json::parse_text(text);
    EXPECT_FALSE(parse_org_membership({&v, "", std::nullopt}).has_value()) << text;
  }
}

// Declared ahead because the fixture takes RoleCase as its parameter while the callbacks in
// RoleCase take the fixture.
struct RoleCase;

// The memberships the role rows draw on, made for each row by the fixture.
class OrgRoleDecisions : public OrgAuthority, public ::testing::WithParamInterface<RoleCase> {
 public:
  // Public so that the instantiation at namespace scope can call it.
  static const std::vector<RoleCase>& rows();

 protected:
  void SetUp() override {
    km = &membership("u", "key_manager", "root");
    u_admin = &membership("u", "org_admin", "adm");
    adm_admin = &membership("adm", "org_admin", "root");
    // Signed by the anchor itself, like other_org below, so the status or the organisation is the
    // only ground for refusal.
    suspended = &membership("u", "org_admin", "root", "suspended");
    other_org = &membership("u", "org_admin", "root", "active", "org-2");
    adm_viewer = &membership("adm", "viewer", "root");
    // A copy, so clearing with_pq leaves the stored membership as it was.
    no_pq = membership("u", "org_admin", "root");
    no_pq.with_pq = false;
    tampered = membership("u", "org_admin", "root");
    // The value changes from 1 to 2 after signing. No claim field reads "note", so the membership
    // still parses and qualifies, and only its signature fails.
    tampered.envelope.as_object().insert_or_assign("note", 2);
  }
  const Signed* km = nullptr;
  const Signed* u_admin = nullptr;
  const Signed* adm_admin = nullptr;
  const Signed* suspended = nullptr;
  const Signed* other_org = nullptr;
  const Signed* adm_viewer = nullptr;
  Signed no_pq;
  Signed tampered;
};

// Records and keys are given as functions because the rows are built before any fixture exists;
// each test calls them on its own instance after SetUp.
struct RoleCase {
  const char* name;
  std::string actor;
  OrgRole required;
  std::function<std::vector<OrgMembershipEvidence>(const OrgRoleDecisions&)> records;
  std::function<std::vector<ThresholdMember>(const OrgRoleDecisions&)> known_keys;
  std::string expected;
};

const std::vector<RoleCase>& OrgRoleDecisions::rows() {
  using F = const OrgRoleDecisions&;
  using Records = std::vector<OrgMembershipEvidence>;
  const auto all_known = [](F f) { return f.known(); };
  // Built on the first call and kept, so the returned reference stays valid for both uses in the
  // instantiation below.
  static const std::vector<RoleCase> cases = {
      {"key manager for key manager", "u", OrgRole::KeyManager, [](F f) { return Records{f.km->evidence()}; },
       all_known, "Authorized by root"},
      {"key manager for operator", "u", OrgRole::Operator, [](F f) { return Records{f.km->evidence()}; },
       all_known, "NoQualifyingGrant"},
      {"admin through an anchored admin", "u", OrgRole::Viewer,
       [](F f) { return Records{f.u_admin->evidence(), f.adm_admin->evidence()}; }, all_known,
       "Authorized by adm"},
      {"attester without an admin membership", "u", OrgRole::Viewer,
       [](F f) { return Records{f.u_admin->evidence(), f.adm_viewer->evidence()}; }, all_known,
       "ChainNotAnchored"},
      {"suspended", "u", OrgRole::Viewer, [](F f) { return Records{f.suspended->evidence()}; }, all_known,
       "NoQualifyingGrant"},
      {"other organisation", "u", OrgRole::Viewer, [](F f) { return Records{f.other_org->evidence()}; },
       all_known, "NoQualifyingGrant"},
      {"anchor key not among known keys", "u", OrgRole::KeyManager,
       [](F f) { return Records{f.km->evidence()}; }, [](F f) { return f.known({"adm", "u"}); },
       "ChainNotAnchored"},
      {"no ML-DSA-65 half", "u", OrgRole::Viewer, [](F f) { return Records{f.no_pq.evidence()}; }, all_known,
       "ChainNotAnchored"},
      {"envelope changed after signing", "u", OrgRole::Viewer,
       [](F f) { return Records{f.tampered.evidence()}; }, all_known, "ChainNotAnchored"},
      {"a later claim succeeds", "u", OrgRole::Viewer,
       [](F f) {
         // The first record qualifies but lacks a signature half, which sets ChainNotAnchored. The
         // key manager record does not grant Viewer and is skipped. The third is an admin
         // membership signed by adm, whose own admin membership is signed by root, so the decision
         // is "Authorized by adm".
         return Records{f.no_pq.evidence(), f.km->evidence(), f.u_admin->evidence(), f.adm_admin->evidence()};
       },
       all_known, "Authorized by adm"},
  };
  return cases;
}

TEST_P(OrgRoleDecisions, RoleDecisions) {
  const RoleCase& c = GetParam();
  EXPECT_EQ(decide(c.actor, c.required, c.records(*this), c.known_keys(*this)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrgRoleDecisions, ::testing::ValuesIn(OrgRoleDecisions::rows()),
                         morva::test::row_names(OrgRoleDecisions::rows(), &RoleCase::name));

// The attesting key's entry has no ML-DSA-65 key: nothing it signed verifies.
TEST_F(OrgAuthority, ARootWithoutItsMlDsaHalfAnchorsNothing) {
  const Signed& km = membership("u", "key_manager", "root");
  std::vector<ThresholdMember> classical_root = known();
  // Index 0 is root. The membership carries both signature halves; only the key needed to check
  // the second one is gone.
  classical_root[0].mldsa65_public_key_base64.reset();
  EXPECT_EQ(decide("u", OrgRole::KeyManager, {km.evidence()}, classical_root), "ChainNotAnchored");
}

TEST_F(OrgAuthority, CyclesStopOnTheVisitedList) {
  // All three memberships are properly signed, so no signature check ends the walk. It visits adm,
  // then adm2, then meets adm again and stops. Root signed none of them, so the chain has no
  // anchor.
  const Signed& u_by_adm = membership("u", "org_admin", "adm");
  const Signed& adm_by_adm2 = membership("adm", "org_admin", "adm2");
  const Signed& adm2_by_adm = membership("adm2", "org_admin", "adm");
  EXPECT_EQ(decide("u", OrgRole::Operator,
                   {u_by_adm.evidence(), adm_by_adm2.evidence(), adm2_by_adm.evidence()}, known()),
            "ChainNotAnchored");
}

TEST_F(OrgAuthority, SignatureCoversTheCanonicalBytesNotTheText) {
  const Signed& km = membership("u", "key_manager", "root");
  // The same envelope rebuilt from a text with its members in another order.
  Signed reread = km;
  // The signatures are still those copied from km; only the envelope is replaced. They verify
  // because RFC 8785 sorts object members, which gives both envelopes the same bytes.
  reread.envelope = *json::parse_text(
      R"({"note":1,"attesting_key_id":"root","status":"active","role":"key_manager","org_id":"org-1","user_id":"u"})");
  EXPECT_EQ(decide("u", OrgRole::KeyManager, {reread.evidence()}, known()), "Authorized by root");
}

TEST_F(OrgAuthority, StewardQuorum) {
  const HybridSigner& f1 = key("root");
  const HybridSigner& f2 = key("adm");
  const HybridSigner& m = key("u");
  // Two founders and one plain member, so the number of signatures and the number that count can
  // differ.
  const std::vector<ThresholdMember> roster{f1.entry(Role::founder), f2.entry(Role::founder),
                                            m.entry(Role::member)};
  const json::Value envelope = *json::parse_text(R"({"partner_id":"p","capabilities_granted":["a","b"]})");
  const Bytes bytes = *jcs_canonical_bytes(envelope);
  // Reduces the result to one string, "ok" or the full error message, so the rows below also pin
  // the wording.
  const auto outcome = [&](std::vector<ThresholdSignature> sigs, std::uint64_t threshold) {
    auto r = verify_steward_quorum(envelope, roster, sigs, threshold);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(outcome({f1.threshold_signature(bytes), f2.threshold_signature(bytes)}, 2), "ok");
  // Both signatures are made over the right bytes, but m is not a founder, so the count is 1 of
  // the 2 needed.
  EXPECT_EQ(outcome({f1.threshold_signature(bytes), m.threshold_signature(bytes)}, 2),
            "Integrity check error: partner_record steward quorum not met: insufficient distinct valid "
            "signatures: 1 "
            "< threshold 2");
  // Three signers are present, yet only the two founders form the trusted set, so a threshold of 3
  // is refused as unreachable.
  EXPECT_EQ(
      outcome({f1.threshold_signature(bytes), f2.threshold_signature(bytes), m.threshold_signature(bytes)},
              3),
      "Integrity check error: partner_record steward quorum not met: threshold 3 exceeds the "
      "trusted-member-set "
      "size 2");
  // 1e400 is beyond the range of a double, so canonicalisation fails first. The empty signature
  // list is never counted, and the message therefore lacks the quorum prefix.
  const json::Value huge = json::Object{{"n", json::Value::number_text("1e400")}};
  auto r = verify_steward_quorum(huge, roster, {}, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Integrity check error: JCS canonicalization failed: invalid float value");
}

}  // namespace
}  // namespace morva::verify
