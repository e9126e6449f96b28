// Storage-budget records: both forms, kinds-only reading (no shape rules), and the written wire
// form in declaration order.
#include "persist/records/blobs/storage_budget.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::persist::records::ScopeBudgetWire;
using morva::persist::records::StorageBudgetPayload;
using morva::persist::records::StorageBudgetWire;
using morva::persist::records::testing::error_of;

// Shows that reading a storage budget checks JSON kinds and nothing more, and fixes the written
// wire form. Documents that break the shape rules are read without error, object and array forms
// are compared with each other, and a signed document is written, read back and viewed as its
// payload. Refused inputs are matched against exact error texts, in a table for the payload and
// directly for the wire form.
TEST(StorageBudget, ReaderTakesWhatTheShapeRulesRefuse) {
  // "family" is suppressed and the scopes are out of order: the reader alone accepts both.
  const auto payload = json::read_text<StorageBudgetPayload>(
      R"({"node_id":"n1","epoch_id":"e7","revision":0,)"
      R"("scopes":[{"cohort_scope":"species","budget_bytes":5,"pin_reserve_bytes":9},)"
      R"(["family",100,10]],"pinned_class":["b","a","a"]})");
  ASSERT_TRUE(payload) << payload.error().text();
  ASSERT_EQ(payload->scopes.size(), 2u);
  // This entry was given as an array inside an object document, so the two forms can be mixed. The
  // entry before it has a reserve of 9 above its budget of 5 and is read all the same.
  EXPECT_EQ(payload->scopes[1], (ScopeBudgetWire{"family", 100, 10}));
  // The repeated "a" is kept: the reader neither removes duplicates nor sorts.
  EXPECT_EQ(payload->pinned_class.size(), 3u);

  // The largest u64 must come through exactly, which a detour through a double would not allow.
  // Empty lists are accepted as well.
  const auto empty = json::read_text<StorageBudgetPayload>(R"(["n","e",18446744073709551615,[],[]])");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->revision, UINT64_MAX);
  EXPECT_TRUE(empty->scopes.empty() && empty->pinned_class.empty());
}

TEST(StorageBudget, ScopeArrayAndObjectReadAlike) {
  // The array is matched by declaration order, so 100 is the budget and 10 the reserve, while the
  // object finds them by name in reverse order.
  EXPECT_EQ(json::read_text<ScopeBudgetWire>(R"(["federation",100,10])").value(),
            json::read_text<ScopeBudgetWire>(
                R"({"pin_reserve_bytes":10,"budget_bytes":100,"cohort_scope":"federation"})")
                .value());
}

TEST(StorageBudget, WireIsWrittenInDeclarationOrderAndRoundTrips) {
  // The input is shuffled and carries an unknown member, so the ordered output below can only come
  // from the record declaration, not from the order of arrival.
  const auto wire = json::read_text<StorageBudgetWire>(
      R"({"signature_ml_dsa_65_base64":"UFE=","pinned_class":["media"],"revision":3,)"
      R"("scopes":[{"budget_bytes":100,"cohort_scope":"community","pin_reserve_bytes":10}],)"
      R"("signature_ed25519_base64":"RUQ=","epoch_id":"e1","node_id":"n1","extra":{"x":1}})");
  ASSERT_TRUE(wire) << wire.error().text();
  const std::string written = json::write_compact(*wire);
  // The inner scope object is put back in declaration order too, and "extra" is gone.
  EXPECT_EQ(written, R"({"node_id":"n1","epoch_id":"e1","revision":3,)"
                     R"("scopes":[{"cohort_scope":"community","budget_bytes":100,"pin_reserve_bytes":10}],)"
                     R"("pinned_class":["media"],"signature_ed25519_base64":"RUQ=",)"
                     R"("signature_ml_dsa_65_base64":"UFE="})");
  EXPECT_EQ(json::read_text<StorageBudgetWire>(written).value(), *wire);

  // The wire form is the payload it signs: its first five fields read as one.
  const StorageBudgetPayload& signed_part = *wire;
  // Reading the signed text as a payload works because the two signature members are unknown to
  // that record and are skipped. The reference on the left views the base part without copying it.
  EXPECT_EQ(signed_part, json::read_text<StorageBudgetPayload>(written).value());

  // In array form the payload's five values come first and the two signatures last, with Ed25519
  // ahead of ML-DSA.
  const auto array =
      json::read_text<StorageBudgetWire>(R"(["n1","e1",3,[["community",100,10]],["media"],"RUQ=","UFE="])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *wire);
}

struct StorageBudgetPayloadRefusalCase {
  const char* input;
  const char* text;
};

const std::vector<StorageBudgetPayloadRefusalCase>& storage_budget_payload_refusal_cases() {
  // A revision must be a whole, non-negative number as written: 1.0 is refused although its value
  // is whole. A null list is not taken for an empty one. A fault inside a scope names the inner
  // record, ScopeBudgetWire, and the column where that inner array closes. A missing member is
  // reported only at the end of the object, so node_id, though declared first, is missed at column
  // 59.
  static const std::vector<StorageBudgetPayloadRefusalCase> cases = {
      {R"({"node_id":"n","epoch_id":"e","revision":-1,"scopes":[],"pinned_class":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"node_id":"n","epoch_id":"e","revision":1.0,"scopes":[],"pinned_class":[]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 44"},
      {R"({"node_id":"n","epoch_id":"e","revision":1,"scopes":[],"pinned_class":null})",
       "invalid type: unit value, expected a sequence at line 1 column 74"},
      {R"({"node_id":"n","epoch_id":"e","revision":1,"scopes":[["s",1]],"pinned_class":[]})",
       "invalid length 2, expected struct ScopeBudgetWire with 3 elements at line 1 column 60"},
      {R"({"node_id":"n","epoch_id":"e","revision":1,"scopes":"s","pinned_class":[]})",
       "invalid type: string \"s\", expected a sequence at line 1 column 55"},
      {R"({"node_id":"n","epoch_id":"e","revision":1,"scopes":[],"pinned_class":[7]})",
       "invalid type: integer `7`, expected a string at line 1 column 72"},
      {R"(["n","e",1,[]])",
       "invalid length 4, expected struct StorageBudgetPayload with 5 elements at line 1 column 14"},
      {R"({"epoch_id":"e","revision":1,"scopes":[],"pinned_class":[]})",
       "missing field `node_id` at line 1 column 59"},
  };
  return cases;
}

class StorageBudgetPayloadRefusal : public ::testing::TestWithParam<StorageBudgetPayloadRefusalCase> {};

TEST_P(StorageBudgetPayloadRefusal, Refusals) {
  // Each row is read as the unsigned payload; the wire form's own refusals are in the last test.
  const StorageBudgetPayloadRefusalCase& c = GetParam();
  EXPECT_EQ(error_of<StorageBudgetPayload>(c.input), c.text) << c.input;
}

// The input text serves as the row name, so two rows should not share the same input.
INSTANTIATE_TEST_SUITE_P(Rows, StorageBudgetPayloadRefusal,
                         ::testing::ValuesIn(storage_budget_payload_refusal_cases()),
                         morva::test::row_names(storage_budget_payload_refusal_cases(),
                                                &StorageBudgetPayloadRefusalCase::input));

TEST(StorageBudget, Refusals) {
  // One signature half is not enough: the payload is complete here, yet the missing ML-DSA member
  // refuses the document.
  EXPECT_EQ(error_of<StorageBudgetWire>(
                R"({"node_id":"n","epoch_id":"e","revision":1,"scopes":[],"pinned_class":[],)"
                R"("signature_ed25519_base64":"QQ=="})"),
            "missing field `signature_ml_dsa_65_base64` at line 1 column 107");
  // The same gap in array form shows up as a count, 6 of 7, because positions carry no names to
  // report.
  EXPECT_EQ(error_of<StorageBudgetWire>(R"(["n","e",1,[],[],"QQ=="])"),
            "invalid length 6, expected struct StorageBudgetWire with 7 elements at line 1 column 24");
}

}  // namespace
