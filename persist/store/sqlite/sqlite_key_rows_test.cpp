// The key-row decoder on selects of literal rows (no table needed: columns are found by name):
// roles texts on and off the compact path, select lists in other orders, the first failing
// column naming its own position, and a damaged text column refused in the general reader's words.
#include "persist/store/sqlite/sqlite_key_rows.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

// Every key column but roles, as literals; `first` goes in front of them, `last` after.
std::string row_select(const std::string& first, const std::string& last) {
  // Both arguments are spliced in as they stand, so `first` must end with its own comma and `last`
  // must start with one. With both empty, key_id is at position 0, registration_envelope at 8 and
  // scrub_timestamp at 13, and the positions in the expected errors rest on this order. A column
  // passed in `first` moves all of them up by one.
  return "SELECT " + first +
         "'k' AS key_id, 'pk' AS pubkey_ed25519_base64, 'ml' AS pubkey_ml_dsa_65_base64, 'hybrid' AS "
         "algorithm, "
         "'node' AS identity_type, 'ref' AS identity_ref, '2023-11-14T22:13:20+00:00' AS valid_from, "
         "NULL AS valid_until, '{\"a\":1}' AS registration_envelope, x'00ff' AS original_content_hash, "
         "'s' AS scrub_signature_classical, NULL AS scrub_signature_pqc, 'k' AS scrub_key_id, "
         "'2023-11-14T22:13:20Z' AS scrub_timestamp, NULL AS pqc_completed_at, 'h' AS persist_row_hash, "
         "NULL AS attestation_evidence" +
         last;
}

// GoogleTest makes a new fixture object for each test, so each one has its own in-memory database.
// Nothing is ever created in it; the selects carry their values as literals.
class SqliteKeyRows : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so decode can dereference `db_` without
  // checking it.
  void SetUp() override {
    auto opened = SqliteDb::open(":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_.emplace(std::move(*opened));
  }
  // The decoder reads the statement's current row, so the step has to come first. A statement that
  // does not prepare comes back through the same error type as a failed decode, which is why the
  // failing tests compare the message and not just the absence of a value.
  std::expected<records::KeyRecord, SqliteError> decode(const std::string& sql) {
    auto stmt = db_->prepare(sql);
    MORVA_TRY(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return sqlite_row_to_key_record(*stmt);
  }
  std::optional<SqliteDb> db_;
};

// An empty `roles` stands both for a text that lists none and for one that cannot be read. The
// decode has to succeed either way.
struct RolesCase {
  const char* name;
  std::string text;
  std::vector<std::string> roles;
};

// One bad element costs the whole list: `["a",1]` gives no roles, not just "a". The "a]" case
// holds a closing bracket inside a string, so a reader that ended the array at the first bracket
// would fail it.
const RolesCase kRolesCases[] = {
    {"one", R"(["node"])", {"node"}},
    {"three with an empty one", R"(["a","b",""])", {"a", "b", ""}},
    {"bracket and accent", R"(["a]","é"])", {"a]", "é"}},
    {"none", "[]", {}},
    {"blanks", R"([ "a" , "b" ])", {"a", "b"}},            // through the reader
    {"escapes", R"(["a\"b","c\u0041"])", {"a\"b", "cA"}},  // through the reader
    {"trailing comma", R"(["a",])", {}},
    {"unclosed", R"(["a")", {}},
    {"extra bracket", R"(["a"]])", {}},
    {"number", R"(["a",1])", {}},
    {"raw control character", "[\"a\tb\"]", {}},
    {"empty text", "", {}},
};

// The parameter interface is added beside the plain fixture, so these tests use the same database
// set-up and decode as the TEST_F ones.
class SqliteKeyRowRoles : public SqliteKeyRows, public ::testing::WithParamInterface<RolesCase> {};

TEST_P(SqliteKeyRowRoles, ReadAsTheJsonReaderReadsThem) {
  const RolesCase& c = GetParam();
  std::string quoted;
  // A single quote is doubled, as an SQL string literal needs; every other byte goes through
  // unchanged, including the raw tab of the control character case.
  for (char ch : c.text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  auto r = decode(row_select("", ", '" + quoted + "' AS roles"));
  ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
  EXPECT_EQ(r->roles, c.roles) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteKeyRowRoles, ::testing::ValuesIn(kRolesCases),
                         morva::test::row_names(kRolesCases, &RolesCase::name));

// With roles in front, key_id moves to position 1 and every other column shifts with it, so a
// decoder that relied on fixed positions would misread this row.
TEST_F(SqliteKeyRows, ColumnsAreFoundByNameInAnyOrder) {
  // Roles first, a second key_id at the end (the first one of a name counts), evidence absent.
  auto r = decode(row_select("'[\"x\"]' AS roles, ", ", 'other' AS key_id"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->key_id, "k");
  EXPECT_EQ(r->roles, std::vector<std::string>{"x"});
  // The two-byte blob x'00ff' comes out as lowercase hex text.
  EXPECT_EQ(r->original_content_hash, "00ff");
  EXPECT_EQ(r->registration_envelope, *json::parse_text(R"({"a":1})"));
  // The two columns spell one instant differently, with +00:00 and with Z, and must decode to
  // equal times.
  EXPECT_EQ(r->valid_from, r->scrub_timestamp);
  EXPECT_FALSE(r->valid_until.has_value());
  EXPECT_FALSE(r->scrub_signature_pqc.has_value());
  EXPECT_EQ(r->pubkey_ml_dsa_65_base64, std::optional<std::string>("ml"));

  // A wrong storage class is reported at the column's own position; a missing column by name.
  auto integer = decode(row_select("1 AS key_id, ", ""));
  ASSERT_FALSE(integer.has_value());
  EXPECT_EQ(integer.error().message, "Invalid column type Integer at index: 0, name: key_id");
  auto missing = decode("SELECT 'k' AS key_id");
  ASSERT_FALSE(missing.has_value());
  // Of the many columns absent here, registration_envelope is the one named, so it is looked up
  // ahead of the other missing ones and not in select order.
  EXPECT_EQ(missing.error().message, "Invalid column name: registration_envelope");
}

TEST_F(SqliteKeyRows, TextsBeyondAsciiAreKeptWhole) {
  // The text is 175 bytes: 100 of ASCII, then a two-byte and a three-byte character, then 70 more
  // of ASCII. The multi-byte part thus lies well inside a long text, with plain bytes on both
  // sides.
  const std::string accented = std::string(100, 'a') + "\u00e9\u20ac" + std::string(70, 'b');
  std::string sql = row_select("", "");
  const std::string column = "'ref' AS identity_ref";
  sql.replace(sql.find(column), column.size(), "'" + accented + "' AS identity_ref");
  auto r = decode(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->identity_ref, accented);
  EXPECT_EQ(r->original_content_hash, "00ff");
}

// One column of the row replaced by a damaged value: the decode fails with the general column
// reader's text, also where the stored form is read without it.
struct DamagedCase {
  const char* name;
  // This has to match row_select's output character for character, because the test finds it by
  // plain search.
  std::string column;   // as row_select writes it
  std::string damaged;  // what takes its place
  std::string error;
};

// CAST of a blob to TEXT keeps the bytes as they are, which is how invalid UTF-8 gets into a text
// value here. JSON columns count from 1: in `{"a":01}` the digit after the zero is the seventh
// character, hence column 7. In the long cases two hex digits make one byte, so 2 * 130 digits put
// the bad bytes after 130 good ones.
const DamagedCase kDamagedCases[] = {
    {"required text not UTF-8", "'pk' AS pubkey_ed25519_base64",
     "CAST(x'ff' AS TEXT) AS pubkey_ed25519_base64",
     "Conversion error from type Text at index: 1, invalid UTF-8"},
    {"required text stored as a blob", "'pk' AS pubkey_ed25519_base64", "x'00' AS pubkey_ed25519_base64",
     "Invalid column type Blob at index: 1, name: pubkey_ed25519_base64"},
    {"required text NULL", "'s' AS scrub_signature_classical", "NULL AS scrub_signature_classical",
     "Invalid column type Null at index: 10, name: scrub_signature_classical"},
    {"optional text not UTF-8", "'ml' AS pubkey_ml_dsa_65_base64",
     "CAST(x'c0af' AS TEXT) AS pubkey_ml_dsa_65_base64",
     "Conversion error from type Text at index: 2, invalid UTF-8"},
    {"optional text stored as an integer", "'ml' AS pubkey_ml_dsa_65_base64", "7 AS pubkey_ml_dsa_65_base64",
     "Invalid column type Integer at index: 2, name: pubkey_ml_dsa_65_base64"},
    {"envelope not UTF-8", "'{\"a\":1}' AS registration_envelope",
     "CAST(x'7bff7d' AS TEXT) AS registration_envelope",
     "Conversion error from type Text at index: 8, invalid UTF-8"},
    {"envelope truncated", "'{\"a\":1}' AS registration_envelope", "'{\"a\":1' AS registration_envelope",
     "Conversion error from type Text at index: 8, EOF while parsing an object at line 1 column 6"},
    {"envelope with a character after it", "'{\"a\":1}' AS registration_envelope",
     "'{\"a\":1}x' AS registration_envelope",
     "Conversion error from type Text at index: 8, trailing characters at line 1 column 8"},
    {"envelope with a raw control character", "'{\"a\":1}' AS registration_envelope",
     "'{\"a\":\"x' || char(9) || 'y\"}' AS registration_envelope",
     "Conversion error from type Text at index: 8, control character (\\u0000-\\u001F) found while parsing a "
     "string at line 1 column 8"},
    {"envelope with a leading zero", "'{\"a\":1}' AS registration_envelope",
     "'{\"a\":01}' AS registration_envelope",
     "Conversion error from type Text at index: 8, invalid number at line 1 column 7"},
    {"envelope empty", "'{\"a\":1}' AS registration_envelope", "'' AS registration_envelope",
     "Conversion error from type Text at index: 8, EOF while parsing a value at line 1 column 0"},
    {"time stored as a real", "'2023-11-14T22:13:20Z' AS scrub_timestamp", "1.5 AS scrub_timestamp",
     "Invalid column type Real at index: 13, name: scrub_timestamp"},
    // Texts are checked as they are copied, many bytes at a time: a bad byte far into a long one.
    {"long required text not UTF-8 past its first blocks", "'pk' AS pubkey_ed25519_base64",
     "CAST(x'" + std::string(2 * 130, '4') + "c0af' AS TEXT) AS pubkey_ed25519_base64",
     "Conversion error from type Text at index: 1, invalid UTF-8"},
    {"long optional text not UTF-8 at its end", "'ml' AS pubkey_ml_dsa_65_base64",
     "CAST(x'" + std::string(2 * 200, '4') + "ff' AS TEXT) AS pubkey_ml_dsa_65_base64",
     "Conversion error from type Text at index: 2, invalid UTF-8"},
    {"optional text stored as a blob", "'ml' AS pubkey_ml_dsa_65_base64", "x'00' AS pubkey_ml_dsa_65_base64",
     "Invalid column type Blob at index: 2, name: pubkey_ml_dsa_65_base64"},
    {"content hash stored as text", "x'00ff' AS original_content_hash", "'00ff' AS original_content_hash",
     "Invalid column type Text at index: 9, name: original_content_hash"},
};

class SqliteKeyRowDamage : public SqliteKeyRows, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(SqliteKeyRowDamage, IsRefusedInTheColumnReadersWords) {
  const DamagedCase& c = GetParam();
  std::string sql = row_select("", "");
  const std::size_t at = sql.find(c.column);
  // Stops the test if row_select no longer writes the column this way; std::string::replace would
  // throw on npos.
  ASSERT_NE(at, std::string::npos) << c.column;
  // The replacement keeps the column's name and place, so the index in the expected error is still
  // the one row_select gives it.
  sql.replace(at, c.column.size(), c.damaged);
  auto r = decode(sql);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, c.error);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteKeyRowDamage, ::testing::ValuesIn(kDamagedCases),
                         test::row_names(kDamagedCases, &DamagedCase::name));

}  // namespace
}  // namespace morva::persist::store
