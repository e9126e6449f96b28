/*
 * Runs the row mappers through sqlite_collect on an in-memory database. The statements select
 * literals, so no table or schema is needed and column position alone decides what each mapper
 * reads. Both accepted rows and refused ones are covered.
 */
#include "persist/store/operation_rows.hpp"

#include "persist/store/analytics/analytics_rows.hpp"

#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {

TEST(OperationRows, AckTimeoutRowsTakeOnlyTheirOptionalNull) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // The NULL sits in column 2, ack_timeout_seconds, the one optional field of this row.
  auto ok = db->prepare("SELECT 'q', '2024-05-01T12:00:00+00:00', NULL, 1, 5, 'e', 60");
  ASSERT_TRUE(ok.has_value());
  auto rows = sqlite_collect(*ok, sqlite_ack_timeout_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_FALSE((*rows)[0].ack_timeout_seconds);
  EXPECT_EQ((*rows)[0].max_attempts, 5);

  struct Case {
    const char* name;
    const char* sql;
  };
  // 4294967296 is 2^32, which does not fit the 32-bit attempt_count. In the last case two good
  // rows come before a 1.5 in that integer column, and the whole collection must fail instead of
  // returning the first two.
  const Case refused[] = {
      {"NULL delivery time", "SELECT 'q', NULL, 30, 1, 5, 'e', 60"},
      {"attempt count beyond i32", "SELECT 'q', 't', 30, 4294967296, 5, 'e', 60"},
      {"third row bad",
       "SELECT 'q', 't', 30, 1, 5, 'e', 60 UNION ALL SELECT 'q', 't', 30, 1, 5, 'e', 60 "
       "UNION ALL SELECT 'q', 't', 30, 1.5, 5, 'e', 60"},
  };
  for (const auto& c : refused) {
    auto stmt = db->prepare(c.sql);
    ASSERT_TRUE(stmt.has_value()) << c.name;
    EXPECT_FALSE(sqlite_collect(*stmt, sqlite_ack_timeout_row).has_value()) << c.name;
  }
}

TEST(OperationRows, DetectionAndTtlRows) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  auto stmt = db->prepare("SELECT 'd', 't', 'k', 's', 'o', '{}', 'info', 'sig', 'kid', 1, 'h'");
  ASSERT_TRUE(stmt.has_value());
  auto rows = sqlite_collect(*stmt, sqlite_edge_detection_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ((*rows)[0].signature_verified, 1);
  EXPECT_EQ((*rows)[0].persist_row_hash, "h");

  // ttl_seconds is not optional, so its NULL is an error and does not become 0.
  auto ttl = db->prepare("SELECT 'q', 'e', NULL");
  ASSERT_TRUE(ttl.has_value());
  EXPECT_FALSE(sqlite_collect(*ttl, sqlite_ttl_sweep_row).has_value());
  // WHERE 0 yields no rows, which must give an empty list and not an error.
  auto empty = db->prepare("SELECT 'x' WHERE 0");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(sqlite_collect(*empty, sqlite_first_text_row)->empty());
}

}  // namespace
}  // namespace morva::persist::store
