// Helpers shared by the morva-crypto tests: hex literals and the committed vector files.
#pragma once

#include "base/byte_strings.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace morva::crypto::testing {

inline Bytes unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  auto bytes = hex_decode_array<N>(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::array<std::uint8_t, N>{});
}

// "name = hex" lines of a file under tests/data/crypto/; '#' starts a comment line.
inline std::map<std::string, Bytes> read_vector_file(const std::string& name) {
  std::ifstream in(std::string(morva::test::SOURCE_DIR) + "/tests/data/crypto/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::map<std::string, Bytes> vectors;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    vectors[line.substr(0, eq)] = unhex(line.substr(eq + 3));
  }
  return vectors;
}

}  // namespace morva::crypto::testing
