// Corpus-want records: both forms, kinds-only reading, the written wire form, and the signing
// bytes the shape-checked payload gives (hand-built, 16-byte tag).
#include "persist/records/blobs/corpus_want.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace json = morva::json;
namespace rt = morva::persist::records::testing;
using morva::Bytes;
using morva::persist::records::CorpusWantPayload;
using morva::persist::records::CorpusWantWire;
using rt::read_outcome;

constexpr std::string_view kWire =
    R"({"node_id":"n1","epoch_id":"e7","cohort_scope":"community","size_cap_bytes":1024,)"
    R"("remaining_budget_bytes":0,"want":["a","b"],"signature_ed25519_base64":"RUQ=",)"
    R"("signature_ml_dsa_65_base64":"UFE="})";

const std::vector<rt::OutcomeCase>& corpus_want_reads_both_forms_and_writes_in_order_cases() {
  static const std::vector<rt::OutcomeCase> cases = {
      {"wire object, members shuffled", read_outcome<CorpusWantWire>,
       R"({"want":["a","b"],"signature_ml_dsa_65_base64":"UFE=","x":[1],"node_id":"n1","epoch_id":"e7",)"
       R"("cohort_scope":"community","size_cap_bytes":1024,"remaining_budget_bytes":0,"signature_ed25519_base64":"RUQ="})",
       "ok " + std::string(kWire)},
      {"wire array of eight", read_outcome<CorpusWantWire>,
       R"(["n1","e7","community",1024,0,["a","b"],"RUQ=","UFE="])", "ok " + std::string(kWire)},
      {"suppressed scope reads", read_outcome<CorpusWantPayload>, R"(["n","e","family",0,0,["b","a"]])",
       R"(ok {"node_id":"n","epoch_id":"e","cohort_scope":"family","size_cap_bytes":0,"remaining_budget_bytes":0,"want":["b","a"]})"},
      {"wire array short", read_outcome<CorpusWantWire>, R"(["n1","e7","community",1024,0,["a"],"RUQ="])",
       "invalid length 7, expected struct CorpusWantWire with 8 elements at line 1 column 43"},
      {"negative", read_outcome<CorpusWantPayload>, R"({"size_cap_bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"fraction", read_outcome<CorpusWantPayload>, R"({"remaining_budget_bytes":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {"null text", read_outcome<CorpusWantPayload>, R"({"node_id":null})",
       "invalid type: unit value, expected a string at line 1 column 15"},
      {"missing signature", read_outcome<CorpusWantWire>, R"(["n1","e7","s",1,0,[],"RUQ="])",
       "invalid length 7, expected struct CorpusWantWire with 8 elements at line 1 column 29"},
  };
  return cases;
}

class CorpusWantReadsBothFormsAndWritesInOrder : public ::testing::TestWithParam<rt::OutcomeCase> {};

TEST_P(CorpusWantReadsBothFormsAndWritesInOrder, ReadsBothFormsAndWritesInOrder) {
  const rt::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CorpusWantReadsBothFormsAndWritesInOrder,
                         ::testing::ValuesIn(corpus_want_reads_both_forms_and_writes_in_order_cases()),
                         morva::test::row_names(corpus_want_reads_both_forms_and_writes_in_order_cases(),
                                                &rt::OutcomeCase::name));

TEST(CorpusWant, SigningBytesByHand) {
  const auto payload = json::read_text<CorpusWantPayload>(
      R"({"node_id":"n1","epoch_id":"e","cohort_scope":"species","size_cap_bytes":258,)"
      R"("remaining_budget_bytes":1,"want":["ab"]})");
  ASSERT_TRUE(payload) << payload.error().text();
  ASSERT_TRUE(morva::verify::validate_corpus_want(*payload).has_value());
  Bytes expected;
  const std::string_view tag("MORVA-WANT-HAVE\0", 16);  // 15 letters and hyphens, then a zero byte
  expected.insert(expected.end(), tag.begin(), tag.end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), {0, 0, 0, 2, 'n', '1'});
  expected.insert(expected.end(), {0, 0, 0, 1, 'e'});
  expected.insert(expected.end(), {0, 0, 0, 7, 's', 'p', 'e', 'c', 'i', 'e', 's'});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 1, 2});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  expected.insert(expected.end(), {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'});
  EXPECT_EQ(morva::verify::want_have_signing_bytes(*payload), expected);
}

}  // namespace
