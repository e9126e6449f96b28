// Analytics argument records: both forms of every record, the defaulted and optional members,
// the cursor writers, and the listings' page-size and cursor-version refusals.
#include "persist/records/analytics/analytics_filters.hpp"

#include "base/test_rows.hpp"
#include "persist/records/listing_page.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::Timestamp;
using morva::persist::records::check_task_listing;
using morva::persist::records::check_trace_listing;
using morva::persist::records::CorpusShapeFilter;
using morva::persist::records::EdgeEventFilterJson;
using morva::persist::records::EventFilterJson;
using morva::persist::records::new_cursor_v1;
using morva::persist::records::RepositoryFilter;
using morva::persist::records::StoreBackend;
using morva::persist::records::TaskClass;
using morva::persist::records::TaskCursor;
using morva::persist::records::TimeWindow;
using morva::persist::records::TraceCursor;
using morva::persist::records::TraceFilter;
using morva::persist::records::TraceLevel;
using morva::persist::records::testing::error_of;

// Reads both texts, requires equal records, and requires the written form to read back equal.
template <class T>
T read_both_forms(std::string_view object, std::string_view array) {
  // The object form finds members by key and the array form by position in declaration order.
  // Giving both texts for one value ties the key names and the declared order together.
  const auto from_object = json::read_text<T>(object);
  const auto from_array = json::read_text<T>(array);
  // The streamed message is evaluated only when the expectation fails, so `error()` is not called
  // on a result that holds a value.
  EXPECT_TRUE(from_object) << object << ": " << from_object.error().text();
  EXPECT_TRUE(from_array) << array << ": " << from_array.error().text();
  // The ASSERT macros need a function returning void, so this one uses EXPECT and leaves by hand.
  // Without the early return the next lines would dereference an empty result. The caller then
  // goes on with a default record in a test already marked failed.
  if (!from_object || !from_array) return T{};
  EXPECT_EQ(*from_object, *from_array) << object;
  // Writing one of the two records is enough, since they were just compared. The writer produces
  // the object form, so the array form is only ever tested as input.
  const std::string written = json::write_compact(*from_object);
  const auto again = json::read_text<T>(written);
  EXPECT_TRUE(again && *again == *from_object) << written;
  return *from_object;
}

// This text is 63 characters long, and some expected error columns further down count them.
// Respelling the window, for example with fractional seconds, shifts those columns.
constexpr std::string_view kWindow = R"({"since":"2026-05-01T00:00:00Z","until":"2026-05-02T00:00:00Z"})";
// The same instants as the two ends of `kWindow`, given as Unix seconds so that the parsed text is
// checked against independent numbers. They lie 86400 seconds, one day, apart.
const Timestamp kMay1 = Timestamp::from_unix_seconds(1777593600);
const Timestamp kMay2 = Timestamp::from_unix_seconds(1777680000);

// `rest` is pasted directly after the window object, so it must be empty or begin with a comma.
// The closing brace is added here.
std::string with_window(std::string_view rest) {
  return std::string(R"({"window":)") + std::string(kWindow) + std::string(rest) + "}";
}

TEST(AnalyticsFilters, TimeWindowIsHalfOpenAndUnchecked) {
  // The array spells `since` as 02:00 at offset +02:00, which is midnight UTC. The two forms are
  // equal only if the offset is applied and instants, not texts, are compared.
  const auto w =
      read_both_forms<TimeWindow>(kWindow, R"(["2026-05-01T02:00:00+02:00","2026-05-02T00:00:00Z"])");
  EXPECT_EQ(w, (TimeWindow{kMay1, kMay2}));
  // The start belongs to the window and the end does not, so adjoining windows share no instant.
  EXPECT_TRUE(w.contains(kMay1));
  EXPECT_FALSE(w.contains(kMay2));
  // The reader does not compare the instants; the checked construction does.
  const auto reversed =
      json::read_text<TimeWindow>(R"({"since":"2026-05-02T00:00:00Z","until":"2026-05-01T00:00:00Z"})");
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(reversed);
  // With the ends swapped, a time would have to be at or after May 2 and also before May 1, so
  // `contains` is false for every instant.
  EXPECT_FALSE(reversed->contains(kMay1));
  EXPECT_TRUE(TimeWindow::checked(kMay1, kMay2).has_value());
  EXPECT_EQ(TimeWindow::checked(kMay2, kMay1).error().message(),
            "invalid argument: TimeWindow: since (2026-05-02 00:00:00 UTC) must be < until (2026-05-01 "
            "00:00:00 UTC)");
  // Equal ends are refused as well, because the comparison is strict. Such a window would hold
  // nothing.
  EXPECT_EQ(TimeWindow::checked(kMay1, kMay1).error().message(),
            "invalid argument: TimeWindow: since (2026-05-01 00:00:00 UTC) must be < until (2026-05-01 "
            "00:00:00 UTC)");
}

TEST(AnalyticsFilters, TraceFilterEveryMemberOptionalButPositional) {
  EXPECT_EQ(json::read_text<TraceFilter>("{}").value(), TraceFilter{});
  // For an optional member an explicit null reads the same as an absent key.
  EXPECT_EQ(json::read_text<TraceFilter>(R"({"trace_level":null})").value(), TraceFilter{});
  // The array has no keys, so null holds the place of each member left out. Here positions 2, 4, 5
  // and 8 are null, and "WORK" lands in the ninth, `cognitive_state`.
  const auto f = read_both_forms<TraceFilter>(
      std::string(R"({"time_window":)") + std::string(kWindow) +
          R"(,"agent_name":"a","trace_level":"full_traces","signature_verified":false,"cognitive_state":"WORK"})",
      std::string("[") + std::string(kWindow) + R"(,null,"a",null,null,"full_traces",false,null,"WORK"])");
  EXPECT_EQ(f.trace_level, TraceLevel::full_traces);
  // An empty optional does not equal false, so this also shows that a given false is kept apart
  // from an absent member.
  EXPECT_EQ(f.signature_verified, false);
  // Empty optional members are left out of the written text rather than written as null.
  EXPECT_EQ(json::write_compact(TraceFilter{}), "{}");
}

TEST(AnalyticsFilters, CorpusShapeAndRepositoryFilters) {
  // The object names its members in another order than the declaration, which is allowed. The
  // array must follow the declaration, so two nulls stand before the domain.
  const auto shape = read_both_forms<CorpusShapeFilter>(
      std::string(R"({"deployment_domain":"d","time_window":)") + std::string(kWindow) + "}",
      std::string("[") + std::string(kWindow) + R"(,null,null,"d"])");
  EXPECT_EQ(shape.deployment_domain, "d");

  // Window alone: three empty lists, no task classes, fragility_only false.
  const auto bare =
      read_both_forms<RepositoryFilter>(with_window(""), std::string("[") + std::string(kWindow) + "]");
  EXPECT_EQ(bare, (RepositoryFilter{TimeWindow{kMay1, kMay2}, {}, {}, {}, {}, false}));
  // Unlike empty optionals, defaulted members are written even when they hold their default, in
  // declaration order.
  EXPECT_EQ(json::write_compact(bare),
            std::string(R"({"window":{"since":"2026-05-01T00:00:00Z","until":"2026-05-02T00:00:00Z"},)") +
                R"("agent_id_hashes":[],"deployment_domains":[],"cohort_scope_in":[],"task_classes":[],)" +
                R"("fragility_only":false})");

  // Defaulted members refuse null, so in the array form the two unused lists before
  // `cohort_scope_in` are filled with [] instead.
  const auto full = read_both_forms<RepositoryFilter>(
      with_window(
          R"(,"task_classes":["qa_eval","other"],"fragility_only":true,"cohort_scope_in":["species"])"),
      std::string("[") + std::string(kWindow) + R"(,[],[],["species"],["qa_eval","other"],true])");
  EXPECT_EQ(full.task_classes, (std::vector<TaskClass>{TaskClass::qa_eval, TaskClass::other}));
  EXPECT_TRUE(full.fragility_only);
}

TEST(AnalyticsFilters, DetectionEventFilters) {
  EXPECT_EQ(json::read_text<EventFilterJson>(R"({"trace_id":null,"detector":null,"since":null})").value(),
            json::read_text<EventFilterJson>("{}").value());
  // The fractions .250 and .25 name the same instant, 250 milliseconds past the second, so the
  // number of digits given must not matter.
  const auto events =
      read_both_forms<EventFilterJson>(R"({"since":"2026-05-01T00:00:00.250Z","detector":"drift"})",
                                       R"([null,"drift","2026-05-01T00:00:00.25Z"])");
  EXPECT_EQ(events.since, Timestamp::from_unix_millis(1777593600250));

  const auto edge = read_both_forms<EdgeEventFilterJson>(
      R"({"limit":500,"peer_key_id":"k1","recorded_after":"2026-05-01T00:00:00Z"})",
      R"([null,"k1",null,"2026-05-01T00:00:00Z",500])");
  EXPECT_EQ(edge.effective_limit(), 500u);
  // A null limit leaves the optional empty, and `effective_limit` then falls back to
  // EDGE_EVENT_DEFAULT_LIMIT.
  EXPECT_EQ(json::read_text<EdgeEventFilterJson>(R"({"limit":null})").value().effective_limit(), 1000u);
  // The largest 64-bit unsigned value must read exactly, without passing through a signed or
  // floating type. The reader sets no lower ceiling: LISTING_LIMIT_MAX applies to the listings,
  // not to this filter.
  EXPECT_EQ(json::read_text<EdgeEventFilterJson>(R"({"limit":18446744073709551615})").value().limit,
            UINT64_MAX);
}

TEST(AnalyticsFilters, CursorsWriteAllMembersAndReadBack) {
  // One microsecond past midnight, so the written cursor needs all six fractional digits. Dropping
  // them would move the paging position.
  const TraceCursor trace = new_cursor_v1<TraceCursor>(Timestamp::from_unix_micros(1777593600000001), "tr-9");
  const std::string trace_text = json::write_compact(trace);
  EXPECT_EQ(trace_text,
            R"({"version":"v1","last_started_at":"2026-05-01T00:00:00.000001Z","last_trace_id":"tr-9"})");
  EXPECT_EQ(read_both_forms<TraceCursor>(trace_text, R"(["v1","2026-05-01T00:00:00.000001Z","tr-9"])"),
            trace);

  const TaskCursor task = new_cursor_v1<TaskCursor>(kMay1, "task-3");
  // The text is used again below as input for the wrong cursor type. The column expected there,
  // 34, is the end of the offending key: 16 characters up to and including the comma, then 18 for
  // the quoted key.
  const std::string task_text = json::write_compact(task);
  EXPECT_EQ(task_text,
            R"({"version":"v1","last_earliest_at":"2026-05-01T00:00:00Z","last_task_id":"task-3"})");
  EXPECT_EQ(read_both_forms<TaskCursor>(task_text, R"(["v1","2026-05-01T00:00:00Z","task-3"])"), task);

  // A task listing's cursor handed to the trace listing: its first member the trace cursor does not
  // name is refused.
  EXPECT_EQ(
      error_of<TraceCursor>(task_text),
      "unknown field `last_earliest_at`, expected one of `version`, `last_started_at`, `last_trace_id` at "
      "line 1 column 34");
}

// `read` points to one instantiation of `error_of`, which hides the record type behind a common
// signature. One table can therefore hold refusals of different records.
struct AnalyticsFiltersReadRefusalCase {
  std::string input;
  std::string (*read)(std::string_view);
  const char* text;
};

const std::vector<AnalyticsFiltersReadRefusalCase>& analytics_filters_read_refusal_cases() {
  // A `std::string` copy, since the rows join it with + and a string view does not offer that with
  // literals.
  const std::string window = std::string(kWindow);
  // The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid. The column in a message counts from 1 to the end of the refused token,
  // or to the closing bracket when something is missing. For `qa-eval` that is 10 characters
  // before the window, 63 for the window, 16 through the key's colon and 10 through the value,
  // giving 99.
  static const std::vector<AnalyticsFiltersReadRefusalCase> cases = {
      {R"({"since":"2026-05-01T00:00:00Z"})", error_of<TimeWindow>,
       "missing field `until` at line 1 column 32"},
      {R"(["2026-05-01T00:00:00Z"])", error_of<TimeWindow>,
       "invalid length 1, expected struct TimeWindow with 2 elements at line 1 column 24"},
      {R"({"since":"2026-05-01T00:00:00","until":"2026-05-02T00:00:00Z"})", error_of<TimeWindow>,
       "premature end of input at line 1 column 30"},
      {R"({"trace_level":"verbose"})", error_of<TraceFilter>,
       "unknown variant `verbose`, expected one of `generic`, `detailed`, `full_traces` at line 1 column 24"},
      {"[" + window + R"(,null,null,null,null,null,null,null])", error_of<TraceFilter>,
       "invalid length 8, expected struct TraceFilter with 9 elements at line 1 column 100"},
      {R"({"signature_verified":"true"})", error_of<TraceFilter>,
       "invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {"{}", error_of<CorpusShapeFilter>, "missing field `time_window` at line 1 column 2"},
      {"{}", error_of<RepositoryFilter>, "missing field `window` at line 1 column 2"},
      {"[]", error_of<RepositoryFilter>,
       "invalid length 0, expected struct RepositoryFilter with 6 elements at line 1 column 2"},
      {with_window(R"(,"agent_id_hashes":null)"), error_of<RepositoryFilter>,
       "invalid type: unit value, expected a sequence at line 1 column 96"},
      {with_window(R"(,"fragility_only":null)"), error_of<RepositoryFilter>,
       "invalid type: unit value, expected a boolean at line 1 column 95"},
      {with_window(R"(,"task_classes":["qa-eval"])"), error_of<RepositoryFilter>,
       "unknown variant `qa-eval`, expected one of `qa_eval`, `discord`, `real_user_discord`, "
       "`real_user_cli`, `real_user_api`, `wakeup_ritual`, `other` at line 1 column 99"},
      {R"({"limit":-1})", error_of<EdgeEventFilterJson>,
       "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {R"({"limit":"500"})", error_of<EdgeEventFilterJson>,
       "invalid type: string \"500\", expected usize at line 1 column 14"},
      {R"({"limit":1.5})", error_of<EdgeEventFilterJson>,
       "invalid type: floating point `1.5`, expected usize at line 1 column 12"},
      {R"({"since":7})", error_of<EventFilterJson>,
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string at line 1 column 10"},
      {R"({"version":"v1","last_started_at":"2026-05-01T00:00:00Z"})", error_of<TraceCursor>,
       "missing field `last_trace_id` at line 1 column 57"},
      {R"({"version":"v1","version":"v1"})", error_of<TaskCursor>,
       "duplicate field `version` at line 1 column 25"},
  };
  return cases;
}

class AnalyticsFiltersReadRefusal : public ::testing::TestWithParam<AnalyticsFiltersReadRefusalCase> {};

TEST_P(AnalyticsFiltersReadRefusal, ReadRefusals) {
  const AnalyticsFiltersReadRefusalCase& c = GetParam();
  // `read` returns a `std::string`, so the comparison with the `const char*` is by content. The
  // input is printed on failure to identify the row.
  EXPECT_EQ(c.read(c.input), c.text) << c.input;
}

// The rows carry no name of their own, so the input text is handed over as the label. It is not
// unique: `{}` occurs for two record types.
INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsFiltersReadRefusal,
                         ::testing::ValuesIn(analytics_filters_read_refusal_cases()),
                         morva::test::row_names(analytics_filters_read_refusal_cases(),
                                                &AnalyticsFiltersReadRefusalCase::input));

// A trace cursor of another version: any version text reads.
auto trace_cursor_v2() {
  // Returns the read result itself, not the cursor, so a test can assert that the read succeeded.
  return json::read_text<TraceCursor>(
      R"({"version":"v2","last_started_at":"2026-05-01T00:00:00Z","last_trace_id":"t"})");
}

struct TraceListingRefusal {
  std::string name;
  // Signed like the parameter of the check, so that a row can hold a negative page size.
  std::int64_t limit;
  std::optional<TraceCursor> cursor;
  const char* text;
};

const std::vector<TraceListingRefusal>& trace_listing_refusals() {
  // A lambda run once builds the rows, because one of them needs a cursor that is copied and then
  // altered.
  static const std::vector<TraceListingRefusal> rows = [] {
    const TraceCursor trace_v2 = *trace_cursor_v2();
    TraceCursor trace_upper = trace_v2;
    // Versions are compared as exact text, so upper case does not pass for "v1".
    trace_upper.version = "V1";
    const TraceCursor trace_v1 = new_cursor_v1<TraceCursor>(kMay1, "t");
    // 0 and 10001 are the nearest values outside the accepted range. The row with -5 also carries
    // a v2 cursor, so its message shows which check runs first.
    return std::vector<TraceListingRefusal>{
        {"empty page", 0, trace_v1, "invalid argument: limit must be in 1..=10000, got 0"},
        {"page too large", 10001, std::nullopt, "invalid argument: limit must be in 1..=10000, got 10001"},
        {"page size checked before the cursor", -5, trace_v2,
         "invalid argument: limit must be in 1..=10000, got -5"},
        {"cursor v2", 100, trace_v2, "invalid cursor: cursor version v2 not supported (expected v1)"},
        {"cursor version in upper case", 100, trace_upper,
         "invalid cursor: cursor version V1 not supported (expected v1)"},
    };
  }();
  return rows;
}

class TraceListingRefusals : public ::testing::TestWithParam<TraceListingRefusal> {};

TEST_P(TraceListingRefusals, ListingsCheckPageSizeThenCursorVersion) {
  const TraceListingRefusal& c = GetParam();
  EXPECT_EQ(check_trace_listing(c.limit, c.cursor).error().message(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceListingRefusals, ::testing::ValuesIn(trace_listing_refusals()),
                         morva::test::row_names(trace_listing_refusals(), &TraceListingRefusal::name));

TEST(AnalyticsFilters, ListingsCheckPageSizeThenCursorVersion) {
  ASSERT_TRUE(trace_cursor_v2());  // any version text reads
  const TraceCursor trace_v1 = new_cursor_v1<TraceCursor>(kMay1, "t");

  // The two ends of the range are accepted, one without a cursor, as for a first page, and one
  // with a v1 cursor.
  EXPECT_TRUE(check_trace_listing(1, std::nullopt).has_value());
  EXPECT_TRUE(check_trace_listing(10000, trace_v1).has_value());

  // Built as a valid v1 cursor and then given another version, so the version is the only thing
  // the check can object to.
  TaskCursor task_v2 = new_cursor_v1<TaskCursor>(kMay1, "t");
  task_v2.version = "v2";
  EXPECT_TRUE(
      check_task_listing(100, new_cursor_v1<TaskCursor>(kMay1, "t"), StoreBackend::postgres).has_value());
  // Page size and cursor are both wrong here, and the page size is reported. The task listing
  // words the range as [1, 10000], the trace listing as 1..=10000, so the texts cannot be shared.
  EXPECT_EQ(check_task_listing(0, task_v2, StoreBackend::sqlite).error().message(),
            "invalid argument: limit must be in [1, 10000], got 0");
  // The backend changes only the end of the version message; the same cursor is refused on both
  // stores.
  EXPECT_EQ(check_task_listing(100, task_v2, StoreBackend::sqlite).error().message(),
            "invalid cursor: TaskCursor version v2 unsupported; v1 only");
  EXPECT_EQ(check_task_listing(100, task_v2, StoreBackend::postgres).error().message(),
            "invalid cursor: TaskCursor version v2 unsupported; v0.5.5 ships v1");
  task_v2.version = "";
  EXPECT_EQ(check_task_listing(100, task_v2, StoreBackend::sqlite).error().message(),
            "invalid cursor: TaskCursor version  unsupported; v1 only");
}

}  // namespace
