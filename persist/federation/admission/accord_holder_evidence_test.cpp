// The accord-holder evidence check against fixed policies and a fixed clock: each refusal step,
// its detail texts and lists, and the freshness boundary.
#include "persist/federation/admission/accord_holder_evidence.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace accord_holder_evidence_cases {

namespace fed = records::federation;

// A fixed instant on a whole second makes every age below exact, whatever the machine's clock
// says.
const Timestamp NOW = *Timestamp::from_unix(1'760'000'000, 0);

// Used for the evidence and for the expected stale error alike, so both spell a time the same way.
std::string rfc3339(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_z); }

// Wraps a platform object in the evidence envelope. The default capture time gives age zero, so
// rows about types or fields cannot fail on freshness.
json::Value evidence(const std::string& platform, Timestamp captured = NOW) {
  auto v = json::parse_text(R"({"platform_attestation":)" + platform + R"(,"nonce_captured_at":")" +
                            rfc3339(captured) + "\"}");
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns one.
  EXPECT_TRUE(v.has_value()) << platform;
  return *v;
}

// One PCR entry is enough to keep "pcr_values" out of the missing list.
const std::string QUOTE_WITH_PCRS =
    R"({"quoted":[1],"signature":[2],"pcr_selection":[3],"qualifying_data":[4],"timestamp":1,)"
    R"("pcr_values":[{"index":7,"digest":[9]}]})";
// Carries every field the Tpm branch asks for, so a row built on it can fail only by type or age.
// It is joined from QUOTE_WITH_PCRS while the file's globals are initialized, so it must stay
// below that constant.
const std::string TPM_COMPLETE =
    R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,"quote":)" + QUOTE_WITH_PCRS +
    R"(,"ek_cert":[1],"ak_public_key":[2]}})";
const std::string SOFTWARE =
    R"({"Software":{"key_derivation":"hkdf","storage":"file","security_warning":"w"}})";

// One row of the table. An unset evidence means none was handed over, which differs from a set one
// holding JSON null.
struct Case {
  const char* name;
  std::optional<json::Value> evidence;
  // Empty: accepted. Otherwise the diagnostic form of the expected error.
  std::string expected;
};

// The suite calls this for the rows and again for their names; the static vector is built once, so
// both see the same rows in the same order.
const std::vector<Case>& default_policy_cases() {
  // The next two times sit on either side of the default policy's limit: 86400 seconds old must
  // pass, 86401 must not.
  const Timestamp day_ago = *NOW.checked_sub(Duration::from_secs(86400));
  const Timestamp day_and_a_second_ago = *NOW.checked_sub(Duration::from_secs(86401));
  const Timestamp minute_ahead = *NOW.checked_add(Duration::from_secs(60));
  static const std::vector<Case> cases = {
      {"complete TPM", evidence(TPM_COMPLETE), ""},
      {"absent", std::nullopt,
       R"(AccordHolderRequiresAttestationEvidence { key_id: "k", detail: "missing" })"},
      {"JSON null", json::Value(),
       R"(AccordHolderRequiresAttestationEvidence { key_id: "k", detail: "null" })"},
      {"software under the default policy", evidence(SOFTWARE),
       R"(HardwareTypeNotAccepted { got: "SoftwareOnly", accepted: ["AndroidKeystore", "AndroidStrongbox", )"
       R"("IosSecureEnclave", "TpmDiscrete", "TpmFirmware", "IntelSgx", "AwsCloudHsm", "AzureHsm", "GcpCloudHsm", )"
       R"("YubiHsm", "MacOsSecureEnclave", "ExternalSecureElement"] })"},
      {"TPM without ek_cert and ak_public_key",
       evidence(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":false,"quote":)" +
                QUOTE_WITH_PCRS + "}}"),
       R"(AttestationEvidenceIncomplete { hardware_type: "TpmFirmware", missing_fields: ["ek_cert", "ak_public_key"] })"},
      {"TPM quote without PCRs, no manufacturer",
       evidence(
           R"({"Tpm":{"tpm_version":"2.0","manufacturer":"","discrete":true,"quote":{"quoted":[],"signature":[],)"
           R"("pcr_selection":[],"qualifying_data":[],"timestamp":1,"pcr_values":[]},"ek_cert":[1],"ak_public_key":[2]}})"),
       R"(AttestationEvidenceIncomplete { hardware_type: "TpmDiscrete", missing_fields: ["manufacturer", "pcr_values"] })"},
      {"bare TPM", evidence(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true}})"),
       R"(AttestationEvidenceIncomplete { hardware_type: "TpmDiscrete", missing_fields: ["quote", "ek_cert", "ak_public_key"] })"},
      {"android keystore without chain or token",
       evidence(R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})"),
       R"(AttestationEvidenceIncomplete { hardware_type: "AndroidKeystore", missing_fields: ["key_attestation_chain", "play_integrity_token"] })"},
      {"android strongbox complete",
       evidence(
           R"({"Android":{"key_attestation_chain":[[1]],"strongbox_backed":true,"play_integrity_token":"t"}})"),
       ""},
      {"ios without enclave", evidence(R"({"Ios":{"secure_enclave":false}})"),
       R"(AttestationEvidenceIncomplete { hardware_type: "IosSecureEnclave", missing_fields: ["secure_enclave", "app_attest", "device_check_token"] })"},
      {"external element all empty",
       evidence(
           R"({"ExternalSecureElement":{"hardware_class":"","attestation_cert_der":[],"attestation_chain_der":[],)"
           R"("fips_certified":false,"touch_always":false}})"),
       R"(AttestationEvidenceIncomplete { hardware_type: "ExternalSecureElement", missing_fields: ["hardware_class", "attestation_cert_der", "attestation_chain_der"] })"},
      {"exactly the maximum age", evidence(TPM_COMPLETE, day_ago), ""},
      {"one second older", evidence(TPM_COMPLETE, day_and_a_second_ago),
       "AttestationEvidenceStale { captured_at: " + rfc3339(day_and_a_second_ago) +
           ", max_age_secs: 86400 }"},
      {"a minute in the future", evidence(TPM_COMPLETE, minute_ahead), ""},
  };
  return cases;
}

class AccordHolderEvidenceDefaultPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(AccordHolderEvidenceDefaultPolicy, EachStepUnderTheDefaultPolicy) {
  const Case& c = GetParam();
  // The expected texts pin the default policy as well: changing its accepted types or its one-day
  // limit breaks rows here.
  const auto policy = HardwareAttestationPolicy::default_policy();
  auto result = check_accord_holder_evidence(policy, "k", c.evidence, NOW);
  if (c.expected.empty()) {
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().diagnostic();
  } else {
    // ASSERT ends the test here, since reading error() from a successful result would be
    // undefined.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().diagnostic(), c.expected) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AccordHolderEvidenceDefaultPolicy, ::testing::ValuesIn(default_policy_cases()),
                         morva::test::row_names(default_policy_cases(), &Case::name));

TEST(AccordHolderEvidence, MalformedEvidenceCarriesTheReaderMessage) {
  // The Tpm object is empty and nonce_captured_at is absent too. The check below pins only the
  // start of the message, so it does not depend on which missing field the reader meets first.
  auto result =
      check_accord_holder_evidence(HardwareAttestationPolicy::default_policy(), "k",
                                   *json::parse_text(R"({"platform_attestation":{"Tpm":{}}})"), NOW);
  ASSERT_FALSE(result.has_value());
  // Looks at the payload's type and not only at its text, so another error with a similar message
  // would not pass.
  const auto* e = std::get_if<fed::AccordHolderRequiresAttestationEvidence>(&result.error().payload());
  ASSERT_NE(e, nullptr) << result.error().diagnostic();
  EXPECT_TRUE(e->detail.starts_with("malformed: missing field")) << e->detail;
}

TEST(AccordHolderEvidence, PolicyDecidesTypesAndAge) {
  // Software accepted by a policy still never qualifies; an empty set accepts nothing; the stale
  // error reports whole seconds of the maximum.
  HardwareAttestationPolicy software;
  // Accepting SoftwareOnly gets the evidence past the type step, which is the only way to reach
  // the software branch of the field check.
  software.accepted = {HardwareType::SoftwareOnly};
  // Ten and a half seconds: the fraction shows that whole seconds are what the stale error
  // reports.
  software.max_age = *Duration::from_parts(10, 500'000'000);
  auto sw = check_accord_holder_evidence(software, "k", evidence(SOFTWARE), NOW);
  ASSERT_FALSE(sw.has_value());
  EXPECT_EQ(
      sw.error().diagnostic(),
      R"(AttestationEvidenceIncomplete { hardware_type: "SoftwareOnly", missing_fields: ["software_only_not_accepted"] })");

  // The accepted set is left as constructed, and the expected text shows it empty. The TPM
  // evidence is complete and fresh, so the type step alone can refuse it.
  HardwareAttestationPolicy none;
  none.max_age = Duration::from_secs(86400);
  auto refused = check_accord_holder_evidence(none, "k", evidence(TPM_COMPLETE), NOW);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic(), R"(HardwareTypeNotAccepted { got: "TpmDiscrete", accepted: [] })");

  // Copied to keep the 10.5 second limit; only the accepted type changes, so complete TPM evidence
  // gets as far as the age step.
  HardwareAttestationPolicy tpm_short = software;
  tpm_short.accepted = {HardwareType::TpmDiscrete};
  // 10 seconds is below 10.5, so this one passes.
  auto inside = check_accord_holder_evidence(
      tpm_short, "k", evidence(TPM_COMPLETE, *NOW.checked_sub(Duration::from_secs(10))), NOW);
  EXPECT_TRUE(inside.has_value());
  // 11 seconds is above 10.5, so this one is stale.
  auto stale = check_accord_holder_evidence(
      tpm_short, "k", evidence(TPM_COMPLETE, *NOW.checked_sub(Duration::from_secs(11))), NOW);
  ASSERT_FALSE(stale.has_value());
  // The message shows 10 and not 10.5, because the error takes only the seconds part of the limit.
  EXPECT_TRUE(stale.error().message().ends_with("max_age=10s)")) << stale.error().message();
}

}  // namespace accord_holder_evidence_cases
}  // namespace
}  // namespace morva::persist::federation
