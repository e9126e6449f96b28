// Identity occurrences: store one binding of an occurrence key to its identity, list an
// identity's bindings, find the binding of an occurrence key.
//
// Invariants: one directory call each; the put is a plain insert (a repeat fails). An occurrence
// bound under several identities looks up as the binding of the smallest identity key id (bytes),
// the same on every call and backend.
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::cohort {

[[nodiscard]] federation::Result<void> put_identity_occurrence(
    const federation::FederationDirectory& directory, records::IdentityOccurrence occurrence);

// The identity's bindings as a JSON array, ascending by occurrence key id, expired ones included.
[[nodiscard]] federation::Result<std::string> list_identity_occurrences_for_json(
    const federation::FederationDirectory& directory, std::string_view identity_key_id);

// The binding as a JSON object, or none when the key is bound nowhere.
[[nodiscard]] federation::Result<std::optional<std::string>> lookup_identity_for_occurrence_json(
    const federation::FederationDirectory& directory, std::string_view occurrence_key_id);

}  // namespace morva::persist::engine::cohort
