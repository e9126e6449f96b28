// `StackError`: the error of the mesh host stack (building, starting and driving a node), with
// the Display text of each kind.
#pragma once

#include <cstdint>
#include <string>

namespace morva::mesh {

class StackError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Config,
    Storage,
    Serialization,
    NotRunning,
    Announce,
    Send,
    Link,
    Resource,
    Request,
    Text,  // a port's, a file's or a host's own failure text, shown as it is
  };

  StackError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}  // NOLINT
  [[nodiscard]] static StackError io(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static StackError config(std::string text) { return {Kind::Config, std::move(text)}; }
  [[nodiscard]] static StackError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  [[nodiscard]] static StackError not_running() { return {Kind::NotRunning}; }
  [[nodiscard]] static StackError text(std::string text) { return {Kind::Text, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text inside the kind's frame ("UDPInterface requires listen_port").
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "I/O error: {}", "configuration error: {}", "storage error: {}", "serialization error: {}",
  // "node event loop is not running", "announce error: {}", "send error: {}", "link error: {}",
  // "resource error: {}", "request error: {}", and a `Text` kind's text alone.
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace morva::mesh
