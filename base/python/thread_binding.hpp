// Classes bound to their creating thread: the object remembers the thread that made it, and each
// of its methods refuses any other thread with the binding layer's panic exception (the internal
// fault) "{class} is unsendable, but sent to another thread".
#pragma once

#include "base/python/failure.hpp"

#include <expected>
#include <string_view>
#include <thread>

namespace morva::python {

class ThreadBinding {
 public:
  ThreadBinding() : owner_(std::this_thread::get_id()) {}

  // Nothing on the creating thread; the refusal naming `qualified_name` on any other.
  [[nodiscard]] std::expected<void, Failure> check(std::string_view qualified_name) const;

 private:
  std::thread::id owner_;
};

}  // namespace morva::python
