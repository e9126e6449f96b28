// Byte sizes, cache modes from the environment and the constructor, the sweeper settings they
// select, and the disk-pressure overrides (constructor, then environment).
#include "persist/engine/engine_settings.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace morva::persist::engine {
namespace {

// Pins the settings rules with tables of rows run as parameterized tests, plus single tests for
// cases that need several steps. Tables are function-local statics because each is read twice,
// once for the values and once for the row names, and the first use has to find it built.
// Environment cases leave the process environment alone: this helper moves a map into the lookup
// the parsers take, so a name missing from the map reads as unset. Expected values are literals,
// so a changed default in the engine fails a row here.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparator takes only std::string keys, so the view has to be copied
    // before the search.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The text is both the input and the source of the row's name, so a failing row can be found by
// what it parses.
struct ByteSizeCase {
  const char* text;
  std::uint64_t expected;
};

const std::vector<ByteSizeCase>& byte_size_cases() {
  // Both unit families are covered: 10 MiB is 10 * 1024^2, while 1.5GB is 1.5 * 1000^3. The last
  // row is 16383 * 2^50 = 2^64 - 2^50, which still fits; one more PiB would be exactly 2^64.
  static const std::vector<ByteSizeCase> cases = {
      {"10 MiB", 10'485'760},
      {" 1.5GB ", 1'500'000'000},
      {"5kib", 5120},
      {"5KiB", 5120},
      {"42", 42},
      {"7 b", 7},
      {"0", 0},
      {".5 kb", 500},
      {"1. KB", 1000},
      {"2.9", 2},  // truncated toward zero
      {"1 pib", 1'125'899'906'842'624},
      {"16383 PiB", 18'445'618'173'802'708'992u},  // the largest PiB count below 2^64
  };
  return cases;
}

class ParseByteSizeValues : public ::testing::TestWithParam<ByteSizeCase> {};

TEST_P(ParseByteSizeValues, Read) {
  const ByteSizeCase& c = GetParam();
  auto got = parse_byte_size(c.text);
  // This has to stop the test, because the next line dereferences the result, which is undefined
  // when it holds an error. The streamed error() is evaluated only on failure, when there is one.
  ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
  EXPECT_EQ(*got, c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseByteSizeValues, ::testing::ValuesIn(byte_size_cases()),
                         morva::test::row_names(byte_size_cases(), &ByteSizeCase::text));

// The message is the full text, so a row pins the echoed input as well as the reason.
struct ByteSizeRefusalCase {
  const char* text;
  const char* message;
};

const std::vector<ByteSizeRefusalCase>& byte_size_refusal_cases() {
  // The input is echoed as received, white space included, but the unit is echoed in lower case:
  // "12 MB/s" reports mb/s. A sign is not part of the number, so -5 has no numeric component, and
  // 1e3 reads as 1 with the unit e3. The last row is 2^64, one above the largest value.
  static const std::vector<ByteSizeRefusalCase> cases = {
      {"", "invalid byte size : empty"},
      {" \t ", "invalid byte size  \t : empty"},
      {"-5", "invalid byte size -5: no numeric component"},
      {"+5", "invalid byte size +5: no numeric component"},
      {"GB", "invalid byte size GB: no numeric component"},
      {"1.2.3", "invalid byte size 1.2.3: numeric component not a number"},
      {".", "invalid byte size .: numeric component not a number"},
      {"1e3", "invalid byte size 1e3: unknown unit e3"},
      {"12 MB/s", "invalid byte size 12 MB/s: unknown unit mb/s"},
      // Saturating to the largest value would read as "no budget": refused instead.
      {"20000000 PiB", "invalid byte size 20000000 PiB: exceeds 18446744073709551615 bytes"},
      {"18446744073709551616", "invalid byte size 18446744073709551616: exceeds 18446744073709551615 bytes"},
  };
  return cases;
}

class ParseByteSizeRefusals : public ::testing::TestWithParam<ByteSizeRefusalCase> {};

TEST_P(ParseByteSizeRefusals, Refused) {
  const ByteSizeRefusalCase& c = GetParam();
  auto got = parse_byte_size(c.text);
  // Calling error() on a result that holds a value is undefined, so an accepted text must end the
  // test here.
  ASSERT_FALSE(got.has_value()) << c.text;
  EXPECT_EQ(got.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseByteSizeRefusals, ::testing::ValuesIn(byte_size_refusal_cases()),
                         morva::test::row_names(byte_size_refusal_cases(), &ByteSizeRefusalCase::text));

// 400 nines lie far above the largest double, about 1.8e308, so the finiteness check refuses them
// before the 64-bit limit that stops 20000000 PiB. Comparing only the reason keeps the digits out
// of the expectation.
TEST(ParseByteSize, InfinityIsRefused) {
  // Read as infinity: not finite.
  EXPECT_EQ(parse_byte_size(std::string(400, '9')).error().reason, "must be a finite non-negative number");
}

// An empty expectation means no cache setting at all, which is not the same as a Server mode
// without a budget.
struct CacheEnvironmentCase {
  const char* name;
  std::map<std::string, std::string> vars;
  std::optional<CacheMode> expected;
};

const std::vector<CacheEnvironmentCase>& cache_environment_cases() {
  // With no mode named, a byte count selects Cache and a lone TTL selects Server. A named proxy
  // starts from 60 seconds and 100 MiB (104,857,600), so a dropped value leaves the default
  // standing. The TTL accepts a plus sign, which byte sizes refuse, and 4294967296 is 2^32, one
  // more than its 32 bits hold.
  static const std::vector<CacheEnvironmentCase> cases = {
      {"nothing set", {}, std::nullopt},
      {"only bytes: cache mode",
       {{"MORVA_PERSIST_CACHE_BYTES", "5GB"}},
       CacheMode{CacheModeKind::Cache, std::nullopt, 5'000'000'000}},
      {"only TTL: server, TTL ignored",
       {{"MORVA_PERSIST_CACHE_TTL_SECONDS", "10"}},
       CacheMode{CacheModeKind::Server, std::nullopt, std::nullopt}},
      {"Proxy with TTL",
       {{"MORVA_PERSIST_CACHE_MODE", " Proxy "}, {"MORVA_PERSIST_CACHE_TTL_SECONDS", "+10"}},
       CacheMode{CacheModeKind::Proxy, 10, 104'857'600}},
      {"unknown mode drops everything",
       {{"MORVA_PERSIST_CACHE_MODE", "edge"}, {"MORVA_PERSIST_CACHE_BYTES", "1GB"}},
       std::nullopt},
      {"unreadable TTL and bytes are dropped",
       {{"MORVA_PERSIST_CACHE_MODE", "proxy"},
        {"MORVA_PERSIST_CACHE_TTL_SECONDS", "-1"},
        {"MORVA_PERSIST_CACHE_BYTES", "lots"}},
       CacheMode{CacheModeKind::Proxy, 60, 104'857'600}},
      {"TTL over 32 bits is dropped",
       {{"MORVA_PERSIST_CACHE_MODE", "proxy"}, {"MORVA_PERSIST_CACHE_TTL_SECONDS", "4294967296"}},
       CacheMode{CacheModeKind::Proxy, 60, 104'857'600}},
      {"server keeps no budget",
       {{"MORVA_PERSIST_CACHE_MODE", "server"}, {"MORVA_PERSIST_CACHE_BYTES", "1GB"}},
       CacheMode{CacheModeKind::Server, std::nullopt, std::nullopt}},
  };
  return cases;
}

class CacheSettingsFromEnvironment : public ::testing::TestWithParam<CacheEnvironmentCase> {};

TEST_P(CacheSettingsFromEnvironment, Read) {
  const CacheEnvironmentCase& c = GetParam();
  // Equality covers the kind, TTL and bytes together, so a TTL left behind on a Server result
  // fails the row.
  EXPECT_EQ(cache_settings_from_env(env_of(c.vars)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheSettingsFromEnvironment, ::testing::ValuesIn(cache_environment_cases()),
                         morva::test::row_names(cache_environment_cases(), &CacheEnvironmentCase::name));

// The expectation has two layers: an error text, or a success that may itself hold no setting.
struct CacheArgumentsCase {
  const char* name;
  std::optional<CacheMode> env;
  CacheArguments args;
  std::expected<std::optional<CacheMode>, std::string> expected;
};

const std::vector<CacheArgumentsCase>& cache_arguments_cases() {
  // 5 GB differs from the Cache default of 10 GiB, so the row using it can tell a replaced setting
  // from a merged one. Had the environment's bytes survived, the result would be 5,000,000,000 and
  // not 10,737,418,240.
  const auto env_cache = CacheMode{CacheModeKind::Cache, std::nullopt, 5'000'000'000};
  static const std::vector<CacheArgumentsCase> cases = {
      {"nothing", std::nullopt, {}, std::optional<CacheMode>()},
      {"the mode replaces the environment wholesale",
       env_cache,
       {"cache", std::nullopt, std::nullopt},
       std::optional<CacheMode>(CacheMode{CacheModeKind::Cache, std::nullopt, 10'737'418'240})},
      {"a TTL for proxy",
       std::nullopt,
       {"proxy", 7, std::nullopt},
       std::optional<CacheMode>(CacheMode{CacheModeKind::Proxy, 7, 104'857'600})},
      {"a TTL without proxy is ignored",
       std::nullopt,
       {"cache", 7, std::nullopt},
       std::optional<CacheMode>(CacheMode{CacheModeKind::Cache, std::nullopt, 10'737'418'240})},
      {"bytes alone make cache mode",
       std::nullopt,
       {std::nullopt, std::nullopt, "2 GiB"},
       std::optional<CacheMode>(CacheMode{CacheModeKind::Cache, std::nullopt, 2'147'483'648})},
      {"a bad mode",
       std::nullopt,
       {"edge", std::nullopt, std::nullopt},
       std::unexpected(std::string("invalid cache_mode edge (expected proxy|cache|server)"))},
      {"bad bytes name the setting",
       std::nullopt,
       {std::nullopt, std::nullopt, "10 parsecs"},
       std::unexpected(std::string("max_cache_bytes: invalid byte size 10 parsecs: unknown unit parsecs"))},
      {"a typo too large is an error, not eviction off",
       std::nullopt,
       {std::nullopt, std::nullopt, "20000000000 PB"},
       std::unexpected(std::string(
           "max_cache_bytes: invalid byte size 20000000000 PB: exceeds 18446744073709551615 bytes"))},
  };
  return cases;
}

class CacheSettingsConstructorArguments : public ::testing::TestWithParam<CacheArgumentsCase> {};

TEST_P(CacheSettingsConstructorArguments, Resolved) {
  const CacheArgumentsCase& c = GetParam();
  // Two results are equal only when both hold equal values or both hold equal errors, so this pins
  // the exact error text too.
  EXPECT_EQ(resolve_cache_settings(c.env, c.args), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheSettingsConstructorArguments,
                         ::testing::ValuesIn(cache_arguments_cases()),
                         morva::test::row_names(cache_arguments_cases(), &CacheArgumentsCase::name));

// The interval is in whole seconds, while the config keeps nanoseconds; chrono converts them
// without loss for the comparison.
struct ReplicationConfigCase {
  const char* name;
  std::optional<CacheMode> mode;
  std::chrono::seconds interval;
  std::uint64_t budget;
  double utilization;
  double half_life;
};

const std::vector<ReplicationConfigCase>& replication_config_cases() {
  using std::chrono::seconds;
  // For a proxy the sweep interval is the TTL held between 1 and 30 seconds: 0 gives 1, 10 stays
  // 10, 100 gives 30. Cache changes only the budget, while Server sweeps every 300 seconds with a
  // 90-day half-life and ignores its byte count.
  static const std::vector<ReplicationConfigCase> cases = {
      {"nothing set", std::nullopt, seconds(60), NO_STORAGE_BUDGET, 0.92, 30},
      {"proxy ttl 10", CacheMode{CacheModeKind::Proxy, 10, 1000}, seconds(10), 1000, 0.5, 0.5},
      {"proxy ttl 0 reads as 1", CacheMode{CacheModeKind::Proxy, 0, 1000}, seconds(1), 1000, 0.5, 0.5},
      {"proxy ttl 100 capped at 30", CacheMode{CacheModeKind::Proxy, 100, 1000}, seconds(30), 1000, 0.5, 0.5},
      {"cache", CacheMode{CacheModeKind::Cache, std::nullopt, 5000}, seconds(60), 5000, 0.92, 30},
      {"server with bytes keeps no budget", CacheMode{CacheModeKind::Server, std::nullopt, 1'000'000'000},
       seconds(300), NO_STORAGE_BUDGET, 0.92, 90},
  };
  return cases;
}

class ReplicationConfigRows : public ::testing::TestWithParam<ReplicationConfigCase> {};

TEST_P(ReplicationConfigRows, ChosenByCacheMode) {
  const ReplicationConfigCase& c = GetParam();
  const ReplicationConfig r = replication_config_for(c.mode);
  EXPECT_EQ(r.sweep_interval, c.interval) << c.name;
  EXPECT_EQ(r.storage_budget_bytes, c.budget) << c.name;
  // Compared exactly, without a tolerance, so the config must carry these very constants and not
  // results that picked up rounding.
  EXPECT_EQ(r.steady_state_utilization, c.utilization) << c.name;
  EXPECT_EQ(r.decay_half_life_days, c.half_life) << c.name;
  // No cache mode may touch the trust threshold, so the expected value is fixed here and has no
  // column in the table.
  EXPECT_EQ(r.trust_threshold, 0.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplicationConfigRows, ::testing::ValuesIn(replication_config_cases()),
                         morva::test::row_names(replication_config_cases(), &ReplicationConfigCase::name));

TEST(DiskPressureSettings, OverridesThenEnvironment) {
  store::DiskPressureSettings base;
  base.monitor_path = "/data";
  DiskPressureOverrides o;
  // One threshold is given as text and the next as a count, so both alternatives of the variant
  // are exercised. 3 GiB is 3 * 1024^3 = 3,221,225,472.
  o.warn_free_bytes = std::string("3 GiB");
  o.crit_free_bytes = std::uint64_t{123};
  o.poll_interval_seconds = 7;
  o.monitor_path = "/elsewhere";
  auto applied = apply_disk_pressure_overrides(base, o);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->warn_free_bytes, 3'221'225'472u);
  EXPECT_EQ(applied->crit_free_bytes, 123u);
  // Not overridden, so the default of 500 MiB (500 * 1,048,576) must come through.
  EXPECT_EQ(applied->stop_free_bytes, 524'288'000u);
  EXPECT_EQ(applied->poll_interval, std::chrono::seconds(7));
  EXPECT_EQ(applied->monitor_path, "/elsewhere");

  // The environment wins over the constructor; what does not read is ignored.
  const auto env = env_of({{"MORVA_PERSIST_DISK_WARN_BYTES", "1GiB"},
                           {"MORVA_PERSIST_DISK_STOP_BYTES", "a lot"},
                           {"MORVA_PERSIST_DISK_HOST_AT_RISK_BYTES", "0"},
                           {"MORVA_PERSIST_DISK_POLL_INTERVAL", " +12 "}});
  // The settings are passed by value, so the constructor's result stays unchanged and serves as
  // the starting point again for the 5s check below.
  const auto final_settings = apply_disk_pressure_env(*applied, env);
  EXPECT_EQ(final_settings.warn_free_bytes, 1'073'741'824u);
  EXPECT_EQ(final_settings.stop_free_bytes, 524'288'000u);
  // Zero is a readable size and has to replace the default; it must not be taken for unset.
  EXPECT_EQ(final_settings.host_at_risk_bytes, 0u);
  EXPECT_EQ(final_settings.poll_interval, std::chrono::seconds(12));
  // The interval takes whole seconds without a unit, so 5s does not read and the constructor's 7
  // remains.
  EXPECT_EQ(
      apply_disk_pressure_env(*applied, env_of({{"MORVA_PERSIST_DISK_POLL_INTERVAL", "5s"}})).poll_interval,
      std::chrono::seconds(7));

  // Two texts are unreadable here. Overrides are read in field order, so the good warn value
  // passes, stop_free_bytes fails first, and host_at_risk_bytes must not appear in the error.
  DiskPressureOverrides bad;
  bad.warn_free_bytes = std::uint64_t{1};
  bad.stop_free_bytes = std::string("1 zb");
  bad.host_at_risk_bytes = std::string("also bad");
  auto refused = apply_disk_pressure_overrides(base, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "disk_pressure.stop_free_bytes: invalid byte size 1 zb: unknown unit zb");
}

// Presence depends on the name alone: an unreadable or even empty value counts as set, though it
// changes no setting, while a cache variable does not count.
TEST(DiskPressureSettings, EnvironmentPresence) {
  EXPECT_FALSE(disk_pressure_env_present(env_of({{"MORVA_PERSIST_CACHE_BYTES", "1"}})));
  EXPECT_TRUE(disk_pressure_env_present(env_of({{"MORVA_PERSIST_DISK_POLL_INTERVAL", "not a number"}})));
  EXPECT_TRUE(disk_pressure_env_present(env_of({{"MORVA_PERSIST_DISK_CRIT_BYTES", ""}})));
}

}  // namespace
}  // namespace morva::persist::engine
