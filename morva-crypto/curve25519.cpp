// X25519 agreement and Ed25519 signing and verification over OpenSSL's raw-key EVP interface.
//
// Invariants: X25519 private keys are kept as drawn (OpenSSL clamps at each use); every
// agreement refuses an all-zero shared secret, which only a low-order peer key produces. Ed25519
// verification is RFC 8032's cofactorless check with S below the group order; small-order keys
// and R values are accepted, and a key that is not a curve point is told apart from a signature
// that does not verify (OpenSSL itself answers both with "no").
// Not here: clamping of stored values, key storage.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "morva-crypto/openssl_free.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/random_internal.hpp"

namespace morva::crypto {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr const char* X25519_KEYGEN_REFUSAL =
    "OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";
constexpr const char* X25519_LOW_ORDER = "X25519 peer public key has low order (all-zero shared secret)";

CryptoResult<std::array<std::uint8_t, 32>> raw_public_key(const EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(CryptoError::fault("raw public key export failed"));
  }
  return out;
}

// Checks that a 32-byte Ed25519 encoding decodes to a curve point: with y taken modulo p and the
// sign bit set aside, (y^2 - 1) / (d y^2 + 1) must be a square modulo p = 2^255 - 19. Public data,
// so variable time is fine.
CryptoResult<void> check_ed25519_point(ByteView encoded) {
  static constexpr const char* P_HEX = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
  // d = -121665 / 121666 mod p
  static constexpr const char* D_HEX = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
  std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_new());
  if (!bn_ctx) return std::unexpected(CryptoError::fault("BN_CTX_new failed"));
  BN_CTX* ctx = bn_ctx.get();
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* yy = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* w = BN_CTX_get(ctx);
  BIGNUM* exponent = BN_CTX_get(ctx);
  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  y_bytes[31] &= 0x7f;
  bool computed = exponent != nullptr && BN_hex2bn(&p, P_HEX) != 0 && BN_hex2bn(&d, D_HEX) != 0 &&
                  BN_lebin2bn(y_bytes.data(), 32, y) != nullptr && BN_mod_sqr(yy, y, p, ctx) == 1 &&
                  BN_sub(u, yy, BN_value_one()) == 1 && BN_nnmod(u, u, p, ctx) == 1 &&
                  BN_mod_mul(v, d, yy, p, ctx) == 1 && BN_add(v, v, BN_value_one()) == 1 &&
                  BN_nnmod(v, v, p, ctx) == 1 && BN_mod_inverse(v, v, p, ctx) != nullptr &&
                  BN_mod_mul(w, u, v, p, ctx) == 1 && BN_rshift1(exponent, p) == 1 &&  // (p - 1) / 2
                  BN_mod_exp(exponent, w, exponent, p, ctx) == 1;
  bool is_point = computed && (BN_is_zero(w) || BN_is_one(exponent));
  BN_CTX_end(ctx);
  ERR_clear_error();
  if (!computed) return std::unexpected(CryptoError::fault("Ed25519 point check failed"));
  if (!is_point) return std::unexpected(CryptoError::invalid_public_key("Cannot decompress Edwards point"));
  return {};
}

}  // namespace

CryptoResult<std::array<std::uint8_t, X25519_KEY_LEN>> x25519_public_from_private(
    FixedView<X25519_KEY_LEN> private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return std::unexpected(CryptoError::fault("X25519 private key import failed"));
  return raw_public_key(key.get());
}

CryptoResult<Secret<X25519_SHARED_SECRET_LEN>> x25519_agree(FixedView<X25519_KEY_LEN> private_key,
                                                            FixedView<X25519_KEY_LEN> peer_public_key) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return std::unexpected(CryptoError::fault("X25519 key import failed"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::unexpected(CryptoError::fault("X25519 context setup failed"));
  }
  Secret<X25519_SHARED_SECRET_LEN> shared;
  std::size_t len = shared.size();
  // OpenSSL's X25519 derive fails exactly when the result is all zeros (RFC 7748 section 6.1).
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    ERR_clear_error();
    return std::unexpected(CryptoError::invalid_public_key(X25519_LOW_ORDER));
  }
  return shared;
}

namespace x25519 {

CryptoResult<X25519KeyPair> generate_ephemeral_keypair() {
  if (detail::rng_is_blocked()) return std::unexpected(CryptoError::rng_health_check(X25519_KEYGEN_REFUSAL));
  X25519KeyPair pair;
  if (auto drawn = detail::draw_for_key(pair.private_key.span()); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  auto public_key = x25519_public_from_private(pair.private_key);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  pair.public_key = *public_key;
  return pair;
}

}  // namespace x25519

CryptoResult<X25519EphemeralAgreement> x25519_ephemeral_agree(FixedView<X25519_KEY_LEN> peer_public_key) {
  auto ephemeral = x25519::generate_ephemeral_keypair();
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  auto shared = x25519_agree(ephemeral->private_key, peer_public_key);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return X25519EphemeralAgreement{ephemeral->public_key, *shared};
}

CryptoResult<std::array<std::uint8_t, ED25519_PUBLIC_KEY_LEN>> ed25519_public_from_seed(
    FixedView<ED25519_SEED_LEN> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(CryptoError::fault("Ed25519 seed import failed"));
  return raw_public_key(key.get());
}

CryptoResult<std::array<std::uint8_t, ED25519_SIGNATURE_LEN>> ed25519_sign(FixedView<ED25519_SEED_LEN> seed,
                                                                           ByteView message) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->sign(message);
}

void Ed25519SigningKey::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Ed25519SigningKey::~Ed25519SigningKey() = default;

CryptoResult<Ed25519SigningKey> Ed25519SigningKey::from_seed(FixedView<ED25519_SEED_LEN> seed) {
  std::unique_ptr<evp_pkey_st, KeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(CryptoError::signing_failed("Ed25519 seed import failed"));
  auto public_key = raw_public_key(key.get());
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  return Ed25519SigningKey(std::move(key), *public_key);
}

CryptoResult<std::array<std::uint8_t, ED25519_SIGNATURE_LEN>> Ed25519SigningKey::sign(ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, ED25519_SIGNATURE_LEN> signature{};
  std::size_t len = signature.size();
  static constexpr std::uint8_t EMPTY = 0;
  if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.empty() ? &EMPTY : message.data(),
                     message.size()) != 1 ||
      len != signature.size()) {
    return std::unexpected(CryptoError::signing_failed("Ed25519 signing failed"));
  }
  return signature;
}

CryptoResult<bool> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_LEN) {
    return std::unexpected(CryptoError::invalid_public_key(
        fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size())));
  }
  if (signature.size() != ED25519_SIGNATURE_LEN) {
    if (auto point = check_ed25519_point(public_key); !point)
      return std::unexpected(std::move(point.error()));
    return std::unexpected(CryptoError::invalid_signature(
        fmt::format("Ed25519 signature must be 64 bytes, got {}", signature.size())));
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(CryptoError::fault("Ed25519 verifier setup failed"));
  }
  static constexpr std::uint8_t EMPTY = 0;
  int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                 message.empty() ? &EMPTY : message.data(), message.size());
  ERR_clear_error();
  if (verdict == 1) return true;  // a verifying key always decodes, so the point check can wait
  if (auto point = check_ed25519_point(public_key); !point) return std::unexpected(std::move(point.error()));
  return false;
}

}  // namespace morva::crypto
