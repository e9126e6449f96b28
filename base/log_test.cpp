/*
 * Checks the text parser, the level names, the routing of records to a backend, the summariser's
 * counting and the once-per-change state log. Most tests that look at records install a local
 * CountingBackend, log through the public functions and compare what it collected. The backend and
 * the loggers are shared by the whole process, so each of these tests puts the standard-error
 * backend back before it returns. The summariser's counts are tested on an instance with a clock
 * the test moves by hand.
 */
#include "base/log.hpp"

#include "base/test_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

namespace morva::log {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
using FieldsRow = std::pair<std::string_view, Fields>;

// A function-local static, so the rows exist whenever the suite below is instantiated during
// static initialisation; the string views in them point at literals.
const std::vector<FieldsRow>& fields_rows() {
  static const std::vector<FieldsRow> rows = {
      {"event=PKT_RX iface=3 bytes=120", {{"event", "PKT_RX"}, {"iface", "3"}, {"bytes", "120"}}},
      {"Interface 2 disconnected", {}},
      {"retry queue depth high iface=a_b depth=", {{"iface", "a_b"}, {"depth", ""}}},
      {"=x 1a=2 a-b=3 url=http://h/?q=1 _k=v", {{"url", "http://h/?q=1"}, {"_k", "v"}}},
      {"", {}},
  };
  return rows;
}

class LogFieldsInText : public ::testing::TestWithParam<FieldsRow> {};

TEST_P(LogFieldsInText, KeyValueWordsInOrder) {
  EXPECT_EQ(fields_in_text(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Rows, LogFieldsInText, ::testing::ValuesIn(fields_rows()),
                         morva::test::row_names(fields_rows(), [](const FieldsRow& row) {
                           // The row with the empty text has nothing to make a test name from, so
                           // it is given one.
                           return row.first.empty() ? std::string_view("empty") : row.first;
                         }));

TEST(LogLevelNames, AsMorvaLogGivesThem) {
  EXPECT_EQ(severity_named("debug"), Severity::Debug);
  EXPECT_EQ(severity_named("warning"), Severity::Warn);
  EXPECT_EQ(severity_named("off"), Severity::Off);
  EXPECT_EQ(severity_named("verbose"), std::nullopt);
  EXPECT_EQ(severity_named("INFO"), std::nullopt);
}

TEST(LogStderrBackend, RecordsGoToStandardErrorNeverStandardOutput) {
  auto logger = target_logger("morva_test::stderr");
  const auto level = logger->level();
  // Set by hand because MORVA_LOG in the environment may have chosen another level; put back
  // below.
  logger->set_level(spdlog::level::info);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_event("morva_test::stderr", LogLevel::Info, "structured", {{"key_id", "k1"}, {"count", 3}});
  logger->info("formatted {}", 7);
  spdlog::info("through the default logger");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  logger->set_level(level);
  EXPECT_EQ(out, "");
  // Searched for from the logger's name on, as the time printed before it changes from run to run.
  EXPECT_NE(err.find("[morva_test::stderr] [info] structured key_id=k1 count=3"), std::string::npos) << err;
  EXPECT_NE(err.find("formatted 7"), std::string::npos) << err;
  EXPECT_NE(err.find("through the default logger"), std::string::npos) << err;
}

// A backend that counts what reaches it.
struct CountingBackend final : LogBackend {
  Severity level = Severity::Warn;
  std::vector<std::string> texts;
  std::vector<Severity> severities;
  std::vector<std::vector<std::pair<std::string, std::string>>> fields;
  Severity threshold(std::string_view /*target*/) override { return level; }
  void write(const LogRecord& record) override {
    // Copied into strings, since the record's views end with the call.
    texts.emplace_back(record.text);
    severities.push_back(record.severity);
    fields.emplace_back(record.fields.begin(), record.fields.end());
  }
};

TEST(LogBackends, AnInstalledBackendSetsEveryLoggersLevelAndGetsItsRecords) {
  // Made before the install, so its level can only become warn through the refresh that
  // install_backend() runs; the second logger reads it when it is created.
  auto before = target_logger("morva_test::backend_old");
  CountingBackend backend;
  install_backend(backend);
  auto after = target_logger("morva_test::backend_new");
  EXPECT_EQ(before->level(), spdlog::level::warn);
  EXPECT_EQ(after->level(), spdlog::level::warn);
  log_event("morva_test::backend_old", LogLevel::Info, "below");
  // The value holds a space on purpose: the fields come from the event and keep "1 2" whole, where
  // parsing the text would give "1".
  log_event("morva_test::backend_new", LogLevel::Warn, "shown", {{"a", "1 2"}});
  // Logged straight through spdlog, so its field x is parsed from the line.
  after->warn("line x={}", 5);
  backend.level = Severity::Debug;
  refresh_levels();
  EXPECT_EQ(before->level(), spdlog::level::debug);
  // The backend is a local that the registry points to, so it is replaced before the ASSERT, which
  // leaves the test at once when it fails.
  install_backend(stderr_backend());
  ASSERT_EQ(backend.texts, (std::vector<std::string>{"shown a=1 2", "line x=5"}));
  using F = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(backend.fields[0], (F{{"a", "1 2"}}));
  EXPECT_EQ(backend.fields[1], (F{{"x", "5"}}));
}

// A flood from one source, a flood from many, and a source that comes back after a quiet spell.
TEST(LogSummariser, OneLineAWindowPerKindAndSourceWhateverTheFlood) {
  // Starts an hour past zero, because a zero time stands for a source not yet let through.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Summariser summariser(std::chrono::seconds(60), 3, [&] { return now; });
  EXPECT_EQ(summariser.admit("malformed", "a"), 0U);
  for (int i = 0; i < 10'000; ++i) EXPECT_EQ(summariser.admit("malformed", "a"), std::nullopt);
  EXPECT_EQ(summariser.admit("verify", "a"), 0U);  // another kind is its own
  now += std::chrono::seconds(59);
  EXPECT_EQ(summariser.admit("malformed", "a"), std::nullopt);
  now += std::chrono::seconds(1);
  // The 10,000 events of the loop and the one at 59 seconds.
  EXPECT_EQ(summariser.admit("malformed", "a"), 10'001U);
  EXPECT_EQ(summariser.admit("malformed", "a"), std::nullopt);

  // Many sources: two more get lines of their own, the rest share "others".
  std::size_t let_through = 0;
  for (int i = 0; i < 5'000; ++i) let_through += summariser.admit("malformed", fmt::format("s{}", i)) ? 1 : 0;
  // With "a" in one of the three places, s0 and s1 take the other two and s2 passes as the first
  // event of "others"; the remaining 4,997 are only counted.
  EXPECT_EQ(let_through, 3U);
  // A window later the quiet sources make room, and what they held back is told under "others".
  now += std::chrono::seconds(60);
  // Still has its entry, with nothing held back since its first event.
  EXPECT_EQ(summariser.admit("malformed", "s0"), 0U);
  // The kind is full, so "a" and s1, both quiet for the window, are dropped, and the one event "a"
  // had held back is added to the count of "others". s0 was let through a moment ago and stays.
  EXPECT_EQ(summariser.admit("malformed", "fresh"), 0U);
}

TEST(LogSummariser, WritesItsLinesWithSourceAndCountAtTheLevelAsked) {
  CountingBackend backend;
  backend.level = Severity::Info;
  install_backend(backend);
  // Uses the process's summariser on the real clock, so the one line expected relies on the loop
  // taking less than a minute.
  for (int i = 0; i < 1000; ++i)
    log_summarised("morva_test::summary", LogLevel::Info, "bad_request", "10.0.0.1:9",
                   "dropped a bad request", {{"reason", "parse"}});
  // Stopped by the level check, although its source is new and would have been let through.
  log_summarised("morva_test::summary", LogLevel::Debug, "bad_request", "10.0.0.2:9", "below the level");
  install_backend(stderr_backend());
  ASSERT_EQ(backend.texts,
            (std::vector<std::string>{"dropped a bad request reason=parse source=10.0.0.1:9"}));
}

// A value a peer chose cannot forge a line: one that would not print on one line is shown in its
// debug form, in the text and the record's fields; a summary's source alike. Plain values stay.
TEST(LogFields, AValueThatWouldBreakTheLineIsShownEscaped) {
  CountingBackend backend;
  backend.level = Severity::Info;
  install_backend(backend);
  const std::string forged = "KIDMARK\nINJECTED line level=ERROR";
  log_event("morva_test::fields", LogLevel::Info, "refused", {{"kid", forged}, {"kind", "7"}});
  log_summarised("morva_test::fields", LogLevel::Info, "refused_kind", "peer\r\nlevel=ERROR", "refused",
                 {{"reason", "tab\there"}});
  install_backend(stderr_backend());
  ASSERT_EQ(backend.texts.size(), 2U);
  // In a raw string \n is a backslash and an n, the two characters the escaped value shows; the
  // plain value of kind gets no quotes.
  EXPECT_EQ(backend.texts[0], R"(refused kid="KIDMARK\nINJECTED line level=ERROR" kind=7)");
  EXPECT_EQ(backend.texts[1], R"(refused reason="tab\there" source="peer\r\nlevel=ERROR")");
  for (const auto& text : backend.texts) EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos) << text;
  EXPECT_EQ(backend.fields[0][0].second, R"("KIDMARK\nINJECTED line level=ERROR")");
  EXPECT_EQ(backend.fields[0][1].second, "7");
}

TEST(LogStateChange, OneWarningWhenItGoesOneInfoWhenItComesBack) {
  CountingBackend backend;
  // Low enough for the failures between the changes to reach the backend too.
  backend.level = Severity::Debug;
  install_backend(backend);
  StateChange store("morva_test::state");
  store.holding("back");  // never gone: nothing
  // The first call changes the state and warns; the other four are DEBUG.
  for (int i = 0; i < 5; ++i) store.failing("gone; check the database", {{"error", "refused"}});
  store.holding("back");
  store.holding("back");
  // A new failure after a recovery is a change again, hence the second warning at index 6.
  store.failing("gone; check the database");
  install_backend(stderr_backend());
  using S = Severity;
  ASSERT_EQ(backend.severities,
            (std::vector<S>{S::Warn, S::Debug, S::Debug, S::Debug, S::Debug, S::Info, S::Warn}));
  EXPECT_EQ(backend.texts[0], "gone; check the database error=refused");
  EXPECT_EQ(backend.texts[5], "back");
  EXPECT_EQ(backend.texts[6], "gone; check the database");
}

TEST(LogDeathTest, MorvaLogSetsTheStandardErrorLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the variable at start
  ::setenv("MORVA_LOG", "error", 1);
  // Covers both sides of the level: the text on the child's standard error shows that an error
  // passes, and exit code 0 that a warning would not.
  EXPECT_EXIT(
      {
        log_event("morva_test::env", LogLevel::Error, "shown at error");
        std::exit(target_logger("morva_test::env")->should_log(spdlog::level::warn) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "shown at error");
  ::unsetenv("MORVA_LOG");
}

}  // namespace
}  // namespace morva::log
