// ML-DSA-65 (FIPS 204) over PQClean's ml-dsa-65/clean: key pairs derived from a 32-byte seed,
// deterministic pure signing with an empty context, and verification that tells a malformed
// signature (an error) from one that does not verify (false).
//
// Invariants: PQClean's key generation draws exactly the 32-byte seed xi, and its signing draws
// exactly the 32-byte rnd; both draws are served from a thread-local override (seed, or zeros),
// so neither ever touches the operating system's generator. The packed signing key is wiped when
// its key pair is dropped.
// Not here: pre-hash (HashML-DSA) variants, non-empty contexts, the other parameter sets.
#include <fmt/format.h>
#include <openssl/crypto.h>

extern "C" {
#include "crypto_sign/ml-dsa-65/clean/api.h"
}
#include "morva-crypto/pqclean_randomness.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::crypto {

struct MlDsa65KeyPair::Keys {
  std::array<std::uint8_t, PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES> signing_key{};
  ~Keys() { OPENSSL_cleanse(signing_key.data(), signing_key.size()); }
};

static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES == MLDSA65_PUBLIC_KEY_LEN);
static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES == MLDSA65_SIGNATURE_LEN);

MlDsa65KeyPair::MlDsa65KeyPair(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
MlDsa65KeyPair::MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair& MlDsa65KeyPair::operator=(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair::~MlDsa65KeyPair() = default;

namespace {

// ML-DSA-65 signature layout: c~ (48 bytes), z (5 polynomials of 640 bytes), then the hint:
// OMEGA = 55 index bytes followed by K = 6 running end positions.
constexpr std::size_t CTILDE_LEN = 48;
constexpr std::size_t Z_LEN = 5 * 640;
constexpr std::size_t OMEGA = 55;
constexpr std::size_t K = 6;

// FIPS 204 HintBitUnpack's well-formedness: end positions non-decreasing and at most OMEGA,
// indices strictly increasing within each polynomial, unused index bytes zero.
bool hint_is_well_formed(ByteView signature) {
  const std::uint8_t* hint = signature.data() + CTILDE_LEN + Z_LEN;
  std::size_t start = 0;
  for (std::size_t i = 0; i < K; ++i) {
    std::size_t end = hint[OMEGA + i];
    if (end < start || end > OMEGA) return false;
    for (std::size_t j = start + 1; j < end; ++j) {
      if (hint[j] <= hint[j - 1]) return false;
    }
    start = end;
  }
  for (std::size_t j = start; j < OMEGA; ++j) {
    if (hint[j] != 0) return false;
  }
  return true;
}

}  // namespace

CryptoResult<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed) {
  if (seed.size() != MLDSA65_SEED_LEN) {
    return std::unexpected(CryptoError::invalid_private_key(
        fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())));
  }
  auto keys = std::make_unique<MlDsa65KeyPair::Keys>();
  detail::FixedRandomness xi(seed);
  PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(keys->public_key.data(), keys->signing_key.data());
  if (!xi.is_spent())
    return std::unexpected(CryptoError::fault("ML-DSA-65 key generation did not draw its seed"));
  return MlDsa65KeyPair(std::move(keys));
}

Bytes mldsa65_public_key(const MlDsa65KeyPair& pair) {
  return Bytes(pair.keys_->public_key.begin(), pair.keys_->public_key.end());
}

Bytes mldsa65_sign(const MlDsa65KeyPair& pair, ByteView message) {
  static constexpr std::array<std::uint8_t, 32> ZERO_RND{};
  static constexpr std::uint8_t EMPTY = 0;
  Bytes signature(MLDSA65_SIGNATURE_LEN);
  std::size_t len = 0;
  detail::FixedRandomness rnd(ZERO_RND);
  // Cannot fail: the context is empty (the only refusal is a context above 255 bytes).
  PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature.data(), &len,
                                                  message.empty() ? &EMPTY : message.data(), message.size(),
                                                  nullptr, 0, pair.keys_->signing_key.data());
  return signature;
}

CryptoResult<bool> mldsa65_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != MLDSA65_PUBLIC_KEY_LEN) {
    return std::unexpected(CryptoError::invalid_public_key("ML-DSA-65: could not convert slice to array"));
  }
  if (signature.size() != MLDSA65_SIGNATURE_LEN || !hint_is_well_formed(signature)) {
    return std::unexpected(CryptoError::invalid_signature("ML-DSA-65: signature error"));
  }
  static constexpr std::uint8_t EMPTY = 0;
  int verdict = PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(),
                                                             message.empty() ? &EMPTY : message.data(),
                                                             message.size(), nullptr, 0, public_key.data());
  return verdict == 0;
}

}  // namespace morva::crypto
