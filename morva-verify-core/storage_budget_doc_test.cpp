// Storage-budget and corpus-want documents: signing bytes by hand, shape rules in their order,
// signature outcomes and the admission test.
#include "morva-verify-core/storage_budget_doc.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Appends raw bytes, used for the integers that the expected encodings spell out by hand. A braced
// list of numbers selects this overload, a string literal the next one.
void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
// Copies the characters of the view and adds neither a length prefix nor a terminator, so a test
// has to write each prefix itself before the text.
void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A want that passes the shape rules, so tests can break one thing at a time. The size cap 0x0102
// has two different non-zero low bytes, which makes a wrong byte order visible in the signing
// bytes.
CorpusWantPayload want_doc() { return {"node-1", "e7", "community:c1", 0x0102, 5, {"ab"}}; }
// A budget that passes the shape rules: both reserves are within their budgets, "community:a"
// sorts before "federation" and "audio" before "trace". Keep it so, because the signature test
// needs a document that gets past them.
StorageBudgetPayload budget_doc() {
  return {"node-1", "e7", 3, {{"community:a", 100, 40}, {"federation", 200, 0}}, {"audio", "trace"}};
}

// Folds success and failure into one string, so a table row can state either outcome and a
// mismatch prints the whole message.
std::string shape_text(const std::expected<void, BudgetShapeError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(StorageDocs, WantHaveSigningBytesByHand) {
  Bytes expected;
  // The tag is 15 characters plus a zero byte. The explicit length 16 keeps that zero; a view
  // built from the bare literal would stop before it.
  put(expected, std::string_view("MORVA-WANT-HAVE\0", 16));
  put(expected, {0, 0, 0, 1});
  put(expected, {0, 0, 0, 6});
  put(expected, "node-1");
  put(expected, {0, 0, 0, 2});
  put(expected, "e7");
  put(expected, {0, 0, 0, 12});
  put(expected, "community:c1");
  // The u64 size cap 0x0102, most significant byte first: six zero bytes, then 01 02.
  put(expected, {0, 0, 0, 0, 0, 0, 0x01, 0x02});
  put(expected, {0, 0, 0, 0, 0, 0, 0, 5});
  // Two u32 values in a row: the list holds 1 id, and that id is 2 bytes long.
  put(expected, {0, 0, 0, 1, 0, 0, 0, 2});
  put(expected, "ab");
  EXPECT_EQ(want_have_signing_bytes(want_doc()), expected);

  // An empty list must still write its count. The list is the last field, so the final four bytes
  // are that count; were it left out, they would be the tail of the remaining budget, 0 0 0 5.
  CorpusWantPayload empty = want_doc();
  empty.want.clear();
  const Bytes bytes = want_have_signing_bytes(empty);
  EXPECT_EQ((Bytes(bytes.end() - 4, bytes.end())), (Bytes{0, 0, 0, 0}));
}

TEST(StorageDocs, StorageBudgetSigningBytesByHand) {
  Bytes expected;
  // This tag fills 16 characters by itself, so unlike the want-have tag it has no zero byte and a
  // plain literal is enough.
  put(expected, "MORVA-STORBUDGET");
  put(expected, {0, 0, 0, 1});
  put(expected, {0, 0, 0, 6});
  put(expected, "node-1");
  put(expected, {0, 0, 0, 2});
  put(expected, "e7");
  put(expected, {0, 0, 0, 0, 0, 0, 0, 3});
  // The number of scopes. Each scope then follows as its length-prefixed name, its budget and its
  // reserve, the last two as u64.
  put(expected, {0, 0, 0, 2});
  put(expected, {0, 0, 0, 11});
  put(expected, "community:a");
  put(expected, {0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 40});
  put(expected, {0, 0, 0, 10});
  put(expected, "federation");
  // A reserve of zero still takes its full eight bytes.
  put(expected, {0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0});
  put(expected, {0, 0, 0, 2, 0, 0, 0, 5});
  put(expected, "audio");
  put(expected, {0, 0, 0, 5});
  put(expected, "trace");
  EXPECT_EQ(storage_budget_signing_bytes(budget_doc()), expected);
}

// One row of the want shape table: the scope and list put into the sample want, and the text
// expected from `shape_text`.
struct WantCase {
  const char* name;
  std::string scope;
  std::vector<std::string> want;
  std::string expected;
};

// The first row breaks two rules, a suppressed scope and a descending list, and expects the scope
// error, which pins the order of the checks. {"a", "ab"} passes because a prefix sorts before the
// longer string; {"a", "a"} fails because ascending is strict.
const std::vector<WantCase>& want_cases() {
  static const std::vector<WantCase> rows = {
      {"family before the list",
       "family",
       {"b", "a"},
       "suppressed cohort_scope family MUST NOT appear in a signed §Q shape (XK 5.2)"},
      {"self", "self", {}, "suppressed cohort_scope self MUST NOT appear in a signed §Q shape (XK 5.2)"},
      {"capitalised is not suppressed", "Family", {}, "ok"},
      {"ascending", "c", {"a", "b"}, "ok"},
      {"prefix first", "c", {"a", "ab"}, "ok"},
      {"empty", "c", {}, "ok"},
      {"descending", "c", {"b", "a"}, "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"},
      {"duplicate", "c", {"a", "a"}, "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"},
  };
  return rows;
}

class StorageDocsWantShape : public ::testing::TestWithParam<WantCase> {};

// Replaces just the scope and the list, so the row's outcome cannot come from another field of the
// sample.
TEST_P(StorageDocsWantShape, WantShapeRules) {
  CorpusWantPayload doc = want_doc();
  doc.cohort_scope = GetParam().scope;
  doc.want = GetParam().want;
  EXPECT_EQ(shape_text(validate_corpus_want(doc)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StorageDocsWantShape, ::testing::ValuesIn(want_cases()),
                         morva::test::row_names(want_cases(), &WantCase::name));

// One row of the budget shape table; both lists replace those of the sample budget.
struct BudgetCase {
  const char* name;
  std::vector<ScopeBudgetWire> scopes;
  std::vector<std::string> pinned;
  std::string expected;
};

// Several rows hold more than one fault to fix which is reported. With {z, 1, 2} before "self",
// z's reserve error wins since scopes are checked in order. With b before a and a's reserve at 2
// of 1, the reserve error beats the ordering error. Where scopes and pinned classes both descend,
// the scopes are named.
const std::vector<BudgetCase>& budget_cases() {
  static const std::vector<BudgetCase> rows = {
      {"reserve above budget",
       {{"s", 100, 101}},
       {},
       "pin_reserve_bytes (101) exceeds budget_bytes (100) for scope s"},
      {"reserve equal to budget", {{"s", 100, 100}}, {}, "ok"},
      {"first offending scope decides",
       {{"z", 1, 2}, {"self", 1, 0}},
       {},
       "pin_reserve_bytes (2) exceeds budget_bytes (1) for scope z"},
      {"suppressed scope",
       {{"a", 1, 0}, {"self", 1, 0}},
       {},
       "suppressed cohort_scope self MUST NOT appear in a signed §Q shape (XK 5.2)"},
      {"order checked after every scope passed",
       {{"b", 1, 0}, {"a", 1, 2}},
       {},
       "pin_reserve_bytes (2) exceeds budget_bytes (1) for scope a"},
      {"descending scopes",
       {{"b", 1, 0}, {"a", 1, 0}},
       {"y", "x"},
       "scopes[].cohort_scope is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"},
      {"descending pinned classes",
       {{"a", 1, 0}},
       {"y", "x"},
       "pinned_class is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"},
      {"all fine", {{"a", 1, 0}, {"b", 1, 1}}, {"x", "y"}, "ok"},
  };
  return rows;
}

class StorageDocsBudgetShape : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(StorageDocsBudgetShape, BudgetShapeRules) {
  StorageBudgetPayload doc = budget_doc();
  doc.scopes = GetParam().scopes;
  doc.pinned_class = GetParam().pinned;
  EXPECT_EQ(shape_text(validate_storage_budget(doc)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StorageDocsBudgetShape, ::testing::ValuesIn(budget_cases()),
                         morva::test::row_names(budget_cases(), &BudgetCase::name));

TEST(StorageDocs, SignatureOutcomes) {
  const HybridSigner node("node-1", 41);
  const CorpusWantPayload want = want_doc();
  // Signs exactly the bytes that `verify_corpus_want` rebuilds from the document, so a later
  // mismatch comes from what the test changes.
  const auto pair = node.sign(want_have_signing_bytes(want));
  // Keeps the signer's keys fixed and varies the document and the two halves. The shape error's
  // message is returned as it is, so the three outcomes stay distinguishable.
  const auto check = [&](const CorpusWantPayload& doc, ByteView ed, ByteView pq) {
    auto r = verify_corpus_want(doc, ed, pq, node.ed_public, node.pq_public);
    if (!r) return r.error().message();
    return std::string(*r == DocumentSignature::Valid ? "valid" : "not valid");
  };
  EXPECT_EQ(check(want, pair.classical, pair.pqc), "valid");
  // The Ed25519 half is genuine, but without the ML-DSA-65 half the pair is refused.
  EXPECT_EQ(check(want, pair.classical, {}), "not valid");
  // The ML-DSA-65 half comes from the right key and is bound to the right Ed25519 signature, but
  // over "x" instead of the signing bytes.
  EXPECT_EQ(check(want, pair.classical, node.pq_sign_bound(to_bytes("x"), pair.classical)), "not valid");
  // Raising the remaining budget from 5 to 6 keeps the shape valid, so the refusal comes from the
  // signatures and shows that they cover this field.
  CorpusWantPayload other = want;
  other.remaining_budget_bytes = 6;
  EXPECT_EQ(check(other, pair.classical, pair.pqc), "not valid");
  // The signatures no longer match this document either, yet the shape error is returned, because
  // the shape rules run first.
  CorpusWantPayload suppressed = want;
  suppressed.cohort_scope = "self";
  EXPECT_EQ(check(suppressed, pair.classical, pair.pqc),
            "suppressed cohort_scope self MUST NOT appear in a signed §Q shape (XK 5.2)");

  const StorageBudgetPayload budget = budget_doc();
  const auto budget_pair = node.sign(storage_budget_signing_bytes(budget));
  EXPECT_EQ(
      verify_storage_budget(budget, budget_pair.classical, budget_pair.pqc, node.ed_public, node.pq_public),
      DocumentSignature::Valid);
  // An empty ML-DSA-65 public key is reported as NotValid, not as a shape error.
  EXPECT_EQ(verify_storage_budget(budget, budget_pair.classical, budget_pair.pqc, node.ed_public, {}),
            DocumentSignature::NotValid);
}

TEST(StorageDocs, Admission) {
  CorpusWantPayload doc = want_doc();
  doc.size_cap_bytes = 100;
  doc.want = {"cid-A", "cid-b"};
  // The cap is inclusive: 100 bytes pass a cap of 100, and 101 do not.
  EXPECT_TRUE(corpus_want_admits(doc, "cid-b", 100));
  EXPECT_FALSE(corpus_want_admits(doc, "cid-b", 101));
  // The list holds "cid-A"; ids are compared with their case.
  EXPECT_FALSE(corpus_want_admits(doc, "cid-a", 1));
  doc.want = {"b", "a"};  // order rules are not applied here
  // A lookup that relied on sorted ids, such as a binary search, could miss "a" in this list.
  EXPECT_TRUE(corpus_want_admits(doc, "a", 0));
  // An empty list admits nothing, not even an empty id of size 0; it does not mean that everything
  // is wanted.
  doc.want.clear();
  EXPECT_FALSE(corpus_want_admits(doc, "", 0));
}

}  // namespace
}  // namespace morva::verify
