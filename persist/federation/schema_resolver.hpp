// The replaceable resolver from a "scores" dimension to the JSON Schema its envelopes must meet.
// A backend holds one; the one installed at opening knows no schema for any dimension.
#pragma once

#include "base/json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::federation {

// The resolver's error: a kind with its stable token and the Display text. The factories write
// the texts of the three kinds; a resolver may also give a kind with a text of its own.
struct SchemaResolverError {
  enum class Kind { BlobMissing, NotJson, Backend };
  Kind kind = Kind::Backend;
  std::string text;

  // "axis schema not found in blob storage (axis={}, sha256={})".
  [[nodiscard]] static SchemaResolverError blob_missing(std::string_view axis, std::string_view sha256);
  // "axis schema bytes are not valid JSON (axis={}, sha256={}): {parse_error}".
  [[nodiscard]] static SchemaResolverError not_json(std::string_view axis, std::string_view sha256,
                                                    std::string_view parse_error);
  // "backend: {text}".
  [[nodiscard]] static SchemaResolverError backend(std::string_view text);

  [[nodiscard]] const std::string& message() const { return text; }
  // "schema_resolver_blob_missing", "schema_resolver_not_json", "schema_resolver_backend".
  [[nodiscard]] std::string_view kind_token() const;
  // "schema resolver: {message} ({kind token})", as put_attestation reports it.
  [[nodiscard]] std::string federation_text() const;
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
