// The engine's analytics reads on both backends over one small fixture: who may read what, paging
// that neither skips nor repeats, the detail narrowed like its summary, one damaged row left out,
// the task-class filter agreeing with the label, and the cached repository statistics.
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/engine/analytics/analytics_test_support.hpp"
#include "persist/engine/analytics/caller_admission.hpp"
#include "persist/engine/analytics/corpus_shape.hpp"
#include "persist/engine/analytics/divergence.hpp"
#include "persist/engine/analytics/llm_calls.hpp"
#include "persist/engine/analytics/repository_statistics.hpp"
#include "persist/engine/analytics/task_listing.hpp"
#include "persist/engine/analytics/trace_reads.hpp"
#include "persist/engine/detection/detection_events.hpp"
#include "persist/engine/drift/score_reads.hpp"
#include "persist/engine/grants/trace_erasure.hpp"
#include "persist/engine/grants/trace_event_pages.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

// The cases name only the filter members they set; gcc 12 warns on such designated
// initializers although the members left out are value-initialised as meant.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morva::persist::engine::analytics {
namespace {
namespace analytics_reads_cases {

using store::testing::DualBackends;

// The caller these cases admit. Self-scoped events carry it as their cohort target, so a read as
// SELF finds them while a read without a caller does not.
constexpr std::string_view SELF = "node-self";

// One stored event. The defaults describe a federation-scoped event of agent-a with an empty
// payload, which a read without a caller may see, so a case names just what matters to it.
struct Event {
  std::string trace_id;
  std::string ts;
  std::string event_type = "THOUGHT_START";
  std::string cohort_scope = "federation";
  std::optional<std::string> target;
  std::string payload = "{}";
  std::optional<std::string> task_id;
  std::optional<std::string> agent = "agent-a";  // agent_id_hash and agent_name
  std::string trace_level = "generic";
  std::optional<std::string> domain;
};

// One stored LLM call, tied to its parent by trace id and event type. It has no scope of its own:
// the reads show it or hide it with the parent event.
struct Call {
  std::string trace_id;
  std::string parent_event_type;  // the call's parent: the trace's event of this type
  std::string ts;
  std::optional<std::string> model = "m1";
  double cost = 1.0;
  std::string status = "ok";
};

// Writes events and calls straight into the tables of whichever backend it is given, with
// `sqlite_` choosing the dialect. The rows live in the backend and not here, so a second Fixture
// over the same backend finds what the first one wrote.
class Fixture : public testing::CorpusWriter {
 public:
  explicit Fixture(federation::FederationDirectory& dir) : CorpusWriter(dir, SELF) {}

  // Times as the store writes them (SQLite compares them as texts).
  std::string stored_time(const std::string& text) const {
    auto at = parse_rfc3339(text);
    EXPECT_TRUE(at.has_value()) << text;
    // Postgres can take the text as written because the inserts cast it to timestamptz. On SQLite
    // a differently written time would sort wrongly against the window bounds and the cursors.
    return sqlite_ ? store::sqlite_time_text(*at) : text;
  }

  void add(const Event& e) {
    // The order must match the fifteen numbered parameters of both statements. The agent is bound
    // twice, as hash and as name, and "key" is the signing key id that the per-key erasures
    // further down ask for. All events of a trace share one thought id, made from the trace id.
    const std::vector<std::optional<std::string>> v = {e.trace_id,
                                                       "th-" + e.trace_id,
                                                       e.task_id,
                                                       e.event_type,
                                                       stored_time(e.ts),
                                                       e.trace_level,
                                                       e.payload,
                                                       e.agent,
                                                       e.agent,
                                                       "sig",
                                                       "key",
                                                       "1",
                                                       e.cohort_scope,
                                                       e.target,
                                                       e.domain};
    // Both statements bind the same texts. Postgres needs the schema prefix and explicit casts for
    // the time and the JSON payload, where SQLite stores the texts as they are.
    run(sqlite_
            ? "INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, ts, trace_level, "
              "payload, "
              "agent_id_hash, agent_name, signature, signing_key_id, schema_version, cohort_scope, "
              "cohort_target_id, deployment_domain) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
              "?12, ?13, ?14, ?15)"
            : "INSERT INTO morvalens.trace_events (trace_id, thought_id, task_id, event_type, ts, "
              "trace_level, "
              "payload, agent_id_hash, agent_name, signature, signing_key_id, schema_version, cohort_scope, "
              "cohort_target_id, deployment_domain) VALUES ($1, $2, $3, $4, $5::timestamptz, $6, $7::jsonb, "
              "$8, "
              "$9, $10, $11, $12, $13, $14, $15)",
        v);
  }

  void add(const Call& c) {
    // The cost travels as text, such as "2.000000", and the statement casts it back to a number.
    const std::vector<std::optional<std::string>> v = {c.trace_id, c.parent_event_type,    stored_time(c.ts),
                                                       c.model,    std::to_string(c.cost), c.status};
    // The call is inserted by selecting its parent event, which supplies the thought id and the
    // event id. The event must therefore be stored first: with no match nothing is inserted and no
    // error is raised, and two matching events would give two calls. The fixed 10 prompt and 20
    // completion tokens are what the roll-up cases multiply.
    run(sqlite_
            ? "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
              "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, "
              "cost_usd, status, prompt_tokens, completion_tokens) SELECT ?1, thought_id, event_id, ?2, 0, "
              "0, ?3, "
              "5.0, 'h', 's', ?4, CAST(?5 AS REAL), ?6, 10, 20 FROM trace_events WHERE trace_id = ?1 AND "
              "event_type = ?2"
            : "INSERT INTO morvalens.trace_llm_calls (trace_id, thought_id, parent_event_id, "
              "parent_event_type, "
              "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, "
              "cost_usd, status, prompt_tokens, completion_tokens) SELECT $1, thought_id, event_id, $2, 0, "
              "0, "
              "$3::timestamptz, 5.0, 'h', 's', $4, $5::float8, $6, 10, 20 FROM morvalens.trace_events WHERE "
              "trace_id = $1 AND event_type = $2",
        v);
  }

  // Changes the stored LLM calls of `trace` on SQLite (its columns take any value there).
  void set_sqlite_calls(const std::string& trace, const std::string& assignments) {
    // A failed ASSERT leaves this method only, so the caller would carry on with the calls
    // unchanged.
    ASSERT_TRUE(sqlite_);
    // The assignments are spliced into the statement as SQL, while the trace is bound. All calls
    // of the trace are changed alike.
    run("UPDATE trace_llm_calls SET " + assignments + " WHERE trace_id = ?1", {trace});
  }
};

// Reports unreadable text as a test failure, with the text shown, and goes on with a default value
// instead of dereferencing an empty result.
json::Value parsed(const std::string& text) {
  auto value = json::parse_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Unwraps a read that is expected to succeed. On failure it prints the message of whichever error
// the variant holds and returns an empty T, so the test is marked failed without touching a
// missing value.
template <class T>
T ok(ReadResult<T> result) {
  EXPECT_TRUE(result.has_value()) << (result ? ""
                                      : std::holds_alternative<store::QueryError>(result.error())
                                          ? std::get<store::QueryError>(result.error()).message()
                                          : std::get<AdmissionFailure>(result.error()).message);
  return result ? std::move(*result) : T{};
}

// Reduces a result to one word that a table row can name. A caller who is refused shows up as the
// store error's token, "read_scope_refused", whereas an admission lookup that could not be done
// gives "admission"; the two must not be confused.
template <class T>
std::string_view kind_of(const ReadResult<T>& result) {
  if (result) return "ok";
  if (std::holds_alternative<AdmissionFailure>(result.error())) return "admission";
  // With AdmissionFailure ruled out the error has to hold a QueryError; std::get would throw on
  // anything else.
  return std::get<store::QueryError>(result.error()).kind_token();
}

// Collects one member of each item in array order, so comparing the result with a vector checks
// the order of the listing as well as its content. The member must be present and a string in each
// item, because the lookup is dereferenced directly.
std::vector<std::string> member_texts(const json::Value& array, std::string_view member) {
  std::vector<std::string> out;
  for (const auto& item : array.as_array()) out.emplace_back(item.as_object().find(member)->as_string());
  return out;
}

// t1: a public event and a self event (with a call each); t2 public; t3 self only.
void seed_traces(Fixture& f) {
  f.add(Event{.trace_id = "t1", .ts = "2025-01-01T10:00:00Z", .event_type = "THOUGHT_START"});
  f.add(Event{.trace_id = "t1",
              .ts = "2025-01-01T10:00:05Z",
              .event_type = "ACTION_RESULT",
              .cohort_scope = "self",
              .target = std::string(SELF)});
  f.add(Event{.trace_id = "t2", .ts = "2025-01-01T11:00:00Z"});
  f.add(Event{
      .trace_id = "t3", .ts = "2025-01-01T12:00:00Z", .cohort_scope = "self", .target = std::string(SELF)});
  // The calls come after the events because each one is built from its stored parent. One hangs on
  // the public event and one on the self event, so the number of calls a reader gets tells whether
  // the self scope was applied to calls too.
  f.add(Call{.trace_id = "t1", .parent_event_type = "THOUGHT_START", .ts = "2025-01-01T10:00:01Z"});
  // The one call with a status other than "ok"; the cost case counts it as the single error.
  f.add(Call{.trace_id = "t1",
             .parent_event_type = "ACTION_RESULT",
             .ts = "2025-01-01T10:00:06Z",
             .model = "m2",
             .cost = 2.0,
             .status = "timeout"});
}

// A row gives the caller, the outcome as kind_of names it, and the traces newest first. The list
// matters only when the outcome is "ok".
struct ListingCase {
  std::optional<std::string> caller;
  std::string_view kind;
  std::vector<std::string> traces;
};

// The table is built on first use inside the function because the suite is registered during
// static initialisation, when a plain global might not exist yet. The values and the row names are
// both taken from this one vector, so they stay in step.
const std::vector<ListingCase>& listing_cases() {
  static const std::vector<ListingCase> cases = {
      {std::nullopt, "ok", {"t2", "t1"}},
      {std::string(SELF), "ok", {"t3", "t2", "t1"}},
      {std::string("someone-else"), "read_scope_refused", {}},
  };
  return cases;
}

// One set of backends for the table, seed_traces written once on each (the rows only read).
class AnalyticsReadsListing : public store::testing::DualBackendRows<ListingCase> {};

TEST_P(AnalyticsReadsListing, CallerDecidesWhichTracesAreListed) {
  const ListingCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    Fixture f(dir);
    // Rows share their backends and any of them may be the first to run, for instance under a test
    // filter. Each therefore asks, per backend, whether the seeding is still to be done; writing
    // it again would add the same traces a second time.
    if (first_use(&dir)) seed_traces(f);
    auto page = list_trace_summaries(f.handles(), {}, std::nullopt, 100, c.caller);
    // ASSERT_EQ inside the lambda returns from the lambda and not from the test body. The check
    // for a missing page that follows is still needed, since a refusal that matches the row passes
    // this line.
    ASSERT_EQ(kind_of(page), c.kind);
    if (!page) return;
    // The times decide the order: t3 starts at 12:00, t2 at 11:00 and t1 at 10:00. A read without
    // a caller loses t3 altogether but keeps t1, which has one public event.
    EXPECT_EQ(member_texts(*parsed(*page).as_object().find("items"), "trace_id"), c.traces);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsReadsListing, ::testing::ValuesIn(listing_cases()),
                         morva::test::row_names(listing_cases(), [](const ListingCase& c) {
                           return c.caller.value_or("(none)");
                         }));

// The caller's memberships cannot be read (the occurrence table is gone, as when the server is):
// the read fails as the store's failure, which a host retries, never as a refused caller.
TEST(AnalyticsReads, AFailedAdmissionLookupIsABackendFailure) {
  DualBackends backends;
  backends.on_both([&](federation::FederationDirectory& dir) {
    Fixture f(dir);
    // Each backend has its own table name and its own way to run raw SQL. Renaming makes the
    // membership query itself fail, which is a different thing from a query that runs and finds no
    // membership.
    if (dynamic_cast<store::PostgresBackend*>(&dir) != nullptr)
      backends.pg_exec("ALTER TABLE morvalens.federation_identity_occurrences RENAME TO occurrences_gone");
    else
      backends.sqlite_exec("ALTER TABLE federation_identity_occurrences RENAME TO occurrences_gone");
    auto page = list_trace_summaries(f.handles(), {}, std::nullopt, 100, std::string(SELF));
    // The caller is SELF, who is admitted in the other cases, so an answer of "read_scope_refused"
    // here would mean that a broken lookup had been mistaken for a missing right.
    ASSERT_EQ(kind_of(page), "admission");
    const AdmissionFailure& failure = std::get<AdmissionFailure>(page.error());
    EXPECT_TRUE(failure.backend) << failure.message;
    // Just the prefix is compared, because what follows it is the backend's own wording.
    EXPECT_TRUE(failure.message.starts_with(
        "caller admission resolution failed: admission resolution failed: backend: "))
        << failure.message;
  });
}

TEST(AnalyticsReads, PagesVisitEveryTraceOnceAndRefuseBadArguments) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    // Two traces share a start time: the page boundary falls between them.
    for (const char* id : {"a", "b", "c", "d"}) f.add(Event{.trace_id = id, .ts = "2025-02-01T00:00:00Z"});
    // The newest trace heads the listing, which shifts the pages of two so that they split the
    // group of equal start times.
    f.add(Event{.trace_id = "e", .ts = "2025-02-02T00:00:00Z"});
    std::vector<std::string> seen;
    std::optional<records::TraceCursor> cursor;
    // Three pages are enough for five traces. The limit of ten ends the loop if a cursor fails to
    // advance, and the repeated ids would then show in `seen`.
    for (int page_no = 0; page_no < 10; ++page_no) {
      // The pages are e and d, then c and b, then a. Both boundaries fall between traces with the
      // same start time, so a cursor comparing the time alone would skip or repeat some of them.
      auto page = parsed(ok(list_trace_summaries(f.handles(), {}, cursor, 2, std::nullopt)));
      for (auto& id : member_texts(*page.as_object().find("items"), "trace_id")) seen.push_back(id);
      const auto* next = page.as_object().find("next_cursor");
      // The member is present on the last page too, as a JSON null, which is why it is tested for
      // null and not for absence.
      if (next->is_null()) break;
      // The cursor goes through its JSON form, as it would with a real client. A time that lost
      // precision on the way would no longer match the tied rows.
      auto read = json::read_value<records::TraceCursor>(*next);
      ASSERT_TRUE(read.has_value());
      cursor = *read;
    }
    // Equal start times are ordered by trace id, descending, which gives d, c, b, a after e.
    EXPECT_EQ(seen, (std::vector<std::string>{"e", "d", "c", "b", "a"}));

    // A bad request: a limit, and a cursor version when there is to be a cursor. Rows without a
    // version send no cursor, so their error can come from the limit alone.
    struct Bad {
      std::int64_t limit;
      std::optional<std::string> version;
      std::string_view kind;
    };
    // 0 and 10001 must be refused as limits, while the rows with a limit of 5 must fail for the
    // cursor's version.
    for (const auto& b : {Bad{0, {}, "read_invalid_argument"}, Bad{10001, {}, "read_invalid_argument"},
                          Bad{5, "v2", "read_invalid_cursor"}, Bad{5, "V1", "read_invalid_cursor"}}) {
      std::optional<records::TraceCursor> c;
      if (b.version) c = records::TraceCursor{*b.version, Timestamp::now(), "x"};
      EXPECT_EQ(kind_of(list_trace_summaries(f.handles(), {}, c, b.limit, std::nullopt)), b.kind);
      // list_tasks gets no cursor here, so the rows that are bad only by their version carry a
      // valid limit of 5 and must succeed.
      EXPECT_EQ(kind_of(list_tasks(f.handles(), {}, std::nullopt, b.limit, std::nullopt)),
                b.version ? "ok" : b.kind);
    }
    // The refused caller is refused before the limit is looked at.
    EXPECT_EQ(kind_of(list_trace_summaries(f.handles(), {}, std::nullopt, 0, "stranger")),
              "read_scope_refused");
  });
}

// A row gives what one caller sees of one trace: how many of its events appear as components, and
// the models of the visible calls in order. Zero components means that both reads return no value,
// which is not an error.
struct DetailCase {
  std::string trace;
  std::optional<std::string> caller;
  std::size_t components;  // 0: no detail at all
  std::vector<std::string> models;
};

// A trace that is hidden from the caller (t3 without one) and a trace that does not exist
// ("unknown") have the same expected result, so the answer does not reveal that a hidden trace is
// there.
const std::vector<DetailCase>& detail_cases() {
  static const std::vector<DetailCase> cases = {
      {"t1", std::nullopt, 1, {"m1"}},       {"t1", std::string(SELF), 2, {"m1", "m2"}},
      {"t3", std::nullopt, 0, {}},           {"t3", std::string(SELF), 1, {}},
      {"unknown", std::string(SELF), 0, {}},
  };
  return cases;
}

// One set of backends for the table, seed_traces written once on each (the rows only read).
class AnalyticsReadsDetail : public store::testing::DualBackendRows<DetailCase> {};

TEST_P(AnalyticsReadsDetail, DetailShowsOnlyWhatTheCallerMaySee) {
  const DetailCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    Fixture f(dir);
    if (first_use(&dir)) seed_traces(f);
    auto detail = ok(get_trace_detail(f.handles(), c.trace, c.caller));
    // The summary is read as the same caller, and the two must agree on whether the trace exists.
    // A summary of a trace whose detail is withheld would already give away something hidden.
    auto summary = ok(get_trace_summary(f.handles(), c.trace, c.caller));
    ASSERT_EQ(detail.has_value(), c.components > 0);
    ASSERT_EQ(summary.has_value(), c.components > 0);
    // An absent detail has passed both checks by now and leaves nothing to parse.
    if (!detail) return;
    auto d = parsed(*detail);
    EXPECT_EQ(d.as_object().find("components")->as_array().size(), c.components);
    // For t1 the components go from one to two and the models from m1 to m1 and m2 once the caller
    // is SELF: a call follows the event it belongs to.
    EXPECT_EQ(member_texts(*d.as_object().find("llm_calls"), "model"), c.models);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsReadsDetail, ::testing::ValuesIn(detail_cases()),
                         morva::test::row_names(detail_cases(), [](const DetailCase& c) {
                           return c.trace + " as " + c.caller.value_or("(none)");
                         }));

TEST(AnalyticsReads, DamagedRowIsLeftOutNotFatal) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    f.add(Event{.trace_id = "good-1", .ts = "2025-03-01T00:00:00Z"});
    // The column stores any text, so the insert succeeds and the damage comes to light when the
    // row is read. Its date puts it between the two good traces.
    f.add(Event{.trace_id = "bad", .ts = "2025-03-02T00:00:00Z", .trace_level = "bogus"});
    f.add(Event{.trace_id = "good-2", .ts = "2025-03-03T00:00:00Z"});
    auto page = parsed(ok(list_trace_summaries(f.handles(), {}, std::nullopt, 100, std::nullopt)));
    EXPECT_EQ(member_texts(*page.as_object().find("items"), "trace_id"),
              (std::vector<std::string>{"good-2", "good-1"}));
    // A full page ending in the damaged row still moves past it.
    auto first = parsed(ok(list_trace_summaries(f.handles(), {}, std::nullopt, 2, std::nullopt)));
    // With a limit of 2 the page reads good-2 and the damaged row but lists a single item. A
    // cursor is still expected: the end of the listing must not be concluded from the number of
    // items kept, or good-1 would be lost.
    auto cursor = json::read_value<records::TraceCursor>(*first.as_object().find("next_cursor"));
    ASSERT_TRUE(cursor.has_value());
    auto second = parsed(ok(list_trace_summaries(f.handles(), {}, *cursor, 2, std::nullopt)));
    EXPECT_EQ(member_texts(*second.as_object().find("items"), "trace_id"),
              (std::vector<std::string>{"good-1"}));
    // The single read of the damaged trace is an error for that trace alone.
    EXPECT_EQ(kind_of(get_trace_summary(f.handles(), "bad", std::nullopt)), "read_backend");
  });
}

// Traces with a payload member of the wrong JSON type (the score only on SQLite: Postgres stores no
// score that is not a number, its expression indexes cast them), one whose events name no agent,
// and two good ones.
void seed_wrong_typed(Fixture& f, bool sqlite) {
  // The good traces are the oldest and the newest, so the damaged ones lie between them and a
  // listing that stopped at the first bad row would miss good-1.
  f.add(Event{.trace_id = "good-1", .ts = "2025-03-01T00:00:00Z"});
  if (sqlite)
    f.add(Event{.trace_id = "score-word",
                .ts = "2025-03-02T00:00:00Z",
                .event_type = "DMA_RESULTS",
                .payload = R"({"csdma_plausibility_score":"high"})"});
  // A word where a JSON boolean belongs. Both backends store it, so this trace tests the reading
  // on each of them.
  f.add(Event{.trace_id = "flag-word",
              .ts = "2025-03-03T00:00:00Z",
              .event_type = "CONSCIENCE_RESULT",
              .payload = R"({"conscience_passed":"maybe"})"});
  f.add(Event{.trace_id = "no-agent", .ts = "2025-03-04T00:00:00Z", .agent = std::nullopt});
  // A score written as the text "0.5" and a null score are both accepted, which marks the limit of
  // the rule: what damages a trace is a value that cannot be read as a number, not just any
  // unusual type.
  f.add(Event{.trace_id = "good-2",
              .ts = "2025-03-05T00:00:00Z",
              .event_type = "DMA_RESULTS",
              .payload = R"({"csdma_plausibility_score":"0.5","dsdma_domain_alignment":null})"});
}

bool is_sqlite(federation::FederationDirectory& dir) {
  return dynamic_cast<store::SqliteBackend*>(&dir) != nullptr;
}

// Stored values no writer makes, read by the detail as their fixed readings: a payload that is
// JSON but no object is an empty object; on SQLite a call's unknown parent event type reads as
// UNKNOWN and an attempt index outside 32 bits as 0.
struct OddStoredCase {
  // The name is also the trace id, so it must be unique in the table, the rows sharing their
  // backends.
  std::string name;
  std::string payload = "{}";
  // SQL assignments applied to the stored call. A row that sets them runs on SQLite alone.
  std::string sqlite_call_change;  // empty: the call as written
  // From here on the members are expected readings. Their defaults describe an ordinary event and
  // call, so a row states only what its odd value changes.
  std::string component_payload = "{}";
  std::string parent_event_type = "THOUGHT_START";
  std::int64_t attempt_index = 0;
};

// The object payload is the contrast to the other four: it is kept, with its members written in
// name order, so {"b":1,"a":[1]} comes back with "a" first. The index 4294967296 is 2 to the power
// of 32; merely cutting it to 32 bits would also give 0, while -3 would not become 0 that way.
const std::vector<OddStoredCase>& odd_stored_cases() {
  static const std::vector<OddStoredCase> cases = {
      {.name = "payload an array", .payload = "[1, 2]"},
      {.name = "payload a string", .payload = R"("just text")"},
      {.name = "payload a number", .payload = "7"},
      {.name = "payload null", .payload = "null"},
      {.name = "payload an object",
       .payload = R"({"b":1,"a":[1]})",
       .component_payload = R"({"a":[1],"b":1})"},
      {.name = "unknown parent event type",
       .sqlite_call_change = "parent_event_type = 'SOMETHING'",
       .parent_event_type = "UNKNOWN"},
      {.name = "negative attempt index",
       .sqlite_call_change = "attempt_index = -3, parent_attempt_index = -1"},
      {.name = "attempt index past 32 bits", .sqlite_call_change = "attempt_index = 4294967296"},
  };
  return cases;
}

// One set of backends for the table, a trace of its own for each row.
class AnalyticsReadsOddStored : public store::testing::DualBackendRows<OddStoredCase> {};

TEST_P(AnalyticsReadsOddStored, DetailReadsThemAsTheirFixedValues) {
  const OddStoredCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    // Leaves before anything is written, so on Postgres such a row passes without a check.
    if (!is_sqlite(dir) && !c.sqlite_call_change.empty()) return;
    Fixture f(dir);
    f.add(Event{.trace_id = c.name, .ts = "2025-03-01T00:00:00Z", .payload = c.payload});
    f.add(Call{.trace_id = c.name, .parent_event_type = "THOUGHT_START", .ts = "2025-03-01T00:00:01Z"});
    // The change follows the insert because a new call gets its parent type from the event and a
    // fixed attempt index of 0.
    if (!c.sqlite_call_change.empty()) f.set_sqlite_calls(c.name, c.sqlite_call_change);
    auto detail = ok(get_trace_detail(f.handles(), c.name, std::string(SELF)));
    ASSERT_TRUE(detail.has_value());
    auto d = parsed(*detail);
    const auto& components = d.as_object().find("components")->as_array();
    // The size is asserted, not just expected, since the next line indexes the first element.
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(json::write_compact(*components[0].as_object().find("payload")), c.component_payload);
    const auto& calls = d.as_object().find("llm_calls")->as_array();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0].as_object();
    // The values are compared as compact JSON, so the type counts as well: the parent type must be
    // a quoted string and the attempt index a bare number.
    EXPECT_EQ(json::write_compact(*call.find("parent_event_type")), "\"" + c.parent_event_type + "\"");
    EXPECT_EQ(json::write_compact(*call.find("attempt_index")), std::to_string(c.attempt_index));
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsReadsOddStored, ::testing::ValuesIn(odd_stored_cases()),
                         morva::test::row_names(odd_stored_cases(), &OddStoredCase::name));

// A payload member of the wrong JSON type leaves its own trace out (logged with the member), never
// the statement failing for every caller; a trace whose events name no agent is listed.
TEST(AnalyticsReads, WrongTypedMembersAndAgentlessRowsDoNotFailTheListing) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    seed_wrong_typed(f, is_sqlite(dir));
    auto page = parsed(ok(list_trace_summaries(f.handles(), {}, std::nullopt, 100, std::nullopt)));
    // Newest first, with the traces between them gone. The same list holds on both backends
    // although score-word exists only on SQLite, because it is left out there and was not written
    // on Postgres.
    EXPECT_EQ(member_texts(*page.as_object().find("items"), "trace_id"),
              (std::vector<std::string>{"good-2", "no-agent", "good-1"}));
  });
}

// A damaged trace of seed_wrong_typed and the payload member its error must name. `sqlite_only`
// follows the seeding, which writes score-word on SQLite alone.
struct WrongTypedMemberCase {
  std::string trace_id;
  std::string member;
  bool sqlite_only;
};

const std::vector<WrongTypedMemberCase>& wrong_typed_member_cases() {
  static const std::vector<WrongTypedMemberCase> cases = {
      {"score-word", "csdma_plausibility_score", true},
      {"flag-word", "conscience_passed", false},
  };
  return cases;
}

// One set of backends for the table, seed_wrong_typed written once on each (the rows only read).
class AnalyticsReadsWrongTypedMember : public store::testing::DualBackendRows<WrongTypedMemberCase> {};

// The single read of a damaged trace fails for that trace alone, naming the member.
TEST_P(AnalyticsReadsWrongTypedMember, SingleReadNamesTheMember) {
  const WrongTypedMemberCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    const bool sqlite = is_sqlite(dir);
    Fixture f(dir);
    if (first_use(&dir)) seed_wrong_typed(f, sqlite);
    // On Postgres this trace was not seeded, so the read would report an absent trace and not a
    // damaged one.
    if (!sqlite && c.sqlite_only) return;
    auto one = get_trace_summary(f.handles(), c.trace_id, std::nullopt);
    // The listing passes over this trace, but a caller who asks for it by id has to hear that it
    // cannot be read. An empty answer would look the same as an unknown trace.
    ASSERT_EQ(kind_of(one), "read_backend") << c.trace_id;
    const std::string message = std::get<store::QueryError>(one.error()).message();
    // Without the member's name in the message, whoever looks for the damage would have to go
    // through the whole payload.
    EXPECT_NE(message.find(c.member), std::string::npos) << message;
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsReadsWrongTypedMember,
                         ::testing::ValuesIn(wrong_typed_member_cases()),
                         morva::test::row_names(wrong_typed_member_cases(), &WrongTypedMemberCase::trace_id));

// One task per class label, in the order the filter rows expect.
void seed_tasks(Fixture& f) {
  // Numbers the traces tr0 to tr4 and dates them from 1 to 5 April. The date format has room for a
  // single digit, so it holds for nine tasks at most.
  int n = 0;
  // The names sit on the borders between classes. "discord_wakeup_1" begins like "discord_chat"
  // but belongs to the wakeup class, and "QA_upper" falls to `other` while "qa_en_1" is a qa_eval
  // task, so letter case matters.
  for (const char* task : {"discord_wakeup_1", "discord_chat", "QA_upper", "qa_en_1", "real_user_cli_9"}) {
    f.add(Event{.trace_id = fmt::format("tr{}", n),
                .ts = fmt::format("2025-04-0{}T00:00:00Z", n + 1),
                .payload = R"({"task_description":"obs"})",
                .task_id = std::string(task)});
    ++n;
  }
}

// A class to filter by and the tasks that must come back. Each seeded task appears in exactly one
// row, so a task that two filters accepted would fail one of them.
struct TaskClassCase {
  records::TaskClass filter;
  std::vector<std::string> tasks;
};

const std::vector<TaskClassCase>& task_class_cases() {
  static const std::vector<TaskClassCase> cases = {
      {records::TaskClass::discord, {"discord_chat"}},
      {records::TaskClass::wakeup_ritual, {"discord_wakeup_1"}},
      {records::TaskClass::qa_eval, {"qa_en_1"}},
      {records::TaskClass::other, {"QA_upper"}},
      {records::TaskClass::real_user_cli, {"real_user_cli_9"}},
  };
  return cases;
}

// One set of backends for the table, seed_tasks written once on each (the rows only read).
class AnalyticsReadsTaskClass : public store::testing::DualBackendRows<TaskClassCase> {};

TEST_P(AnalyticsReadsTaskClass, TaskClassFilterMatchesTheLabel) {
  const TaskClassCase& c = GetParam();
  backends().on_both([&](federation::FederationDirectory& dir) {
    Fixture f(dir);
    if (first_use(&dir)) seed_tasks(f);
    records::TaskFilter filter;
    // The class is the only condition set, so the filter alone decides which of the five tasks are
    // returned.
    filter.task_class = c.filter;
    auto page = parsed(ok(list_tasks(f.handles(), filter, std::nullopt, 10, std::nullopt)));
    const auto& items = *page.as_object().find("items");
    EXPECT_EQ(member_texts(items, "task_id"), c.tasks);
    for (const auto& item : items.as_array()) {
      // Filter and label must apply the same rule, or a task could be found under one class and
      // shown as another. The class is written as a quoted JSON string; substr drops the first and
      // the last character to leave the bare word.
      EXPECT_EQ(item.as_object().find("task_class")->as_string(),
                json::write_compact(c.filter).substr(1, json::write_compact(c.filter).size() - 2));
      // Each seeded task has one trace, so a second one here would come from another task's
      // events.
      EXPECT_EQ(item.as_object().find("traces")->as_array().size(), 1u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalyticsReadsTaskClass, ::testing::ValuesIn(task_class_cases()),
                         morva::test::row_names(task_class_cases(), [](const TaskClassCase& c) {
                           return json::write_compact(c.filter);
                         }));

TEST(AnalyticsReads, LlmCallPagesWithTiedKeysLoseNothing) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    f.add(Event{.trace_id = "t", .ts = "2025-05-01T00:00:00Z"});
    // The three calls share trace, parent, time and attempt index and differ only by model. Paging
    // one at a time puts a page boundary between each pair, where a cursor made of those shared
    // values could not tell them apart.
    for (const char* model : {"x", "y", "z"})
      f.add(Call{.trace_id = "t",
                 .parent_event_type = "THOUGHT_START",
                 .ts = "2025-05-01T00:00:01Z",
                 .model = model});
    // A multiset, because the order among tied calls is left open while a call returned twice must
    // show up as an extra copy. A plain set would hide the repeat.
    std::multiset<std::string> seen;
    std::optional<records::LlmCallCursor> cursor;
    // Three calls need few pages; the limit of six stops a cursor that does not move on.
    for (int i = 0; i < 6; ++i) {
      auto page = parsed(ok(list_llm_calls(f.handles(), {}, cursor, 1, std::nullopt)));
      for (auto& m : member_texts(*page.as_object().find("items"), "model")) seen.insert(m);
      const auto* next = page.as_object().find("next_cursor");
      if (next->is_null()) break;
      auto read = json::read_value<records::LlmCallCursor>(*next);
      ASSERT_TRUE(read.has_value());
      cursor = *read;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"x", "y", "z"}));
  });
}

TEST(AnalyticsReads, CostsCountOnlyAdmittedCalls) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    seed_traces(f);
    // What one caller's totals must be: the calls, those of them that failed, and the number of
    // model groups.
    struct Case {
      std::optional<std::string> caller;
      std::int64_t calls;
      std::int64_t errors;
      std::size_t models;
    };
    // Without a caller only the m1 call under the public event counts. SELF adds the m2 call under
    // the self event, whose status is "timeout": two calls, one error, two models.
    for (const auto& c : {Case{std::nullopt, 1, 0, 1}, Case{std::string(SELF), 2, 1, 2}}) {
      auto out = parsed(ok(aggregate_llm_costs(f.handles(), {}, c.caller)));
      const auto& totals = out.as_object().find("totals")->as_object();
      EXPECT_EQ(totals.find("call_count")->as_i64(), c.calls);
      EXPECT_EQ(totals.find("error_count")->as_i64(), c.errors);
      EXPECT_EQ(out.as_object().find("by_model")->as_object().size(), c.models);
      // Both calls belong to agent-a, so there is one agent group however many calls the caller
      // may see.
      EXPECT_EQ(out.as_object().find("by_agent")->as_object().size(), 1u);
    }
  });
}

// The roll-ups are objects keyed by their group; a NULL model and the literal "<unknown>" are one
// group, and so are a NULL domain and "<unknown>".
TEST(AnalyticsReads, CostRollUpsAreKeyedByGroup) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    f.add(Event{.trace_id = "t", .ts = "2025-05-01T00:00:00Z"});
    // One call with no model, one whose model is literally "<unknown>" and one with m1: three
    // stored values that must end in two groups.
    for (const std::optional<std::string>& model :
         {std::optional<std::string>(), std::optional<std::string>("<unknown>"),
          std::optional<std::string>("m1")})
      f.add(Call{.trace_id = "t",
                 .parent_event_type = "THOUGHT_START",
                 .ts = "2025-05-01T00:00:01Z",
                 .model = model});
    // Each call costs 1.0 with 10 prompt and 20 completion tokens. The joined "<unknown>" group
    // therefore has 2.0, 20 and 40, m1 keeps the single figures, and the agent's group holds all
    // three calls with 3.0, 30 and 60.
    const auto out = parsed(ok(aggregate_llm_costs(f.handles(), {}, std::nullopt)));
    // Members as the value model keeps them: in byte order of their names.
    EXPECT_EQ(json::write_compact(*out.as_object().find("by_model")),
              R"({"<unknown>":{"call_count":2,"completion_tokens":40,"cost_usd":2.0,"error_count":0,)"
              R"("model":"<unknown>","prompt_tokens":20},"m1":{"call_count":1,"completion_tokens":20,)"
              R"("cost_usd":1.0,"error_count":0,"model":"m1","prompt_tokens":10}})");
    EXPECT_EQ(json::write_compact(*out.as_object().find("by_agent")),
              R"({"agent-a":{"agent_id_hash":"agent-a","agent_name":"agent-a","call_count":3,)"
              R"("completion_tokens":60,"cost_usd":3.0,"prompt_tokens":30}})");
    // The event names no domain, so its three calls gather under "<unknown>".
    EXPECT_EQ(json::write_compact(*out.as_object().find("by_domain")),
              R"({"<unknown>":{"call_count":3,"cost_usd":3.0,"deployment_domain":"<unknown>"}})");

    // A filter that matches nothing still yields the three roll-ups as empty objects, so a client
    // can look into them without testing for null.
    const auto none = parsed(ok(aggregate_llm_costs(f.handles(), {.agent_id_hash = "nobody"}, std::nullopt)));
    for (const char* roll_up : {"by_model", "by_agent", "by_domain"})
      EXPECT_EQ(json::write_compact(*none.as_object().find(roll_up)), "{}") << roll_up;
  });
}

TEST(AnalyticsReads, RepositoryStatisticsAreCachedPerCaller) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    seed_traces(f);
    // A flag of the wrong JSON type counts as absent on both backends.
    f.add(Event{.trace_id = "t2",
                .ts = "2025-01-01T11:00:01Z",
                .event_type = "CONSCIENCE_RESULT",
                .payload = R"({"conscience_passed":"maybe"})"});
    records::RepositoryFilter filter;
    // The window spans the whole of 1 January, the day of all seeded events.
    filter.window = {*parse_rfc3339("2025-01-01T00:00:00Z"), *parse_rfc3339("2025-01-02T00:00:00Z")};
    auto traces_of = [](const json::Value& v) {
      return v.as_object().find("totals")->as_object().find("traces")->as_i64();
    };
    auto first = parsed(ok(get_repository_statistics(f.handles(), filter, std::nullopt)));
    // t1 and t2; t3 has only a self event. The added event belongs to t2 and must not make a third
    // trace.
    EXPECT_EQ(traces_of(first), 2);
    EXPECT_FALSE(first.as_object().find("cache_hit")->as_bool());
    auto again = parsed(ok(get_repository_statistics(f.handles(), filter, std::nullopt)));
    EXPECT_TRUE(again.as_object().find("cache_hit")->as_bool());
    // The filter is the same and only the caller differs. If the caller were not part of the cache
    // key, SELF would get the 2 stored for the public read, or, in the other order, a public
    // reader would get a count that includes self-scoped traces.
    auto as_self = parsed(ok(get_repository_statistics(f.handles(), filter, std::string(SELF))));
    EXPECT_FALSE(as_self.as_object().find("cache_hit")->as_bool());
    EXPECT_EQ(traces_of(as_self), 3);
    // A window that differs below a millisecond is another entry: its period is its own.
    records::RepositoryFilter nudged = filter;
    // The end moves by 500 nanoseconds. A key rounded to milliseconds would find the first entry
    // and return a period the caller did not ask for.
    nudged.window.until = *parse_rfc3339("2025-01-02T00:00:00.000000500Z");
    auto fine = parsed(ok(get_repository_statistics(f.handles(), nudged, std::nullopt)));
    EXPECT_FALSE(fine.as_object().find("cache_hit")->as_bool());
    EXPECT_EQ(json::write_compact(*fine.as_object().find("period")),
              json::write_compact(json::to_value(nudged.window)));
  });
}

// A cached result never outlives a change it cannot see: read, erase the subject or let a
// retention pass delete its events, read again at once, and the removed events are not counted;
// on SQLite also when another connection to the file (another process) made the change.
struct ForgettingChange {
  const char* name;
  // For a change that needs a second connection to the same database file.
  bool sqlite_only;
  // Makes the change on the backend under test. The backends are passed as well so that a row can
  // open another connection.
  std::function<void(const EngineHandles&, const DualBackends&)> change;
};

// The rows take different ways to the same end: agent-a's seeded events are gone and agent-b's one
// event remains, so one set of expected counts serves them all.
const std::vector<ForgettingChange>& forgetting_changes() {
  static const std::vector<ForgettingChange> changes = {
      {"the agent's erasure", false,
       [](const EngineHandles& h, const DualBackends&) {
         ASSERT_TRUE(grants::delete_traces_for_agent_id_hash(h.backend, "agent-a"));
       }},
      {"the erasure of the agent's one key", false,
       [](const EngineHandles& h, const DualBackends&) {
         // The fixture signs its events with the key id "key", so erasing that one key removes all
         // of agent-a's events here.
         ASSERT_TRUE(grants::delete_traces_for_agent(h.backend, "agent-a", "key", false));
       }},
      {"a retention pass over the events", false,
       [](const EngineHandles& h, const DualBackends&) {
         // Retention is set per table under the name the backend uses, which on Postgres includes
         // the schema.
         const bool pg = std::holds_alternative<std::shared_ptr<store::PostgresBackend>>(h.backend);
         const std::string table = pg ? "morvalens.trace_events" : "trace_events";
         ASSERT_TRUE(
             maintenance::set_retention(h.backend, table, {86'400, "ts", std::nullopt, std::nullopt, 60})
                 .has_value());
         // A day's age counted back from 12:30 on 2 January puts the limit at 12:30 on 1 January.
         // The events of t1, t2 and t3, from 10:00 to 12:00, fall before it, and tb at 13:00
         // stays.
         auto reports = maintenance::run_retention(h.backend, *parse_rfc3339("2025-01-02T12:30:00Z"));
         ASSERT_TRUE(reports.has_value()) << reports.error().message();
       }},
      {"another process's erasure", true,
       [](const EngineHandles&, const DualBackends& b) {
         // The erasure goes through a connection of its own, so the handles that hold the cached
         // result take no part in it. The next read has to find out by itself that the stored
         // result is out of date.
         auto other = b.another_sqlite();
         ASSERT_TRUE(grants::delete_traces_for_agent_id_hash(other, "agent-a"));
       }},
  };
  return changes;
}

// Unlike the read-only tables, each row makes its own backends, because the change deletes what
// the next row would need.
class CachedResultsBesideAChange : public ::testing::TestWithParam<ForgettingChange> {};

using Counts = std::pair<std::int64_t, std::int64_t>;  // agent-a's traces, agent-b's

TEST_P(CachedResultsBesideAChange, TheRemovedEventsAreNotCountedAtOnce) {
  const ForgettingChange& c = GetParam();
  DualBackends backends;
  backends.on_both([&](federation::FederationDirectory& dir) {
    Fixture f(dir);
    if (c.sqlite_only && dynamic_cast<store::SqliteBackend*>(&dir) == nullptr) return;
    seed_traces(f);
    // The trace that has to survive. Without it a count of zero could also mean that the read had
    // found nothing at all.
    f.add(Event{.trace_id = "tb", .ts = "2025-01-01T13:00:00Z", .agent = "agent-b"});
    records::RepositoryFilter filter;
    filter.window = {*parse_rfc3339("2025-01-01T00:00:00Z"), *parse_rfc3339("2025-01-02T00:00:00Z")};
    const std::vector<std::string> agents = {"agent-a", "agent-b"};
    // Reads afresh at each call, as SELF so that the self-scoped t3 is counted. The parsed
    // document is a temporary that lives to the end of the expression, and the lambda returns the
    // number by value, so nothing refers to it afterwards.
    auto traces = [&] {
      return parsed(ok(get_repository_statistics(f.handles(), filter, std::string(SELF))))
          .as_object()
          .find("totals")
          ->as_object()
          .find("traces")
          ->as_i64();
    };
    // A second cached read with its own path to the events, returning the counts in the order the
    // agents were asked for.
    auto scored = [&] {
      auto read = drift::aggregate_scoring_factors(f.handles(), agents, filter.window, std::nullopt,
                                                   std::string(SELF));
      EXPECT_TRUE(read.has_value());
      // A failed or short answer becomes -1 and -1, which no real count equals, so the comparison
      // fails without indexing past the end.
      return read && read->size() == 2 ? Counts((*read)[0].trace_count, (*read)[1].trace_count)
                                       : Counts(-1, -1);
    };
    // t1, t2 and t3 of agent-a and tb of agent-b: the split of 3 and 1 on the next line is the
    // same four.
    EXPECT_EQ(traces(), 4);
    EXPECT_EQ(scored(), Counts(3, 1));
    EXPECT_EQ(traces(), 4);  // now from the caches
    c.change(f.handles(), backends);
    EXPECT_EQ(traces(), 1);
    // An agent left without events is still reported, with a count of 0, and keeps its place in
    // the answer.
    EXPECT_EQ(scored(), Counts(0, 1));
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, CachedResultsBesideAChange, ::testing::ValuesIn(forgetting_changes()),
                         morva::test::row_names(forgetting_changes(), &ForgettingChange::name));

TEST(AnalyticsReads, DivergenceOrdersAgentsByDistanceFromTheirMean) {
  DualBackends backends;
  backends.on_both([](federation::FederationDirectory& dir) {
    Fixture f(dir);
    int n = 0;
    // The mean is 0.5 and the sample deviation 0.4, so agent-a and agent-c lie one deviation away
    // and agent-b none. They are inserted in reverse name order, so the expected order cannot come
    // from the order of insertion.
    for (auto [agent, score] : {std::pair{"agent-c", "0.9"}, {"agent-b", "0.5"}, {"agent-a", "0.1"}}) {
      f.add(Event{.trace_id = fmt::format("d{}", n++),
                  .ts = "2025-06-01T00:00:00Z",
                  .event_type = "DMA_RESULTS",
                  .payload = fmt::format(R"({{"csdma_plausibility_score":{}}})", score),
                  .agent = agent,
                  .domain = std::string("dom")});
    }
    // A score of 5 in another domain. If the domain filter let it in, the mean would rise from 0.5
    // to 1.625 and all distances would change.
    f.add(Event{.trace_id = "other-domain",
                .ts = "2025-06-01T00:00:00Z",
                .event_type = "DMA_RESULTS",
                .payload = R"({"csdma_plausibility_score":5})",
                .agent = "agent-z",
                .domain = std::string("else")});
    records::TimeWindow window{*parse_rfc3339("2025-06-01T00:00:00Z"),
                               *parse_rfc3339("2025-06-02T00:00:00Z")};
    auto rows = parsed(ok(cross_agent_divergence(f.handles(), "dom", window,
                                                 records::ScoringFactor::csdma_plausibility, std::nullopt)));
    EXPECT_EQ(member_texts(rows, "agent_id_hash"),
              (std::vector<std::string>{"agent-a", "agent-c", "agent-b"}));
    const auto& first = rows.as_array().front().as_object();
    // 0.1 and 0.9 have no exact binary form, hence the tolerance.
    EXPECT_NEAR(*first.find("z_score")->as_f64(), -1.0, 1e-9);
    EXPECT_EQ(first.find("deviation_metric")->as_string(), "csdma_plausibility");
    // Means 1, 2 and 3: mean 2, sample deviation 1, z-scores exactly -1, 0 and 1.
    for (auto [agent, score] : {std::pair{"agent-1", "1"}, {"agent-2", "2"}, {"agent-3", "3"}})
      f.add(Event{.trace_id = fmt::format("e{}", n++),
                  .ts = "2025-06-01T00:00:00Z",
                  .event_type = "DMA_RESULTS",
                  .payload = fmt::format(R"({{"csdma_plausibility_score":{}}})", score),
                  .agent = agent,
                  .domain = std::string("exact")});
    // The second group has its own domain, so the scores of the first three agents do not enter
    // its mean.
    auto exact = parsed(ok(cross_agent_divergence(f.handles(), "exact", window,
                                                  records::ScoringFactor::csdma_plausibility, std::nullopt)));
    std::vector<double> z;
    for (const auto& row : exact.as_array()) z.push_back(*row.as_object().find("z_score")->as_f64());
    // The sign plays no part in the order: -1 and 1 are equally far from the mean, and the agent
    // id settles the tie, agent-1 before agent-3.
    EXPECT_EQ(member_texts(exact, "agent_id_hash"),
              (std::vector<std::string>{"agent-1", "agent-3", "agent-2"}));
    // Whole-number scores make the arithmetic exact, so the values can be compared without a
    // tolerance.
    EXPECT_EQ(z, (std::vector<double>{-1.0, 1.0, 0.0}));
    // None of these agents has a conscience event, yet the override rate still gives a row for
    // each of the three.
    auto rates = parsed(ok(cross_agent_divergence(
        f.handles(), "dom", window, records::ScoringFactor::conscience_override_rate, std::nullopt)));
    EXPECT_EQ(rates.as_array().size(), 3u);
    EXPECT_EQ(kind_of(cross_agent_divergence(f.handles(), "dom", window, records::ScoringFactor::idma_k_eff,
                                             "stranger")),
              "read_scope_refused");
  });
}

// While an erasure goes in turns on SQLite its subject is marked and only partly deleted. Every
// reader path over the erased tables reads then what it reads once the erasure has ended: nothing
// of the subject, and the rest as it was. Each row is a reader, set against itself before the mark
// (it must see the subject at all) and after the whole erasure.
struct ErasingReader {
  const char* name;
  // Turns the whole reading into one text, so that readers with different result types can be
  // compared between the three moments. A failure must begin with "failed", which the test looks
  // for.
  std::function<std::string(const EngineHandles&)> read;
};

// Serves reads that return a text and reads that return an optional text. A missing trace becomes
// "(none)", which stays distinct from a failed read.
template <class T>
std::string text_of(ReadResult<T> result) {
  if (!result) return std::string("failed: ") + std::string(kind_of(result));
  // The branch has to be chosen at compile time, since std::string has no value_or and the other
  // branch would not compile for it.
  if constexpr (std::is_same_v<T, std::string>)
    return *result;
  else
    return result->value_or("(none)");
}

// The subject is agent-a. t1 and t3 hold its events alone and must vanish as a whole, while t2
// also has an event of agent-b and must stay with that part only.
const std::vector<ErasingReader>& erasing_readers() {
  static const std::vector<ErasingReader> readers = {
      {"trace summaries",
       [](const EngineHandles& h) {
         return text_of(list_trace_summaries(h, {}, std::nullopt, 100, std::string(SELF)));
       }},
      {"summary of a trace of the subject alone",
       [](const EngineHandles& h) { return text_of(get_trace_summary(h, "t3", std::string(SELF))); }},
      {"detail of a trace of the subject alone",
       [](const EngineHandles& h) { return text_of(get_trace_detail(h, "t1", std::string(SELF))); }},
      {"detail of a trace shared with another agent",
       [](const EngineHandles& h) { return text_of(get_trace_detail(h, "t2", std::string(SELF))); }},
      {"LLM calls",
       [](const EngineHandles& h) {
         return text_of(list_llm_calls(h, {}, std::nullopt, 100, std::string(SELF)));
       }},
      {"LLM cost roll-up",
       [](const EngineHandles& h) { return text_of(aggregate_llm_costs(h, {}, std::string(SELF))); }},
      {"tasks",
       [](const EngineHandles& h) {
         return text_of(list_tasks(h, {}, std::nullopt, 100, std::string(SELF)));
       }},
      {"corpus shape",
       [](const EngineHandles& h) {
         records::CorpusShapeFilter filter;
         filter.time_window = {*parse_rfc3339("2025-01-01T00:00:00Z"),
                               *parse_rfc3339("2025-01-02T00:00:00Z")};
         return text_of(corpus_shape(h, filter, std::string(SELF)));
       }},
      {"divergence",
       [](const EngineHandles& h) {
         // With agent-a gone the mean moves from 0.5 to 0.7, so this reader notices the subject
         // through the other agents' figures too. Two agents are left, which is the least a sample
         // deviation needs.
         const records::TimeWindow window{*parse_rfc3339("2025-01-01T00:00:00Z"),
                                          *parse_rfc3339("2025-01-02T00:00:00Z")};
         return text_of(cross_agent_divergence(h, "dom", window, records::ScoringFactor::csdma_plausibility,
                                               std::string(SELF)));
       }},
      {"event pages",
       [](const EngineHandles& h) {
         auto page = grants::fetch_trace_events_page(h.backend, 0, 100, std::nullopt);
         if (!page) return "failed: " + page.error().message();
         std::string out;
         // The agent is written beside the trace because t2 has events of both agents: the trace
         // id alone would not show whose event was dropped.
         for (const auto& row : *page) out += row.trace_id + "/" + row.agent_id_hash + " ";
         return out;
       }},
      {"event pages of the subject",
       [](const EngineHandles& h) {
         auto page = grants::fetch_trace_events_page(h.backend, 0, 100, std::string_view("agent-a"));
         if (!page) return "failed: " + page.error().message();
         // The page is limited to the subject, so a count is enough to show whether any of its
         // events still come through.
         return std::to_string(page->size());
       }},
      {"detections",
       [](const EngineHandles& h) {
         auto events = detection::get_detection_events(h.backend, {});
         if (!events) return std::string("failed");
         std::string out;
         for (const auto& e : *events) out += e.trace_id + " ";
         return out;
       }},
  };
  return readers;
}

struct ErasingSubject {
  const char* name;
  // It is inserted by hand so that the test can hold the moment after the mark and before the
  // first deletion.
  std::string mark;  // the mark a turn-wise erasure commits first
  // The complete erasure of the same subject, whose result is the measure for the reads made under
  // the mark.
  std::function<void(const EngineHandles&)> erase;
};

// The first mark covers all keys and leaves the key id empty; the second names "key", the id on
// the fixture's events. The test tells them apart by the text "'agent-a', 1", so rewording a mark
// must keep that part.
const std::vector<ErasingSubject>& erasing_subjects() {
  static const std::vector<ErasingSubject> subjects = {
      {"every key of the agent",
       "INSERT INTO trace_erasures_pending (agent_id_hash, every_key, signing_key_id, erased_at) VALUES "
       "('agent-a', 1, '', '2026-01-01T00:00:00.000000000Z')",
       [](const EngineHandles& h) {
         ASSERT_TRUE(grants::delete_traces_for_agent_id_hash(h.backend, "agent-a"));
       }},
      {"one key of the agent",
       "INSERT INTO trace_erasures_pending (agent_id_hash, every_key, signing_key_id, erased_at) VALUES "
       "('agent-a', 0, 'key', '2026-01-01T00:00:00.000000000Z')",
       [](const EngineHandles& h) {
         ASSERT_TRUE(grants::delete_traces_for_agent(h.backend, "agent-a", "key", false));
       }},
  };
  return subjects;
}

class ReadsBesideAnErasure : public ::testing::TestWithParam<ErasingSubject> {};

TEST_P(ReadsBesideAnErasure, EveryReaderSeesTheMarkedSubjectAsErased) {
  const ErasingSubject& subject = GetParam();
  DualBackends backends;
  // Works on the SQLite backend directly, where an erasure goes in turns and leaves a pending
  // mark.
  Fixture f(backends.sqlite());
  seed_traces(f);
  // Another agent's trace, and its event in t2 (so t2 outlives the erasure), each with a call and
  // a detection; the subject's t1 has a detection too.
  f.add(Event{.trace_id = "tb", .ts = "2025-01-01T13:00:00Z", .agent = "agent-b"});
  f.add(Event{
      .trace_id = "t2", .ts = "2025-01-01T11:30:00Z", .event_type = "ACTION_RESULT", .agent = "agent-b"});
  f.add(Call{.trace_id = "tb", .parent_event_type = "THOUGHT_START", .ts = "2025-01-01T13:00:01Z"});
  // These events carry the task ids, the domain and the scores that seed_traces leaves unset;
  // without them the divergence reader would have nothing in "dom" to compare.
  for (auto [agent, score, trace] :
       {std::tuple{"agent-a", "0.1", "da"}, {"agent-b", "0.5", "db"}, {"agent-c", "0.9", "dc"}})
    f.add(Event{.trace_id = trace,
                .ts = "2025-01-01T06:00:00Z",
                .event_type = "DMA_RESULTS",
                .payload = fmt::format(R"({{"csdma_plausibility_score":{}}})", score),
                .task_id = std::string("task-") + agent,
                .agent = agent,
                .domain = std::string("dom")});
  // Becomes the last digit of each detection id, which keeps the three ids distinct.
  int n = 0;
  for (const char* trace : {"t1", "tb", "t2"})
    backends.sqlite_exec(
        fmt::format("INSERT INTO morvalens_derived_detection_events (detection_id, trace_id, body_sha256, "
                    "detector, severity, "
                    "cohort_cell, conformity_variant, conformity_payload, lens_core_version, "
                    "ratchet_calibration_version, "
                    "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES "
                    "('00000000-0000-4000-8000-00000000000{}', '{}', zeroblob(32), 'det', 'info', '{{}}', "
                    "'numeric', '{{}}', "
                    "'1', 1, x'01', zeroblob(64), zeroblob(3309), 'k', '2026-01-02T03:04:05+00:00')",
                    n++, trace));

  // The three lists are filled in the order of the reader table, so index i means the same reader
  // in each.
  std::vector<std::string> before, marked, after;
  for (const ErasingReader& r : erasing_readers()) before.push_back(r.read(f.handles()));
  // Only the mark is written and no event is deleted. The subject's rows are all still stored,
  // which is the hardest moment for a reader that has to leave them out.
  backends.sqlite_exec(subject.mark);
  for (const ErasingReader& r : erasing_readers()) marked.push_back(r.read(f.handles()));
  // Takes the handmade mark away, so the real erasure starts from the same unmarked state as a
  // normal call.
  backends.sqlite_exec("DELETE FROM trace_erasures_pending");
  subject.erase(f.handles());
  for (const ErasingReader& r : erasing_readers()) after.push_back(r.read(f.handles()));

  for (std::size_t i = 0; i < erasing_readers().size(); ++i) {
    SCOPED_TRACE(erasing_readers()[i].name);
    // If a reader failed both under the mark and after the erasure, the two texts could be equal;
    // this line keeps that from passing as agreement.
    EXPECT_FALSE(after[i].starts_with("failed")) << after[i];
    EXPECT_EQ(marked[i], after[i]);
    // Per key the detections stay (only an erasure of every key tombstones them).
    if (std::string_view(erasing_readers()[i].name) != "detections" ||
        subject.mark.find("'agent-a', 1") != std::string::npos) {
      // A reader that does not show the subject in the first place would satisfy the equality
      // above without proving anything.
      EXPECT_NE(before[i], after[i]) << "the reader never saw the subject";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadsBesideAnErasure, ::testing::ValuesIn(erasing_subjects()),
                         morva::test::row_names(erasing_subjects(), &ErasingSubject::name));

}  // namespace analytics_reads_cases
}  // namespace
}  // namespace morva::persist::engine::analytics
