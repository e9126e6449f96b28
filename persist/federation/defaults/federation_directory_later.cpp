// add_peer_record_with_policy's default: the two writes in turn, for implementors without
// transactions (the SQL backends run them in one).
#include "base/json/json.hpp"
#include "persist/federation/federation_directory.hpp"

#include <utility>

namespace morva::persist::federation {

auto FederationDirectory::add_peer_record_with_policy(std::string_view key_id,
                                                      std::string_view pubkey_ed25519_base64,
                                                      std::string_view identity_type,
                                                      std::optional<std::string> transport_identity,
                                                      json::Value policy) const -> Result<void> {
  if (auto added =
          add_peer_record(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity));
      !added) {
    return added;
  }
  return update_peer_policy(key_id, std::move(policy));
}

}  // namespace morva::persist::federation
