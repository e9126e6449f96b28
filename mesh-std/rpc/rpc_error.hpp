// `RpcError`: the error of the RPC layer, its value codecs included, with the Display text of
// each kind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace morva::mesh {

class RpcError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    AuthenticationFailed,
    InvalidMessage,
    Pickle,
    Codec,          // a value codec's own text, shown as it is
    MsgpackDecode,  // truncated or malformed MessagePack; the detail is what the reader met
  };
  RpcError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "I/O error: {}", "authentication failed", "invalid message format: {}", "pickle error: {}",
  // "{}", "msgpack decode: {}".
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace morva::mesh
