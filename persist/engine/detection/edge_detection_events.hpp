// The edge's detection verdicts about peer keys (table edge_detection_events) on either backend:
// stored once under their detection id, read back by tenant, subject, kind and time.
//
// Invariants: the stored `signature_verified` is the engine's own check of `signature` over the
// event's signed form (signed_record_check.hpp) by `signing_key_id`, whatever the caller claimed;
// an unsigned verdict (empty signature) is stored unverified. A repeat of a stored detection id
// with the same `persist_row_hash` changes nothing; with another it is a Conflict
// "detection_id {} already exists with different persist_row_hash". The only write is one insert.
// A stored row that does not read fails the whole read naming table and column.
// Not here: the Python binding (persist/ffi/detection/detection_methods.cpp); the edge's detector.
#pragma once

#include "base/time.hpp"
#include "persist/engine/detection/signed_record_check.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/traces/edge_detection.hpp"

#include <string>
#include <vector>

namespace morva::persist::engine::detection {

// The bytes an edge event's signature covers.
[[nodiscard]] DerivedResult<Bytes> edge_detection_signed_form(const records::EdgeDetectionEvent& event);

// Backend texts: "insert edge_detection_events: {}", "conflict check: {}", "evidence encode: {}",
// "signing key lookup for key_id={}: {}" (nothing stored);
// on Postgres InvalidArgument "detection_id must be a UUID (got {}): {}" and the pool's text.
[[nodiscard]] DerivedResult<void> put_edge_detection_event(const BackendDispatch& backend,
                                                           records::EdgeDetectionEvent event,
                                                           Timestamp now = Timestamp::now());

// Ordered by tenant, observation time, detection id; at most the filter's limit (1000 when none).
[[nodiscard]] DerivedResult<std::vector<records::EdgeDetectionEvent>> get_edge_detection_events(
    const BackendDispatch& backend, const records::EdgeEventFilterJson& filter);

}  // namespace morva::persist::engine::detection
