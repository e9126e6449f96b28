// The resolver error's three kinds: each factory's text, its token, and the text the
// attestation write path reports.
#include "persist/federation/schema_resolver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::persist::federation {
namespace {

TEST(SchemaResolverError, EachKindHasItsTextAndToken) {
  struct Row {
    const char* name;
    SchemaResolverError error;
    SchemaResolverError::Kind kind;
    std::string text, token;
  };
  const Row rows[] = {
      {"blob missing", SchemaResolverError::blob_missing("ax", "00"), SchemaResolverError::Kind::BlobMissing,
       "axis schema not found in blob storage (axis=ax, sha256=00)", "schema_resolver_blob_missing"},
      {"not json", SchemaResolverError::not_json("ax", "00", "bad"), SchemaResolverError::Kind::NotJson,
       "axis schema bytes are not valid JSON (axis=ax, sha256=00): bad", "schema_resolver_not_json"},
      {"backend", SchemaResolverError::backend("gone {}"), SchemaResolverError::Kind::Backend,
       "backend: gone {}", "schema_resolver_backend"},
      {"own text", SchemaResolverError{SchemaResolverError::Kind::BlobMissing, "blob gone"},
       SchemaResolverError::Kind::BlobMissing, "blob gone", "schema_resolver_blob_missing"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.kind, row.kind) << row.name;
    EXPECT_EQ(row.error.message(), row.text) << row.name;
    EXPECT_EQ(row.error.kind_token(), row.token) << row.name;
    EXPECT_EQ(row.error.federation_text(), "schema resolver: " + row.text + " (" + row.token + ")")
        << row.name;
  }
}

}  // namespace
}  // namespace morva::persist::federation
