// Slot 72: the write-path cohort-scope gate, from slots 22, 25 and 17.
#include "persist/federation/federation_directory.hpp"

namespace morva::persist::federation {

Result<void> FederationDirectory::check_write_scope(std::string_view, std::string_view, std::string_view,
                                                    std::optional<std::string_view>) const {
  return std::unexpected(unsupported("check_write_scope"));
}

}  // namespace morva::persist::federation
