// Storage budgets and corpus wants through their JSON layer, signed with real hybrid keys.
#include "persist/records/signing/signed_document_checks.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

using verify::testing::HybridSigner;

// The key pair is made once per suite and shared by its tests, which only read it. It does not
// exist before SetUpTestSuite has run, so the helpers that use it can be called from test bodies
// but not while parameter rows are being built.
class SignedDocuments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer = new HybridSigner("node", 55); }
  static void TearDownTestSuite() { delete signer; }
  static inline HybridSigner* signer = nullptr;

  static std::string ed_key() { return base64_encode(signer->ed_public); }
  static std::string pq_key() { return base64_encode(signer->pq_public); }

  // The build path: payload -> signing bytes -> signatures -> wire.
  static std::string signed_budget(const std::string& payload) {
    // The results are dereferenced unchecked, so this helper is only for payloads that pass the
    // structure rules. The same payload text goes into both calls, which keeps the signed bytes
    // and the wire in step.
    const Bytes bytes = *storage_budget_signing_bytes_json(payload);
    const auto pair = signer->sign(bytes);
    return *storage_budget_wire_json(payload, base64_encode(pair.classical), base64_encode(pair.pqc));
  }
  static std::string outcome(const std::expected<void, StorageContentionError>& r) {
    return r ? "ok" : r.error().lens_query_text();
  }
};

const std::string BUDGET =
    R"({"node_id":"n1","epoch_id":"e1","revision":7,"scopes":[{"cohort_scope":"community","budget_bytes":10,"pin_reserve_bytes":5},{"cohort_scope":"federation","budget_bytes":9,"pin_reserve_bytes":0}],"pinned_class":["a","b"]})";

// Changes the first occurrence only, so the pattern has to be specific enough to hit the intended
// place. If it does not occur at all, find returns npos and std::string::replace throws
// out_of_range, so a stale pattern fails the test instead of silently leaving the text as it was.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST_F(SignedDocuments, BudgetBuildAndVerify) {
  const std::string wire = signed_budget(BUDGET);
  EXPECT_TRUE(wire.starts_with(R"({"node_id":"n1","epoch_id":"e1","revision":7,"scopes":[)")) << wire;
  // The signature members must follow the payload members directly, with pinned_class as the last
  // of these.
  EXPECT_NE(wire.find(R"(,"pinned_class":["a","b"],"signature_ed25519_base64":")"), std::string::npos);

  auto malformed = verify_storage_budget_v1("{", ed_key(), pq_key());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind_token(), "storage_contention_malformed_json");
  EXPECT_TRUE(malformed.error().message().starts_with("storage-contention: malformed JSON ("))
      << malformed.error().message();
}

// Stands in for the edit step in rows that leave the signed wire as it is and vary the keys
// instead.
std::string same(const std::string& wire) { return wire; }

// The wire is given as an edit because the signed text exists only once the suite's signer does.
// Keys are optional for the same reason: an empty one is filled in with the signer's key inside
// the test body.
struct BudgetCase {
  const char* name;
  std::function<std::string(const std::string&)> wire;  // from the signed wire
  std::optional<std::string> ed_key, pq_key;            // none: the signer's
  std::string expected;
};

// Each failing row breaks one step of verification, and the expected text shows which step
// answered. Changing revision 7 to 8 leaves a well-formed document whose signing bytes differ, so
// only the signature fails. The ten-byte ML-DSA key is valid base64 and therefore also gets as far
// as the signature check. "AA" lacks its padding, which strict base64 refuses.
const std::vector<BudgetCase>& budget_cases() {
  static const std::vector<BudgetCase> cases = {
      {"verified", same, std::nullopt, std::nullopt, "ok"},
      {"unknown members ignored",
       [](const std::string& wire) { return replace(wire, R"({"node_id")", R"({"x":[1],"node_id")"); },
       std::nullopt, std::nullopt, "ok"},
      {"other revision: signature fails",
       [](const std::string& wire) { return replace(wire, R"("revision":7)", R"("revision":8)"); },
       std::nullopt, std::nullopt,
       "storage-contention: bound-hybrid signature did not verify (PQC-mandatory) "
       "(kind=storage_contention_signature_failed)"},
      {"short ML-DSA key", same, std::nullopt, base64_encode(Bytes(10, 1)),
       "storage-contention: bound-hybrid signature did not verify (PQC-mandatory) "
       "(kind=storage_contention_signature_failed)"},
      {"bad signature text beats a broken rule",
       [](const std::string& wire) {
         // Two faults at once: the pins are put out of order and an exclamation mark is placed at
         // the start of the signature text. The base64 error has to win, which fixes decoding
         // before the structure rules.
         return replace(replace(wire, R"(["a","b"])", R"(["b","a"])"), R"("signature_ed25519_base64":")",
                        R"("signature_ed25519_base64":"!)");
       },
       std::nullopt, std::nullopt,
       "storage-contention: malformed base64 (sig_ed25519) (kind=storage_contention_malformed_base64)"},
      {"broken rule after decoding",
       [](const std::string& wire) { return replace(wire, R"(["a","b"])", R"(["b","a"])"); }, std::nullopt,
       std::nullopt,
       "storage-contention: structural validation failed (pinned_class is not lexicographically sorted + "
       "deduplicated "
       "(PIN-NORMATIVE)) (kind=storage_contention_invalid)"},
      {"bad Ed25519 key text", same, "AA", std::nullopt,
       "storage-contention: malformed base64 (ed25519_pubkey) (kind=storage_contention_malformed_base64)"},
      {"bad ML-DSA key text", same, std::nullopt, "A===",
       "storage-contention: malformed base64 (ml_dsa_65_pubkey) (kind=storage_contention_malformed_base64)"},
  };
  return cases;
}

// SignedDocuments is a plain fixture, so the parameter interface is mixed in here. That keeps the
// shared signer and helpers without making the TEST_F tests take parameters.
class SignedBudgetRows : public SignedDocuments, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(SignedBudgetRows, BudgetBuildAndVerify) {
  const BudgetCase& c = GetParam();
  // The document is signed first and edited afterwards, so an edit to a payload member is not
  // covered by the signatures.
  const std::string wire = c.wire(signed_budget(BUDGET));
  EXPECT_EQ(outcome(verify_storage_budget_v1(wire, c.ed_key.value_or(ed_key()), c.pq_key.value_or(pq_key()))),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SignedBudgetRows, ::testing::ValuesIn(budget_cases()),
                         morva::test::row_names(budget_cases(), &BudgetCase::name));

TEST_F(SignedDocuments, PayloadRulesBeforeSigning) {
  // Raises the reserve of the community scope from 5 to 11 while its budget stays at 10, so the
  // message must name both numbers and the scope.
  auto over = storage_budget_signing_bytes_json(
      replace(BUDGET, R"("pin_reserve_bytes":5)", R"("pin_reserve_bytes":11)"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "storage-contention: structural validation failed (pin_reserve_bytes (11) exceeds budget_bytes "
            "(10) for "
            "scope community)");
  // The signature texts "a" and "b" play no part in the result: the payload is refused before they
  // are copied.
  auto want = corpus_want_wire_json(
      R"({"node_id":"n","epoch_id":"e","cohort_scope":"family","size_cap_bytes":1,"remaining_budget_bytes":1,"want":[]})",
      "a", "b");
  ASSERT_FALSE(want);
  EXPECT_EQ(want.error().kind_token(), "storage_contention_invalid");
}

TEST_F(SignedDocuments, SupersessionAndAdmission) {
  const std::string r7 =
      R"({"node_id":"n1","epoch_id":"e","revision":7,"scopes":[],"pinned_class":[],"signature_ed25519_base64":"","signature_ml_dsa_65_base64":""})";
  // The first 7 in the text is the revision, and the first n1 is the node id, so these short
  // patterns change just the intended member.
  const std::string r6 = replace(r7, "7", "6");
  const std::string other = replace(r6, "n1", "n2");
  EXPECT_TRUE(*storage_budget_supersedes(r7, r6));
  EXPECT_FALSE(*storage_budget_supersedes(r7, r7));
  // Here 7 is above 6, so the revision alone would say yes; the differing node id is what makes it
  // false.
  EXPECT_FALSE(*storage_budget_supersedes(r7, other));
  // The result itself is tested, not the bool inside it: "[]" must give an error, whereas the
  // lines above expect a value.
  EXPECT_FALSE(storage_budget_supersedes(r7, "[]"));

  const std::string want =
      R"({"node_id":"n","epoch_id":"e","cohort_scope":"community","size_cap_bytes":1000,"remaining_budget_bytes":5,"want":["c1","c2"],"signature_ed25519_base64":"","signature_ml_dsa_65_base64":""})";
  // The size cap is inclusive, so 1000 passes and 1001 does not. The want has only 5 in
  // remaining_budget_bytes and still admits 1000, which shows that this member is not consulted.
  // The c3 row fits the cap and fails because the id is not listed.
  EXPECT_TRUE(*corpus_want_admits_json(want, "c2", 1000));
  EXPECT_FALSE(*corpus_want_admits_json(want, "c2", 1001));
  EXPECT_FALSE(*corpus_want_admits_json(want, "c3", 1));
  EXPECT_FALSE(corpus_want_admits_json("5", "c2", 1));

  const std::string want_payload =
      R"({"node_id":"n","epoch_id":"e","cohort_scope":"community","size_cap_bytes":1000,"remaining_budget_bytes":5,"want":["c1","c2"]})";
  // Takes a corpus want through the whole path of signing bytes, signatures, wire and
  // verification, so that its Document specialisation is exercised as well as the budget's.
  const auto pair = signer->sign(*corpus_want_signing_bytes_json(want_payload));
  const std::string signed_want =
      *corpus_want_wire_json(want_payload, base64_encode(pair.classical), base64_encode(pair.pqc));
  EXPECT_TRUE(verify_corpus_want_v1(signed_want, ed_key(), pq_key()));
}

}  // namespace
}  // namespace morva::persist::records
