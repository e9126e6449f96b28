// The C host calls refuse a configuration that does not read before they open or start anything.
#include "edge/cabi/morva_edge.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(EdgeStart, WithoutAnEngineIsRefused) {
  MorvaEdgeCallStatus status{};
  EXPECT_EQ(morva_edge_start(nullptr, R"({"identity_path": "/nonexistent"})", &status), nullptr);
  ASSERT_EQ(status.code, MORVA_EDGE_CALL_UNEXPECTED_ERROR);
  EXPECT_NE(message_of(status).find("no engine"), std::string::npos);
}

}  // namespace
