// The detector's statistics (shape entropy over message kinds, the rate z-score against a moving
// baseline, the KS p-value of the gaps) and the observer that windows each external sender and
// turns a verdict into a detection event.
#include "edge/detector/probe_detector.hpp"

#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "edge/fresh_uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace morva::edge {

namespace rec = persist::records;

// Zero is accepted, and evaluate handles it when it computes the rate. The constructor does not
// run this check, so it belongs before construction; cutoff has its own fallback for a subtraction
// that fails.
std::expected<void, EdgeError> check_probe_settings(const ProbeDetectorSettings& settings) {
  if (settings.window_secs > MAX_PROBE_WINDOW_SECS)
    return std::unexpected(EdgeError::config(
        fmt::format("probe window_secs {} exceeds {}", settings.window_secs, MAX_PROBE_WINDOW_SECS)));
  return {};
}

// --- statistics ---------------------------------------------------------------------------------

std::size_t kind_bin(std::uint8_t message_type) {
  // OpaqueRequest, OpaqueResponse, OpaqueEvent, ... ContentMiss; everything later shares bin 11.
  static constexpr std::array<std::uint8_t, 22> BINS{0,  1,  7,  11, 11, 11, 2, 3,  11, 11, 11,
                                                     11, 11, 11, 11, 11, 8,  9, 10, 4,  5,  6};
  // The bound is tested before the table is read, because a uint8_t reaches 255 and the table ends
  // at index 21. Index 21 gives bin 6, and 22 or 200 gives bin 11.
  return message_type < BINS.size() ? BINS[message_type] : 11;
}

// The counts are doubles because evaluate copies them straight into the feature vector. They add
// up to the window's size, since kind_bin gives each record exactly one bin below 12.
std::array<double, 12> kind_histogram(const std::deque<ProbeRecord>& window) {
  std::array<double, 12> bins{};
  for (const ProbeRecord& r : window) bins[kind_bin(r.message_type)] += 1.0;
  return bins;
}

// Shannon entropy in nats over the raw message types, not over the bins, so two types that share
// bin 11 still count as variety. With nine records of one type and one of another it is about
// 0.325, just above the default threshold of 0.3; ten of one type give 0.
double shape_entropy(const std::deque<ProbeRecord>& window) {
  if (window.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (const ProbeRecord& r : window) ++counts[r.message_type];
  const double n = static_cast<double>(window.size());
  double h = 0.0;
  for (std::size_t c : counts) {
    // An absent type must be skipped: log(0) is minus infinity, and zero times that is NaN, which
    // would spoil the whole sum.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log(p);
  }
  return h == 0.0 ? 0.0 : h;  // no negative zero
}

namespace {

// Whole milliseconds from `earlier` to `later`, truncated toward zero, in seconds; never negative.
double gap_secs(Timestamp earlier, Timestamp later) {
  // There is no span when the clock stepped back between two records; such a gap counts as 0.
  const auto span = later.duration_since(earlier);
  if (!span) return 0.0;
  return static_cast<double>(span->as_millis()) / 1000.0;
}

}  // namespace

// Compares the gaps with an exponential law whose mean is taken from the same gaps, and turns the
// largest distance D into an approximate p-value. Ten records one second apart give nine gaps, D
// of about 0.521 and p of about 0.015, which the default threshold of 0.01 does not catch. An
// eleventh record at the same pace brings p down to about 0.007, which it does.
double ks_pvalue(const std::deque<ProbeRecord>& window) {
  // Fewer than two records have no gap to judge, so the answer is the least suspicious value.
  if (window.size() < 2) return 1.0;
  std::vector<double> gaps;
  gaps.reserve(window.size() - 1);
  for (std::size_t i = 1; i < window.size(); ++i)
    gaps.push_back(gap_secs(window[i - 1].observed_at, window[i].observed_at));
  double sum = 0.0;
  for (double g : gaps) sum += g;
  const double n = static_cast<double>(gaps.size());
  const double mean = sum / n;
  // Gaps are never negative, so this means they are all zero. The return comes before the division
  // by the mean and gives the most suspicious value.
  if (mean <= 0.0) return 0.0;
  // Sorting pairs the k-th smallest gap with the observed share k / n; in arrival order the
  // comparison would mean nothing.
  std::sort(gaps.begin(), gaps.end());
  double d = 0.0;
  for (std::size_t k = 1; k <= gaps.size(); ++k) {
    const double expected = 1.0 - std::exp(-gaps[k - 1] / mean);
    d = std::max(d, std::fabs(static_cast<double>(k) / n - expected));
  }
  // The formula goes up to 2 for a small D, so it is capped at 1.
  return std::min(1.0, 2.0 * std::exp(-2.0 * n * d * d));
}

// For x = 10 on a fresh baseline of mean 0 and variance 1, z is 10, the mean moves to 2 and the
// variance to 0.2 * 64 + 0.8 = 13.6. A second 10 then scores only about 2.17, so a steady count
// soon stops looking like a burst. The new variance is measured from the new mean, so the mean has
// to be computed first.
double rate_zscore(RateBaseline& baseline, double x) {
  constexpr double WEIGHT = 0.2;
  const double z = baseline.variance > 0.0 ? (x - baseline.mean) / std::sqrt(baseline.variance) : 0.0;
  const double mean = WEIGHT * x + (1.0 - WEIGHT) * baseline.mean;
  double variance = WEIGHT * (x - mean) * (x - mean) + (1.0 - WEIGHT) * baseline.variance;
  if (!(variance >= 1e-9)) variance = 1e-9;  // NaN too
  baseline = {mean, variance};
  return z;
}

// --- verdicts -----------------------------------------------------------------------------------

json::Value verdict_evidence(const ProbeVerdict& v) {
  // The sender's key is left out of the evidence because detection_event_of puts it on the event
  // itself.
  json::Array features;
  for (double f : v.features_16) features.push_back(json::Value::from_f64(f));
  return json::Object{
      {"window_start", to_rfc3339(v.window_start, Rfc3339Form::utc_z)},
      {"window_end", to_rfc3339(v.window_end, Rfc3339Form::utc_z)},
      {"message_count", v.message_count},
      {"shape_entropy", json::Value::from_f64(v.shape_entropy)},
      {"rate_zscore", json::Value::from_f64(v.rate_zscore)},
      {"ks_pvalue", json::Value::from_f64(v.ks_pvalue)},
      {"features_16", std::move(features)},
  };
}

// Two calls for one verdict give two events with different ids, so storing a verdict again adds a
// second event. observed_at is the time of the newest record in the window, not the time of the
// write.
rec::EdgeDetectionEvent detection_event_of(const ProbeVerdict& v) {
  rec::EdgeDetectionEvent e;
  e.detection_id = fresh_uuid_v4_text();
  e.tenant_id = std::string(PROBE_TENANT_ID);
  e.detector_kind = std::string(PROBE_DETECTOR_KIND);
  e.subject_key_id = v.subject_key_id;
  e.observed_at = v.window_end;
  e.evidence = verdict_evidence(v);
  e.severity = "warn";
  e.signing_key_id = std::string(PROBE_DETECTOR_KEY_ID);
  e.signature_verified = false;
  return e;
}

// --- observer -----------------------------------------------------------------------------------

ProbePatternObserver::ProbePatternObserver(std::shared_ptr<const VerifierDirectory> directory,
                                           ProbeDetectorSettings settings,
                                           std::shared_ptr<const DetectionSink> sink, Clock clock)
    : directory_(std::move(directory)),
      settings_(settings),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

// Takes lock_ itself, so a caller must not hold it. Two threads that both miss the cache may both
// ask the directory, and the later answer overwrites the earlier one. A cached class is not
// refreshed afterwards. Without a directory the error path is taken, so each sender is external
// and nothing is cached.
SenderClass ProbePatternObserver::classify_sender(std::string_view key_id) const {
  {
    std::lock_guard guard(lock_);
    auto it = state_.sender_classes.find(std::string(key_id));
    if (it != state_.sender_classes.end()) return it->second;
  }
  // Outside the lock: the directory may take its time.
  auto found = directory_ ? directory_->lookup_ed25519_pubkey(key_id)
                          : std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError>(
                                std::unexpected(EdgeError::persist("no directory")));
  if (!found) return SenderClass::External;  // judged external now, asked again next time
  // A successful answer without a key is a real answer, so External is cached here, unlike after a
  // failed lookup.
  const SenderClass cls = found->has_value() ? SenderClass::Known : SenderClass::External;
  std::lock_guard guard(lock_);
  state_.sender_classes.insert_or_assign(std::string(key_id), cls);
  return cls;
}

Timestamp ProbePatternObserver::cutoff(Timestamp now) const {
  auto c = now.checked_sub(Duration::from_secs(settings_.window_secs));
  // If the subtraction fails, the cutoff is put so far in the past that prune has nothing to drop.
  return c ? *c : Timestamp::from_unix_seconds(std::numeric_limits<std::int64_t>::min() / 2);
}

// Needs lock_ held. A record exactly at the cutoff stays. The loop stops at the first record it
// keeps, so an older stamp behind a newer one waits until the front has gone.
void ProbePatternObserver::prune(std::deque<ProbeRecord>& window, Timestamp cut) const {
  while (!window.empty() && window.front().observed_at < cut) window.pop_front();
}

void ProbePatternObserver::observe(std::string_view signing_key_id, wire::MessageType type,
                                   std::string_view transport_id) const {
  if (!settings_.enabled) return;
  // Classified before the lock below is taken, because std::mutex is not recursive.
  if (classify_sender(signing_key_id) != SenderClass::External) return;
  // The time is read before the lock, so two threads can append slightly out of order; gap_secs
  // counts such a step back as 0.
  const Timestamp now = clock_();
  const Timestamp cut = cutoff(now);
  std::lock_guard guard(lock_);
  auto& window = state_.windows[std::string(signing_key_id)];
  prune(window, cut);
  // One removal is enough, since each call adds a single record and the window never grows past
  // the cap.
  if (window.size() >= MAX_WINDOW_RECORDS) window.pop_front();
  window.push_back({std::string(transport_id), now, static_cast<std::uint8_t>(type)});
}

// Not a pure query, despite const: it prunes the window, erases an empty one and moves the
// sender's baseline. Judging the same window twice therefore gives two different z-scores.
std::optional<ProbeVerdict> ProbePatternObserver::evaluate(std::string_view signing_key_id) const {
  if (!settings_.enabled) return std::nullopt;
  if (classify_sender(signing_key_id) != SenderClass::External) return std::nullopt;
  const Timestamp cut = cutoff(clock_());
  std::lock_guard guard(lock_);
  auto it = state_.windows.find(std::string(signing_key_id));
  if (it == state_.windows.end()) return std::nullopt;
  auto& window = it->second;
  prune(window, cut);
  if (window.empty()) {
    // This invalidates the window reference, so the function returns at once. The sender's class
    // and baseline remain.
    state_.windows.erase(it);
    return std::nullopt;
  }
  // Leaving here keeps the baseline untouched, so it starts to move only with the first window
  // that is large enough.
  if (window.size() < settings_.min_samples) return std::nullopt;

  ProbeVerdict v;
  v.subject_key_id = std::string(signing_key_id);
  v.message_count = window.size() > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(window.size());
  v.window_start = window.front().observed_at;
  v.window_end = window.back().observed_at;
  v.shape_entropy = shape_entropy(window);
  v.ks_pvalue = ks_pvalue(window);
  // A zero-length window would divide by zero, so the rate is then the plain count.
  const double per = settings_.window_secs == 0 ? 1.0 : static_cast<double>(settings_.window_secs);
  v.features_16[0] = static_cast<double>(v.message_count) / per;
  v.features_16[1] = v.shape_entropy;
  v.features_16[3] = v.ks_pvalue;
  const auto bins = kind_histogram(window);
  // Slots 0 to 3 hold rate, entropy, z-score and p-value; the twelve bins fill slots 4 to 15
  // exactly.
  std::copy(bins.begin(), bins.end(), v.features_16.begin() + 4);
  // A sender without a baseline gets the default of mean 0 and variance 1, so its first z equals
  // its message count. The baseline moves here even if the verdict does not fire.
  v.rate_zscore = rate_zscore(state_.baselines[v.subject_key_id], static_cast<double>(v.message_count));
  v.features_16[2] = v.rate_zscore;

  // Strict tests: a NaN never fires.
  const bool fires = v.shape_entropy < settings_.entropy_threshold ||
                     v.rate_zscore > settings_.zscore_threshold || v.ks_pvalue < settings_.pvalue_threshold;
  if (!fires) return std::nullopt;
  return v;
}

void ProbePatternObserver::emit_verdict(const ProbeVerdict& verdict) const {
  using log::LogField;
  if (!sink_) {
    log::log_event(
        VERDICT_LOG_TARGET, log::LogLevel::Warn,
        "ProbePatternObserver detection verdict; no derived-schema handle wired — "
        "verdict logged only",
        {LogField("detector_kind", PROBE_DETECTOR_KIND), LogField("subject_key_id", verdict.subject_key_id),
         LogField("observed_at", text::display_utc(verdict.window_end)),
         LogField("message_count", verdict.message_count),
         LogField("shape_entropy", text::display_f64(verdict.shape_entropy)),
         LogField("rate_zscore", text::display_f64(verdict.rate_zscore)),
         LogField("ks_pvalue", text::display_f64(verdict.ks_pvalue))});
    return;
  }
  auto stored = sink_->put_edge_detection_event(detection_event_of(verdict));
  if (!stored)
    log::log_event(
        VERDICT_LOG_TARGET, log::LogLevel::Warn, "put_edge_detection_event failed; verdict dropped",
        {LogField("error", stored.error().text()), LogField("subject_key_id", verdict.subject_key_id)});
}

// The envelope is recorded first, so it counts in its own judgement. There is no pause after a
// verdict: while the window still looks like probing, each further envelope emits another. The
// result is true even when the sink refused the write.
bool ProbePatternObserver::run(std::string_view signing_key_id, wire::MessageType type,
                               std::string_view transport_id) const {
  observe(signing_key_id, type, transport_id);
  auto verdict = evaluate(signing_key_id);
  if (!verdict) return false;
  emit_verdict(*verdict);
  return true;
}

// Does not prune, so records past the cutoff are counted until observe or evaluate next runs. find
// is used because operator[] would create an empty window.
std::size_t ProbePatternObserver::window_size(std::string_view key_id) const {
  std::lock_guard guard(lock_);
  auto it = state_.windows.find(std::string(key_id));
  return it == state_.windows.end() ? 0 : it->second.size();
}

}  // namespace morva::edge
