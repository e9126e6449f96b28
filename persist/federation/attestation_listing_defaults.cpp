// Slot 11: trusted-publisher content ratings, from slots 3 and 10.
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestation.hpp"

namespace morva::persist::federation {

Result<std::vector<FederationDirectory::Attestation>> FederationDirectory::list_trusted_publisher_attestations(
    std::string_view) const {
  return std::unexpected(unsupported("list_trusted_publisher_attestations"));
}

}  // namespace morva::persist::federation
