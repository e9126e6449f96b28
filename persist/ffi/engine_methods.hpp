// The groups of `Engine` methods. Each group is defined beside its bindings; the class's table
// is their concatenation in this order.
#pragma once

#include "base/python/class_type.hpp"

#include <vector>

namespace morva::persist::ffi {

[[nodiscard]] std::vector<PyMethodDef> lifecycle_methods();           // engine_lifecycle_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> key_signing_methods();         // key_signing_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> crypto_utility_methods();      // crypto_utility_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> key_grant_methods();           // key_grant_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> attestation_methods();         // attestation_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> cohort_methods();              // cohort_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> grant_goal_erasure_methods();  // grant_goal_erasure_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> blob_stream_methods();         // blob_stream_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> blob_read_methods();           // blob_read_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> fountain_methods();            // fountain_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> outbound_queue_methods();      // outbound_queue_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> detection_methods();           // detection_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> analytics_trace_methods();     // analytics_trace_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> analytics_listing_methods();   // analytics_listing_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> drift_scoring_methods();       // drift_scoring_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> maintenance_methods();         // maintenance_methods.cpp

// The organisation, partner-record, peer-record and blackhole rows of the attestation group.
[[nodiscard]] std::vector<PyMethodDef> attestation_org_methods();  // attestation_org_methods.cpp

// The signed trace ingest, listed among the verification methods.
[[nodiscard]] std::vector<PyMethodDef> ingest_methods();  // ingest/ingest_methods.cpp

// The getters (properties) of the class.
[[nodiscard]] std::vector<PyGetSetDef> engine_getters();  // engine_lifecycle_methods.cpp

}  // namespace morva::persist::ffi
