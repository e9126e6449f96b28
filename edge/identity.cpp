// The identity's public keys read from its signers, and the choice of the identity that signs:
// the second one only when it is the same key id.
#include "edge/identity.hpp"

#include "edge/fresh_uuid.hpp"

namespace morva::edge {

EdgeIdentity::EdgeIdentity(std::string key_id, keyring::SharedHardwareSigner classical_signer,
                           keyring::SharedPqcSigner pqc_signer)
    : key_id_(std::move(key_id)),
      instance_id_(fresh_uuid_v4_text()),
      classical_signer_(std::move(classical_signer)),
      pqc_signer_(std::move(pqc_signer)),
      created_at_(Timestamp::now()) {}

std::expected<std::pair<Bytes, std::optional<Bytes>>, EdgeError> EdgeIdentity::public_keys() const {
  auto classical = classical_signer_->public_key();
  if (!classical)
    return std::unexpected(EdgeError::persist("classical public_key: " + classical.error().message()));
  if (!pqc_signer_) return std::pair{std::move(*classical), std::optional<Bytes>()};
  auto pqc = pqc_signer_->public_key();
  if (!pqc) return std::unexpected(EdgeError::persist("pqc public_key: " + pqc.error().message()));
  return std::pair{std::move(*classical), std::optional<Bytes>(std::move(*pqc))};
}

const EdgeIdentity& signing_identity(const EdgeIdentity& edge_identity, const EdgeIdentity* second_identity) {
  if (second_identity != nullptr && second_identity->key_id() == edge_identity.key_id())
    return *second_identity;
  return edge_identity;
}

}  // namespace morva::edge
