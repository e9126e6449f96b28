// The stored-JSON reader beside the general one, over a table of named texts: the form the store
// writes is read without the general reader and to the same value (and writes back to the same
// text); every other text, damaged ones included, reads as the general reader reads it, value or
// error text.
#include "persist/store/sqlite/stored_json.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::persist::store {
namespace {

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct StoredJsonRow {
  const char* name;
  std::string text;
  bool written;  // in the form the store writes (read without the general reader)
};

const StoredJsonRow STORED_JSON_ROWS[] = {
    // The written form.
    {"flat object", R"({"kind":"register","label":"bench","version":2})", true},
    {"every kind nested", R"({"a":[1,"x",true,false,null,{"b":{}}],"c":[],"d":{"e":-7}})", true},
    {"null", "null", true},
    {"a bare string", R"("x")", true},
    {"empty object", "{}", true},
    {"empty array", "[]", true},
    {"zero and negatives", R"([0,-1,-9,10])", true},
    {"eighteen digits", "-123456789012345678", true},
    {"long string", "{\"pubkey_ml_dsa_65_base64\":\"" + std::string(2604, 'Q') + "\"}", true},
    {"raw UTF-8 and DEL", "{\"z\":\"\xf0\x9f\x98\x80\",\"\xc3\xa9\":\"\xc3\xbc\x7f\"}", true},
    {"a name past ASCII before an ASCII one", "{\"\xc3\xa9\":1,\"z\":2}", false},
    {"names in byte order", R"({"A":1,"B":2,"a":3,"aa":4,"b":5})", true},
    {"32 levels", nested(32), true},
    // Other texts the general reader takes.
    {"blanks", R"({ "a" : 1 })", false},
    {"leading blank", " null", false},
    {"trailing line feed", "{}\n", false},
    {"escaped quote", R"({"a":"x\"y"})", false},
    {"unicode escape", R"(["\u0041"])", false},
    {"unsorted names", R"({"b":1,"a":2})", false},
    {"repeated name", R"({"a":1,"a":2})", false},
    {"fraction and exponent", R"({"a":1.50,"b":1E5})", false},
    {"nineteen digits", "1234567890123456789", false},
    {"beyond 64 bits", "18446744073709551616", false},
    {"minus zero", "-0", false},
    {"33 levels", nested(33), false},
    // Damaged texts.
    {"empty", "", false},
    {"truncated object", R"({"a":1)", false},
    {"truncated string", R"({"a":"x)", false},
    {"trailing characters", R"({"a":1}x)", false},
    {"raw tab in a string", "{\"a\":\"x\ty\"}", false},
    {"leading zero", R"({"a":01})", false},
    {"broken literal", R"({"a":tru})", false},
    {"trailing comma", R"({"a":1,})", false},
    {"name without a colon", R"({"a"1})", false},
    {"name not a string", R"({a:1})", false},
    {"lone minus", "-", false},
    {"nested past the reader's allowance", nested(200), false},
};

class StoredJsonRows : public ::testing::TestWithParam<StoredJsonRow> {};

TEST_P(StoredJsonRows, ReadAsTheGeneralReaderReadsThem) {
  const StoredJsonRow& row = GetParam();
  const auto general = json::parse_text(row.text);
  const auto stored = parse_stored_json(row.text);
  ASSERT_EQ(stored.has_value(), general.has_value()) << (general ? "" : general.error().text());
  if (general) {
    EXPECT_EQ(*stored, *general);
  } else {
    EXPECT_EQ(stored.error().text(), general.error().text());
  }

  const auto written = read_written_json(row.text);
  ASSERT_EQ(written.has_value(), row.written);
  if (written) {
    EXPECT_EQ(json::write_compact(*written), row.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StoredJsonRows, ::testing::ValuesIn(STORED_JSON_ROWS),
                         test::row_names(STORED_JSON_ROWS, &StoredJsonRow::name));

}  // namespace
}  // namespace morva::persist::store
