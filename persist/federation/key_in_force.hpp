// Whether a registered key may sign for its holder at a given time: inside its validity window
// (valid_from not later than now, valid_until later than now) and without a revocation in effect.
// The one rule every signature check through the directory applies to the key it verifies with.
// Not here: finding the key (lookup_public_key), verifying the signature itself.
#pragma once

#include <string_view>

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"

namespace morva::persist::federation {

// False for a key outside its window or revoked with effect at `now`; the error of the
// revocation read unchanged.
[[nodiscard]] Result<bool> key_in_force(const FederationDirectory& directory, const records::KeyRecord& key,
                                        Timestamp now);

// True when a revocation of `key_id` takes effect at or before `now`, whether or not the key is
// registered (the revocation half of the rule, for keys that confer authority without signing).
[[nodiscard]] Result<bool> key_revoked(const FederationDirectory& directory, std::string_view key_id,
                                       Timestamp now);

}  // namespace morva::persist::federation
