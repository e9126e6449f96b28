// `StackError`: the error of the mesh host stack (building, starting and driving a node), one
// kind per row of stack_error_kinds.def (kind, factory, payload, Display text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace morva::mesh {

class StackError {
 public:
#define MORVA_STACK_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-std/driver/stack_error_kinds.def"
  };
#undef MORVA_STACK_ERROR

  StackError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT

  // One factory per kind; the parameters are its payload's.
#define MORVA_STACK_ERROR_FIELDS_none
#define MORVA_STACK_ERROR_FIELDS_text std::string text
#define MORVA_STACK_ERROR_ARGS_none
#define MORVA_STACK_ERROR_ARGS_text , std::move(text)
#define MORVA_STACK_ERROR(kind, factory, payload, display)                      \
  [[nodiscard]] static StackError factory(MORVA_STACK_ERROR_FIELDS_##payload) { \
    return StackError(Kind::kind MORVA_STACK_ERROR_ARGS_##payload);             \
  }
#include "mesh-std/driver/stack_error_kinds.def"
#undef MORVA_STACK_ERROR
#undef MORVA_STACK_ERROR_ARGS_none
#undef MORVA_STACK_ERROR_ARGS_text

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text inside the kind's frame ("UDPInterface requires listen_port").
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The Display text with the detail filled in.
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace morva::mesh
