// Slot 18: an occurrence's live encryption public keys, from slot 17.
#include "persist/federation/federation_directory.hpp"
#include "persist/records/identity_occurrence.hpp"

namespace morva::persist::federation {

Result<std::optional<FederationDirectory::EncryptionPubkeys>> FederationDirectory::resolve_encryption_keys(
    std::string_view) const {
  return std::unexpected(unsupported("resolve_encryption_keys"));
}

}  // namespace morva::persist::federation
