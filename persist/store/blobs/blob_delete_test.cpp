// The blob-row delete and the disk-pressure defaults.
#include "persist/store/blobs/blob_delete.hpp"

#include "base/test_rows.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/open/disk_pressure_settings.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>
#include <vector>

namespace morva::persist::store {
namespace {

// Checks that deleting a blob row tells a stored digest from an absent one on SQLite and Postgres,
// and that the disk-pressure defaults choose the right directory to watch. Each delete test
// inserts one row by hand, then deletes an absent digest, the stored one, and the stored one
// again. The path tests set MORVA_DATA_DIR for the whole process and unset it before they end, so
// later tests don't inherit it.
const std::array<std::uint8_t, 32> kStored = {1, 2, 3};
const std::array<std::uint8_t, 32> kAbsent = {9, 9, 9};

TEST(DeleteBlob, Sqlite) {
  auto backend = open_sqlite_backend("sqlite::memory:", true, {});
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  {
    // The inner block ends the connection's use before delete_blob takes the backend's lock again;
    // holding both at once could block the test.
    auto conn = (*backend)->lock();
    auto stmt = conn->prepare(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (?1, 'inline', "
        "x'00', 1)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    ASSERT_TRUE(stmt->bind_blob(1, kStored).has_value());
    ASSERT_TRUE(stmt->step().has_value());
  }
  // The absent digest goes first, while the table still holds a row, so false here proves that the
  // WHERE clause spares other blobs.
  EXPECT_EQ(delete_blob(**backend, kAbsent), (std::expected<bool, records::BlobError>(false)));
  EXPECT_EQ(delete_blob(**backend, kStored), (std::expected<bool, records::BlobError>(true)));
  // The second delete of the same digest shows that true meant the row was really gone.
  EXPECT_EQ(delete_blob(**backend, kStored), (std::expected<bool, records::BlobError>(false)));
}

TEST(DeleteBlob, Postgres) {
  testing::PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto backend = open_postgres_backend(db.dsn(), {});
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  // The row is written on a connection separate from the backend's pool, so the deletes below see
  // it as committed data.
  auto conn = db.connect();
  const PgParam params[] = {PgParam::bytes(kStored)};
  ASSERT_TRUE(
      conn.execute("INSERT INTO morvalens.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) "
                   "VALUES ($1, 'inline', '\\x00', 1)",
                   params)
          .has_value());
  EXPECT_EQ(delete_blob(**backend, kAbsent), (std::expected<bool, records::BlobError>(false)));
  EXPECT_EQ(delete_blob(**backend, kStored), (std::expected<bool, records::BlobError>(true)));
  EXPECT_EQ(delete_blob(**backend, kStored), (std::expected<bool, records::BlobError>(false)));
}

// One value of MORVA_DATA_DIR and the directory the defaults must then watch.
struct MonitorPathCase {
  const char* name;
  const char* data_dir;  // nullptr: unset
  std::filesystem::path expected;
};

const std::vector<MonitorPathCase>& monitor_path_cases() {
  // The current directory is read once, when the table is first built, so a test that changed it
  // before these rows ran would make them fail.
  static const std::vector<MonitorPathCase> cases = {
      {"unset", nullptr, std::filesystem::current_path()},
      {"white space only", " \t ", std::filesystem::current_path()},
      {"set, kept untrimmed", " /var/lib/morva", " /var/lib/morva"},
  };
  return cases;
}

class DiskPressureMonitorPaths : public ::testing::TestWithParam<MonitorPathCase> {};

TEST_P(DiskPressureMonitorPaths, MonitorPath) {
  const MonitorPathCase& c = GetParam();
  // setenv can't take a null pointer, so the unset case needs its own call.
  if (c.data_dir == nullptr)
    unsetenv("MORVA_DATA_DIR");
  else
    setenv("MORVA_DATA_DIR", c.data_dir, 1);
  EXPECT_EQ(disk_pressure_defaults().monitor_path, c.expected);
  unsetenv("MORVA_DATA_DIR");
}

INSTANTIATE_TEST_SUITE_P(Rows, DiskPressureMonitorPaths, ::testing::ValuesIn(monitor_path_cases()),
                         morva::test::row_names(monitor_path_cases(), &MonitorPathCase::name));

TEST(DiskPressureDefaults, MonitorPath) {
  // An engine's database file: the directory it is in, whatever MORVA_DATA_DIR names.
  setenv("MORVA_DATA_DIR", "/var/lib/morva", 1);
  EXPECT_EQ(disk_pressure_defaults_for_file("/srv/db/store.db").monitor_path, "/srv/db");
  // A bare file name has an empty parent path, so the current directory is expected instead of an
  // empty one.
  EXPECT_EQ(disk_pressure_defaults_for_file("store.db").monitor_path, std::filesystem::current_path());
  unsetenv("MORVA_DATA_DIR");
  const auto d = disk_pressure_defaults();
  EXPECT_EQ(d.poll_interval, std::chrono::seconds(30));
  // 2 GiB, that is 2 × 1024³ bytes; the host-at-risk limit below is 200 MiB, 200 × 1024² bytes.
  EXPECT_EQ(d.warn_free_bytes, 2'147'483'648u);
  EXPECT_EQ(d.host_at_risk_bytes, 209'715'200u);
}

}  // namespace
}  // namespace morva::persist::store
