// Signer and storage selection: probe for a TPM device node, try the TPM plugin, fall back to the
// software implementations, and log each decision so operators can see which backend a
// deployment ended up with.
//
// Invariants: selection keeps no state; each call probes again and builds a new object, which
// the caller owns. A plugin failure is never returned when a software fallback is allowed; it is
// logged (at WARN when a TPM device node is present, since the hardware path was then expected,
// else at DEBUG). The signers' key directory is always `keyring_data_dir()`.
// Not here: what the engine and the edge do with the objects.
#pragma once

#include "morva-keyring/signer.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace morva::keyring {

struct PlatformCapabilities {
  bool has_hardware = false;
  HardwareType hardware_type = HardwareType::SoftwareOnly;  // TpmFirmware when a device node exists
};

// True when "/dev/tpm0" or "/dev/tpmrm0" has readable metadata.
[[nodiscard]] bool tpm_device_present();

// The engine's classical signer: the hardware signer when a TPM device node exists (software
// fallback allowed), else the software signer. Logs under "morva_keyring".
[[nodiscard]] KeyringResult<std::unique_ptr<HardwareSigner>> get_platform_signer(const std::string& alias);

// TpmPluginSigner when the plugin works, else (unless `require_hardware`) SoftwareSigner.
// Errors: `HardwareNotAvailable` "Hardware security module required but not available" (required,
// no device node; nothing is tried) or "No hardware security module available on this platform"
// (required, the plugin failed); the software signer's own errors.
[[nodiscard]] KeyringResult<std::unique_ptr<HardwareSigner>> create_hardware_signer(const std::string& alias,
                                                                                    bool require_hardware);

// SoftwareSigner in `keyring_data_dir()`.
[[nodiscard]] KeyringResult<std::unique_ptr<HardwareSigner>> create_software_signer(const std::string& alias);

// Logs "create_hardware_signer: storage descriptor declared" with the signer's alias, hardware
// type, descriptor text, whether it is hardware backed and its disk path when it has one.
void declare_storage_descriptor(const HardwareSigner& signer);

// PluginTpmSecureBlobStorage when the plugin works, else SoftwareSecureBlobStorage in `storage_dir`.
[[nodiscard]] KeyringResult<std::unique_ptr<SecureBlobStorage>> create_secure_blob_storage(
    const std::filesystem::path& storage_dir, const std::string& alias);

namespace detail {
// The selection steps over an explicit list of device nodes (tests probe their own paths).
[[nodiscard]] PlatformCapabilities probe_capabilities(std::span<const std::filesystem::path> device_nodes);
[[nodiscard]] KeyringResult<std::unique_ptr<HardwareSigner>> get_platform_signer(
    const std::string& alias, std::span<const std::filesystem::path> device_nodes);
[[nodiscard]] KeyringResult<std::unique_ptr<HardwareSigner>> create_hardware_signer(
    const std::string& alias, bool require_hardware, std::span<const std::filesystem::path> device_nodes);
[[nodiscard]] KeyringResult<std::unique_ptr<SecureBlobStorage>> create_secure_blob_storage(
    const std::filesystem::path& storage_dir, const std::string& alias,
    std::span<const std::filesystem::path> device_nodes);
}  // namespace detail

}  // namespace morva::keyring
