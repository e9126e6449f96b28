// The fountain row decoders on both backends: one table of good and damaged rows per decoder
// (manifest, aggregation record, scope blob), each row built by the server from literals so that
// values the schema would refuse (negative counts, NULLs, other types) can be shown; then the
// manifest and scope-blob reads against stored rows.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_fountain_rows.hpp"
#include "persist/store/sqlite/sqlite_fountain_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace fountain_rows_cases {

using testing::DualBackends;

// Feeds the row decoders with rows that the database itself produces from literal SELECTs. A case
// lists its changes to a base row, select_of renders them in one backend's dialect, and run_row
// decodes the row on SQLite first and on Postgres second, comparing strings. The SQLite path reads
// the columns into a raw value and then converts it, while Postgres decodes in one call, so error
// texts and their precedence can differ between the two. The last two tests insert real rows and
// go through the read functions instead.
enum class Only { both, sqlite, postgres };

// A column of a literal row: SQL text, or "hex:..." for bytes; Postgres casts it to `pg_type`.
struct Column {
  std::string name;
  std::string value;
  std::string pg_type;
};
// A column of the base row replaced; an empty pg_type keeps the column's own.
struct Change {
  // Has to equal a base column's name exactly, since select_of passes over a change that matches
  // no column.
  std::string name;
  std::string value;
  std::string pg_type = {};
  // A change limited to one backend leaves the base value in place on the other.
  Only only = Only::both;
};
struct Case {
  const char* name;
  std::vector<Change> changes;
  std::string expected;  // on both, unless the Postgres one is given
  // Empty means that both backends give the same text. No case needs an empty outcome, because the
  // compared strings start with "ok" or "err".
  std::string expected_pg = {};
};

// "hex:0102" becomes X'0102' on SQLite and ('\x0102')::bytea on Postgres, and a bare "hex:"
// becomes an empty byte string. SQLite gets no cast, so there the literal's own type is what the
// decoder sees; the wrong-type cases depend on that.
std::string expr(const std::string& value, const std::string& pg_type, bool postgres) {
  std::string v = value;
  if (v.starts_with("hex:")) v = postgres ? "'\\x" + v.substr(4) + "'" : "X'" + v.substr(4) + "'";
  return postgres ? "(" + v + ")::" + pg_type : v;
}

// The base row's SELECT with the case's changes, columns in the base row's order.
std::string select_of(const std::vector<Column>& base, const Case& c, bool postgres) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < base.size(); ++i) {
    // A copy, because the base rows are constants shared by all cases of a table.
    Column col = base[i];
    // The loop does not stop at a match, so a later change to the same column wins. It also lets
    // one case hold a separate change per backend, as the bad envelope case does with '{' for
    // SQLite and NULL for Postgres.
    for (const Change& ch : c.changes) {
      if (ch.name != col.name) continue;
      // Drops the change that belongs to the other backend: Only::sqlite when rendering for
      // Postgres, Only::postgres when rendering for SQLite. Only::both passes either way.
      if (ch.only == (postgres ? Only::sqlite : Only::postgres)) continue;
      col.value = ch.value;
      // Matters for Postgres alone, as expr ignores the type for SQLite.
      if (!ch.pg_type.empty()) col.pg_type = ch.pg_type;
    }
    if (i > 0) sql += ", ";
    // The alias and the column order both show up in the expected errors: SQLite reports "index:
    // 3, name: n_source", counting from 0 in the base row's order, and Postgres reports the name.
    sql += expr(col.value, col.pg_type, postgres) + " AS " + col.name;
  }
  return sql;
}

// Serves results whose error has a message() method. The errors of the first SQLite step carry
// message as a plain field, so the decode lambdas format those themselves.
template <class R, class Show>
std::string outcome(const R& r, Show show) {
  if (r) return "ok " + show(*r);
  return "err " + r.error().message();
}

// One case's row through `sqlite_decode` (a statement on its row) and `pg_decode` (a PgRow),
// comparing the outcomes.
template <class SqliteDecode, class PgDecode>
void run_row(DualBackends& b, const std::vector<Column>& base, const Case& c, SqliteDecode sqlite_decode,
             PgDecode pg_decode) {
  {
    // The enclosing block gives the connection back before the Postgres half begins. The statement
    // is declared after the lock and is therefore destroyed before it.
    auto conn = b.sqlite().lock();
    const std::string sql = select_of(base, c, false);
    auto stmt = conn->prepare(sql);
    // A failed ASSERT returns from run_row at once, so a SELECT that does not prepare also leaves
    // the Postgres half of the case unrun.
    ASSERT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message;
    // value_or(false) makes a failed step count the same as a missing row. The statement has to
    // stay on this row while sqlite_decode reads its columns.
    ASSERT_TRUE(stmt->step().value_or(false)) << sql;
    EXPECT_EQ(sqlite_decode(*stmt), c.expected) << "sqlite " << sql;
  }
  // The SQLite comparison has already run at this point, so it does not depend on a Postgres
  // backend being there.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  const std::string sql = select_of(base, c, true);
  auto result = (*conn)->execute(sql);
  ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().message;
  // The PgRow points into result, which has to stay alive while pg_decode runs. Row 0 is the only
  // one, because a SELECT of literals without FROM yields a single row.
  EXPECT_EQ(pg_decode(PgRow{&*result, 0}), c.expected_pg.empty() ? c.expected : c.expected_pg)
      << "pg " << sql;
}

// ASSERT macros need a function returning void, so a missing pattern is recorded with EXPECT and
// the text comes back unchanged. Only the first match is replaced, which is why callers include
// the key: a bare 1 meant for k_repair would hit the "c1" of content_id first.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- content_manifest ---------------------------------------------------------------------------

const std::vector<Column> MANIFEST = {
    {"content_id", "'c1'", "text"},
    {"corpus_kind", "'trace'", "text"},
    {"manifest_version", "1", "int4"},
    {"n_source", "2", "int8"},
    {"k_repair", "1", "int8"},
    {"symbol_size", "2", "int8"},
    {"original_content_length", "4", "int8"},
    {"min_viable_symbols", "2", "int8"},
    {"symbol_hashes", R"('["aa","BB","cc"]')", "jsonb"},
    {"envelope", R"('{"pubkey_ed25519":"k","n":1.50}')", "jsonb"},
    {"signature", "'sig'", "text"},
    {"signature_ml_dsa_65", "''", "text"},
    {"pqc_key_id", "'pub'", "text"},
};
// The envelope differs from the row's text in key order, with n now ahead of pubkey_ed25519, but
// 1.50 keeps its trailing zero; printing it from a double as 1.5 would fail the comparison. The
// hash "BB" likewise keeps its case, so decoding does not normalize hashes.
const std::string MANIFEST_JSON =
    R"({"content_id":"c1","corpus_kind":"trace","manifest_version":1,"n_source":2,"k_repair":1,"symbol_size":2,)"
    R"("original_content_length":4,"min_viable_symbols":2,"symbol_hashes":["aa","BB","cc"],)"
    R"("envelope":{"n":1.50,"pubkey_ed25519":"k"},"signature":"sig","signature_ml_dsa_65":"","pqc_key_id":"pub"})";

std::string show_manifest(const records::FountainManifestV1& m) { return json::write_compact(m); }

const std::vector<Case>& manifest_cases() {
  static const std::vector<Case> cases = [] {
    // Starts the SQLite messages only; the Postgres texts for the same rows name the column
    // directly and are given separately.
    const std::string parse_hashes = "err backend: parse symbol_hashes: ";
    // The limits are tried from both sides: manifest_version takes 65535 and refuses 65536,
    // n_source takes 4294967295 and refuses 4294967296. The base types int4 and int8 are wide
    // enough for the refused values, so these get through the Postgres cast and reach the
    // decoder's own range check. With several fields out of range, the record's order decides
    // which is reported, not the order of the changes.
    return std::vector<Case>{
        {"stored row", {}, "ok " + MANIFEST_JSON},
        {"widest values",
         {{"manifest_version", "65535"},
          {"n_source", "4294967295"},
          {"k_repair", "0"},
          {"original_content_length", "0"}},
         "ok " + replaced(replaced(replaced(replaced(MANIFEST_JSON, R"("manifest_version":1)",
                                                     R"("manifest_version":65535)"),
                                            R"("n_source":2)", R"("n_source":4294967295)"),
                                   R"("k_repair":1)", R"("k_repair":0)"),
                          R"("original_content_length":4)", R"("original_content_length":0)")},
        {"empty hash list",
         {{"symbol_hashes", "'[]'"}},
         "ok " + replaced(MANIFEST_JSON, R"(["aa","BB","cc"])", "[]")},
        {"envelope of any JSON",
         {{"envelope", "'7'"}},
         "ok " + replaced(MANIFEST_JSON, R"({"n":1.50,"pubkey_ed25519":"k"})", "7")},
        {"manifest_version 65536",
         {{"manifest_version", "65536"}},
         "err backend: manifest_version out of u16 range"},
        {"manifest_version -1",
         {{"manifest_version", "-1"}},
         "err backend: manifest_version out of u16 range"},
        {"n_source -1", {{"n_source", "-1"}}, "err backend: n_source out of u32 range"},
        {"n_source 2^32", {{"n_source", "4294967296"}}, "err backend: n_source out of u32 range"},
        {"k_repair -1", {{"k_repair", "-1"}}, "err backend: k_repair out of u32 range"},
        {"symbol_size 2^32", {{"symbol_size", "4294967296"}}, "err backend: symbol_size out of u32 range"},
        {"original_content_length -1",
         {{"original_content_length", "-1"}},
         "err backend: original_content_length out of u64 range"},
        {"min_viable_symbols -1",
         {{"min_viable_symbols", "-1"}},
         "err backend: min_viable_symbols out of u32 range"},
        {"two out of range: the first in record order",
         {{"min_viable_symbols", "-1"}, {"n_source", "-1"}, {"manifest_version", "65536"}},
         "err backend: manifest_version out of u16 range"},
        {"hashes an object",
         {{"symbol_hashes", R"('{"a":"b"}')"}},
         parse_hashes + "invalid type: expected a sequence of strings",
         "err backend: symbol_hashes not a JSON array"},
        {"hashes holding a null",
         {{"symbol_hashes", R"('["aa",null]')"}},
         parse_hashes + "invalid type: expected a string element",
         "err backend: symbol_hashes element not a string"},
        // The hash list is read (Postgres) or parsed (SQLite) before the range checks.
        {"bad hashes and a bad version",
         {{"manifest_version", "65536"}, {"symbol_hashes", "'{}'"}},
         parse_hashes + "invalid type: expected a sequence of strings",
         "err backend: symbol_hashes not a JSON array"},
        // The envelope: SQLite parses it before the range checks, Postgres reads it after them.
        {"bad envelope and a bad version",
         {{"manifest_version", "65536"},
          {"envelope", "'{'", "", Only::sqlite},
          {"envelope", "NULL", "", Only::postgres}},
         "err backend: parse envelope: EOF while parsing an object at line 1 column 1",
         "err backend: manifest_version out of u16 range"},
        {"text for an integer",
         {{"n_source", "'two'", "text"}},
         "err Invalid column type Text at index: 3, name: n_source",
         "err backend: decode column n_source: cannot read SQL type text as i64"},
        {"bytes for a text",
         {{"signature", "hex:00", "bytea"}},
         "err Invalid column type Blob at index: 10, name: signature",
         "err backend: decode column signature: cannot read SQL type bytea as text"},
        {"NULL content id",
         {{"content_id", "NULL"}},
         "err Invalid column type Null at index: 0, name: content_id",
         "err backend: decode column content_id: unexpected NULL for text"},
        {"hashes as plain text",
         {{"symbol_hashes", "'[]'", "text", Only::postgres}},
         "ok " + MANIFEST_JSON,
         "err backend: decode column symbol_hashes: cannot read SQL type text as json"},
    };
  }();
  return cases;
}

class FountainManifestRows : public testing::DualBackendRows<Case> {};

TEST_P(FountainManifestRows, OnBothBackends) {
  run_row(
      backends(), MANIFEST, GetParam(),
      [](const SqliteStatement& stmt) {
        // A column that is NULL or of the wrong type is reported without the "backend: " prefix
        // that the range errors carry, as in "err Invalid column type Null at index: 0, name:
        // content_id".
        auto raw = sqlite_row_to_content_manifest_raw(stmt);
        if (!raw) return "err " + raw.error().message;
        return outcome(content_manifest_from_sqlite_raw(std::move(*raw)), show_manifest);
      },
      [](PgRow row) { return outcome(pg_row_to_content_manifest(row), show_manifest); });
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainManifestRows, ::testing::ValuesIn(manifest_cases()),
                         morva::test::row_names(manifest_cases(), &Case::name));

// ---- content_aggregation ------------------------------------------------------------------------

const std::vector<Column> AGGREGATION = {
    {"aggregate_content_id", "'agg'", "text"}, {"source_corpus_kind", "'trace'", "text"},
    {"aggregation_level", "2", "int8"},        {"fan_in", "3", "int8"},
    {"member_commitment", "'ff00'", "text"},   {"aggregation_meta", "hex:0102", "bytea"},
    {"aggregated_at_unix_ms", "77", "int8"},
};

// The meta is printed as hex because it is arbitrary bytes; an empty one still shows as "meta="
// with nothing after it.
std::string show_aggregation(const records::AggregationRecordV1& r) {
  return fmt::format("{} {} level={} fan_in={} {} meta={} at={}", r.aggregate_content_id,
                     r.source_corpus_kind, r.aggregation_level, r.fan_in, r.member_commitment,
                     hex_encode(r.aggregation_meta), r.aggregated_at_unix_ms);
}

const std::vector<Case>& aggregation_cases() {
  // Both counts are checked against the u64 range but come from signed 64-bit columns, so a
  // negative value is the only way to fail: 9223372036854775807 passes and -1 does not. The time
  // is signed in the record too, and -5 comes through unchanged. The int4 case shows that the
  // Postgres decoder wants the exact column type, refusing a 2 that would fit.
  static const std::vector<Case> cases = {
      {"stored row", {}, "ok agg trace level=2 fan_in=3 ff00 meta=0102 at=77"},
      {"zero counts, empty meta, time before the epoch",
       {{"aggregation_level", "0"},
        {"fan_in", "0"},
        {"aggregation_meta", "hex:"},
        {"aggregated_at_unix_ms", "-5"}},
       "ok agg trace level=0 fan_in=0 ff00 meta= at=-5"},
      {"largest level",
       {{"aggregation_level", "9223372036854775807"}},
       "ok agg trace level=9223372036854775807 fan_in=3 ff00 meta=0102 at=77"},
      {"negative level", {{"aggregation_level", "-1"}}, "err backend: aggregation_level out of u64 range"},
      {"negative fan_in", {{"fan_in", "-1"}}, "err backend: fan_in out of u64 range"},
      {"both negative: the level",
       {{"aggregation_level", "-1"}, {"fan_in", "-1"}},
       "err backend: aggregation_level out of u64 range"},
      {"text for the meta",
       {{"aggregation_meta", "'m'", "text"}},
       "err Invalid column type Text at index: 5, name: aggregation_meta",
       "err backend: decode column aggregation_meta: cannot read SQL type text as bytes"},
      {"int4 for the level",
       {{"aggregation_level", "2", "int4", Only::postgres}},
       "ok agg trace level=2 fan_in=3 ff00 meta=0102 at=77",
       "err backend: decode column aggregation_level: cannot read SQL type integer as i64"},
      {"NULL commitment",
       {{"member_commitment", "NULL"}},
       "err Invalid column type Null at index: 4, name: member_commitment",
       "err backend: decode column member_commitment: unexpected NULL for text"},
  };
  return cases;
}

class FountainAggregationRows : public testing::DualBackendRows<Case> {};

TEST_P(FountainAggregationRows, OnBothBackends) {
  run_row(
      backends(), AGGREGATION, GetParam(),
      [](const SqliteStatement& stmt) {
        auto raw = sqlite_row_to_aggregation_raw(stmt);
        if (!raw) return "err " + raw.error().message;
        return outcome(sqlite_aggregation_row_to_record(std::move(*raw)), show_aggregation);
      },
      [](PgRow row) { return outcome(pg_row_to_aggregation_record(row), show_aggregation); });
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainAggregationRows, ::testing::ValuesIn(aggregation_cases()),
                         morva::test::row_names(aggregation_cases(), &Case::name));

// ---- federation_scope_blobs ---------------------------------------------------------------------

const std::string NONCE_HEX = "000102030405060708090a0b0c0d0e0f1011121314151617";
// The 32 digits here make 16 bytes and the 48 above make 24, the exact lengths the decoder
// demands. No byte repeats within either value, so a shifted or partly copied one would show.
const std::string TAG_HEX = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

const std::vector<Column> SCOPE_BLOB = {
    {"symbol_index", "7", "int4"},         {"nonce", "hex:" + NONCE_HEX, "bytea"},
    {"ciphertext", "hex:c0ffee", "bytea"}, {"tag", "hex:" + TAG_HEX, "bytea"},
    {"group_dek_epoch", "3", "int8"},
};

// An empty ciphertext leaves two spaces in a row, which the expected text of the index 65535 case
// spells out.
std::string show_scope_blob(const records::ScopeBlobSymbol& s) {
  return fmt::format("{} {} {} {} {}", s.symbol_index, hex_encode(s.nonce), hex_encode(s.ciphertext),
                     hex_encode(s.tag), s.group_dek_epoch);
}

const std::vector<Case>& scope_blob_cases() {
  static const std::vector<Case> cases = [] {
    // Ends before the epoch, so that each case can append its own, " 3" or " 0".
    const std::string stored = "ok 7 " + NONCE_HEX + " c0ffee " + TAG_HEX;
    // A negative epoch is raised to 0, while an index of -1 or 65536 is an error that quotes the
    // value. The wrong lengths are made by whole bytes: substr(2) takes two hex digits off the
    // nonce and leaves 23 bytes, and "00" added to the tag gives 17. When both are wrong, the
    // nonce is the one reported.
    return std::vector<Case>{
        {"stored row", {}, stored + " 3"},
        {"index 65535, empty ciphertext",
         {{"symbol_index", "65535"}, {"ciphertext", "hex:"}},
         "ok 65535 " + NONCE_HEX + "  " + TAG_HEX + " 3"},
        {"negative epoch reads as 0", {{"group_dek_epoch", "-5"}}, stored + " 0"},
        {"index 65536",
         {{"symbol_index", "65536"}},
         "err backend: federation_scope_blobs.symbol_index out of u16 range: 65536"},
        {"index -1",
         {{"symbol_index", "-1"}},
         "err backend: federation_scope_blobs.symbol_index out of u16 range: -1"},
        {"23-byte nonce",
         {{"nonce", "hex:" + NONCE_HEX.substr(2)}},
         "err backend: federation_scope_blobs.nonce is 23 bytes, expected 24"},
        {"17-byte tag",
         {{"tag", "hex:" + TAG_HEX + "00"}},
         "err backend: federation_scope_blobs.tag is 17 bytes, expected 16"},
        {"nonce and tag both wrong: the nonce",
         {{"nonce", "hex:00"}, {"tag", "hex:00"}},
         "err backend: federation_scope_blobs.nonce is 1 bytes, expected 24"},
        {"text for the nonce",
         {{"nonce", "'n'", "text"}},
         "err Invalid column type Text at index: 1, name: nonce",
         "err backend: decode column nonce: cannot read SQL type text as bytes"},
        {"int8 for the index",
         {{"symbol_index", "7", "int8", Only::postgres}},
         stored + " 3",
         "err backend: decode column symbol_index: cannot read SQL type bigint as i32"},
    };
  }();
  return cases;
}

class FountainScopeBlobRows : public testing::DualBackendRows<Case> {};

TEST_P(FountainScopeBlobRows, OnBothBackends) {
  run_row(
      backends(), SCOPE_BLOB, GetParam(),
      [](const SqliteStatement& stmt) {
        auto raw = sqlite_row_to_scope_blob_raw(stmt);
        if (!raw) return "err " + raw.error().message;
        return outcome(scope_blob_from_sqlite_raw(std::move(*raw)), show_scope_blob);
      },
      [](PgRow row) { return outcome(pg_row_to_scope_blob(row), show_scope_blob); });
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainScopeBlobRows, ::testing::ValuesIn(scope_blob_cases()),
                         morva::test::row_names(scope_blob_cases(), &Case::name));

// ---- reads of stored rows -----------------------------------------------------------------------

std::string manifest_insert(std::string_view schema, std::string_view id, std::string_view kind,
                            std::string_view n_source = "2") {
  // The schema is put directly before the table name, so it has to be empty or end in a dot.
  // n_source goes in without quotes, which lets a caller pass 'two' with quotes of its own to
  // store text. The id and kind are quoted but not escaped and must contain no quote. Doubled
  // braces come out of fmt as single ones, giving the envelope its JSON.
  return fmt::format(
      "INSERT INTO {}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES ('{}', '{}', 1, {}, 1, 2, 4, 2, '[\"aa\",\"BB\",\"cc\"]', "
      "'{{\"pubkey_ed25519\":\"k\",\"n\":1.50}}', 'sig', '', 'pub', '2024-05-01T12:00:00+00:00')",
      schema, id, kind, n_source);
}

// Holds the expectations common to both backends. The caller must already have inserted "c1" and
// "big" under kind "trace", and read must answer with "ok ", "err " or "none" in the form used
// here.
template <class Read>
void manifest_reads(Read read) {
  EXPECT_EQ(read("c1", "trace"), "ok " + MANIFEST_JSON);
  EXPECT_EQ(read("c1", "audio"), "none");  // the same id under another kind
  EXPECT_EQ(read("c2", "trace"), "none");
  // The row exists but its value does not fit, so the read gives an error and not "none".
  EXPECT_EQ(read("big", "trace"), "err backend: n_source out of u32 range");
}

TEST(FountainRows, ManifestReadsFindOneUnitByItsPair) {
  DualBackends b;
  b.sqlite_exec(manifest_insert("", "c1", "trace"));
  b.sqlite_exec(manifest_insert("", "big", "trace", "4294967296"));
  // SQLite keeps text that does not look like a number even in an integer column, so this row can
  // be stored. A Postgres integer column refuses it, which is why the second half inserts only the
  // other two.
  b.sqlite_exec(manifest_insert("", "text", "trace", "'two'"));
  // The result has two layers: the outer one holds an error or a success, and a success holds an
  // optional that is empty when no row matches the pair.
  auto sqlite_read = [&](std::string_view id, std::string_view kind) -> std::string {
    auto r = sqlite_read_content_manifest(b.sqlite(), id, kind);
    if (!r) return "err " + r.error().message();
    return *r ? "ok " + show_manifest(**r) : "none";
  };
  {
    SCOPED_TRACE("sqlite");
    manifest_reads(sqlite_read);
    // A column that does not read is a failure of the read itself.
    EXPECT_EQ(sqlite_read("text", "trace"),
              "err backend: read content_manifest: Invalid column type Text at index: 3, name: n_source");
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  b.pg_exec(manifest_insert("morvalens.", "c1", "trace"));
  b.pg_exec(manifest_insert("morvalens.", "big", "trace", "4294967296"));
  SCOPED_TRACE("postgres");
  manifest_reads([&](std::string_view id, std::string_view kind) -> std::string {
    auto r = pg_read_content_manifest(*pg, id, kind);
    if (!r) return "err " + r.error().message();
    return *r ? "ok " + show_manifest(**r) : "none";
  });
}

TEST(FountainRows, SqliteScopeBlobReadByRecordAndIndex) {
  DualBackends b;
  // Two rows under one record id: index 7 is well formed, and index 8 has a one-byte nonce. Both
  // get the same valid tag, which is why TAG_HEX is passed twice, so the nonce is the only length
  // wrong in the second row.
  b.sqlite_exec(fmt::format(
      "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, "
      "admitted_at, last_accessed_at) VALUES (X'aa', 7, X'{}', X'c0ffee', X'{}', 3, 't', 't'), (X'aa', 8, "
      "X'00', "
      "X'', X'{}', 0, 't', 't')",
      NONCE_HEX, TAG_HEX, TAG_HEX));
  auto read = [&](const Bytes& record_id, std::int64_t index) -> std::string {
    // sqlite_query_scope_blob takes a connection, unlike sqlite_read_content_manifest, which is
    // handed the backend. The lock is therefore taken here, on each call, and held until the
    // lambda returns.
    auto conn = b.sqlite().lock();
    auto raw = sqlite_query_scope_blob(*conn, record_id, index);
    if (!raw) return "err " + raw.error().message;
    // An empty optional is a query that worked and found nothing. It must be ruled out before the
    // double dereference below.
    if (!*raw) return "none";
    return outcome(scope_blob_from_sqlite_raw(std::move(**raw)), show_scope_blob);
  };
  EXPECT_EQ(read({0xaa}, 7), "ok 7 " + NONCE_HEX + " c0ffee " + TAG_HEX + " 3");
  EXPECT_EQ(read({0xaa}, 8), "err backend: federation_scope_blobs.nonce is 1 bytes, expected 24");
  // This read misses by the index alone and the next by the record id alone, so the two together
  // show that both parts of the key are compared.
  EXPECT_EQ(read({0xaa}, 9), "none");
  EXPECT_EQ(read({0xab}, 7), "none");
}

}  // namespace fountain_rows_cases
}  // namespace
}  // namespace morva::persist::store
