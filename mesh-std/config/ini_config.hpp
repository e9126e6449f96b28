// The line-oriented INI dialect of a mesh configuration file: a "mesh" section of node keys and
// one "[[name]]" subsection per interface.
//
// Invariants: keys and section names are compared exactly; unknown sections and keys are skipped;
// a line that is neither blank, a "#" comment, a header nor "key = value", and a known key whose
// value does not read as its kind, are errors naming the line; only the six supported interface
// types are kept (others are logged and dropped).
// Not here: choosing the form of a file (load_config), the TOML form.
#pragma once

#include "mesh-std/config/config.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace morva::mesh {

// Why an INI text did not read: the line (counted from 1) and what was wrong on it.
struct IniConfigError {
  std::size_t line = 0;
  std::string what;

  // "line {line}: {what}".
  [[nodiscard]] std::string message() const { return "line " + std::to_string(line) + ": " + what; }
};

// Reads `text` into a `Config`.
[[nodiscard]] std::expected<Config, IniConfigError> parse_ini_config(std::string_view text);

// True for exactly "1", "on", "On", "yes", "Yes", "true" and "True"; false for anything else.
[[nodiscard]] bool parse_ini_bool(std::string_view value);

}  // namespace morva::mesh
