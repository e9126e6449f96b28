// TpmPlugin: the TPM plugin library loaded at run time, its ABI level check and the wrapper of
// its data calls. The plugin is an outside component; everything it returns is opaque bytes to
// the keyring, except the framing of the quote.
//
// Loading: the path is `MORVA_TPM_PLUGIN` read with secure_getenv (ignored in set-id programs),
// which must be absolute; unset, the bare name "libmorva_tpm_plugin.so" is looked up in the
// dynamic loader's directories ourselves, so that the file is known before anything is loaded.
// The plugin file (after resolving symlinks) must be a regular file; neither it nor its directory
// may be writable by group or others, and they and every directory above them (which may be
// open if sticky, like /tmp) must be owned by root or this user. Only then is the resolved path
// loaded, so nobody else can swap the file between the check and the load.
//
// Invariants: a TpmPlugin owns one dlopen handle (closed on destruction, and on every failed
// load); the signer group and the attestation group are each all present or all absent, and are
// never looked up below ABI 2 and 3. Every buffer the plugin hands over on success is copied,
// wiped and handed back to `morva_tpm_free` exactly once; after a failed call nothing is read or
// freed. TpmPlugin takes no lock: its owner serialises its calls.
#pragma once

#include "morva-keyring/platform/tpm_plugin_abi.h"
#include "morva-keyring/signer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {
struct SecretWriteError;
}  // namespace morva

namespace morva::keyring {

inline constexpr std::string_view TPM_PLUGIN_DEFAULT_NAME = "libmorva_tpm_plugin.so";
inline constexpr std::string_view TPM_PLUGIN_ENV = "MORVA_TPM_PLUGIN";
inline constexpr std::uint32_t TPM_PLUGIN_MIN_ABI = 1;
inline constexpr std::uint32_t TPM_PLUGIN_MAX_ABI = 3;

// The four fields of a quote, in their framing order.
struct TpmQuote {
  Bytes quoted;
  Bytes signature;
  Bytes pcr_selection;
  Bytes ak_public_key;
};

class TpmPlugin {
 public:
  // Finds, checks and loads the plugin (see above). Errors: `UnsupportedOperation`
  // "morva-tpm-plugin not loadable ({path}): {reason}" and
  // "morva-tpm-plugin ABI v{} unsupported (this build speaks v1..=v3)"; `HardwareError`
  // "plugin missing {abi_version|available|seal|unseal|free} symbol: {loader error}".
  [[nodiscard]] static KeyringResult<TpmPlugin> load();
  // The same for an explicit path, which must be absolute.
  [[nodiscard]] static KeyringResult<TpmPlugin> load_from(const std::string& path);
  // The unset-variable case over `dirs` (normally `tpm_plugin_search_dirs()`): the first
  // directory holding the default name gives the path; none gives `UnsupportedOperation`
  // "morva-tpm-plugin not loadable (libmorva_tpm_plugin.so): not found in the library search path".
  [[nodiscard]] static KeyringResult<TpmPlugin> load_searching(std::span<const std::filesystem::path> dirs);

  TpmPlugin(TpmPlugin&& other) noexcept;
  TpmPlugin& operator=(TpmPlugin&& other) noexcept;
  TpmPlugin(const TpmPlugin&) = delete;
  TpmPlugin& operator=(const TpmPlugin&) = delete;
  ~TpmPlugin();

  [[nodiscard]] std::uint32_t abi_version() const { return abi_version_; }
  [[nodiscard]] bool has_signer_group() const { return signer_create_ != nullptr; }
  [[nodiscard]] bool has_attestation_group() const { return ak_create_ != nullptr; }

  // True exactly when `morva_tpm_available` returns 1.
  [[nodiscard]] bool is_available() const;
  [[nodiscard]] KeyringResult<Bytes> seal(ByteView data) const;
  [[nodiscard]] KeyringResult<Bytes> unseal(ByteView sealed_blob) const;

  // Signer group; without it `UnsupportedOperation` "morva-tpm-plugin has no signer path (ABI v1)".
  [[nodiscard]] KeyringResult<Bytes> signer_create() const;
  [[nodiscard]] KeyringResult<Bytes> signer_public(ByteView signer_blob) const;
  [[nodiscard]] KeyringResult<Bytes> signer_sign(ByteView signer_blob, ByteView message) const;

  // Attestation group; without it `UnsupportedOperation` "morva-tpm-plugin has no quote path (ABI < v3)".
  [[nodiscard]] KeyringResult<Bytes> ak_create() const;
  // The quote under `ak_blob` with `nonce` as qualifying data, unframed; framing errors are
  // `HardwareError` "morva-tpm-plugin quote framing truncated" / "... malformed (expected 4 fields)".
  [[nodiscard]] KeyringResult<TpmQuote> quote(ByteView ak_blob, ByteView nonce) const;
  [[nodiscard]] KeyringResult<Bytes> ek_certificate() const;

 private:
  struct LibraryClose {
    void operator()(void* handle) const;
  };
  using LibraryHandle = std::unique_ptr<void, LibraryClose>;

  [[nodiscard]] static KeyringResult<TpmPlugin> bind_symbols(LibraryHandle library);
  TpmPlugin() = default;

  morva_tpm_available_fn available_ = nullptr;
  morva_tpm_seal_fn seal_ = nullptr;
  morva_tpm_unseal_fn unseal_ = nullptr;
  morva_tpm_free_fn free_ = nullptr;
  LibraryHandle library_;
  morva_tpm_signer_create_fn signer_create_ = nullptr;
  morva_tpm_signer_public_fn signer_public_ = nullptr;
  morva_tpm_signer_sign_fn signer_sign_ = nullptr;
  morva_tpm_ak_create_fn ak_create_ = nullptr;
  morva_tpm_quote_fn quote_ = nullptr;
  morva_tpm_ek_certificate_fn ek_certificate_ = nullptr;
  std::uint32_t abi_version_ = 0;
};

// The result of one data call: a non-zero `code` is `HardwareError`
// "morva-tpm-plugin {operation} failed (code {code})" and the output is left alone; otherwise the
// output's bytes (empty for a null or zero-length output), with a non-null buffer wiped and
// passed back to `free_fn` once.
[[nodiscard]] KeyringResult<Bytes> plugin_call_result(int code, std::uint8_t* output, std::size_t output_len,
                                                      std::string_view operation, morva_tpm_free_fn free_fn);

// Where a dlopen of a bare name from this library would look, in the loader's order, followed by
// the directories of its cache (/etc/ld.so.conf and its includes).
[[nodiscard]] std::vector<std::filesystem::path> tpm_plugin_search_dirs();

// The "write temp: {}" / "rename into place: {}" texts of a failed write of a file the TPM-backed
// signer or storage keeps.
[[nodiscard]] KeyringError tpm_file_write_error(const SecretWriteError& error);

// The four fields of a framed quote output.
[[nodiscard]] KeyringResult<TpmQuote> parse_quote_framing(ByteView framed);

}  // namespace morva::keyring
