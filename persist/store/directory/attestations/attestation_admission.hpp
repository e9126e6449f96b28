// The admission rules a row must pass to become a federation attestation, shared by the two
// writers of such rows: put_attestation (slot 4) inserts a new row, promote_attestation (slot 77)
// turns a local row into one. Both run the same rules in the same order, so a row that could not
// be put cannot be promoted either.
//
// Invariants: no step writes; the directory is read only through its operations. Every refusal
// is the rule's own federation::Error, unchanged.
// Not here: the writers' own statements (the attester lookup, the structural-composer repeat, the
// insert or the guarded update).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/store/open/backend_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

// federation::take_least_granting of the row (an older signed form stored at its least granting
// values), its refusal a FederationTierUnverified.
[[nodiscard]] federation::Result<void> take_least_granting(records::Attestation& attestation);

// The trust gate on the writer, when the backend has one; a row without an attester passes.
[[nodiscard]] federation::Result<void> admit_attester(const BackendSettings& settings,
                                                      const records::Attestation& attestation);

// The writer's standing once its identity_type has been read (none: the key is not registered):
// InvalidArgument "attesting_key_id {} does not exist in federation_keys", then the dimension,
// consent-record and cohort-scope validators, then the write-scope gate (slot 72) for
// `write_path`.
[[nodiscard]] federation::Result<void> check_attester_standing(
    const federation::FederationDirectory& directory, const records::Attestation& attestation,
    const std::optional<std::string>& identity_type, std::string_view write_path);

// The content: the dimension's schema (when the backend has a resolver), the relational rules,
// then the federation tier (content hash, hybrid signature against the attester's registered
// keys, scrub_key_id = attesting_key_id, columns bound to the envelope). The result is the
// withdraws rule's number, which the writer stores as the row's withdraws_admission_rule.
[[nodiscard]] federation::Result<std::optional<std::uint8_t>> check_attestation_content(
    const federation::FederationDirectory& directory, const BackendSettings& settings,
    const records::Attestation& attestation);

}  // namespace morva::persist::store
