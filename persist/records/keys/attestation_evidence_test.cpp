// Reading hardware-attestation evidence: accepted forms and refusals, as (input -> outcome).
#include "persist/records/keys/attestation_evidence.hpp"

#include "base/test_rows.hpp"
#include "morva-keyring/attestation_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

std::string read(std::string_view text) {
  auto value = json::parse_text(text);
  if (!value) return "parse: " + value.error().text();
  auto r = read_attestation_evidence(*value);
  if (!r) return r.error().text();  // a tree read: no " at line {} column {}" may follow
  return "ok " + json::write_compact(r->platform_attestation) + " " + to_rfc3339(r->nonce_captured_at);
}

const std::string T = R"("nonce_captured_at":"2025-03-01T12:00:00Z")";

struct FormsAndRefusalsCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<FormsAndRefusalsCase>& forms_and_refusals_cases() {
  static const std::vector<FormsAndRefusalsCase> cases = [] {
    const std::string tpm = R"({"tpm_version":"2.0","manufacturer":"m","discrete":true)";
    return std::vector<FormsAndRefusalsCase>{
        {"object form", R"({"platform_attestation":{"Ios":{"secure_enclave":true}},)" + T + "}",
         R"(ok {"Ios":{"secure_enclave":true,"app_attest":null,"device_check_token":null}} 2025-03-01T12:00:00Z)"},
        {"array form", R"([{"Ios":[true,null,null]},"2025-03-01T12:00:00Z"])",
         R"(ok {"Ios":{"secure_enclave":true,"app_attest":null,"device_check_token":null}} 2025-03-01T12:00:00Z)"},
        {"offset applied",
         R"({"platform_attestation":{"Ios":{"secure_enclave":false}},"nonce_captured_at":"2025-03-01T14:00:00+02:00"})",
         R"(ok {"Ios":{"secure_enclave":false,"app_attest":null,"device_check_token":null}} 2025-03-01T12:00:00Z)"},
        {"unknown members skipped",
         R"({"x":1,"platform_attestation":{"Ios":{"secure_enclave":true,"y":[]}},)" + T + "}",
         R"(ok {"Ios":{"secure_enclave":true,"app_attest":null,"device_check_token":null}} 2025-03-01T12:00:00Z)"},
        {"empty ek_cert is present",
         R"({"platform_attestation":{"Tpm":)" + tpm + R"(,"ek_cert":[],"quote":null}},)" + T + "}",
         R"(ok {"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":true,"quote":null,"ek_cert":[],"ak_public_key":null}} 2025-03-01T12:00:00Z)"},
        {"base64 ek_cert", R"({"platform_attestation":{"Tpm":)" + tpm + R"(,"ek_cert":"AAE="}},)" + T + "}",
         "invalid type: string \"AAE=\", expected a sequence"},
        {"quote without timestamp",
         R"({"platform_attestation":{"Tpm":)" + tpm +
             R"(,"quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[]}}},)" + T + "}",
         "missing field `timestamp`"},
        {"pcr index 256",
         R"({"platform_attestation":{"Tpm":)" + tpm +
             R"(,"quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],"timestamp":1,"pcr_values":[{"index":256,"digest":[]}]}}},)" +
             T + "}",
         "invalid number"},
        {"two variants", R"({"platform_attestation":{"Ios":{"secure_enclave":true},"Tpm":{}},)" + T + "}",
         ""},  // refused; the wording is the shared enumeration reader's
        {"bare variant name", R"({"platform_attestation":"Tpm",)" + T + "}",
         "invalid type: unit variant, expected newtype variant"},
        {"serial above 32 bits",
         R"({"platform_attestation":{"ExternalSecureElement":{"hardware_class":"h","attestation_cert_der":[],"attestation_chain_der":[],"serial":4294967296,"fips_certified":true,"touch_always":false}},)" +
             T + "}",
         "invalid number"},
        {"number time", R"({"platform_attestation":{"Ios":{"secure_enclave":true}},"nonce_captured_at":5})",
         "invalid type: number, expected an RFC 3339 formatted date and time string"},
        {"offset without its colon",
         R"({"platform_attestation":{"Ios":{"secure_enclave":true}},"nonce_captured_at":"2025-03-01T13:00:00+0100"})",
         "input contains invalid characters"},
        {"UTC as the offset",
         R"({"platform_attestation":{"Ios":{"secure_enclave":true}},"nonce_captured_at":"2025-03-01T12:00:00 UTC"})",
         "input contains invalid characters"},
        {"blank separator",
         R"({"platform_attestation":{"Ios":{"secure_enclave":true}},"nonce_captured_at":"2025-03-01 12:00:00Z"})",
         R"(ok {"Ios":{"secure_enclave":true,"app_attest":null,"device_check_token":null}} 2025-03-01T12:00:00Z)"},
        {"null time", R"({"platform_attestation":{"Ios":{"secure_enclave":true}},"nonce_captured_at":null})",
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
    };
  }();
  return cases;
}

class AttestationEvidenceRows : public ::testing::TestWithParam<FormsAndRefusalsCase> {};

TEST_P(AttestationEvidenceRows, FormsAndRefusals) {
  const FormsAndRefusalsCase& c = GetParam();
  const std::string got = read(c.input);
  if (c.expected.starts_with("ok "))
    EXPECT_EQ(got, c.expected);
  else
    EXPECT_TRUE(!got.starts_with("ok ") && got.starts_with(c.expected) &&
                got.find(" at line ") == std::string::npos)
        << got;
}

INSTANTIATE_TEST_SUITE_P(Rows, AttestationEvidenceRows, ::testing::ValuesIn(forms_and_refusals_cases()),
                         morva::test::row_names(forms_and_refusals_cases(), &FormsAndRefusalsCase::name));

TEST(AttestationEvidence, VariantNamesAndNumbersAreExact) {
  EXPECT_TRUE(read(R"({"platform_attestation":{"tpm":{}},)" + T + "}")
                  .starts_with("unknown variant `tpm`, expected one of "));
  EXPECT_TRUE(
      read(
          R"({"platform_attestation":{"Tpm":{"tpm_version":"2.0","manufacturer":"m","discrete":true,"quote":{"quoted":[],"signature":[],"pcr_selection":[],"qualifying_data":[],"timestamp":1,"pcr_values":[{"index":7.0,"digest":[]}]}}},)" +
          T + "}")
          .starts_with("invalid"));
}

}  // namespace
}  // namespace morva::persist::records
