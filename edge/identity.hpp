// `EdgeIdentity`: one signing identity of the edge, the federation key id it signs under and the
// handles of the signers that hold its keys (no key material of its own). Immutable once built
// and shared read-only by every task.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "edge/edge_error.hpp"
#include "morva-keyring/signer.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace morva::edge {

class EdgeIdentity {
 public:
  // Stamps a fresh version 4 instance id and the current time.
  EdgeIdentity(std::string key_id, keyring::SharedHardwareSigner classical_signer,
               keyring::SharedPqcSigner pqc_signer = nullptr);

  [[nodiscard]] const std::string& key_id() const { return key_id_; }
  [[nodiscard]] const std::string& instance_id() const { return instance_id_; }
  [[nodiscard]] Timestamp created_at() const { return created_at_; }
  [[nodiscard]] const keyring::HardwareSigner& classical_signer() const { return *classical_signer_; }
  // Null for a classical-only identity.
  [[nodiscard]] const keyring::PqcSigner* pqc_signer() const { return pqc_signer_.get(); }

  // (classical key, post-quantum key or none); "persist error: classical public_key: {}" or
  // "... pqc public_key: {}" when a signer fails.
  [[nodiscard]] std::expected<std::pair<Bytes, std::optional<Bytes>>, EdgeError> public_keys() const;

 private:
  std::string key_id_;
  std::string instance_id_;
  keyring::SharedHardwareSigner classical_signer_;
  keyring::SharedPqcSigner pqc_signer_;
  Timestamp created_at_;
};

// The identity the send paths sign with: the second identity when there is one under the same
// key id, else the edge identity.
[[nodiscard]] const EdgeIdentity& signing_identity(const EdgeIdentity& edge_identity,
                                                   const EdgeIdentity* second_identity);

}  // namespace morva::edge
