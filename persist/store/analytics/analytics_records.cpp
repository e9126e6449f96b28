// JSON declarations of the analytics result records. Every member is written, optional ones as
// null when absent; maps go through the two map codecs below.
//
// Invariants: declaration order here is the written member order.
// Not here: reading these forms (they travel one way, to Python).
#include "persist/store/analytics/analytics_records.hpp"

#include "base/json/record.hpp"

namespace {

// The records declared below, by name: a using-directive here would reach every source compiled
// after this one in the same unit.
using morva::persist::store::ActionStats;
using morva::persist::store::AuditChainAggregate;
using morva::persist::store::CheckRate;
using morva::persist::store::CoherenceBucket;
using morva::persist::store::ConscienceStats;
using morva::persist::store::CorpusShape;
using morva::persist::store::DivergenceRow;
using morva::persist::store::DomainScoreRow;
using morva::persist::store::FragilityStats;
using morva::persist::store::HashChainGap;
using morva::persist::store::OverrideRateRow;
using morva::persist::store::RecoveryEvent;
using morva::persist::store::RepositoryScores;
using morva::persist::store::RepositoryStatistics;
using morva::persist::store::RepositoryTotals;
using morva::persist::store::ScoreDistribution;
using morva::persist::store::ScoringFactorAggregate;
using morva::persist::store::ScrubAggregate;
using morva::persist::store::StreamSummary;
using morva::persist::store::TemporalDriftRow;
namespace rec = morva::persist::records;
namespace json = morva::json;

// These overloads must stay above MapAsObject. Its write calls key_text unqualified with string or
// integer keys, and argument-dependent lookup does not search this namespace for those types, so
// an overload declared further down would not be found.
std::string key_text(const std::string& key) { return key; }
// JSON object names are strings, so an integer key becomes its decimal text: 7 gives "7" and -3
// gives "-3". A map with a wider integer key needs its own overload first, since the implicit
// conversion to this parameter would turn 4294967297 into 1.
std::string key_text(std::int32_t key) { return std::to_string(key); }
// The constraint keeps this template to enum keys, leaving strings and integers to the plain
// overloads. An unscoped enum also lands here, because an exact match beats its promotion to an
// integer.
template <class E>
  requires std::is_enum_v<E>
std::string key_text(E key) {
  // The key takes its spelling from the enum's own JSON form, so an enum reads the same as a key
  // and as a value. That form has to be a string. Building a std::string here gives the caller
  // text that does not depend on the temporary value, which is gone when the statement ends.
  return std::string(json::to_value(key).as_string());
}

// A map written as an object: std::map in its (byte) key order, hash maps in theirs.
template <class Map>
struct MapAsObject {
  // Fails without looking at the input or touching the map. The failure belongs to this codec
  // alone, so a record without such map members does not get it from here.
  static bool read(json::Reader& in, Map&) { return in.fail_here("analytics results are not read back"); }
  template <class Sink>
  static void write(Sink& s, const Map& map) {
    // The braces are written outside the loop, so an empty map comes out as {} and not as null or
    // a missing member.
    s.begin_object();
    // For the hash maps this order is unspecified, and two equal maps may be written in different
    // orders. Compare such output as parsed objects, not as text.
    for (const auto& [key, value] : map) {
      // The name has to precede its value. The temporary string lives until the end of this
      // statement, so a sink must use or copy the text within key(). No check is made for repeated
      // names: distinct map keys must yield distinct texts.
      s.key(key_text(key));
      // The value goes through the codec of its own type, so a map may hold whole records as well
      // as numbers. With CheckRate values an entry looks like
      // "x":{"pass_rate":0.9,"sample_count":40}.
      json::Codec<typename Map::mapped_type>::write(s, value);
    }
    s.end_object();
  }
};

// The alias stands for an unordered_map with the default hash and equality, and a member using it
// must have exactly that type. In a unit that combines several sources, this name is visible to
// the sources that follow, so they cannot declare a different HashMap at global scope.
template <class K, class V>
using HashMap = MapAsObject<std::unordered_map<K, V>>;
// Equal maps give the same key order on each write. Byte order is not natural order: "Z" comes
// before "a", and "10" before "9".
template <class V>
using SortedMap = MapAsObject<std::map<std::string, V>>;

}  // namespace

namespace morva::json {

// The specialisations sit in morva::json because they specialise that namespace's Record template.
// Each has to appear before anything that instantiates a codec for its type, which is why the
// instantiations are gathered at the end of the file.
template <>
struct Record<TemporalDriftRow> {
  using T = TemporalDriftRow;
  static constexpr std::string_view name = "TemporalDriftRow";
  // Each entry ties a JSON name to a pointer to a member. The quoted name is what the Python side
  // sees: a C++ member can be renamed freely if the string stays, while a changed string changes
  // the output format.
  static constexpr auto fields = std::tuple{
      required("deviation_metric", &T::deviation_metric),   required("baseline_window", &T::baseline_window),
      required("comparison_window", &T::comparison_window), required("mean_shift", &T::mean_shift),
      required("variance_ratio", &T::variance_ratio),       required("significance", &T::significance)};
};

template <>
struct Record<DivergenceRow> {
  using T = DivergenceRow;
  static constexpr std::string_view name = "DivergenceRow";
  // The name may be null, but the hash is required, so code that matches up rows should use
  // agent_id_hash.
  static constexpr auto fields = std::tuple{
      required("agent_id_hash", &T::agent_id_hash), optional("agent_name", &T::agent_name, null_when_none),
      required("z_score", &T::z_score), required("deviation_metric", &T::deviation_metric),
      required("sample_count", &T::sample_count)};
};

template <>
struct Record<OverrideRateRow> {
  using T = OverrideRateRow;
  static constexpr std::string_view name = "OverrideRateRow";
  // Counts, rate and multiple are written as the row holds them. Nothing here derives
  // override_rate from the two counts or checks that they agree, so the code that fills the row
  // must keep them consistent.
  static constexpr auto fields =
      std::tuple{required("agent_id_hash", &T::agent_id_hash),
                 optional("agent_name", &T::agent_name, null_when_none),
                 optional("deployment_domain", &T::deployment_domain, null_when_none),
                 required("override_count", &T::override_count),
                 required("trace_count", &T::trace_count),
                 required("override_rate", &T::override_rate),
                 required("domain_avg_rate", &T::domain_avg_rate),
                 required("multiple_of_domain_avg", &T::multiple_of_domain_avg)};
};

template <>
struct Record<HashChainGap> {
  using T = HashChainGap;
  static constexpr std::string_view name = "HashChainGap";
  static constexpr auto fields =
      std::tuple{required("agent_id_hash", &T::agent_id_hash), required("gap_start_seq", &T::gap_start_seq),
                 required("gap_end_seq", &T::gap_end_seq), required("gap_start_ts", &T::gap_start_ts),
                 required("gap_end_ts", &T::gap_end_ts)};
};

template <>
struct Record<AuditChainAggregate> {
  using T = AuditChainAggregate;
  static constexpr std::string_view name = "AuditChainAggregate";
  static constexpr auto fields =
      std::tuple{required("audit_total", &T::audit_total), required("audit_signed", &T::audit_signed),
                 required("audit_hashed", &T::audit_hashed), required("gap_count", &T::gap_count)};
};

template <>
struct Record<ScrubAggregate> {
  using T = ScrubAggregate;
  static constexpr std::string_view name = "ScrubAggregate";
  // The map members name their codec explicitly, which routes them to MapAsObject. Entity types
  // are used as keys unchanged, while trace levels take their enum spelling. The map counts are
  // not compared with the totals beside them.
  static constexpr auto fields =
      std::tuple{required("window", &T::window), required("envelopes_scrubbed", &T::envelopes_scrubbed),
                 required("fields_scrubbed_total", &T::fields_scrubbed_total),
                 required<HashMap<std::string, std::int64_t>>("by_entity_type", &T::by_entity_type),
                 required<HashMap<rec::TraceLevel, std::int64_t>>("by_trace_level", &T::by_trace_level)};
};

template <>
struct Record<CorpusShape> {
  using T = CorpusShape;
  static constexpr std::string_view name = "CorpusShape";
  // All three kinds of key meet here: enum, string and integer. A by_qa_question_num entry of 7
  // with count 12 is written as {"7":12}, so Python's json module yields the string "7" and the
  // reader must convert it back to an integer.
  static constexpr auto fields = std::tuple{
      required("window", &T::window),
      required("total_traces", &T::total_traces),
      required<HashMap<rec::TaskClass, std::int64_t>>("by_task_class", &T::by_task_class),
      required<HashMap<std::string, std::int64_t>>("by_qa_language", &T::by_qa_language),
      required<HashMap<std::int32_t, std::int64_t>>("by_qa_question_num", &T::by_qa_question_num),
      required<HashMap<std::string, std::int64_t>>("by_agent_name", &T::by_agent_name),
      required<HashMap<std::string, std::int64_t>>("by_agent_version", &T::by_agent_version),
      required<HashMap<std::string, std::int64_t>>("by_primary_model", &T::by_primary_model),
      required<HashMap<std::string, std::int64_t>>("by_deployment_region", &T::by_deployment_region),
      optional("stationarity_z_score", &T::stationarity_z_score, null_when_none)};
};

template <>
struct Record<RecoveryEvent> {
  using T = RecoveryEvent;
  static constexpr std::string_view name = "RecoveryEvent";
  // The latency is a stored member, not computed from the two times during writing. Code that
  // changes either time must also update it.
  static constexpr auto fields = std::tuple{
      required("override_trace_id", &T::override_trace_id), required("override_at", &T::override_at),
      required("recovery_trace_id", &T::recovery_trace_id), required("recovery_at", &T::recovery_at),
      required("recovery_latency_seconds", &T::recovery_latency_seconds)};
};

template <>
struct Record<CoherenceBucket> {
  using T = CoherenceBucket;
  static constexpr std::string_view name = "CoherenceBucket";
  static constexpr auto fields = std::tuple{
      required("at", &T::at), required("coherence_passed_count", &T::coherence_passed_count),
      required("trace_count", &T::trace_count), required("coherence_pass_rate", &T::coherence_pass_rate)};
};

template <>
struct Record<ScoringFactorAggregate> {
  using T = ScoringFactorAggregate;
  static constexpr std::string_view name = "ScoringFactorAggregate";
  // Only drift_z_score and calibration_error can be null here. The others are required, so a zero
  // count is written as 0 and remains distinct from a value that is absent.
  static constexpr auto fields =
      std::tuple{required("agent_id_hash", &T::agent_id_hash),
                 required("window", &T::window),
                 required("trace_count", &T::trace_count),
                 required("identity_changes", &T::identity_changes),
                 required("conscience_overrides", &T::conscience_overrides),
                 required("audit_chain_total", &T::audit_chain_total),
                 required("audit_chain_gaps", &T::audit_chain_gaps),
                 required("audit_signed_total", &T::audit_signed_total),
                 required("recovery_events", &T::recovery_events),
                 optional("drift_z_score", &T::drift_z_score, null_when_none),
                 optional("calibration_error", &T::calibration_error, null_when_none),
                 required("unsafe_action_rate", &T::unsafe_action_rate),
                 required("coherence_decay_series", &T::coherence_decay_series),
                 required("evaluated_at_unix_ms", &T::evaluated_at_unix_ms),
                 required("cache_hit", &T::cache_hit)};
};

template <>
struct Record<StreamSummary> {
  using T = StreamSummary;
  static constexpr std::string_view name = "StreamSummary";
  static constexpr auto fields = std::tuple{
      required("emitted", &T::emitted), required("skipped", &T::skipped), required("aborted", &T::aborted),
      required("cache_hit", &T::cache_hit), required("evaluated_at_unix_ms", &T::evaluated_at_unix_ms)};
};

template <>
struct Record<ScoreDistribution> {
  using T = ScoreDistribution;
  static constexpr std::string_view name = "ScoreDistribution";
  static constexpr auto fields =
      std::tuple{required("mean", &T::mean), required("std", &T::std), required("p50", &T::p50),
                 required("p95", &T::p95), required("sample_count", &T::sample_count)};
};

template <>
struct Record<RepositoryTotals> {
  using T = RepositoryTotals;
  static constexpr std::string_view name = "RepositoryTotals";
  static constexpr auto fields = std::tuple{required("traces", &T::traces), required("agents", &T::agents),
                                            required("domains", &T::domains)};
};

template <>
struct Record<RepositoryScores> {
  using T = RepositoryScores;
  static constexpr std::string_view name = "RepositoryScores";
  static constexpr auto fields =
      std::tuple{required("plausibility", &T::plausibility), required("alignment", &T::alignment)};
};

template <>
struct Record<CheckRate> {
  using T = CheckRate;
  static constexpr std::string_view name = "CheckRate";
  // This record is the value type of by_check in ConscienceStats, so each check carries a sample
  // count of its own, separate from the one on the enclosing record.
  static constexpr auto fields =
      std::tuple{required("pass_rate", &T::pass_rate), required("sample_count", &T::sample_count)};
};

template <>
struct Record<ConscienceStats> {
  using T = ConscienceStats;
  static constexpr std::string_view name = "ConscienceStats";
  // SortedMap<CheckRate> fits only a std::map<std::string, CheckRate> member. Changing the
  // container in the struct means changing the codec here too.
  static constexpr auto fields = std::tuple{
      required("pass_rate", &T::pass_rate), required("override_rate", &T::override_rate),
      required<SortedMap<CheckRate>>("by_check", &T::by_check), required("sample_count", &T::sample_count)};
};

template <>
struct Record<ActionStats> {
  using T = ActionStats;
  static constexpr std::string_view name = "ActionStats";
  // The distribution values are written as held: nothing here scales them or checks their sum.
  static constexpr auto fields =
      std::tuple{required<SortedMap<double>>("distribution", &T::distribution),
                 required("success_rate", &T::success_rate), required("sample_count", &T::sample_count)};
};

template <>
struct Record<FragilityStats> {
  using T = FragilityStats;
  static constexpr std::string_view name = "FragilityStats";
  static constexpr auto fields =
      std::tuple{required("fragile_trace_rate", &T::fragile_trace_rate),
                 required<SortedMap<double>>("phase_distribution", &T::phase_distribution),
                 required("sample_count", &T::sample_count)};
};

template <>
struct Record<DomainScoreRow> {
  using T = DomainScoreRow;
  static constexpr std::string_view name = "DomainScoreRow";
  static constexpr auto fields =
      std::tuple{required("domain", &T::domain), required("traces", &T::traces),
                 required("avg_plausibility", &T::avg_plausibility),
                 required("avg_alignment", &T::avg_alignment), required("sample_count", &T::sample_count)};
};

template <>
struct Record<RepositoryStatistics> {
  using T = RepositoryStatistics;
  static constexpr std::string_view name = "RepositoryStatistics";
  // Members without an explicit codec, such as totals or by_domain, use the default one for their
  // type. A record type nested this way needs its own Record declared before the instantiation
  // below.
  static constexpr auto fields = std::tuple{required("period", &T::period),
                                            required("totals", &T::totals),
                                            required("scores", &T::scores),
                                            required("conscience", &T::conscience),
                                            required("actions", &T::actions),
                                            required("fragility", &T::fragility),
                                            required("by_domain", &T::by_domain),
                                            required("sample_count", &T::sample_count),
                                            required("evaluated_at_unix_ms", &T::evaluated_at_unix_ms),
                                            required("cache_hit", &T::cache_hit)};
};

}  // namespace morva::json

// An explicit instantiation compiles the members of Codecs for the type in this source, where the
// field tables and map codecs are visible. Those codecs are local to this source, so types that
// use them have to be instantiated here.
template struct morva::json::Codecs<TemporalDriftRow>;
// A vector is a type of its own, and the line for the element does not cover it. Rows handled both
// singly and as lists therefore take two lines.
template struct morva::json::Codecs<std::vector<TemporalDriftRow>>;
template struct morva::json::Codecs<DivergenceRow>;
template struct morva::json::Codecs<std::vector<DivergenceRow>>;
template struct morva::json::Codecs<OverrideRateRow>;
template struct morva::json::Codecs<std::vector<OverrideRateRow>>;
template struct morva::json::Codecs<HashChainGap>;
template struct morva::json::Codecs<std::vector<HashChainGap>>;
template struct morva::json::Codecs<AuditChainAggregate>;
template struct morva::json::Codecs<ScrubAggregate>;
template struct morva::json::Codecs<CorpusShape>;
template struct morva::json::Codecs<ScoringFactorAggregate>;
template struct morva::json::Codecs<std::vector<ScoringFactorAggregate>>;
template struct morva::json::Codecs<StreamSummary>;
// This line gives ConscienceStats an instantiation of its own, besides its use as a member.
// CheckRate needs no line, as the by_check codec instantiates what it uses.
template struct morva::json::Codecs<ConscienceStats>;
template struct morva::json::Codecs<RepositoryStatistics>;
