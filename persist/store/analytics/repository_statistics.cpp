// Repository statistics over per-trace rows, and the cache-key digests.
//
// Invariants: integers inside hashed byte strings are little-endian; texts are their UTF-8
// bytes; maps of the result are sorted by key text.
// Not here: reading rows from either backend.
#include "persist/store/analytics/repository_statistics.hpp"

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/saturating.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace morva::persist::store {
namespace {

// Both counts are cast before the division, so 1 of 3 gives 0.333 rather than an integer 0.
double share(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Folds only A to Z and ignores the locale. Bytes of multi-byte UTF-8 characters fall outside that
// range and pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The member pointer lets one loop serve each check flag. A row without the flag counts neither
// for nor against: true, false and absent give a rate of 0.5 over 2 samples.
CheckRate check_rate(std::span<const RepositoryTraceRow> rows,
                     std::optional<bool> RepositoryTraceRow::* flag) {
  std::int64_t present = 0, passed = 0;
  for (const auto& r : rows) {
    // This tests whether the optional holds a value, not the value itself, so a present false
    // still counts as a sample.
    if (!(r.*flag)) continue;
    ++present;
    if (*(r.*flag)) ++passed;
  }
  return {share(passed, present), present};
}

// The cast wraps modulo 2^64, so a negative number is written in its two's complement form.
void put_i64(Bytes& out, std::int64_t v) { put_cache_key_u64(out, static_cast<std::uint64_t>(v)); }

// Integer division truncates toward zero, so a nonzero remainder with differing signs needs one
// less: -1500 / 1000 is -1 with remainder -500, which becomes -2. Plain division would put -999 to
// 999 into one double-width bucket 0. The divisor must not be 0; cache_key_digest passes at least
// 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

// Callers must pass no NaN, because std::sort needs a consistent ordering;
// compute_repository_statistics filters its scores first. Empty input returns the default
// distribution before any division or indexing.
ScoreDistribution score_distribution(std::vector<double> values) {
  ScoreDistribution d;
  if (values.empty()) return d;
  auto n = static_cast<double>(values.size());
  double sum = 0;
  for (double v : values) sum += v;
  d.mean = sum / n;
  // The deviations need the finished mean, hence a second pass. Dividing by n, not n - 1, gives a
  // single value a deviation of 0.
  double squares = 0;
  for (double v : values) squares += (v - d.mean) * (v - d.mean);
  d.std = std::sqrt(squares / n);
  std::sort(values.begin(), values.end());
  // The rank is ceil(q * n) counted from 1, so the result is an element of the input and never an
  // interpolation: five values at q = 0.5 give ceil(2.5) = 3, index 2. The values must already be
  // sorted. The two clamps keep the index inside the vector.
  auto nearest_rank = [&](double q) {
    double r = std::ceil(q * n);
    auto index = static_cast<std::size_t>(std::max(r, 1.0)) - 1;
    return values[std::min(index, values.size() - 1)];
  };
  d.p50 = nearest_rank(0.5);
  d.p95 = nearest_rank(0.95);
  d.sample_count = static_cast<std::int64_t>(values.size());
  return d;
}

// Each group of figures has its own pass and its own denominator, namely the rows that carry the
// fields in question. The sample counts can therefore differ from each other and from the trace
// total.
RepositoryStatistics compute_repository_statistics(const records::TimeWindow& period,
                                                   std::span<const RepositoryTraceRow> rows,
                                                   std::int64_t evaluated_at_unix_ms, bool cache_hit) {
  RepositoryStatistics s;
  auto n = static_cast<std::int64_t>(rows.size());
  s.period = period;
  s.sample_count = n;
  s.evaluated_at_unix_ms = evaluated_at_unix_ms;
  s.cache_hit = cache_hit;
  s.totals.traces = n;

  // The views point into the strings of `rows`, which stay unmodified during the call, so no text
  // is copied. Distinct texts are counted as written, without case folding.
  std::set<std::string_view> agents, domains;
  std::vector<double> plausibility, alignment;
  for (const auto& r : rows) {
    if (r.agent_id_hash) agents.insert(*r.agent_id_hash);
    if (r.deployment_domain) domains.insert(*r.deployment_domain);
    if (r.plausibility && std::isfinite(*r.plausibility)) plausibility.push_back(*r.plausibility);
    if (r.alignment && std::isfinite(*r.alignment)) alignment.push_back(*r.alignment);
  }
  s.totals.agents = static_cast<std::int64_t>(agents.size());
  s.totals.domains = static_cast<std::int64_t>(domains.size());
  s.scores.plausibility = score_distribution(std::move(plausibility));
  s.scores.alignment = score_distribution(std::move(alignment));

  // The presence of conscience_passed decides membership for both rates. An override on a row
  // without it is not counted.
  std::int64_t conscience = 0, passed = 0, overridden = 0;
  for (const auto& r : rows) {
    if (!r.conscience_passed) continue;
    ++conscience;
    if (*r.conscience_passed) ++passed;
    if (r.action_was_overridden.value_or(false)) ++overridden;
  }
  s.conscience.sample_count = conscience;
  s.conscience.pass_rate = share(passed, conscience);
  s.conscience.override_rate = share(overridden, conscience);
  // These four entries are written even when no row has the flag, so readers find the same keys
  // with a rate and count of 0.
  s.conscience.by_check["entropy"] = check_rate(rows, &RepositoryTraceRow::entropy_passed);
  s.conscience.by_check["coherence"] = check_rate(rows, &RepositoryTraceRow::coherence_passed);
  s.conscience.by_check["optimization_veto"] =
      check_rate(rows, &RepositoryTraceRow::optimization_veto_passed);
  s.conscience.by_check["epistemic_humility"] =
      check_rate(rows, &RepositoryTraceRow::epistemic_humility_passed);

  // A selected action with no recorded success counts as not succeeded: one success among three
  // actions gives 1/3 even if the other two carry no flag.
  std::int64_t actions = 0, succeeded = 0;
  std::map<std::string, std::int64_t> action_counts;
  for (const auto& r : rows) {
    if (!r.selected_action) continue;
    ++actions;
    if (r.action_success.value_or(false)) ++succeeded;
    ++action_counts[ascii_lower(*r.selected_action)];
  }
  s.actions.sample_count = actions;
  s.actions.success_rate = share(succeeded, actions);
  for (const auto& [action, count] : action_counts) s.actions.distribution[action] = share(count, actions);

  // Either field brings a row into the sample. A phase without a flag enlarges the denominator but
  // is not counted as fragile. Phase shares use the same denominator, so they add up to less than
  // 1 when some rows have a flag but no phase.
  std::int64_t fragile_rows = 0, fragile = 0;
  std::map<std::string, std::int64_t> phase_counts;
  for (const auto& r : rows) {
    if (!r.fragility_flag && !r.fragility_phase) continue;
    ++fragile_rows;
    if (r.fragility_flag.value_or(false)) ++fragile;
    if (r.fragility_phase) ++phase_counts[ascii_lower(*r.fragility_phase)];
  }
  s.fragility.sample_count = fragile_rows;
  s.fragility.fragile_trace_rate = share(fragile, fragile_rows);
  for (const auto& [phase, count] : phase_counts)
    s.fragility.phase_distribution[phase] = share(count, fragile_rows);

  // Each score keeps its own count, so a row with only one score does not pull the other average
  // toward 0. `samples` counts rows with at least one of them.
  struct DomainSums {
    std::int64_t traces = 0, samples = 0, plausibility_n = 0, alignment_n = 0;
    double plausibility = 0, alignment = 0;
  };
  std::map<std::string_view, DomainSums> by_domain;
  for (const auto& r : rows) {
    if (!r.deployment_domain) continue;
    auto& d = by_domain[*r.deployment_domain];
    ++d.traces;
    if (r.plausibility || r.alignment) ++d.samples;
    if (r.plausibility) {
      d.plausibility += *r.plausibility;
      ++d.plausibility_n;
    }
    if (r.alignment) {
      d.alignment += *r.alignment;
      ++d.alignment_n;
    }
  }
  // Walking the ordered map gives by_domain its ascending order. The domain is copied into a
  // string here because the map key only borrows from `rows`.
  for (const auto& [domain, d] : by_domain) {
    s.by_domain.push_back(
        {std::string(domain), d.traces,
         d.plausibility_n > 0 ? d.plausibility / static_cast<double>(d.plausibility_n) : 0.0,
         d.alignment_n > 0 ? d.alignment / static_cast<double>(d.alignment_n) : 0.0, d.samples});
  }
  return s;
}

// Shifting out the low byte first gives the same bytes on every host: 1000 becomes E8 03 and six
// zero bytes.
void put_cache_key_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_cache_key_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
// The length in front keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise give
// the same bytes.
void put_cache_key_sized_text(Bytes& out, std::string_view text) {
  put_cache_key_u64(out, text.size());
  put_cache_key_text(out, text);
}

Digest32 caller_scope_digest(const records::WriterMemberships* caller) {
  Bytes bytes;
  put_cache_key_text(bytes, "CallerScope:v4.0");
  bytes.push_back(0);
  // The marker byte separates having no caller from a caller whose identity and lists are empty.
  bytes.push_back(caller == nullptr ? 0 : 1);
  if (caller != nullptr) {
    put_cache_key_sized_text(bytes, caller->identity_key_id);
    // std::set keeps its texts in ascending byte order already.
    for (const auto* list : {&caller->family_key_ids, &caller->community_key_ids}) {
      // The count ahead of each list fixes where it ends, so moving an id from the family list to
      // the community list changes the digest.
      put_cache_key_u64(bytes, list->size());
      for (const auto& id : *list) put_cache_key_sized_text(bytes, id);
    }
  }
  return crypto::sha256(bytes);
}

ResultCacheKey cache_key_digest(std::string_view operation_tag, const Digest32& filter_digest,
                                const Digest32& scope_digest, std::int64_t window_start_ms,
                                std::int64_t window_end_ms, Duration bucket) {
  // The width stays at I64_MAX unless seconds and milliseconds together fit; the bound is checked
  // before multiplying, so nothing wraps.
  std::uint64_t millis = I64_MAX;
  if (bucket.secs <= (I64_MAX - bucket.nanos / 1'000'000) / 1000)
    millis = bucket.secs * 1000 + bucket.nanos / 1'000'000;
  // A bucket under one millisecond comes out as 0 and would make floor_div divide by zero.
  if (millis == 0) millis = 1;
  if (millis > I64_MAX) millis = I64_MAX;
  auto b = static_cast<std::int64_t>(millis);
  ResultCacheKey key;
  // Taking the smaller and larger instant gives a reversed window the same key as the ordered one.
  key.window_start_bucket = floor_div(std::min(window_start_ms, window_end_ms), b);
  key.window_end_bucket = floor_div(std::max(window_start_ms, window_end_ms), b);
  Bytes bytes;
  put_cache_key_text(bytes, "CacheKey:v4.0");
  bytes.push_back(0);
  put_cache_key_sized_text(bytes, operation_tag);
  bytes.insert(bytes.end(), filter_digest.begin(), filter_digest.end());
  bytes.insert(bytes.end(), scope_digest.begin(), scope_digest.end());
  // The bucket indices are hashed instead of the instants, so with 60'000 ms buckets the windows 0
  // to 59'999 and 1 to 30'000 share a digest. The width is hashed too, since an index means a
  // different time under another width.
  put_i64(bytes, key.window_start_bucket);
  put_i64(bytes, key.window_end_bucket);
  put_i64(bytes, b);
  key.digest = crypto::sha256(bytes);
  return key;
}

// Lists are hashed in the order given, repeats included, so reordered filters get different
// digests. The "|" texts mark where one list gives way to the next.
Digest32 repository_filter_digest(const records::RepositoryFilter& filter) {
  Bytes bytes;
  auto text_then_zero = [&](std::string_view text) {
    put_cache_key_text(bytes, text);
    bytes.push_back(0);
  };
  text_then_zero("RepositoryFilter:v4.0");
  put_i64(bytes, filter.window.since.unix_millis());
  put_i64(bytes, filter.window.until.unix_millis());
  for (const auto& id : filter.agent_id_hashes) text_then_zero(id);
  text_then_zero("|d");
  for (const auto& d : filter.deployment_domains) text_then_zero(d);
  text_then_zero("|s");
  for (const auto& s : filter.cohort_scope_in) text_then_zero(s);
  text_then_zero("|tc");
  // The class is hashed by its JSON text, so renumbering the enumerators leaves the digest alone.
  for (auto tc : filter.task_classes) text_then_zero(json::to_value(tc).as_string());
  text_then_zero("|fr");
  bytes.push_back(filter.fragility_only ? 1 : 0);
  return crypto::sha256(bytes);
}

// The window also enters through the filter digest, so two windows one millisecond apart get
// different keys even when both ends fall in the same buckets.
ResultCacheKey repository_statistics_cache_key(const records::RepositoryFilter& filter,
                                               const records::WriterMemberships* caller, Duration bucket) {
  // The filter digest holds the window in whole milliseconds; the key holds it exactly (the
  // result echoes the window), so windows that differ below a millisecond never share an entry.
  const Digest32 filter_digest = repository_filter_digest(filter);
  Bytes exact(filter_digest.begin(), filter_digest.end());
  put_cache_key_text(exact, "|ns");
  exact.push_back(0);
  put_cache_key_u64(exact, filter.window.since.subsec_nanos());
  put_cache_key_u64(exact, filter.window.until.subsec_nanos());
  return cache_key_digest("get_repository_statistics:v4.0", crypto::sha256(exact),
                          caller_scope_cache_digest(caller), filter.window.since.unix_millis(),
                          filter.window.until.unix_millis(), bucket);
}

}  // namespace morva::persist::store
