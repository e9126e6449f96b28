// The cohort-scope condition: its exact text and bindings per dialect, and what it lets each
// caller see of rows of every scope in a real database (SQLite always, Postgres on the test
// cluster when MORVA_TEST_PG_DSN is set).
#include "persist/store/analytics/cohort_scope.hpp"

#include "base/test_rows.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store::scope_bind {
namespace {
namespace cohort_scope_cases {

using testing::open_sqlite;
using testing::TempDir;

// Spelled out instead of built from PUBLIC_COHORT_KINDS, so a change to the kinds, their order or
// the spacing makes the expected texts differ. It has to stand before FRAGMENT_CASES, whose
// initialiser reads it.
const std::string PUBLIC = "cohort_scope IN ('affiliations','species','biosphere','federation')";

// Callers of the fragment table.
const WriterMemberships FAMILIES("occ", "I", {"f2", "f1", "f2"}, {});
const WriterMemberships COMMUNITY("occ", "I", {"f1", "f2"}, {"c1"});
const WriterMemberships BARE("occ", "I", {}, {});
// Listed as c2, c1 but expected as c1, c2: the ids are bound in sorted order, whatever order the
// memberships came in.
const WriterMemberships COMMUNITIES_ONLY("occ", "I", {}, {"c2", "c1"});

struct Case {
  const char* name;
  // Points at one of the callers above, which live for the whole run; null stands for a read
  // without an identified caller.
  const WriterMemberships* caller;
  Dialect dialect;
  std::size_t offset;
  std::string fragment;
  std::vector<std::string> values;  // Postgres parameter texts or SQLite TEXT values
};
// With offset 3 the identity takes $4 and both families share $5 as one array, while the empty
// community arm becomes 1=0 and uses no number. In SQLite at offset 2 the identity is ?3, the
// families are ?4 and ?5 and the community is ?6. Without a caller nothing is bound, so offset 7
// leaves no trace.
const std::vector<Case> FRAGMENT_CASES = {
    {"no caller, Postgres, offset ignored", nullptr, Dialect::Postgres, 7, "(" + PUBLIC + ")", {}},
    {"no caller, SQLite, offset ignored", nullptr, Dialect::Sqlite, 7, "(" + PUBLIC + ")", {}},
    {"Postgres families, offset 3",
     &FAMILIES,
     Dialect::Postgres,
     3,
     "(" + PUBLIC +
         " OR (cohort_scope = 'self' AND cohort_target_id = $4) OR (cohort_scope = 'family' AND "
         "cohort_target_id = "
         "ANY($5)) OR (cohort_scope = 'community' AND 1=0))",
     {"I", "{\"f1\",\"f2\"}"}},
    {"SQLite families and community, offset 2",
     &COMMUNITY,
     Dialect::Sqlite,
     2,
     "(" + PUBLIC +
         " OR (cohort_scope = 'self' AND cohort_target_id = ?3) OR (cohort_scope = 'family' AND "
         "cohort_target_id IN "
         "(?4,?5)) OR (cohort_scope = 'community' AND cohort_target_id IN (?6)))",
     {"I", "f1", "f2", "c1"}},
    {"Postgres no memberships, offset 0",
     &BARE,
     Dialect::Postgres,
     0,
     "(" + PUBLIC +
         " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND 1=0) OR "
         "(cohort_scope = 'community' AND 1=0))",
     {"I"}},
    {"SQLite no memberships, offset 0",
     &BARE,
     Dialect::Sqlite,
     0,
     "(" + PUBLIC +
         " OR (cohort_scope = 'self' AND cohort_target_id = ?1) OR (cohort_scope = 'family' AND 1=0) OR "
         "(cohort_scope = 'community' AND 1=0))",
     {"I"}},
    {"Postgres communities only take offset+2",
     &COMMUNITIES_ONLY,
     Dialect::Postgres,
     10,
     "(" + PUBLIC +
         " OR (cohort_scope = 'self' AND cohort_target_id = $11) OR (cohort_scope = 'family' AND 1=0) OR "
         "(cohort_scope = 'community' AND cohort_target_id = ANY($12)))",
     {"I", "{\"c1\",\"c2\"}"}},
};

class CohortScopeFragments : public ::testing::TestWithParam<Case> {};

TEST_P(CohortScopeFragments, TextAndBindings) {
  const Case& c = GetParam();
  if (c.dialect == Dialect::Postgres) {
    const PgScopeClause clause = scope_clause_pg(c.caller, "cohort_scope", "cohort_target_id", c.offset);
    EXPECT_EQ(clause.fragment, c.fragment);
    std::vector<std::string> texts;
    for (const PgParam& p : clause.params) texts.push_back(p.value.value_or("<null>"));
    EXPECT_EQ(texts, c.values);
  } else {
    const SqliteScopeClause clause =
        scope_clause_sqlite(c.caller, "cohort_scope", "cohort_target_id", c.offset);
    EXPECT_EQ(clause.fragment, c.fragment);
    EXPECT_EQ(clause.values, c.values);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CohortScopeFragments, ::testing::ValuesIn(FRAGMENT_CASES),
                         morva::test::row_names(FRAGMENT_CASES, &Case::name));

// The ids carry a closing quote, a SQL comment and both placeholder styles. If one were pasted
// into the text, the exact comparison below would fail; all three arms are filled so that $6, $7
// and $8 are each checked after offset 5.
TEST(CohortScopeText, CallerTextNeverReachesTheFragment) {
  const WriterMemberships hostile("occ", "x' OR 1=1 --", {"$1", "a\"b\\c"}, {"?"});
  const PgScopeClause pg = scope_clause_pg(&hostile, "k", "t", 5);
  EXPECT_EQ(pg.fragment.find("OR 1=1"), std::string::npos);
  ASSERT_EQ(pg.params.size(), 3U);
  EXPECT_EQ(pg.fragment,
            "(k IN ('affiliations','species','biosphere','federation') OR (k = 'self' AND t = $6) OR "
            "(k = 'family' AND t = ANY($7)) OR (k = 'community' AND t = ANY($8)))");
  // Each element is wrapped in quotes and its inner quote and backslash get a backslash in front,
  // so Postgres reads back two elements with their original text.
  EXPECT_EQ(*pg.params[1].value, R"({"$1","a\"b\\c"})");
}

// 65 ids is one above SQLITE_INLINE_ID_LIMIT, so the family arm switches to json_each while the
// single community stays inline. After offset 1 the identity is ?2, the whole family array ?3 and
// the community ?4, which shows that an array advances the numbering by one and not by 65.
TEST(CohortScopeText, LargeSqliteSetsBindOneJsonArray) {
  std::vector<std::string> families;
  for (int i = 0; i < 65; ++i) families.push_back("f" + std::to_string(i));
  const WriterMemberships caller("occ", "I", families, {"c1"});
  const SqliteScopeClause clause = scope_clause_sqlite(&caller, "cohort_scope", "cohort_target_id", 1);
  EXPECT_NE(clause.fragment.find(
                "(cohort_scope = 'family' AND cohort_target_id IN (SELECT value FROM json_each(?3)))"),
            std::string::npos);
  EXPECT_NE(clause.fragment.find("(cohort_scope = 'community' AND cohort_target_id IN (?4))"),
            std::string::npos);
  ASSERT_EQ(clause.values.size(), 3U);
  // The ids are sorted as text, so f10 comes before f2.
  EXPECT_TRUE(clause.values[1].starts_with(R"(["f0","f1","f10",)"));
}

// Rows of every scope, and who sees which.
struct Row {
  const char* id;
  const char* scope;
  std::optional<const char*> target;
};
// Public rows carry unrelated, matching and missing targets, since their target must not matter.
// The NULL targets of self and family rows compare as unknown, so no caller sees them. fam_f1 and
// com_f1 share the id f1, which catches a condition that mixes up the two kinds.
const std::vector<Row> ROWS = {
    {"aff", "affiliations", "x"},
    {"bio", "biosphere", std::nullopt},
    {"fed", "federation", "I"},
    {"spe", "species", "J"},
    {"self_I", "self", "I"},
    {"self_J", "self", "J"},
    {"self_null", "self", std::nullopt},
    {"fam_f1", "family", "f1"},
    {"fam_f3", "family", "f3"},
    {"fam_null", "family", std::nullopt},
    {"com_c1", "community", "c1"},
    {"com_f1", "community", "f1"},
};

struct Visibility {
  const char* name;
  std::optional<WriterMemberships> caller;
  std::vector<std::string> visible;  // ascending
};
std::vector<Visibility> visibility_table() {
  const std::vector<std::string> pub = {"aff", "bio", "fed", "spe"};
  // Adds the public rows to what the caller gains, then sorts by bytes, because the reads return
  // ids in ascending order and are compared element by element.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), pub.begin(), pub.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  return {
      {"unauthenticated", std::nullopt, pub},
      {"identity I with families f1, f2 and community c1",
       WriterMemberships("occ1", "I", {"f1", "f2"}, {"c1"}), with({"self_I", "fam_f1", "com_c1"})},
      {"identity J without memberships", WriterMemberships("occ2", "J", {}, {}), with({"self_J"})},
      {"community f1 is not family f1", WriterMemberships("occ3", "K", {}, {"f1"}), with({"com_f1"})},
      {"occurrence key is not the identity", WriterMemberships("I", "L", {}, {}), pub},
  };
}

// One database per suite: the tests only read it.
class CohortScopeSqlite : public ::testing::Test {
 protected:
  // An ASSERT leaves just the function it stands in: a failed migration stops the set-up here, but
  // a failed insert returns to this loop, which goes on with the next row.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    db_.emplace(open_sqlite(dir_->file("scope.db")));
    auto applied = sqlite_migrations_runner().run(*db_);
    ASSERT_TRUE(applied) << applied.error().message;
    for (const Row& row : ROWS) insert(row.id, row.scope, row.target);
  }

  static void TearDownTestSuite() {
    // The database has to close before the directory that holds its file goes away.
    db_.reset();
    dir_.reset();
  }

  static void insert(const std::string& id, const std::string& scope, std::optional<const char*> target) {
    auto stmt = db_->prepare(
        "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
        "payload, "
        "cohort_scope, cohort_target_id) VALUES ('t', ?1, 'E', '2024-01-01T00:00:00.000Z', 'ag', 'generic', "
        "'{}', ?2, "
        "?3)");
    ASSERT_TRUE(stmt) << stmt.error().message;
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, scope));
    ASSERT_TRUE(target ? stmt->bind_text(3, *target) : stmt->bind_null(3));
    auto done = stmt->step();
    ASSERT_TRUE(done) << done.error().message;
  }

  // The read's own parameter ?1 comes first, as in the engine's reads.
  static std::vector<std::string> visible(const WriterMemberships* caller) {
    // Offset 1 leaves ?1 to the trace id, so the condition starts at ?2 and clause.bind fills from
    // there.
    const SqliteScopeClause clause = scope_clause_sqlite(caller, "cohort_scope", "cohort_target_id", 1);
    auto stmt = db_->prepare("SELECT thought_id FROM trace_events WHERE trace_id = ?1 AND " +
                             clause.fragment + " ORDER BY thought_id");
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
    if (!stmt) return {};
    EXPECT_TRUE(stmt->bind_text(1, "t"));
    EXPECT_TRUE(clause.bind(*stmt));
    std::vector<std::string> ids;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << (row ? "" : row.error().message);
      // A failed step ends the loop as well; the EXPECT above records the failure without
      // stopping.
      if (!row || !*row) return ids;
      ids.emplace_back(stmt->column_text(0));
    }
  }

  // CohortScopeSqliteCallers inherits these same objects and runs the set-up again as a suite of
  // its own, so tear-down must empty both.
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::optional<SqliteDb> db_;
};

const std::vector<Visibility> VISIBILITY = visibility_table();

class CohortScopeSqliteCallers : public CohortScopeSqlite,
                                 public ::testing::WithParamInterface<Visibility> {};

TEST_P(CohortScopeSqliteCallers, SeeExactlyTheirRows) {
  const Visibility& v = GetParam();
  // A missing caller becomes a null pointer and sees public rows alone. A caller present but
  // without memberships, such as J, still gets its own self rows.
  EXPECT_EQ(visible(v.caller ? &*v.caller : nullptr), v.visible);
}

INSTANTIATE_TEST_SUITE_P(Rows, CohortScopeSqliteCallers, ::testing::ValuesIn(VISIBILITY),
                         morva::test::row_names(VISIBILITY, &Visibility::name));

// The two arms hold 40001 and 40002 ids, yet the statement binds four values: trace id, identity
// and one JSON array per arm. com_f1 is visible here because f1 is also copied into the
// communities.
TEST_F(CohortScopeSqlite, MoreMembershipsThanTheParameterLimitStillRead) {
  std::vector<std::string> families;
  for (int i = 0; i < 40000; ++i) families.push_back("g" + std::to_string(i));
  families.push_back("f1");
  std::vector<std::string> communities = families;
  communities.push_back("c1");
  const WriterMemberships caller("occ", "I", families, communities);
  EXPECT_EQ(visible(&caller),
            (std::vector<std::string>{"aff", "bio", "com_c1", "com_f1", "fam_f1", "fed", "self_I", "spe"}));
}

class CohortScopePostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<testing::PgTestDatabase>();
    // Without a server conn_ stays empty, so a test has to pass MORVA_REQUIRE_PG before it calls
    // visible, which dereferences conn_.
    if (!pg_->available()) return;
    conn_.emplace(pg_->connect());
    auto timing = run_postgres_migrations("postgres", *conn_);
    ASSERT_TRUE(timing) << timing.error().message;
    for (const Row& row : ROWS) {
      std::vector<PgParam> params = {PgParam::text(row.id), PgParam::text(row.scope),
                                     row.target ? PgParam::text(*row.target) : PgParam::null()};
      auto r = conn_->execute(
          "INSERT INTO morvalens.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
          "trace_level, "
          "payload, cohort_scope, cohort_target_id) VALUES ('t', $1, 'E', '2024-01-01T00:00:00Z', 'ag', "
          "'generic', "
          "'{}', $2, $3)",
          params);
      ASSERT_TRUE(r) << r.error().message;
    }
  }

  static void TearDownTestSuite() {
    // Disconnect first, then drop the database object the connection came from.
    conn_.reset();
    pg_.reset();
  }

  static std::vector<std::string> visible(const WriterMemberships* caller) {
    PgScopeClause clause = scope_clause_pg(caller, "cohort_scope", "cohort_target_id", 1);
    std::vector<PgParam> params = {PgParam::text("t")};
    // $1 is the trace id; the scope values follow in order from $2, matching offset 1.
    params.insert(params.end(), clause.params.begin(), clause.params.end());
    // The C collation sorts by bytes, as std::sort does for the expected lists; a locale's
    // collation could place underscores and letters differently.
    auto r = conn_->execute("SELECT thought_id FROM morvalens.trace_events WHERE trace_id = $1 AND " +
                                clause.fragment + " ORDER BY thought_id COLLATE \"C\"",
                            params);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::string> ids;
    if (!r) return ids;
    for (int i = 0; i < r->rows(); ++i) ids.emplace_back(r->text(i, 0));
    return ids;
  }

  static inline std::unique_ptr<testing::PgTestDatabase> pg_;
  static inline std::optional<PgConn> conn_;
};

class CohortScopePostgresCallers : public CohortScopePostgres,
                                   public ::testing::WithParamInterface<Visibility> {};

TEST_P(CohortScopePostgresCallers, SeeExactlyTheirRows) {
  MORVA_REQUIRE_PG(*pg_);
  const Visibility& v = GetParam();
  EXPECT_EQ(visible(v.caller ? &*v.caller : nullptr), v.visible);
}

INSTANTIATE_TEST_SUITE_P(Rows, CohortScopePostgresCallers, ::testing::ValuesIn(VISIBILITY),
                         morva::test::row_names(VISIBILITY, &Visibility::name));

TEST_F(CohortScopePostgres, LargeMembershipSetsTravelAsOneArray) {
  MORVA_REQUIRE_PG(*pg_);
  std::vector<std::string> families;
  // Each id holds a quote and a backslash, so an escaping slip would break the array literal or
  // lose f1, which stands last in the input. The communities hold just c1, so com_f1 stays hidden,
  // unlike in the SQLite test.
  for (int i = 0; i < 40000; ++i) families.push_back("g\"" + std::to_string(i) + "\\");
  families.push_back("f1");
  const WriterMemberships caller("occ", "I", families, {"c1"});
  EXPECT_EQ(visible(&caller),
            (std::vector<std::string>{"aff", "bio", "com_c1", "fam_f1", "fed", "self_I", "spe"}));
}

}  // namespace cohort_scope_cases
}  // namespace
}  // namespace morva::persist::store::scope_bind
