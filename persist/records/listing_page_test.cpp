// Listing cursors and pages: the cursor text (member order, version, timestamp fractions, escaped
// identifiers), the full/short page rule and a cursor carried verbatim into the next call.
#include "persist/records/listing_page.hpp"

#include "base/test_rows.hpp"
#include "persist/records/analytics/analytics_filters.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = morva::json;
using morva::Timestamp;
using morva::persist::records::FederationKeyCursor;
using morva::persist::records::FederationKeyListPage;
using morva::persist::records::KeyRecord;
using morva::persist::records::make_list_page;
using morva::persist::records::new_cursor_v1;
using morva::persist::records::page_encode_message;
using morva::persist::records::Revocation;
using morva::persist::records::RevocationCursor;
using morva::persist::records::RevocationListPage;
using morva::persist::records::TraceCursor;
using morva::persist::records::testing::at;

// It has no fractional part, so its text ends in "00Z" with no decimal point, as the cursor texts
// below expect.
const Timestamp kMay1Noon = Timestamp::from_unix_seconds(1714564800);  // 2024-05-01T12:00:00Z

// Value-initialises the record, then fills just the two members that make_list_page is pointed at
// in these tests, the timestamp and the identifier.
KeyRecord key(std::string id, Timestamp valid_from) {
  KeyRecord k{};
  k.key_id = std::move(id);
  k.valid_from = valid_from;
  return k;
}

TEST(ListingCursor, BuildsVersionOneForEveryCursorType) {
  const auto keys = new_cursor_v1<FederationKeyCursor>(kMay1Noon, "k-1");
  EXPECT_EQ(keys.version, "v1");
  EXPECT_TRUE(keys.is_v1());
  // Comparing the whole text pins the member names and their order as well as the values.
  EXPECT_EQ(json::write_compact(keys),
            R"({"version":"v1","last_valid_from":"2024-05-01T12:00:00Z","last_key_id":"k-1"})");

  const auto revocations =
      new_cursor_v1<RevocationCursor>(*Timestamp::from_unix(1714564800, 250'000'000), "r-17");
  // The type's own factory and the generic template must build equal cursors; the timestamp is
  // taken from the first cursor so that both sides hold the same instant.
  EXPECT_EQ(revocations, RevocationCursor::new_v1(revocations.last_revoked_at, "r-17"));
  // 250'000'000 nanoseconds is a quarter second and is written with three digits, ".250", not
  // shortened to ".25".
  EXPECT_EQ(json::write_compact(revocations),
            R"({"version":"v1","last_revoked_at":"2024-05-01T12:00:00.250Z","last_revocation_id":"r-17"})");

  const auto traces = new_cursor_v1<TraceCursor>(kMay1Noon, "t-9");
  EXPECT_EQ(json::write_compact(traces),
            R"({"version":"v1","last_started_at":"2024-05-01T12:00:00Z","last_trace_id":"t-9"})");
}

struct TimestampTextCase {
  const char* name;
  Timestamp ts;
  const char* text;
};

// The fraction is written with none, three, six or nine digits: 1'000 ns gives ".000001" and 1 ns
// gives ".000000001". Nanoseconds count forward even before the epoch, so second -1 plus
// 999'000'000 ns is 23:59:59.999. A leap second is second 59 with 1'000'000'000 ns, hence ":60".
// Years past 9999 take a plus sign and a fifth digit.
const std::vector<TimestampTextCase>& timestamp_text_cases() {
  // A function-local static is built on first call, so the values and the row names below are
  // drawn from one and the same vector.
  static const std::vector<TimestampTextCase> cases = {
      {"whole second", kMay1Noon, "2024-05-01T12:00:00Z"},
      {"milliseconds", at(1714564800, 250'000'000), "2024-05-01T12:00:00.250Z"},
      {"one microsecond", at(1714564800, 1'000), "2024-05-01T12:00:00.000001Z"},
      {"one nanosecond", at(1714564800, 1), "2024-05-01T12:00:00.000000001Z"},
      {"before the epoch", at(-1, 999'000'000), "1969-12-31T23:59:59.999Z"},
      {"leap second", at(1483228799, 1'000'000'000), "2016-12-31T23:59:60Z"},
      {"year past 9999", at(253402300800, 0), "+10000-01-01T00:00:00Z"},
  };
  return cases;
}

class ListingCursorTimestampText : public ::testing::TestWithParam<TimestampTextCase> {};

TEST_P(ListingCursorTimestampText, TimestampText) {
  const TimestampTextCase& c = GetParam();
  const auto cursor = new_cursor_v1<FederationKeyCursor>(c.ts, "k");
  // The first piece is wrapped in std::string because c.text is a plain pointer, and two character
  // pointers cannot be joined with +.
  EXPECT_EQ(json::write_compact(cursor),
            std::string(R"({"version":"v1","last_valid_from":")") + c.text + R"(","last_key_id":"k"})");
}

INSTANTIATE_TEST_SUITE_P(Rows, ListingCursorTimestampText, ::testing::ValuesIn(timestamp_text_cases()),
                         morva::test::row_names(timestamp_text_cases(), &TimestampTextCase::name));

TEST(ListingCursor, IdentifierIsEscaped) {
  const auto cursor = new_cursor_v1<FederationKeyCursor>(kMay1Noon, "a\"b\\c\n\x01");
  EXPECT_EQ(json::write_compact(cursor),
            R"({"version":"v1","last_valid_from":"2024-05-01T12:00:00Z","last_key_id":"a\"b\\c\n\u0001"})");
  const auto back = json::read_text<FederationKeyCursor>(json::write_compact(cursor));
  // ASSERT rather than EXPECT: a failed read must end the test before *back is dereferenced.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, cursor);
}

TEST(ListPage, ShortPagesCarryNullCursor) {
  // The page type is spelled out because no argument mentions it, while the item type is deduced
  // from the rows.
  const auto empty = make_list_page<FederationKeyListPage>(std::vector<KeyRecord>{}, 10,
                                                           &KeyRecord::valid_from, &KeyRecord::key_id);
  EXPECT_EQ(json::write_compact(empty), R"({"items":[],"next_cursor":null})");

  // One row against a limit of 2 means the listing ran out, so there is no next page to point to.
  const auto short_page = make_list_page<FederationKeyListPage>(
      std::vector<KeyRecord>{key("a", kMay1Noon)}, 2, &KeyRecord::valid_from, &KeyRecord::key_id);
  EXPECT_EQ(short_page.items.size(), 1u);
  EXPECT_FALSE(short_page.next_cursor.has_value());

  // With limit 0 the size comparison alone would hold (0 == 0). The emptiness test in
  // make_list_page is what keeps it from calling back() on an empty vector.
  const auto zero_limit = make_list_page<FederationKeyListPage>(std::vector<KeyRecord>{}, 0,
                                                                &KeyRecord::valid_from, &KeyRecord::key_id);
  EXPECT_FALSE(zero_limit.next_cursor.has_value());
}

TEST(ListPage, FullPageNamesItsLastItemAndTheCursorTravelsVerbatim) {
  const Timestamp later = at(1714564800, 250'000'000);
  // The rows run newest first, so the last item is "a" with the earlier timestamp. Taking the
  // first row or the latest time instead would give "b" and fail below.
  auto page =
      make_list_page<FederationKeyListPage>(std::vector<KeyRecord>{key("b", later), key("a", kMay1Noon)}, 2,
                                            &KeyRecord::valid_from, &KeyRecord::key_id);
  ASSERT_TRUE(page.next_cursor.has_value());
  EXPECT_EQ(*page.next_cursor, new_cursor_v1<FederationKeyCursor>(kMay1Noon, "a"));

  // Cut next_cursor out of the page text exactly as a caller would and read it back.
  const std::string text = json::write_compact(page);
  const std::string marker = R"("next_cursor":)";
  // Searches from the end because the items are written before next_cursor, so text inside an item
  // cannot be matched first.
  const auto pos = text.rfind(marker);
  ASSERT_NE(pos, std::string::npos);
  // The marker is 14 characters long, so the cursor starts at pos + 14 and runs to the end of the
  // page text less one, which drops the page's closing brace. This relies on next_cursor being the
  // last member written.
  const std::string cursor_text = text.substr(pos + marker.size(), text.size() - pos - marker.size() - 1);
  EXPECT_EQ(cursor_text, R"({"version":"v1","last_valid_from":"2024-05-01T12:00:00Z","last_key_id":"a"})");
  const auto back = json::read_text<FederationKeyCursor>(cursor_text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->is_v1());
  // The cursor read back from the cut text equals the one in the page, so a caller can return the
  // text unchanged without understanding its members.
  EXPECT_EQ(*back, *page.next_cursor);
}

// Cursor members come from the item's own members, whatever their order in the item.
struct Summary {
  std::string trace_id;
  Timestamp started_at;
};
// Has just what make_list_page needs of a page: an items vector and an optional next_cursor. The
// cursor type is found through the optional's value_type, so a plain struct will do.
struct SummaryPage {
  std::vector<Summary> items;
  std::optional<TraceCursor> next_cursor;
};

// Summary holds the identifier before the timestamp, the reverse of the cursor's order. The member
// pointers decide which value goes where.
TEST(ListPage, TakesCursorFromNamedMembers) {
  const auto page = make_list_page<SummaryPage>(std::vector<Summary>{{"t-2", kMay1Noon}}, 1,
                                                &Summary::started_at, &Summary::trace_id);
  ASSERT_TRUE(page.next_cursor.has_value());
  EXPECT_EQ(*page.next_cursor, new_cursor_v1<TraceCursor>(kMay1Noon, "t-2"));
}

TEST(ListPage, AgreesWithRevocationPages) {
  Revocation newest{};
  newest.revocation_id = "r-2";
  newest.revoked_at = kMay1Noon;
  const auto page = make_list_page<RevocationListPage>(std::vector<Revocation>{newest}, 1,
                                                       &Revocation::revoked_at, &Revocation::revocation_id);
  // from_rows and make_list_page must produce the same page for one row and limit 1. Both calls
  // receive a copy of newest, so neither can disturb the other's input.
  EXPECT_EQ(page, RevocationListPage::from_rows({newest}, 1));
  ASSERT_TRUE(page.next_cursor.has_value());
  EXPECT_EQ(page.next_cursor->last_revocation_id, "r-2");
}

TEST(ListPage, EncodeMessage) {
  EXPECT_EQ(page_encode_message("RevocationListPage", "out of memory"),
            "RevocationListPage encode: out of memory");
}

}  // namespace
