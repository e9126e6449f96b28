// Window refusals at the Python boundary: the refusal's own message is for logs; the caller
// sees only the stable kind token.
#include "persist/ffi/analytics/listing_values.hpp"

#include "persist/records/time_window.hpp"

#include <string>

namespace morva::persist::ffi {

std::expected<records::TimeWindow, python::Failure> time_window_from_bounds_or_raise(Timestamp since,
                                                                                     Timestamp until) {
  auto window = records::time_window_from_bounds(since, until);
  if (window) return *window;
  return python::fail(python::PyErrorValue::value_error(std::string(READ_INVALID_ARGUMENT)));
}

}  // namespace morva::persist::ffi
