// A software stand-in for the TPM plugin, for tests only: it speaks the plugin C interface at
// ABI levels 1-3 with keys held in software, so that the TPM-backed signer and sealed storage
// run end to end. One source builds every variant the loader tests need (SOFT_TPM_ABI and the
// SOFT_TPM_OMIT_* definitions drop symbols).
//
// "Sealing" is AES-256-GCM under a device key: read from (or created at) the file named by
// MORVA_SOFT_TPM_STATE, so that a second process unseals what the first sealed; without that
// variable the key is random per process. Signer and attestation-key blobs are sealed DER private
// keys (ECDSA P-256); signatures and quotes are raw r || s over SHA-256; public keys are the
// 65-byte uncompressed point. It offers no protection at all.
//
// Test controls (soft_tpm_*) force failure codes or exact outputs per operation and count calls
// and frees; they are global to the loaded image and guarded by one mutex.
#include "morva-keyring/platform/tpm_plugin_abi.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef SOFT_TPM_ABI
#define SOFT_TPM_ABI 3
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Override {
  Bytes bytes;
  bool null_output = false;
};

struct State {
  std::mutex mutex;
  bool available = true;
  std::map<std::string, int> fail_codes;
  std::map<std::string, Override> overrides;
  std::map<std::string, int> calls;
  int frees = 0;
  int outstanding = 0;
  const void* last_freed = nullptr;
  std::size_t last_freed_len = 0;
  std::optional<Bytes> device_key;
};

State& state() {
  static State s;
  return s;
}

Bytes load_device_key() {
  Bytes key(32);
  const char* path = std::getenv("MORVA_SOFT_TPM_STATE");
  if (path == nullptr) {
    RAND_bytes(key.data(), 32);
    return key;
  }
  if (FILE* f = std::fopen(path, "rb")) {
    std::size_t n = std::fread(key.data(), 1, 32, f);
    std::fclose(f);
    if (n == 32) return key;
  }
  RAND_bytes(key.data(), 32);
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(key.data(), 1, 32, f);
    std::fclose(f);
  }
  return key;
}

const Bytes& device_key() {
  State& s = state();
  if (!s.device_key) s.device_key = load_device_key();
  return *s.device_key;
}

// Hands `bytes` over as a plugin output buffer.
int hand_over(const Bytes& bytes, std::uint8_t** out, std::size_t* out_len) {
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (buffer == nullptr) return 12;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *out_len = bytes.size();
  ++state().outstanding;
  return 0;
}

// Test controls first: a forced code, or a forced output.
std::optional<int> controlled(const char* op, std::uint8_t** out, std::size_t* out_len) {
  State& s = state();
  ++s.calls[op];
  if (auto it = s.fail_codes.find(op); it != s.fail_codes.end()) return it->second;
  if (auto it = s.overrides.find(op); it != s.overrides.end()) {
    if (it->second.null_output) return 0;
    return hand_over(it->second.bytes, out, out_len);
  }
  return std::nullopt;
}

std::optional<Bytes> aead(bool seal, const Bytes& input) {
  const Bytes& key = device_key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out;
  bool ok = ctx != nullptr;
  if (seal) {
    Bytes nonce(12);
    RAND_bytes(nonce.data(), 12);
    out = nonce;
    out.resize(12 + input.size() + 16);
    int len = 0;
    ok = ok && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
    ok = ok &&
         EVP_EncryptUpdate(ctx, out.data() + 12, &len, input.data(), static_cast<int>(input.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + input.size()) == 1;
  } else {
    ok = ok && input.size() >= 28;
    if (ok) {
      std::size_t n = input.size() - 28;
      out.resize(n);
      int len = 0;
      Bytes tag(input.end() - 16, input.end());
      ok = ok && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), input.data()) == 1;
      ok = ok && EVP_DecryptUpdate(ctx, out.data(), &len, input.data() + 12, static_cast<int>(n)) == 1;
      ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
      ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// A fresh P-256 key, sealed as DER behind a one-byte kind tag.
[[maybe_unused]] std::optional<Bytes> new_key_blob(std::uint8_t tag) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return std::nullopt;
  int len = i2d_PrivateKey(key, nullptr);
  Bytes der(static_cast<std::size_t>(len > 0 ? len : 0));
  std::uint8_t* cursor = der.data();
  if (len <= 0 || i2d_PrivateKey(key, &cursor) != len) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  EVP_PKEY_free(key);
  auto sealed = aead(true, der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!sealed) return std::nullopt;
  sealed->insert(sealed->begin(), tag);
  return sealed;
}

[[maybe_unused]] EVP_PKEY* open_key_blob(std::uint8_t tag, const std::uint8_t* blob, std::size_t len) {
  if (len < 1 || blob[0] != tag) return nullptr;
  auto der = aead(false, Bytes(blob + 1, blob + len));
  if (!der) return nullptr;
  const std::uint8_t* cursor = der->data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der->size()));
  OPENSSL_cleanse(der->data(), der->size());
  return key;
}

[[maybe_unused]] std::optional<Bytes> public_point(EVP_PKEY* key) {
  Bytes point(65);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1 ||
      len != 65) {
    return std::nullopt;
  }
  return point;
}

[[maybe_unused]] std::optional<Bytes> sign_raw(EVP_PKEY* key, const std::uint8_t* message, std::size_t len) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t der_len = 0;
  Bytes der;
  bool ok = md != nullptr &&
            EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(md, nullptr, &der_len, message, len) == 1;
  if (ok) {
    der.resize(der_len);
    ok = EVP_DigestSign(md, der.data(), &der_len, message, len) == 1;
    der.resize(der_len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return std::nullopt;
  const std::uint8_t* cursor = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  Bytes raw(64);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  ok = BN_bn2binpad(r, raw.data(), 32) == 32 && BN_bn2binpad(s, raw.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;
  return raw;
}

[[maybe_unused]] void append_field(Bytes& out, const Bytes& field) {
  auto n = static_cast<std::uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), field.begin(), field.end());
}

[[maybe_unused]] constexpr std::uint8_t SIGNER_TAG = 'S';
[[maybe_unused]] constexpr std::uint8_t AK_TAG = 'A';

}  // namespace

// ---- Test controls --------------------------------------------------------------------------

EXPORT void soft_tpm_reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.available = true;
  s.fail_codes.clear();
  s.overrides.clear();
  s.calls.clear();
  s.frees = 0;
  s.outstanding = 0;
  s.last_freed = nullptr;
  s.last_freed_len = 0;
  s.device_key.reset();
}

EXPORT void soft_tpm_set_available(int available) {
  std::lock_guard lock(state().mutex);
  state().available = available != 0;
}

// Every later call of `op` returns `code` (0 removes the failure).
EXPORT void soft_tpm_set_fail(const char* op, int code) {
  std::lock_guard lock(state().mutex);
  if (code == 0) {
    state().fail_codes.erase(op);
  } else {
    state().fail_codes[op] = code;
  }
}

// Every later call of `op` succeeds with exactly these bytes (or a null output).
EXPORT void soft_tpm_set_output(const char* op, const std::uint8_t* bytes, std::size_t len, int null_output) {
  std::lock_guard lock(state().mutex);
  state().overrides[op] = Override{Bytes(bytes, bytes + len), null_output != 0};
}

EXPORT int soft_tpm_calls(const char* op) {
  std::lock_guard lock(state().mutex);
  auto it = state().calls.find(op);
  return it == state().calls.end() ? 0 : it->second;
}

EXPORT int soft_tpm_frees() {
  std::lock_guard lock(state().mutex);
  return state().frees;
}

EXPORT int soft_tpm_outstanding() {
  std::lock_guard lock(state().mutex);
  return state().outstanding;
}

EXPORT std::size_t soft_tpm_last_freed_len() {
  std::lock_guard lock(state().mutex);
  return state().last_freed_len;
}

// ---- The plugin interface -------------------------------------------------------------------

#ifndef SOFT_TPM_OMIT_ABI
EXPORT std::uint32_t morva_tpm_plugin_abi_version() { return SOFT_TPM_ABI; }
#endif

EXPORT int morva_tpm_available() {
  std::lock_guard lock(state().mutex);
  ++state().calls["available"];
  return state().available ? 1 : 0;
}

#ifndef SOFT_TPM_OMIT_SEAL
EXPORT int morva_tpm_seal(const std::uint8_t* data, std::size_t data_len, std::uint8_t** out,
                          std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("seal", out, out_len)) return *c;
  auto sealed = aead(true, Bytes(data, data + data_len));
  if (!sealed) return 5;
  return hand_over(*sealed, out, out_len);
}
#endif

EXPORT int morva_tpm_unseal(const std::uint8_t* blob, std::size_t blob_len, std::uint8_t** out,
                            std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("unseal", out, out_len)) return *c;
  auto data = aead(false, Bytes(blob, blob + blob_len));
  if (!data) return 6;
  return hand_over(*data, out, out_len);
}

EXPORT void morva_tpm_free(std::uint8_t* buffer, std::size_t len) {
  std::lock_guard lock(state().mutex);
  ++state().frees;
  --state().outstanding;
  state().last_freed = buffer;
  state().last_freed_len = len;
  std::free(buffer);
}

#if SOFT_TPM_ABI >= 2
EXPORT int morva_tpm_signer_create(std::uint8_t** out, std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("signer_create", out, out_len)) return *c;
  auto blob = new_key_blob(SIGNER_TAG);
  if (!blob) return 7;
  return hand_over(*blob, out, out_len);
}

EXPORT int morva_tpm_signer_public(const std::uint8_t* blob, std::size_t blob_len, std::uint8_t** out,
                                   std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("signer_public", out, out_len)) return *c;
  EVP_PKEY* key = open_key_blob(SIGNER_TAG, blob, blob_len);
  if (key == nullptr) return 8;
  auto point = public_point(key);
  EVP_PKEY_free(key);
  if (!point) return 8;
  return hand_over(*point, out, out_len);
}

#ifndef SOFT_TPM_OMIT_SIGN
EXPORT int morva_tpm_signer_sign(const std::uint8_t* blob, std::size_t blob_len, const std::uint8_t* message,
                                 std::size_t message_len, std::uint8_t** out, std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("signer_sign", out, out_len)) return *c;
  EVP_PKEY* key = open_key_blob(SIGNER_TAG, blob, blob_len);
  if (key == nullptr) return 9;
  auto signature = sign_raw(key, message, message_len);
  EVP_PKEY_free(key);
  if (!signature) return 9;
  return hand_over(*signature, out, out_len);
}
#endif
#endif

#if SOFT_TPM_ABI >= 3
EXPORT int morva_tpm_ak_create(std::uint8_t** out, std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("ak_create", out, out_len)) return *c;
  auto blob = new_key_blob(AK_TAG);
  if (!blob) return 10;
  return hand_over(*blob, out, out_len);
}

EXPORT int morva_tpm_quote(const std::uint8_t* ak_blob, std::size_t ak_blob_len, const std::uint8_t* nonce,
                           std::size_t nonce_len, std::uint8_t** out, std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("quote", out, out_len)) return *c;
  EVP_PKEY* key = open_key_blob(AK_TAG, ak_blob, ak_blob_len);
  if (key == nullptr) return 11;
  static constexpr char HEADER[] = "SOFT-TPMS-ATTEST";
  Bytes quoted(HEADER, HEADER + sizeof HEADER - 1);
  quoted.insert(quoted.end(), nonce, nonce + nonce_len);
  auto signature = sign_raw(key, quoted.data(), quoted.size());
  auto point = public_point(key);
  EVP_PKEY_free(key);
  if (!signature || !point) return 11;
  Bytes framed;
  append_field(framed, quoted);
  append_field(framed, *signature);
  append_field(framed, Bytes{0x00, 0x0B, 0x03, 0xFF, 0x00, 0x00});  // sha256 bank, PCRs 0-7
  append_field(framed, *point);
  return hand_over(framed, out, out_len);
}

#ifndef SOFT_TPM_OMIT_EK
EXPORT int morva_tpm_ek_certificate(std::uint8_t** out, std::size_t* out_len) {
  std::lock_guard lock(state().mutex);
  if (auto c = controlled("ek_certificate", out, out_len)) return *c;
  static constexpr char CERT[] = "SOFT-TPM-EK-CERTIFICATE";
  return hand_over(Bytes(CERT, CERT + sizeof CERT - 1), out, out_len);
}
#endif
#endif

// The exported functions must keep the shapes the keyring calls.
static_assert(std::is_same_v<decltype(&morva_tpm_unseal), morva_tpm_unseal_fn>);
static_assert(std::is_same_v<decltype(&morva_tpm_free), morva_tpm_free_fn>);
static_assert(std::is_same_v<decltype(&morva_tpm_available), morva_tpm_available_fn>);
#if SOFT_TPM_ABI >= 3
static_assert(std::is_same_v<decltype(&morva_tpm_quote), morva_tpm_quote_fn>);
static_assert(std::is_same_v<decltype(&morva_tpm_ak_create), morva_tpm_ak_create_fn>);
#endif
