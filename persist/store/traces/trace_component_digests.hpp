// Fingerprints of the components of an ingest batch as received: "sha256:" and the lower-case
// hex SHA-256 of each component's `data` written as persist canonical JSON, so member order and
// spacing of the arriving JSON do not change it. The ingest keeps them as the components'
// original-content hashes beside the scrub signatures.
//
// Invariants: one text per component, traces in batch order, components in trace order; every
// text is 71 characters.
// Not here: scrubbing and signing the components.
#pragma once

#include "base/json/json.hpp"
#include "persist/records/traces/complete_trace.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

// The persist canonical text of a component's `data` ("{}" for one that is not an object), and
// the fingerprint of such a text.
[[nodiscard]] std::string component_canonical_data(const json::Value& data);
[[nodiscard]] std::string component_digest(std::string_view canonical_data);

// Never fails; the error type is the ingest's.
[[nodiscard]] std::expected<std::vector<std::string>, IngestError> trace_component_digests(
    std::span<const records::CompleteTrace> traces);

}  // namespace morva::persist::store
