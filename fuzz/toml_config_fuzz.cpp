// Fuzz target: a mesh configuration file in TOML.
#include "fuzz/fuzz_check.hpp"
#include "mesh-std/config/toml_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)morva::mesh::parse_toml_config(morva::fuzz::as_text(data, size));
  return 0;
}
