// Loading the TPM plugin with dlopen, and the wrapper of its calls.
#include "morva-keyring/platform/tpm_plugin.hpp"

#include "base/secret_file.hpp"
#include "base/try.hpp"
#include "morva-keyring/storage/secret_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <glob.h>
#include <link.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morva::keyring {
namespace {

// Turns a plugin file on disk into a set of callable C functions, and turns their raw results into
// owned bytes or errors. The path comes from the environment or from a search; both routes meet in
// load_from, which vets the resolved path, opens it and passes the handle to bind_symbols. The
// resulting object keeps that handle beside plain function pointers into the library, so the
// pointers are good only while the handle is open. Data calls pass a null output and zero length,
// then let plugin_call_result copy, wipe and free what came back; a quote is then split by
// parse_quote_framing.
std::string loader_error() {
  // dlerror clears its text as it returns it, so the one result is kept and tested rather than
  // asked for twice.
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

KeyringError not_loadable(std::string_view path, std::string_view reason) {
  return KeyringError::unsupported("morva-tpm-plugin not loadable (" + std::string(path) +
                                   "): " + std::string(reason));
}

// Why `what` (the plugin file or a directory on its path) must not be trusted, if it must not:
// someone other than root or us could replace the code we are about to run. Ancestors of the
// plugin's own directory may be sticky and open, like /tmp: others cannot rename our entries.
std::optional<std::string> replaceable_by_others(const std::string& what, const struct stat& st,
                                                 bool sticky_allowed) {
  // Mode 0755 passes and 0775 is refused for its group write bit. Mode 01777 passes only where
  // sticky_allowed is set, so it will do for an ancestor but not for the plugin file or its own
  // directory.
  const bool sticky_ok = sticky_allowed && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_ok) {
    return what + " has mode " + file_mode_text(st.st_mode) + " and is writable by group or others";
  }
  // The mode alone is not enough, because an owner can change it at will. The effective uid counts
  // here, not the real one.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return what + " is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
  }
  return std::nullopt;
}

// The symlink-free path of the plugin file at `path`, once it and every directory above it are
// known to be changeable only by root or us. Then nobody else can make that path name another
// file between this check and the load. (Loading through /proc/self/fd/N instead would pin the
// file, but the loader remembers such names, so a later load through a reused descriptor number
// would get the earlier library back.)
std::expected<std::string, std::string> checked_plugin_path(const std::string& path) {
  // Reads errno when called, so it has to run straight after the failing call, before anything
  // else can overwrite errno.
  const auto os_failure = [] { return std::unexpected(system_error_text({errno, std::system_category()})); };
  // Given a null buffer, realpath allocates the result with malloc; it is copied into `resolved`
  // and freed at once.
  char* resolved_raw = ::realpath(path.c_str(), nullptr);
  if (resolved_raw == nullptr) return os_failure();
  const std::filesystem::path resolved(resolved_raw);
  std::free(resolved_raw);

  struct stat st{};
  // No symlink should be left in the resolved path, so lstat describes the entry itself. If a link
  // has appeared there since, the regular file test refuses it.
  if (::lstat(resolved.c_str(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected("plugin " + resolved.string() + " is not a regular file");
  if (auto problem = replaceable_by_others("plugin file " + resolved.string(), st, false)) {
    return std::unexpected(*problem);
  }
  std::filesystem::path dir = resolved.parent_path();
  if (::lstat(dir.c_str(), &st) != 0) return os_failure();
  if (auto problem = replaceable_by_others("plugin directory " + dir.string(), st, false)) {
    return std::unexpected(*problem);
  }
  // Climbs until "/" itself has been checked, as only the root has no relative part. For
  // /usr/lib/x.so, /usr/lib was tested above and the loop tests /usr and then "/".
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    if (::lstat(dir.c_str(), &st) != 0) return os_failure();
    if (auto problem = replaceable_by_others("directory " + dir.string() + " above the plugin", st, true)) {
      return std::unexpected(*problem);
    }
  }
  return resolved.string();
}

// The directories ldconfig caches: those listed in /etc/ld.so.conf and the files it includes.
void add_ld_so_conf_dirs(const std::filesystem::path& conf, int depth,
                         std::vector<std::filesystem::path>& dirs) {
  // Stops configuration files that include each other in a circle, which would otherwise recurse
  // without end. The top file is depth 0, so nesting is followed down to depth 8.
  if (depth > 8) return;
  std::ifstream in(conf);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word != "include") {
      // Only the first word of a line is taken as a directory, and relative ones are dropped.
      if (word.front() == '/') dirs.emplace_back(word);
      continue;
    }
    std::string pattern;
    while (words >> pattern) {
      if (pattern.front() != '/') pattern = (conf.parent_path() / pattern).string();
      glob_t found{};
      // A pattern without matches makes glob return non-zero and adds nothing. Matches come back
      // sorted, which keeps the order of the directories stable.
      if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
          add_ld_so_conf_dirs(found.gl_pathv[i], depth + 1, dirs);
      }
      ::globfree(&found);
    }
  }
}

}  // namespace

std::vector<std::filesystem::path> tpm_plugin_search_dirs() {
  std::vector<std::filesystem::path> dirs;
  // The loader's own list for a dlopen from this object (run paths, LD_LIBRARY_PATH unless
  // set-id, system directories); it leaves out the directories of its cache, added after.
  Dl_info info{};
  link_map* self = nullptr;
  // The address of this very function leads to the link map of the object holding it, so the run
  // paths are those of this library and not of the main program. If this or a later dlinfo query
  // fails, the list holds just the cached directories.
  if (::dladdr1(reinterpret_cast<void*>(&tpm_plugin_search_dirs), &info, reinterpret_cast<void**>(&self),
                RTLD_DL_LINKMAP) != 0 &&
      self != nullptr) {
    // The first query only reports how many bytes the full list needs, since its entries and their
    // strings lie behind the fixed header.
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
      // Elements of max_align_t give the buffer the alignment Dl_serinfo needs, and the +1 rounds
      // up. With 32-byte elements, a size of 100 gives 100 / 32 + 1 = 4 elements, or 128 bytes.
      std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
      auto* serinfo = reinterpret_cast<Dl_serinfo*>(storage.data());
      *serinfo = size;
      // The large buffer needs its own size and count filled in before RTLD_DI_SERINFO may write
      // the entries into it, hence the repeated size query.
      if (::dlinfo(self, RTLD_DI_SERINFOSIZE, serinfo) == 0 &&
          ::dlinfo(self, RTLD_DI_SERINFO, serinfo) == 0) {
        for (unsigned i = 0; i < serinfo->dls_cnt; ++i) {
          // Relative entries would depend on the working directory, and load_from takes absolute
          // paths only.
          if (serinfo->dls_serpath[i].dls_name[0] == '/') dirs.emplace_back(serinfo->dls_serpath[i].dls_name);
        }
      }
    }
  }
  std::vector<std::filesystem::path> cached;
  add_ld_so_conf_dirs("/etc/ld.so.conf", 0, cached);
  for (auto& dir : cached) {
    // Searching the growing list also drops duplicates within `cached`. The first occurrence keeps
    // its place, which matters because load_searching stops at the first hit.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

namespace {

// Fn has to be the ABI header's pointer type for that symbol, as the cast checks nothing. A
// missing symbol comes back null, and the caller decides whether that is an error.
template <typename Fn>
Fn find_symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// Returned whenever the signer pointers are null, which is also the case for a plugin of version 2
// or 3 that exports only part of the group.
KeyringError no_signer_path() {
  return KeyringError::unsupported("morva-tpm-plugin has no signer path (ABI v1)");
}
KeyringError no_quote_path() {
  return KeyringError::unsupported("morva-tpm-plugin has no quote path (ABI < v3)");
}

// Needs four readable bytes at `p`. Going byte by byte makes alignment and host byte order
// irrelevant: 10 01 00 00 (hex) gives 0x110, or 272. The casts come before the shifts so that a
// high top byte is not shifted into the sign bit of an int.
std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void TpmPlugin::LibraryClose::operator()(void* handle) const {
  if (handle != nullptr) ::dlclose(handle);
}

// Moving empties the source's library handle but merely copies its function pointers, so a
// moved-from plugin still looks bound and must not be called.
TpmPlugin::TpmPlugin(TpmPlugin&& other) noexcept = default;
// Assigning closes the library this object held before, unless it held none.
TpmPlugin& TpmPlugin::operator=(TpmPlugin&& other) noexcept = default;
TpmPlugin::~TpmPlugin() = default;

KeyringResult<TpmPlugin> TpmPlugin::load() {
  // A variable that is set but empty does not fall back to the search: load_from gets the empty
  // path and refuses it.
  if (const char* configured = ::secure_getenv(std::string(TPM_PLUGIN_ENV).c_str()); configured != nullptr) {
    return load_from(configured);
  }
  return load_searching(tpm_plugin_search_dirs());
}

KeyringResult<TpmPlugin> TpmPlugin::load_searching(std::span<const std::filesystem::path> dirs) {
  // The first directory that has the name decides, as with the loader's own search; a refused
  // file there is not passed over for a later one.
  for (const auto& dir : dirs) {
    std::filesystem::path candidate = dir / TPM_PLUGIN_DEFAULT_NAME;
    struct stat st{};
    // lstat also finds a dangling symlink, so such an entry ends the search and is reported by
    // load_from instead of being skipped.
    if (::lstat(candidate.c_str(), &st) == 0) return load_from(candidate.string());
  }
  return std::unexpected(not_loadable(TPM_PLUGIN_DEFAULT_NAME, "not found in the library search path"));
}

KeyringResult<TpmPlugin> TpmPlugin::load_from(const std::string& path) {
  // dlopen would search its own directories for a name without a slash and resolve other relative
  // paths against the working directory.
  if (path.empty() || path.front() != '/')
    return std::unexpected(not_loadable(path, "the plugin path must be absolute"));
  auto checked = checked_plugin_path(path);
  if (!checked) return std::unexpected(not_loadable(path, checked.error()));
  ::dlerror();
  // Opening already runs the library's initialisers, so every check has to come before it. The
  // resolved path is opened, while errors quote the path as given. RTLD_LOCAL keeps the plugin's
  // symbols from satisfying lookups by other libraries.
  LibraryHandle library(::dlopen(checked->c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!library) return std::unexpected(not_loadable(path, loader_error()));
  return bind_symbols(std::move(library));
}

// Owns the handle from the start, so each early return closes the library again. The version is
// settled first because it decides which other symbols are looked up.
KeyringResult<TpmPlugin> TpmPlugin::bind_symbols(LibraryHandle library) {
  // Has to be called right after the failed lookup, since it takes the loader's pending error
  // text.
  const auto missing = [](std::string_view symbol) {
    return std::unexpected(
        KeyringError(KeyringError::Kind::HardwareError,
                     "plugin missing " + std::string(symbol) + " symbol: " + loader_error()));
  };
  ::dlerror();
  auto abi = find_symbol<morva_tpm_plugin_abi_version_fn>(library.get(), "morva_tpm_plugin_abi_version");
  if (abi == nullptr) return missing("abi_version");
  std::uint32_t version = abi();
  // With the limits 1 and 3, versions 0 and 4 are both refused before any further symbol is
  // touched.
  if (version < TPM_PLUGIN_MIN_ABI || version > TPM_PLUGIN_MAX_ABI) {
    return std::unexpected(KeyringError::unsupported(
        "morva-tpm-plugin ABI v" + std::to_string(version) + " unsupported (this build speaks v" +
        std::to_string(TPM_PLUGIN_MIN_ABI) + "..=v" + std::to_string(TPM_PLUGIN_MAX_ABI) + ")"));
  }

  TpmPlugin plugin;
  plugin.abi_version_ = version;
  // The four level 1 functions are required at every version; the groups further down are
  // optional.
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

  // The pointers are stored only when all three were found, which lets has_signer_group test just
  // one of them. A plugin lacking one still loads, without the group.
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
  // Bound independently of the signer group: a version 3 plugin may end up with either, both or
  // neither.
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
  // Comes last, once nothing can fail any more; from here on the plugin object keeps the library
  // open.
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

// The group test has to come first, as the pointer is null without it; the other signer and
// attestation calls do the same.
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
  MORVA_TRY(framed);
  // Works on our copy, because the plugin's own buffer has been wiped and freed by now.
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
  // A null output counts as empty whatever the length says, and there is nothing to free. A
  // non-null buffer of length zero goes on and is still handed back.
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

// Walks length-prefixed fields and insists on exactly four that fill the input. Lengths 2, 1, 0
// and 3 move `pos` to 6, 11, 15 and 22, so 22 bytes are accepted. Empty input gives a count of 0
// and is malformed.
KeyringResult<TpmQuote> parse_quote_framing(ByteView framed) {
  Bytes fields[4];
  std::size_t count = 0;
  std::size_t pos = 0;
  // `pos` never passes the end, so the subtraction cannot wrap. One to three leftover bytes end
  // the loop and then fail the check on `pos`.
  while (framed.size() - pos >= 4) {
    std::size_t len = read_le32(framed.data() + pos);
    pos += 4;
    // Comparing with what remains, rather than adding `len` to `pos`, leaves no sum to overflow
    // for a length near 4294967295.
    if (framed.size() - pos < len) {
      return std::unexpected(
          KeyringError(KeyringError::Kind::HardwareError, "morva-tpm-plugin quote framing truncated"));
    }
    // Further fields are counted but not stored, which keeps the array within bounds and lets the
    // final count reject them.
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
