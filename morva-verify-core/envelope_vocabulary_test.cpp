// The envelope's vocabularies: the scope tags in both forms and their refusals, and the message
// types' wire names.
#include "morva-verify-core/envelope_vocabulary.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morva::verify {
namespace {

// Folds a read into one string, "ok" when the text is accepted as a T and the error's message
// otherwise, so that a row can look for a part of the message.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

// The JSON text to read, and the exact compact text that writing the result must give.
struct CohortCase {
  std::string in, out;
};

// The first row's cohort_id is accepted for a family and dropped on writing. Members may come in
// either order but are written with kind first, and the array form is written back as an object:
// ["cohort","alpha"] becomes {"kind":"cohort","cohort_id":"alpha"}.
const std::vector<CohortCase>& cohort_cases() {
  static const std::vector<CohortCase> rows = {
      {R"({"kind":"family","cohort_id":"x"})", R"({"kind":"family"})"},
      {R"({"cohort_id":"alpha","kind":"cohort"})", R"({"kind":"cohort","cohort_id":"alpha"})"},
      {R"(["cohort","alpha"])", R"({"kind":"cohort","cohort_id":"alpha"})"},
      {R"(["public"])", R"({"kind":"public"})"},
      {R"({"kind":"self"})", R"({"kind":"self"})"},
  };
  return rows;
}

class ScopesCohortForms : public ::testing::TestWithParam<CohortCase> {};

TEST_P(ScopesCohortForms, ReadAndWriteBack) {
  const CohortCase& c = GetParam();
  auto s = json::read_text<CohortScope>(c.in);
  ASSERT_TRUE(s) << s.error().text();
  // Comparing texts rather than values also pins the member order and the absence of dropped
  // members.
  EXPECT_EQ(json::write_compact(*s), c.out);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScopesCohortForms, ::testing::ValuesIn(cohort_cases()),
                         morva::test::row_names(cohort_cases(), &CohortCase::in));

TEST(Scopes, ReadAndWriteBack) {
  auto data = json::read_text<KeyBoundaryScope>(R"({"class":"pii","kind":"data_class"})");
  ASSERT_TRUE(data);
  EXPECT_EQ(json::write_compact(*data), R"({"kind":"data_class","class":"pii"})");
  // Starts from a scope built in memory, so this checks the writer without going through the
  // reader.
  EXPECT_EQ(json::write_compact(json::to_value(KeyBoundaryScope{key_boundary_scope::Tenant{"t"}})),
            R"({"kind":"tenant","tenant_id":"t"})");
}

// A refused text and a part its message must contain. An empty part is found in every message, so
// such a row checks only that the read fails.
struct ScopeRefusal {
  std::string in, part;
};

const std::vector<ScopeRefusal>& scope_refusals() {
  static const std::vector<ScopeRefusal> rows = {
      {R"(["cohort"])", "invalid length"},
      {R"(["cohort","a","b"])", ""},
      {R"(["public",1])", ""},
      {"[]", ""},
      {R"({"kind":"cohort"})", "missing field `cohort_id`"},
      {R"({"kind":"Public"})", "unknown variant `Public`"},
      {R"({"kind":"community"})", "unknown variant `community`"},
      {R"({"tag":"public"})", "missing field `kind`"},
      {R"("public")", "invalid type"},
      {R"({"kind":"self","kind":"self"})", "duplicate field `kind`"},
  };
  return rows;
}

class ScopesRefusals : public ::testing::TestWithParam<ScopeRefusal> {};

TEST_P(ScopesRefusals, Refusals) {
  const ScopeRefusal& c = GetParam();
  const std::string error = read_error<CohortScope>(c.in);
  // Needed beside the search below: an empty part is found in "ok" too, so without this line a row
  // with no part would pass even if its text were accepted.
  EXPECT_NE(error, "ok");
  EXPECT_NE(error.find(c.part), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Rows, ScopesRefusals, ::testing::ValuesIn(scope_refusals()),
                         morva::test::row_names(scope_refusals(), &ScopeRefusal::in));

TEST(Scopes, Refusals) {
  EXPECT_NE(read_error<KeyBoundaryScope>(R"({"kind":"tenant","tenant_id":"t","tenant_id":"u"})")
                .find("duplicate field `tenant_id`"),
            std::string::npos);
  EXPECT_FALSE(cohort_scope_from_value(json::Value()));
  // Reads the scope from a value that is already parsed, the path that read_text does not take
  // here.
  auto from_policy = cohort_scope_from_value(*json::parse_text(R"({"kind":"cohort","cohort_id":"a"})"));
  ASSERT_TRUE(from_policy);
  EXPECT_EQ(*from_policy, CohortScope{cohort_scope::Cohort{"a"}});
}

// Walks the enumerators by index, which needs them to run from 0 without gaps. Each index must
// give a name that leads back to the same type, both by direct lookup and as a JSON string.
TEST(EnvelopeVocabulary, EveryMessageTypeNameRoundTrips) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < MESSAGE_TYPE_COUNT; ++i) {
    const auto type = static_cast<MessageType>(i);
    const std::string_view name = wire_name(type);
    // insert reports false for a name already in the set, which catches two types sharing one wire
    // name.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(message_type_from_name(name), type) << name;
    EXPECT_EQ(json::read_text<MessageType>("\"" + std::string(name) + "\""), type) << name;
  }
  // FountainHoldingClaim must sit at MESSAGE_TYPE_COUNT - 1, so that the loop above ends on it. A
  // type added after it has to be named here instead.
  EXPECT_EQ(static_cast<std::size_t>(MessageType::FountainHoldingClaim) + 1, MESSAGE_TYPE_COUNT);
  // The index just past the last type gives an empty name.
  EXPECT_EQ(wire_name(static_cast<MessageType>(MESSAGE_TYPE_COUNT)), "");
}

TEST(EnvelopeVocabulary, MessageTypeNames) {
  EXPECT_EQ(message_type_from_name("FountainHoldingClaim"), MessageType::FountainHoldingClaim);
  EXPECT_EQ(wire_name(MessageType::DSARRequest), "DSARRequest");
  EXPECT_EQ(wire_name(MessageType::OpaqueRequest), "OpaqueRequest");
  // Differs from a real name only in the case of its first letter, so a lookup that ignored case
  // would fail here.
  auto unknown = message_type_from_name("opaqueRequest");
  ASSERT_FALSE(unknown);
  // rfind with position 0 tests for a prefix: the message must start with this text, while the
  // rest of the list of names stays open.
  EXPECT_EQ(
      unknown.error().text().rfind("unknown variant `opaqueRequest`, expected one of `OpaqueRequest`, ", 0),
      0u)
      << unknown.error().text();
  EXPECT_EQ(json::read_text<SchemaVersion>(R"("v2_0_0")"), SchemaVersion::V2_0_0);
  EXPECT_EQ(json::write_compact(MessageType::FountainHoldingClaim), R"("FountainHoldingClaim")");
}

}  // namespace
}  // namespace morva::verify
