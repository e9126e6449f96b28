// The resolver error's kinds table: each kind's token and Display text, in one row.
#include "persist/federation/schema_resolver.hpp"

#include <fmt/format.h>

#include <array>

namespace morva::persist::federation {

namespace {

// `display` is a fmt format string, not finished text: its `{}` count must match what the kind's
// factory passes to make, three for NotJson (axis, sha256, parse error).
struct KindRow {
  SchemaResolverError::Kind kind;
  std::string_view token;
  std::string_view display;
};

// row_of falls back to the last row, so Backend's must stay last.
constexpr std::array<KindRow, 3> KINDS{{
    {SchemaResolverError::Kind::BlobMissing, "schema_resolver_blob_missing",
     "axis schema not found in blob storage (axis={}, sha256={})"},
    {SchemaResolverError::Kind::NotJson, "schema_resolver_not_json",
     "axis schema bytes are not valid JSON (axis={}, sha256={}): {}"},
    {SchemaResolverError::Kind::Backend, "schema_resolver_backend", "backend: {}"},
}};

constexpr const KindRow& row_of(SchemaResolverError::Kind kind) {
  for (const KindRow& row : KINDS) {
    if (row.kind == kind) return row;
  }
  return KINDS.back();  // a kind outside the table reads as the backend's
}

template <class... Args>
SchemaResolverError make(SchemaResolverError::Kind kind, const Args&... args) {
  // The format string is picked at run time, so fmt cannot check it while compiling; a row with
  // more `{}` than arguments throws fmt::format_error here. Arguments go in as they are:
  // backend("gone {}") gives "backend: gone {}".
  return SchemaResolverError{kind, fmt::format(fmt::runtime(row_of(kind).display), args...)};
}

}  // namespace

SchemaResolverError SchemaResolverError::blob_missing(std::string_view axis, std::string_view sha256) {
  return make(Kind::BlobMissing, axis, sha256);
}

SchemaResolverError SchemaResolverError::not_json(std::string_view axis, std::string_view sha256,
                                                  std::string_view parse_error) {
  return make(Kind::NotJson, axis, sha256, parse_error);
}

SchemaResolverError SchemaResolverError::backend(std::string_view text) { return make(Kind::Backend, text); }

// The view points at a string literal, so it stays valid after the error is gone.
std::string_view SchemaResolverError::kind_token() const { return row_of(kind).token; }

std::string SchemaResolverError::federation_text() const {
  return fmt::format("schema resolver: {} ({})", message(), kind_token());
}

}  // namespace morva::persist::federation
