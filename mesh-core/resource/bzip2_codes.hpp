// The bzip2 encoder's Huffman code lengths, apart from it so that tests reach the depth limit,
// which real blocks seldom do.
#pragma once

#include <cstdint>
#include <span>

namespace morva::mesh::bzip2 {

// The deepest code the encoder writes; the format's decoders take up to 20.
inline constexpr int MAX_CODE_LENGTH = 17;

// Lengths of a complete prefix code for symbols of the counts `freq` (2 to 258 of them), none
// longer than MAX_CODE_LENGTH; a symbol of count zero is coded as if it had one. `lengths` is
// as long as `freq`.
void code_lengths(std::span<const std::uint32_t> freq, std::span<std::uint8_t> lengths);

}  // namespace morva::mesh::bzip2
