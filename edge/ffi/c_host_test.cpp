// The C host calls refuse a configuration that does not read before they open or start anything,
// and a start whose listener cannot listen.
#include "base/test_must.hpp"
#include "edge/cabi/morva_edge.h"

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <vector>

namespace {

struct Refusal {
  const char* name;
  const char* config;
  const char* reason;  // a part of the message
};

std::string message_of(MorvaEdgeCallStatus& status) {
  std::string text(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
  MorvaEdgeCallStatus ignored{};
  morva_edge_buffer_free(status.error_buf, &ignored);
  return text;
}

class EngineConfigRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EngineConfigRefusal, IsAStatusWithTheReasonAndNoEngine) {
  MorvaEdgeCallStatus status{};
  MorvaEngine* engine = morva_engine_open(GetParam().config, &status);
  EXPECT_EQ(engine, nullptr);
  ASSERT_EQ(status.code, MORVA_EDGE_CALL_UNEXPECTED_ERROR);
  EXPECT_NE(message_of(status).find(GetParam().reason), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, EngineConfigRefusal,
    testing::Values(
        Refusal{"NotJson", "{dsn", "not JSON"}, Refusal{"NotAnObject", "[]", "not a JSON object"},
        Refusal{"MissingKey", R"({"dsn": "sqlite::memory:"})", "'signing_key_id' are required"},
        Refusal{"UnknownName", R"({"dsn": "sqlite::memory:", "signing_key_id": "k", "dns": "x"})",
                "unknown setting 'dns'"},
        Refusal{"WrongType", R"({"dsn": "sqlite::memory:", "signing_key_id": "k", "pqc_sweep_on_init": 1})",
                "'pqc_sweep_on_init' must be true or false"},
        Refusal{"UnknownScheme", R"({"dsn": "mysql://x", "signing_key_id": "k"})", "unrecognized dsn scheme"},
        Refusal{"UnpairedLocalKey",
                R"({"dsn": "sqlite::memory:", "signing_key_id": "k", "local_key_id": "e"})",
                "local_key_id and local_key_path must both be provided"},
        Refusal{"BadCacheMode",
                R"({"dsn": "sqlite::memory:", "signing_key_id": "k", "cache_mode": "mirror"})", "mirror"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A DSN the C open refuses is named with its password masked, in either form.
class EngineDsnRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EngineDsnRefusal, ShowsNoPassword) {
  MorvaEdgeCallStatus status{};
  MorvaEngine* engine = morva_engine_open(GetParam().config, &status);
  EXPECT_EQ(engine, nullptr);
  ASSERT_EQ(status.code, MORVA_EDGE_CALL_UNEXPECTED_ERROR);
  const std::string message = message_of(status);
  EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Dsns, EngineDsnRefusal,
    testing::Values(
        Refusal{"MistypedScheme", R"({"dsn": "postgresq://user:hunter2@db/x", "signing_key_id": "k"})",
                "unrecognized dsn scheme: postgresq://user:***@db/x"},
        Refusal{"QueryPassword", R"({"dsn": "pg://db/x?password=hunter2", "signing_key_id": "k"})",
                "unrecognized dsn scheme: pg://db/x?password=***"},
        Refusal{"SqliteWithoutSlashes",
                R"({"dsn": "sqlite:dd/x.db?mode=ro&key=hunter2", "signing_key_id": "k"})",
                "unrecognized dsn scheme: sqlite:dd/x.db?mode=***&key=***"},
        Refusal{
            "NoServer",
            R"({"dsn": "host=/nonexistent-morva dbname=x user=u password=hunter2", "signing_key_id": "k"})",
            "morva_engine_open: "},
        Refusal{"BadOption",
                R"({"dsn": "host=/nonexistent-morva password=hunter2 bogus=1", "signing_key_id": "k"})",
                "dsn parse: "},
        Refusal{"SqliteQueryPassword",
                R"({"dsn": "sqlite:///tmp/x.db?password=hunter2", "signing_key_id": "k"})",
                "takes no query: its parameters (\"password\")"},
        Refusal{"SqliteQueryKeyAndMode",
                R"({"dsn": "sqlite:///tmp/x.db?mode=ro&key=hunter2", "signing_key_id": "k"})",
                "its parameters (\"mode\", \"key\") would be part of the file name"},
        Refusal{"SqliteUserinfo", R"({"dsn": "sqlite://user:hunter2@localhost/x.db", "signing_key_id": "k"})",
                "takes no user or password"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A throw-away data directory the engine and the edge keep their files in.
std::filesystem::path fresh_home() {
  char home_template[] = "/tmp/morva-c-host-XXXXXX";
  if (mkdtemp(home_template) == nullptr) return {};
  const std::filesystem::path home = home_template;
  setenv("MORVA_DATA_DIR", home.c_str(), 1);
  setenv("MORVA_PERSIST_KEYRING_PATH_OK", "1", 1);
  return home;
}

// An SQLite engine in `home` with a local Ed25519 key, as an edge needs; null with `status` set.
MorvaEngine* open_engine_in(const std::filesystem::path& home, MorvaEdgeCallStatus& status) {
  const std::filesystem::path seed = home / "edge.seed";
  (void)morva::test::write_file(seed, std::string(32, '\x07'));
  std::filesystem::permissions(seed,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return morva_engine_open(
      fmt::format(R"({{"dsn": "sqlite:///{}/node.db", "signing_key_id": "node-key", "local_key_id": "edge", )"
                  R"("local_key_path": "{}"}})",
                  home.string(), seed.string())
          .c_str(),
      &status);
}

// Each start below is of an SQLite engine in a throw-away home, closed and removed after.
class EdgeStart : public testing::Test {
 protected:
  void SetUp() override {
    home = fresh_home();
    ASSERT_FALSE(home.empty());
    engine = open_engine_in(home, status);
    ASSERT_NE(engine, nullptr) << message_of(status);
  }
  void TearDown() override {
    if (engine != nullptr) morva_engine_close(engine);
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  std::filesystem::path home;
  MorvaEdgeCallStatus status{};
  MorvaEngine* engine = nullptr;
};

TEST_F(EdgeStart, WithoutAnEngineIsRefused) {
  status = {};
  EXPECT_EQ(morva_edge_start(nullptr, R"({"identity_path": "/nonexistent"})", &status), nullptr);
  ASSERT_EQ(status.code, MORVA_EDGE_CALL_UNEXPECTED_ERROR);
  EXPECT_NE(message_of(status).find("no engine"), std::string::npos);
}

// An HTTPS address another socket listens on fails the start with a status naming it; once the
// address is free a start takes it.
TEST_F(EdgeStart, AnHttpsAddressInUseFailsTheStart) {
  asio::io_context io;
  auto held = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = fmt::format("127.0.0.1:{}", held->local_endpoint().port());
  const std::string config = fmt::format(
      R"({{"identity_path": "{}/identity", "listen_addr": "127.0.0.1:0", "https_listen_addr": "{}", )"
      R"("https_dev_self_signed": true}})",
      home.string(), busy);
  EXPECT_EQ(morva_edge_start(engine, config.c_str(), &status), nullptr);
  ASSERT_EQ(status.code, MORVA_EDGE_CALL_UNEXPECTED_ERROR);
  const std::string refusal = message_of(status);
  EXPECT_NE(refusal.find("morva_edge_start: "), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(busy), std::string::npos) << refusal;
  held.reset();
  status = {};
  MorvaEdge* edge = morva_edge_start(engine, config.c_str(), &status);
  EXPECT_NE(edge, nullptr) << message_of(status);
  if (edge != nullptr) morva_edge_stop(edge);
}

// Whether the listener ended `socket` (a reset or the end of the stream) within `bound`.
bool ended_by_listener(asio::ip::tcp::socket& socket, std::chrono::milliseconds bound) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte = 0;
  asio::error_code ec;
  return socket.read_some(asio::buffer(&byte, 1), ec) == 0 && ec;
}

// The start's max_connections_per_client is the mesh listener's share of one client address: it
// holds that many connections from 127.0.0.1 and resets the next one, while its own stay open.
TEST_F(EdgeStart, TheMeshListenerHoldsTheShareItIsGivenFromOneAddress) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    const asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  constexpr std::size_t SHARE = 9;  // one past the listener's own default
  const std::string config = fmt::format(
      R"({{"identity_path": "{}/identity", "listen_addr": "127.0.0.1:{}", "max_connections_per_client": {}}})",
      home.string(), port, SHARE);
  MorvaEdge* edge = morva_edge_start(engine, config.c_str(), &status);
  ASSERT_NE(edge, nullptr) << message_of(status);
  const asio::ip::tcp::endpoint listener(asio::ip::make_address("127.0.0.1"), port);
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i <= SHARE; ++i) {
    held.emplace_back(io);
    asio::error_code ec;
    held.back().connect(listener, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  // Accepted in order: the one past the share is reset once the listener holds the share.
  EXPECT_TRUE(ended_by_listener(held.back(), std::chrono::seconds(20)))
      << "the connection past the share was never reset";
  held.pop_back();
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_FALSE(ended_by_listener(held[i], std::chrono::milliseconds(0))) << i;
  held.clear();
  morva_edge_stop(edge);
}

// An edge configuration member the start does not read, at any depth, and a number outside the
// setting's own range are refused before anything starts, naming the member, the range and the value.
TEST_F(EdgeStart, RefusesAMemberItDoesNotReadAndANumberOutsideItsRange) {
  const std::string peer =
      R"("key_id": "p", "pubkey_ed25519_base64": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")";
  const struct {
    std::string member;
    std::string expected;
  } cases[] = {
      {R"("canonical_bootstrap_peers": [{)" + peer + R"(, "transport_hnit": "127.0.0.1:1"}])",
       "morva_edge_start: canonical_bootstrap_peers[0]: unknown field `transport_hnit`, expected one of "
       "`key_id`, "
       "`alias`, `pubkey_ed25519_base64`, `transport_hint`, `description`"},
      {R"("canonical_bootstrap_peers": [{)" + peer + R"(}, {)" + peer + R"(, "trust": "blocked"}])",
       "morva_edge_start: canonical_bootstrap_peers[1]: unknown field `trust`"},
      {R"("replay_window_secs": 60)", "morva_edge_start: unknown setting 'replay_window_secs'"},
      {R"("announce_interval_seconds": 0)",
       "morva_edge_start: 'announce_interval_seconds' must be an integer from 1 to 4294967295 (got 0)"},
      {R"("announce_interval_seconds": 4294967296)",
       "morva_edge_start: 'announce_interval_seconds' must be an integer from 1 to 4294967295 (got "
       "4294967296)"},
      {R"("announce_interval_seconds": -1)",
       "morva_edge_start: 'announce_interval_seconds' must be an integer from 1 to 4294967295 (got -1)"},
      {R"("max_connections_per_client": 0)",
       "morva_edge_start: 'max_connections_per_client' must be an integer from 1 to 128 (got 0)"},
      {R"("max_connections_per_client": 129)",
       "morva_edge_start: 'max_connections_per_client' must be an integer from 1 to 128 (got 129)"},
      {R"("max_connections_per_client": "8")",
       "morva_edge_start: 'max_connections_per_client' must be an integer from 1 to 128 (got \"8\")"},
      {R"("trust_recursion_depth": 256)",
       "morva_edge_start: 'trust_recursion_depth' must be an integer from 0 to 255 (got 256)"},
      {R"("local_epoch": 1.5)",
       "morva_edge_start: 'local_epoch' must be an integer from 0 to 18446744073709551615 (got 1.5)"},
  };
  for (const auto& c : cases) {
    const std::string config = fmt::format(
        R"({{"identity_path": "{}/identity", "listen_addr": "127.0.0.1:0", {}}})", home.string(), c.member);
    status = {};
    EXPECT_EQ(morva_edge_start(engine, config.c_str(), &status), nullptr) << c.member;
    ASSERT_EQ(status.code, MORVA_EDGE_CALL_UNEXPECTED_ERROR) << c.member;
    const std::string refusal = message_of(status);
    EXPECT_TRUE(refusal.starts_with(c.expected)) << refusal;
  }
}

}  // namespace
