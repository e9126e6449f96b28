// Keys written by one process are used by a fresh one: this test binary re-executes itself
// (posix_spawn of /proc/self/exe) to run KeyringChildProcess in a new address space, which loads
// the software signer, both blob storages and the TPM-backed signer from the files the parent
// wrote, signs and reads; the parent checks the results against what it kept.
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_child.hpp"
#include "morva-crypto/ecdsa_p256.hpp"
#include "morva-keyring/keyring_test_support.hpp"
#include "morva-keyring/platform/tpm_plugin_signer.hpp"
#include "morva-keyring/software_signers.hpp"
#include "morva-keyring/storage/plugin_tpm_secure_blob_storage.hpp"
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

// posix_spawn takes the child's environment as an argument instead of inheriting it by itself.
// Passing environ includes the changes made with setenv, which is how both ScopedEnv values of the
// parent test reach the child.
extern char** environ;

namespace morva::keyring {
namespace {

using testing::plugin_path;
using testing::ScopedEnv;
using testing::SoftTpm;
using testing::TempDir;

// Carries the parent's temporary directory to the child, which reads it back with getenv.
constexpr const char* CHILD_ENV = "MORVA_KEYRING_CHILD_DIR";
// Shared by both tests: the child signs these bytes and the parent verifies the signatures over
// the same ones.
constexpr std::string_view CHILD_MESSAGE = "signed in a fresh process";

// Parent and child both come through here, so the alias "node" and the plugin are the same on both
// sides and only the directory is passed in. A failure is recorded and gives nullptr, which
// callers check before using the signer.
std::unique_ptr<TpmPluginSigner> tpm_signer(const std::filesystem::path& dir) {
  auto signer = TpmPluginSigner::create_with_plugin(*TpmPlugin::load_from(plugin_path()), "node", dir);
  EXPECT_TRUE(signer.has_value()) << signer.error().message();
  return signer ? std::move(*signer) : nullptr;
}

// The counterpart of tpm_signer for sealed blobs, with the fixed alias "wallet" and the same
// nullptr on failure.
std::unique_ptr<PluginTpmSecureBlobStorage> tpm_storage(const std::filesystem::path& dir) {
  auto storage =
      PluginTpmSecureBlobStorage::create_with_plugin(*TpmPlugin::load_from(plugin_path()), "wallet", dir);
  EXPECT_TRUE(storage.has_value()) << storage.error().message();
  return storage ? std::move(*storage) : nullptr;
}

std::string text_of(const crypto::SecretBytes& secret) {
  return {secret.view().begin(), secret.view().end()};
}

TEST(KeyringNewProcess, KeysWrittenHereAreUsedByAFreshProcess) {
  TempDir dir;
  // Set before the plugin is loaded and held until the test ends, so parent and child run the
  // software TPM with the same state path.
  ScopedEnv device("MORVA_SOFT_TPM_STATE", (dir / "soft-tpm-device").string());
  SoftTpm soft;

  auto p256 = SoftwareSigner::create("node", dir / "keys");
  ASSERT_TRUE(p256.has_value());
  // The public keys are kept in memory and never written out by the parent, so a match later can
  // only come from the child having found the same key.
  Bytes p256_public = *(*p256)->public_key();
  auto software = SoftwareSecureBlobStorage::create(dir / "software", "wallet");
  ASSERT_TRUE((*software)->store("seed", bytes_of("software secret")).has_value());
  auto tpm = tpm_signer(dir / "tpm");
  ASSERT_NE(tpm, nullptr);
  Bytes tpm_public = *tpm->public_key();
  ASSERT_TRUE(tpm_storage(dir / "sealed")->store("seed", bytes_of("sealed secret")).has_value());

  ScopedEnv child_dir(CHILD_ENV, dir.path().string());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // Selects exactly one test. Without the filter the child would also run the parent test and
  // spawn a further process.
  std::string filter = "--gtest_filter=KeyringChildProcess.UsesKeysFromItsParent";
  // argv needs mutable char pointers and a closing nullptr, hence the non-const strings, which
  // must outlive the spawn call.
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure through its return value, an error number, and not through errno.
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Blocks until the child has ended, so child.out is complete before it is read below.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal has to fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child process failed";

  std::map<std::string, std::string> out;
  std::ifstream in(dir / "child.out");
  // Reads whitespace-separated pairs. This works because the keys and the hex values contain no
  // spaces; a new entry must be written the same way and counted in the size check below.
  for (std::string key, value; in >> key >> value;) out[key] = value;
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out["p256_public"], hex_encode(p256_public));
  // The signature is verified with the parent's key instead of compared with a stored one, so the
  // check holds whether or not signing is deterministic.
  EXPECT_EQ(crypto::p256_verify(p256_public, bytes_of(CHILD_MESSAGE), *hex_decode(out["p256_signature"])),
            true);
  EXPECT_EQ(out["tpm_public"], hex_encode(tpm_public));
  EXPECT_EQ(crypto::p256_verify(tpm_public, bytes_of(CHILD_MESSAGE), *hex_decode(out["tpm_signature"])),
            true);
  EXPECT_EQ(out["software_secret"], hex_encode(bytes_of("software secret")));
  EXPECT_EQ(out["sealed_secret"], hex_encode(bytes_of("sealed secret")));
}

MORVA_CHILD_TEST(KeyringChildProcess, UsesKeysFromItsParent, CHILD_ENV) {
  std::filesystem::path dir(std::getenv(CHILD_ENV));

  // The subdirectories, the aliases and the blob name "seed" have to match the parent test. A
  // mismatch here could create a new key instead of loading one, which the parent would notice as
  // a different p256_public.
  auto p256 = SoftwareSigner::create("node", dir / "keys");
  ASSERT_TRUE(p256.has_value());
  auto software = SoftwareSecureBlobStorage::create(dir / "software", "wallet");
  auto software_secret = (*software)->load("seed");
  ASSERT_TRUE(software_secret.has_value()) << software_secret.error().message();
  auto tpm = tpm_signer(dir / "tpm");
  ASSERT_NE(tpm, nullptr);
  auto sealed = tpm_storage(dir / "sealed");
  ASSERT_NE(sealed, nullptr);
  auto sealed_secret = sealed->load("seed");
  ASSERT_TRUE(sealed_secret.has_value()) << sealed_secret.error().message();

  // Opened only after each load has been asserted, so a failed load leaves no output file. The
  // stream is closed when the test body returns, before the process exits.
  std::ofstream out(dir / "child.out");
  out << "p256_public " << hex_encode(*(*p256)->public_key()) << "\n";
  out << "p256_signature " << hex_encode(*(*p256)->sign(bytes_of(CHILD_MESSAGE))) << "\n";
  out << "tpm_public " << hex_encode(*tpm->public_key()) << "\n";
  out << "tpm_signature " << hex_encode(*tpm->sign(bytes_of(CHILD_MESSAGE))) << "\n";
  out << "software_secret " << hex_encode(bytes_of(text_of(*software_secret))) << "\n";
  out << "sealed_secret " << hex_encode(bytes_of(text_of(*sealed_secret))) << "\n";
}

}  // namespace
}  // namespace morva::keyring
