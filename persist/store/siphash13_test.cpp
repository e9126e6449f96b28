// SipHash-1-3 under a zero key against CPython's string hash (siphash13, PYTHONHASHSEED=0), an
// independent implementation of the same function.
#include "persist/store/siphash13.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace siphash13_cases {

// Hashes the whole input in a single write under the zero key; the piecewise test takes this
// result as its expected value.
std::uint64_t hash_of(ByteView bytes) {
  SipHasher13 h(0, 0);
  h.write(bytes);
  return h.finish();
}

struct ReferenceCase {
  const char* name;
  const char* hex;
  std::uint64_t expected;
};

const std::vector<ReferenceCase>& reference_cases() {
  // The lengths sit around the 8-byte block: 1 and 7 bytes stay wholly in the tail, 8 and 64 leave
  // it empty so the last block holds only the length, and the 28-byte sentence makes three blocks
  // plus 4 tail bytes.
  static const std::vector<ReferenceCase> cases = {
      {"one byte", "61", 0x407448d2b89b1813ULL},
      {"seven bytes", "61626364656667", 0x6db12aae9070f506ULL},
      {"eight bytes", "6162636465666768", 0x3f7b849c0b8e35eaULL},
      {"a sentence", "68656c6c6f20776f726c642c20746869732069732073697068617368", 0x4b443bc085955f21ULL},
      {"64 bytes",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       0x75e05fd5bbc870c6ULL},
  };
  return cases;
}

class SipHasher13Reference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(SipHasher13Reference, MatchesReferenceValues) {
  const ReferenceCase& c = GetParam();
  auto bytes = hex_decode(c.hex);
  // Stops the case here when the hex does not decode, since the next line dereferences the result.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hash_of(*bytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SipHasher13Reference, ::testing::ValuesIn(reference_cases()),
                         morva::test::row_names(reference_cases(), &ReferenceCase::name));

TEST(SipHasher13, PiecewiseWritesHashLikeTheirConcatenation) {
  auto bytes = *hex_decode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  for (std::size_t cut1 = 0; cut1 <= bytes.size(); cut1 += 3) {
    // Starting at cut1 makes the middle piece empty on the first pass. With cuts 3 and 8, the
    // first write leaves 3 bytes waiting, the second fills and compresses that block, and the
    // third brings 24 bytes as three whole blocks.
    for (std::size_t cut2 = cut1; cut2 <= bytes.size(); cut2 += 5) {
      SipHasher13 h(0, 0);
      h.write(ByteView(bytes).subspan(0, cut1));
      h.write(ByteView(bytes).subspan(cut1, cut2 - cut1));
      h.write(ByteView(bytes).subspan(cut2));
      EXPECT_EQ(h.finish(), hash_of(bytes)) << cut1 << "," << cut2;
    }
  }
}

}  // namespace siphash13_cases
}  // namespace
}  // namespace morva::persist::store
