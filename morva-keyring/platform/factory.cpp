// Signer and storage selection and its log events.
#include "morva-keyring/platform/factory.hpp"

#include "base/try.hpp"
#include "morva-keyring/keyring_log.hpp"
#include "morva-keyring/platform/tpm_plugin_signer.hpp"
#include "morva-keyring/software_signers.hpp"
#include "morva-keyring/storage/plugin_tpm_secure_blob_storage.hpp"
#include "morva-keyring/storage/secret_file.hpp"
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

namespace morva::keyring {
namespace {

// The public functions pass this list to the detail versions, which take any span, so tests can
// probe ordinary files instead.
const std::filesystem::path TPM_DEVICE_NODES[] = {"/dev/tpm0", "/dev/tpmrm0"};

// A failed hardware path where a device node exists is a downgrade operators must see.
LogLevel fallback_level(bool device_present) { return device_present ? LogLevel::Warn : LogLevel::Debug; }

}  // namespace

namespace detail {

// The first node with readable metadata decides and later ones are not looked at. The device is
// not opened, so a positive answer says that a node exists, not that the TPM works. With only the
// second path present the loop passes the first and returns on the second; an empty span gives
// SoftwareOnly.
PlatformCapabilities probe_capabilities(std::span<const std::filesystem::path> device_nodes) {
  for (const auto& node : device_nodes) {
    if (path_metadata_readable(node)) return {true, HardwareType::TpmFirmware};
  }
  return {false, HardwareType::SoftwareOnly};
}

// Chooses by device node alone: without one the plugin is not tried, even if it would load. This
// differs from create_hardware_signer, which tries the plugin in that case when hardware is
// optional.
KeyringResult<std::unique_ptr<HardwareSigner>> get_platform_signer(
    const std::string& alias, std::span<const std::filesystem::path> device_nodes) {
  PlatformCapabilities caps = probe_capabilities(device_nodes);
  log_event(LOG_KEYRING, LogLevel::Info, "Platform signer: detected capabilities",
            {{"hardware_type", to_string(caps.hardware_type)}, {"has_hardware", caps.has_hardware}});
  if (caps.has_hardware) {
    log_event(LOG_KEYRING, LogLevel::Info,
              "Platform signer: attempting hardware signer (alias=" + alias + ")");
    // Passing false allows the software fallback, so a failing plugin still gives the caller a
    // signer. The nodes are probed again inside.
    return create_hardware_signer(alias, false, device_nodes);
  }
  // A machine without a TPM is a normal one: nothing for the operator to do.
  log_event(LOG_KEYRING, LogLevel::Info, "Platform signer: no hardware available, using software signer.");
  // This route does not go through declare_storage_descriptor, so no descriptor event is logged
  // for it.
  return create_software_signer(alias);
}

KeyringResult<std::unique_ptr<HardwareSigner>> create_hardware_signer(
    const std::string& alias, bool require_hardware, std::span<const std::filesystem::path> device_nodes) {
  PlatformCapabilities caps = probe_capabilities(device_nodes);
  log_event(LOG_FACTORY, LogLevel::Info, "create_hardware_signer: starting",
            {{"hardware_type", to_string(caps.hardware_type)},
             {"has_hardware", caps.has_hardware},
             {"require_hardware", require_hardware}});
  // Comes before any plugin work, so a refusal for a missing device node neither loads the plugin
  // nor touches the key directory.
  if (require_hardware && !caps.has_hardware) {
    return std::unexpected(KeyringError(KeyringError::Kind::HardwareNotAvailable,
                                        "Hardware security module required but not available"));
  }
  // Both kinds of signer get the same directory and alias, so their files can lie side by side, as
  // in node.tpmplugin_signer and node.p256.key for the alias "node".
  std::filesystem::path key_dir = keyring_data_dir();
  auto tpm = TpmPluginSigner::create(alias, key_dir);
  if (tpm) {
    log_event(LOG_FACTORY, LogLevel::Info,
              "Using morva-tpm-plugin (dlopen) TPM signer for hardware security");
    // Must run before the move below, which leaves the unique_ptr inside tpm empty.
    declare_storage_descriptor(**tpm);
    return std::unique_ptr<HardwareSigner>(std::move(*tpm));
  }
  // Logged before the require_hardware check, because the error returned there is a general one
  // and the plugin's own message would otherwise be lost.
  log_event(LOG_FACTORY, fallback_level(caps.has_hardware),
            "TPM plugin signer unavailable, continuing signer selection", {{"error", tpm.error().message()}});
  // Reached with a device node present but a failing plugin, since the earlier check has handled a
  // missing node. Returning before SoftwareSigner::create means a refused request leaves no
  // software key on disk.
  if (require_hardware) {
    return std::unexpected(KeyringError(KeyringError::Kind::HardwareNotAvailable,
                                        "No hardware security module available on this platform"));
  }
  log_event(LOG_FACTORY, LogLevel::Info, "Using software signer (no hardware security module)",
            {{"key_dir", key_dir}});
  auto software = SoftwareSigner::create(alias, key_dir);
  MORVA_TRY(software);
  declare_storage_descriptor(**software);
  return std::unique_ptr<HardwareSigner>(std::move(*software));
}

// Has no way to require hardware: a plugin failure leads to the software storage. A caller that
// cares must ask the result with is_hardware_backed(). The plugin is tried even without a device
// node.
KeyringResult<std::unique_ptr<SecureBlobStorage>> create_secure_blob_storage(
    const std::filesystem::path& storage_dir, const std::string& alias,
    std::span<const std::filesystem::path> device_nodes) {
  auto tpm = PluginTpmSecureBlobStorage::create(alias, storage_dir);
  if (tpm) {
    log_event(LOG_STORAGE, LogLevel::Info,
              "Using morva-tpm-plugin (dlopen) TPM-backed secure storage for wallet seeds",
              {{"alias", alias}});
    return std::unique_ptr<SecureBlobStorage>(std::move(*tpm));
  }
  // The device is probed only at this point, because the answer affects just the log level and not
  // the choice of storage.
  log_event(LOG_STORAGE, fallback_level(probe_capabilities(device_nodes).has_hardware),
            "TPM plugin storage unavailable, continuing backend selection",
            {{"alias", alias}, {"error", tpm.error().message()}});
  log_event(LOG_STORAGE, LogLevel::Info, "Using software-only secure storage for wallet seeds",
            {{"alias", alias}});
  // The arguments are in the opposite order to PluginTpmSecureBlobStorage::create above. Strings
  // and paths convert into each other implicitly, so the compiler may not catch a swap.
  auto software = SoftwareSecureBlobStorage::create(storage_dir, alias);
  MORVA_TRY(software);
  return std::unique_ptr<SecureBlobStorage>(std::move(*software));
}

}  // namespace detail

// Probes anew on each call, so the answer can change while the process runs.
bool tpm_device_present() { return detail::probe_capabilities(TPM_DEVICE_NODES).has_hardware; }

KeyringResult<std::unique_ptr<HardwareSigner>> get_platform_signer(const std::string& alias) {
  return detail::get_platform_signer(alias, TPM_DEVICE_NODES);
}

KeyringResult<std::unique_ptr<HardwareSigner>> create_hardware_signer(const std::string& alias,
                                                                      bool require_hardware) {
  return detail::create_hardware_signer(alias, require_hardware, TPM_DEVICE_NODES);
}

// Creates the signer without consulting the device nodes or the plugin, and hands its errors on
// unchanged.
KeyringResult<std::unique_ptr<HardwareSigner>> create_software_signer(const std::string& alias) {
  auto signer = SoftwareSigner::create(alias, keyring_data_dir());
  MORVA_TRY(signer);
  return std::unique_ptr<HardwareSigner>(std::move(*signer));
}

void declare_storage_descriptor(const HardwareSigner& signer) {
  StorageDescriptor descriptor = signer.storage_descriptor();
  // Stays empty unless the descriptor provides a path. A variant holds one alternative at a time,
  // so at most one of the two checks below matches, and the path is copied out of the local
  // descriptor.
  std::optional<std::filesystem::path> disk_path;
  if (const auto* file = std::get_if<StorageSoftwareFile>(&descriptor)) disk_path = file->path;
  if (const auto* hardware = std::get_if<StorageHardware>(&descriptor)) disk_path = hardware->blob_path;
  const bool hardware_backed = std::holds_alternative<StorageHardware>(descriptor);
  const std::string alias = signer.alias();
  const std::string text = describe(descriptor);
  const std::string_view type = to_string(signer.hardware_type());
  constexpr std::string_view MESSAGE = "create_hardware_signer: storage descriptor declared";
  // The fields are a braced list fixed at the call, so leaving one out takes a second call. A
  // signer without a file then logs no disk_path at all instead of an empty one. A field added to
  // one list belongs in the other too.
  if (disk_path) {
    log_event(LOG_FACTORY, LogLevel::Info, MESSAGE,
              {{"alias", alias},
               {"hardware_type", type},
               {"descriptor", text},
               {"is_hardware_backed", hardware_backed},
               {"disk_path", *disk_path}});
  } else {
    log_event(LOG_FACTORY, LogLevel::Info, MESSAGE,
              {{"alias", alias},
               {"hardware_type", type},
               {"descriptor", text},
               {"is_hardware_backed", hardware_backed}});
  }
}

}  // namespace morva::keyring
