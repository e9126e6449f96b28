// The TPM plugin loader: path rules and file checks, the ABI levels and symbol groups, the call
// wrapper's error texts and buffer handling, and the quote framing.
#include "morva-keyring/platform/tpm_plugin.hpp"

#include "base/test_paths.hpp"
#include "base/test_rows.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::keyring {
namespace {

using testing::plugin_path;
using testing::ScopedEnv;
using testing::SoftTpm;
using testing::TempDir;
using testing::write_bytes;

// Checks how TpmPlugin finds, vets and loads a plugin library, and how results and errors come
// back from it. Case tables are built by functions and drive parameterised tests, with row names
// taken from the table itself. The PluginCopy fixture works on a private copy, so permission and
// ownership tests leave the built plugin alone. plugin_call_result and parse_quote_framing are
// first tested directly with hand-made buffers, then through a loaded plugin. Many expectations
// compare exact error text, so rewording a message in the loader means changing it here too.
struct AbiLevelsAndSymbolGroupsCase {
  const char* variant;
  std::uint32_t abi;
  bool signer_group;
  bool attestation_group;
};

// The static is built on first call, which makes the table usable while test suites are being
// registered during static initialisation. The returned reference stays valid because the vector
// lives until program exit.
const std::vector<AbiLevelsAndSymbolGroupsCase>& abi_levels_and_symbol_groups_cases() {
  // The version number alone does not decide the groups: v2_nosign reports 2 without a signer
  // group, and v3_noek reports 3 without an attestation group. Such plugins still load, with the
  // group reported as absent.
  static const std::vector<AbiLevelsAndSymbolGroupsCase> cases = {
      {"soft", 3, true, true},        {"v1", 1, false, false},     {"v2", 2, true, false},
      {"v2_nosign", 2, false, false}, {"v3_noek", 3, true, false},
  };
  return cases;
}

class TpmPluginAbiLevelsAndSymbolGroups : public ::testing::TestWithParam<AbiLevelsAndSymbolGroupsCase> {};

TEST_P(TpmPluginAbiLevelsAndSymbolGroups, AbiLevelsAndSymbolGroups) {
  const AbiLevelsAndSymbolGroupsCase& c = GetParam();
  auto plugin = TpmPlugin::load_from(plugin_path(c.variant));
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  EXPECT_EQ(plugin->abi_version(), c.abi);
  EXPECT_EQ(plugin->has_signer_group(), c.signer_group);
  EXPECT_EQ(plugin->has_attestation_group(), c.attestation_group);
  // Expected on every row, so availability depends on neither optional group.
  EXPECT_TRUE(plugin->is_available());
}

INSTANTIATE_TEST_SUITE_P(Rows, TpmPluginAbiLevelsAndSymbolGroups,
                         ::testing::ValuesIn(abi_levels_and_symbol_groups_cases()),
                         morva::test::row_names(abi_levels_and_symbol_groups_cases(),
                                                &AbiLevelsAndSymbolGroupsCase::variant));

// Holds only the start of the message, because some refusals end in text that the table does not
// fix, such as what follows "symbol: ".
struct LoadRefusalsCase {
  std::string path;
  KeyringError::Kind kind;
  std::string message_start;
};

const std::vector<LoadRefusalsCase>& load_refusals_cases() {
  // Built in a lambda because the missing file's path is computed at run time and appears twice in
  // its row, as input and inside the expected message.
  static const std::vector<LoadRefusalsCase> cases = [] {
    const std::string missing =
        std::string(morva::test::BINARY_DIR) + "/tests/tpm_plugin/libmorva_tpm_plugin_absent.so";
    // v0 and v4 lie just outside the accepted range of 1 to 3. A library that opens but lacks a
    // required symbol is a HardwareError; a bad version or a path that cannot be loaded is
    // UnsupportedOperation.
    return std::vector<LoadRefusalsCase>{
        {plugin_path("v0"), KeyringError::Kind::UnsupportedOperation,
         "Operation not supported: morva-tpm-plugin ABI v0 unsupported (this build speaks v1..=v3)"},
        {plugin_path("v4"), KeyringError::Kind::UnsupportedOperation,
         "Operation not supported: morva-tpm-plugin ABI v4 unsupported (this build speaks v1..=v3)"},
        {plugin_path("noabi"), KeyringError::Kind::HardwareError,
         "Hardware security error: plugin missing abi_version symbol: "},
        {plugin_path("noseal"), KeyringError::Kind::HardwareError,
         "Hardware security error: plugin missing seal symbol: "},
        {missing, KeyringError::Kind::UnsupportedOperation,
         "Operation not supported: morva-tpm-plugin not loadable (" + missing +
             "): No such file or directory"},
        {"relative/libplugin.so", KeyringError::Kind::UnsupportedOperation,
         "Operation not supported: morva-tpm-plugin not loadable (relative/libplugin.so): the plugin path "
         "must "
         "be absolute"},
        {"", KeyringError::Kind::UnsupportedOperation,
         "Operation not supported: morva-tpm-plugin not loadable ()"},
    };
  }();
  return cases;
}

class TpmPluginLoadRefusals : public ::testing::TestWithParam<LoadRefusalsCase> {};

TEST_P(TpmPluginLoadRefusals, LoadRefusals) {
  const LoadRefusalsCase& c = GetParam();
  auto plugin = TpmPlugin::load_from(c.path);
  // Fatal, because the lines below call error(), which needs a failed result.
  ASSERT_FALSE(plugin.has_value());
  EXPECT_EQ(plugin.error().kind(), c.kind);
  EXPECT_TRUE(plugin.error().message().starts_with(c.message_start)) << plugin.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TpmPluginLoadRefusals, ::testing::ValuesIn(load_refusals_cases()),
    morva::test::row_names(load_refusals_cases(), [](const LoadRefusalsCase& c) {
      return std::filesystem::path(c.path).filename().string();  // not the build tree's path
    }));

// A copy of the test plugin in a private directory, whose modes and owners a case can change.
class PluginCopy : public ::testing::Test {
 protected:
  // Sets both modes explicitly, so the starting point depends neither on the umask nor on the mode
  // of the built plugin, which copy_file carries over. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::copy_file(plugin_path(), file());
    ASSERT_EQ(::chmod(file().c_str(), 0755), 0);
  }
  [[nodiscard]] std::filesystem::path file() const { return dir_ / "libplugin.so"; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  // Folds the outcome into one string, so a test can compare either "loaded" or the full message.
  // Each refusal is also checked to be UnsupportedOperation, which the callers therefore need not
  // repeat.
  [[nodiscard]] std::string refusal(const std::string& path) const {
    auto plugin = TpmPlugin::load_from(path);
    if (plugin.has_value()) return "loaded";
    EXPECT_EQ(plugin.error().kind(), KeyringError::Kind::UnsupportedOperation);
    return plugin.error().message();
  }

 private:
  TempDir dir_;
};

// Modes to apply to the copy and its directory, and the refusal they should cause. In the refused
// rows just one of the two is at fault, so the message must name the right one.
struct CopyModeCase {
  const char* name;
  mode_t file_mode;
  mode_t dir_mode;
  bool about_directory;  // the refusal names the directory, not the file
  const char* reason;    // after the path; empty: loaded
};

const std::vector<CopyModeCase>& copy_mode_cases() {
  // Each write bit is tried separately: 0757 lets others write but not the group, 0775 the group
  // but not others. The last row shows that neither write permission on the file nor access for
  // other users is needed to load.
  static const std::vector<CopyModeCase> cases = {
      {"world-writable file", 0757, 0755, false, "has mode 0757 and is writable by group or others"},
      {"group-writable file", 0775, 0755, false, "has mode 0775 and is writable by group or others"},
      {"group-writable directory", 0755, 0775, true, "has mode 0775 and is writable by group or others"},
      {"world-writable directory", 0755, 0757, true, "has mode 0757 and is writable by group or others"},
      // Sticky stops others from renaming our file away, not from dropping their own under a
      // name we look up.
      {"sticky world-writable directory", 0755, 01777, true,
       "has mode 1777 and is writable by group or others"},
      {"private file and directory", 0500, 0700, false, ""},
  };
  return cases;
}

// Takes WithParamInterface rather than TestWithParam, because PluginCopy already derives from
// ::testing::Test and a second Test base would be ambiguous.
class PluginCopyModes : public PluginCopy, public ::testing::WithParamInterface<CopyModeCase> {};

TEST_P(PluginCopyModes, RefusesAFileOrDirectoryOthersCouldReplace) {
  const CopyModeCase& c = GetParam();
  // Loads once with the starting modes, so a refusal further down can only come from the modes set
  // in between.
  EXPECT_EQ(refusal(file().string()), "loaded");
  const std::string prefix =
      "Operation not supported: morva-tpm-plugin not loadable (" + file().string() + "): ";
  // The path inside the parentheses is the one asked for, while the reason names the offending
  // item. For a 0775 directory it reads "plugin directory", the directory, then "has mode 0775 and
  // is writable by group or others".
  const std::string reason = c.about_directory ? "plugin directory " + dir().string() + " " + c.reason
                                               : "plugin file " + file().string() + " " + c.reason;
  ASSERT_EQ(::chmod(file().c_str(), c.file_mode), 0);
  ASSERT_EQ(::chmod(dir().c_str(), c.dir_mode), 0);
  EXPECT_EQ(refusal(file().string()), std::string_view(c.reason).empty() ? "loaded" : prefix + reason);
}

INSTANTIATE_TEST_SUITE_P(Rows, PluginCopyModes, ::testing::ValuesIn(copy_mode_cases()),
                         morva::test::row_names(copy_mode_cases(), &CopyModeCase::name));

// Reaches the copy through a link in a second directory, and makes the file, its directory and the
// link's directory writable one at a time.
TEST_F(PluginCopy, ASymlinkIsJudgedByTheFileAndDirectoryItLeadsTo) {
  TempDir links;
  std::filesystem::create_symlink(file(), links / "lib.so");
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  // The reason must name the link's target. A substring search is enough, as the part in
  // parentheses is not under test here.
  EXPECT_NE(refusal((links / "lib.so").string()).find("plugin file " + file().string() + " has mode 0666"),
            std::string::npos);
  // The file is put right first, so that the directory is the only thing left to refuse. This mode
  // has no execute bit, yet the final load succeeds with it.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  EXPECT_NE(refusal((links / "lib.so").string()).find("plugin directory " + dir().string()),
            std::string::npos);
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(links.path().c_str(), 0777), 0);  // the link's own directory does not hold the code
  EXPECT_EQ(refusal((links / "lib.so").string()), "loaded");
}

TEST_F(PluginCopy, EveryDirectoryAboveCountsButStickyOnesMayBeOpen) {
  TempDir outer;
  std::filesystem::create_directories(outer / "a" / "lib");
  const std::filesystem::path nested = outer / "a" / "lib" / "libplugin.so";
  std::filesystem::copy_file(file(), nested);
  // create_directories applies the umask, and a umask of 002 would leave these group-writable.
  // Fixing the modes makes the first load below independent of the environment.
  for (const char* sub : {"a", "a/lib"}) ASSERT_EQ(::chmod((outer.path() / sub).c_str(), 0755), 0);
  EXPECT_EQ(refusal(nested.string()), "loaded");

  // Whoever can rename "lib" inside "a" can put another plugin at the same path.
  ASSERT_EQ(::chmod((outer / "a").c_str(), 0777), 0);
  // "lib" and the plugin keep their good modes, so the refusal must come from walking further up
  // the path. The text says "above the plugin" to tell this from the plugin's own directory.
  EXPECT_EQ(refusal(nested.string()),
            "Operation not supported: morva-tpm-plugin not loadable (" + nested.string() + "): directory " +
                (outer / "a").string() +
                " above the plugin has mode 0777 and is writable by group or others");
  // In a sticky directory only the owner of an entry, the owner of the directory or root may
  // rename or remove it, so others cannot swap "lib". The plugin's own directory gets no such
  // allowance: the mode table expects 1777 to be refused there.
  ASSERT_EQ(::chmod((outer / "a").c_str(), 01777), 0);
  EXPECT_EQ(refusal(nested.string()), "loaded");
}

TEST_F(PluginCopy, RefusesAFileOrDirectoryOfAnotherUser) {
  // Changing a file's owner takes privilege, so without root the test is skipped rather than
  // failed. As root, the accepted owner is uid 0, and 65534 serves as a uid that is neither root
  // nor the caller.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(file().string()), "Operation not supported: morva-tpm-plugin not loadable (" +
                                          file().string() + "): plugin file " + file().string() +
                                          " is owned by uid 65534, neither root nor this user");
  // Ownership of the file is restored first, leaving the directory as the only possible cause of
  // the next refusal.
  ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  EXPECT_NE(refusal(file().string()).find("plugin directory " + dir().string() + " is owned by uid 65534"),
            std::string::npos);
}

TEST_F(PluginCopy, TheDefaultNameIsFoundAndCheckedBeforeAnythingIsLoaded) {
  TempDir empty;
  TempDir found;
  ASSERT_EQ(::chmod(found.path().c_str(), 0755), 0);
  // Uses the name the search looks for; the fixture's own copy is called libplugin.so and would
  // not be found by it.
  const std::filesystem::path named = found / std::string(TPM_PLUGIN_DEFAULT_NAME);
  std::filesystem::copy_file(file(), named);
  ASSERT_EQ(::chmod(named.c_str(), 0755), 0);

  // The first directory holding the name wins.
  const std::filesystem::path search[] = {empty.path() / "missing", empty.path(), found.path()};
  auto plugin = TpmPlugin::load_searching(search);
  ASSERT_TRUE(plugin.has_value()) << plugin.error().message();
  EXPECT_EQ(plugin->abi_version(), 3u);

  // Not an ELF file at all: refused for its mode, so the loader never saw it.
  std::filesystem::remove(named);
  write_bytes(named, {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  ASSERT_EQ(::chmod(named.c_str(), 0777), 0);
  auto refused = TpmPlugin::load_searching(search);
  ASSERT_FALSE(refused.has_value());
  // Both places in the message carry the full path that was found, not the bare default name.
  EXPECT_EQ(refused.error().message(), "Operation not supported: morva-tpm-plugin not loadable (" +
                                           named.string() + "): plugin file " + named.string() +
                                           " has mode 0777 and is writable by group or others");

  // A refused file is not passed over for a later directory's.
  const std::filesystem::path refused_first[] = {found.path(), dir()};
  EXPECT_FALSE(TpmPlugin::load_searching(refused_first).has_value());

  // The span covers the first two entries only, leaving out the directory with the refused file.
  // With no candidate at all, the message shows the bare name and says it was not found.
  auto none = TpmPlugin::load_searching(std::span<const std::filesystem::path>(search, 2));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(
      none.error().message(),
      "Operation not supported: morva-tpm-plugin not loadable (libmorva_tpm_plugin.so): not found in the "
      "library search path");
}

TEST(TpmPlugin, SearchDirectoriesFollowTheLoader) {
  auto dirs = tpm_plugin_search_dirs();
  ASSERT_FALSE(dirs.empty());
  // A relative entry would depend on the current working directory, and so could lead to a
  // different library from one run to the next.
  for (const auto& dir : dirs) EXPECT_TRUE(dir.is_absolute()) << dir;
  // The system directories are always searched.
  bool has_system_dir = false;
  // The comparison on the right is evaluated first and then OR-ed in, so one match anywhere in the
  // list is enough.
  for (const auto& dir : dirs) has_system_dir |= dir == "/lib" || dir == "/usr/lib";
  EXPECT_TRUE(has_system_dir);
}

// A free function that records what it was given.
int g_frees = 0;
// Length given to the latest free call, to check that the wrapper hands back the same length it
// received.
std::size_t g_freed_len = 0;
// Matches test buffers that come from std::malloc. It records through globals because the wrapper
// is given a plain function, which has no state of its own.
void counting_free(std::uint8_t* buffer, std::size_t len) {
  ++g_frees;
  g_freed_len = len;
  std::free(buffer);
}

TEST(TpmPlugin, CallResultWrapper) {
  // The counters are globals, so they are reset for a repeated run in the same process.
  g_frees = 0;
  // A non-zero code becomes an error carrying the operation name and the code, sign included. With
  // a null buffer there is nothing to release.
  auto failed = plugin_call_result(-5, nullptr, 0, "seal", counting_free);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Hardware security error: morva-tpm-plugin seal failed (code -5)");
  EXPECT_EQ(g_frees, 0);

  // Code 0 with a null buffer is a success with no bytes, not an error, and the free function must
  // not be called for it.
  auto empty = plugin_call_result(0, nullptr, 0, "unseal", counting_free);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(g_frees, 0);

  auto* buffer = static_cast<std::uint8_t*>(std::malloc(3));
  buffer[0] = 1, buffer[1] = 2, buffer[2] = 3;
  // The bytes are copied out before the plugin's buffer is released, so the result stays usable
  // after the free. The counts show one release, with the full length of 3.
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

// Builds a quote buffer: each field is a four-byte length, lowest byte first, followed by its
// bytes. For example, {2, 2} becomes 2, 0, 0, 0, 2, 2, and an empty field becomes four zero bytes.
Bytes frame(std::initializer_list<Bytes> fields) {
  Bytes out;
  for (const Bytes& f : fields) {
    auto n = static_cast<std::uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

struct QuoteFramingCase {
  const char* name;
  Bytes framed;
  std::string error;  // empty: accepted
};

const std::vector<QuoteFramingCase>& quote_framing_cases() {
  static const std::vector<QuoteFramingCase> cases = [] {
    const std::string malformed =
        "Hardware security error: morva-tpm-plugin quote framing malformed (expected 4 fields)";
    const std::string truncated = "Hardware security error: morva-tpm-plugin quote framing truncated";
    Bytes runs_past_end = frame({{1}, {2}, {3}});
    // Adds a fourth field that claims 9 bytes but has 1. The first three fields take 5 bytes each,
    // so the parser reaches this length at offset 15 and finds too little after it.
    runs_past_end.insert(runs_past_end.end(), {9, 0, 0, 0, 1});
    // Sixteen zero bytes are four empty fields, the shortest valid input. Fifteen leave 3 bytes
    // after three fields, too few for a length, and seventeen leave 1 byte over after four. Both
    // count as the wrong number of fields, whereas "truncated" is for a length that exceeds the
    // remaining bytes.
    return std::vector<QuoteFramingCase>{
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
  }();
  return cases;
}

class TpmPluginQuoteFraming : public ::testing::TestWithParam<QuoteFramingCase> {};

TEST_P(TpmPluginQuoteFraming, QuoteFraming) {
  const QuoteFramingCase& c = GetParam();
  auto quote = parse_quote_framing(c.framed);
  if (c.error.empty()) {
    EXPECT_TRUE(quote.has_value());
  } else {
    ASSERT_FALSE(quote.has_value());
    EXPECT_EQ(quote.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TpmPluginQuoteFraming, ::testing::ValuesIn(quote_framing_cases()),
                         morva::test::row_names(quote_framing_cases(), &QuoteFramingCase::name));

// Checks where each field ends up, which the table does not. The sizes 1, 2, 0 and 4 all differ,
// so swapped fields would show, and the empty third one must not shift the fourth.
TEST(TpmPlugin, QuoteFraming) {
  const std::string malformed =
      "Hardware security error: morva-tpm-plugin quote framing malformed (expected 4 fields)";
  const std::string truncated = "Hardware security error: morva-tpm-plugin quote framing truncated";
  Bytes runs_past_end = frame({{1}, {2}, {3}});
  runs_past_end.insert(runs_past_end.end(), {9, 0, 0, 0, 1});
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
  // The plugin must be given back the length it reported, which is also the size of the copied
  // result.
  EXPECT_EQ(soft.last_freed_len(), sealed->size());
  EXPECT_EQ(plugin->unseal(*sealed), Bytes(32, 7));
  EXPECT_EQ(soft.outstanding(), 0);

  soft.set_fail("seal", -5);
  auto failed = plugin->seal(Bytes(32, 7));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Hardware security error: morva-tpm-plugin seal failed (code -5)");
  // One release came from seal and one from unseal; the failed seal adds none.
  EXPECT_EQ(soft.frees(), 2);  // nothing was handed over, nothing freed

  // Quoting itself succeeds here but yields a malformed buffer, so the framing error has to pass
  // from the parser out through quote().
  soft.set_output("quote", Bytes(15, 0));
  EXPECT_EQ(plugin->quote(Bytes{1}, Bytes{}).error().message(),
            "Hardware security error: morva-tpm-plugin quote framing malformed (expected 4 fields)");

  // A plugin without the optional functions still loads. Calling one of them returns an error that
  // names the missing path, so callers may try without checking the group first.
  auto v1 = TpmPlugin::load_from(plugin_path("v1"));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->signer_create().error().message(),
            "Operation not supported: morva-tpm-plugin has no signer path (ABI v1)");
  EXPECT_EQ(v1->quote({}, {}).error().message(),
            "Operation not supported: morva-tpm-plugin has no quote path (ABI < v3)");
}

}  // namespace
}  // namespace morva::keyring
