// Slots 7 and 8: the local attestation writes applied to a list.
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestation_inputs.hpp"

namespace morva::persist::federation {

Result<std::vector<std::string>> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput>) const {
  return std::unexpected(unsupported("attestation_upsert_local_many"));
}

Result<std::vector<std::string>> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput>) const {
  return std::unexpected(unsupported("attestation_insert_local_many"));
}

}  // namespace morva::persist::federation
