// MaintenanceError's text forms and tokens.
#include "persist/records/analytics/maintenance_error.hpp"

namespace morva::persist::records {

// Turns a maintenance failure into two texts chosen by its kind: a message that puts a prefix
// before the stored detail, and a fixed token that leaves the detail out.
std::string MaintenanceError::message() const {
  switch (kind) {
    case Kind::Backend:
      return "backend: " + text;
    case Kind::InvalidArgument:
      return "invalid argument: " + text;
    case Kind::Internal:
      return "internal: " + text;
  }
  return text;
}

std::string_view MaintenanceError::kind_token() const {
  switch (kind) {
    case Kind::Backend:
      return "maintenance_backend";
    case Kind::InvalidArgument:
      return "maintenance_invalid_argument";
    case Kind::Internal:
      return "maintenance_internal";
  }
  // Reached only when kind holds a value outside the three enumerators.
  return "maintenance_internal";
}

}  // namespace morva::persist::records
