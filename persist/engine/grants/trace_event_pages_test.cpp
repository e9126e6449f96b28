/*
 * Checks the page read on SQLite and Postgres over seven events, three of which carry a type that
 * does not decode. A table of single pages covers cursor, limit and agent filter; two further
 * tests follow the cursor through the whole table and check the refusal of negative limits. The
 * cursors count on event ids 1 to 7, so the events go into each fresh backend exactly once.
 */
#include "persist/engine/grants/trace_event_pages.hpp"

#include "base/test_rows.hpp"
#include "persist/engine/grants/grants_test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::engine::grants {
namespace {

using testing::DualBackends;
using testing::Raw;

// Events 1..7 by thought id: A t1, B t2, (poison) t3, A t4, (poison) t5, (poison) t6, A t7.
void seven_events(const Raw& raw) {
  raw.event("A", "k", "tr", "t1");
  raw.event("B", "k", "tr", "t2");
  // The extra argument is a type the decoder does not know, so the row is stored but cannot be
  // read back. t5 and t6 stand next to each other to make a limit of 1 meet two such rows in a
  // row.
  raw.event("A", "k", "tr", "t3", "NOT_A_TYPE");
  raw.event("A", "k", "tr", "t4");
  raw.event("A", "k", "tr", "t5", "NOT_A_TYPE");
  raw.event("B", "k", "tr", "t6", "NOT_A_TYPE");
  raw.event("A", "k", "tr", "t7");
}

std::vector<std::string> thoughts(const std::vector<records::TraceEventRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.thought_id);
  return out;
}

struct PageCase {
  const char* name;
  std::int64_t after, limit;
  // nullopt means no filter, while an empty string is a filter that matches nothing; the table has
  // a row for each.
  std::optional<std::string> agent;
  std::vector<std::string> thoughts;
};

const std::vector<PageCase>& page_cases() {
  static const std::vector<PageCase> cases = {
      {"everything", 0, 1000, std::nullopt, {"t1", "t2", "t4", "t7"}},
      {"a negative cursor starts at the first row", -5, 2, std::nullopt, {"t1", "t2"}},
      {"a page is filled on past rows that do not decode", 2, 1, std::nullopt, {"t4"}},
      {"three poison rows in a row do not end the paging early", 4, 1, std::nullopt, {"t7"}},
      {"one agent", 0, 10, "A", {"t1", "t4", "t7"}},
      {"an agent without events", 0, 10, "", {}},
      {"limit 0", 0, 0, std::nullopt, {}},
      {"cursor at the end", 7, 10, std::nullopt, {}},
  };
  return cases;
}

// One set of backends for the table, the seven events written once on each (the rows only read).
class TraceEventPageRows : public store::testing::DualBackendRows<PageCase> {};

TEST_P(TraceEventPageRows, PagesAfterTheCursorPastUndecodableRows) {
  const PageCase& c = GetParam();
  testing::on_both(backends(), [&](const Raw& raw) {
    // The backends are shared by all rows of the table. Writing the events again would add ids 8
    // to 14, and the row with cursor 7 would no longer be at the end.
    if (first_use(raw.pg)) seven_events(raw);  // raw.pg is null on SQLite
    std::optional<std::string_view> agent;
    if (c.agent) agent = *c.agent;
    auto page = fetch_trace_events_page(raw.backend(), c.after, c.limit, agent);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(thoughts(*page), c.thoughts);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, TraceEventPageRows, ::testing::ValuesIn(page_cases()),
                         morva::test::row_names(page_cases(), &PageCase::name));

TEST(TraceEventPages, FollowingTheCursorReturnsEveryReadableRowOnce) {
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    seven_events(raw);
    // Following the cursor with any page size returns every readable row once, in order.
    for (std::int64_t size : {1, 2, 3}) {
      std::vector<std::string> seen;
      std::int64_t cursor = 0;
      // The bound keeps a cursor that fails to advance from hanging the test. Size 1 needs the
      // most calls: four with a row and one empty.
      for (int guard = 0; guard < 20; ++guard) {
        auto page = fetch_trace_events_page(raw.backend(), cursor, size, std::nullopt);
        ASSERT_TRUE(page.has_value());
        if (page->empty()) break;
        EXPECT_LE(static_cast<std::int64_t>(page->size()), size);
        for (const auto& t : thoughts(*page)) seen.push_back(t);
        // A caller knows only the last row it received. After t4 the cursor is 4, so t5 and t6 are
        // passed again on the next call, which then returns t7.
        cursor = page->back().event_id;
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"t1", "t2", "t4", "t7"})) << size;
    }
  });
}

TEST(TraceEventPages, NegativeLimitRefusedAlikeOnBothBackends) {
  DualBackends b;
  testing::on_both(b, [&](const Raw& raw) {
    seven_events(raw);
    // The smallest 64-bit value has no positive counterpart, so it would expose a check that
    // negates the limit first.
    for (std::int64_t limit : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
      auto page = fetch_trace_events_page(raw.backend(), 0, limit, std::nullopt);
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error().message(), "backend: fetch_trace_events_page: LIMIT must not be negative (got " +
                                            std::to_string(limit) + ")");
    }
  });
}

}  // namespace
}  // namespace morva::persist::engine::grants
