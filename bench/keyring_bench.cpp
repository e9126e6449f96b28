// The software signers' sign rates beside the primitive each one wraps, in the same run, so the
// signer's own cost (result wrapping, copies) shows as a ratio: SoftwareSigner against
// p256_sign and against OpenSSL's own (randomised) ECDSA, Ed25519SoftwareSigner against OpenSSL
// signing with a held EVP_PKEY (and against ed25519_sign, which derives the key from the seed
// each call), MlDsa65SoftwareSigner against mldsa65_sign.
#include "morva-crypto/ecdsa_p256.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/software_signers.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace morva;

const Bytes MESSAGE(256, 0x5a);

// The signers log their construction; the figures are what this program prints.
const bool QUIET = (spdlog::set_level(spdlog::level::off), true);

// A key directory for the run, removed at the end.
class KeyDir {
 public:
  KeyDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morva-keyring-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp/morva-keyring-bench");
  }
  ~KeyDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_SoftwareSignerSign(benchmark::State& state) {
  KeyDir dir;
  auto signer = keyring::SoftwareSigner::create("bench", dir.path()).value();
  for (auto _ : state) benchmark::DoNotOptimize(signer->sign(MESSAGE));
}
BENCHMARK(BM_SoftwareSignerSign);

void BM_P256Sign(benchmark::State& state) {
  auto key = crypto::p256_generate_private_key().value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::p256_sign(key, MESSAGE));
}
BENCHMARK(BM_P256Sign);

void BM_RawOpenSslEcdsaP256Sign(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::uint8_t der[80];
  for (auto _ : state) {
    std::size_t len = sizeof der;
    EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
    EVP_DigestSign(md, der, &len, MESSAGE.data(), MESSAGE.size());
    benchmark::DoNotOptimize(der);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_RawOpenSslEcdsaP256Sign);

void BM_Ed25519SoftwareSignerSign(benchmark::State& state) {
  keyring::Ed25519SoftwareSigner signer("bench");
  if (!signer.import_key(Bytes(32, 7))) state.SkipWithError("import_key failed");
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(MESSAGE));
}
BENCHMARK(BM_Ed25519SoftwareSignerSign);

void BM_Ed25519Sign(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed_bytes{};
  seed_bytes.fill(7);  // the key of BM_Ed25519SoftwareSignerSign
  crypto::Secret<32> seed(seed_bytes);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_sign(seed, MESSAGE));
}
BENCHMARK(BM_Ed25519Sign);

void BM_RawOpenSslEd25519SignHeldKey(benchmark::State& state) {
  const Bytes seed(32, 7);  // the key of BM_Ed25519SoftwareSignerSign
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::uint8_t signature[64];
  for (auto _ : state) {
    std::size_t len = sizeof signature;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, signature, &len, MESSAGE.data(), MESSAGE.size());
    benchmark::DoNotOptimize(signature);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_RawOpenSslEd25519SignHeldKey);

void BM_MlDsa65SoftwareSignerSign(benchmark::State& state) {
  auto signer = keyring::MlDsa65SoftwareSigner::from_seed("bench", Bytes(32, 1)).value();
  for (auto _ : state) benchmark::DoNotOptimize(signer->sign(MESSAGE));
}
BENCHMARK(BM_MlDsa65SoftwareSignerSign);

void BM_MlDsa65Sign(benchmark::State& state) {
  auto pair = crypto::mldsa65_keypair_from_seed(Bytes(32, 1)).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::mldsa65_sign(pair, MESSAGE));
}
BENCHMARK(BM_MlDsa65Sign);

}  // namespace
