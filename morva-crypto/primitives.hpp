// The one place where morva touches raw cryptography: fixed-size, length-checked wrappers over
// OpenSSL (SHA-2/3, HMAC, HKDF, AES, Ed25519, X25519) and PQClean (ML-DSA-65, ML-KEM-768), all
// reporting `CryptoError`.
//
// Invariants: every operation is a pure function of its arguments except the random draws, which
// all pass the process-wide `os_rng_health` gate; secret results are held in wiping containers
// (`Secret<N>`, `SecretBytes`); inputs are never modified and no partial output is returned on
// error. Every function is reentrant and callable from any thread at once.
//
// Not here: key storage, signers, policy (which halves a verifier requires), logging. Nothing in
// this layer logs.
#pragma once

#include "base/bytes.hpp"
#include "base/uuid.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// OpenSSL's key type (EVP_PKEY), named without its headers.
struct evp_pkey_st;

namespace morva::crypto {

// ---- Sizes ------------------------------------------------------------------------------------

inline constexpr std::size_t AES256GCM_KEY_LEN = 32;
inline constexpr std::size_t AES256GCM_NONCE_LEN = 12;
inline constexpr std::size_t AES256GCM_TAG_LEN = 16;
inline constexpr std::size_t AES256CBC_KEY_LEN = 32;
inline constexpr std::size_t AES256CBC_IV_LEN = 16;
inline constexpr std::size_t AES_BLOCK_LEN = 16;
inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = std::size_t{255} * 32;
inline constexpr std::size_t X25519_KEY_LEN = 32;
inline constexpr std::size_t X25519_SHARED_SECRET_LEN = 32;
inline constexpr std::size_t ED25519_SEED_LEN = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
inline constexpr std::size_t MLDSA65_SEED_LEN = 32;
inline constexpr std::size_t MLDSA65_PUBLIC_KEY_LEN = 1952;
inline constexpr std::size_t MLDSA65_SIGNATURE_LEN = 3309;
inline constexpr std::size_t MLKEM768_PRIVATE_KEY_LEN = 64;  // seed form d || z
inline constexpr std::size_t MLKEM768_PUBLIC_KEY_LEN = 1184;
inline constexpr std::size_t MLKEM768_CIPHERTEXT_LEN = 1088;
inline constexpr std::size_t MLKEM768_SHARED_SECRET_LEN = 32;

// A borrowed fixed-size byte string; a `std::array<std::uint8_t, N>` or a `Secret<N>` converts.
template <std::size_t N>
using FixedView = std::span<const std::uint8_t, N>;

// ---- Wiping containers --------------------------------------------------------------------------

// Overwrites `bytes` with zeros in a way the optimiser keeps.
void secure_wipe(std::span<std::uint8_t> bytes);

// Equality whose time depends only on the lengths, never on the contents (MAC and tag checks).
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b);

// Fixed-size secret bytes, wiped (OPENSSL_cleanse) when destroyed or overwritten.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(FixedView<N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] std::span<std::uint8_t, N> span() { return bytes_; }
  [[nodiscard]] FixedView<N> view() const { return bytes_; }
  operator FixedView<N>() const { return bytes_; }  // NOLINT: borrowing is the common use
  operator ByteView() const { return bytes_; }      // NOLINT
  bool operator==(const Secret& other) const;       // constant time

 private:
  void wipe();
  std::array<std::uint8_t, N> bytes_{};
};

// Variable-length secret bytes (derived keys), wiped when destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] ByteView view() const { return bytes_; }
  operator ByteView() const { return bytes_; }  // NOLINT
  // The first N bytes as a fixed-size secret; requires size() >= N + offset.
  template <std::size_t N>
  [[nodiscard]] Secret<N> first(std::size_t offset = 0) const {
    return Secret<N>(FixedView<N>(bytes_.data() + offset, N));
  }
  bool operator==(const SecretBytes& other) const { return constant_time_equal(bytes_, other.bytes_); }

 private:
  Bytes bytes_;
};

template <std::size_t N>
void Secret<N>::wipe() {
  secure_wipe(bytes_);
}

template <std::size_t N>
bool Secret<N>::operator==(const Secret& other) const {
  return constant_time_equal(bytes_, other.bytes_);
}

// ---- Algorithm vocabulary -----------------------------------------------------------------------

// Classical signature algorithm; declaration order is fixed.
enum class ClassicalAlgorithm : std::uint8_t { EcdsaP256, Ed25519, EcdsaP384 };
// Post-quantum signature algorithm; declaration order is fixed.
enum class PqcAlgorithm : std::uint8_t { MlDsa44, MlDsa65, MlDsa87, SlhDsaSha2_128s, SlhDsaSha2_256s };
// Which halves of a hybrid signature a verifier requires; declaration order is fixed.
enum class SignatureMode : std::uint8_t { ClassicalOnly, HybridRequired, PqcOnly };

// The variant name ("Ed25519", "MlDsa65", "HybridRequired"): the Display and JSON form.
[[nodiscard]] std::string_view variant_name(ClassicalAlgorithm algorithm);
[[nodiscard]] std::string_view variant_name(PqcAlgorithm algorithm);
[[nodiscard]] std::string_view variant_name(SignatureMode mode);

// A four-byte signature-scheme kind code, carried and compared as opaque bytes.
using CryptoKind = std::array<std::uint8_t, 4>;

// ---- Errors -------------------------------------------------------------------------------------

// The error of every primitive, one kind per row of crypto_error_kinds.def (kind, factory,
// payload, Display text). Kinds 0..17 are the fixed vocabulary (the numeric tag is the row
// order); `Fault` (18) is an internal fault (the operating system's generator failed inside a key
// draw, or the library failed internally), turned into the internal-fault exception at the Python
// boundary and never shown as one of the 18 vocabulary texts.
class CryptoError {
 public:
#define MORVA_CRYPTO_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "morva-crypto/crypto_error_kinds.def"
  };
#undef MORVA_CRYPTO_ERROR

  // One factory per kind; the parameters are its payload's (crypto_error.cpp writes the bodies).
#define MORVA_CRYPTO_ERROR_FIELDS_none
#define MORVA_CRYPTO_ERROR_FIELDS_text std::string text
#define MORVA_CRYPTO_ERROR_FIELDS_operation std::string_view operation, std::string detail
#define MORVA_CRYPTO_ERROR_FIELDS_classical ClassicalAlgorithm algorithm
#define MORVA_CRYPTO_ERROR_FIELDS_pqc PqcAlgorithm algorithm
#define MORVA_CRYPTO_ERROR_FIELDS_kind_pair CryptoKind expected, CryptoKind got
#define MORVA_CRYPTO_ERROR(kind, factory, payload, display) \
  static CryptoError factory(MORVA_CRYPTO_ERROR_FIELDS_##payload);
#include "morva-crypto/crypto_error_kinds.def"
#undef MORVA_CRYPTO_ERROR

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  [[nodiscard]] bool is_fault() const { return kind_ == Kind::Fault; }
  // The Display text with the payload filled in.
  [[nodiscard]] std::string message() const;

  // Payload accessors; each is meaningful only for the kinds that carry it.
  [[nodiscard]] const std::string& text() const { return text_; }  // text payload, or detail
  [[nodiscard]] const std::string& operation() const {
    return operation_;
  }  // Aes256Gcm, XChaCha20Poly1305, Hpke
  [[nodiscard]] ClassicalAlgorithm classical_algorithm() const { return classical_; }
  [[nodiscard]] PqcAlgorithm pqc_algorithm() const { return pqc_; }
  [[nodiscard]] const CryptoKind& expected_kind() const { return expected_kind_; }
  [[nodiscard]] const CryptoKind& got_kind() const { return got_kind_; }

  bool operator==(const CryptoError& other) const = default;

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string operation_;
  ClassicalAlgorithm classical_ = ClassicalAlgorithm::EcdsaP256;
  PqcAlgorithm pqc_ = PqcAlgorithm::MlDsa44;
  CryptoKind expected_kind_{};
  CryptoKind got_kind_{};
};

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

// ---- Hashes and MACs (cannot fail for any input) ------------------------------------------------

[[nodiscard]] std::array<std::uint8_t, 32> sha256(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 64> sha512(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 32> sha3_256(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
// SHA-256 of the pieces taken one after another: `sha256` of their concatenation, without building it.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_concat(std::initializer_list<ByteView> pieces);

// HKDF-SHA256 (RFC 5869): Extract(salt, ikm) then Expand(prk, info, n). An empty salt is no salt
// (32 zero bytes). n above 8160 gives `KdfParameter` "hkdf_sha256: invalid number of blocks, too
// large output". n may be 0.
[[nodiscard]] CryptoResult<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                    std::size_t n);

// ---- Symmetric encryption -----------------------------------------------------------------------

// AES-256-GCM, `aad` authenticated but not encrypted (empty by default). Result: ciphertext
// followed by the 16-byte tag (plaintext + 16 bytes). The caller never repeats a nonce under one
// key; the nonce is not written to the output.
[[nodiscard]] CryptoResult<Bytes> aes256gcm_seal(FixedView<AES256GCM_KEY_LEN> key,
                                                 FixedView<AES256GCM_NONCE_LEN> nonce, ByteView plaintext,
                                                 ByteView aad = {});
// Opens ciphertext-and-tag. Data shorter than the tag and a failed authentication give the same
// `Aes256Gcm` error ("decrypt", "AES-256-GCM open failed (tag mismatch or malformed ciphertext)").
[[nodiscard]] CryptoResult<Bytes> aes256gcm_open(FixedView<AES256GCM_KEY_LEN> key,
                                                 FixedView<AES256GCM_NONCE_LEN> nonce,
                                                 ByteView ciphertext_and_tag, ByteView aad = {});
// The same two written into a caller's buffer, so that a sealer can build its whole output in one
// allocation: `out` holds exactly the result (input + 16 bytes sealing, input - 16 opening) and
// may begin where the input begins (in place); no other overlap. A buffer of another size gives
// the operation's `Aes256Gcm` error ("AES-256-GCM output buffer has the wrong size"); a failed
// open leaves `out` zeroed.
[[nodiscard]] CryptoResult<void> aes256gcm_seal_into(FixedView<AES256GCM_KEY_LEN> key,
                                                     FixedView<AES256GCM_NONCE_LEN> nonce, ByteView plaintext,
                                                     ByteView aad, std::span<std::uint8_t> out);
[[nodiscard]] CryptoResult<void> aes256gcm_open_into(FixedView<AES256GCM_KEY_LEN> key,
                                                     FixedView<AES256GCM_NONCE_LEN> nonce,
                                                     ByteView ciphertext_and_tag, ByteView aad,
                                                     std::span<std::uint8_t> out);

// AES-256-CBC with PKCS#7 padding (always at least one padding byte). Not authenticated: callers
// MAC the ciphertext and check the MAC before decrypting.
[[nodiscard]] CryptoResult<Bytes> aes256cbc_encrypt(FixedView<AES256CBC_KEY_LEN> key,
                                                    FixedView<AES256CBC_IV_LEN> iv, ByteView plaintext);
// A length that is not a positive multiple of 16 or bad padding gives `Serialization`
// "AES-256-CBC decrypt failed (bad length or padding)".
[[nodiscard]] CryptoResult<Bytes> aes256cbc_decrypt(FixedView<AES256CBC_KEY_LEN> key,
                                                    FixedView<AES256CBC_IV_LEN> iv, ByteView ciphertext);
// The same two into a caller's buffer, allocating nothing; both return the length written. The
// encryption output holds at least the padded length (plaintext rounded down to 16, plus 16);
// the decryption output at least the ciphertext length, and may be the ciphertext's own bytes
// (decryption in place). A smaller buffer gives `Serialization` "AES-256-CBC output buffer too
// small" before anything is written; a failed decryption wipes the output.
[[nodiscard]] CryptoResult<std::size_t> aes256cbc_encrypt_into(FixedView<AES256CBC_KEY_LEN> key,
                                                               FixedView<AES256CBC_IV_LEN> iv,
                                                               ByteView plaintext,
                                                               std::span<std::uint8_t> out);
[[nodiscard]] CryptoResult<std::size_t> aes256cbc_decrypt_into(FixedView<AES256CBC_KEY_LEN> key,
                                                               FixedView<AES256CBC_IV_LEN> iv,
                                                               ByteView ciphertext,
                                                               std::span<std::uint8_t> out);

// ---- Operating-system randomness ----------------------------------------------------------------

// The process-wide random-source health byte (0 at start). The value 2 means the start-up health
// check of the generator failed and blocks every draw of this layer; other values let draws run.
[[nodiscard]] std::uint8_t os_rng_health();
// Sets the health byte. Only a start-up health check (none runs today) and tests call this.
void set_os_rng_health(std::uint8_t state);

// Fills `buffer` from getrandom. Health 2: `RngHealthCheck` "OS RNG failed the SP 800-90B startup
// health-check; refusing to draw". Generator error: `Serialization` "OsRng fill: {error}" (buffer
// content then unspecified). An empty buffer succeeds without a system call (after the gate).
[[nodiscard]] CryptoResult<void> os_random_fill(std::span<std::uint8_t> buffer);
// n fresh random bytes, under the same rules as `os_random_fill` (the gate applies even to n = 0).
[[nodiscard]] CryptoResult<Bytes> os_random_bytes(std::size_t n);
// A fresh version 4 UUID from the operating system's generator, under the same gate.
[[nodiscard]] CryptoResult<Uuid> random_uuid_v4();

// ---- X25519 (RFC 7748) --------------------------------------------------------------------------
// A private key is the 32 drawn bytes, unclamped; clamping happens inside each use.
// Every agreement refuses an all-zero shared secret (a low-order peer key, RFC 7748 section 6.1)
// with `InvalidPublicKey` "X25519 peer public key has low order (all-zero shared secret)".

struct X25519KeyPair {
  Secret<X25519_KEY_LEN> private_key;
  std::array<std::uint8_t, X25519_KEY_LEN> public_key{};
};

struct X25519EphemeralAgreement {
  std::array<std::uint8_t, X25519_KEY_LEN> ephemeral_public_key{};
  Secret<X25519_SHARED_SECRET_LEN> shared_secret;
};

namespace x25519 {
// A fresh key pair. Health 2: `RngHealthCheck` "OS RNG failed the SP 800-90B startup
// health-check; refusing X25519 keygen"; a generator failure is a `Fault`.
[[nodiscard]] CryptoResult<X25519KeyPair> generate_ephemeral_keypair();
}  // namespace x25519

// Draws a fresh private key, returns its public key and X25519(private, peer_public); the private
// key is discarded. Health refusal as for key generation.
[[nodiscard]] CryptoResult<X25519EphemeralAgreement> x25519_ephemeral_agree(
    FixedView<X25519_KEY_LEN> peer_public_key);

// X25519(private_key, 9).
[[nodiscard]] CryptoResult<std::array<std::uint8_t, X25519_KEY_LEN>> x25519_public_from_private(
    FixedView<X25519_KEY_LEN> private_key);

// X25519(private_key, peer_public_key): the shared secret.
[[nodiscard]] CryptoResult<Secret<X25519_SHARED_SECRET_LEN>> x25519_agree(
    FixedView<X25519_KEY_LEN> private_key, FixedView<X25519_KEY_LEN> peer_public_key);

// ---- Ed25519 (RFC 8032, pure, no pre-hash) ------------------------------------------------------

// The public key of the 32-byte private seed.
[[nodiscard]] CryptoResult<std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN>> ed25519_public_from_seed(
    FixedView<ED25519_SEED_LEN> seed);
// The deterministic signature of `message` under the seed's key. Derives the key each call: a
// holder that signs repeatedly keeps an `Ed25519SigningKey` instead.
[[nodiscard]] CryptoResult<std::array<std::uint8_t, ED25519_SIGNATURE_LEN>> ed25519_sign(
    FixedView<ED25519_SEED_LEN> seed, ByteView message);

// An Ed25519 private key expanded once from its seed and held in OpenSSL's form, so that each
// signature costs one signing and not a key derivation as well. Move-only; OpenSSL wipes the key
// when it is dropped. `sign` is const and may run on any number of threads at once.
class Ed25519SigningKey {
 public:
  // `SigningFailed` "Ed25519 seed import failed" when OpenSSL refuses the seed.
  [[nodiscard]] static CryptoResult<Ed25519SigningKey> from_seed(FixedView<ED25519_SEED_LEN> seed);

  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;
  ~Ed25519SigningKey();

  [[nodiscard]] const std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN>& public_key() const {
    return public_key_;
  }
  // The same signature as `ed25519_sign` with this key's seed.
  [[nodiscard]] CryptoResult<std::array<std::uint8_t, ED25519_SIGNATURE_LEN>> sign(ByteView message) const;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  Ed25519SigningKey(std::unique_ptr<evp_pkey_st, KeyFree> key,
                    const std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN>& public_key)
      : key_(std::move(key)), public_key_(public_key) {}

  std::unique_ptr<evp_pkey_st, KeyFree> key_;
  std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN> public_key_{};
};
// Whether the 32-byte encoding decodes to a curve point (y taken modulo p, the sign bit set aside).
// A few microseconds: cheap enough for every key a peer sends.
[[nodiscard]] bool is_ed25519_point(FixedView<ED25519_PUBLIC_KEY_LEN> encoded);

// Whether `key` may stand as someone's Ed25519 public key, as a store of keys must judge before it
// keeps one: 32 bytes (`InvalidPublicKey` "Ed25519 public key must be 32 bytes, got {}"), the
// RFC 8032 decoding (y below p, a curve point, no negative zero x; `InvalidPublicKey` "Cannot
// decompress Edwards point") and an order above 8 (`InvalidPublicKey` "Ed25519 public key has small
// order"): a small-order key lets signatures verify that no one made.
[[nodiscard]] CryptoResult<void> check_ed25519_public_key(ByteView key);

// Checks, in order: key length (`InvalidPublicKey` "Ed25519 public key must be 32 bytes, got {}"),
// key decodes to a curve point (`InvalidPublicKey`), signature length (`InvalidSignature`
// "Ed25519 signature must be 64 bytes, got {}"). Then the cofactorless RFC 8032 check with S
// required reduced; small-order keys and R are accepted. false when it does not hold.
[[nodiscard]] CryptoResult<bool> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- ML-DSA-65 (FIPS 204) -----------------------------------------------------------------------

// A key pair derived from its 32-byte seed; derive once and keep it. Move-only; the signing key
// is wiped on destruction.
class MlDsa65KeyPair {
 public:
  MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept;
  MlDsa65KeyPair& operator=(MlDsa65KeyPair&&) noexcept;
  ~MlDsa65KeyPair();

  struct Keys;  // implementation detail: the packed verifying and signing keys

 private:
  explicit MlDsa65KeyPair(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;

  friend CryptoResult<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed);
  friend Bytes mldsa65_public_key(const MlDsa65KeyPair& pair);
  friend Bytes mldsa65_sign(const MlDsa65KeyPair& pair, ByteView message);
};

// ML-DSA.KeyGen_internal(xi = seed). A seed other than 32 bytes gives `InvalidPrivateKey`
// "ML-DSA-65 seed must be 32 bytes, got {}".
[[nodiscard]] CryptoResult<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed);
// The 1952-byte encoded verifying key.
[[nodiscard]] Bytes mldsa65_public_key(const MlDsa65KeyPair& pair);
// Pure, deterministic (rnd = 32 zero bytes) signing with an empty context: 3309 bytes.
[[nodiscard]] Bytes mldsa65_sign(const MlDsa65KeyPair& pair, ByteView message);
// A key other than 1952 bytes: `InvalidPublicKey` "ML-DSA-65: could not convert slice to array".
// A signature that does not decode (length, hint encoding): `InvalidSignature`
// "ML-DSA-65: signature error". Otherwise pure verification with an empty context.
[[nodiscard]] CryptoResult<bool> mldsa65_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- ML-KEM-768 (FIPS 203) ----------------------------------------------------------------------
// The private key is the 64-byte seed d || z; the decapsulation key is expanded from it per use.

struct MlKem768KeyPair {
  Secret<MLKEM768_PRIVATE_KEY_LEN> private_key;
  Bytes public_key;  // 1184-byte encapsulation key
};

struct MlKem768Encapsulation {
  Bytes ciphertext;  // 1088 bytes
  Secret<MLKEM768_SHARED_SECRET_LEN> shared_secret;
};

namespace ml_kem {
// Fresh d and z, then ML-KEM.KeyGen_internal(d, z). Health 2: `RngHealthCheck` "OS RNG failed the
// SP 800-90B startup health-check; refusing ML-KEM keygen/encaps"; generator failure: `Fault`.
[[nodiscard]] CryptoResult<MlKem768KeyPair> generate_keypair();
}  // namespace ml_kem

// The encapsulation key of a stored 64-byte seed. Other lengths: `InvalidPrivateKey`
// "ML-KEM-768 privkey wrong length (expected 64, got {})".
[[nodiscard]] CryptoResult<Bytes> mlkem768_public_key(ByteView private_key);

// Health refusal as for key generation; then `InvalidPublicKey` "ML-KEM-768 pubkey wrong length
// (expected 1184, got {})" or "ML-KEM-768 pubkey invalid" (a coefficient not below the modulus).
[[nodiscard]] CryptoResult<MlKem768Encapsulation> mlkem768_encapsulate(ByteView public_key);

// `InvalidPrivateKey` "ML-KEM-768 privkey wrong length (expected 64, got {})", `Serialization`
// "ML-KEM-768 ciphertext wrong length (expected 1088, got {})". Never fails otherwise: a wrong
// ciphertext yields the implicit-rejection secret.
[[nodiscard]] CryptoResult<Secret<MLKEM768_SHARED_SECRET_LEN>> mlkem768_decapsulate(ByteView private_key,
                                                                                    ByteView ciphertext);

}  // namespace morva::crypto
