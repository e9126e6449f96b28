// Signed calibration bundles (the derived calibration-bundle table) on either backend: admitted once
// under their version after a strict hybrid check, at most one of them current; read back as the
// current one or by version.
//
// Invariants: the checks of detection events (signed_record_check.hpp) run before anything is
// written. One transaction: a stored version with the same `canonical_bytes` changes nothing (so a
// repeated put of the current bundle keeps it current); other bytes are a Conflict
// "ratchet_calibration_version {} already exists with different canonical_bytes"; a new version
// that is current first clears the flag of every stored row. A stored row that does not read is an
// error, never an exception.
// Not here: the Python binding (persist/ffi/detection/detection_methods.cpp).
#pragma once

#include "persist/engine/detection/detection_events.hpp"
#include "persist/records/traces/calibration_bundle.hpp"

#include <cstdint>
#include <optional>

namespace morva::persist::engine::detection {

// The bytes a bundle's signatures cover (the bundle without canonical_bytes and its two signatures).
[[nodiscard]] DerivedResult<Bytes> calibration_bundle_signed_form(const records::CalibrationBundle& bundle);

[[nodiscard]] SignedPutResult<void> put_calibration_bundle(const BackendDispatch& backend,
                                                           const records::CalibrationBundle& bundle,
                                                           Timestamp now = Timestamp::now());

[[nodiscard]] DerivedResult<std::optional<records::CalibrationBundle>> get_current_calibration_bundle(
    const BackendDispatch& backend);
[[nodiscard]] DerivedResult<std::optional<records::CalibrationBundle>> get_calibration_bundle_by_version(
    const BackendDispatch& backend, std::int32_t version);

}  // namespace morva::persist::engine::detection
