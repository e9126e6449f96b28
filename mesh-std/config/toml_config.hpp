// The TOML form of a mesh configuration file.
//
// Invariants: no partial result; every key takes exactly its own kind (booleans, strings,
// integers within the key's range, floats or integers for float keys), unknown keys are
// ignored, an interface entry needs `type`, and zero channel capacities or buffer sizes are
// refused here so they never reach a channel.
// Not here: choosing the form of a file (load_config), the INI dialect.
#pragma once

#include "mesh-std/config/config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace morva::mesh {

struct TomlConfigError {
  std::string message;     // ends in " at line {} column {}" where the position is known
  bool is_syntax = false;  // the text is not TOML at all (rather than a TOML text with a bad value)
};

// Parses `text` (any bytes: not UTF-8 is a syntax error) as a TOML 1.0 document and reads a
// `Config` from its root table. Syntax errors read "{what} at line {} column {}".
[[nodiscard]] std::expected<Config, TomlConfigError> parse_toml_config(std::string_view text);

}  // namespace morva::mesh
