// Test support for the transports' end-to-end tests: the store's queue view under its test name,
// and a rooting check that confirms a key exactly when the store holds the claimed Ed25519 key.
#pragma once

#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_outbound_queue.hpp"
#include "persist/federation/federation_directory.hpp"

#include <memory>
#include <string>

namespace morva::edge::testing {

using StoreOutboundQueue = edge::StoreOutboundQueue;

// A one-link chain (post-quantum halves present) for a key whose stored Ed25519 key is the one
// claimed; unknown_key_id or pubkey_mismatch otherwise.
class StoreKeyRooting final : public RootingDirectory {
 public:
  explicit StoreKeyRooting(std::shared_ptr<const persist::federation::FederationDirectory> directory)
      : directory_(std::move(directory)) {}
  persist::records::RootingVerdict root_binding(std::string_view key_id,
                                                std::string_view claimed) const override {
    namespace rec = persist::records;
    rec::RootingRejection rejection;
    rejection.key_id = std::string(key_id);
    auto row = directory_->lookup_public_key(key_id);
    if (!row) {
      rejection.code = rec::RootingRejection::Kind::DirectoryError;
      rejection.detail = row.error().message();
      return rejection;
    }
    if (!*row) {
      rejection.code = rec::RootingRejection::Kind::UnknownKeyId;
      return rejection;
    }
    if ((*row)->pubkey_ed25519_base64 != claimed) {
      rejection.code = rec::RootingRejection::Kind::PubkeyMismatch;
      return rejection;
    }
    rec::ProvenanceLink leaf;
    leaf.key_id = std::string(key_id);
    leaf.pubkey_ed25519_base64 = (*row)->pubkey_ed25519_base64;
    leaf.pubkey_ml_dsa_65_base64 = (*row)->pubkey_ml_dsa_65_base64;
    leaf.scrub_signature_pqc = "test";
    return rec::ProvenanceChain{std::string(key_id), {leaf}, true};
  }

 private:
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
};

}  // namespace morva::edge::testing
