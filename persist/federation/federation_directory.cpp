// The bodies an implementor inherits for the operations it does not provide itself, from the
// operation list: Unsupported naming the operation, or Backend "{name} not implemented for this
// backend" for the fifteen operations only the database backends provide. The written default
// operations live beside the rules they belong to (defaults/).
#include "persist/federation/federation_directory.hpp"

#include "base/uuid.hpp"
#include "morva-verify-core/accord.hpp"
#include "morva-verify-core/threshold.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/keys/membership_revocation.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/keys/shared_instance_lease.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include <tuple>

namespace morva::persist::federation {

Error unsupported(std::string_view method) { return Error(records::federation::Unsupported{method}); }

Error not_implemented(std::string_view method) {
  return records::federation::backend(std::string(method) + " not implemented for this backend");
}

// clang-format off: the trailing return types read as expressions to it
#define MORVA_DEFAULT_unsupported(result, name, params, args) \
  auto FederationDirectory::name params const -> result {    \
    static_cast<void>(std::tie args);                         \
    return std::unexpected(unsupported(#name));               \
  }
#define MORVA_DEFAULT_not_implemented(result, name, params, args) \
  auto FederationDirectory::name params const -> result {        \
    static_cast<void>(std::tie args);                             \
    return std::unexpected(not_implemented(#name));               \
  }
#define MORVA_DEFAULT_written(result, name, params, args)
// clang-format on
#define MORVA_DIRECTORY_OP(result, name, params, args, default_body, proxy, backends) \
  MORVA_DEFAULT_##default_body(result, name, params, args)
#include "persist/federation/directory_operations.def"
#undef MORVA_DEFAULT_unsupported
#undef MORVA_DEFAULT_not_implemented
#undef MORVA_DEFAULT_written

auto FederationDirectory::signing_rows(std::string_view key_id) const -> Result<SigningRows> {
  auto key = lookup_public_key(key_id);
  if (!key) return std::unexpected(std::move(key.error()));
  SigningRows rows{std::move(*key), std::vector<Revocation>()};
  if (rows.key) rows.revocations = revocations_for(key_id);
  return rows;
}

}  // namespace morva::persist::federation
