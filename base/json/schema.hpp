// A JSON Schema validator over the one JSON value model: drafts 4, 6, 7, 2019-09 and 2020-12,
// chosen by the document's "$schema" (2020-12 when it names none).
//
// Invariants: compiling resolves every reference inside the document and compiles every
// pattern (RE2, linear time), so validation cannot fail on the schema itself; a reference that
// leaves the document is a compile error (nothing is fetched), except one to a supported
// draft's own meta-schema, whose published text is carried (base/json/meta_schemas.hpp).
// Validation is bounded in depth and in steps, so a hostile schema yields a violation rather
// than a stack overflow or a hang.
// "format" is an annotation only. Each violation text starts with the instance location as a
// JSON Pointer ("" for the root), e.g. "/age: 3 is less than the minimum of 18".
// $dynamicRef and $recursiveRef resolve through the dynamic scope (the resources evaluation has
// entered on its way to them). Not here: vocabularies, output formats.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace morva::json {

class CompiledSchema {
 public:
  // The error's message is the reason the document is not a usable schema (it has no position).
  [[nodiscard]] static std::expected<CompiledSchema, ReadError> compile(Value document);

  CompiledSchema(CompiledSchema&&) noexcept;
  CompiledSchema& operator=(CompiledSchema&&) noexcept;
  ~CompiledSchema();

  // Every violation found, in evaluation order; empty when the instance is valid.
  [[nodiscard]] std::vector<std::string> validate(const Value& instance) const;

  struct Impl;  // opaque; public only so the implementation file can name it

 private:
  explicit CompiledSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::json
