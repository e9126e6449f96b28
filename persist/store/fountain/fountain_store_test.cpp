/*
 * Runs the same fixtures against SQLite and Postgres and expects the same counts and records, with
 * the backend chosen by a test parameter. SQL builders take a schema prefix, an Exec object sends
 * the text to the right database, and a shared template then calls the store functions on it.
 * Steps inside a test depend on one another, since later counts rest on rows that earlier
 * evictions left behind. Two further tests use SQLite alone to pin which symbols survive and how
 * the held listing clamps damaged numbers.
 */
#include "persist/store/fountain/fountain_store.hpp"

#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_fountain_rows.hpp"
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {

using records::FountainTier;
using testing::DualBackends;

// Fixture statements written once with a schema prefix: "" on SQLite, "morvalens." on Postgres.
std::string manifest_sql(std::string_view schema, std::string_view id, std::string_view kind,
                         std::int64_t version, std::int64_t n, std::int64_t k, std::int64_t m,
                         std::int64_t length, std::string_view hashes = R"(["a","b"])") {
  // The column list puts the length before the minimum, the reverse of the parameter order, so the
  // argument list below swaps `length` and `m`. Doubled braces in the envelope come out of fmt as
  // single ones. Values are pasted in unquoted, which suits these plain fixture ids.
  return fmt::format(
      "INSERT INTO {}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES ('{}', '{}', {}, {}, {}, 64, {}, {}, '{}', "
      "'{{\"cohort_scope\":\"x\"}}', "
      "'sig', 'pq', 'pqk', '2024-05-01T12:00:00+00:00')",
      schema, id, kind, version, n, k, length, m, hashes);
}

// Builds one multi-row INSERT with ids 0 to count - 1. `count` must be at least 1, as 0 would
// leave VALUES with nothing after it. The blob literal is the one part that differs by dialect:
// '\x00' on Postgres, x'00' on SQLite.
std::string symbols_sql(std::string_view schema, std::string_view id, int count, bool postgres,
                        std::string_view kind = "kind") {
  std::string sql = fmt::format(
      "INSERT INTO {}content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) "
      "VALUES ",
      schema);
  for (int i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    // Priorities descend with the id, so the kept symbols are the highest ids; ties by id.
    sql +=
        fmt::format("('{}', '{}', {}, {}, {})", id, kind, i, (count - i) / 2, postgres ? "'\\x00'" : "x'00'");
  }
  return sql;
}

// Two overloads under one name let the templated cases read a manifest without knowing the
// backend.
auto get_content_manifest(const SqliteBackend& backend, std::string_view id, std::string_view kind) {
  return sqlite_read_content_manifest(backend, id, kind);
}
auto get_content_manifest(const PostgresBackend& backend, std::string_view id, std::string_view kind) {
  return pg_read_content_manifest(backend, id, kind);
}

// Holds a reference to the backends, so it must not outlive them. The flag decides both where a
// statement runs and which schema prefix it needs, which keeps the two from drifting apart.
struct Exec {
  DualBackends& b;
  bool postgres;
  void operator()(const std::string& sql) const {
    if (postgres)
      b.pg_exec(sql);
    else
      b.sqlite_exec(sql);
  }
  [[nodiscard]] std::string_view schema() const { return postgres ? "morvalens." : ""; }
};

// The order of steps matters: "c1" keeps its manifest throughout, while its symbols are refilled
// and evicted several times before the final hard delete counts what is left.
template <class Backend>
void manifest_and_eviction_cases(const Backend& backend, Exec exec) {
  auto s = exec.schema();
  exec(manifest_sql(s, "c1", "kind", 1, 10, 5, 4, 640));
  // The next four rows carry one bad value apiece, so the error seen can come from that field
  // alone. 65536 is the first number past the u16 range.
  exec(manifest_sql(s, "v-big", "kind", 65536, 1, 0, 1, 1));
  exec(manifest_sql(s, "v-neg", "kind", -1, 1, 0, 1, 1));
  exec(manifest_sql(s, "len-neg", "kind", 1, 1, 0, 1, -1));
  exec(manifest_sql(s, "hash-num", "kind", 1, 1, 0, 1, 1, R"(["a",1])"));
  // Here the minimum of 12 exceeds n = 10, which tests that the T3 tier does not try to keep more
  // than n.
  exec(manifest_sql(s, "m-over", "kind", 1, 10, 0, 12, 1));

  auto m = get_content_manifest(backend, "c1", "kind");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->n_source, 10u);
  EXPECT_EQ((*m)->symbol_hashes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*m)->envelope.find("cohort_scope")->as_string(), "x");
  // The same id under another kind is a different unit: the read succeeds and holds no manifest.
  EXPECT_FALSE(get_content_manifest(backend, "c1", "other")->has_value());

  auto error_of = [&](const char* id) {
    auto r = get_content_manifest(backend, id, "kind");
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(error_of("v-big"), "backend: manifest_version out of u16 range");
  EXPECT_EQ(error_of("v-neg"), "backend: manifest_version out of u16 range");
  EXPECT_EQ(error_of("len-neg"), "backend: original_content_length out of u64 range");
  // The wording of this error differs by backend, so SQLite is checked by prefix, with the actual
  // text printed on failure.
  if (exec.postgres)
    EXPECT_EQ(error_of("hash-num"), "backend: symbol_hashes element not a string");
  else
    EXPECT_TRUE(error_of("hash-num").starts_with("backend: parse symbol_hashes: ")) << error_of("hash-num");

  // n = 10, k = 5, m = 4, 15 symbols held before each eviction.
  const std::pair<FountainTier, std::uint64_t> tiers[] = {{FountainTier::Full, 0},
                                                          {FountainTier::T2, 5},
                                                          {FountainTier::T3, 8},
                                                          {FountainTier::T4, 11},
                                                          {FountainTier::T5, 15}};
  // Symbols are cleared and refilled on each pass, because an eviction would otherwise start from
  // the previous tier's leftovers. The expected count is 15 minus the kept number: T2 keeps 10, T3
  // keeps 7, T4 keeps 4 and T5 keeps none.
  for (auto [tier, deleted] : tiers) {
    exec(fmt::format("DELETE FROM {}content_symbols", s));
    exec(symbols_sql(s, "c1", 15, exec.postgres));
    auto evicted = evict_content_to_tier(backend, "c1", "kind", tier);
    ASSERT_TRUE(evicted.has_value()) << evicted.error().message();
    EXPECT_EQ(*evicted, deleted) << static_cast<int>(tier);
  }
  // Leaves exactly 4 symbols of "c1" under "kind"; the hard delete further down relies on that
  // number.
  exec(fmt::format("DELETE FROM {}content_symbols", s));
  exec(symbols_sql(s, "c1", 15, exec.postgres));
  ASSERT_EQ(evict_content_to_tier(backend, "c1", "kind", FountainTier::T4).value(), 11u);

  exec(symbols_sql(s, "m-over", 12, exec.postgres));
  EXPECT_EQ(evict_content_to_tier(backend, "m-over", "kind", FountainTier::T3).value(), 2u);  // keeps n = 10

  // These three symbols have no manifest, so both the eviction and the hard delete must report 0
  // although rows exist.
  exec(symbols_sql(s, "orphan", 3, exec.postgres));
  exec(symbols_sql(s, "c1", 3, exec.postgres, "other-kind"));  // another unit with the same id
  EXPECT_EQ(evict_content_to_tier(backend, "orphan", "kind", FountainTier::T5).value(), 0u);
  EXPECT_EQ(hard_delete_content_symbols(backend, "orphan", "kind").value(), 0u);
  EXPECT_EQ(hard_delete_content_symbols(backend, "c1", "kind").value(), 4u);  // the other kind's 3 stay
  // The hard delete removed the symbols but must leave the manifest row readable.
  EXPECT_TRUE(get_content_manifest(backend, "c1", "kind")->has_value());

  // Two rows: a valid one with a two-byte blob, and one whose fan_in of -1 must be refused on
  // reading, not wrapped to a huge unsigned number.
  exec(fmt::format(
      "INSERT INTO {}content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, "
      "fan_in, "
      "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ('ag', 'k', 2, 3, 'ff', {}, 77), "
      "('ag-neg', 'k', 2, -1, 'ff', {}, 77)",
      s, exec.postgres ? "'\\x0102'" : "x'0102'", exec.postgres ? "'\\x'" : "x''"));
  auto ag = get_aggregation(backend, "ag");
  ASSERT_TRUE(ag.has_value()) << ag.error().message();
  ASSERT_TRUE(ag->has_value());
  EXPECT_EQ((*ag)->fan_in, 3u);
  EXPECT_EQ((*ag)->aggregation_meta, (Bytes{1, 2}));
  EXPECT_EQ((*ag)->aggregated_at_unix_ms, 77);
  EXPECT_EQ(get_aggregation(backend, "ag-neg").error().message(), "backend: fan_in out of u64 range");
  // An unknown id is a successful read with an empty optional, not an error.
  EXPECT_FALSE(get_aggregation(backend, "none")->has_value());
}

class FountainStoreOn : public testing::EachBackend {};

// Picks the backend at run time and then enters the template with the matching concrete type. The
// flag given to Exec must agree with the backend passed beside it.
TEST_P(FountainStoreOn, SameFixtureSameResults) {
  DualBackends& b = backends();
  if (on_postgres())
    manifest_and_eviction_cases(*b.postgres(), Exec{b, true});
  else
    manifest_and_eviction_cases(b.sqlite(), Exec{b, false});
}

INSTANTIATE_TEST_SUITE_P(Backends, FountainStoreOn, testing::each_backend(), testing::backend_name);

// A unit of 8,000 symbols of 1 KiB (8 MB, past SQLite's statement journal spill and page cache)
// goes down the tiers and is hard-deleted, one statement each; a unit of another kind under the
// same id keeps its symbols.
TEST_P(FountainStoreOn, EightThousandSymbolsGoDownTheTiersOneStatementEach) {
  DualBackends& b = backends();
  const bool pg = on_postgres();
  const Exec exec{b, pg};
  exec(manifest_sql(exec.schema(), "big", "kind", 1, 6000, 2000, 3000, 6000 * 64));
  const std::string columns =
      "content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes)";
  // Postgres makes its 1,024 bytes from an md5 text of 32 hex digits repeated 64 times, 2,048
  // digits in all, then decoded. On SQLite the series text must come before the INSERT, since it
  // supplies the `g` that the SELECT reads.
  exec(pg ? "INSERT INTO morvalens." + columns +
                " SELECT 'big', 'kind', n, (8000 - n) / 2, decode(repeat(md5(n::text), 64), 'hex')" +
                testing::pg_series(8000)
          : testing::sqlite_series(8000) + "INSERT INTO " + columns +
                " SELECT 'big', 'kind', n, (8000 - n) / 2, randomblob(1024) FROM g");
  exec(symbols_sql(exec.schema(), "big", 10, pg, "other-kind"));
  // Both overloads return the same type, so one conditional expression can cover them. The checks
  // below use value_or(0), so a failed eviction shows up as a wrong count of 0.
  auto evict = [&](FountainTier tier) {
    return pg ? evict_content_to_tier(*b.postgres(), "big", "kind", tier)
              : evict_content_to_tier(b.sqlite(), "big", "kind", tier);
  };
  EXPECT_EQ(evict(FountainTier::T2).value_or(0), 2000u);  // keeps n = 6,000
  EXPECT_EQ(evict(FountainTier::T4).value_or(0), 3000u);  // keeps m = 3,000
  // Priority is (8000 - n) / 2, so id 7999 alone has 0 and each later priority covers two ids.
  // Priorities 0 to 1499 give 2,999 symbols, ids 5001 to 7999. The last place falls between 4999
  // and 5000, both of priority 1500, and the lower id wins.
  EXPECT_EQ(b.text_on(pg, "SELECT min(symbol_id) FROM " + std::string(exec.schema()) +
                              "content_symbols WHERE corpus_kind = 'kind'"),
            "4999");  // the lowest priorities, the lower id first among equal ones
  auto hard = pg ? hard_delete_content_symbols(*b.postgres(), "big", "kind")
                 : hard_delete_content_symbols(b.sqlite(), "big", "kind");
  EXPECT_EQ(hard.value_or(0), 3000u);
  // What remains is the ten symbols of the other kind, which none of the three deletes may touch.
  EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + std::string(exec.schema()) + "content_symbols"), "10");
}

// Id 14 has priority 0, ids 12 and 13 have 1, ids 10 and 11 have 2. Keeping four takes 14, 12 and
// 13, then 10 over 11 by the lower id, so the surviving ids have a gap at 11.
TEST(FountainStore, EvictionKeepsTheLowestPrioritiesTiesByLowerId) {
  DualBackends b;
  b.sqlite_exec(manifest_sql("", "c", "kind", 1, 10, 5, 4, 640));
  b.sqlite_exec(symbols_sql("", "c", 15, false));  // priority (15 - id) / 2
  ASSERT_EQ(evict_content_to_tier(b.sqlite(), "c", "kind", FountainTier::T4).value(), 11u);
  auto conn = b.sqlite().lock();
  auto stmt = conn->prepare(
      "SELECT group_concat(symbol_id, ',') FROM (SELECT symbol_id FROM content_symbols ORDER BY symbol_id)");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "10,12,13,14");
}

TEST(FountainStore, HeldMetaClampsAndReadsTheEnvelopeScope) {
  DualBackends b;
  // A unit with a minimum of 0 and no symbols, to show that it is listed as recoverable.
  b.sqlite_exec(manifest_sql("", "zero", "kind", 1, 0, 0, 0, 5));
  // The size 4294967296 is one past the u32 range, the length is negative and the scope is a
  // number, so one row covers both clamps and the ignored scope.
  b.sqlite_exec(
      "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES ('big', 'kind', 1, 1, 0, 4294967296, -3, 1, '[]', "
      "'{\"cohort_scope\":7}', 's', 'p', "
      "'pqk', '2024-05-02T12:00:00+00:00')");
  b.sqlite_exec(symbols_sql("", "big", 2, false));
  auto conn = b.sqlite().lock();
  auto stmt = conn->prepare(SQLITE_HELD_CONTENT_SQL);
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, "pqk"));
  // "big" comes first because the listing sorts by admission time, newest first, and its date is a
  // day later than that of "zero".
  ASSERT_TRUE(stmt->step().value_or(false));
  auto big = sqlite_row_to_fountain_held_meta(*stmt);
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->content_id, "big");
  EXPECT_EQ(big->symbol_size, 0u);
  // Two symbols are held, but the size was clamped to 0, so the product is 0 as well.
  EXPECT_EQ(big->content_bytes, 0u);
  EXPECT_EQ(big->original_content_length, 0u);
  EXPECT_EQ(big->held_symbols, 2u);
  // Two held against a minimum of 1; the damaged size and length play no part in this answer.
  EXPECT_TRUE(big->recoverable);
  EXPECT_FALSE(big->cohort_scope);
  ASSERT_TRUE(stmt->step().value_or(false));
  auto zero = sqlite_row_to_fountain_held_meta(*stmt);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->held_symbols, 0u);
  EXPECT_TRUE(zero->recoverable);
  EXPECT_EQ(zero->cohort_scope, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace morva::persist::store
