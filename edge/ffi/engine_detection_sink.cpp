// The sink hands each verdict to the engine's one write of edge detection events.
#include "edge/ffi/engine_detection_sink.hpp"

#include "persist/engine/detection/edge_detection_events.hpp"

namespace morva::edge::ffi {

std::expected<void, EdgeError> EngineDetectionSink::put_edge_detection_event(
    persist::records::EdgeDetectionEvent event) const {
  auto stored = persist::engine::detection::put_edge_detection_event(backend_, std::move(event));
  if (!stored) return std::unexpected(EdgeError::persist(stored.error().message()));
  return {};
}

}  // namespace morva::edge::ffi
