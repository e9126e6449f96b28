// The directory listings of the engine's read family: federation keys, attestations under a
// filter, the attestations about one key, and revocations, each newest first and keyset-paged on (time, row
// id), which is unique. Attestations are narrowed to the caller's admitted scope over their
// cohort scope and attested key. Revocations carry no scope and are public by design (a peer must
// be able to learn that a key is revoked); for them the admission is the gate: a caller the
// engine cannot vouch for is refused like on every other read. Keys are listed for every admitted
// caller, but a key's device attestation evidence only for an identified one: an anonymous page
// leaves it out. A row that does not decode is
// left out and reported; the cursor still moves past it.
#pragma once

#include "persist/engine/analytics/read_failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/attestations/attestation_filters.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::analytics {

// Errors: InvalidArgument "limit must be in [1, 10000], got {}", InvalidCursor
// "AttestationCursor version {} unsupported; v1 only", Backend "list_attestations ...".
[[nodiscard]] ReadResult<std::string> list_attestations(
    const EngineHandles& handles, const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const std::optional<std::string>& caller);

// The attestations whose attested key is `target_key_id`; the same page and errors.
[[nodiscard]] ReadResult<std::string> list_attestations_for(
    const EngineHandles& handles, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const std::optional<std::string>& caller);

// Errors: as above with "FederationKeyCursor version {} unsupported; v1 only", "list_federation_keys ...".
[[nodiscard]] ReadResult<std::string> list_federation_keys(
    const EngineHandles& handles, const records::FederationKeyFilter& filter,
    const std::optional<records::FederationKeyCursor>& cursor, std::int64_t limit,
    const std::optional<std::string>& caller);

// Errors: as above with "RevocationCursor version {} unsupported; v1 only", "list_revocations ...".
[[nodiscard]] ReadResult<std::string> list_revocations(const EngineHandles& handles,
                                                       const records::RevocationFilter& filter,
                                                       const std::optional<records::RevocationCursor>& cursor,
                                                       std::int64_t limit,
                                                       const std::optional<std::string>& caller);

}  // namespace morva::persist::engine::analytics
