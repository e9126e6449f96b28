// `ProbePatternObserver`: watches the inbound traffic of senders whose key the directory does not
// resolve ("external" senders) over a sliding window and raises a `ProbeVerdict` when the window
// looks like probing: one kind of message over and over (low shape entropy), a burst against the
// sender's own moving baseline (high rate z-score), or machine-regular gaps (a low
// Kolmogorov-Smirnov p-value against an exponential law). A verdict becomes an edge detection
// event handed to the `DetectionSink` (the engine's store), or a log line when none is wired.
//
// Invariants: one mutex guards the three per-sender maps and is held only for map work and the
// statistics, never across a directory lookup or a store write. A sender's class is cached once
// the directory answered; a failed lookup classifies the sender external for that envelope only,
// so a transient directory fault does not blind the detector to a known key for good. A window
// keeps at most MAX_WINDOW_RECORDS records (oldest dropped first). The detector never changes a
// dispatch's outcome.
// Not here: where the detector sits in the pipeline (edge/detector/dispatch.hpp).
#pragma once

#include "base/time.hpp"
#include "edge/verify.hpp"
#include "edge/wire/edge_enums.hpp"
#include "persist/records/traces/edge_detection.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morva::edge {

inline constexpr std::string_view PROBE_TENANT_ID = "default";
inline constexpr std::string_view PROBE_DETECTOR_KEY_ID = "morva-edge::probe-pattern-observer";
inline constexpr std::string_view PROBE_DETECTOR_KIND = "unconsented_external_probe";
inline constexpr std::string_view VERDICT_LOG_TARGET = "edge::detector::verdict";

// Where verdicts are stored: the engine's `put_edge_detection_event` on either backend. The
// error (`Persist`) carries the store's text form ("invalid argument: {}", "conflicts with
// existing row: {}", "backend: {}"). Called from any dispatch at once.
class DetectionSink {
 public:
  virtual ~DetectionSink() = default;
  [[nodiscard]] virtual std::expected<void, EdgeError> put_edge_detection_event(
      persist::records::EdgeDetectionEvent event) const = 0;
};

struct ProbeDetectorSettings {
  std::uint64_t window_secs = 60;
  double entropy_threshold = 0.3;
  double zscore_threshold = 3.0;
  double pvalue_threshold = 0.01;
  std::uint32_t min_samples = 10;
  bool enabled = true;
};

// The largest window_secs whose milliseconds fit a signed 64-bit count.
inline constexpr std::uint64_t MAX_PROBE_WINDOW_SECS = 9'223'372'036'854'775ULL;
// "probe window_secs {} exceeds {}" (`Config`) for a window the time arithmetic cannot hold.
[[nodiscard]] std::expected<void, EdgeError> check_probe_settings(const ProbeDetectorSettings& settings);

struct ProbeRecord {
  std::string transport_id;
  Timestamp observed_at;
  std::uint8_t message_type = 0;  // the MessageType variant index
};

enum class SenderClass : std::uint8_t { Known, External };

struct RateBaseline {
  double mean = 0.0;
  double variance = 1.0;
};

struct ProbeVerdict {
  std::string subject_key_id;
  double shape_entropy = 0;
  double rate_zscore = 0;
  double ks_pvalue = 0;
  std::array<double, 16> features_16{};
  Timestamp window_start;
  Timestamp window_end;
  std::uint32_t message_count = 0;
};

// The statistics over one sender's window (oldest first).
[[nodiscard]] std::size_t kind_bin(std::uint8_t message_type);
[[nodiscard]] std::array<double, 12> kind_histogram(const std::deque<ProbeRecord>& window);
[[nodiscard]] double shape_entropy(const std::deque<ProbeRecord>& window);
[[nodiscard]] double ks_pvalue(const std::deque<ProbeRecord>& window);
// z of `x` against the baseline before it moves, then the baseline moved by weight 0.2.
[[nodiscard]] double rate_zscore(RateBaseline& baseline, double x);

// The event stored for a verdict (fresh detection id, "warn", unsigned, no row hash) and its
// evidence object.
[[nodiscard]] json::Value verdict_evidence(const ProbeVerdict& verdict);
[[nodiscard]] persist::records::EdgeDetectionEvent detection_event_of(const ProbeVerdict& verdict);

class ProbePatternObserver {
 public:
  static constexpr std::size_t MAX_WINDOW_RECORDS = 10'000;

  ProbePatternObserver(std::shared_ptr<const VerifierDirectory> directory, ProbeDetectorSettings settings,
                       std::shared_ptr<const DetectionSink> sink = nullptr, Clock clock = Timestamp::now);

  [[nodiscard]] SenderClass classify_sender(std::string_view key_id) const;
  // Records the envelope when its sender is external.
  void observe(std::string_view signing_key_id, wire::MessageType type, std::string_view transport_id) const;
  // The sender's window judged; a verdict when it fires.
  [[nodiscard]] std::optional<ProbeVerdict> evaluate(std::string_view signing_key_id) const;
  // Stores the verdict through the sink, or logs it when there is none. Never fails: a refused
  // write is logged and dropped.
  void emit_verdict(const ProbeVerdict& verdict) const;
  // observe, evaluate and emit in one; true when a verdict fired.
  bool run(std::string_view signing_key_id, wire::MessageType type, std::string_view transport_id) const;

  [[nodiscard]] const ProbeDetectorSettings& settings() const { return settings_; }
  [[nodiscard]] std::size_t window_size(std::string_view key_id) const;

 private:
  struct State {
    std::unordered_map<std::string, std::deque<ProbeRecord>> windows;
    std::unordered_map<std::string, SenderClass> sender_classes;
    std::unordered_map<std::string, RateBaseline> baselines;
  };
  [[nodiscard]] Timestamp cutoff(Timestamp now) const;
  void prune(std::deque<ProbeRecord>& window, Timestamp cutoff) const;

  std::shared_ptr<const VerifierDirectory> directory_;
  ProbeDetectorSettings settings_;
  std::shared_ptr<const DetectionSink> sink_;
  Clock clock_;
  mutable std::mutex lock_;  // guards state_
  mutable State state_;
};

}  // namespace morva::edge
