/*
 * Tests the detector in two layers. The statistics are called directly on hand-built windows and
 * compared with values worked out from their formulas. The observer is then run through a fixture
 * that joins a clock moved by hand, a directory whose answers the test sets, and a sink that
 * records events or refuses them. Because time moves only when a test says so, window edges and
 * gaps are exact. evaluate changes the observer's state, so the order and number of calls in a
 * test are part of what it checks.
 */
#include "edge/detector/probe_detector.hpp"

#include "base/test_rows.hpp"
#include "edge/detector/detector_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace morva::edge {
namespace {

namespace rec = persist::records;

using testing::LookupDirectory;

// events is mutable because the interface method is const. When refuse_with is set, the write
// fails with that text and nothing is recorded.
class RecordingSink final : public DetectionSink {
 public:
  mutable std::vector<rec::EdgeDetectionEvent> events;
  std::optional<std::string> refuse_with;
  std::expected<void, EdgeError> put_edge_detection_event(rec::EdgeDetectionEvent event) const override {
    if (refuse_with) return std::unexpected(EdgeError::persist(*refuse_with));
    events.push_back(std::move(event));
    return {};
  }
};

// A clock the test moves by hand.
struct TestClock {
  // This instant is 2030-03-17T17:46:40Z, the text expected in the evidence below.
  Timestamp now = Timestamp::from_unix_seconds(1'900'000'000);
  // The function captures this, so an observer sees later changes to now. The TestClock must
  // outlive the observer and stay where it is.
  Clock fn() {
    return [this] { return now; };
  }
  void advance_ms(std::int64_t ms) {
    // Goes through microseconds, so a finer part of now is dropped. A negative ms moves the clock
    // back.
    now = Timestamp::from_unix_nanos(now.unix_micros() * 1000 + ms * 1'000'000);
  }
};

// Keeps the order given and does not sort, which lets a case place a record earlier than the one
// before it.
std::deque<ProbeRecord> window_of(const std::vector<std::pair<std::int64_t, wire::MessageType>>& at_ms) {
  std::deque<ProbeRecord> w;
  for (auto [ms, type] : at_ms)
    w.push_back({"mesh", Timestamp::from_unix_millis(ms), static_cast<std::uint8_t>(type)});
  return w;
}

TEST(ProbeStatistics, EntropyOverRawTypesInNats) {
  using MT = wire::MessageType;
  EXPECT_EQ(shape_entropy({}), 0.0);
  EXPECT_EQ(shape_entropy(window_of({{0, MT::VoteCast}, {1, MT::VoteCast}})), 0.0);
  // Two types half and half: ln 2. VoteCast and GoalDeclaration share bin 11 but are two types.
  EXPECT_DOUBLE_EQ(shape_entropy(window_of({{0, MT::VoteCast}, {1, MT::GoalDeclaration}})), std::log(2.0));
}

TEST(ProbeStatistics, KindBins) {
  using MT = wire::MessageType;
  EXPECT_EQ(kind_bin(static_cast<std::uint8_t>(MT::OpaqueEvent)), 7u);
  EXPECT_EQ(kind_bin(static_cast<std::uint8_t>(MT::ContentMiss)), 6u);
  EXPECT_EQ(kind_bin(static_cast<std::uint8_t>(MT::BlobChunkFetch)), 11u);
  EXPECT_EQ(kind_bin(static_cast<std::uint8_t>(MT::FountainHoldingClaim)), 11u);
  // 200 lies past the end of the table and is not a named type; it must still land in the shared
  // bin.
  EXPECT_EQ(kind_bin(200), 11u);
  auto bins = kind_histogram(window_of({{0, MT::OpaqueEvent}, {1, MT::OpaqueEvent}, {2, MT::Withdraws}}));
  EXPECT_EQ(bins[7], 2.0);
  EXPECT_EQ(bins[11], 1.0);
}

struct KsCase {
  const char* name;
  std::vector<std::pair<std::int64_t, wire::MessageType>> at_ms;
  double expected;
};

// Like the detector, the rows work on gaps: no gap gives 1.0, and gaps that are all zero give 0.0.
// The backward step gives a single gap of 0 and so the same 0.0.
const std::vector<KsCase>& ks_cases() {
  using MT = wire::MessageType;
  std::vector<std::pair<std::int64_t, MT>> regular;
  // Ten records from 0 to 9000 ms make nine gaps of exactly one second. The fitted law gives 0.632
  // for each, and k / 9 is furthest from that at k = 1, where the distance is 0.521. The expected
  // p-value is about 0.015.
  for (int i = 0; i < 10; ++i) regular.push_back({i * 1000, MT::VoteCast});
  static const std::vector<KsCase> cases = {
      {"one record has no gap", {{0, MT::VoteCast}}, 1.0},
      {"all in one millisecond", {{5, MT::VoteCast}, {5, MT::VoteCast}, {5, MT::VoteCast}}, 0.0},
      {"a clock stepping back counts 0", {{1000, MT::VoteCast}, {0, MT::VoteCast}}, 0.0},
      // Nine equal gaps, each at the mean: D = (1 - e^-1) - 1/9, at the first one.
      {"regular gaps", regular, 2.0 * std::exp(-2.0 * 9 * std::pow(1.0 - std::exp(-1.0) - 1.0 / 9, 2))},
  };
  return cases;
}

class ProbeStatisticsKs : public ::testing::TestWithParam<KsCase> {};

TEST_P(ProbeStatisticsKs, KsPValue) {
  const KsCase& c = GetParam();
  EXPECT_NEAR(ks_pvalue(window_of(c.at_ms)), c.expected, 1e-12) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbeStatisticsKs, ::testing::ValuesIn(ks_cases()),
                         morva::test::row_names(ks_cases(), &KsCase::name));

// The first call scores 10 against mean 0 and variance 1, and only then moves the baseline: the
// mean to 0.2 * 10 = 2, and the variance with the squared distance 8 * 8 = 64 from that new mean.
TEST(ProbeStatistics, RateZScoreMovesTheBaseline) {
  RateBaseline b;
  EXPECT_DOUBLE_EQ(rate_zscore(b, 10.0), 10.0);
  EXPECT_DOUBLE_EQ(b.mean, 2.0);
  EXPECT_DOUBLE_EQ(b.variance, 0.2 * 64.0 + 0.8);
  // With variance 0 the z-score is 0 instead of a division by zero.
  RateBaseline flat{5.0, 0.0};
  EXPECT_EQ(rate_zscore(flat, 5.0), 0.0);
  EXPECT_EQ(flat.variance, 1e-9);  // raised to the floor
}

// GoogleTest builds a new fixture for each test, so the clock, the directory's lookup count and
// the recorded events start fresh.
struct ObserverFixture : ::testing::Test {
  TestClock clock;
  std::shared_ptr<LookupDirectory> directory = std::make_shared<LookupDirectory>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  ProbePatternObserver make(ProbeDetectorSettings settings = {}, bool with_sink = true) {
    // The observer holds a mutex and cannot be moved. Returning the temporary directly works
    // through guaranteed copy elision; a named local returned here would not compile.
    return ProbePatternObserver(directory, settings, with_sink ? sink : nullptr, clock.fn());
  }
};

TEST_F(ObserverFixture, KnownSenderIsNeverRecorded) {
  directory->known.insert("known");
  auto observer = make();
  // Twenty runs are twice the default min_samples, so a sender that was recorded by mistake would
  // have fired.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(observer.run("known", wire::MessageType::VoteCast, "mesh"));
  EXPECT_EQ(observer.window_size("known"), 0u);
  EXPECT_EQ(directory->lookups, 1);  // cached after the first answer
}

TEST_F(ObserverFixture, TenthEnvelopeOfAFreshExternalSenderFires) {
  auto observer = make();
  // Nine windows stay below min_samples of 10, so evaluate leaves before it touches the baseline.
  // That is why the tenth envelope scores z = (10 - 0) / 1 = 10.
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(observer.run("stranger", wire::MessageType::VoteCast, "mesh")) << i;
    // The pauses grow from 137 ms to 1233 ms and add up to 6165 ms, well inside the 60 s window,
    // so nothing is pruned.
    clock.advance_ms(137 * (i + 1));
  }
  observer.observe("stranger", wire::MessageType::VoteCast, "mesh");
  auto verdict = observer.evaluate("stranger");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->message_count, 10u);
  EXPECT_DOUBLE_EQ(verdict->rate_zscore, 10.0);
  EXPECT_EQ(verdict->shape_entropy, 0.0);
  EXPECT_DOUBLE_EQ(verdict->features_16[0], 10.0 / 60.0);
  // Bins start at slot 4 and VoteCast falls in bin 11, so all ten records show up in the last
  // slot.
  EXPECT_EQ(verdict->features_16[4 + 11], 10.0);
  EXPECT_EQ(verdict->window_end, clock.now);
}

TEST_F(ObserverFixture, ThresholdsAreStrict) {
  // Ten records of ten types one second apart: high entropy; thresholds set to the exact values
  // computed do not fire, and no baseline rise either (z of the first evaluation is 10).
  ProbeDetectorSettings settings;
  settings.zscore_threshold = 10.0;
  // A copy of the window the observer will build. The timestamps start elsewhere, but the
  // statistics depend only on types and gaps, so they come out the same.
  std::deque<ProbeRecord> w;
  for (int i = 0; i < 10; ++i)
    w.push_back({"mesh", Timestamp::from_unix_seconds(i), static_cast<std::uint8_t>(i)});
  settings.entropy_threshold = shape_entropy(w);
  settings.pvalue_threshold = ks_pvalue(w);
  auto observer = make(settings);
  for (int i = 0; i < 10; ++i) {
    observer.observe("s", static_cast<wire::MessageType>(i), "mesh");
    clock.advance_ms(1000);
  }
  // Undoes the last step, so the window is judged at the time of its tenth record.
  clock.advance_ms(-1000);
  EXPECT_FALSE(observer.evaluate("s"));
}

TEST_F(ObserverFixture, PruneKeepsTheRecordAtTheCutoff) {
  ProbeDetectorSettings settings;
  settings.window_secs = 10;
  auto observer = make(settings);
  observer.observe("s", wire::MessageType::VoteCast, "mesh");
  clock.advance_ms(10'000);
  // One record is below min_samples, so there is no verdict. The call is made because evaluate
  // prunes, which window_size does not.
  EXPECT_FALSE(observer.evaluate("s"));
  EXPECT_EQ(observer.window_size("s"), 1u);  // exactly at the cutoff
  // One nanosecond past the window is enough to drop the record.
  clock.now = Timestamp::from_unix_nanos(clock.now.unix_micros() * 1000 + 1);
  EXPECT_FALSE(observer.evaluate("s"));
  EXPECT_EQ(observer.window_size("s"), 0u);
}

TEST_F(ObserverFixture, ZeroWindowAndMinSamples) {
  ProbeDetectorSettings settings;
  // A window of 0 s puts the cutoff at the present moment. The record carries that same time and
  // is kept, since only older ones are dropped.
  settings.window_secs = 0;
  settings.min_samples = 1;
  auto observer = make(settings);
  observer.observe("s", wire::MessageType::VoteCast, "mesh");
  auto verdict = observer.evaluate("s");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->features_16[0], 1.0);  // one record over a window divided by 1
}

TEST_F(ObserverFixture, FailedLookupIsNotCachedForGood) {
  directory->failing.insert("k");
  auto observer = make();
  EXPECT_EQ(observer.classify_sender("k"), SenderClass::External);
  directory->failing.clear();
  directory->known.insert("k");
  EXPECT_EQ(observer.classify_sender("k"), SenderClass::Known);
  EXPECT_EQ(observer.classify_sender("k"), SenderClass::Known);
  // One failed lookup and one that was answered; the third call came from the cache.
  EXPECT_EQ(directory->lookups, 2);
}

TEST_F(ObserverFixture, DisabledObserverDoesNothing) {
  ProbeDetectorSettings settings;
  settings.enabled = false;
  // With min_samples at 1, a single envelope would fire if the observer were enabled. The lookup
  // count of 0 shows that the switch is tested before the sender is classified.
  settings.min_samples = 1;
  auto observer = make(settings);
  EXPECT_FALSE(observer.run("s", wire::MessageType::VoteCast, "mesh"));
  EXPECT_EQ(directory->lookups, 0);
}

TEST_F(ObserverFixture, WindowIsCapped) {
  ProbeDetectorSettings settings;
  settings.min_samples = 0xFFFF'FFFFu;
  auto observer = make(settings);
  // The clock stands still, so no record expires and the cap alone drops the extra five.
  for (std::size_t i = 0; i < ProbePatternObserver::MAX_WINDOW_RECORDS + 5; ++i)
    observer.observe("s", wire::MessageType::VoteCast, "mesh");
  EXPECT_EQ(observer.window_size("s"), ProbePatternObserver::MAX_WINDOW_RECORDS);
}

TEST_F(ObserverFixture, VerdictStoredAsDetectionEvent) {
  ProbeDetectorSettings settings;
  settings.min_samples = 3;
  auto observer = make(settings);
  // Three records at the same instant have zero gaps, so the p-value is 0.0. The z-score of 3.0
  // only equals its default threshold; entropy and p-value are what fire.
  for (int i = 0; i < 3; ++i) observer.observe("stranger", wire::MessageType::OpaqueEvent, "mesh");
  auto verdict = observer.evaluate("stranger");
  ASSERT_TRUE(verdict);
  observer.emit_verdict(*verdict);
  ASSERT_EQ(sink->events.size(), 1u);
  const rec::EdgeDetectionEvent& e = sink->events[0];
  EXPECT_EQ(e.detection_id.size(), 36u);
  // Position 14 of the UUID text holds the version digit.
  EXPECT_EQ(e.detection_id[14], '4');
  EXPECT_EQ(e.tenant_id, "default");
  EXPECT_EQ(e.detector_kind, "unconsented_external_probe");
  EXPECT_EQ(e.subject_key_id, "stranger");
  EXPECT_EQ(e.observed_at, clock.now);
  EXPECT_EQ(e.severity, "warn");
  EXPECT_EQ(e.signature, "");
  EXPECT_EQ(e.signing_key_id, "morva-edge::probe-pattern-observer");
  EXPECT_FALSE(e.signature_verified);
  EXPECT_EQ(e.persist_row_hash, "");
  // The whole text is compared, which pins key order and number format as well. The keys come out
  // alphabetically, not in the order verdict_evidence lists them. 0.05 is 3 records over 60 s, and
  // the second 3.0 is slot 4 + 7, the bin of OpaqueEvent.
  const std::string evidence = json::write_compact(e.evidence);
  EXPECT_EQ(evidence,
            "{\"features_16\":[0.05,0.0,3.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,3.0,0.0,0.0,0.0,0.0],"
            "\"ks_pvalue\":0.0,\"message_count\":3,\"rate_zscore\":3.0,\"shape_entropy\":0.0,"
            "\"window_end\":\"2030-03-17T17:46:40Z\",\"window_start\":\"2030-03-17T17:46:40Z\"}");
  // A second detection gets a fresh id.
  observer.emit_verdict(*verdict);
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_NE(sink->events[0].detection_id, sink->events[1].detection_id);
}

// emit_verdict returns nothing, so the test shows that both calls come back normally: the first
// meets a refusing sink and the second has none. The verdict is built by hand because emitting
// does not depend on an earlier evaluate.
TEST_F(ObserverFixture, RefusedWriteAndMissingSinkAreAbsorbed) {
  ProbeVerdict v;
  v.subject_key_id = "s";
  sink->refuse_with = "backend: insert edge_detection_events: FOREIGN KEY constraint failed";
  make().emit_verdict(v);
  make({}, false).emit_verdict(v);
  EXPECT_TRUE(sink->events.empty());
}

// The limit itself is accepted and one second more is refused. The message is compared in full,
// with the rejected value first and the limit second.
TEST(ProbeSettings, WindowLimit) {
  ProbeDetectorSettings s;
  s.window_secs = MAX_PROBE_WINDOW_SECS;
  EXPECT_TRUE(check_probe_settings(s));
  s.window_secs += 1;
  EXPECT_EQ(check_probe_settings(s).error().kind(), EdgeError::Kind::Config);
  EXPECT_EQ(check_probe_settings(s).error().text(),
            "probe window_secs 9223372036854776 exceeds 9223372036854775");
}

}  // namespace
}  // namespace morva::edge
