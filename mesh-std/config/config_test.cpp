// Configuration files: the same node written in TOML and in the INI dialect, broken files and the
// exact message (with the line) each one gives, the format choice, the readers' conversions, and
// the configuration directory search.
#include "mesh-std/config/config.hpp"

#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "base/test_temp_dir.hpp"
#include "mesh-std/config/ini_config.hpp"
#include "mesh-std/config/toml_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace morva::mesh {
namespace {

// gtest builds a new fixture object for each test and for each parameter row, so no test sees
// files another one wrote.
class ConfigFiles : public ::testing::Test {
 protected:
  // A fresh directory a test: a row's name holds a '/', so a name-built path would leave its parent.
  morva::test::TempDir tmp_{"morva-config"};
  // Bound to a path held by `tmp_`, so it has to stay declared after it: members are initialised
  // in declaration order.
  const std::filesystem::path& dir_ = tmp_.path();

  // Returns the full path so that the call can sit directly inside load_config(). `name` may carry
  // subdirectories, as in "home/.mesh/config", which the directory search test relies on.
  std::filesystem::path write(const std::string& name, std::string_view text) {
    const auto path = dir_ / name;
    // Makes the missing parents and accepts ones that already exist, so several files can be
    // written into one tree.
    std::filesystem::create_directories(path.parent_path());
    (void)morva::test::write_file(path, text);
    return path;
  }
};

// A refused text is recorded as a non-fatal failure and the caller goes on with a default Config.
// The checks after it still run, and their failures then follow from the first one.
Config parse_toml(std::string_view text) {
  auto config = parse_toml_config(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
  return config.value_or(Config{});
}

// The INI twin of parse_toml(). The error types differ: here `message()` is a call, while the TOML
// error has a `message` member.
Config parse_ini(std::string_view text) {
  auto config = parse_ini_config(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config.value_or(Config{});
}

TEST(ConfigModel, EmptyTextGivesTheDefaultsInBothForms) {
  const Config toml = parse_toml("");
  EXPECT_EQ(toml, Config{});
  EXPECT_EQ(parse_ini(""), Config{});
  // Comparing with Config{} would still pass if a default changed in the struct itself. The
  // literals from here on pin the values, so changing a default means changing this test as well.
  EXPECT_EQ(toml.mesh.instance_name, "default");
  EXPECT_TRUE(toml.mesh.enable_transport);
  EXPECT_TRUE(toml.mesh.use_implicit_proof);
  EXPECT_FALSE(toml.mesh.shared_instance);
  EXPECT_EQ(toml.mesh.flush_interval_secs, 3600u);
  EXPECT_EQ(toml.mesh.control_channel_capacity, 256u);
  EXPECT_EQ(toml.mesh.data_channel_capacity, 128u);
  EXPECT_FALSE(toml.mesh.keepalive_interval.has_value());
  EXPECT_FALSE(toml.mesh.storage_path.has_value());
}

// The two texts describe one node but differ where the forms differ: flush_interval_secs against
// flush_interval, shared_instance against share_instance, bare TOML booleans against INI words. A
// key added to both readers belongs in both texts.
TEST(ConfigModel, BothFormsProduceTheSameModel) {
  const Config toml = parse_toml(R"(
[mesh]
enable_transport = false
shared_instance = true
instance_name = "lab"
respond_to_probes = true
flush_interval_secs = 60
keepalive_interval = 2

[interfaces."Uplink one"]
type = "TCPClientInterface"
target_host = "10.0.0.1"
target_port = 4242
reconnect_interval_secs = 7

[interfaces.hub]
type = "TCPServerInterface"
listen_port = 4242
max_connections_per_client = 32

[interfaces.radio]
type = "LoraNodeInterface"
enabled = false
port = "/dev/ttyUSB0"
frequency = 868000000
bandwidth = 125000
spreading_factor = 9
coding_rate = 5
tx_power = -3
airtime_limit_short = 2
flow_control = true
ifac_size = 2
networkname = "lab-net"
)");
  // Also covers the second spellings (spreadingfactor, codingrate, txpower, network_name) and a
  // header with inner blanks, which must give the name "Uplink one". ifac_size is written as 16
  // bits here and as 2 bytes in the TOML text, since 16 / 8 = 2.
  const Config ini = parse_ini(R"(
[mesh]
enable_transport = no
share_instance = Yes
instance_name = lab
respond_to_probes = yes
flush_interval = 60
keepalive_interval = 2

[[ Uplink one ]]
type = TCPClientInterface
target_host = 10.0.0.1
target_port = 4242
reconnect_interval = 7

[[hub]]
type = TCPServerInterface
listen_port = 4242
max_connections_per_client = 32

[[radio]]
type = LoraNodeInterface
enabled = false
port = /dev/ttyUSB0
frequency = 868000000
bandwidth = 125000
spreadingfactor = 9
codingrate = 5
txpower = -3
airtime_limit_short = 2.0
flow_control = True
ifac_size = 16
network_name = lab-net
)");
  EXPECT_EQ(toml, ini);
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(toml.interfaces.size(), 3u);
  // File order, not name order: positions are interface ids.
  EXPECT_EQ(toml.interfaces[0].first, "Uplink one");
  EXPECT_EQ(toml.interfaces[1].first, "hub");
  EXPECT_EQ(toml.interfaces[1].second.max_connections_per_client, std::optional<std::uint64_t>(32));
  EXPECT_EQ(toml.interfaces[2].first, "radio");
  // The TOML text gives the integer 2 for this floating-point field and the INI text gives 2.0;
  // both must arrive as 2.0.
  EXPECT_EQ(toml.interfaces[2].second.airtime_limit_short, 2.0);
  EXPECT_EQ(toml.interfaces[2].second.tx_power, -3);
  // Neither text sets `bitrate` or `outgoing`, so these two checks pin interface defaults.
  EXPECT_EQ(toml.interfaces[2].second.bitrate, 62500u);
  EXPECT_TRUE(toml.interfaces[2].second.outgoing);
}

// An unknown key is passed over at three levels: the top of the file, the [mesh] table and an
// interface table. The misspelt `enable_transprot = false` therefore leaves enable_transport at
// its default of true.
TEST(ConfigModel, TomlKeepsWhatItIsGivenAndIgnoresWhatItDoesNotKnow) {
  const Config config = parse_toml(R"(
unrelated = [1, 2]
[mesh]
enable_transprot = false
storage_path = "relative/dir"
[interfaces]
b = { type = "AutoInterface" }
a = { type = "AutoInterface", target_hots = "x" }
)");
  EXPECT_TRUE(config.mesh.enable_transport);
  // The relative path comes back as written, not resolved against a directory.
  EXPECT_EQ(config.mesh.storage_path, "relative/dir");
  ASSERT_EQ(config.interfaces.size(), 2u);
  // "b" stands before "a" in the text, so a reader that sorted its keys would fail here.
  EXPECT_EQ(config.interfaces[0].first, "b");
  // Equality with a record that has just its type set shows that `target_hots` left no trace in
  // any compared field.
  InterfaceConfig bare;
  bare.type = "AutoInterface";
  EXPECT_EQ(config.interfaces[1].second, bare);
}

// One text holds many rules, and its order matters: the first "a" must come before the second to
// be replaced, and the [meSh] header must come last to show that it closes "a" without reopening
// the node section.
TEST(IniDialect, ConversionsAndSectionRules) {
  const Config config = parse_ini(
      "instance_name = before-any-header\n"
      "[other]\n"
      "instance_name = other-section\n"
      "[ mesh ]\n"
      "shared_instance_type = TCP\n"
      "shared_instance_socket = /run/x\n"
      "[[a]]\n"
      "type = TCPClientInterface\n"
      "ifac_size = 7\n"
      "[[b]]\n"
      "type = LocalInterface\n"
      "[[c]]\n"
      "airtime_limit_long = 1.5e1\n"
      "[[a]]\n"
      "type = UDPInterface\n"
      "ifac_size = 16\n"
      "devices = eth0, wlan0 # both\n"
      "[meSh]\n"
      "instance_name = wrong-case\n");
  // Three instance_name lines miss the node: one before any header, one under [other], one under
  // [meSh]. Section names are compared with their case.
  EXPECT_EQ(config.mesh.instance_name, "default");
  // "TCP" is stored in lower case, and the tcp type then clears the socket path although the file
  // gives one.
  EXPECT_EQ(config.mesh.shared_instance_type, "tcp");
  EXPECT_FALSE(config.mesh.shared_instance_socket.has_value());
  // "b" (LocalInterface) and "c" (no type) are dropped; the second "a" replaced the first.
  ASSERT_EQ(config.interfaces.size(), 1u);
  EXPECT_EQ(config.interfaces[0].first, "a");
  EXPECT_EQ(config.interfaces[0].second.type, "UDPInterface");
  // 16 bits become 2 bytes. The 7 from the first "a" is gone, because a replaced subsection is not
  // merged with the new one.
  EXPECT_EQ(config.interfaces[0].second.ifac_size, 2u);
  EXPECT_EQ(config.interfaces[0].second.devices, "eth0, wlan0 # both");

  // The same two conversions on an interface that survives the filter: above, the 7 was replaced
  // and the exponent form sat in the dropped "c". 7 / 8 is 0 in whole bytes, and 1.5e1 is 15.
  const Config bits = parse_ini("[[x]]\ntype = AutoInterface\nifac_size = 7\nairtime_limit_short = 1.5e1\n");
  EXPECT_EQ(bits.interfaces.at(0).second.ifac_size, 0u);
  EXPECT_EQ(bits.interfaces.at(0).second.airtime_limit_short, 15.0);
}

TEST(IniDialect, BooleanWords) {
  for (std::string_view word : {"1", "on", "On", "yes", "Yes", "true", "True"})
    EXPECT_TRUE(parse_ini_bool(word)) << word;
  // parse_ini_bool() answers false for whatever is not a true word, including "TRUE" and the empty
  // value. In a file those two are refused instead, because the setters check the word first.
  for (std::string_view word : {"0", "no", "off", "false", "TRUE", "YES", ""})
    EXPECT_FALSE(parse_ini_bool(word)) << word;
}

// One refused file. `file` matters as much as `text`, since the extension takes part in choosing
// the reader.
struct BrokenFileCase {
  const char* name;
  const char* file;
  const char* text;
  // Compared as a whole, so a change of wording, line or column in a reader has to be repeated
  // here.
  const char* message;
};

// The message prefix shows which reader had the last word. "TOML config" comes from a .toml name
// or from text that is TOML with a wrong value. "INI config" appears on the rows whose text holds
// `[[`, even inside a comment. Plain "Failed to parse config" means that neither form fitted, and
// the INI reader's line is given. Text that is not UTF-8 is refused earlier, as a read failure.
const std::vector<BrokenFileCase>& broken_file_cases() {
  // Columns count from 1 and point at the value: `enable_transport = ` takes 19 characters, so its
  // value is at column 20. A missing `type` is reported at the interface's header instead, as
  // there is no value to point at. The TOML integers stop at 9223372036854775807, the largest
  // signed 64-bit number.
  static const std::vector<BrokenFileCase> cases = {
      {"boolean written as a string", "node.toml", "[mesh]\nenable_transport = \"yes\"\n",
       "configuration error: Failed to parse TOML config: invalid type for `mesh.enable_transport`: expected "
       "a boolean, "
       "found a string at line 2 column 20"},
      {"negative interval", "node.toml", "[mesh]\nflush_interval_secs = -5\n",
       "configuration error: Failed to parse TOML config: invalid value for `mesh.flush_interval_secs`: -5 "
       "is out of "
       "range (0 to 9223372036854775807) at line 2 column 23"},
      {"fractional interval", "node.toml", "[mesh]\nflush_interval_secs = 1.5\n",
       "configuration error: Failed to parse TOML config: invalid type for `mesh.flush_interval_secs`: "
       "expected an "
       "integer, found a float at line 2 column 23"},
      {"zero capacity", "node.toml", "[mesh]\ncontrol_channel_capacity = 0\n",
       "configuration error: Failed to parse TOML config: invalid value for `mesh.control_channel_capacity`: "
       "0 is out "
       "of range (1 to 9223372036854775807) at line 2 column 28"},
      {"port out of range", "node.toml", "[interfaces.up]\ntype = \"UDPInterface\"\nlisten_port = 70000\n",
       "configuration error: Failed to parse TOML config: invalid value for `interfaces.up.listen_port`: "
       "70000 is out "
       "of range (0 to 65535) at line 3 column 15"},
      {"interface without type", "node.toml", "[mesh]\n\n[interfaces.up]\nlisten_port = 1\n",
       "configuration error: Failed to parse TOML config: missing field `type` in `interfaces.up` at line 3 "
       "column 1"},
      {"array of interface tables", "node.toml", "[[interfaces]]\ntype = \"UDPInterface\"\n",
       "configuration error: Failed to parse TOML config: invalid type for `interfaces`: expected a table, "
       "found an "
       "array at line 1 column 1"},
      {"key directly in the interfaces table", "node.toml", "[interfaces]\ntype = \"UDPInterface\"\n",
       "configuration error: Failed to parse TOML config: invalid type for `interfaces.type`: expected a "
       "table, found "
       "a string at line 2 column 8"},
      {"INI text in a toml file", "node.toml", "[mesh]\nenable_transport = yes\n",
       "configuration error: Failed to parse TOML config: expected a value, found `y` at line 2 column 20"},
      {"non-ASCII outside a string in a toml file", "node.toml",
       "[mesh]\ninstance_name = \xC3\xA9t\xC3\xA9\n",
       "configuration error: Failed to parse TOML config: expected a value, found U+00E9 at line 2 column "
       "17"},
      {"non-ASCII key in a toml file", "node.toml", "[mesh]\n\xC4\xB0 = 1\n",
       "configuration error: Failed to parse TOML config: expected a key, found U+0130 at line 2 column 1"},
      {"open bracket alone in a toml file", "node.toml", "[\n",
       "configuration error: Failed to parse TOML config: expected a key, found U+000A at line 1 column 2"},
      {"open bracket alone read as INI too", "config", "[\n",
       "configuration error: Failed to parse config: line 1: expected a [section], [[interface]] or key = "
       "value "
       "line, found `[`"},
      {"bad value in a TOML text without extension", "config", "[mesh]\nkeepalive_interval = \"5\"\n",
       "configuration error: Failed to parse TOML config: invalid type for `mesh.keepalive_interval`: "
       "expected an "
       "integer, found a string at line 2 column 22"},
      {"INI port out of range", "config", "[[up]]\ntype = UDPInterface\nlisten_port = 70000\n",
       "configuration error: Failed to parse INI config: line 3: invalid value for `listen_port`: `70000`"},
      {"INI comment after a value", "config",
       "[[up]]\ntype = TCPClientInterface\ntarget_port = 4242 # home\n",
       "configuration error: Failed to parse INI config: line 3: invalid value for `target_port`: `4242 # "
       "home`"},
      {"INI capital boolean", "config", "# [[none]]\n[mesh]\nenable_transport = YES\n",
       "configuration error: Failed to parse INI config: line 3: invalid boolean for `enable_transport`: "
       "`YES`"},
      {"INI interval with a letter", "config", "[[x]]\n[mesh]\nflush_interval = 10s\n",
       "configuration error: Failed to parse INI config: line 3: invalid value for `flush_interval`: `10s`"},
      {"INI zero buffer", "config", "[[x]]\ntype = TCPServerInterface\nbuffer_size = 0\n",
       "configuration error: Failed to parse INI config: line 3: invalid value for `buffer_size`: `0` (must "
       "be at "
       "least 1)"},
      {"INI header with a trailing comment", "config", "[[x]]\n[mesh] # node\n",
       "configuration error: Failed to parse INI config: line 2: expected a [section], [[interface]] or key "
       "= value "
       "line, found `[mesh] # node`"},
      {"neither TOML nor INI", "config", "[mesh]\nenable_transport = tru\n",
       "configuration error: Failed to parse config: line 2: invalid boolean for `enable_transport`: `tru`"},
      {"not UTF-8", "config", "[mesh]\ninstance_name = \"\xff\"\n",
       "configuration error: Failed to read config: stream did not contain valid UTF-8"},
  };
  return cases;
}

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ConfigFilesBroken : public ConfigFiles, public ::testing::WithParamInterface<BrokenFileCase> {};

TEST_P(ConfigFilesBroken, BrokenFileReportsItsLine) {
  const BrokenFileCase& c = GetParam();
  auto loaded = load_config(write(c.file, c.text));
  // Must stop the test, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(loaded.has_value()) << c.name;
  EXPECT_EQ(loaded.error().kind(), StackError::Kind::Config) << c.name;
  EXPECT_EQ(loaded.error().message(), c.message) << c.name;
}

// gtest wants distinct names within one instantiation, so a new row needs a `name` of its own.
INSTANTIATE_TEST_SUITE_P(Rows, ConfigFilesBroken, ::testing::ValuesIn(broken_file_cases()),
                         morva::test::row_names(broken_file_cases(), &BrokenFileCase::name));

// The texts carry the system's error numbers, ENOENT as 2 and EISDIR as 21, so they hold on
// platforms that number and word these errors as Linux does.
TEST_F(ConfigFiles, AMissingFileOrADirectoryIsRefused) {
  auto missing = load_config(dir_ / "absent.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "configuration error: Failed to read config: No such file or directory (os error 2)");
  // The fixture's directory itself serves as the path that exists but is not a file.
  auto directory = load_config(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(),
            "configuration error: Failed to read config: Is a directory (os error 21)");
}

// One accepted file. The instance name alone is enough to tell which reader ran, as the rows show.
struct FileFormCase {
  const char* name;
  const char* file;
  const char* text;
  const char* instance;  // the instance name read, or null for a refusal
};

// Quotes are the evidence: the TOML reader strips them, the INI reader keeps them, so `"q"` with
// its quotes proves INI. An unquoted `i` is no TOML value, so reading it proves INI as well. That
// is how NODE.TOML and .toml show that neither name counts as having the toml extension.
const std::vector<FileFormCase>& file_form_cases() {
  static const std::vector<FileFormCase> cases = {
      {"toml extension", "node.toml", "[mesh]\ninstance_name = \"t\"\n", "t"},
      {"TOML text without extension", "config", "[mesh]\ninstance_name = \"t\"\n", "t"},
      {"capital extension is decided by the text", "NODE.TOML", "[mesh]\ninstance_name = i\n", "i"},
      {"[[ in a TOML comment makes it INI", "config", "# [[x]]\n[mesh]\ninstance_name = \"q\"\n", "\"q\""},
      {"empty file", "config", "", "default"},
      {"TOML syntax error read as INI", "config", "[mesh]\ninstance_name = two words\n", "two words"},
      {"dot file has no extension", ".toml", "[mesh]\ninstance_name = i\n", "i"},
      {"non-ASCII INI text", "config", "[mesh]\ninstance_name = Caf\xC3\xA9 \xC4\xB0\n",
       "Caf\xC3\xA9 \xC4\xB0"},
      {"non-ASCII TOML text", "config", "# \xC3\xA9\n[mesh]\ninstance_name = \"\xC3\xA9\"\n", "\xC3\xA9"},
  };
  return cases;
}

class ConfigFilesForms : public ConfigFiles, public ::testing::WithParamInterface<FileFormCase> {};

TEST_P(ConfigFilesForms, TheFileNameOrTheTextChoosesTheForm) {
  const FileFormCase& c = GetParam();
  auto loaded = load_config(write(c.file, c.text));
  // gtest evaluates the streamed text just when the assertion fails, so error() is not reached on
  // a loaded file.
  ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message();
  EXPECT_EQ(loaded->mesh.instance_name, c.instance) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigFilesForms, ::testing::ValuesIn(file_form_cases()),
                         morva::test::row_names(file_form_cases(), &FileFormCase::name));

// The tree grows from the weakest candidate to the strongest, so each new file must win over the
// previous answer: ~/.mesh, then ~/.config/mesh, then the system directory. Reordering the steps
// would hide the precedence.
TEST_F(ConfigFiles, DirectorySearch) {
  const auto system = dir_ / "etc";
  const auto home = dir_ / "home";
  EXPECT_EQ(find_config_dir(system, std::nullopt), "./.mesh");
  EXPECT_EQ(find_config_dir(system, home.string()), home / ".mesh");
  EXPECT_EQ(find_config_dir(system, home.string() + "/"), home / ".mesh");
  // The search names a directory without creating it.
  EXPECT_FALSE(std::filesystem::exists(home / ".mesh"));

  std::filesystem::create_directories(system / "config");  // a directory is no marker
  // home/.mesh was already the fallback, so what this step shows is that the directory etc/config
  // did not make the system directory win.
  write("home/.mesh/config", "");
  EXPECT_EQ(find_config_dir(system, home.string()), home / ".mesh");
  write("home/.config/mesh/config", "");
  EXPECT_EQ(find_config_dir(system, home.string()), home / ".config/mesh");
  // The directory has to go before a file of the same name can be written in its place.
  std::filesystem::remove(system / "config");
  write("etc/config", "");
  EXPECT_EQ(find_config_dir(system, home.string()), system);

  // A trailing slash is not doubled, and an absolute second part replaces the first.
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("a", "/b"), "/b");
}

}  // namespace
}  // namespace morva::mesh
