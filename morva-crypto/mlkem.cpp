// ML-KEM-768 (FIPS 203) over PQClean's ml-kem-768/clean, with the 64-byte seed d || z as the
// stored private key.
//
// Invariants: key generation runs PQClean's KeyGen_internal(d, z) on our own draw (coins = d || z,
// the layout PQClean's keypair_derand takes); encapsulation runs on our own 32-byte draw, so a
// generator failure is reported instead of reaching PQClean. The expanded decapsulation key and
// every seed and secret are wiped before return. Encapsulation keys pass the FIPS 203 modulus
// check first, which PQClean does not do.
// Not here: the expanded 2400-byte key form (never stored or returned).
#include "base/try.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

extern "C" {
#include "crypto_kem/ml-kem-768/clean/kem.h"
}
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/random_internal.hpp"

namespace morva::crypto {
namespace {

static_assert(KYBER_PUBLICKEYBYTES == MLKEM768_PUBLIC_KEY_LEN);
static_assert(KYBER_CIPHERTEXTBYTES == MLKEM768_CIPHERTEXT_LEN);
static_assert(2 * KYBER_SYMBYTES == MLKEM768_PRIVATE_KEY_LEN);

constexpr const char* MLKEM_REFUSAL =
    "OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";

// The expanded decapsulation key, wiped on drop.
struct ExpandedKey {
  std::array<std::uint8_t, KYBER_SECRETKEYBYTES> bytes{};
  ~ExpandedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

CryptoResult<void> check_private_key_length(ByteView private_key) {
  if (private_key.size() == MLKEM768_PRIVATE_KEY_LEN) return {};
  return std::unexpected(
      CryptoError::invalid_private_key(fmt::format("ML-KEM-768 privkey wrong length (expected {}, got {})",
                                                   MLKEM768_PRIVATE_KEY_LEN, private_key.size())));
}

// FIPS 203 encapsulation-key check: ByteEncode12(ByteDecode12(t)) == t, i.e. every 12-bit
// coefficient of the packed vector (the key minus its 32-byte seed rho) is below q = 3329.
bool coefficients_are_reduced(ByteView public_key) {
  for (std::size_t i = 0; i + 3 <= KYBER_POLYVECBYTES; i += 3) {
    unsigned a = public_key[i] | ((public_key[i + 1] & 0x0fu) << 8);
    unsigned b = (public_key[i + 1] >> 4) | (static_cast<unsigned>(public_key[i + 2]) << 4);
    if (a >= KYBER_Q || b >= KYBER_Q) return false;
  }
  return true;
}

}  // namespace

namespace ml_kem {

CryptoResult<MlKem768KeyPair> generate_keypair() {
  if (detail::rng_is_blocked()) return std::unexpected(CryptoError::rng_health_check(MLKEM_REFUSAL));
  MlKem768KeyPair pair;
  MORVA_TRY(detail::draw_for_key(pair.private_key.span()));
  auto public_key = mlkem768_public_key(pair.private_key);
  MORVA_TRY(public_key);
  pair.public_key = std::move(*public_key);
  return pair;
}

}  // namespace ml_kem

CryptoResult<Bytes> mlkem768_public_key(ByteView private_key) {
  MORVA_TRY(check_private_key_length(private_key));
  Bytes public_key(MLKEM768_PUBLIC_KEY_LEN);
  ExpandedKey expanded;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(public_key.data(), expanded.bytes.data(),
                                                   private_key.data());
  return public_key;
}

CryptoResult<MlKem768Encapsulation> mlkem768_encapsulate(ByteView public_key) {
  if (detail::rng_is_blocked()) return std::unexpected(CryptoError::rng_health_check(MLKEM_REFUSAL));
  if (public_key.size() != MLKEM768_PUBLIC_KEY_LEN) {
    return std::unexpected(CryptoError::invalid_public_key(fmt::format(
        "ML-KEM-768 pubkey wrong length (expected {}, got {})", MLKEM768_PUBLIC_KEY_LEN, public_key.size())));
  }
  if (!coefficients_are_reduced(public_key)) {
    return std::unexpected(CryptoError::invalid_public_key("ML-KEM-768 pubkey invalid"));
  }
  Secret<KYBER_SYMBYTES> coins;
  MORVA_TRY(detail::draw_for_key(coins.span()));
  MlKem768Encapsulation result;
  result.ciphertext.resize(MLKEM768_CIPHERTEXT_LEN);
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(result.ciphertext.data(), result.shared_secret.data(),
                                               public_key.data(), coins.data());
  return result;
}

CryptoResult<Secret<MLKEM768_SHARED_SECRET_LEN>> mlkem768_decapsulate(ByteView private_key,
                                                                      ByteView ciphertext) {
  MORVA_TRY(check_private_key_length(private_key));
  if (ciphertext.size() != MLKEM768_CIPHERTEXT_LEN) {
    return std::unexpected(
        CryptoError::serialization(fmt::format("ML-KEM-768 ciphertext wrong length (expected {}, got {})",
                                               MLKEM768_CIPHERTEXT_LEN, ciphertext.size())));
  }
  std::array<std::uint8_t, MLKEM768_PUBLIC_KEY_LEN> public_key{};
  ExpandedKey expanded;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(public_key.data(), expanded.bytes.data(),
                                                   private_key.data());
  Secret<MLKEM768_SHARED_SECRET_LEN> shared;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared.data(), ciphertext.data(), expanded.bytes.data());
  return shared;
}

}  // namespace morva::crypto
