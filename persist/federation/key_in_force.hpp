// Whether a registered key may sign for its holder at a given time: inside its validity window
// (valid_from not later than now, valid_until later than now) and without a revocation in effect.
// The one rule every signature check through the directory applies to the key it verifies with.
// signing_key_in_force is the one lookup of a signer's key through the directory: every check of
// a signature against a registered key finds it there, so no caller can skip the rule.
// Not here: verifying the signature itself (verify_hybrid_via_directory).
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

// False for a key outside its window or revoked with effect at `now`; the error of the
// revocation read unchanged.
[[nodiscard]] Result<bool> key_in_force(const FederationDirectory& directory, const records::KeyRecord& key,
                                        Timestamp now);

// True when a revocation of `key_id` takes effect at or before `now`, whether or not the key is
// registered (the revocation half of the rule, for keys that confer authority without signing).
[[nodiscard]] Result<bool> key_revoked(const FederationDirectory& directory, std::string_view key_id,
                                       Timestamp now);

// The rows of FederationDirectory::signing_rows: the revocations' read error is kept beside the
// key (the rule looks at the listing only for a key inside its validity window).
struct FederationDirectory::SigningRows {
  std::optional<records::KeyRecord> key;
  Result<std::vector<records::Revocation>> revocations;
};

// A signer's key as the directory holds it at `now`.
struct SigningKey {
  enum class Standing { in_force, unknown, not_in_force };
  Standing standing = Standing::unknown;
  std::optional<records::KeyRecord> key;  // set unless unknown
};

// The key row and its revocations as the directory reads them together (signing_rows), then the
// rule; the directory's errors unchanged.
[[nodiscard]] Result<SigningKey> signing_key_in_force(const FederationDirectory& directory,
                                                      std::string_view key_id, Timestamp now);

// The same rule on rows a backend read together: `key` as lookup_public_key found it and
// `revocations` as revocations_for lists its id (or that read's error), looked at only when the
// key is inside its validity window, as the directory form reads it only then.
[[nodiscard]] Result<SigningKey> signing_key_in_force(
    std::optional<records::KeyRecord> key, const Result<std::vector<records::Revocation>>& revocations,
    Timestamp now);

}  // namespace morva::persist::federation
