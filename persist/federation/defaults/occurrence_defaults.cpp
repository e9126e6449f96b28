// Slot 18: an occurrence's live encryption public keys, from slot 17.
//
// Invariants: "now" is read once, before the lookup, so a binding that expires while the lookup
// runs still counts as live; a valid_until equal to now has expired. The key texts are returned
// as stored, neither decoded nor re-checked.
#include "base/try.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

namespace morva::persist::federation {

Result<std::optional<FederationDirectory::EncryptionPubkeys>> FederationDirectory::resolve_encryption_keys(
    std::string_view occurrence_key_id) const {
  const Timestamp now = Timestamp::now();
  auto binding = this->lookup_identity_for_occurrence(occurrence_key_id);
  MORVA_TRY(binding);
  if (!*binding) return std::optional<EncryptionPubkeys>();
  if ((*binding)->valid_until && *(*binding)->valid_until <= now) return std::optional<EncryptionPubkeys>();
  return std::move((*binding)->encryption_pubkeys);
}

}  // namespace morva::persist::federation
