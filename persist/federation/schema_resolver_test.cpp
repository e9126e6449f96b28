// The resolver error's three kinds: each factory's text, its token, and the text the
// attestation write path reports.
#include "persist/federation/schema_resolver.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {

// `error` is built by the code under test while the other columns are spelled out by hand, so a
// changed row in the kinds table shows up as a failure.
struct SchemaResolverErrorRow {
  const char* name;
  SchemaResolverError error;
  SchemaResolverError::Kind kind;
  std::string text, token;
};

// Built on the first call and returned by reference, so the suite's values and its names come from
// the same rows in the same order.
const std::vector<SchemaResolverErrorRow>& schema_resolver_error_kinds_cases() {
  // Two rows go past the plain factories: "gone {}" pins that braces inside an argument are not
  // read as placeholders, and "own text" gives BlobMissing a text of its own, so the token must
  // follow the kind while the message stays "blob gone".
  static const std::vector<SchemaResolverErrorRow> cases = {
      {"blob missing", SchemaResolverError::blob_missing("ax", "00"), SchemaResolverError::Kind::BlobMissing,
       "axis schema not found in blob storage (axis=ax, sha256=00)", "schema_resolver_blob_missing"},
      {"not json", SchemaResolverError::not_json("ax", "00", "bad"), SchemaResolverError::Kind::NotJson,
       "axis schema bytes are not valid JSON (axis=ax, sha256=00): bad", "schema_resolver_not_json"},
      {"backend", SchemaResolverError::backend("gone {}"), SchemaResolverError::Kind::Backend,
       "backend: gone {}", "schema_resolver_backend"},
      {"own text", SchemaResolverError{SchemaResolverError::Kind::BlobMissing, "blob gone"},
       SchemaResolverError::Kind::BlobMissing, "blob gone", "schema_resolver_blob_missing"},
  };
  return cases;
}

class SchemaResolverErrorKinds : public ::testing::TestWithParam<SchemaResolverErrorRow> {};

TEST_P(SchemaResolverErrorKinds, EachKindHasItsTextAndToken) {
  const SchemaResolverErrorRow& row = GetParam();
  EXPECT_EQ(row.error.kind, row.kind) << row.name;
  EXPECT_EQ(row.error.message(), row.text) << row.name;
  EXPECT_EQ(row.error.kind_token(), row.token) << row.name;
  // For the "own text" row this is "schema resolver: blob gone (schema_resolver_blob_missing)".
  EXPECT_EQ(row.error.federation_text(), "schema resolver: " + row.text + " (" + row.token + ")") << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, SchemaResolverErrorKinds,
                         ::testing::ValuesIn(schema_resolver_error_kinds_cases()),
                         morva::test::row_names(schema_resolver_error_kinds_cases(),
                                                &SchemaResolverErrorRow::name));

}  // namespace
}  // namespace morva::persist::federation
