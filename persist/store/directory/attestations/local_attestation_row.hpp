// The backend-neutral steps of a local-tier attestation write: the input checks made before any
// database work, the scores-dimension rule once the writer's identity type is known, and the
// building of the row (fresh version-4 id, one reading of the clock, row hash).
//
// Invariants: nothing here touches a database; every refusal is a federation::Error of the
// checks in records (eligibility, cohort scope, scores dimension) or the dimension text below.
// Not here: the writer lookup and the delete/insert transaction (each backend's rows file).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"

#include <string>
#include <string_view>

namespace morva::persist::store {

inline constexpr std::string_view LOCAL_DIMENSION_MISSING =
    "local attestation envelope must carry a \"dimension\" string";

// The envelope's "dimension" string, after the local-tier eligibility and cohort-scope kind
// checks. InvalidArgument (or the cohort-scope refusal) otherwise.
[[nodiscard]] federation::Result<std::string> check_local_attestation_input(
    const records::LocalAttestationInput& input);

// The scores-dimension rules of the standard policy for the writer's identity type (passes for
// any attestation type other than "scores").
[[nodiscard]] federation::Result<void> check_local_scores_dimension(
    const records::LocalAttestationInput& input, const std::string& dimension,
    std::string_view identity_type);

// The local row of `input` under a fresh version-4 id, stamped now, with its row hash.
[[nodiscard]] federation::Result<records::Attestation> build_local_attestation_row(
    records::LocalAttestationInput input);

}  // namespace morva::persist::store
