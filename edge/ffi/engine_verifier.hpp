// The envelope verifier's reads for an edge started on an engine: the signature check runs in the
// engine through the directory capsule, so the key's validity window and revocations apply there
// (the inbound loop awaits it, its thread free meanwhile); the accord-holder list and the plain key
// lookup read through the same proxy.
#pragma once

#include "edge/verify.hpp"
#include "persist/federation/federation_directory.hpp"

#include <memory>

namespace morva::edge::ffi {

class EngineVerifierDirectory final : public VerifierDirectory {
 public:
  explicit EngineVerifierDirectory(std::shared_ptr<const persist::federation::FederationDirectory> proxy)
      : proxy_(proxy), reads_(std::move(proxy)) {}

  [[nodiscard]] persist::federation::DirectoryVerification verify_hybrid_via_directory(
      ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const persist::records::HybridPolicy& policy,
      std::optional<Duration> row_age) const override;
  // Through the proxy, the engine checks while the caller's thread goes on.
  [[nodiscard]] Awaitable<persist::federation::DirectoryVerification> verify_hybrid_via_directory_async(
      ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
      std::optional<std::string_view> ml_dsa_65_sig_b64, const persist::records::HybridPolicy& policy,
      std::optional<Duration> row_age) const override;
  [[nodiscard]] std::expected<std::vector<AccordHolderKey>, EdgeError> list_accord_holders() const override {
    return reads_.list_accord_holders();
  }
  [[nodiscard]] std::expected<std::optional<std::array<std::uint8_t, 32>>, EdgeError> lookup_ed25519_pubkey(
      std::string_view key_id) const override {
    return reads_.lookup_ed25519_pubkey(key_id);
  }
  [[nodiscard]] bool signer_registered(std::string_view key_id) const override {
    return reads_.signer_registered(key_id);
  }

 private:
  std::shared_ptr<const persist::federation::FederationDirectory> proxy_;
  DirectoryVerifier reads_;
};

}  // namespace morva::edge::ffi
