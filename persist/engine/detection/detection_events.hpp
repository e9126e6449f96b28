// Signed detection events (the derived detection-event table) on either backend: admitted once
// under their detection id after a strict hybrid check, read back newest first.
//
// Invariants: nothing is written before the signature verified through the one verification lookup
// and `canonical_bytes` proved to be the signed form of the event's own members
// (signed_record_check.hpp). A repeat with the same `canonical_bytes` changes nothing; other bytes
// are a Conflict "detection_id {} already exists with different canonical_bytes"; an erased event
// is a Conflict "detection_id {} was erased" and stays erased. Reads leave erased events out; one
// row that does not read fails the whole read. At most 1000 events per read.
// Not here: the Python binding (persist/ffi/detection/detection_methods.cpp).
#pragma once

#include "base/time.hpp"
#include "persist/engine/detection/signed_record_check.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/traces/detection_event.hpp"

#include <variant>
#include <vector>

namespace morva::persist::engine::detection {

// The bytes an event's signatures cover (the event without canonical_bytes and its two signatures).
[[nodiscard]] DerivedResult<Bytes> detection_event_signed_form(const records::DetectionEvent& event);

[[nodiscard]] SignedPutResult<void> put_detection_event(const BackendDispatch& backend,
                                                        const records::DetectionEvent& event,
                                                        Timestamp now = Timestamp::now());

[[nodiscard]] DerivedResult<std::vector<records::DetectionEvent>> get_detection_events(
    const BackendDispatch& backend, const records::EventFilterJson& filter);

}  // namespace morva::persist::engine::detection
