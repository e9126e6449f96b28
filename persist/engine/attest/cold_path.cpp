#include "persist/engine/attest/cold_path.hpp"

#include <utility>

#include "base/encoding.hpp"

namespace morva::persist::engine::attest {
namespace {

class LocalPqcSigner final : public keyring::PqcSigner {
 public:
  explicit LocalPqcSigner(std::shared_ptr<const store::LocalSigner> signer) : signer_(std::move(signer)) {}

  crypto::PqcAlgorithm algorithm() const override { return crypto::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override {
    auto key = signer_->local_pqc_public_key();
    if (!key) return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, key.error().message()));
    if (!*key) return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, "PQC local not configured"));
    auto raw = base64_decode(**key);
    if (!raw) return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, raw.error()));
    return std::move(*raw);
  }
  keyring::KeyringResult<Bytes> sign(ByteView message) const override {
    auto signature = signer_->sign_pqc_local(message);
    if (!signature) return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, signature.error().message()));
    return std::move(*signature);
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::SigningFailed, "local ML-DSA-65 key has no platform attestation"));
  }
  std::string alias() const override { return signer_->pqc_key_id().value_or(std::string()); }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }

 private:
  std::shared_ptr<const store::LocalSigner> signer_;
};

}  // namespace

keyring::SharedPqcSigner local_pqc_signer(std::shared_ptr<const store::LocalSigner> signer) {
  if (signer == nullptr || !signer->has_pqc()) return nullptr;
  return std::make_shared<LocalPqcSigner>(std::move(signer));
}

OwnKeyTest own_key_test(const EngineHandles& handles) {
  return [signer = handles.local_signer, keyring_id = handles.signing_key_id](std::string_view key_id) {
    return store::is_local_key_id(signer.get(), keyring_id, {}, key_id);
  };
}

void start_cold_path(const EngineHandles& handles, ColdPathRow row) {
  auto signer = local_pqc_signer(handles.local_signer);
  if (signer == nullptr || handles.runtime == nullptr) return;
  auto directory = std::visit(
      [](const auto& shared) -> std::shared_ptr<const federation::FederationDirectory> { return shared; },
      handles.backend);
  spawn_cold_path_fill(handles.runtime->io_context(),
                       ColdPathFillJob{row.kind, std::move(row.row_id), std::move(row.envelope),
                                       std::move(row.scrub_signature_classical), std::move(row.scrub_key_id),
                                       std::move(signer), std::move(directory), own_key_test(handles)});
}

}  // namespace morva::persist::engine::attest
