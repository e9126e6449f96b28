// The local signing identity: loading from seed files (every refusal text), the hybrid and single
// signatures with real keys, hardware-held keys through counting fakes (wrong lengths, failing
// halves, what is never called), the keyring-signer adapter and the local key-id test.
#include "persist/store/directory/local_signer.hpp"

#include "base/encoding.hpp"
#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

namespace morva::persist::store {
namespace {

using testing::TempDir;

// The fakes ignore the message they are given, so these five bytes matter only where real keys
// sign and verify. There the ML-DSA-65 half covers 5 + 64 = 69 bytes: this text, then the Ed25519
// signature.
const Bytes kMessage = {'h', 'e', 'l', 'l', 'o'};

// Repeats one byte n times, so a test that knows n and fill can rebuild the same seed in memory
// without reading the file back. The write's own result is dropped; a file that did not get
// written shows up in the load that follows.
void write_bytes(const std::string& path, std::size_t n, std::uint8_t fill = 7) {
  (void)morva::test::write_file(path, std::string(n, static_cast<char>(fill)));
}

// Gives one canned answer to every sign request and counts the requests, so a test can steer the
// length and failure checks and also prove that the device was not asked. Its public_key() is 32
// bytes of 1, but the identity uses the key handed to with_hardware, which the adapter test tells
// apart by passing a different one.
class FakeHardware final : public keyring::HardwareSigner {
 public:
  explicit FakeHardware(keyring::KeyringResult<Bytes> result) : result_(std::move(result)) {}
  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::TpmDiscrete; }
  keyring::KeyringResult<Bytes> public_key() const override { return Bytes(32, 1); }
  keyring::KeyringResult<Bytes> sign(ByteView) const override {
    ++calls;
    // Returned by copy, so each further call yields the same answer.
    return result_;
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("x"));
  }
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig&) override { return {}; }
  keyring::KeyringResult<bool> key_exists(std::string_view) const override { return true; }
  keyring::KeyringResult<void> delete_key(std::string_view) override { return {}; }
  std::string alias() const override { return "hw"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }

  // Mutable because sign() is const in the interface. A plain int is enough, as the tests sign
  // from one thread.
  mutable int calls = 0;

 private:
  keyring::KeyringResult<Bytes> result_;
};

// Signature and public key are separate canned results, so signing can succeed while the key read
// fails. Only sign() is counted; reading the key leaves calls unchanged.
class FakePqc final : public keyring::PqcSigner {
 public:
  FakePqc(keyring::KeyringResult<Bytes> signature, keyring::KeyringResult<Bytes> key)
      : signature_(std::move(signature)), key_(std::move(key)) {}
  crypto::PqcAlgorithm algorithm() const override { return crypto::PqcAlgorithm::MlDsa65; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override { return key_; }
  keyring::KeyringResult<Bytes> sign(ByteView) const override {
    ++calls;
    return signature_;
  }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("x"));
  }
  std::string alias() const override { return "pq"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }

  mutable int calls = 0;

 private:
  keyring::KeyringResult<Bytes> signature_;
  keyring::KeyringResult<Bytes> key_;
};

// The seed files the load rows name, in a directory of their own.
struct SeedFiles {
  // Must stay the first member: the initialisers below call dir.file(), and members are
  // initialised in declaration order.
  TempDir dir;
  const std::string seed = dir.file("ed.seed"), short_seed = dir.file("short.seed"),
                    long_seed = dir.file("long.seed");
  // The missing path is only named. The constructor must not create it, since the refusal rows
  // expect the operating system's "No such file or directory" for it.
  const std::string pq16 = dir.file("pq16.seed"), missing = dir.file("missing.seed");
  SeedFiles() {
    write_bytes(seed, 32);
    // 31 and 33 sit on either side of the accepted 32, so a check that tested only for too few or
    // only for too many bytes would fail one of the rows.
    write_bytes(short_seed, 31);
    write_bytes(long_seed, 33);
    write_bytes(pq16, 16);
  }
};

// The config and the expected text are functions of SeedFiles because the rows are built before
// any test runs, while the paths exist only once a test has made its own directory.
struct LoadRefusalCase {
  const char* name;
  std::function<LocalSignerConfig(const SeedFiles&)> config;
  std::function<std::string(const SeedFiles&)> expected;
};

// A function-local static is built on first use, so the suite registration below can call this
// during static initialisation without depending on the order of other globals. Both uses there
// see the same vector.
const std::vector<LoadRefusalCase>& load_refusal_cases() {
  using C = LocalSignerConfig;
  using F = const SeedFiles&;
  // The first row combines a half-given PQC pair with a missing Ed25519 file. Getting the pairing
  // text instead of "seed read" is what proves that the pairing is checked before the disk is
  // touched. The second row gives the opposite half of the pair with a readable seed.
  static const std::vector<LoadRefusalCase> cases = {
      {"pqc key id without a path, before any file is read",
       [](F f) { return C{"local", f.missing, "pq", std::nullopt}; },
       [](F) { return std::string("pqc_key_id and pqc_key_path must both be provided or both omitted"); }},
      {"pqc path without a key id", [](F f) { return C{"local", f.seed, std::nullopt, f.seed}; },
       [](F) { return std::string("pqc_key_id and pqc_key_path must both be provided or both omitted"); }},
      {"missing Ed25519 seed", [](F f) { return C{"local", f.missing, std::nullopt, std::nullopt}; },
       [](F f) { return "seed read (" + f.missing + "): No such file or directory (os error 2)"; }},
      {"31-byte seed", [](F f) { return C{"local", f.short_seed, std::nullopt, std::nullopt}; },
       [](F f) { return "seed wrong length: got 31 bytes from " + f.short_seed + ", expected 32"; }},
      {"33-byte seed", [](F f) { return C{"local", f.long_seed, std::nullopt, std::nullopt}; },
       [](F f) { return "seed wrong length: got 33 bytes from " + f.long_seed + ", expected 32"; }},
      {"16-byte ML-DSA-65 seed", [](F f) { return C{"local", f.seed, "pq", f.pq16}; },
       [](F f) {
         // The prefix with the path is the LocalSignerError's own; what follows the colon is the
         // keyring's error text carried through unchanged.
         return "ML-DSA-65 local seed load (" + f.pq16 +
                "): Invalid key: ML-DSA-65 seed must be 32 bytes, got 16";
       }},
      {"missing ML-DSA-65 seed", [](F f) { return C{"local", f.seed, "pq", f.missing}; },
       [](F f) {
         // The path appears twice because both layers name it: once in the outer prefix and once
         // in the keyring's own read error.
         return "ML-DSA-65 local seed load (" + f.missing +
                "): Operation failed: reading ML-DSA-65 seed from " + f.missing +
                ": No such file or directory (os error 2)";
       }},
  };
  return cases;
}

class LocalSignerLoadRefusals : public ::testing::TestWithParam<LoadRefusalCase> {};

TEST_P(LocalSignerLoadRefusals, RefusalTexts) {
  const LoadRefusalCase& c = GetParam();
  // Each row gets fresh files, and the same object feeds both functions, so the paths in the
  // expected text match those in the config.
  const SeedFiles files;
  auto loaded = LocalSigner::from_seed_files(c.config(files));
  // A load that succeeds becomes an empty string, which equals none of the expected texts, so the
  // row fails without calling error() on a result that holds a value.
  EXPECT_EQ(loaded ? std::string() : loaded.error().message(), c.expected(files)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalSignerLoadRefusals, ::testing::ValuesIn(load_refusal_cases()),
                         morva::test::row_names(load_refusal_cases(), &LoadRefusalCase::name));

// Runs the software form end to end with real cryptography. The seeds use different fill bytes, 3
// and 4, so the key comparison below would notice if the wrong file fed the Ed25519 half.
TEST(LocalSignerSign, SoftwareKeysSignAndBindTheHalves) {
  TempDir dir;
  write_bytes(dir.file("ed.seed"), 32, 3);
  write_bytes(dir.file("pq.seed"), 32, 4);
  auto signer = LocalSigner::from_seed_files({"local", dir.file("ed.seed"), "pq", dir.file("pq.seed")});
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  // Derives the public key straight from the seed bytes, independently of the loader. The
  // temporary Bytes lives until the end of the full expression, so the view into it stays valid
  // during the derivation.
  auto expected_public =
      *crypto::ed25519_public_from_seed(crypto::Secret<32>(crypto::FixedView<32>(Bytes(32, 3).data(), 32)));
  EXPECT_EQ((*signer)->public_key(), expected_public);

  auto hybrid = (*signer)->sign(kMessage);
  ASSERT_TRUE(hybrid.has_value()) << hybrid.error().message();
  EXPECT_EQ(hybrid->crypto_kind, (crypto::CryptoKind{'M', 'O', 'R', '1'}));
  EXPECT_EQ(hybrid->classical.public_key, Bytes(expected_public.begin(), expected_public.end()));
  EXPECT_TRUE(*crypto::ed25519_verify(hybrid->classical.public_key, kMessage, hybrid->classical.signature));
  // Rebuilds what the ML-DSA-65 half signs. The order matters: message first, then signature; the
  // other way round would not verify.
  Bytes bound = kMessage;
  bound.insert(bound.end(), hybrid->classical.signature.begin(), hybrid->classical.signature.end());
  EXPECT_TRUE(*crypto::mldsa65_verify(hybrid->pqc.public_key, bound, hybrid->pqc.signature));
  // The same signature must not pass over the bare message, or the ML-DSA-65 half would not be
  // tied to the Ed25519 one. The value_or(false) accepts either form of refusal, a false result or
  // an error.
  EXPECT_FALSE(
      crypto::mldsa65_verify(hybrid->pqc.public_key, kMessage, hybrid->pqc.signature).value_or(false));

  auto again = (*signer)->sign(kMessage);
  EXPECT_EQ(again->classical.signature, hybrid->classical.signature);  // Ed25519 is deterministic
  // The synchronous path must yield the same bytes as the classical half of the hybrid signature,
  // which can be compared directly because Ed25519 is deterministic.
  auto sync = (*signer)->sign_ed25519(kMessage);
  EXPECT_EQ(Bytes(sync->begin(), sync->end()), hybrid->classical.signature);

  auto alone = (*signer)->sign_pqc_local(kMessage);
  ASSERT_TRUE(alone.has_value());
  // Here the signature covers just the 5 message bytes, without the appended Ed25519 signature,
  // yet verifies under the same public key as the hybrid half.
  EXPECT_TRUE(*crypto::mldsa65_verify(hybrid->pqc.public_key, kMessage, *alone));
  EXPECT_EQ((*signer)->local_pqc_public_key().value(), base64_encode(hybrid->pqc.public_key));
}

// One row drives sign() with canned halves. The two call counts record how far it got: 0 and 0
// when refused up front, 1 and 0 when the classical half stopped it, 1 and 1 once the PQC signer
// was reached.
struct SignerHalvesCase {
  const char* name;
  keyring::KeyringResult<Bytes> classical;
  bool with_pqc;
  keyring::KeyringResult<Bytes> pqc_signature;
  keyring::KeyringResult<Bytes> pqc_key;
  std::string expected;  // of sign(); "" = success
  int classical_calls, pqc_calls;
};

const std::vector<SignerHalvesCase>& signer_halves_cases() {
  // Only the length of these filler bytes matters: sign() checks the size of a hardware signature
  // but does not verify it, as the successful last row shows.
  auto sig = [](std::size_t n) { return keyring::KeyringResult<Bytes>(Bytes(n, 9)); };
  auto failing = [](std::string detail) {
    return keyring::KeyringResult<Bytes>(
        std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::HardwareError, detail)));
  };
  // In the first row the hardware would have succeeded, so its count of 0 shows that the absent
  // PQC half is noticed before any signing. A failed key read still counts one PQC signature and
  // is reported with the same "PQC sign" prefix. 3309 and 1952 are the ML-DSA-65 signature and
  // public key lengths.
  static const std::vector<SignerHalvesCase> cases = {
      {"no PQC half: nothing is signed", sig(64), false, sig(1), sig(1),
       "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)", 0, 0},
      {"63-byte hardware signature", sig(63), true, sig(1), sig(1),
       "classical (Ed25519) sign: hardware signer returned 63 bytes, expected 64 (Ed25519)", 1, 0},
      {"65-byte hardware signature", sig(65), true, sig(1), sig(1),
       "classical (Ed25519) sign: hardware signer returned 65 bytes, expected 64 (Ed25519)", 1, 0},
      {"hardware failure", failing("tpm gone"), true, sig(1), sig(1),
       "classical (Ed25519) sign: Hardware security error: tpm gone", 1, 0},
      {"PQC sign failure", sig(64), true, failing("pq down"), sig(1),
       "PQC sign: Hardware security error: pq down", 1, 1},
      {"PQC key read failure", sig(64), true, sig(3309), failing("no key"),
       "PQC sign: Hardware security error: no key", 1, 1},
      {"both halves", sig(64), true, sig(3309), sig(1952), "", 1, 1},
  };
  return cases;
}

class LocalSignerHalves : public ::testing::TestWithParam<SignerHalvesCase> {};

TEST_P(LocalSignerHalves, HardwareAndMissingHalves) {
  const SignerHalvesCase& c = GetParam();
  auto hardware = std::make_shared<FakeHardware>(c.classical);
  // The signer and its key id are both given or both left out, in step with the pairing rule that
  // the seed file loader enforces.
  auto pqc = c.with_pqc ? std::make_shared<FakePqc>(c.pqc_signature, c.pqc_key) : nullptr;
  auto signer = LocalSigner::with_hardware("local", hardware, {},
                                           c.with_pqc ? std::optional<std::string>("pq") : std::nullopt, pqc);
  auto signed_ = signer->sign(kMessage);
  EXPECT_EQ(signed_ ? std::string() : signed_.error().message(), c.expected) << c.name;
  // The test keeps its own pointer to the fake, and LocalSigner shares that same object, so the
  // count seen here is the one sign() raised.
  EXPECT_EQ(hardware->calls, c.classical_calls) << c.name;
  EXPECT_EQ(pqc ? pqc->calls : 0, c.pqc_calls) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalSignerHalves, ::testing::ValuesIn(signer_halves_cases()),
                         morva::test::row_names(signer_halves_cases(), &SignerHalvesCase::name));

TEST(LocalSignerSign, HardwareKeysRefuseTheLocalHalvesTheyLack) {
  auto sig = [](std::size_t n) { return keyring::KeyringResult<Bytes>(Bytes(n, 9)); };
  auto failing = [](std::string detail) {
    return keyring::KeyringResult<Bytes>(
        std::unexpected(keyring::KeyringError(keyring::KeyringError::Kind::HardwareError, detail)));
  };
  // A 64-byte answer would pass the length check, so the refusals below come from the form of the
  // key and not from what the device returns.
  auto hardware = std::make_shared<FakeHardware>(sig(64));
  auto no_pqc = LocalSigner::with_hardware("local", hardware, {}, std::nullopt, nullptr);
  EXPECT_EQ(no_pqc->sign_pqc_local(kMessage).error().message(),
            "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)");
  // A missing PQC half is not an error when only the key is asked for: the call succeeds and holds
  // no value, whereas signing with that half fails.
  EXPECT_EQ(no_pqc->local_pqc_public_key().value(), std::nullopt);
  EXPECT_EQ(no_pqc->sign_ed25519(kMessage).error().message(),
            "classical (Ed25519) sign: synchronous sign_ed25519 is unavailable for a hardware-custodied "
            "classical key "
            "(its HardwareSigner::sign is async); use sign_hybrid");
  // Checked after all three calls, so it covers sign_ed25519 too: that refusal comes without
  // asking the device.
  EXPECT_EQ(hardware->calls, 0);
  auto key_fails = LocalSigner::with_hardware("local", hardware, {}, "pq",
                                              std::make_shared<FakePqc>(sig(1), failing("no key")));
  EXPECT_EQ(key_fails->local_pqc_public_key().error().message(), "PQC sign: Hardware security error: no key");
}

TEST(LocalSignerAdapter, SignsAndRefusesKeyManagement) {
  // The 65-byte answer shows that the adapter goes through LocalSigner's length check. The
  // resulting text stacks three prefixes: the keyring's, the adapter's and the classical sign
  // error's.
  auto hardware = std::make_shared<FakeHardware>(keyring::KeyringResult<Bytes>(Bytes(65, 0)));
  LocalSignerAdapter wrong_length(LocalSigner::with_hardware("local", hardware, {}, std::nullopt, nullptr));
  EXPECT_EQ(
      wrong_length.sign(kMessage).error().message(),
      "Signing failed: local-signer adapter: classical (Ed25519) sign: hardware signer returned 65 bytes, "
      "expected 64 (Ed25519)");

  std::array<std::uint8_t, 32> public_key{};
  // Fives differ from the 32 ones that the fake device reports, so the key check below proves that
  // the adapter returns the identity's stored key and does not ask the device.
  public_key.fill(5);
  LocalSignerAdapter adapter(LocalSigner::with_hardware("local", std::make_shared<FakeHardware>(Bytes(64, 1)),
                                                        public_key, std::nullopt, nullptr));
  EXPECT_EQ(adapter.sign(kMessage).value(), Bytes(64, 1));
  EXPECT_EQ(adapter.public_key().value(), Bytes(32, 5));
  // The adapter reports SoftwareOnly even though the fake behind it says TpmDiscrete; it does not
  // forward the device's type.
  EXPECT_EQ(adapter.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(adapter.alias(), "local");
  const std::string tail = " (not supported by the local-signer adapter)";
  EXPECT_EQ(adapter.attestation().error().message(), "Operation not supported: attestation" + tail);
  // The adapter does not override the nonce form, so this runs the inherited one, which has to end
  // in the same refusal.
  EXPECT_EQ(adapter.attestation_with_nonce(kMessage).error().message(),
            "Operation not supported: attestation" + tail);
  EXPECT_EQ(adapter.generate_key({"local"}).error().message(),
            "Operation not supported: generate_key" + tail);
  // Refused even for the adapter's own alias, so a caller gets an error here and cannot read the
  // answer as "no such key".
  EXPECT_EQ(adapter.key_exists("local").error().message(), "Operation not supported: key_exists" + tail);
  EXPECT_EQ(adapter.delete_key("local").error().message(), "Operation not supported: delete_key" + tail);
}

TEST(LocalKeyId, OwnIdThenMatcher) {
  std::array<std::uint8_t, 32> public_key{};
  public_key.fill(2);
  auto signer = LocalSigner::with_hardware("local", std::make_shared<FakeHardware>(Bytes(64, 1)), public_key,
                                           std::nullopt, nullptr);
  // The node's id is derived from both the key id and the public key, so the plain "local" would
  // not be expected to match.
  const std::string own = verify::derive_key_id("local", public_key);
  int matcher_calls = 0;
  auto matcher = [&](std::string_view candidate) {
    ++matcher_calls;
    return candidate == "alias-of-me";
  };
  EXPECT_TRUE(is_local_key_id(signer.get(), "keyring-id", matcher, own));
  // The node's own id settles the question before the extra matcher is consulted; the matcher runs
  // only after a mismatch.
  EXPECT_EQ(matcher_calls, 0);
  EXPECT_TRUE(is_local_key_id(signer.get(), "keyring-id", matcher, "alias-of-me"));
  // With a LocalSigner present the keyring's id no longer names this node, so the matcher decides,
  // and it says no.
  EXPECT_FALSE(is_local_key_id(signer.get(), "keyring-id", matcher, "keyring-id"));
  // Without a LocalSigner the keyring id takes over. The null matcher becomes an empty
  // std::function, which must not be called; the next line, a mismatch, relies on that.
  EXPECT_TRUE(is_local_key_id(nullptr, "keyring-id", nullptr, "keyring-id"));
  EXPECT_FALSE(is_local_key_id(nullptr, "keyring-id", nullptr, "other"));
}

}  // namespace
}  // namespace morva::persist::store
