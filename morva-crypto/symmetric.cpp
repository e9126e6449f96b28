// Hashes, HMAC, HKDF and AES (GCM and CBC) over OpenSSL, and the wiping containers.
//
// Invariants: intermediate key material (HKDF's PRK and blocks) is wiped before return; an error
// returns no partial output. Hashing and HMAC can only fail inside OpenSSL on allocation failure,
// which is treated like running out of memory (process abort), so their results are plain values.
// Not here: nonce management (callers choose nonces), associated data (always empty).
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace morva::crypto {

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this == &other) return *this;
  secure_wipe(bytes_);
  bytes_ = other.bytes_;
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this == &other) return *this;
  secure_wipe(bytes_);
  bytes_ = std::move(other.bytes_);
  other.bytes_.clear();
  return *this;
}

SecretBytes::~SecretBytes() { secure_wipe(bytes_); }

namespace {

[[noreturn]] void openssl_out_of_memory() { std::abort(); }

// A non-null pointer for OpenSSL calls that reject null even with a zero length.
const std::uint8_t* nonnull(ByteView bytes) {
  static constexpr std::uint8_t EMPTY = 0;
  return bytes.empty() ? &EMPTY : bytes.data();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(nonnull(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    openssl_out_of_memory();
  }
  return out;
}

// Algorithms fetched once for the process: the implicit fetch behind EVP_sha256() or
// EVP_aes_256_cbc() takes a lock and a name lookup on every call, which cost more than the work
// on a packet. They live until exit.
template <class Algorithm>
Algorithm* fetched(Algorithm* algorithm) {
  if (algorithm == nullptr) openssl_out_of_memory();
  return algorithm;
}
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md;
}
const EVP_CIPHER* aes256cbc_algorithm() {
  static EVP_CIPHER* const cipher = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  return cipher;
}
const EVP_CIPHER* aes256gcm_algorithm() {
  static EVP_CIPHER* const cipher = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher;
}

// The calling thread's cipher context, lent to one operation at a time (no operation here calls
// another while it holds it). The lease resets the context when it ends, which cleanses and frees
// the key schedule: no key outlives its call, only the context's own allocation is kept.
class CipherLease {
 public:
  CipherLease() : ctx_(thread_context()) {}
  ~CipherLease() { EVP_CIPHER_CTX_reset(ctx_); }
  CipherLease(const CipherLease&) = delete;
  CipherLease& operator=(const CipherLease&) = delete;
  [[nodiscard]] EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  static EVP_CIPHER_CTX* thread_context() {
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) openssl_out_of_memory();
    return ctx.get();
  }
  EVP_CIPHER_CTX* ctx_;
};

int as_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

namespace {

// SHA-256 with the algorithm fetched once and one digest context per thread: the implicit fetch
// behind EVP_sha256() (a lock and a name lookup) and a context allocation per call cost more than
// hashing a packet does.
EVP_MD_CTX* sha256_begin() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_algorithm(), nullptr) != 1) openssl_out_of_memory();
  return ctx.get();
}

void sha256_update(EVP_MD_CTX* ctx, ByteView piece) {
  if (!piece.empty() && EVP_DigestUpdate(ctx, piece.data(), piece.size()) != 1) openssl_out_of_memory();
}

std::array<std::uint8_t, 32> sha256_finish(EVP_MD_CTX* ctx) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) openssl_out_of_memory();
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
  EVP_MD_CTX* ctx = sha256_begin();
  sha256_update(ctx, data);
  return sha256_finish(ctx);
}
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }
std::array<std::uint8_t, 32> sha3_256(ByteView data) { return digest<32>(EVP_sha3_256(), data); }

std::array<std::uint8_t, 32> sha256_concat(std::initializer_list<ByteView> pieces) {
  EVP_MD_CTX* ctx = sha256_begin();
  for (const ByteView piece : pieces) sha256_update(ctx, piece);
  return sha256_finish(ctx);
}

namespace {

// HMAC-SHA256 on the calling thread's MAC context, set up once (algorithm and digest fetched
// then): the one-shot HMAC() built and freed a context of three digest contexts, and fetched
// SHA-256 under a lock, on every call. The context is keyed afresh for each call and re-keyed
// with the empty key afterwards, so the caller's key leaves no state behind.
EVP_MAC_CTX* hmac_sha256_context() {
  static EVP_MAC* const hmac = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  thread_local const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> made(EVP_MAC_CTX_new(hmac), &EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!made || EVP_MAC_CTX_set_params(made.get(), params) != 1) openssl_out_of_memory();
    return made;
  }();
  return ctx.get();
}

// HMAC-SHA256 straight into `out`, so that keyed intermediates never sit in temporaries.
void hmac_sha256_into(ByteView key, ByteView data, std::span<std::uint8_t, 32> out) {
  EVP_MAC_CTX* ctx = hmac_sha256_context();
  std::size_t len = 0;
  const bool done = EVP_MAC_init(ctx, nonnull(key), key.size(), nullptr) == 1 &&
                    (data.empty() || EVP_MAC_update(ctx, data.data(), data.size()) == 1) &&
                    EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  if (EVP_MAC_init(ctx, nonnull({}), 0, nullptr) != 1 || !done) openssl_out_of_memory();
}

}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  hmac_sha256_into(key, data, out);
  return out;
}

CryptoResult<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t n) {
  if (n > HKDF_SHA256_MAX_OUTPUT) {
    return std::unexpected(
        CryptoError::kdf_parameter("hkdf_sha256: invalid number of blocks, too large output"));
  }
  // RFC 5869: a missing salt is HashLen zero bytes, which HMAC treats exactly like an empty key.
  Secret<32> prk;
  hmac_sha256_into(salt, ikm, prk.span());

  // T(i) = HMAC(PRK, T(i-1) || info || i), with T(0) empty.
  SecretBytes out(n);
  SecretBytes block_input(32 + info.size() + 1);
  Secret<32> block;
  std::size_t previous_len = 0;
  for (std::size_t offset = 0, counter = 1; offset < n; ++counter) {
    std::uint8_t* in = block_input.data();
    std::copy_n(block.data(), previous_len, in);
    std::copy(info.begin(), info.end(), in + previous_len);
    in[previous_len + info.size()] = static_cast<std::uint8_t>(counter);
    hmac_sha256_into(prk, ByteView(in, previous_len + info.size() + 1), block.span());
    previous_len = 32;
    std::size_t take = std::min<std::size_t>(32, n - offset);
    std::copy_n(block.data(), take, out.data() + offset);
    offset += take;
  }
  return out;
}

CryptoResult<void> aes256gcm_seal_into(FixedView<AES256GCM_KEY_LEN> key, FixedView<AES256GCM_NONCE_LEN> nonce,
                                       ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + AES256GCM_TAG_LEN) {
    return std::unexpected(CryptoError::aes256gcm("encrypt", "AES-256-GCM output buffer has the wrong size"));
  }
  const CipherLease ctx;
  int aad_len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), aes256gcm_algorithm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len, aad.data(), as_int(aad.size())) != 1)) {
    return std::unexpected(CryptoError::aes256gcm("encrypt", "AES-256-GCM key initialization failed"));
  }
  const std::size_t body_len = plaintext.size();
  int len = 0;
  int final_len = 0;
  bool sealed = (body_len == 0 ||
                 EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int(body_len)) == 1) &&
                EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1 &&
                static_cast<std::size_t>(len + final_len) == body_len &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(AES256GCM_TAG_LEN),
                                    out.data() + body_len) == 1;
  if (!sealed) return std::unexpected(CryptoError::aes256gcm("encrypt", "AES-256-GCM seal failed"));
  return {};
}

CryptoResult<Bytes> aes256gcm_seal(FixedView<AES256GCM_KEY_LEN> key, FixedView<AES256GCM_NONCE_LEN> nonce,
                                   ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + AES256GCM_TAG_LEN);
  MORVA_TRY(aes256gcm_seal_into(key, nonce, plaintext, aad, out));
  return out;
}

CryptoResult<void> aes256gcm_open_into(FixedView<AES256GCM_KEY_LEN> key, FixedView<AES256GCM_NONCE_LEN> nonce,
                                       ByteView ciphertext_and_tag, ByteView aad,
                                       std::span<std::uint8_t> out) {
  const CipherLease ctx;
  int aad_len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), aes256gcm_algorithm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len, aad.data(), as_int(aad.size())) != 1)) {
    return std::unexpected(CryptoError::aes256gcm("decrypt", "AES-256-GCM key initialization failed"));
  }
  auto open_failed = [] {
    return std::unexpected(
        CryptoError::aes256gcm("decrypt", "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"));
  };
  if (ciphertext_and_tag.size() < AES256GCM_TAG_LEN) return open_failed();
  const std::size_t body_len = ciphertext_and_tag.size() - AES256GCM_TAG_LEN;
  if (out.size() != body_len) {
    return std::unexpected(CryptoError::aes256gcm("decrypt", "AES-256-GCM output buffer has the wrong size"));
  }
  // The tag is copied out first: opening in place overwrites the ciphertext it follows.
  std::array<std::uint8_t, AES256GCM_TAG_LEN> tag{};
  std::copy(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(body_len), ciphertext_and_tag.end(),
            tag.begin());
  int len = 0;
  int final_len = 0;
  bool opened = (body_len == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(),
                                                    as_int(body_len)) == 1) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(tag.size()), tag.data()) == 1 &&
                EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
  if (!opened) {
    secure_wipe(out);  // unauthenticated plaintext never leaves
    return open_failed();
  }
  return {};
}

CryptoResult<Bytes> aes256gcm_open(FixedView<AES256GCM_KEY_LEN> key, FixedView<AES256GCM_NONCE_LEN> nonce,
                                   ByteView ciphertext_and_tag, ByteView aad) {
  Bytes out(ciphertext_and_tag.size() < AES256GCM_TAG_LEN ? 0
                                                          : ciphertext_and_tag.size() - AES256GCM_TAG_LEN);
  MORVA_TRY(aes256gcm_open_into(key, nonce, ciphertext_and_tag, aad, out));
  return out;
}

namespace {

CryptoError output_too_small() { return CryptoError::serialization("AES-256-CBC output buffer too small"); }

}  // namespace

CryptoResult<std::size_t> aes256cbc_encrypt_into(FixedView<AES256CBC_KEY_LEN> key,
                                                 FixedView<AES256CBC_IV_LEN> iv, ByteView plaintext,
                                                 std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() / AES_BLOCK_LEN * AES_BLOCK_LEN + AES_BLOCK_LEN) {
    return std::unexpected(output_too_small());
  }
  const CipherLease ctx;
  int len = 0;
  int final_len = 0;
  bool encrypted =
      EVP_EncryptInit_ex(ctx.get(), aes256cbc_algorithm(), nullptr, key.data(), iv.data()) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
  if (!encrypted) return std::unexpected(CryptoError::fault("AES-256-CBC encrypt failed"));
  return static_cast<std::size_t>(len + final_len);
}

CryptoResult<Bytes> aes256cbc_encrypt(FixedView<AES256CBC_KEY_LEN> key, FixedView<AES256CBC_IV_LEN> iv,
                                      ByteView plaintext) {
  Bytes out(plaintext.size() / AES_BLOCK_LEN * AES_BLOCK_LEN + AES_BLOCK_LEN);
  auto written = aes256cbc_encrypt_into(key, iv, plaintext, out);
  MORVA_TRY(written);
  out.resize(*written);
  return out;
}

CryptoResult<std::size_t> aes256cbc_decrypt_into(FixedView<AES256CBC_KEY_LEN> key,
                                                 FixedView<AES256CBC_IV_LEN> iv, ByteView ciphertext,
                                                 std::span<std::uint8_t> out) {
  auto bad_input = [] {
    return std::unexpected(CryptoError::serialization("AES-256-CBC decrypt failed (bad length or padding)"));
  };
  if (ciphertext.empty() || ciphertext.size() % AES_BLOCK_LEN != 0) return bad_input();
  if (out.size() < ciphertext.size()) return std::unexpected(output_too_small());
  const CipherLease ctx;
  if (EVP_DecryptInit_ex(ctx.get(), aes256cbc_algorithm(), nullptr, key.data(), iv.data()) != 1) {
    return std::unexpected(CryptoError::fault("AES-256-CBC key initialization failed"));
  }
  int len = 0;
  int final_len = 0;
  bool decrypted =
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(ciphertext.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
  if (!decrypted) {
    secure_wipe(out.first(ciphertext.size()));
    return bad_input();
  }
  return static_cast<std::size_t>(len + final_len);
}

CryptoResult<Bytes> aes256cbc_decrypt(FixedView<AES256CBC_KEY_LEN> key, FixedView<AES256CBC_IV_LEN> iv,
                                      ByteView ciphertext) {
  Bytes out(ciphertext.size());
  auto written = aes256cbc_decrypt_into(key, iv, ciphertext, out);
  MORVA_TRY(written);
  out.resize(*written);
  return out;
}

}  // namespace morva::crypto
