/*
 * Pins the exact JSON text of the analytics records: each case builds a record in memory, writes
 * it compactly and compares the result with a literal. A shared window with one whole-second end
 * and one fractional end serves most cases. Hash maps get at most one entry, because their order
 * is not fixed, and the sorted map is checked by the relative position of its keys.
 */
#include "persist/store/analytics/analytics_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace morva::persist::store {
namespace {
namespace analytics_records_cases {

const records::TimeWindow WINDOW{Timestamp::from_unix_seconds(1'714'564'800),      // 2024-05-01T12:00:00Z
                                 Timestamp::from_unix_millis(1'714'564'800'250)};  // .250Z

TEST(AnalyticsJson, NonFiniteAndAbsentValuesAreNullAndMembersKeepTheirOrder) {
  // Infinity and NaN must both turn into null, while the finite 0.5 beside them stays a number.
  TemporalDriftRow drift{DeviationMetric::idma_k_eff,
                         WINDOW,
                         WINDOW,
                         std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(),
                         0.5};
  EXPECT_EQ(json::write_compact(drift),
            R"({"deviation_metric":"idma_k_eff",)"
            R"("baseline_window":{"since":"2024-05-01T12:00:00Z","until":"2024-05-01T12:00:00.250Z"},)"
            R"("comparison_window":{"since":"2024-05-01T12:00:00Z","until":"2024-05-01T12:00:00.250Z"},)"
            R"("mean_shift":null,"variance_ratio":null,"significance":0.5})");

  // The writer takes the rates as given; it does not derive 0.3 from 3 and 10.
  OverrideRateRow row{"a", std::nullopt, "d", 3, 10, 0.3, 0.2, 1.5};
  EXPECT_EQ(json::write_compact(row),
            R"({"agent_id_hash":"a","agent_name":null,"deployment_domain":"d","override_count":3,)"
            R"("trace_count":10,"override_rate":0.3,"domain_avg_rate":0.2,"multiple_of_domain_avg":1.5})");

  // The start is one microsecond after the end and a sequence number is negative, so the case also
  // shows that writing checks neither order nor sign. A microsecond prints six digits, the
  // window's 250 ms three, and a whole second none.
  HashChainGap gap{"a", -1, 5, Timestamp::from_unix_micros(1'714'564'800'000'001), WINDOW.since};
  EXPECT_EQ(json::write_compact(gap),
            R"({"agent_id_hash":"a","gap_start_seq":-1,"gap_end_seq":5,)"
            R"("gap_start_ts":"2024-05-01T12:00:00.000001Z","gap_end_ts":"2024-05-01T12:00:00Z"})");
}

TEST(AnalyticsJson, MapsAndLists) {
  CorpusShape shape;
  shape.window = WINDOW;
  // A single entry per hash map keeps the expected text independent of iteration order.
  shape.by_qa_question_num = {{-3, 3}};
  shape.by_task_class = {{records::TaskClass::qa_eval, 2}};
  shape.stationarity_z_score = 1.5;
  EXPECT_EQ(
      json::write_compact(shape),
      R"({"window":{"since":"2024-05-01T12:00:00Z","until":"2024-05-01T12:00:00.250Z"},"total_traces":0,)"
      R"("by_task_class":{"qa_eval":2},"by_qa_language":{},"by_qa_question_num":{"-3":3},"by_agent_name":{},)"
      R"("by_agent_version":{},"by_primary_model":{},"by_deployment_region":{},"stationarity_z_score":1.5})");

  ConscienceStats stats;
  // Inserted out of byte order, so the order found below can only come from the sorted map.
  for (const char* check : {"optimization_veto", "entropy", "coherence", "epistemic_humility"})
    stats.by_check[check] = CheckRate{1.0, 1};
  std::string text = json::write_compact(stats);
  EXPECT_LT(text.find("coherence"), text.find("entropy"));
  EXPECT_LT(text.find("entropy"), text.find("epistemic_humility"));
  EXPECT_LT(text.find("epistemic_humility"), text.find("optimization_veto"));

  // Everything else keeps its default, which shows the forms side by side: [] for empty lists,
  // null for unset optionals, 0 for integers and 0.0 for doubles.
  ScoringFactorAggregate agg;
  agg.agent_id_hash = "a";
  agg.window = WINDOW;
  EXPECT_EQ(
      json::write_compact(agg),
      R"({"agent_id_hash":"a","window":{"since":"2024-05-01T12:00:00Z","until":"2024-05-01T12:00:00.250Z"},)"
      R"("trace_count":0,"identity_changes":0,"conscience_overrides":0,"audit_chain_total":0,)"
      R"("audit_chain_gaps":0,"audit_signed_total":0,"recovery_events":[],"drift_z_score":null,)"
      R"("calibration_error":null,"unsafe_action_rate":0.0,"coherence_decay_series":[],)"
      R"("evaluated_at_unix_ms":0,"cache_hit":false})");
}

}  // namespace analytics_records_cases
}  // namespace
}  // namespace morva::persist::store
