// The one text form of an operating-system error inside messages: "No such file or directory
// (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace morva {

[[nodiscard]] inline std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

[[nodiscard]] inline std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace morva
