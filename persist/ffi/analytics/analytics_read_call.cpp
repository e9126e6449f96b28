// Read results and failures as Python values.
#include "persist/ffi/analytics/analytics_read_call.hpp"

#include "persist/ffi/error_mapping.hpp"

namespace morva::persist::ffi::call {
namespace {

// An admission failure is tested for first; whatever is left must be a QueryError. Should the
// variant gain a third alternative, std::get would throw std::bad_variant_access here.
Outcome failure_to_py(engine::analytics::ReadFailure failure) {
  if (auto* admission = std::get_if<engine::analytics::AdmissionFailure>(&failure))
    return python::fail(admission_failure_to_py(*admission));
  return python::fail(read_error_to_py(std::get<store::QueryError>(failure)));
}

}  // namespace

Outcome deliver_read(engine::analytics::ReadResult<std::string> result) {
  if (!result) return failure_to_py(std::move(result.error()));
  return as_str(*result);
}

// Overload for reads that may find nothing: a successful but empty result goes to as_optional_str
// and is no failure.
Outcome deliver_read(engine::analytics::ReadResult<std::optional<std::string>> result) {
  if (!result) return failure_to_py(std::move(result.error()));
  return as_optional_str(*result);
}

}  // namespace morva::persist::ffi::call
