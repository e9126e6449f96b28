// The PostgreSQL bounds from the environment: the defaults, each variable's override in seconds
// (fractions and 0 taken), and a value that does not read refused with the variable named.
#include "persist/store/open/postgres_settings.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct SettingsCase {
  const char* name;
  // The transparent comparator std::less<> lets find take the string_view name without building a
  // string.
  std::map<std::string, std::string, std::less<>> env;
  PostgresSettings expected;
  std::string error;  // "" = read
};

const std::vector<SettingsCase>& settings_cases() {
  // Being a function-local static, the table is built on first use and both calls in the suite
  // registration see the same vector. An expected value of {} means the struct's defaults. In
  // "each set", 2.5 becomes 2500 ms and rounds up to 3 s, while 0.25 stays 250 ms. The refusals
  // fail at different checks: "10s" leaves the s unread, "inf" parses but is not finite, and an
  // empty text has no number at all.
  static const std::vector<SettingsCase> cases = {
      {"defaults", {}, {}, ""},
      {"each set",
       {{"MORVA_PERSIST_PG_STATEMENT_TIMEOUT", "5"},
        {"MORVA_PERSIST_PG_COMMIT_TIMEOUT", "0.25"},
        {"MORVA_PERSIST_PG_CONNECT_TIMEOUT", "2.5"},
        {"MORVA_PERSIST_PG_CONNECTION_LIFETIME", "0"}},
       {milliseconds(5000), milliseconds(250), seconds(3), milliseconds(0)},
       ""},
      {"not a number",
       {{"MORVA_PERSIST_PG_COMMIT_TIMEOUT", "10s"}},
       {},
       "MORVA_PERSIST_PG_COMMIT_TIMEOUT must be a number of seconds, 0 or more (got \"10s\")"},
      {"negative",
       {{"MORVA_PERSIST_PG_STATEMENT_TIMEOUT", "-1"}},
       {},
       "MORVA_PERSIST_PG_STATEMENT_TIMEOUT must be a number of seconds, 0 or more (got \"-1\")"},
      {"empty",
       {{"MORVA_PERSIST_PG_CONNECTION_LIFETIME", ""}},
       {},
       "MORVA_PERSIST_PG_CONNECTION_LIFETIME must be a number of seconds, 0 or more (got \"\")"},
      {"not finite",
       {{"MORVA_PERSIST_PG_CONNECT_TIMEOUT", "inf"}},
       {},
       "MORVA_PERSIST_PG_CONNECT_TIMEOUT must be a number of seconds, 0 or more (got \"inf\")"},
  };
  return cases;
}

class PostgresSettingsFromEnv : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(PostgresSettingsFromEnv, ReadsEachVariableOrNamesTheOneThatDoesNotRead) {
  const SettingsCase& c = GetParam();
  // The map stands in for the process environment, so rows cannot affect one another. A missing
  // name gives nullopt and keeps the default, unlike a variable set to empty text, which is
  // refused.
  auto read = postgres_settings_from([&](std::string_view name) -> std::optional<std::string> {
    auto at = c.env.find(name);
    if (at == c.env.end()) return std::nullopt;
    return at->second;
  });
  // A refused row ends here, since there is no value to compare.
  if (!c.error.empty()) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error();
  // PostgresSettings has no equality operator, so a field added to it needs its own line here.
  EXPECT_EQ(read->statement_timeout, c.expected.statement_timeout);
  EXPECT_EQ(read->commit_timeout, c.expected.commit_timeout);
  EXPECT_EQ(read->connect_timeout, c.expected.connect_timeout);
  EXPECT_EQ(read->connection_lifetime, c.expected.connection_lifetime);
}

// A row added to settings_cases() becomes a test of its own without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, PostgresSettingsFromEnv, ::testing::ValuesIn(settings_cases()),
                         morva::test::row_names(settings_cases(), &SettingsCase::name));

}  // namespace
}  // namespace morva::persist::store
