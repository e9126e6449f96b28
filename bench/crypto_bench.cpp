// ML-DSA-65 signing and verification through morva-crypto, beside the raw PQClean calls in the
// same run, so the wrapper's cost (length checks, hint pre-check, randomness override) shows as a
// ratio. Key derivation, ML-KEM decapsulation (which re-expands the key every call) and the
// hybrid exchange are measured the same way, and Ed25519 verification beside OpenSSL's own calls.
#include <benchmark/benchmark.h>

extern "C" {
#include "crypto_kem/ml-kem-768/clean/api.h"
#include "crypto_sign/ml-dsa-65/clean/api.h"
}

#include "morva-crypto/pqclean_randomness.hpp"
#include "morva-crypto/primitives.hpp"

#include <openssl/evp.h>

namespace {

using namespace morva;
using namespace morva::crypto;

const Bytes MESSAGE(256, 0x5a);

// Signing time depends on the message through rejection sampling, so both signing benchmarks
// walk the same sequence of messages (a counter in the first bytes).
void next_message(Bytes& message, std::uint64_t& counter) {
  ++counter;
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

void BM_MlDsa65Sign(benchmark::State& state) {
  auto pair = mldsa65_keypair_from_seed(Bytes(32, 1)).value();
  Bytes message = MESSAGE;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    next_message(message, counter);
    benchmark::DoNotOptimize(mldsa65_sign(pair, message));
  }
}
BENCHMARK(BM_MlDsa65Sign);

void BM_RawPqcleanMlDsa65Sign(benchmark::State& state) {
  std::vector<std::uint8_t> pk(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  std::vector<std::uint8_t> sk(PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES);
  std::vector<std::uint8_t> sig(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES);
  {
    const Bytes seed(32, 1);  // the same key as BM_MlDsa65Sign
    detail::FixedRandomness xi(seed);
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk.data(), sk.data());
  }
  Bytes message = MESSAGE;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    next_message(message, counter);
    std::size_t len = 0;
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(sig.data(), &len, message.data(), message.size(), nullptr,
                                                    0, sk.data());
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_RawPqcleanMlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
  auto pair = mldsa65_keypair_from_seed(Bytes(32, 1)).value();
  Bytes public_key = mldsa65_public_key(pair);
  Bytes signature = mldsa65_sign(pair, MESSAGE);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa65_verify(public_key, MESSAGE, signature));
}
BENCHMARK(BM_MlDsa65Verify);

void BM_RawPqcleanMlDsa65Verify(benchmark::State& state) {
  auto pair = mldsa65_keypair_from_seed(Bytes(32, 1)).value();
  Bytes public_key = mldsa65_public_key(pair);
  Bytes signature = mldsa65_sign(pair, MESSAGE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(
        signature.data(), signature.size(), MESSAGE.data(), MESSAGE.size(), nullptr, 0, public_key.data()));
  }
}
BENCHMARK(BM_RawPqcleanMlDsa65Verify);

void BM_MlDsa65KeypairFromSeed(benchmark::State& state) {
  Bytes seed(32, 1);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa65_keypair_from_seed(seed));
}
BENCHMARK(BM_MlDsa65KeypairFromSeed);

void BM_MlKem768Decapsulate(benchmark::State& state) {
  auto pair = ml_kem::generate_keypair().value();
  auto sent = mlkem768_encapsulate(pair.public_key).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_decapsulate(pair.private_key, sent.ciphertext));
}
BENCHMARK(BM_MlKem768Decapsulate);

void BM_RawPqcleanMlKem768Decapsulate(benchmark::State& state) {
  std::vector<std::uint8_t> pk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES);
  std::vector<std::uint8_t> sk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES);
  std::vector<std::uint8_t> ct(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES);
  std::array<std::uint8_t, 32> ss{};
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk.data(), sk.data());
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), ss.data(), pk.data());
  for (auto _ : state) {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss.data(), ct.data(), sk.data());
    benchmark::DoNotOptimize(ss.data());
  }
}
BENCHMARK(BM_RawPqcleanMlKem768Decapsulate);

void BM_Ed25519Verify(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed{};
  auto public_key = ed25519_public_from_seed(seed).value();
  auto signature = ed25519_sign(seed, MESSAGE).value();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(public_key, MESSAGE, signature));
}
BENCHMARK(BM_Ed25519Verify);

// The same check straight through OpenSSL: the key imported once (what a held key costs), and
// imported for every check.
void raw_openssl_ed25519_verify(benchmark::State& state, bool import_each) {
  std::array<std::uint8_t, 32> seed{};
  auto public_key = ed25519_public_from_seed(seed).value();
  auto signature = ed25519_sign(seed, MESSAGE).value();
  EVP_PKEY* held =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  for (auto _ : state) {
    EVP_PKEY* key = import_each ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                                              public_key.size())
                                : held;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    benchmark::DoNotOptimize(
        EVP_DigestVerify(ctx, signature.data(), signature.size(), MESSAGE.data(), MESSAGE.size()));
    EVP_MD_CTX_free(ctx);
    if (import_each) EVP_PKEY_free(key);
  }
  EVP_PKEY_free(held);
}

void BM_RawOpensslEd25519VerifyHeldKey(benchmark::State& state) { raw_openssl_ed25519_verify(state, false); }
BENCHMARK(BM_RawOpensslEd25519VerifyHeldKey);

void BM_RawOpensslEd25519VerifyImportEach(benchmark::State& state) {
  raw_openssl_ed25519_verify(state, true);
}
BENCHMARK(BM_RawOpensslEd25519VerifyImportEach);

}  // namespace
