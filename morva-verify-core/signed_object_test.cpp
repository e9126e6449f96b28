// Reading and writing the signed-object envelope: optional signatures, unknown and repeated
// members, both forms and their length errors, and values read from memory.
#include "morva-verify-core/signed_object.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

// Folds success and failure into one string, so that a table row needs a single expected text.
std::string read_outcome(std::string_view text) {
  auto r = read_signed_object(text);
  return r ? "ok" : r.error().message;
}

struct ReadingCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Rows cover both forms. An object may leave `signatures` out, but the array form is read by
// position and needs all six elements, with null for no signatures: five elements fail even though
// the one left out is optional.
const std::vector<ReadingCase>& reading_cases() {
  static const std::vector<ReadingCase> rows = [] {
    // The four text members without braces, so that a row can append further members, or none,
    // before closing the object.
    const std::string head =
        R"("schema":"morva.vuq.signed-object.v1","kind":"k","key_id":"id","created_at":"t")";
    return std::vector<ReadingCase>{
        {"no signatures", "{" + head + R"(,"body":{}})", "ok"},
        {"null signatures", "{" + head + R"(,"body":{},"signatures":null})", "ok"},
        {"no body", "{" + head + "}", "missing field `body`"},
        {"unknown member", "{" + head + R"(,"comment":[1,{"x":2}],"body":1})", "ok"},
        {"repeated kind", "{" + head + R"(,"kind":"again","body":1})", "duplicate field `kind`"},
        {"six elements", R"(["s","k","id","t",{"a":1},null])", "ok"},
        {"five elements", R"(["s","k","id","t",{"a":1}])",
         "invalid length 5, expected struct SignedVuqObject with 6 elements"},
        {"seven elements", R"(["s","k","id","t",{"a":1},null,7])", "trailing characters"},
        {"wrong type", "42", "invalid type: integer `42`, expected struct SignedVuqObject"},
        {"short signature array", "{" + head + R"(,"body":1,"signatures":["e"]})",
         "invalid length 1, expected struct VuqSignatures with 2 elements"},
        {"signature missing half", "{" + head + R"(,"body":1,"signatures":{"ed25519":"e"}})",
         "missing field `ml_dsa_65`"},
    };
  }();
  return rows;
}

class SignedObjectReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(SignedObjectReading, ReadingRules) { EXPECT_EQ(read_outcome(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, SignedObjectReading, ::testing::ValuesIn(reading_cases()),
                         morva::test::row_names(reading_cases(), &ReadingCase::name));

TEST(SignedObject, FormsAgreeAndRoundTrip) {
  auto from_array = read_signed_object(R"(["s","k","id","t",{"a":[1,"x"]},{"ed25519":"e","ml_dsa_65":"m"}])");
  // The members stand in reverse order, in the nested signatures too, so equality with the array
  // form shows that names, not positions, decide here.
  auto from_object = read_signed_object(
      R"({"signatures":{"ml_dsa_65":"m","ed25519":"e"},"body":{"a":[1,"x"]},"created_at":"t","key_id":"id","kind":"k","schema":"s"})");
  ASSERT_TRUE(from_array.has_value() && from_object.has_value());
  EXPECT_EQ(*from_array, *from_object);
  // In the array form the first signature is `ed25519` and the second `ml_dsa_65`.
  EXPECT_EQ(from_array->signatures, (VuqSignatures{"e", "m"}));
  // Signature texts are taken as they are: nothing is decoded.
  EXPECT_EQ(
      json::write_compact(*from_array),
      R"({"schema":"s","kind":"k","key_id":"id","created_at":"t","body":{"a":[1,"x"]},"signatures":{"ed25519":"e","ml_dsa_65":"m"}})");

  SignedVuqObject unsigned_object = *from_array;
  unsigned_object.signatures.reset();
  const std::string text = json::write_compact(unsigned_object);
  // Absent signatures are left out, not written as null, and reading that text gives an empty
  // optional again, so the round trip compares equal.
  EXPECT_EQ(text.find("signatures"), std::string::npos);
  EXPECT_EQ(*read_signed_object(text), unsigned_object);
  // This path writes the value as compact text and reads it back, so it has to agree with the text
  // reader, error messages included.
  EXPECT_EQ(*signed_object_from_value(json::to_value(unsigned_object)), unsigned_object);
  EXPECT_EQ(signed_object_from_value(json::Value("x")).error().message,
            "invalid type: string \"x\", expected struct SignedVuqObject");
}

}  // namespace
}  // namespace morva::verify
