/*
 * Checks the gate by feeding it a scorer with a scripted answer and comparing both flavours of the
 * decision, for directory writes and for blob writes, against one table. The scorer counts its
 * calls, which shows when the gate asks and when it decides alone. The last test captures real log
 * output by adding a sink to the logger behind the blob matcher's events, and must put that logger
 * back as it found it.
 */
#include "persist/federation/admission_gate.hpp"

#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "persist/records/blobs/stream_merkle.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

namespace morva::persist::federation {
namespace {

// Answers one fixed outcome and remembers how it was asked.
struct ScriptedScorer final : TrustScoring {
  std::expected<double, TrustScoringError> answer;
  // Mutable because trust_score is const. The plain counter suits these tests, which ask from a
  // single thread.
  mutable int calls = 0;
  mutable std::uint32_t depth_seen = 0;
  explicit ScriptedScorer(std::expected<double, TrustScoringError> a) : answer(std::move(a)) {}
  std::expected<double, TrustScoringError> trust_score(std::string_view, std::uint32_t depth) const override {
    ++calls;
    depth_seen = depth;
    return answer;
  }
};

struct GateCase {
  const char* name;
  double threshold;
  std::expected<double, TrustScoringError> answer;
  // An empty token marks a row as admitted, and the test then skips all the error checks.
  std::string token;  // empty: admitted
  // When a refusal leaves this empty, only the tokens are compared, as in the NaN row.
  std::string message;
  std::string blob_token;
};

const std::vector<GateCase>& gate_cases() {
  const auto unknown = std::unexpected(TrustScoringError(TrustScoringError::KeyNotFound{"k"}));
  const auto broken = std::unexpected(TrustScoringError(TrustScoringError::Backend{"db down"}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The unknown-key row reads "trust score 0" because the lookup failure becomes a score, while
  // the broken scorer keeps its own text behind "trust_scoring: ". The 1.5 row shows that scores
  // are not clamped to 1.
  static const std::vector<GateCase> cases = {
      {"score equal to the threshold", 0.5, 0.5, "", "", ""},
      {"score above", 0.5, 0.9, "", "", ""},
      {"just below", 0.5, 0.4999, "federation_trust_below_threshold",
       "trust score 0.4999 for key_id=k is below threshold 0.5", "blob_trust_below_threshold"},
      {"unknown key scores zero", 0.5, unknown, "federation_trust_below_threshold",
       "trust score 0 for key_id=k is below threshold 0.5", "blob_trust_below_threshold"},
      {"integral threshold", 1.0, 0.25, "federation_trust_below_threshold",
       "trust score 0.25 for key_id=k is below threshold 1", "blob_trust_below_threshold"},
      {"score above one is used unchanged", 1.0, 1.5, "", "", ""},
      {"not a number never passes", 0.5, nan, "federation_trust_below_threshold", "",
       "blob_trust_below_threshold"},
      {"scorer failure is a backend failure", 0.5, broken, "federation_backend",
       "backend: trust_scoring: backend: db down", "blob_backend"},
  };
  return cases;
}

class AdmissionGateRows : public ::testing::TestWithParam<GateCase> {};

TEST_P(AdmissionGateRows, ThresholdScoreAndScorerFailures) {
  const GateCase& c = GetParam();
  auto scorer = std::make_shared<ScriptedScorer>(c.answer);
  const AdmissionGate gate{scorer, c.threshold, 7};
  const auto admitted = gate.admit("k");
  const auto blob = gate.admit_blob("k");
  // One call from admit and one from admit_blob. More would mean a retry, fewer a cached answer.
  EXPECT_EQ(scorer->calls, 2) << c.name;
  // The gate was built with depth 7, which must reach the scorer unaltered.
  EXPECT_EQ(scorer->depth_seen, 7u) << c.name;
  if (c.token.empty()) {
    EXPECT_TRUE(admitted.has_value()) << c.name;
    EXPECT_TRUE(blob.has_value()) << c.name;
    return;
  }
  ASSERT_FALSE(admitted.has_value()) << c.name;
  ASSERT_FALSE(blob.has_value()) << c.name;
  EXPECT_EQ(admitted.error().kind_token(), c.token) << c.name;
  EXPECT_EQ(blob.error().kind_token(), c.blob_token) << c.name;
  if (c.message.empty()) return;
  EXPECT_EQ(admitted.error().message(), c.message) << c.name;
  // Both errors must read the same, so this also catches a doubled prefix in the blob translation.
  EXPECT_EQ(blob.error().message(), c.message) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, AdmissionGateRows, ::testing::ValuesIn(gate_cases()),
                         morva::test::row_names(gate_cases(), &GateCase::name));

TEST(AdmissionGate, NoPositiveThresholdAdmitsWithoutAsking) {
  for (const double threshold : {0.0, -0.5}) {
    auto scorer = std::make_shared<ScriptedScorer>(std::unexpected(TrustScoringError::KeyNotFound{"k"}));
    const AdmissionGate gate{scorer, threshold, 0};
    EXPECT_TRUE(gate.admit("k").has_value()) << threshold;
    EXPECT_TRUE(gate.admit_blob("k").has_value()) << threshold;
    // The count is the real proof here. An unknown key scores 0, and 0 passes both 0.0 and -0.5,
    // so the gate would admit even if it had asked.
    EXPECT_EQ(scorer->calls, 0) << threshold;
  }
}

TEST(AdmissionGate, ScorerErrorTexts) {
  EXPECT_EQ(TrustScoringError(TrustScoringError::KeyNotFound{"k"}).message(), "key_id not found: k");
  EXPECT_EQ(TrustScoringError(TrustScoringError::Backend{"x"}).message(), "backend: x");
}

TEST(BlobMatcherEvents, WarnUnderTheBlobsTarget) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level, logger name and text only; a timestamp would make the exact comparison below
  // impossible.
  sink->set_pattern("%l %n %v");
  auto logger = log::target_logger(BLOB_MATCHER_LOG_TARGET);
  // Kept so that the level can be restored; the events go through this same logger, not a private
  // copy.
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  // Set to warn so that a stricter level cannot swallow the events.
  logger->set_level(spdlog::level::warn);

  warn_perceptual_hash_matcher_hit("ncmec", 0.93, 0.9, "abcd1234");
  warn_perceptual_hash_matcher_unreachable("connect refused", "abcd1234");

  // Removes the sink added last. It writes to a local stream, so leaving it attached would let
  // later events write to a destroyed object.
  logger->sinks().pop_back();
  logger->set_level(level);
  EXPECT_EQ(
      out.str(),
      "warning morva_persist::federation::blobs morva-persist v3.6.0 perceptual_hash matcher hit "
      "(alert-only) database=ncmec score=0.93 threshold=0.9 sha256_prefix=abcd1234\n"
      "warning morva_persist::federation::blobs morva-persist v3.6.0 perceptual_hash matcher unreachable "
      "(fail-open) detail=connect refused sha256_prefix=abcd1234\n");
}

}  // namespace
}  // namespace morva::persist::federation
