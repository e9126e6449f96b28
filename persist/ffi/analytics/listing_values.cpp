// Window refusals at the Python boundary: the refusal's own message is for logs; the caller
// sees only the stable kind token.
#include "persist/ffi/analytics/listing_values.hpp"

#include "persist/ffi/error_mapping.hpp"
#include "persist/records/time_window.hpp"
#include "persist/store/store_error.hpp"

#include <string>
#include <utility>

namespace morva::persist::ffi {

std::expected<records::TimeWindow, python::Failure> time_window_from_bounds_or_raise(Timestamp since,
                                                                                     Timestamp until) {
  auto window = records::time_window_from_bounds(since, until);
  if (window) return *window;
  // Like every other analytics refusal: the "read error" warning carries the text.
  return python::fail(read_error_to_py(window.error()));
}

}  // namespace morva::persist::ffi
