// `DispatchPipeline`: the edge's inbound pipeline, one pass of fixed stages over each received
// envelope: entry byte count; verification (size, schema, destination, replay, hybrid signature
// through the directory); acceptance bookkeeping and the verified feed; the cohort-scope gate; the
// trust short-circuit; the probe-pattern detector; the content and blob-chunk gates with the
// completion of the fetches waiting for them; the blob-chunk responder; the accord-holder gate;
// the delivery attestations and Withdraws notices; acknowledgement matching; the delegation
// authority gate; then routing by type (fountain holding claims, opaque events, responses and
// requests, contribution fast paths) and the typed-handler step. The transport hears the verdict
// once the stages have ended: taken only when the envelope ran through the last stage (or was an
// acknowledgement), refused with the name of the stage that ended it otherwise.
//
// Invariants: only the stage exits named in `DispatchEnd` end a dispatch early; every other
// failure is logged and absorbed. The outcome is that of this envelope, decided by the stage
// that ended it, never read off shared counters. Answers are delivered only to a waiter that
// asked that peer that question. An opaque handler runs on the handler pool, not on the task
// that dispatches, and is given the time limit it was registered with; past it the requester is
// answered 504 "handler timed out", with one line in the log.
// A request is answered on a task of its own, after its dispatch has ended.
// No lock is held across a suspension.
// Thread safety: one pipeline serves every dispatch of its edge at once.
#pragma once

#include "edge/detector/attestations.hpp"
#include "edge/edge.hpp"
#include "edge/wire/edge_enums.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morva::edge {

// Which stage ended the dispatch.
enum class DispatchEnd : std::uint8_t {
  VerifyRejected,
  CohortScopeRefused,
  TrustShortCircuited,
  ContentBodyRejected,
  BlobChunkBodyRejected,
  AccordRefused,
  Acknowledgement,
  DelegationRefused,
  DurableIntakeUnavailable,  // the memory of durable messages taken could not be read
  DurableIntakeFull,         // the sender's events waiting for a subscriber fill its bound
  BodyUnreadable,            // a body its handler could not read (refused before it is taken)
  Completed,                 // ran through the typed-handler step
};
[[nodiscard]] std::string_view dispatch_end_name(DispatchEnd end);

struct DispatchReport {
  InboundOutcome outcome = InboundOutcome::VerifyFailed;
  DispatchEnd end = DispatchEnd::VerifyRejected;
  // The verification class token, the verify outcome's text, "cohort_scope_violation" or
  // "trust_short_circuit": the last one written.
  std::string verify_outcome;
  std::optional<wire::MessageType> message_type;
  std::optional<wire::RefusalReason> refusal;  // of the accord or delegation gate
  std::string refusal_detail;                  // what the ending stage found in the sender's bytes
  std::string signer_key_id;                   // once verified
  bool probe_verdict = false;                  // the detector fired on this envelope
};

inline constexpr std::uint16_t OPAQUE_STATUS_NO_HANDLER = 501;
inline constexpr std::uint16_t OPAQUE_STATUS_HANDLER_TIMEOUT = 504;

class DispatchPipeline final : public InboundPipeline, public std::enable_shared_from_this<DispatchPipeline> {
 public:
  struct Options {
    std::size_t handler_threads = 2;
  };
  DispatchPipeline() : DispatchPipeline(Options{}) {}
  explicit DispatchPipeline(Options options);
  ~DispatchPipeline() override;

  // One envelope through every stage.
  Awaitable<DispatchReport> run(std::shared_ptr<Edge> edge, InboundEnvelope envelope, TrustSettings trust);

  Awaitable<InboundOutcome> dispatch(std::shared_ptr<Edge> edge, InboundEnvelope envelope,
                                     TrustSettings trust) override;
  [[nodiscard]] std::shared_ptr<ProbePatternObserver> make_probe_observer(
      std::shared_ptr<const persist::federation::FederationDirectory> directory, ProbePatternConfig settings,
      std::shared_ptr<DetectionSink> detection_sink) override;

  struct Impl;

 private:
  // The stages; the envelope is judged by run() once they have ended.
  Awaitable<DispatchReport> run_stages(std::shared_ptr<Edge> edge, InboundEnvelope& envelope,
                                       TrustSettings trust);

  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::edge
