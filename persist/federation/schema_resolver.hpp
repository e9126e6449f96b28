// The replaceable resolver from a "scores" dimension to the JSON Schema its envelopes must meet.
// A backend holds one; the one installed at opening knows no schema for any dimension.
#pragma once

#include "base/json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::federation {

struct SchemaResolverError {
  enum class Kind { BlobMissing, NotJson, Backend };
  Kind kind = Kind::Backend;
  std::string text;

  [[nodiscard]] const std::string& message() const { return text; }
  // "schema_resolver_blob_missing", "schema_resolver_not_json", "schema_resolver_backend".
  [[nodiscard]] std::string_view kind_token() const;
};

class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  // The schema of `dimension`, or nothing when it has none.
  [[nodiscard]] virtual std::expected<std::optional<json::Value>, SchemaResolverError> resolve(
      std::string_view dimension) const = 0;
};

// The resolver of a freshly opened backend: no dimension has a schema.
class NoSchemaResolver final : public SchemaResolver {
 public:
  [[nodiscard]] std::expected<std::optional<json::Value>, SchemaResolverError> resolve(
      std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace morva::persist::federation
