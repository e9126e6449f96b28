// The thread check every method of a thread-bound class runs first.
#include "base/python/thread_binding.hpp"

#include <fmt/format.h>

namespace morva::python {

std::expected<void, Failure> ThreadBinding::check(std::string_view qualified_name) const {
  if (owner_ == std::this_thread::get_id()) return {};
  return fail(Fault{fmt::format("{} is unsendable, but sent to another thread", qualified_name)});
}

}  // namespace morva::python
