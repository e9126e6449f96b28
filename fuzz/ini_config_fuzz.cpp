// Fuzz target: a mesh configuration file in the INI dialect.
// Property: an error names its line, and that line exists in the text.
#include "fuzz/fuzz_check.hpp"
#include "mesh-std/config/ini_config.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morva::fuzz::as_text(data, size);
  auto config = morva::mesh::parse_ini_config(text);
  if (config) return 0;
  const std::string message = config.error().message();
  morva::fuzz::check(message.starts_with("line "), "INI error without its line");
  std::size_t line = 0;
  const char* digits = message.data() + 5;
  std::from_chars(digits, message.data() + message.size(), line);
  morva::fuzz::check(line == config.error().line, "INI error text and line disagree");
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  morva::fuzz::check(line >= 1 && line <= lines, "INI error names a line the text does not have");
  return 0;
}
