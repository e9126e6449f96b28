// Fuzz target: bzip2 both ways. The input is data our encoder compresses and a stream a peer
// might send. Properties: the encoder's stream decompresses to the input; the input read as a
// stream yields no more than the bound it is given, or fails.
#include "fuzz/fuzz_check.hpp"
#include "mesh-core/resource/resource.hpp"

#include <algorithm>

using morva::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView input(data, size);
  const auto compressed = morva::mesh::bzip2_compress(input);
  check(compressed.has_value(), "compression failed");
  const auto again = morva::mesh::bzip2_decompress(*compressed, size);
  check(again.has_value() && std::ranges::equal(*again, input), "the stream does not decompress to its data");

  constexpr std::uint64_t BOUND = 1 << 20;
  const std::uint64_t expected = size == 0 ? 0 : std::uint64_t{data[0]} << 6;
  const auto read = morva::mesh::bzip2_decompress(input, expected, BOUND);
  check(!read || read->size() <= BOUND, "decompression passed its bound");
  return 0;
}
