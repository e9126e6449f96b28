// The TPM plugin loader: path rules and file checks, the ABI levels and symbol groups, the call
// wrapper's error texts and buffer handling, and the quote framing.
#include "morva-keyring/platform/tpm_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "morva-keyring/keyring_test_support.hpp"

namespace morva::keyring {
namespace {

using testing::plugin_path;
using testing::ScopedEnv;
using testing::SoftTpm;
using testing::TempDir;

TEST(TpmPlugin, AbiLevelsAndSymbolGroups) {
  struct Case {
    const char* variant;
    std::uint32_t abi;
    bool signer_group;
    bool attestation_group;
  };
  const Case cases[] = {
      {"soft", 3, true, true},        {"v1", 1, false, false},     {"v2", 2, true, false},
      {"v2_nosign", 2, false, false}, {"v3_noek", 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto plugin = TpmPlugin::load_from(plugin_path(c.variant));
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
    EXPECT_EQ(plugin->abi_version(), c.abi);
    EXPECT_EQ(plugin->has_signer_group(), c.signer_group);
    EXPECT_EQ(plugin->has_attestation_group(), c.attestation_group);
    EXPECT_TRUE(plugin->is_available());
  }
}

TEST(TpmPlugin, LoadRefusals) {
  struct Case {
    std::string path;
    KeyringError::Kind kind;
    std::string message_start;
  };
  const std::string missing =
      std::string(MORVA_BINARY_DIR) + "/tests/tpm_plugin/libmorva_tpm_plugin_absent.so";
  const Case cases[] = {
      {plugin_path("v0"), KeyringError::Kind::UnsupportedOperation,
       "Operation not supported: morva-tpm-plugin ABI v0 unsupported (this build speaks v1..=v3)"},
      {plugin_path("v4"), KeyringError::Kind::UnsupportedOperation,
       "Operation not supported: morva-tpm-plugin ABI v4 unsupported (this build speaks v1..=v3)"},
      {plugin_path("noabi"), KeyringError::Kind::HardwareError,
       "Hardware security error: plugin missing abi_version symbol: "},
      {plugin_path("noseal"), KeyringError::Kind::HardwareError,
       "Hardware security error: plugin missing seal symbol: "},
      {missing, KeyringError::Kind::UnsupportedOperation,
       "Operation not supported: morva-tpm-plugin not loadable (" + missing + "): No such file or directory"},
      {"relative/libplugin.so", KeyringError::Kind::UnsupportedOperation,
       "Operation not supported: morva-tpm-plugin not loadable (relative/libplugin.so): the plugin path must "
       "be absolute"},
      {"", KeyringError::Kind::UnsupportedOperation,
       "Operation not supported: morva-tpm-plugin not loadable ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto plugin = TpmPlugin::load_from(c.path);
    ASSERT_FALSE(plugin.has_value());
    EXPECT_EQ(plugin.error().kind(), c.kind);
    EXPECT_TRUE(plugin.error().message().starts_with(c.message_start)) << plugin.error().message();
  }
}

TEST(TpmPlugin, RefusesAPluginOthersCouldHaveReplaced) {
  TempDir dir;
  std::filesystem::path copy = dir / "libplugin.so";
  std::filesystem::copy_file(plugin_path(), copy);

  ::chmod(copy.c_str(), 0646);
  auto writable_file = TpmPlugin::load_from(copy.string());
  ASSERT_FALSE(writable_file.has_value());
  EXPECT_NE(writable_file.error().message().find("is writable by others"), std::string::npos);

  ::chmod(copy.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0777);
  auto open_dir = TpmPlugin::load_from(copy.string());
  ASSERT_FALSE(open_dir.has_value());
  EXPECT_NE(open_dir.error().message().find("plugin directory"), std::string::npos);

  ::chmod(dir.path().c_str(), 01777);  // sticky, like /tmp: others cannot replace our file
  EXPECT_TRUE(TpmPlugin::load_from(copy.string()).has_value());

  // A symlink is judged by the file it leads to.
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir / "links");
  std::filesystem::create_symlink(copy, dir / "links" / "lib.so");
  ::chmod(copy.c_str(), 0666);
  EXPECT_FALSE(TpmPlugin::load_from((dir / "links" / "lib.so").string()).has_value());
}

TEST(TpmPlugin, EnvironmentOverrideAndDefaultName) {
  {
    ScopedEnv env("MORVA_TPM_PLUGIN", plugin_path("v2"));
    auto plugin = TpmPlugin::load();
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
    EXPECT_EQ(plugin->abi_version(), 2u);
  }
  {
    ScopedEnv env("MORVA_TPM_PLUGIN", "libmorva_tpm_plugin_soft.so");
    auto plugin = TpmPlugin::load();
    ASSERT_FALSE(plugin.has_value());
    EXPECT_NE(plugin.error().message().find("must be absolute"), std::string::npos);
  }
  {
    ScopedEnv env("MORVA_TPM_PLUGIN", std::nullopt);
    auto plugin = TpmPlugin::load();  // no plugin is installed on the search path here
    ASSERT_FALSE(plugin.has_value());
    EXPECT_TRUE(plugin.error().message().starts_with(
        "Operation not supported: morva-tpm-plugin not loadable (libmorva_tpm_plugin.so): "));
  }
}

// A free function that records what it was given.
int g_frees = 0;
std::size_t g_freed_len = 0;
void counting_free(std::uint8_t* buffer, std::size_t len) {
  ++g_frees;
  g_freed_len = len;
  std::free(buffer);
}

TEST(TpmPlugin, CallResultWrapper) {
  g_frees = 0;
  auto failed = plugin_call_result(-5, nullptr, 0, "seal", counting_free);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Hardware security error: morva-tpm-plugin seal failed (code -5)");
  EXPECT_EQ(g_frees, 0);

  auto empty = plugin_call_result(0, nullptr, 0, "unseal", counting_free);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(g_frees, 0);

  auto* buffer = static_cast<std::uint8_t*>(std::malloc(3));
  buffer[0] = 1, buffer[1] = 2, buffer[2] = 3;
  auto copied = plugin_call_result(0, buffer, 3, "quote", counting_free);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, (Bytes{1, 2, 3}));
  EXPECT_EQ(g_frees, 1);
  EXPECT_EQ(g_freed_len, 3u);

  // A buffer handed over with zero length is still given back.
  auto* zero = static_cast<std::uint8_t*>(std::malloc(1));
  EXPECT_TRUE(plugin_call_result(0, zero, 0, "quote", counting_free)->empty());
  EXPECT_EQ(g_frees, 2);
}

Bytes frame(std::initializer_list<Bytes> fields) {
  Bytes out;
  for (const Bytes& f : fields) {
    auto n = static_cast<std::uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(TpmPlugin, QuoteFraming) {
  const std::string malformed =
      "Hardware security error: morva-tpm-plugin quote framing malformed (expected 4 fields)";
  const std::string truncated = "Hardware security error: morva-tpm-plugin quote framing truncated";
  Bytes runs_past_end = frame({{1}, {2}, {3}});
  runs_past_end.insert(runs_past_end.end(), {9, 0, 0, 0, 1});
  struct Case {
    const char* name;
    Bytes framed;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"four empty fields", Bytes(16, 0), ""},
      {"four fields", frame({{1}, {2, 2}, {}, {4, 4, 4, 4}}), ""},
      {"15 bytes", Bytes(15, 0), malformed},
      {"17 bytes", Bytes(17, 0), malformed},
      {"three fields", frame({{1}, {2}, {3}}), malformed},
      {"five fields", frame({{1}, {2}, {3}, {4}, {5}}), malformed},
      {"under four bytes", Bytes(3, 0), malformed},
      {"empty", Bytes{}, malformed},
      {"length past the end", runs_past_end, truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quote = parse_quote_framing(c.framed);
    if (c.error.empty()) {
      EXPECT_TRUE(quote.has_value());
    } else {
      ASSERT_FALSE(quote.has_value());
      EXPECT_EQ(quote.error().message(), c.error);
    }
  }
  auto parsed = parse_quote_framing(frame({{1}, {2, 2}, {}, {4, 4, 4, 4}}));
  EXPECT_EQ(parsed->quoted, Bytes{1});
  EXPECT_EQ(parsed->signature, (Bytes{2, 2}));
  EXPECT_TRUE(parsed->pcr_selection.empty());
  EXPECT_EQ(parsed->ak_public_key, (Bytes{4, 4, 4, 4}));
}

TEST(TpmPlugin, CallsThroughALoadedPlugin) {
  SoftTpm soft;
  auto plugin = TpmPlugin::load_from(plugin_path());
  ASSERT_TRUE(plugin.has_value());
  auto sealed = plugin->seal(Bytes(32, 7));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(soft.frees(), 1);
  EXPECT_EQ(soft.last_freed_len(), sealed->size());
  EXPECT_EQ(plugin->unseal(*sealed), Bytes(32, 7));
  EXPECT_EQ(soft.outstanding(), 0);

  soft.set_fail("seal", -5);
  auto failed = plugin->seal(Bytes(32, 7));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Hardware security error: morva-tpm-plugin seal failed (code -5)");
  EXPECT_EQ(soft.frees(), 2);  // nothing was handed over, nothing freed

  soft.set_output("quote", Bytes(15, 0));
  EXPECT_EQ(plugin->quote(Bytes{1}, Bytes{}).error().message(),
            "Hardware security error: morva-tpm-plugin quote framing malformed (expected 4 fields)");

  auto v1 = TpmPlugin::load_from(plugin_path("v1"));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->signer_create().error().message(),
            "Operation not supported: morva-tpm-plugin has no signer path (ABI v1)");
  EXPECT_EQ(v1->quote({}, {}).error().message(),
            "Operation not supported: morva-tpm-plugin has no quote path (ABI < v3)");
}

}  // namespace
}  // namespace morva::keyring
