// Held fountain content on both backends: the listing's order, clamps and held counts, evictions
// by tier and hard delete, units that share a content_id across corpus kinds, and damaged rows.
#include "base/test_rows.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_fountain_cases {

using records::FountainHeldMeta;
using records::FountainTier;
using testing::DualBackends;

// One backend of a run: its directory, a fixture statement runner and the schema prefix.
struct Side {
  federation::FederationDirectory& dir;
  std::function<void(const std::string&)> exec;
  std::function<std::vector<std::int64_t>(std::string_view, std::string_view)> symbol_ids;  // ascending
  std::string schema;
  bool postgres = false;
};

struct Unit {
  std::string id;
  std::string kind = "text";
  std::int64_t n = 10, k = 5, v = 4, symbol_size = 64, length = 640;
  std::string admitted_at = "2024-05-01T12:00:00+00:00";
  std::string envelope = R"({"cohort_scope":"family"})";
  std::string publisher = "pub";
};

void add_unit(const Side& s, const Unit& u) {
  s.exec(fmt::format(
      "INSERT INTO {}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES ('{}', '{}', 1, {}, {}, {}, {}, {}, '[]', '{}', 's', 'p', '{}', '{}')",
      s.schema, u.id, u.kind, u.n, u.k, u.symbol_size, u.length, u.v, u.envelope, u.publisher,
      u.admitted_at));
}

// Symbols first..first+count-1 of a unit; priority (id / 2) so ids 2j and 2j+1 tie.
void add_symbols(const Side& s, std::string_view id, std::string_view kind, int count, int first = 0) {
  std::string sql = fmt::format(
      "INSERT INTO {}content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) "
      "VALUES ",
      s.schema);
  for (int i = first; i < first + count; ++i) {
    if (i > first) sql += ", ";
    sql += fmt::format("('{}', '{}', {}, {}, {})", id, kind, i, i / 2, s.postgres ? "'\\x00'" : "x'00'");
  }
  s.exec(sql);
}

std::vector<std::string> ids_of(const federation::Result<std::vector<FountainHeldMeta>>& listed) {
  if (!listed) return {listed.error().message()};
  std::vector<std::string> out;
  for (const auto& m : *listed) out.push_back(m.content_id + "/" + m.corpus_kind);
  return out;
}

std::string count_or_error(const federation::Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : r.error().message();
}

void listing_cases(const Side& s) {
  EXPECT_EQ(ids_of(s.dir.list_held_fountain_content("nobody")), std::vector<std::string>{});

  add_unit(s, {.id = "b", .admitted_at = "2024-05-01T12:00:00.500+00:00"});
  add_unit(s, {.id = "a", .admitted_at = "2024-05-01T12:00:00.500+00:00"});
  add_unit(s, {.id = "c",
               .kind = "audio",
               .n = 4294967296,
               .k = -1,
               .v = 3,
               .symbol_size = 4294967296,
               .length = -7,
               .envelope = R"({"cohort_scope":7})"});
  add_unit(
      s, {.id = "b", .kind = "audio", .v = 2, .admitted_at = "2024-04-01T00:00:00+00:00", .envelope = "{}"});
  add_unit(s, {.id = "z", .publisher = "other"});
  add_symbols(s, "a", "text", 4);   // held == v: recoverable
  add_symbols(s, "b", "text", 3);   // one fewer than v
  add_symbols(s, "b", "audio", 7);  // counted for (b, audio) only
  add_symbols(s, "c", "audio", 3);

  auto listed = s.dir.list_held_fountain_content("pub");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // Newest first, equal times by content_id; c's time is earlier than a's and b's.
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"a/text", "b/text", "c/audio", "b/audio"}));
  ASSERT_EQ(listed->size(), 4u);
  const FountainHeldMeta& a = (*listed)[0];
  EXPECT_EQ(a, (FountainHeldMeta{"a", "text", "pub", 640, 10, 5, 4, 64, 4, 256, "family", true,
                                 "2024-05-01T12:00:00.500+00:00"}));
  EXPECT_EQ((*listed)[1].held_symbols, 3u);
  EXPECT_FALSE((*listed)[1].recoverable);
  // Out-of-range counts and a negative length read as 0; a non-text scope as absent.
  EXPECT_EQ((*listed)[2], (FountainHeldMeta{"c", "audio", "pub", 0, 0, 0, 3, 0, 3, 0, std::nullopt, true,
                                            "2024-05-01T12:00:00+00:00"}));
  EXPECT_EQ((*listed)[3].held_symbols, 7u);
  EXPECT_EQ((*listed)[3].content_bytes, 7u * 64u);
  EXPECT_FALSE((*listed)[3].cohort_scope.has_value());
  EXPECT_EQ((*listed)[3].admitted_at, "2024-04-01T00:00:00+00:00");
}

// n = 10, k = 5, v = 4; 15 symbols before each eviction. The same content_id under another
// kind holds its own 6 symbols throughout.
void add_eviction_unit(const Side& s) {
  add_unit(s, {.id = "u"});
  add_unit(s, {.id = "u", .kind = "audio", .n = 2, .k = 1, .v = 1});
  add_symbols(s, "u", "audio", 6);
}

struct EvictionTier {
  FountainTier tier;
  std::uint64_t deleted;
};

const std::vector<EvictionTier>& eviction_tiers() {
  static const std::vector<EvictionTier> cases = {{FountainTier::Full, 0},
                                                  {FountainTier::T2, 5},
                                                  {FountainTier::T3, 8},
                                                  {FountainTier::T4, 11},
                                                  {FountainTier::T5, 15}};
  return cases;
}

void evict_to_tier(const Side& s, const EvictionTier& c) {
  s.exec(fmt::format("DELETE FROM {}content_symbols WHERE corpus_kind = 'text'", s.schema));
  add_symbols(s, "u", "text", 15);
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_to_tier("u", "text", c.tier)),
            std::to_string(c.deleted));
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_to_tier("u", "text", c.tier)),
            "0");  // twice: nothing more
  EXPECT_EQ(s.symbol_ids("u", "audio").size(), 6u);
}

void eviction_cases(const Side& s) {
  add_eviction_unit(s);

  // Full keeps n + k = 3 of ids 0-4 (priorities 0,0,1,1,2): the lowest priorities, ties by the
  // lower symbol_id, so id 3 goes before id 2.
  add_unit(s, {.id = "t", .n = 2, .k = 1, .v = 1, .publisher = "other"});
  add_symbols(s, "t", "text", 5);
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_to_tier("t", "text", FountainTier::Full)), "2");
  EXPECT_EQ(s.symbol_ids("t", "text"), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_to_tier("t", "text", FountainTier::T2)), "1");

  // No manifest for the pair: nothing is deleted, though symbols with the id exist.
  add_symbols(s, "orphan", "text", 3);
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_to_tier("orphan", "text", FountainTier::T5)), "0");
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_hard_delete("orphan", "text")), "0");
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_hard_delete("u", "video")), "0");
  EXPECT_EQ(s.symbol_ids("orphan", "text").size(), 3u);

  add_symbols(s, "u", "text", 4);
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_hard_delete("u", "text")), "4");
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_hard_delete("u", "text")),
            "0");  // manifest, no symbols
  EXPECT_EQ(s.symbol_ids("u", "audio").size(), 6u);
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_hard_delete("u", "audio")), "6");
  // The manifests stay and list with nothing held.
  auto listed = s.dir.list_held_fountain_content("pub");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& m : *listed) {
    EXPECT_EQ(m.held_symbols, 0u);
    EXPECT_FALSE(m.recoverable);
  }

  // A manifest whose counts do not read fails the eviction with the reader's text.
  add_unit(s, {.id = "bad", .n = 4294967296});
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_to_tier("bad", "text", FountainTier::T2)),
            "backend: backend: n_source out of u32 range");
  EXPECT_EQ(count_or_error(s.dir.evict_fountain_content_hard_delete("bad", "text")),
            "backend: backend: n_source out of u32 range");
}

Side sqlite_side(DualBackends& b) {
  SqliteBackend& backend = b.sqlite();
  return Side{
      backend, [&b](const std::string& sql) { b.sqlite_exec(sql); },
      [&backend](std::string_view id, std::string_view kind) {
        std::vector<std::int64_t> out;
        auto conn = backend.lock();
        auto stmt = conn->prepare(
            "SELECT symbol_id FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 ORDER BY "
            "symbol_id");
        EXPECT_TRUE(stmt.has_value());
        const SqliteValue params[] = {std::string(id), std::string(kind)};
        EXPECT_TRUE(bind_values(*stmt, params).has_value());
        while (stmt->step().value_or(false)) out.push_back(stmt->column_int64(0));
        return out;
      },
      "", false};
}

Side pg_side(DualBackends& b, PostgresBackend& backend) {
  return Side{
      backend, [&b](const std::string& sql) { b.pg_exec(sql); },
      [&backend](std::string_view id, std::string_view kind) {
        std::vector<std::int64_t> out;
        auto conn = backend.pool_get();
        EXPECT_TRUE(conn.has_value());
        const PgParam params[] = {PgParam::text(id), PgParam::text(kind)};
        auto r = (*conn)->execute(
            "SELECT symbol_id FROM morvalens.content_symbols WHERE content_id = $1 AND corpus_kind = $2 "
            "ORDER BY symbol_id",
            params);
        EXPECT_TRUE(r.has_value());
        for (int i = 0; r && i < r->rows(); ++i)
          out.push_back(pg_read<std::int64_t>(PgRow{&*r, i}, 0).value());
        return out;
      },
      "morvalens.", true};
}

TEST(FountainContent, ListingOrdersClampsAndCountsPerUnit) {
  {
    DualBackends b;
    SCOPED_TRACE("sqlite");
    listing_cases(sqlite_side(b));
  }
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  listing_cases(pg_side(b, *pg));
}

TEST(FountainContent, EvictionsKeepTheTierAndTouchOnlyTheirUnit) {
  {
    DualBackends b;
    SCOPED_TRACE("sqlite");
    eviction_cases(sqlite_side(b));
  }
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  eviction_cases(pg_side(b, *pg));
}

// One set of backends for the table, the unit written once on each; each row puts back the
// symbols its eviction takes.
class FountainEvictionTiers : public testing::DualBackendRows<EvictionTier> {};

TEST_P(FountainEvictionTiers, KeepTheTierAndTouchOnlyTheirUnit) {
  DualBackends& b = backends();
  {
    SCOPED_TRACE("sqlite");
    const Side s = sqlite_side(b);
    if (first_use(&b.sqlite())) add_eviction_unit(s);
    evict_to_tier(s, GetParam());
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  const Side s = pg_side(b, *pg);
  if (first_use(pg)) add_eviction_unit(s);
  evict_to_tier(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainEvictionTiers, ::testing::ValuesIn(eviction_tiers()),
                         morva::test::row_names(eviction_tiers(), [](const EvictionTier& c) {
                           return fmt::format("tier {}", static_cast<int>(c.tier));
                         }));

// SQLite keeps text in these columns without a CHECK: a damaged value fails the listing, naming
// its table and column, rather than listing as a real-looking unit.
struct DamagedColumn {
  std::string column, value, expected;
};

const std::vector<DamagedColumn>& damaged_columns() {
  static const std::vector<DamagedColumn> cases = {
      {"envelope", "'not json'", "content_manifest.envelope: "},
      {"admitted_at", "'yesterday'", "content_manifest.admitted_at \"yesterday\" does not read as RFC 3339"},
      {"n_source", "'ten'", "Invalid column type Text at index: 4, name: n_source"},
  };
  return cases;
}

class FountainSqliteDamagedRows : public ::testing::TestWithParam<DamagedColumn> {};

TEST_P(FountainSqliteDamagedRows, FailTheListing) {
  const DamagedColumn& c = GetParam();
  DualBackends b;
  Side s = sqlite_side(b);
  add_unit(s, {.id = "x"});
  b.sqlite_exec(fmt::format("UPDATE content_manifest SET {} = {}", c.column, c.value));
  auto listed = s.dir.list_held_fountain_content("pub");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("backend: backend: list_held_fountain_content: "))
      << listed.error().message();
  EXPECT_NE(listed.error().message().find(c.expected), std::string::npos) << listed.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainSqliteDamagedRows, ::testing::ValuesIn(damaged_columns()),
                         morva::test::row_names(damaged_columns(), &DamagedColumn::column));

}  // namespace directory_fountain_cases
}  // namespace
}  // namespace morva::persist::store
