// The probe detector's verdicts stored in the engine's own table: the edge's `DetectionSink` over
// the engine backend it was started with.
//
// Invariants: one insert per verdict through the engine's one write of edge detection events (its
// own verification of the signature, its conflict rule); a failure comes back as the store error's
// text form, for the detector to log and drop.
#pragma once

#include "edge/detector/probe_detector.hpp"
#include "persist/engine/engine_handles.hpp"

#include <expected>
#include <string>

namespace morva::edge::ffi {

class EngineDetectionSink final : public DetectionSink {
 public:
  explicit EngineDetectionSink(persist::engine::BackendDispatch backend) : backend_(std::move(backend)) {}
  [[nodiscard]] std::expected<void, EdgeError> put_edge_detection_event(
      persist::records::EdgeDetectionEvent event) const override;

 private:
  persist::engine::BackendDispatch backend_;
};

}  // namespace morva::edge::ffi
