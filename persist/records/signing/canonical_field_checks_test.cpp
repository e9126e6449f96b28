// Canonical field checks over documents: (document -> first failure as "{kind}: {text}").
#include "persist/records/signing/canonical_field_checks.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

// The freshness rows are built around this instant: with the 300-second limit, 12:05:00.000 is the
// last signed_at that passes.
const Timestamp NOW = *parse_rfc3339("2025-01-31T12:00:00.000Z");

// Dereferences the parse result unchecked, so each document in the table must be valid JSON.
std::string check(std::string_view document) {
  auto r = validate_envelope_canonical_form(*json::parse_text(document), NOW);
  return r ? "ok" : std::string(r.error().kind_token()) + ": " + r.error().message();
}

struct CanonicalFieldsFirstFailureCase {
  std::string document;
  std::string expected;
};

const std::vector<CanonicalFieldsFirstFailureCase>& canonical_fields_first_failure_cases() {
  const std::string ts = "canonicalization_timestamp: VUQ §0.5 invalid datetime: ";
  const std::string hex = "canonicalization_hex: VUQ §0.6 invalid hex: ";
  // Rows come in pairs around the rules: 12:05:00.000 passes while 12:05:00.001 fails, and "hash"
  // is tested while "hash_value" is not. The row with both a bad member_commitment_hex and a bad
  // created_at expects the timestamp error, because members are visited in byte order of their
  // names and not as written. The two prefixes above are copied into the rows on the first call.
  static const std::vector<CanonicalFieldsFirstFailureCase> cases = {
      {R"({"created_at":"2025-01-31T12:00:00.000Z","hash":"00ff"})", "ok"},
      {R"({"signed_at":"2025-01-31T12:00:00.000+00:00"})",
       ts + "2025-01-31T12:00:00.000+00:00 — length 29 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"valid_from":"2025-01-31T12:00:00Z"})",
       ts + "2025-01-31T12:00:00Z — length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"created_at":"2025-01-31T12:00:00.000z"})",
       ts + "2025-01-31T12:00:00.000z — trailing character is not literal uppercase 'Z' (VUQ §0.5 forbids "
            "'+00:00' and 'z')"},
      {R"({"created_at":"2025-01-31T12:00:00,000Z"})",
       ts + "2025-01-31T12:00:00,000Z — expected '.' at position 19 (3 fractional digits required)"},
      {R"({"created_at":"2025-01-31T12:00:00.0a0Z"})",
       ts + "2025-01-31T12:00:00.0a0Z — non-digit at fractional position 21"},
      {R"({"_at":"2025-02-30T12:00:00.000Z"})",
       ts + "2025-02-30T12:00:00.000Z — RFC3339 parse failed (invalid calendar values?)"},
      {R"({"member_commitment_hex":"0A"})",
       hex + "0A — uppercase digit A at position 1 (VUQ §0.6: hex MUST be lowercase)"},
      {R"({"member_commitment_hex":"0g"})", hex + "0g — non-hex character g at position 1"},
      {R"({"_hex":"abc"})", hex + "abc — odd hex length 3 (not a whole-byte sequence)"},
      {R"({"member_commitment_hex":""})", "ok"},
      {R"({"signature":"ABCD"})",
       hex + "ABCD — uppercase digit A at position 0 (VUQ §0.6: hex MUST be lowercase)"},
      {R"({"signature":"ab+/cd=="})", "ok"},
      {R"({"signature":""})", "ok"},
      {R"({"created_at":5,"x":["2025"],"hash_value":"ZZ"})", "ok"},
      {R"({"outer":[{"hash":"FF"}]})",
       hex + "FF — uppercase digit F at position 0 (VUQ §0.6: hex MUST be lowercase)"},
      {R"({"member_commitment_hex":"0A","created_at":"x"})",
       ts + "x — length 1 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {R"({"signed_at":"2025-01-31T12:05:00.000Z"})", "ok"},
      {R"({"signed_at":"2020-01-31T12:05:00.000Z"})", "ok"},
      {R"({"signed_at":"2025-01-31T12:05:00.001Z"})",
       "signed_at_in_future: VUQ §0.7 signed_at in future: 2025-01-31T12:05:00.001Z (300s ahead of now)"},
      {R"({"signed_at":"2025-01-31T12:05:01.000Z"})",
       "signed_at_in_future: VUQ §0.7 signed_at in future: 2025-01-31T12:05:01.000Z (301s ahead of now)"},
      {R"(["00FF"])", "ok"},
      // An envelope's own sent_at: the form its signatures cover; one inside it: the 24-byte form.
      {R"({"sent_at":"2025-01-31T12:00:00.123456789Z"})", "ok"},
      {R"({"sent_at":"2025-01-31T12:00:00Z"})", "ok"},
      {R"({"sent_at":"2025-01-31T12:00:00.000Z"})",
       ts + "2025-01-31T12:00:00.000Z — sent_at \"2025-01-31T12:00:00.000Z\" is not written in its signed "
            "form "
            "\"2025-01-31T12:00:00Z\""},
      {R"({"sent_at":"yesterday"})", ts + "yesterday — sent_at \"yesterday\" is not an RFC 3339 date and "
                                          "time: input contains invalid characters"},
      {R"({"body":{"sent_at":"2025-01-31T12:00:00.123456789Z"}})",
       ts + "2025-01-31T12:00:00.123456789Z — length 30 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
  };
  return cases;
}

class CanonicalFieldsFirstFailure : public ::testing::TestWithParam<CanonicalFieldsFirstFailureCase> {};

TEST_P(CanonicalFieldsFirstFailure, FirstFailureInWalkOrder) {
  const CanonicalFieldsFirstFailureCase& c = GetParam();
  // The comparison covers kind, echoed value and detail together. The document is printed on
  // failure so that the row can be found by its input.
  EXPECT_EQ(check(c.document), c.expected) << c.document;
}

// The rows have no name member, so the document text itself is handed to row_names.
INSTANTIATE_TEST_SUITE_P(Rows, CanonicalFieldsFirstFailure,
                         ::testing::ValuesIn(canonical_fields_first_failure_cases()),
                         morva::test::row_names(canonical_fields_first_failure_cases(),
                                                &CanonicalFieldsFirstFailureCase::document));

TEST(CanonicalFields, DisplayFormNeverSplitsACharacter) {
  const std::string ascii(200, 'Z');
  // The echoed value is cut to 128 characters plus the ellipsis, but the check ran over the full
  // text. Z lies outside A to F, so it is reported as non-hex and not as an uppercase digit.
  EXPECT_EQ(check(R"({"x_hex":")" + ascii + R"("})"),
            "canonicalization_hex: VUQ §0.6 invalid hex: " + std::string(128, 'Z') +
                "… — non-hex character Z at position 0");
  // Exactly 128 bytes is still within the limit, so no ellipsis is added.
  EXPECT_EQ(truncate_for_display(std::string(128, 'a')), std::string(128, 'a'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";  // 200 bytes, 100 characters: whole
  // At 200 bytes the text is past the quick exit, but the loop counts only 100 characters and
  // never reaches the cut.
  EXPECT_EQ(truncate_for_display(wide), wide);
  std::string long_wide;
  for (int i = 0; i < 130; ++i) long_wide += "é";
  // 130 characters exceed the limit. The first 128 take two bytes each, so 256 bytes are kept; a
  // cut at 128 bytes would have kept only 64 characters.
  EXPECT_EQ(truncate_for_display(long_wide), long_wide.substr(0, 256) + "…");
  // The lone byte 0xC3 is not valid UTF-8 by itself. The detail shows it as U+00C3, written C3 83,
  // and the position counts bytes from zero.
  EXPECT_EQ(validate_lower_hex("a\xC3").error().detail(), "non-hex character \xC3\x83 at position 1");
}

}  // namespace
}  // namespace morva::persist::records
