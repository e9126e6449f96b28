// Test support for the transports' end-to-end tests: the store's queue view under its test name,
// and a rooting check that confirms a key exactly when the store holds the claimed Ed25519 key.
#pragma once

#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_outbound_queue.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace morva::edge::testing {

using StoreOutboundQueue = edge::StoreOutboundQueue;

// A peer's hybrid key row in an edge's own SQLite store, kept as it is when the row is there
// already (a node restarted on its store); false when the store refused it.
inline bool insert_peer_key(persist::store::SqliteBackend& backend, std::string_view key_id,
                            std::string_view ed25519_b64, std::string_view ml_dsa_b64) {
  auto conn = backend.lock();
  auto stmt = conn->prepare(
      "INSERT OR IGNORE INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
      "algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, "
      "'hybrid', "
      "'agent', 'ref', '2020-01-01T00:00:00+00:00', '{}', x'00', 'sig', ?1, '2020-01-01T00:00:00+00:00', "
      "'h')");
  return stmt && stmt->bind_text(1, key_id) && stmt->bind_text(2, ed25519_b64) &&
         stmt->bind_text(3, ml_dsa_b64) && stmt->step();
}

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
