// X25519 agreement and Ed25519 signing and verification over OpenSSL's raw-key EVP interface.
//
// Invariants: X25519 private keys are kept as drawn (OpenSSL clamps at each use); every
// agreement refuses an all-zero shared secret, which only a low-order peer key produces. Ed25519
// verification is RFC 8032's cofactorless check with S below the group order; small-order keys
// and R values are accepted, and a key that is not a curve point is told apart from a signature
// that does not verify (OpenSSL itself answers both with "no").
// Not here: clamping of stored values, key storage.
#include "base/try.hpp"
#include "morva-crypto/openssl_free.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/random_internal.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>

namespace morva::crypto {
namespace {

// The library's threads (a runtime's workers, an edge's listeners) may still sign or verify while
// the process runs its exit handlers: OpenSSL's own would free its locks and tables under them.
// Asked before any other use of OpenSSL by us; a host that used OpenSSL first keeps its choice.
// It lives in this unit because every program links it: the tests and benchmarks link the
// archives, which would leave out a unit of its own that nothing references.
[[maybe_unused]] const bool openssl_kept_to_the_end = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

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

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, only as much as the point check needs.
// Public data, so variable time is fine.
struct FieldElement {
  std::uint64_t limb[5];
};

constexpr std::uint64_t LIMB_MASK = (std::uint64_t{1} << 51) - 1;
__extension__ using Wide = unsigned __int128;

// The integer the 255 low bits of `bytes` (little-endian) encode, not reduced.
FieldElement field_from_bytes(const std::uint8_t* bytes) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int b = 7; b >= 0; --b) w[i] = (w[i] << 8) | bytes[8 * i + b];
  }
  return {{w[0] & LIMB_MASK, ((w[0] >> 51) | (w[1] << 13)) & LIMB_MASK,
           ((w[1] >> 38) | (w[2] << 26)) & LIMB_MASK, ((w[2] >> 25) | (w[3] << 39)) & LIMB_MASK,
           (w[3] >> 12) & LIMB_MASK}};
}

// Limbs back under 2^51 (plus a small carry into the lowest), the value unchanged modulo p.
FieldElement field_carry(const Wide (&r)[5]) {
  FieldElement out{};
  Wide carry = 0;
  for (int i = 0; i < 5; ++i) {
    const Wide sum = r[i] + carry;
    out.limb[i] = static_cast<std::uint64_t>(sum) & LIMB_MASK;
    carry = sum >> 51;
  }
  const Wide low = out.limb[0] + carry * 19;
  out.limb[0] = static_cast<std::uint64_t>(low) & LIMB_MASK;
  out.limb[1] += static_cast<std::uint64_t>(low >> 51);
  return out;
}

FieldElement field_mul(const FieldElement& a, const FieldElement& b) {
  const std::uint64_t* x = a.limb;
  const std::uint64_t* y = b.limb;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  const Wide r[5] = {
      Wide{x[0]} * y[0] + Wide{x[1]} * y4 + Wide{x[2]} * y3 + Wide{x[3]} * y2 + Wide{x[4]} * y1,
      Wide{x[0]} * y[1] + Wide{x[1]} * y[0] + Wide{x[2]} * y4 + Wide{x[3]} * y3 + Wide{x[4]} * y2,
      Wide{x[0]} * y[2] + Wide{x[1]} * y[1] + Wide{x[2]} * y[0] + Wide{x[3]} * y4 + Wide{x[4]} * y3,
      Wide{x[0]} * y[3] + Wide{x[1]} * y[2] + Wide{x[2]} * y[1] + Wide{x[3]} * y[0] + Wide{x[4]} * y4,
      Wide{x[0]} * y[4] + Wide{x[1]} * y[3] + Wide{x[2]} * y[2] + Wide{x[3]} * y[1] + Wide{x[4]} * y[0]};
  return field_carry(r);
}

FieldElement field_square_times(FieldElement a, int times) {
  for (int i = 0; i < times; ++i) a = field_mul(a, a);
  return a;
}

// a + c for a small constant c, and a + 2p - c (a - c), limb-wise; inputs come from field_mul.
FieldElement field_plus(FieldElement a, std::uint64_t c) {
  a.limb[0] += c;
  return a;
}
FieldElement field_minus(FieldElement a, std::uint64_t c) {
  const std::uint64_t two_p[5] = {2 * (LIMB_MASK - 18), 2 * LIMB_MASK, 2 * LIMB_MASK, 2 * LIMB_MASK,
                                  2 * LIMB_MASK};
  for (int i = 0; i < 5; ++i) a.limb[i] += two_p[i];
  a.limb[0] -= c;
  return a;
}

// a^((p - 1) / 2) = a^(2^254 - 10): 1 for a non-zero square, 0 for zero, p - 1 otherwise. The
// chain reaches a^(2^250 - 1), then a^(2^252 - 3), then (a^(2^252 - 3))^4 * a^2.
FieldElement field_legendre(const FieldElement& a) {
  const FieldElement a2 = field_mul(a, a);
  const FieldElement a9 = field_mul(field_square_times(a2, 2), a);
  const FieldElement a11 = field_mul(a9, a2);
  const FieldElement e5 = field_mul(field_mul(a11, a11), a9);  // 2^5 - 1
  const FieldElement e10 = field_mul(field_square_times(e5, 5), e5);
  const FieldElement e20 = field_mul(field_square_times(e10, 10), e10);
  const FieldElement e40 = field_mul(field_square_times(e20, 20), e20);
  const FieldElement e50 = field_mul(field_square_times(e40, 10), e10);
  const FieldElement e100 = field_mul(field_square_times(e50, 50), e50);
  const FieldElement e200 = field_mul(field_square_times(e100, 100), e100);
  const FieldElement e250 = field_mul(field_square_times(e200, 50), e50);
  const FieldElement e252_3 = field_mul(field_square_times(e250, 2), a);
  return field_mul(field_square_times(e252_3, 2), a2);
}

// The canonical value (below p) of an element from field_mul.
FieldElement field_reduce(FieldElement a) {
  const Wide r[5] = {a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]};
  a = field_carry(r);
  // q = 1 when a >= p, i.e. when a + 19 reaches 2^255.
  std::uint64_t q = (a.limb[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.limb[i] + q) >> 51;
  a.limb[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 51;
    a.limb[i] &= LIMB_MASK;
  }
  a.limb[4] &= LIMB_MASK;
  return a;
}

}  // namespace

// With y taken modulo p and the sign bit set aside, (y^2 - 1) / (d y^2 + 1) must be a square
// modulo p; as d y^2 + 1 is never 0 (-1/d is not a square), that is so exactly when the product
// (y^2 - 1)(d y^2 + 1) is zero or a square.
bool is_ed25519_point(FixedView<ED25519_PUBLIC_KEY_LEN> encoded) {
  // d = -121665 / 121666 mod p, little-endian
  static constexpr std::uint8_t D_BYTES[32] = {
      0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
      0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
  static const FieldElement d = field_from_bytes(D_BYTES);
  const FieldElement y = field_from_bytes(encoded.data());
  const FieldElement yy = field_mul(y, y);
  const FieldElement u = field_minus(yy, 1);
  const FieldElement v = field_plus(field_mul(d, yy), 1);
  const FieldElement chi = field_reduce(field_legendre(field_mul(u, v)));
  const bool high_zero = (chi.limb[1] | chi.limb[2] | chi.limb[3] | chi.limb[4]) == 0;
  return high_zero && chi.limb[0] <= 1;
}

namespace {

CryptoResult<void> check_ed25519_point(ByteView encoded) {
  if (!is_ed25519_point(FixedView<ED25519_PUBLIC_KEY_LEN>(encoded.data(), ED25519_PUBLIC_KEY_LEN)))
    return std::unexpected(CryptoError::invalid_public_key("Cannot decompress Edwards point"));
  return {};
}

// Little-endian y (sign bit clear) of the points of order 1, 2, 4 and 8: 1, p - 1, 0 and the two
// y values of the order-8 points. Only canonical encodings, as the caller has refused y >= p.
constexpr std::uint8_t SMALL_ORDER_Y[5][32] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// y (the sign bit cleared) below p = 2^255 - 19, compared from the top byte down.
bool is_canonical_y(const std::array<std::uint8_t, 32>& y) {
  if (y[31] != 0x7f) return true;
  for (int i = 30; i > 0; --i)
    if (y[static_cast<std::size_t>(i)] != 0xff) return true;
  return y[0] < 0xed;
}

}  // namespace

CryptoResult<void> check_ed25519_public_key(ByteView key) {
  if (key.size() != ED25519_PUBLIC_KEY_LEN) {
    return std::unexpected(CryptoError::invalid_public_key(
        fmt::format("Ed25519 public key must be 32 bytes, got {}", key.size())));
  }
  std::array<std::uint8_t, 32> y{};
  std::copy(key.begin(), key.end(), y.begin());
  const bool negative_x = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  if (!is_canonical_y(y))
    return std::unexpected(CryptoError::invalid_public_key("Cannot decompress Edwards point"));
  if (auto point = check_ed25519_point(key); !point) return point;
  // x is zero exactly for y = 1 and y = p - 1; its negative is no encoding of a point.
  const bool zero_x =
      std::equal(y.begin(), y.end(), SMALL_ORDER_Y[0]) || std::equal(y.begin(), y.end(), SMALL_ORDER_Y[1]);
  if (zero_x && negative_x)
    return std::unexpected(CryptoError::invalid_public_key("Cannot decompress Edwards point"));
  for (const auto& small : SMALL_ORDER_Y) {
    if (std::equal(y.begin(), y.end(), small))
      return std::unexpected(CryptoError::invalid_public_key("Ed25519 public key has small order"));
  }
  return {};
}

CryptoResult<std::array<std::uint8_t, X25519_KEY_LEN>> x25519_public_from_private(
    FixedView<X25519_KEY_LEN> private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return std::unexpected(CryptoError::fault("X25519 private key import failed"));
  return raw_public_key(key.get());
}

CryptoResult<Secret<X25519_SHARED_SECRET_LEN>> x25519_agree(FixedView<X25519_KEY_LEN> private_key,
                                                            FixedView<X25519_KEY_LEN> peer_public_key) {
  // A raw private key's import computes its public key, a base-point multiplication as costly as
  // the agreement's own ladder. The derive reads only the private scalar, so the own key is given
  // as a pair whose public half is the peer's bytes: nothing is computed for it, and the object
  // never leaves this function.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1)
    return std::unexpected(CryptoError::fault("X25519 key import failed"));
  auto* scalar = const_cast<std::uint8_t*>(private_key.data());
  auto* peer_u = const_cast<std::uint8_t*>(peer_public_key.data());
  OSSL_PARAM own_params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, scalar, private_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, peer_u, peer_public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  OSSL_PARAM peer_params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, peer_u, peer_public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* own_raw = nullptr;
  EVP_PKEY* peer_raw = nullptr;
  const bool imported = EVP_PKEY_fromdata(from.get(), &own_raw, EVP_PKEY_KEYPAIR, own_params) == 1 &&
                        EVP_PKEY_fromdata(from.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, peer_params) == 1;
  const Pkey own(own_raw);
  const Pkey peer(peer_raw);
  if (!imported) {
    ERR_clear_error();
    return std::unexpected(CryptoError::fault("X25519 key import failed"));
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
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
  MORVA_TRY(detail::draw_for_key(pair.private_key.span()));
  auto public_key = x25519_public_from_private(pair.private_key);
  MORVA_TRY(public_key);
  pair.public_key = *public_key;
  return pair;
}

}  // namespace x25519

CryptoResult<X25519EphemeralAgreement> x25519_ephemeral_agree(FixedView<X25519_KEY_LEN> peer_public_key) {
  auto ephemeral = x25519::generate_ephemeral_keypair();
  MORVA_TRY(ephemeral);
  auto shared = x25519_agree(ephemeral->private_key, peer_public_key);
  MORVA_TRY(shared);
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
  MORVA_TRY(key);
  return key->sign(message);
}

void Ed25519SigningKey::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Ed25519SigningKey::~Ed25519SigningKey() = default;

CryptoResult<Ed25519SigningKey> Ed25519SigningKey::from_seed(FixedView<ED25519_SEED_LEN> seed) {
  std::unique_ptr<evp_pkey_st, KeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(CryptoError::signing_failed("Ed25519 seed import failed"));
  auto public_key = raw_public_key(key.get());
  MORVA_TRY(public_key);
  return Ed25519SigningKey(std::move(key), *public_key);
}

CryptoResult<std::array<std::uint8_t, ED25519_SIGNATURE_LEN>> Ed25519SigningKey::sign(
    ByteView message) const {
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
    MORVA_TRY(check_ed25519_point(public_key));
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
  MORVA_TRY(check_ed25519_point(public_key));
  return false;
}

}  // namespace morva::crypto
