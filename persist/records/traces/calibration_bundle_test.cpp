// Calibration bundles: every member in both forms, the 32-bit threshold's written text, the
// members that take null, and the refusals.
#include "persist/records/traces/calibration_bundle.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace json = morva::json;
namespace rt = morva::persist::records::testing;
using morva::Timestamp;
using morva::persist::records::CalibrationBundle;
using morva::persist::records::decode_calibration_bundle_json;
using rt::read_outcome;

// Checks that calibration bundles decode, write back in one fixed form and are refused with exact
// error texts. This helper builds the JSON text with three replaceable parts, threshold, tail and
// version, so that a test can alter one member and leave the others valid. Its timestamp with an
// offset and its unknown member "extra" are there to be normalized and dropped on writing. The
// refusals state column numbers that count characters of this text, so lengthening or shortening
// any part of it moves them.
std::string bundle(std::string_view threshold = "1",
                   std::string_view tail = R"(,"inserted_at":"2026-01-02T00:00:00Z")",
                   std::string_view version = "7") {
  return R"({"ratchet_calibration_version":)" + std::string(version) +
         R"(,"projection_version":"crc-v1","calibrated_at":"2026-01-01T01:00:00+01:00",)"
         R"("calibration_corpus_sha256":"abc","calibration_corpus_n":0,"sample_size_gate":30,)"
         R"("manifold_threshold_global":)" +
         std::string(threshold) +
         R"(,"projection_metadata":null,"cohort_centroids":{"c":[1.5]},"is_current":true,)"
         R"("canonical_bytes":[1],"ed25519_sig":[2],"ml_dsa_65_sig":[3],"signing_key_id":"k","extra":1)" +
         std::string(tail) + "}";
}

TEST(CalibrationBundle, WrittenFormAndRoundTrip) {
  const auto b = decode_calibration_bundle_json(bundle());
  ASSERT_TRUE(b) << b.error().message();
  // 01:00 at offset +01:00 is midnight UTC, so the instant is 1767225600 and the written text
  // below ends in Z; the offset is not kept.
  EXPECT_EQ(b->calibrated_at, Timestamp::from_unix_seconds(1767225600));
  EXPECT_EQ(
      json::write_compact(*b),
      R"({"ratchet_calibration_version":7,"projection_version":"crc-v1","calibrated_at":"2026-01-01T00:00:00Z",)"
      R"("calibration_corpus_sha256":"abc","calibration_corpus_n":0,"sample_size_gate":30,)"
      R"("manifold_threshold_global":1.0,"projection_metadata":null,"cohort_centroids":{"c":[1.5]},)"
      R"("is_current":true,"canonical_bytes":[1],"ed25519_sig":[2],"ml_dsa_65_sig":[3],"signing_key_id":"k",)"
      R"("inserted_at":"2026-01-02T00:00:00Z"})");
  EXPECT_TRUE(rt::round_trips(*b));

  struct Case {
    std::string_view given;
    std::string_view written;
  };
  // The threshold passes through a 32-bit float: 0.30000000000000004 and 0.3 have the same nearest
  // float, whose shortest text is "0.3". Negative zero keeps its sign.
  for (const Case& c : {Case{"0.1", "0.1"}, Case{"0.30000000000000004", "0.3"}, Case{"2.5e-7", "2.5e-7"},
                        Case{"-0.0", "-0.0"}}) {
    const auto t = decode_calibration_bundle_json(bundle(c.given));
    ASSERT_TRUE(t) << c.given << ": " << t.error().message();
    // The comma closes the number in the search text; without it "0.3" would also match a longer
    // value such as 0.30000001.
    EXPECT_NE(json::write_compact(*t).find(R"("manifold_threshold_global":)" + std::string(c.written) + ","),
              std::string::npos)
        << c.given;
  }
}

const std::vector<rt::OutcomeCase>& calibration_bundle_refusals_cases() {
  // When several members are absent, the first in declaration order is named: a text with just
  // ratchet_calibration_version is refused for projection_version. A wrong kind or range is
  // reported at the value itself, before absent members are looked for: the version starts after
  // 31 characters and has ten digits, hence column 41.
  static const std::vector<rt::OutcomeCase> cases = {
      {"missing inserted_at", read_outcome<CalibrationBundle>, bundle("1", ""),
       "missing field `inserted_at` at line 1 column 385"},
      {"missing is_current", read_outcome<CalibrationBundle>, R"({"ratchet_calibration_version":1})",
       "missing field `projection_version` at line 1 column 33"},
      {"version beyond i32", read_outcome<CalibrationBundle>, bundle("1", "", "2147483648"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
      {"threshold text", read_outcome<CalibrationBundle>, bundle(R"("1")"),
       "invalid type: string \"1\", expected f32 at line 1 column 219"},
      {"is_current number", read_outcome<CalibrationBundle>, R"({"is_current":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {"bytes as text", read_outcome<CalibrationBundle>, R"({"canonical_bytes":"AQ=="})",
       "invalid type: string \"AQ==\", expected a sequence at line 1 column 25"},
      {"array short", read_outcome<CalibrationBundle>, "[1]",
       "invalid length 1, expected struct CalibrationBundle with 15 elements at line 1 column 3"},
  };
  return cases;
}

class CalibrationBundleRefusals : public ::testing::TestWithParam<rt::OutcomeCase> {};

TEST_P(CalibrationBundleRefusals, Refusals) {
  const rt::OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, CalibrationBundleRefusals,
                         ::testing::ValuesIn(calibration_bundle_refusals_cases()),
                         morva::test::row_names(calibration_bundle_refusals_cases(), &rt::OutcomeCase::name));

TEST(CalibrationBundle, Refusals) {
  // Without is_current it is refused naming it (the stored default does not apply).
  std::string no_current = bundle();
  // 18 is the length of the removed member with its comma, so the rest stays valid JSON. The
  // missing member is noticed at the closing brace: the full text has 422 characters, and 422 - 18
  // gives column 404.
  no_current.erase(no_current.find(R"("is_current":true,)"), 18);
  EXPECT_EQ(decode_calibration_bundle_json(no_current).error().detail(),
            "CalibrationBundle JSON decode: missing field `is_current` at line 1 column 404");
}

}  // namespace
