// The result records of the read-side analytics and their JSON forms (the text handed to
// Python): members in declaration order and always present, absent values and non-finite floats
// as null, timestamps as RFC 3339 with Z, sorted maps (std::map) in byte order of their keys,
// hash maps in their own iteration order.
//
// Invariants: writing never fails. The records are written only; there is no reader.
// Not here: computing the figures (drift, scoring, statistics).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/enums.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace morva::persist::store {

// The metric a drift or divergence row compares; its JSON names are the scoring factors'.
using DeviationMetric = records::ScoringFactor;

// Members are filled by position in brace lists and written in the same order, so moving one
// changes both. The three figures are plain doubles, yet each can appear as null in the JSON when
// it is infinite or NaN, so a reader must allow for that.
struct TemporalDriftRow {
  DeviationMetric deviation_metric = DeviationMetric::csdma_plausibility;
  records::TimeWindow baseline_window;
  records::TimeWindow comparison_window;
  double mean_shift = 0.0;
  double variance_ratio = 0.0;
  double significance = 0.0;
};

// compute_z_scores fills this by position. Swapping members of the same type would still compile
// there and put values under the wrong name.
struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  // 0.0 has two meanings when it comes from compute_z_scores: the agent sits exactly on the mean,
  // or the spread was not above zero and no score could be formed.
  double z_score = 0.0;
  DeviationMetric deviation_metric = DeviationMetric::csdma_plausibility;
  std::int64_t sample_count = 0;
};

struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0.0;
  // build_override_rate_rows repeats one average in each row of a call, so that a row can be read
  // alone.
  double domain_avg_rate = 0.0;
  // override_rate divided by domain_avg_rate: 0.3 against 0.2 gives 1.5. It is 0.0 when the
  // average is not positive.
  double multiple_of_domain_avg = 0.0;
};

// Both ends come from rows that exist, the earlier one read as prev_seq and the later as seq. The
// gap is what lies strictly between them: ends 1 and 4 leave out 2 and 3.
struct HashChainGap {
  std::string agent_id_hash;
  std::int64_t gap_start_seq = 0;
  std::int64_t gap_end_seq = 0;
  Timestamp gap_start_ts;
  Timestamp gap_end_ts;
};

struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;
};

// Both breakdowns are hash maps, so two equal aggregates may write their keys in different orders.
// Compare them parsed, not as text.
struct ScrubAggregate {
  records::TimeWindow window;
  std::int64_t envelopes_scrubbed = 0;
  std::int64_t fields_scrubbed_total = 0;
  std::unordered_map<std::string, std::int64_t> by_entity_type;
  std::unordered_map<records::TraceLevel, std::int64_t> by_trace_level;
};

struct CorpusShape {
  records::TimeWindow window;
  std::int64_t total_traces = 0;
  // A JSON object needs text keys, so the enum is written by its name, as in "qa_eval".
  std::unordered_map<records::TaskClass, std::int64_t> by_task_class;
  std::unordered_map<std::string, std::int64_t> by_qa_language;
  // Integer keys become JSON strings, sign included: the key -3 is written as "-3".
  std::unordered_map<std::int32_t, std::int64_t> by_qa_question_num;
  std::unordered_map<std::string, std::int64_t> by_agent_name;
  std::unordered_map<std::string, std::int64_t> by_agent_version;
  std::unordered_map<std::string, std::int64_t> by_primary_model;
  std::unordered_map<std::string, std::int64_t> by_deployment_region;
  // Null says that no score exists, which a reader must keep apart from a score of 0.0.
  std::optional<double> stationarity_z_score;
};

// The latency is stored beside both timestamps and nothing in the record ties the three together,
// so whoever fills it must keep them consistent.
struct RecoveryEvent {
  std::string override_trace_id;
  Timestamp override_at;
  std::string recovery_trace_id;
  Timestamp recovery_at;
  double recovery_latency_seconds = 0.0;
};

// The rate is likewise a stored figure, not computed from the two counts when written.
struct CoherenceBucket {
  Timestamp at;
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0.0;
};

struct ScoringFactorAggregate {
  std::string agent_id_hash;
  records::TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  std::vector<RecoveryEvent> recovery_events;
  // Unset optionals are written as null, while the empty vectors of this record are written as [].
  std::optional<double> drift_z_score;
  std::optional<double> calibration_error;
  double unsafe_action_rate = 0.0;
  std::vector<CoherenceBucket> coherence_decay_series;
  // An integer of milliseconds since the Unix epoch, unlike the window's ends, which are written
  // as RFC 3339 text.
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

struct StreamSummary {
  std::int64_t emitted = 0;
  std::int64_t skipped = 0;
  bool aborted = false;
  bool cache_hit = false;
  std::int64_t evaluated_at_unix_ms = 0;
};

struct ScoreDistribution {
  double mean = 0.0;
  // A data member called std does not hide the namespace: lookup of a name before :: skips
  // variables, so std::int64_t below still resolves.
  double std = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  std::int64_t sample_count = 0;
};

struct RepositoryTotals {
  std::int64_t traces = 0;
  std::int64_t agents = 0;
  std::int64_t domains = 0;
};

struct RepositoryScores {
  ScoreDistribution plausibility;
  ScoreDistribution alignment;
};

struct CheckRate {
  double pass_rate = 0.0;
  std::int64_t sample_count = 0;
};

struct ConscienceStats {
  double pass_rate = 0.0;
  double override_rate = 0.0;
  // Sorted, unlike the hash maps above, so equal statistics write their checks in the same order.
  std::map<std::string, CheckRate> by_check;
  std::int64_t sample_count = 0;
};

struct ActionStats {
  std::map<std::string, double> distribution;
  double success_rate = 0.0;
  std::int64_t sample_count = 0;
};

struct FragilityStats {
  double fragile_trace_rate = 0.0;
  std::map<std::string, double> phase_distribution;
  std::int64_t sample_count = 0;
};

struct DomainScoreRow {
  std::string domain;
  std::int64_t traces = 0;
  double avg_plausibility = 0.0;
  double avg_alignment = 0.0;
  std::int64_t sample_count = 0;
};

// Groups the smaller records above as nested objects. Each keeps its own sample_count, separate
// from the one at this level.
struct RepositoryStatistics {
  records::TimeWindow period;
  RepositoryTotals totals;
  RepositoryScores scores;
  ConscienceStats conscience;
  ActionStats actions;
  FragilityStats fragility;
  std::vector<DomainScoreRow> by_domain;
  std::int64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

}  // namespace morva::persist::store

// These declarations stop each including source from instantiating the codecs itself. One source
// must hold the matching explicit instantiation, or the link fails, so a line added here needs its
// partner there.
extern template struct morva::json::Codecs<morva::persist::store::TemporalDriftRow>;
// A vector of rows is a type of its own to the codec template, so records that are also written as
// lists need this second line.
extern template struct morva::json::Codecs<std::vector<morva::persist::store::TemporalDriftRow>>;
extern template struct morva::json::Codecs<morva::persist::store::DivergenceRow>;
extern template struct morva::json::Codecs<std::vector<morva::persist::store::DivergenceRow>>;
extern template struct morva::json::Codecs<morva::persist::store::OverrideRateRow>;
extern template struct morva::json::Codecs<std::vector<morva::persist::store::OverrideRateRow>>;
extern template struct morva::json::Codecs<morva::persist::store::HashChainGap>;
extern template struct morva::json::Codecs<std::vector<morva::persist::store::HashChainGap>>;
extern template struct morva::json::Codecs<morva::persist::store::AuditChainAggregate>;
extern template struct morva::json::Codecs<morva::persist::store::ScrubAggregate>;
extern template struct morva::json::Codecs<morva::persist::store::CorpusShape>;
extern template struct morva::json::Codecs<morva::persist::store::ScoringFactorAggregate>;
extern template struct morva::json::Codecs<std::vector<morva::persist::store::ScoringFactorAggregate>>;
extern template struct morva::json::Codecs<morva::persist::store::StreamSummary>;
extern template struct morva::json::Codecs<morva::persist::store::ConscienceStats>;
// Records that occur only inside others, such as ScoreDistribution and CheckRate, have no line of
// their own in this list.
extern template struct morva::json::Codecs<morva::persist::store::RepositoryStatistics>;
