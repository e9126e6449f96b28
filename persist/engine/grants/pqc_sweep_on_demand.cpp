// The two refusals, then one pass under the engine's local key id.
#include "persist/engine/grants/pqc_sweep_on_demand.hpp"

#include "persist/engine/attest/cold_path.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <fmt/format.h>

namespace morva::persist::engine::grants {

std::expected<PqcSweepReport, std::string> run_pqc_sweep(const EngineHandles& handles,
                                                         std::int64_t batch_size) {
  // The null test must come first because has_pqc() is called through the pointer. Passing both
  // tests is also what allows pqc_signer() to be dereferenced below.
  if (handles.local_signer == nullptr || !handles.local_signer->has_pqc())
    return std::unexpected(std::string(NO_LOCAL_PQC_KEY));
  // Zero passes this check; -1 is refused with "batch_size must not be negative (got -1)". A
  // missing key is reported ahead of a bad size.
  if (batch_size < 0)
    return std::unexpected(fmt::format("batch_size must not be negative (got {})", batch_size));
  return pqc_sweep(directory_of(handles.backend), *handles.local_signer->pqc_signer(),
                   store::local_key_id(handles.local_signer.get(), handles.self_key_id), batch_size);
}

}  // namespace morva::persist::engine::grants
