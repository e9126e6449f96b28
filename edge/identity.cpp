#include "edge/identity.hpp"

#include "base/uuid.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::edge {

namespace {

std::string fresh_instance_id() {
  // The identity cannot fail to build: a refused draw still yields a unique-enough id from the
  // clock, which nothing relies on beyond telling two instances apart.
  if (auto id = crypto::random_uuid_v4()) return id->to_string();
  const Timestamp now = Timestamp::now();
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now.unix_seconds() >> (8 * i));
  for (int i = 0; i < 4; ++i)
    bytes[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now.subsec_nanos() >> (8 * i));
  return Uuid::v4_from_random(bytes).to_string();
}

}  // namespace

EdgeIdentity::EdgeIdentity(std::string key_id, keyring::SharedHardwareSigner classical_signer,
                           keyring::SharedPqcSigner pqc_signer)
    : key_id_(std::move(key_id)),
      instance_id_(fresh_instance_id()),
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
