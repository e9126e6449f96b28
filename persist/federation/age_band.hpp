// The age band of a key, read from the age attestations others issued about it.
//
// Invariants: one listing of the key's federation-tier attestations, walked newest first, plus a
// key lookup per distinct attester of a determinate assurance; the clock is read once per call.
// An assurance decides only when its attester's registered key row is one of the identity types
// allowed to emit "age_assurance:" rows; from any other key it weighs no more than a
// self-declaration (a minor lowers, an adult is ignored), so no key can raise a minor to an adult.
// A failed read ends the call with that error unchanged.
// Not here: what a caller does with "unknown" (it is not a presumption of adulthood).
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"

#include <string_view>

namespace morva::persist::federation {

enum class AgeBand { minor, adult, unknown };

// "minor", "adult", "unknown".
[[nodiscard]] std::string_view age_band_text(AgeBand band);

// The newest unexpired assurance from a designated assurer that names exactly one band decides;
// else any unexpired minor claim (self-declared, or an assurance from another key) gives minor;
// else unknown. Rows expiring at `now` are ignored.
[[nodiscard]] Result<AgeBand> age_band(const FederationDirectory& directory, std::string_view key_id,
                                       Timestamp now = Timestamp::now());

}  // namespace morva::persist::federation
