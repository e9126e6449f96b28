// Loading the TPM plugin with dlopen, and the wrapper of its calls.
#include "morva-keyring/platform/tpm_plugin.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "morva-keyring/storage/secret_file.hpp"

namespace morva::keyring {
namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

KeyringError not_loadable(std::string_view path, std::string_view reason) {
  return KeyringError::unsupported("morva-tpm-plugin not loadable (" + std::string(path) +
                                   "): " + std::string(reason));
}

// Why the plugin file at `path` must not be loaded, if it must not.
std::optional<std::string> plugin_file_problem(const std::string& path) {
  char* resolved_raw = ::realpath(path.c_str(), nullptr);
  if (resolved_raw == nullptr) return system_error_text({errno, std::system_category()});
  std::string resolved(resolved_raw);
  std::free(resolved_raw);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return system_error_text({errno, std::system_category()});
  if (!S_ISREG(st.st_mode)) return "plugin is not a regular file";
  if ((st.st_mode & S_IWOTH) != 0) return "plugin file " + resolved + " is writable by others";
  std::string dir = std::filesystem::path(resolved).parent_path().string();
  if (::stat(dir.c_str(), &st) != 0) return system_error_text({errno, std::system_category()});
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "plugin directory " + dir + " is writable by others";
  }
  return std::nullopt;
}

template <typename Fn>
Fn find_symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

KeyringError no_signer_path() {
  return KeyringError::unsupported("morva-tpm-plugin has no signer path (ABI v1)");
}
KeyringError no_quote_path() {
  return KeyringError::unsupported("morva-tpm-plugin has no quote path (ABI < v3)");
}

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void TpmPlugin::LibraryClose::operator()(void* handle) const {
  if (handle != nullptr) ::dlclose(handle);
}

TpmPlugin::TpmPlugin(TpmPlugin&& other) noexcept = default;
TpmPlugin& TpmPlugin::operator=(TpmPlugin&& other) noexcept = default;
TpmPlugin::~TpmPlugin() = default;

KeyringResult<TpmPlugin> TpmPlugin::load() {
  if (const char* configured = ::secure_getenv(std::string(TPM_PLUGIN_ENV).c_str()); configured != nullptr) {
    return load_from(configured);
  }
  return load_library(std::string(TPM_PLUGIN_DEFAULT_NAME), FileCheck::AfterLoad);
}

KeyringResult<TpmPlugin> TpmPlugin::load_from(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(not_loadable(path, "the plugin path must be absolute"));
  if (auto problem = plugin_file_problem(path)) return std::unexpected(not_loadable(path, *problem));
  return load_library(path, FileCheck::BeforeLoad);
}

KeyringResult<TpmPlugin> TpmPlugin::load_library(const std::string& path, FileCheck check) {
  ::dlerror();
  LibraryHandle library(::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!library) return std::unexpected(not_loadable(path, loader_error()));
  if (check == FileCheck::AfterLoad) {
    link_map* map = nullptr;
    if (::dlinfo(library.get(), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
      return std::unexpected(not_loadable(path, loader_error()));
    }
    if (auto problem = plugin_file_problem(map->l_name)) return std::unexpected(not_loadable(path, *problem));
  }

  const auto missing = [](std::string_view symbol) {
    return std::unexpected(
        KeyringError(KeyringError::Kind::HardwareError,
                     "plugin missing " + std::string(symbol) + " symbol: " + loader_error()));
  };
  ::dlerror();
  auto abi = find_symbol<morva_tpm_plugin_abi_version_fn>(library.get(), "morva_tpm_plugin_abi_version");
  if (abi == nullptr) return missing("abi_version");
  std::uint32_t version = abi();
  if (version < TPM_PLUGIN_MIN_ABI || version > TPM_PLUGIN_MAX_ABI) {
    return std::unexpected(KeyringError::unsupported(
        "morva-tpm-plugin ABI v" + std::to_string(version) + " unsupported (this build speaks v" +
        std::to_string(TPM_PLUGIN_MIN_ABI) + "..=v" + std::to_string(TPM_PLUGIN_MAX_ABI) + ")"));
  }

  TpmPlugin plugin;
  plugin.abi_version_ = version;
  if ((plugin.available_ = find_symbol<morva_tpm_available_fn>(library.get(), "morva_tpm_available")) ==
      nullptr) {
    return missing("available");
  }
  if ((plugin.seal_ = find_symbol<morva_tpm_seal_fn>(library.get(), "morva_tpm_seal")) == nullptr)
    return missing("seal");
  if ((plugin.unseal_ = find_symbol<morva_tpm_unseal_fn>(library.get(), "morva_tpm_unseal")) == nullptr) {
    return missing("unseal");
  }
  if ((plugin.free_ = find_symbol<morva_tpm_free_fn>(library.get(), "morva_tpm_free")) == nullptr)
    return missing("free");

  if (version >= 2) {
    auto create = find_symbol<morva_tpm_signer_create_fn>(library.get(), "morva_tpm_signer_create");
    auto pub = find_symbol<morva_tpm_signer_public_fn>(library.get(), "morva_tpm_signer_public");
    auto sign = find_symbol<morva_tpm_signer_sign_fn>(library.get(), "morva_tpm_signer_sign");
    if (create != nullptr && pub != nullptr && sign != nullptr) {
      plugin.signer_create_ = create;
      plugin.signer_public_ = pub;
      plugin.signer_sign_ = sign;
    }
  }
  if (version >= 3) {
    auto ak = find_symbol<morva_tpm_ak_create_fn>(library.get(), "morva_tpm_ak_create");
    auto quote = find_symbol<morva_tpm_quote_fn>(library.get(), "morva_tpm_quote");
    auto ek = find_symbol<morva_tpm_ek_certificate_fn>(library.get(), "morva_tpm_ek_certificate");
    if (ak != nullptr && quote != nullptr && ek != nullptr) {
      plugin.ak_create_ = ak;
      plugin.quote_ = quote;
      plugin.ek_certificate_ = ek;
    }
  }
  plugin.library_ = std::move(library);
  return plugin;
}

bool TpmPlugin::is_available() const { return available_() == 1; }

KeyringResult<Bytes> TpmPlugin::seal(ByteView data) const {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = seal_(data.data(), data.size(), &out, &out_len);
  return plugin_call_result(code, out, out_len, "seal", free_);
}

KeyringResult<Bytes> TpmPlugin::unseal(ByteView sealed_blob) const {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = unseal_(sealed_blob.data(), sealed_blob.size(), &out, &out_len);
  return plugin_call_result(code, out, out_len, "unseal", free_);
}

KeyringResult<Bytes> TpmPlugin::signer_create() const {
  if (!has_signer_group()) return std::unexpected(no_signer_path());
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = signer_create_(&out, &out_len);
  return plugin_call_result(code, out, out_len, "signer_create", free_);
}

KeyringResult<Bytes> TpmPlugin::signer_public(ByteView signer_blob) const {
  if (!has_signer_group()) return std::unexpected(no_signer_path());
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = signer_public_(signer_blob.data(), signer_blob.size(), &out, &out_len);
  return plugin_call_result(code, out, out_len, "signer_public", free_);
}

KeyringResult<Bytes> TpmPlugin::signer_sign(ByteView signer_blob, ByteView message) const {
  if (!has_signer_group()) return std::unexpected(no_signer_path());
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code =
      signer_sign_(signer_blob.data(), signer_blob.size(), message.data(), message.size(), &out, &out_len);
  return plugin_call_result(code, out, out_len, "signer_sign", free_);
}

KeyringResult<Bytes> TpmPlugin::ak_create() const {
  if (!has_attestation_group()) return std::unexpected(no_quote_path());
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = ak_create_(&out, &out_len);
  return plugin_call_result(code, out, out_len, "ak_create", free_);
}

KeyringResult<TpmQuote> TpmPlugin::quote(ByteView ak_blob, ByteView nonce) const {
  if (!has_attestation_group()) return std::unexpected(no_quote_path());
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = quote_(ak_blob.data(), ak_blob.size(), nonce.data(), nonce.size(), &out, &out_len);
  auto framed = plugin_call_result(code, out, out_len, "quote", free_);
  if (!framed) return std::unexpected(framed.error());
  return parse_quote_framing(*framed);
}

KeyringResult<Bytes> TpmPlugin::ek_certificate() const {
  if (!has_attestation_group()) return std::unexpected(no_quote_path());
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  int code = ek_certificate_(&out, &out_len);
  return plugin_call_result(code, out, out_len, "ek_certificate", free_);
}

KeyringResult<Bytes> plugin_call_result(int code, std::uint8_t* output, std::size_t output_len,
                                        std::string_view operation, morva_tpm_free_fn free_fn) {
  if (code != 0) {
    return std::unexpected(KeyringError(KeyringError::Kind::HardwareError,
                                        "morva-tpm-plugin " + std::string(operation) + " failed (code " +
                                            std::to_string(static_cast<std::int32_t>(code)) + ")"));
  }
  if (output == nullptr) return Bytes{};
  Bytes copy(output, output + output_len);
  // Outputs may be secrets (an unsealed seed); the plugin's copy is wiped before it goes back.
  crypto::secure_wipe({output, output_len});
  free_fn(output, output_len);
  return copy;
}

KeyringError tpm_file_write_error(const SecretWriteError& error) {
  const char* what = error.stage == SecretWriteError::Stage::Write ? "write temp: " : "rename into place: ";
  return KeyringError::storage_failed(what + system_error_text(error.error));
}

KeyringResult<TpmQuote> parse_quote_framing(ByteView framed) {
  Bytes fields[4];
  std::size_t count = 0;
  std::size_t pos = 0;
  while (framed.size() - pos >= 4) {
    std::size_t len = read_le32(framed.data() + pos);
    pos += 4;
    if (framed.size() - pos < len) {
      return std::unexpected(
          KeyringError(KeyringError::Kind::HardwareError, "morva-tpm-plugin quote framing truncated"));
    }
    if (count < 4)
      fields[count].assign(framed.begin() + static_cast<std::ptrdiff_t>(pos),
                           framed.begin() + static_cast<std::ptrdiff_t>(pos + len));
    ++count;
    pos += len;
  }
  if (pos != framed.size() || count != 4) {
    return std::unexpected(KeyringError(KeyringError::Kind::HardwareError,
                                        "morva-tpm-plugin quote framing malformed (expected 4 fields)"));
  }
  return TpmQuote{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
}

}  // namespace morva::keyring
