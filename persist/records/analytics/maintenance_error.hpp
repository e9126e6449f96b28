// MaintenanceError: the one error type of maintenance (retention, archive, vacuum, database
// size), from the stored retention policy read in records up to the engine's operations.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::records {

// A failed maintenance operation (retention, archive, vacuum, database size).
struct MaintenanceError {
  enum class Kind { Backend, InvalidArgument, Internal };
  Kind kind = Kind::Backend;
  std::string text;

  [[nodiscard]] static MaintenanceError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  // "backend: {}", "invalid argument: {}", "internal: {}".
  [[nodiscard]] std::string message() const;
  // "maintenance_backend", "maintenance_invalid_argument", "maintenance_internal".
  [[nodiscard]] std::string_view kind_token() const;
};

}  // namespace morva::persist::records
