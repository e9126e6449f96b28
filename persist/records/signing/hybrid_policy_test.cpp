// HybridPolicy and VerifyOutcome: written forms, tolerant reading with exact messages, and the
// host bindings' text names.
#include "persist/records/signing/hybrid_policy.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace morva::persist::records {
namespace {

using testing::OutcomeCase;
using testing::read_bytes_outcome;
using testing::read_outcome;

// Pins the exact bytes of each variant, including member order and the lack of spaces. Stored rows
// and peers depend on this form, so a change here is a format change.
TEST(HybridPolicy, WrittenForms) {
  EXPECT_EQ(json::write_compact(HybridPolicy(policy::Strict{})), R"("Strict")");
  EXPECT_EQ(json::write_compact(HybridPolicy(policy::SoftFreshness{Duration::from_secs(90)})),
            R"({"SoftFreshness":{"window":{"secs":90,"nanos":0}}})");
  EXPECT_EQ(json::write_compact(HybridPolicy(policy::Ed25519Fallback{})), R"("Ed25519Fallback")");
  EXPECT_EQ(json::write_compact(VerifyOutcome(outcome::HybridVerified{})), R"("HybridVerified")");
  EXPECT_EQ(
      json::write_compact(VerifyOutcome(outcome::Ed25519VerifiedHybridPending{Duration{12, 500'000'000}})),
      R"({"Ed25519VerifiedHybridPending":{"row_age":{"secs":12,"nanos":500000000}}})");
  // The default-constructed outcome has no age, and the member must still appear as null.
  EXPECT_EQ(json::write_compact(VerifyOutcome(outcome::Ed25519VerifiedHybridPending{})),
            R"({"Ed25519VerifiedHybridPending":{"row_age":null}})");
  EXPECT_EQ(json::write_compact(VerifyOutcome(outcome::Ed25519VerifiedFallback{})),
            R"("Ed25519VerifiedFallback")");
}

// Writes and reads back each alternative of both variants. The durations include the smallest
// non-zero one and the largest representable one, where a narrowing or carrying mistake would
// show.
TEST(HybridPolicy, RoundTrips) {
  const HybridPolicy policies[] = {policy::Strict{}, policy::SoftFreshness{Duration{0, 1}},
                                   policy::SoftFreshness{Duration{UINT64_MAX, 999'999'999}},
                                   policy::Ed25519Fallback{}};
  for (const auto& p : policies) EXPECT_TRUE(testing::round_trips(p)) << json::write_compact(p);
  // The pending outcome appears twice, without and with an age, because null and a duration take
  // different paths through the optional field.
  const VerifyOutcome outcomes[] = {outcome::HybridVerified{}, outcome::Ed25519VerifiedHybridPending{},
                                    outcome::Ed25519VerifiedHybridPending{Duration{3, 7}},
                                    outcome::Ed25519VerifiedFallback{}};
  for (const auto& o : outcomes) EXPECT_TRUE(testing::round_trips(o)) << json::write_compact(o);
}

// One row per input: a name, the reader to run, the JSON text and the full expected result. A
// success is "ok " followed by the value written back in compact form, so tolerant input also
// shows its normal form; a failure is the message with its position.
const std::vector<OutcomeCase>& hybrid_policy_reading_cases() {
  // Columns count from 1. `"strict"` fails at column 8, its closing quote, and `{"Strict": 1}` at
  // column 12, the digit, but a map in place of a unit is reported at column 11, just before its
  // brace. Empty input gives column 0. For carried nanoseconds, 1 s plus 1'500'000'000 ns becomes
  // 2 s and 500'000'000 ns; the same carry on the largest second count is an overflow error, not a
  // saturated value. An unknown member is skipped in a variant payload but refused inside a
  // duration.
  static const std::vector<OutcomeCase> cases = {
      {"bare unit", read_outcome<HybridPolicy>, R"("Strict")", R"(ok "Strict")"},
      {"unit with null", read_outcome<HybridPolicy>, R"( {"Strict" : null} )", R"(ok "Strict")"},
      {"unit with number", read_outcome<HybridPolicy>, R"({"Strict": 1})",
       "invalid type: integer `1`, expected unit at line 1 column 12"},
      {"unit with empty object", read_outcome<HybridPolicy>, R"({"Strict": {}})",
       "invalid type: map, expected unit at line 1 column 11"},
      {"lower case", read_outcome<HybridPolicy>, R"("strict")",
       "unknown variant `strict`, expected one of `Strict`, `SoftFreshness`, `Ed25519Fallback` at line 1 "
       "column 8"},
      {"struct variant bare", read_outcome<HybridPolicy>, R"("SoftFreshness")",
       "invalid type: unit variant, expected struct variant at line 1 column 15"},
      {"window missing", read_outcome<HybridPolicy>, R"({"SoftFreshness": {}})",
       "missing field `window` at line 1 column 20"},
      {"window twice", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": [1, 0], "window": [2, 0]}})",
       "duplicate field `window` at line 1 column 45"},
      {"window object", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": {"secs": 60, "nanos": 0}}})",
       R"(ok {"SoftFreshness":{"window":{"secs":60,"nanos":0}}})"},
      {"window array", read_outcome<HybridPolicy>, R"({"SoftFreshness": [[60, 0]]})",
       R"(ok {"SoftFreshness":{"window":{"secs":60,"nanos":0}}})"},
      {"payload array empty", read_outcome<HybridPolicy>, R"({"SoftFreshness": []})",
       "invalid length 0, expected struct variant HybridPolicy::SoftFreshness with 1 element at line 1 "
       "column 20"},
      {"nanos carried", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": {"secs": 1, "nanos": 1500000000}}})",
       R"(ok {"SoftFreshness":{"window":{"secs":2,"nanos":500000000}}})"},
      {"carry overflow", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": {"secs": 18446744073709551615, "nanos": 1000000000}}})",
       "overflow deserializing Duration at line 1 column 80"},
      {"duration unknown member", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": {"secs": 1, "nanos": 0, "ms": 5}}})",
       "unknown field `ms`, expected `secs` or `nanos` at line 1 column 57"},
      {"duration missing nanos", read_outcome<HybridPolicy>, R"({"SoftFreshness": {"window": {"secs": 1}}})",
       "missing field `nanos` at line 1 column 40"},
      {"payload skips unknown member", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"x": [1, {"y": 2}], "window": [5, 0]}})",
       R"(ok {"SoftFreshness":{"window":{"secs":5,"nanos":0}}})"},
      {"two variant members", read_outcome<HybridPolicy>,
       R"({"SoftFreshness": {"window": [5, 0]}, "Strict": null})", "expected value at line 1 column 37"},
      {"number", read_outcome<HybridPolicy>, "1", "expected value at line 1 column 1"},
      {"array", read_outcome<HybridPolicy>, "[]", "expected value at line 1 column 1"},
      {"true", read_outcome<HybridPolicy>, "true", "expected value at line 1 column 1"},
      {"empty", read_outcome<HybridPolicy>, "", "EOF while parsing a value at line 1 column 0"},
      {"bytes reader", read_bytes_outcome<HybridPolicy>, R"("Ed25519Fallback")", R"(ok "Ed25519Fallback")"},

      {"outcome unit", read_outcome<VerifyOutcome>, R"("HybridVerified")", R"(ok "HybridVerified")"},
      {"outcome unknown", read_outcome<VerifyOutcome>, R"("Verified")",
       "unknown variant `Verified`, expected one of `HybridVerified`, `Ed25519VerifiedHybridPending`, "
       "`Ed25519VerifiedFallback` at line 1 column 10"},
      {"pending bare", read_outcome<VerifyOutcome>, R"("Ed25519VerifiedHybridPending")",
       "invalid type: unit variant, expected struct variant at line 1 column 30"},
      {"pending empty object", read_outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": {}})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":null}})"},
      {"pending null age", read_outcome<VerifyOutcome>,
       R"({"Ed25519VerifiedHybridPending": {"row_age": null}})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":null}})"},
      {"pending age", read_outcome<VerifyOutcome>,
       R"({"Ed25519VerifiedHybridPending": {"row_age": {"nanos": 5, "secs": 2}}})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":{"secs":2,"nanos":5}}})"},
      {"pending age twice", read_outcome<VerifyOutcome>,
       R"({"Ed25519VerifiedHybridPending": {"row_age": null, "row_age": null}})",
       "duplicate field `row_age` at line 1 column 60"},
      {"pending empty array", read_outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": []})",
       "invalid length 0, expected struct variant VerifyOutcome::Ed25519VerifiedHybridPending with 1 element "
       "at "
       "line 1 column 35"},
      {"pending array null", read_outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": [null]})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":null}})"},
      {"pending array age", read_outcome<VerifyOutcome>, R"({"Ed25519VerifiedHybridPending": [[1, 2]]})",
       R"(ok {"Ed25519VerifiedHybridPending":{"row_age":{"secs":1,"nanos":2}}})"},
      {"pending payload not a record", read_outcome<VerifyOutcome>,
       R"({"Ed25519VerifiedHybridPending": "x"})",
       "invalid type: string \"x\", expected struct variant VerifyOutcome::Ed25519VerifiedHybridPending at "
       "line 1 "
       "column 36"},
  };
  // The table is a function-local static, so the reference stays valid for both uses in the
  // instantiation below.
  return cases;
}

// Holds no state of its own; it only ties the rows to their own suite name.
class HybridPolicyReading : public ::testing::TestWithParam<OutcomeCase> {};

// The row carries its reader as a callable, so one body serves both record types as well as the
// text and bytes readers.
TEST_P(HybridPolicyReading, Reading) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

// The values and the test names come from the same table, so a new row needs no change here.
INSTANTIATE_TEST_SUITE_P(Rows, HybridPolicyReading, ::testing::ValuesIn(hybrid_policy_reading_cases()),
                         morva::test::row_names(hybrid_policy_reading_cases(), &OutcomeCase::name));

// Flattens a parse result into one string, so that accepted and refused texts can share a single
// expected column. The "ok " prefix keeps a written policy from being mistaken for an error
// message.
std::string policy_text(const std::expected<HybridPolicy, federation::Error>& r) {
  return r ? "ok " + json::write_compact(*r) : r.error().message();
}

// `got` stores a finished result, not a call to make later. The parsing functions therefore run
// while the table is being built, and the test body only compares.
struct HybridPolicyHostTextsCase {
  const char* name;
  std::expected<HybridPolicy, federation::Error> got;
  const char* expected;
};

// Covers both bindings in one table, which puts their differences side by side: "Strict" and
// "soft" are unknown to the engine but accepted by the edge.
const std::vector<HybridPolicyHostTextsCase>& hybrid_policy_host_texts_cases() {
  // Windows that are not finite. NaN needs a row of its own because it compares false with
  // everything, so a plain `seconds < 0` test would let it through.
  static const double nan = std::numeric_limits<double>::quiet_NaN();
  static const double inf = std::numeric_limits<double>::infinity();
  // The strict row with -1.0 and the fallback row with NaN succeed because the window is looked at
  // only for a soft policy. A window of 0.0 is valid and differs from an absent one, which the
  // engine refuses; the edge has a default instead, so "soft" alone gives 60 seconds. The rows
  // with unknown text fix the quoting too: the engine escapes and quotes it, the edge inserts it
  // as given.
  static const std::vector<HybridPolicyHostTextsCase> cases = {
      {"engine strict", engine_policy_from_text("strict", std::nullopt), R"(ok "Strict")"},
      {"engine strict ignores a bad window", engine_policy_from_text("strict", -1.0), R"(ok "Strict")"},
      {"engine fallback", engine_policy_from_text("ed25519_fallback", nan), R"(ok "Ed25519Fallback")"},
      {"engine soft", engine_policy_from_text("soft_freshness", 12.5),
       R"(ok {"SoftFreshness":{"window":{"secs":12,"nanos":500000000}}})"},
      {"engine soft zero", engine_policy_from_text("soft_freshness", 0.0),
       R"(ok {"SoftFreshness":{"window":{"secs":0,"nanos":0}}})"},
      {"engine soft without window", engine_policy_from_text("soft_freshness", std::nullopt),
       "soft_freshness policy requires soft_freshness_window_seconds"},
      {"engine soft negative", engine_policy_from_text("soft_freshness", -0.5),
       "soft_freshness_window_seconds must be a non-negative finite float"},
      {"engine soft infinite", engine_policy_from_text("soft_freshness", inf),
       "soft_freshness_window_seconds must be a non-negative finite float"},
      {"engine soft NaN", engine_policy_from_text("soft_freshness", nan),
       "soft_freshness_window_seconds must be a non-negative finite float"},
      {"engine edge spelling", engine_policy_from_text("Strict", std::nullopt),
       R"(unknown policy "Strict" (expected strict / ed25519_fallback / soft_freshness))"},
      {"engine soft alias", engine_policy_from_text("soft", 1.0),
       R"(unknown policy "soft" (expected strict / ed25519_fallback / soft_freshness))"},
      {"engine empty", engine_policy_from_text("", 1.0),
       R"(unknown policy "" (expected strict / ed25519_fallback / soft_freshness))"},
      {"engine quote and line break escaped", engine_policy_from_text("a\"b\n", 1.0),
       R"(unknown policy "a\"b\n" (expected strict / ed25519_fallback / soft_freshness))"},
      {"edge strict", edge_policy_from_text("strict"), R"(ok "Strict")"},
      {"edge Strict", edge_policy_from_text("Strict"), R"(ok "Strict")"},
      {"edge soft default window", edge_policy_from_text("soft"),
       R"(ok {"SoftFreshness":{"window":{"secs":60,"nanos":0}}})"},
      {"edge soft_freshness", edge_policy_from_text("soft_freshness", 2.25),
       R"(ok {"SoftFreshness":{"window":{"secs":2,"nanos":250000000}}})"},
      {"edge SoftFreshness", edge_policy_from_text("SoftFreshness", 1.0),
       R"(ok {"SoftFreshness":{"window":{"secs":1,"nanos":0}}})"},
      {"edge soft negative", edge_policy_from_text("soft", -1.0),
       "soft_freshness_window_seconds must be a non-negative finite float"},
      {"edge fallback", edge_policy_from_text("fallback"), R"(ok "Ed25519Fallback")"},
      {"edge ed25519_fallback", edge_policy_from_text("ed25519_fallback"), R"(ok "Ed25519Fallback")"},
      {"edge Ed25519Fallback", edge_policy_from_text("Ed25519Fallback"), R"(ok "Ed25519Fallback")"},
      {"edge unknown", edge_policy_from_text("STRICT"),
       R"(unknown hybrid_policy STRICT; expected one of "strict" / "soft" / "ed25519_fallback")"},
  };
  return cases;
}

// Separate from the reading suite because its rows have another type and are already evaluated.
class HybridPolicyHostTexts : public ::testing::TestWithParam<HybridPolicyHostTextsCase> {};

// Comparing whole strings checks the chosen policy, its window and the exact error wording at
// once.
TEST_P(HybridPolicyHostTexts, HostTexts) {
  const HybridPolicyHostTextsCase& c = GetParam();
  EXPECT_EQ(policy_text(c.got), c.expected);
}

// Row names must be unique within the suite, as GoogleTest refuses duplicate parameter names;
// hence the "engine" and "edge" prefixes.
INSTANTIATE_TEST_SUITE_P(Rows, HybridPolicyHostTexts, ::testing::ValuesIn(hybrid_policy_host_texts_cases()),
                         morva::test::row_names(hybrid_policy_host_texts_cases(),
                                                &HybridPolicyHostTextsCase::name));

// The plain outcome structs convert implicitly to VerifyOutcome through its inherited variant
// constructors, which is why no wrapper is spelled out in these calls.
TEST(VerifyOutcome, HostTexts) {
  // These three checks cover each index of the variant, so they catch a reordering of the
  // alternatives that the switch did not follow.
  EXPECT_EQ(engine_outcome_text(outcome::HybridVerified{}), "hybrid_verified");
  EXPECT_EQ(engine_outcome_text(outcome::Ed25519VerifiedHybridPending{Duration{1, 0}}),
            "ed25519_hybrid_pending");
  EXPECT_EQ(engine_outcome_text(outcome::Ed25519VerifiedFallback{}), "ed25519_fallback");
  // Exact comparison is fine here because 12.5 has an exact binary form; an age such as 0.1 s
  // would make the check depend on rounding.
  EXPECT_EQ(outcome_row_age_seconds(outcome::Ed25519VerifiedHybridPending{Duration{12, 500'000'000}}), 12.5);
  // None has two causes: a pending outcome without an age, and an outcome of another kind. The
  // caller cannot tell them apart from this value alone.
  EXPECT_EQ(outcome_row_age_seconds(outcome::Ed25519VerifiedHybridPending{}), std::nullopt);
  EXPECT_EQ(outcome_row_age_seconds(outcome::HybridVerified{}), std::nullopt);
}

// An `expected` of none means the input is refused, which is different from a zero duration.
struct DurationFromSecondsCase {
  const char* name;
  double seconds;
  std::optional<Duration> expected;
};

// Tests the conversion directly, since the policy texts reach it only through a soft window. It
// separates refusal from saturation: 1e30 is finite and becomes the largest duration, while
// infinity gives none.
const std::vector<DurationFromSecondsCase>& duration_from_seconds_cases() {
  // 2.7 is stored as slightly more than 2.7, so its fraction scales to just over 700'000'000 and
  // rounds back to it. For 0.999e-9 the scaled fraction is 0.999, which truncation would have
  // turned into 0. In the carrying row 999'999'999.9 rounds to a full second, and the result must
  // still keep nanos below one second. Negative zero counts as zero, not as a negative input.
  static const std::vector<DurationFromSecondsCase> cases = {
      {"zero", 0.0, Duration{0, 0}},
      {"twelve and a half", 12.5, Duration{12, 500'000'000}},
      {"2.7", 2.7, Duration{2, 700'000'000}},
      {"below a nanosecond", 0.999e-9, Duration{0, 1}},    // rounded to the nearest nanosecond
      {"rounding carries", 1.9999999999, Duration{2, 0}},  // rounding carries into the seconds
      {"beyond the range", 1e30, Duration{UINT64_MAX, 999'999'999}},
      {"negative", -1.0, std::nullopt},
      {"negative zero", -0.0, Duration{0, 0}},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
  };
  return cases;
}

// The suite name must differ from the plain VerifyOutcome suite above, since GoogleTest does not
// allow TEST and TEST_P to share a suite.
class VerifyOutcomeDurationFromSeconds : public ::testing::TestWithParam<DurationFromSecondsCase> {};

TEST_P(VerifyOutcomeDurationFromSeconds, DurationFromSeconds) {
  const DurationFromSecondsCase& k = GetParam();
  // The input is streamed on failure, because a mismatch otherwise shows only the two durations.
  EXPECT_EQ(duration_from_seconds(k.seconds), k.expected) << k.seconds;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifyOutcomeDurationFromSeconds,
                         ::testing::ValuesIn(duration_from_seconds_cases()),
                         morva::test::row_names(duration_from_seconds_cases(),
                                                &DurationFromSecondsCase::name));

}  // namespace
}  // namespace morva::persist::records
