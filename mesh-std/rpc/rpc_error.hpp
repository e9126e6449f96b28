// `RpcError`: the error of the RPC layer, its value codecs included, one kind per row of
// rpc_error_kinds.def (kind, factory, payload, Display text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace morva::mesh {

class RpcError {
 public:
#define MORVA_RPC_ERROR(kind, factory, payload, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-std/rpc/rpc_error_kinds.def"
  };
#undef MORVA_RPC_ERROR

  RpcError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT

  // One factory per kind; the parameters are its payload's.
#define MORVA_RPC_ERROR_FIELDS_none
#define MORVA_RPC_ERROR_FIELDS_text std::string text
#define MORVA_RPC_ERROR_ARGS_none
#define MORVA_RPC_ERROR_ARGS_text , std::move(text)
#define MORVA_RPC_ERROR(kind, factory, payload, display)                    \
  [[nodiscard]] static RpcError factory(MORVA_RPC_ERROR_FIELDS_##payload) { \
    return RpcError(Kind::kind MORVA_RPC_ERROR_ARGS_##payload);             \
  }
#include "mesh-std/rpc/rpc_error_kinds.def"
#undef MORVA_RPC_ERROR
#undef MORVA_RPC_ERROR_ARGS_none
#undef MORVA_RPC_ERROR_ARGS_text

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The Display text with the detail filled in.
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace morva::mesh
