// A hybrid software identity made from a seed of one repeated byte, and the directory row that
// registers it: the fixture of the edge's tests and benchmarks. Not for production keys.
#pragma once

#include "base/encoding.hpp"
#include "edge/identity.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/records/keys/key_record.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace morva::edge {

struct SeededIdentity {
  std::string key_id;
  std::shared_ptr<keyring::Ed25519SoftwareSigner> classical;
  std::shared_ptr<keyring::MlDsa65SoftwareSigner> pqc;
  std::shared_ptr<const EdgeIdentity> identity;
  bool imported = false;  // whether the Ed25519 seed was taken

  SeededIdentity(std::string id, std::uint8_t seed) : key_id(std::move(id)) {
    classical = std::make_shared<keyring::Ed25519SoftwareSigner>(key_id);
    imported = classical->import_key(Bytes(32, seed)).has_value();
    pqc = std::shared_ptr<keyring::MlDsa65SoftwareSigner>(
        std::move(*keyring::MlDsa65SoftwareSigner::from_seed(key_id, Bytes(32, seed))));
    identity = std::make_shared<EdgeIdentity>(key_id, classical, pqc);
  }

  [[nodiscard]] persist::records::KeyRecord row() const {
    persist::records::KeyRecord key;
    key.key_id = key_id;
    key.identity_type = "agent";
    key.pubkey_ed25519_base64 = base64_encode(*classical->public_key());
    key.pubkey_ml_dsa_65_base64 = base64_encode(*pqc->public_key());
    key.valid_from = Timestamp::from_unix_seconds(1'000'000'000);
    return key;
  }
};

}  // namespace morva::edge
