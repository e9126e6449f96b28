// Signer and storage selection: the device probe, each path through get_platform_signer and
// create_hardware_signer with its log events, the storage choice, and the key directory rule.
#include "morva-keyring/platform/factory.hpp"

#include "base/test_rows.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

namespace morva::keyring {
namespace {

using testing::LogCapture;
using testing::plugin_path;
using testing::ScopedEnv;
using testing::SoftTpm;
using testing::TempDir;
using testing::write_bytes;

// A key directory and a plugin setting for one test; device nodes are files the test makes.
struct Machine {
  // Member order matters: data_dir is initialised from dir, so dir must come first. Destruction
  // runs backwards, so the environment is restored before the directory object goes.
  TempDir dir;
  // Points keyring_data_dir() at a path inside the temporary directory. Machine does not create
  // it, which lets one test put a file there instead.
  ScopedEnv data_dir{"MORVA_DATA_DIR", dir.path().string() + "/data"};
  ScopedEnv plugin;
  std::vector<std::filesystem::path> nodes;

  // A string sets MORVA_TPM_PLUGIN for the machine's lifetime, while nullopt would unset it.
  Machine(bool tpm_node, std::optional<std::string> plugin_setting)
      : plugin("MORVA_TPM_PLUGIN", std::move(plugin_setting)) {
    nodes = {dir / "tpm0", dir / "tpmrm0"};
    // Only the second node is created, so each test with a device also shows that the probe goes
    // on past a missing first one. An empty file is enough because just its metadata is read.
    if (tpm_node) write_bytes(nodes[1], {});
  }
  [[nodiscard]] std::filesystem::path data() const { return dir.path() / "data"; }
};

// A path that cannot load, which forces the plugin failure. The downgrade test also expects to
// find it in the logged error.
const std::string NO_PLUGIN = "/nonexistent/libmorva_tpm_plugin.so";

TEST(Factory, ProbesTheDeviceNodesInOrder) {
  TempDir dir;
  std::vector<std::filesystem::path> nodes = {dir / "tpm0", dir / "tpmrm0"};
  // The same list is probed before and after the file appears, which shows that the probe
  // remembers nothing.
  auto none = detail::probe_capabilities(nodes);
  EXPECT_FALSE(none.has_hardware);
  EXPECT_EQ(none.hardware_type, HardwareType::SoftwareOnly);
  write_bytes(nodes[1], {});
  auto found = detail::probe_capabilities(nodes);
  EXPECT_TRUE(found.has_hardware);
  EXPECT_EQ(found.hardware_type, HardwareType::TpmFirmware);
  // The real device paths depend on the host, so the expected value is worked out on the spot and
  // the test passes with or without a TPM.
  EXPECT_EQ(tpm_device_present(),
            std::filesystem::exists("/dev/tpm0") || std::filesystem::exists("/dev/tpmrm0"));
}

TEST(Factory, NoDeviceGivesTheSoftwareSigner) {
  Machine machine(false, NO_PLUGIN);
  // Created after the machine and before the call, since only events logged during its lifetime
  // are captured.
  LogCapture logs;
  auto signer = detail::get_platform_signer("node", machine.nodes);
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  // The file name is the alias followed by ".p256.key", placed directly in the data directory.
  EXPECT_EQ((*signer)->storage_descriptor(),
            StorageDescriptor(StorageSoftwareFile{machine.data() / "node.p256.key"}));
  auto capabilities = logs.find("Platform signer: detected capabilities");
  ASSERT_TRUE(capabilities.has_value());
  // Compares the whole text, so the field names, their order and the key=value form are fixed here
  // too.
  EXPECT_EQ(capabilities->text,
            "Platform signer: detected capabilities hardware_type=SoftwareOnly has_hardware=false");
  EXPECT_EQ(capabilities->target, "morva_keyring");
  EXPECT_EQ(logs.find("Platform signer: no hardware available, using software signer.")->level,
            spdlog::level::info);
  // create_software_signer logs no descriptor; only the route through create_hardware_signer does.
  EXPECT_FALSE(logs.find("create_hardware_signer: storage descriptor declared").has_value());
}

TEST(Factory, DeviceWithoutAWorkingPluginDowngradesLoudly) {
  Machine machine(true, NO_PLUGIN);
  LogCapture logs;
  auto signer = detail::get_platform_signer("node", machine.nodes);
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_TRUE(logs.find("Platform signer: attempting hardware signer (alias=node)").has_value());
  auto downgrade = logs.find("TPM plugin signer unavailable, continuing signer selection");
  ASSERT_TRUE(downgrade.has_value());
  EXPECT_EQ(downgrade->level, spdlog::level::warn);  // a device node was there: operators must see this
  // Searched for inside the text because the error is a field behind the message, whereas
  // LogCapture::find matches only from the start.
  EXPECT_NE(downgrade->text.find("error=Operation not supported: morva-tpm-plugin not loadable (" +
                                 NO_PLUGIN + ")"),
            std::string::npos);
  EXPECT_TRUE(
      logs.find("Using software signer (no hardware security module) key_dir=" + machine.data().string())
          .has_value());
  auto declared = logs.find("create_hardware_signer: storage descriptor declared");
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->target, "morva_keyring::platform::factory");
  // The path appears twice: quoted inside the descriptor text and bare as disk_path.
  EXPECT_EQ(declared->text,
            "create_hardware_signer: storage descriptor declared alias=node hardware_type=SoftwareOnly "
            "descriptor=SoftwareFile { path: \"" +
                (machine.data() / "node.p256.key").string() +
                "\" } is_hardware_backed=false disk_path=" + (machine.data() / "node.p256.key").string());
}

TEST(Factory, AWorkingPluginGivesTheTpmSigner) {
  Machine machine(true, plugin_path());
  // Loads the same plugin file that MORVA_TPM_PLUGIN names, so its state is reset before the
  // signer is created and again when the test ends.
  SoftTpm soft;
  LogCapture logs;
  auto signer = detail::get_platform_signer("node", machine.nodes);
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  EXPECT_EQ((*signer)->hardware_type(), HardwareType::TpmFirmware);
  EXPECT_TRUE(logs.find("Using morva-tpm-plugin (dlopen) TPM signer for hardware security").has_value());
  auto declared = logs.find("create_hardware_signer: storage descriptor declared");
  ASSERT_TRUE(declared.has_value());
  // The hardware signer also has a file on disk, so disk_path is logged here as well, with a
  // different suffix from the software key.
  EXPECT_NE(declared->text.find("is_hardware_backed=true disk_path=" +
                                (machine.data() / "node.tpmplugin_signer").string()),
            std::string::npos);

  // Without a device node the plugin is still tried when hardware is optional (quietly on failure).
  Machine no_node(false, plugin_path());
  // no_node has put its own data directory over that of machine, so this call starts with an empty
  // key directory. get_platform_signer would have chosen software for the same nodes.
  auto optional = detail::create_hardware_signer("node", false, no_node.nodes);
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ((*optional)->hardware_type(), HardwareType::TpmFirmware);
}

TEST(Factory, RequiredHardware) {
  {
    // The plugin would work here, so the refusal can only come from the missing device node. Each
    // case has its own block so that its environment is restored before the next machine is set
    // up.
    Machine machine(false, plugin_path());
    SoftTpm soft;
    auto refused = detail::create_hardware_signer("node", true, machine.nodes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Hardware not available: Hardware security module required but not available");
    // The SoftTpm constructor has reset the counters, so zero means that this request never
    // reached the plugin.
    EXPECT_EQ(soft.calls("available"), 0);  // the plugin was not even asked
  }
  {
    // The reverse case: the node exists, so the first check passes and the plugin's failure leads
    // to the second message.
    Machine machine(true, NO_PLUGIN);
    auto refused = detail::create_hardware_signer("node", true, machine.nodes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Hardware not available: No hardware security module available on this platform");
    // The refusal must come before the software signer is created, or a key file would be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(machine.data() / "node.p256.key"));
  }
  {
    Machine machine(false, NO_PLUGIN);
    LogCapture logs;
    auto software = detail::create_hardware_signer("node", false, machine.nodes);
    ASSERT_TRUE(software.has_value());
    // Visible only because LogCapture lowers the logger to trace. The same message is a warning
    // when a device node exists, as the downgrade test checks.
    EXPECT_EQ(logs.find("TPM plugin signer unavailable, continuing signer selection")->level,
              spdlog::level::debug);
  }
}

TEST(Factory, SoftwareSignerErrorsPassThrough) {
  Machine machine(false, NO_PLUGIN);
  // With a file where the directory should be, creating the key directory fails. Without a device
  // node the selection goes straight to the software signer, and its message must arrive
  // unchanged.
  write_bytes(machine.data(), {1});  // the key directory is a file
  auto signer = detail::get_platform_signer("node", machine.nodes);
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().message(),
            "Storage failed: Failed to create key directory: Not a directory (os error 20)");
}

TEST(Factory, SecureBlobStorageChoice) {
  {
    Machine machine(false, NO_PLUGIN);
    LogCapture logs;
    // The storage directory is an argument, so the wallets do not follow MORVA_DATA_DIR as the
    // signer keys do.
    auto storage = detail::create_secure_blob_storage(machine.dir / "wallets", "wallet", machine.nodes);
    ASSERT_TRUE(storage.has_value());
    EXPECT_FALSE((*storage)->is_hardware_backed());
    EXPECT_TRUE((*storage)->describe().starts_with("SoftwareSecureBlobStorage:"));
    EXPECT_EQ(logs.find("TPM plugin storage unavailable, continuing backend selection")->level,
              spdlog::level::debug);
    EXPECT_TRUE(logs.find("Using software-only secure storage for wallet seeds alias=wallet").has_value());
    EXPECT_TRUE(logs.find("SoftwareSecureBlobStorage initialized").has_value());
  }
  {
    Machine machine(true, NO_PLUGIN);
    LogCapture logs;
    ASSERT_TRUE(
        detail::create_secure_blob_storage(machine.dir / "wallets", "wallet", machine.nodes).has_value());
    // Only the level differs from the first case; the storage is created either way.
    EXPECT_EQ(logs.find("TPM plugin storage unavailable, continuing backend selection")->level,
              spdlog::level::warn);
  }
  {
    // No device node, yet the result is hardware backed: for storage a working plugin is enough,
    // and the nodes only influence the log level after a failure.
    Machine machine(false, plugin_path());
    SoftTpm soft;
    LogCapture logs;
    auto storage = detail::create_secure_blob_storage(machine.dir / "wallets", "wallet", machine.nodes);
    ASSERT_TRUE(storage.has_value());
    EXPECT_TRUE((*storage)->is_hardware_backed());
    EXPECT_TRUE(
        logs.find("Using morva-tpm-plugin (dlopen) TPM-backed secure storage for wallet seeds alias=wallet")
            .has_value());
  }
}

// One row of environment settings and the directory they should give. In the three optional fields
// nullopt means unset, which is not the same as an empty string.
struct RuleCase {
  const char* name;
  std::optional<std::string> data_dir, xdg, home_env;
  std::string expected;
};

// Called twice when the suite is instantiated, for the values and for their names. The static
// vector gives both calls the same rows with the same home path.
const std::vector<RuleCase>& rule_cases() {
  static const std::vector<RuleCase> cases = [] {
    static TempDir home;  // lives as long as the rows that name it
    // The rows fix the precedence: MORVA_DATA_DIR is used as it stands, even if relative or empty,
    // then an absolute XDG_DATA_HOME, then HOME. Only the last two get a suffix, so "/x" becomes
    // "/x/morva-verify". A configured value that is not UTF-8 counts as not set, and with "/x"
    // present that row ends in the XDG result.
    return std::vector<RuleCase>{
        {"configured", "/srv/keys", "/x", home.path().string(), "/srv/keys"},
        {"configured relative", "rel/keys", std::nullopt, home.path().string(), "rel/keys"},
        {"configured empty", "", std::nullopt, home.path().string(), ""},
        {"xdg", std::nullopt, "/x", home.path().string(), "/x/morva-verify"},
        {"xdg relative is ignored", std::nullopt, "rel", home.path().string(),
         home.path().string() + "/.local/share/morva-verify"},
        {"home", std::nullopt, std::nullopt, home.path().string(),
         home.path().string() + "/.local/share/morva-verify"},
        {"configured not utf-8", "/srv/\xff", "/x", home.path().string(), "/x/morva-verify"},
    };
  }();
  return cases;
}

class KeyringDataDirRows : public ::testing::TestWithParam<RuleCase> {};

TEST_P(KeyringDataDirRows, Rule) {
  const RuleCase& c = GetParam();
  // All three variables are overridden, including those a row leaves unset, so that nothing from
  // the host's environment decides the result.
  ScopedEnv data("MORVA_DATA_DIR", c.data_dir), xdg("XDG_DATA_HOME", c.xdg), home_env("HOME", c.home_env);
  EXPECT_EQ(keyring_data_dir().string(), c.expected);
}

// Names each test instance after its row, so a failure shows which rule broke.
INSTANTIATE_TEST_SUITE_P(Rows, KeyringDataDirRows, ::testing::ValuesIn(rule_cases()),
                         morva::test::row_names(rule_cases(), &RuleCase::name));

TEST(KeyringDataDir, Rule) {
  TempDir home;
  // Without HOME the password database's home is used.
  ScopedEnv data("MORVA_DATA_DIR", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt), home_env("HOME", "");
  // The entry belongs to the C library and must not be freed; a later password lookup may
  // overwrite it.
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // HOME is set but empty in this test, so an empty value has to be treated like a missing one.
  // The usual ".local/share/morva-verify" suffix still applies to the home directory found this
  // way.
  EXPECT_EQ(keyring_data_dir(), std::filesystem::path(entry->pw_dir) / ".local/share/morva-verify");
}

}  // namespace
}  // namespace morva::keyring
