// Slots 7 and 8: the local attestation writes (slots 5 and 6) applied to a list, in order.
//
// Invariants: each element is its own write and its own transaction; the first failure ends the
// batch and is returned unchanged, while the rows written before it stay. An empty list touches
// nothing.
// Not here: any batching of statements.
#include "base/try.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"

namespace morva::persist::federation {
namespace {

template <class Write>
Result<std::vector<std::string>> each_in_order(std::vector<records::LocalAttestationInput> inputs,
                                               Write write) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = write(std::move(input));
    MORVA_TRY(id);
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Result<std::vector<std::string>> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return each_in_order(std::move(inputs),
                       [this](LocalAttestationInput in) { return attestation_upsert_local(std::move(in)); });
}

Result<std::vector<std::string>> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return each_in_order(std::move(inputs),
                       [this](LocalAttestationInput in) { return attestation_insert_local(std::move(in)); });
}

}  // namespace morva::persist::federation
