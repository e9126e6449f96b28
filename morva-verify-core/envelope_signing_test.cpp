// Envelope signing bytes: the two signature members left out at the top level only, and the
// persist canonical form of the rest (member order, escapes, numbers as held).
#include "morva-verify-core/envelope_signing.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::verify {
namespace {

// Passes the parsed value as an lvalue, so the function under test works on a copy, and gives the
// signing bytes back as text that a row can compare.
std::string signing_text(std::string_view json_text) {
  auto value = json::parse_text(json_text);
  EXPECT_TRUE(value.has_value()) << json_text;
  const Bytes bytes = canonicalize_envelope_for_signing(*value);
  return std::string(bytes.begin(), bytes.end());
}

struct SigningCase {
  const char* name;
  const char* envelope;
  const char* bytes;
};

const std::vector<SigningCase>& signing_cases() {
  static const std::vector<SigningCase> rows = {
      {"both signatures dropped, keys in byte order",
       R"({"b":1,"signature":"s","aa":2,"signature_pqc":"p","a":3})", R"({"a":3,"aa":2,"b":1})"},
      {"nested signature kept", R"({"body":{"signature":"inner"},"signature":"outer"})",
       R"({"body":{"signature":"inner"}})"},
      {"a member that only looks like one stays", R"({"Signature":"x","signature_pqc2":"y"})",
       R"({"Signature":"x","signature_pqc2":"y"})"},
      {"an array is written whole", R"([{"signature":"s"},1])", R"([{"signature":"s"},1])"},
      {"empty object and array", R"({"signature":"s","x":{},"y":[]})", R"({"x":{},"y":[]})"},
      // An integer minus zero is held as 0, as the host's own reader holds it.
      {"numbers as held", R"({"n":1.50,"e":1e2,"z":-0})", R"({"e":1e2,"n":1.50,"z":0})"},
      {"escapes: non-ASCII, DEL, tab, vertical tab", R"({"s":"\u00e9\u007f\t\u000b"})",
       R"({"s":"\u00e9\u007f\t\u000b"})"},
      {"above U+FFFF as a lower-case surrogate pair", "{\"s\":\"\xf0\x9f\x98\x80\"}",
       R"({"s":"\ud83d\ude00"})"},
  };
  return rows;
}

class EnvelopeSigningBytes : public ::testing::TestWithParam<SigningCase> {};

TEST_P(EnvelopeSigningBytes, BytesOfTheUnsignedEnvelope) {
  EXPECT_EQ(signing_text(GetParam().envelope), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnvelopeSigningBytes, ::testing::ValuesIn(signing_cases()),
                         morva::test::row_names(signing_cases(), &SigningCase::name));

TEST(EnvelopeSigning, TheInputIsLeftAsItWas) {
  auto envelope = json::parse_text(R"({"signature":"s","a":1})");
  ASSERT_TRUE(envelope.has_value());
  (void)canonicalize_envelope_for_signing(*envelope);
  // The signature is erased from the by-value parameter, so the caller's object still has it.
  // find() gives a null pointer for a member that is not there.
  EXPECT_NE(envelope->find("signature"), nullptr);
}

}  // namespace
}  // namespace morva::verify
