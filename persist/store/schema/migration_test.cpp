// Migration names, checksums and the two built-in lists.
#include "persist/store/schema/migration.hpp"

#include "base/test_paths.hpp"
#include "base/test_rows.hpp"
#include "persist/store/schema/embedded_migrations.hpp"
#include "persist/store/schema/migration_lists.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace morva::persist::store {
namespace {

struct NameCase {
  const char* full_name;
  char prefix;
  std::int32_t version;
  const char* name;  // nullptr: refused with `error`
  std::string_view error;
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"V024__morvalens_tasks", 'V', 24, "morvalens_tasks", {}},
      {"V1__a", 'V', 1, "a", {}},
      {"U7__undo_it", 'U', 7, "undo_it", {}},
      {"V23__name with space", 'V', 23, "name", {}},  // the name is the leading word characters
      {"v024__lower", 0, 0, nullptr, MIGRATION_NAME_FORMAT_TEXT},
      {"V__no_version", 0, 0, nullptr, MIGRATION_NAME_FORMAT_TEXT},
      {"V024_one_underscore", 0, 0, nullptr, MIGRATION_NAME_FORMAT_TEXT},
      {"V024__", 0, 0, nullptr, MIGRATION_NAME_FORMAT_TEXT},
      {"V1.5__dotted", 0, 0, nullptr, MIGRATION_VERSION_TEXT},
      {"V99999999999__too_big", 0, 0, nullptr, MIGRATION_VERSION_TEXT},
  };
  return cases;
}

class MigrationNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MigrationNames, ParsesOrRefusesAsThePatternSays) {
  const NameCase& c = GetParam();
  auto m = Migration::from_script(c.full_name, "SELECT 1;");
  if (c.name == nullptr) {
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, MigrationError::Kind::Name);
    EXPECT_EQ(m.error().message, c.error);
    return;
  }
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->prefix, c.prefix);
  EXPECT_EQ(m->version, c.version);
  EXPECT_EQ(m->name, c.name);
}

INSTANTIATE_TEST_SUITE_P(Rows, MigrationNames, ::testing::ValuesIn(name_cases()),
                         morva::test::row_names(name_cases(), &NameCase::full_name));

TEST(MigrationName, DisplaysTheVersionWithoutPadding) {
  auto m = Migration::from_script("V023__trace_events_pipeline_columns", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->display(), "V23__trace_events_pipeline_columns");
}

TEST(MigrationChecksum, CoversNameVersionAndEveryByteOfTheScript) {
  // Reference values: CPython's siphash13 (PYTHONHASHSEED=0) over name, 0xFF, le32(version),
  // script, 0xFF.
  EXPECT_EQ(migration_checksum("morvalens_tasks", 24, "CREATE TABLE t (x INTEGER);\n"),
            18209555459734466492ULL);
  EXPECT_EQ(migration_checksum("x", -1, ""), 3132474633074043530ULL);

  auto base = migration_checksum("n", 1, "SELECT 1; -- comment");
  EXPECT_NE(base, migration_checksum("n", 1, "SELECT 1; -- comment "));
  EXPECT_NE(base, migration_checksum("n", 2, "SELECT 1; -- comment"));
  EXPECT_NE(base, migration_checksum("m", 1, "SELECT 1; -- comment"));
}

std::set<int> versions_of(const MigrationRunner& runner) {
  std::set<int> out;
  for (const Migration& m : runner.migrations()) out.insert(m.version);
  return out;
}

TEST(MigrationLists, HoldTheVersionsOfEachBackend) {
  std::set<int> sqlite_expected, postgres_expected;
  for (int v = 1; v <= 95; ++v) {
    if (v == 2) continue;
    if (v != 5 && v != 8 && v != 9 && v != 18 && v != 79 && v != 82) sqlite_expected.insert(v);
    if (v != 23 && v != 40) postgres_expected.insert(v);
  }
  postgres_expected.insert(96);  // a storage setting, which SQLite has no counterpart of
  for (const int v : {97, 98, 99, 100, 101, 102, 103, 104, 110, 111, 113, 114, 115, 116, 118, 120}) {
    sqlite_expected.insert(v);
    postgres_expected.insert(v);
  }
  sqlite_expected.insert(
      109);  // the erasure's mark, which Postgres's one transaction needs no counterpart of
  sqlite_expected.insert(112);  // the acknowledgement lookup's index, which Postgres keeps as it was
  sqlite_expected.insert(117);  // a repair of the ids' one form, which Postgres's UUID column never needed
  auto sqlite = sqlite_migrations_runner();
  auto postgres = postgres_migrations_runner();
  EXPECT_EQ(sqlite.migrations().size(), 107u);
  EXPECT_EQ(postgres.migrations().size(), 109u);
  EXPECT_EQ(versions_of(sqlite), sqlite_expected);
  EXPECT_EQ(versions_of(postgres), postgres_expected);
  EXPECT_EQ(sqlite.table_name(), MigrationRunner::DEFAULT_TABLE_NAME);

  // Same number, same name on both backends wherever both have the version.
  for (const Migration& s : sqlite.migrations()) {
    for (const Migration& p : postgres.migrations()) {
      if (s.version == p.version) {
        EXPECT_EQ(s.full_name, p.full_name);
      }
    }
  }
}

TEST(MigrationLists, EmbedEachScriptByteForByte) {
  auto check = [](std::span<const EmbeddedMigration> scripts, const std::string& dir) {
    for (const EmbeddedMigration& e : scripts) {
      std::ifstream in(std::string(morva::test::SOURCE_DIR) + "/persist/store/schema/migrations/" + dir +
                           "/" + std::string(e.full_name) + ".sql",
                       std::ios::binary);
      ASSERT_TRUE(in) << e.full_name;
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), e.sql) << e.full_name;
    }
  };
  check(sqlite_embedded_migrations(), "sqlite");
  check(postgres_embedded_migrations(), "postgres");
}

TEST(MigrationLists, NoPostgresScriptEndsTheRunnersTransaction) {
  // A script that commits from inside would leave a half-applied migration without its history
  // row; the runner owns the transaction.
  for (const EmbeddedMigration& e : postgres_embedded_migrations()) {
    std::string upper(e.sql);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(upper.find("COMMIT;"), std::string::npos) << e.full_name;
    EXPECT_EQ(upper.find("BEGIN;"), std::string::npos) << e.full_name;
  }
}

}  // namespace
}  // namespace morva::persist::store
