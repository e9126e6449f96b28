// Display texts of `StackError`.
#include "mesh-std/driver/stack_error.hpp"

namespace morva::mesh {

std::string StackError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + detail_;
    case Kind::Config:
      return "configuration error: " + detail_;
    case Kind::Storage:
      return "storage error: " + detail_;
    case Kind::Serialization:
      return "serialization error: " + detail_;
    case Kind::NotRunning:
      return "node event loop is not running";
    case Kind::Announce:
      return "announce error: " + detail_;
    case Kind::Send:
      return "send error: " + detail_;
    case Kind::Link:
      return "link error: " + detail_;
    case Kind::Resource:
      return "resource error: " + detail_;
    case Kind::Request:
      return "request error: " + detail_;
    case Kind::Text:
      return detail_;
  }
  return detail_;
}

}  // namespace morva::mesh
