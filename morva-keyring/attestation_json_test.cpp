// The attestation records' JSON forms: exact texts written, round trips, and the refusals.
#include "morva-keyring/attestation_json.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

namespace morva::keyring {
namespace {

// One attestation and its exact JSON text. The text serves twice, as the expected output and as
// the input to read back.
struct WritesTheDocumentedFormsCase {
  const char* name;
  PlatformAttestation attestation;
  const char* text;
};

// Covers the five alternatives, with Tpm twice: once with its optional members absent and once
// with them filled. The vector is built on the first call and then shared by the values and the
// row names.
const std::vector<WritesTheDocumentedFormsCase>& writes_the_documented_forms_cases() {
  static const std::vector<WritesTheDocumentedFormsCase> cases = [] {
    // Fills every optional member, down to a PCR value inside the quote. The initializers follow
    // the members' declaration order. `pcr_selection` is left empty to show [] next to the filled
    // lists, and the bytes 0 and 255 are the two ends of the range.
    TpmAttestation full{
        "2.0",    "unknown",
        false,    TpmQuoteData{{1, 2}, {3}, {}, {255}, std::vector<PcrValue>{{7, {0, 9}}}, 1700000000},
        Bytes{4}, Bytes{5, 6}};
    return std::vector<WritesTheDocumentedFormsCase>{
        {"software", SoftwareAttestation{"random", "file:/k/a.p256.key", "w"},
         R"({"Software":{"key_derivation":"random","storage":"file:/k/a.p256.key","security_warning":"w"}})"},
        {"minimal tpm", TpmAttestation{"2.0", "unknown", false, std::nullopt, std::nullopt, std::nullopt},
         R"({"Tpm":{"tpm_version":"2.0","manufacturer":"unknown","discrete":false,"quote":null,"ek_cert":null,"ak_public_key":null}})"},
        {"full tpm", full,
         R"({"Tpm":{"tpm_version":"2.0","manufacturer":"unknown","discrete":false,"quote":{"quoted":[1,2],"signature":[3],)"
         R"("pcr_selection":[],"qualifying_data":[255],"pcr_values":[{"index":7,"digest":[0,9]}],"timestamp":1700000000},)"
         R"("ek_cert":[4],"ak_public_key":[5,6]}})"},
        {"ios", IosAttestation{true, std::nullopt, Bytes{1}},
         R"({"Ios":{"secure_enclave":true,"app_attest":null,"device_check_token":[1]}})"},
        {"android", AndroidAttestation{{{1}, {2, 3}}, std::nullopt, true},
         R"({"Android":{"key_attestation_chain":[[1],[2,3]],"play_integrity_token":null,"strongbox_backed":true}})"},
        {"secure element",
         ExternalSecureElementAttestation{"yubihsm", {1}, {}, "2.4", std::nullopt, true, false},
         R"({"ExternalSecureElement":{"hardware_class":"yubihsm","attestation_cert_der":[1],"attestation_chain_der":[],)"
         R"("firmware":"2.4","serial":null,"fips_certified":true,"touch_always":false}})"},
    };
  }();
  return cases;
}

class AttestationJsonWritesTheDocumentedForms
    : public ::testing::TestWithParam<WritesTheDocumentedFormsCase> {};

// The text is compared character for character, so member order, nulls and the lack of spaces are
// all part of the contract.
TEST_P(AttestationJsonWritesTheDocumentedForms, WritesTheDocumentedForms) {
  const WritesTheDocumentedFormsCase& c = GetParam();
  EXPECT_EQ(json::write_compact(c.attestation), c.text);
  // Reads the row's own text and not the output just written, so the reader is checked against the
  // documented form even if the writer is wrong.
  auto back = json::read_text<PlatformAttestation>(c.text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, c.attestation);
}

INSTANTIATE_TEST_SUITE_P(Rows, AttestationJsonWritesTheDocumentedForms,
                         ::testing::ValuesIn(writes_the_documented_forms_cases()),
                         morva::test::row_names(writes_the_documented_forms_cases(),
                                                &WritesTheDocumentedFormsCase::name));

// A text that must not be read as an attestation. The input doubles as the row's name.
struct ReadingRefusalsCase {
  const char* input;
  const char* error;  // nullptr: any refusal
};

// The columns count from 1 and point at the last character taken when the error arose. In
// {"Tpm":"x"} the string ends at column 10; in {"Hardware":{}} the closing quote of the tag is at
// column 11, so the value is never looked at. A missing member is noticed at the record's closing
// brace, column 48 in the Software row. The rows without a text are a second tag in the same
// object and a bare tag without a record.
const std::vector<ReadingRefusalsCase>& reading_refusals_cases() {
  static const std::vector<ReadingRefusalsCase> cases = {
      {R"({"Software":{"key_derivation":"a","storage":"b","security_warning":"c"},"Tpm":{}})", nullptr},
      {R"({"Hardware":{}})",
       "unknown variant `Hardware`, expected one of `Android`, `Ios`, `Tpm`, `ExternalSecureElement`, "
       "`Software` at line 1 "
       "column 11"},
      {R"({"Tpm":"x"})", "invalid type: string \"x\", expected struct TpmAttestation at line 1 column 10"},
      {R"({"Software":1})",
       "invalid type: integer `1`, expected struct SoftwareAttestation at line 1 column 13"},
      {R"({"Ios":true})", "invalid type: boolean `true`, expected struct IosAttestation at line 1 column 11"},
      {R"({"Android":"a"})",
       "invalid type: string \"a\", expected struct AndroidAttestation at line 1 column 14"},
      {R"({"ExternalSecureElement":0})",
       "invalid type: integer `0`, expected struct ExternalSecureElementAttestation at line 1 column 26"},
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":false,"quote":1}})",
       "invalid type: integer `1`, expected struct TpmQuoteData at line 1 column 73"},
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":false,"quote":{"quoted":[],"signature":[],)"
       R"("pcr_selection":[],"qualifying_data":[],"pcr_values":[7],"timestamp":0}}})",
       "invalid type: integer `7`, expected struct PcrValue at line 1 column 155"},
      {R"({"Software":{"key_derivation":"a","storage":"b"}})",
       "missing field `security_warning` at line 1 column 48"},
      {R"("Software")", nullptr},
  };
  return cases;
}

class AttestationJsonReadingRefusals : public ::testing::TestWithParam<ReadingRefusalsCase> {};

TEST_P(AttestationJsonReadingRefusals, ReadingRefusals) {
  const ReadingRefusalsCase& c = GetParam();
  auto read = json::read_text<PlatformAttestation>(c.input);
  ASSERT_FALSE(read.has_value());
  // Rows without a text require only that the read fails and leave the wording open.
  if (c.error != nullptr) {
    EXPECT_EQ(read.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AttestationJsonReadingRefusals, ::testing::ValuesIn(reading_refusals_cases()),
                         morva::test::row_names(reading_refusals_cases(), &ReadingRefusalsCase::input));

// Here the optional members are missing altogether, where the minimal row above has them as null;
// both read as none. The extra member `unknown` is skipped with its value and is not an error.
TEST(AttestationJson, AbsentOptionalsReadAsNone) {
  auto read = json::read_text<PlatformAttestation>(
      R"({"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":true,"unknown":5}})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Comparing the whole value also shows that the skipped member left no trace in the others.
  EXPECT_EQ(*read,
            PlatformAttestation(TpmAttestation{"2.0", "m", true, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace morva::keyring
