/*
 * Checks the text codecs by running fixed inputs through the encoders and decoders and comparing
 * exact output or exact error text. Accepted input is mostly tested against known pairs, and hex
 * also by reading back its own output. Refusals sit in row tables, each served by a function that
 * feeds both the parameter list and the row names of a parameterised suite. Base32 is checked in
 * the encoding direction alone.
 */
#include "base/encoding.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva {
namespace {

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x10}), "00ff10");
  EXPECT_EQ(*hex_decode("00FFaB"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(*hex_decode(""), Bytes{});
  // Three well-formed bytes decode first and only then miss the size of 2, so the error is about
  // length, not about a character or an odd digit.
  EXPECT_EQ(hex_decode_array<2>("0001ff").error().message(), "Invalid string length");
  EXPECT_EQ(hex_decode_array<2>("0001ff").error().kind, DecodeError::Kind::InvalidLength);
}

// Every length up to past a few string growths, each read back to the same bytes.
TEST(Hex, EncodesEveryLengthInFull) {
  Bytes bytes;
  for (int n = 0; n <= 40; ++n) {
    const std::string text = hex_encode(bytes);
    ASSERT_EQ(text.size(), bytes.size() * 2) << n;
    EXPECT_EQ(*hex_decode(text), bytes) << n;
    // The append comes after the checks, so pass n tests n bytes, from 0 to 40. The cast keeps the
    // low byte: n = 7 gives 259, stored as 3.
    bytes.push_back(static_cast<std::uint8_t>(n * 37));
  }
}

struct HexRefusal {
  std::string_view in, err;
  DecodeError::Kind kind;
};

const std::vector<HexRefusal>& hex_refusals() {
  using Kind = DecodeError::Kind;
  // The character scan runs before the parity check: "zzz" has an odd length too, yet is refused
  // for its first 'z'. "abc" holds only valid digits, so it gets as far as the parity check.
  static const std::vector<HexRefusal> rows = {
      {"abc", "Odd number of digits", Kind::OddDigits},
      {"0g", "Invalid character 'g' at position 1", Kind::InvalidCharacter},
      {"zzz", "Invalid character 'z' at position 0", Kind::InvalidCharacter},
      {"00 1", "Invalid character ' ' at position 2", Kind::InvalidCharacter},
  };
  return rows;
}

class HexRefusals : public ::testing::TestWithParam<HexRefusal> {};

TEST_P(HexRefusals, RoundTripAndErrors) {
  const auto& [in, err, kind] = GetParam();
  auto r = hex_decode(in);
  // Must stop the test here on a decoded value, since error() may be called only when the result
  // holds an error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), err);
  EXPECT_EQ(r.error().kind, kind);
}

INSTANTIATE_TEST_SUITE_P(Rows, HexRefusals, ::testing::ValuesIn(hex_refusals()),
                         morva::test::row_names(hex_refusals(), &HexRefusal::in));

struct Rfc4648Vector {
  std::string_view plain, encoded;
};

// A vector's name: its plain text, "empty" for the empty one.
std::string_view plain_name(const Rfc4648Vector& v) { return v.plain.empty() ? "empty" : v.plain; }

const std::vector<Rfc4648Vector>& base64_vectors() {
  // The lengths 0 to 6 take the encoder through each tail: none, one byte left ("==") and two left
  // ("=").
  static const std::vector<Rfc4648Vector> rows = {{"", ""},
                                                  {"f", "Zg=="},
                                                  {"fo", "Zm8="},
                                                  {"foo", "Zm9v"},
                                                  {"foob", "Zm9vYg=="},
                                                  {"fooba", "Zm9vYmE="},
                                                  {"foobar", "Zm9vYmFy"}};
  return rows;
}

class Base64Vectors : public ::testing::TestWithParam<Rfc4648Vector> {};

TEST_P(Base64Vectors, Rfc4648Vectors) {
  const auto& [plain, encoded] = GetParam();
  EXPECT_EQ(base64_encode(to_bytes(plain)), encoded);
  EXPECT_EQ(*base64_decode(encoded), to_bytes(plain));
}

INSTANTIATE_TEST_SUITE_P(Rows, Base64Vectors, ::testing::ValuesIn(base64_vectors()),
                         morva::test::row_names(base64_vectors(), plain_name));

// Reaches the last two symbols of the alphabet: the bits split into 62, 63 and 60, giving '+', '/'
// and '8', then one pad.
TEST(Base64, Rfc4648Vectors) { EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8="); }

struct Base64Refusal {
  std::string_view name, in, err;
};

const std::vector<Base64Refusal>& base64_refusals() {
  // In "Zh==", 'h' is 33 (100001), whose low four bits are left over as 0001, hence the refusal.
  // "Z===" fails because at most two pads are stripped, leaving a '=' among the symbols.
  static const std::vector<Base64Refusal> rows = {
      {"padding required", "Zg", "Invalid padding"},
      {"non-zero trailing bits", "Zh==", "Invalid last symbol 104, offset 1."},
      {"non-zero trailing bits of two", "Zm9=", "Invalid last symbol 57, offset 2."},
      {"no whitespace", "Zm 9v", "Invalid symbol 32, offset 2."},
      {"no line end", "Zm9v\n", "Invalid symbol 10, offset 4."},
      {"no URL-safe alphabet", "-_8=", "Invalid symbol 45, offset 0."},
      {"three pads", "Z===", "Invalid padding"},
      {"a symbol after a pad", "Zg=a", "Invalid padding"},
      {"a length of five", "Zm9vY", "Invalid input length."},
  };
  return rows;
}

class Base64Refusals : public ::testing::TestWithParam<Base64Refusal> {};

TEST_P(Base64Refusals, StrictDecodingRefusals) {
  auto r = base64_decode(GetParam().in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Rows, Base64Refusals, ::testing::ValuesIn(base64_refusals()),
                         morva::test::row_names(base64_refusals(), &Base64Refusal::name));

const std::vector<Rfc4648Vector>& base32_vectors() {
  // With no padding, leftover bits are shifted up to fill a symbol: "f" splits into 01100 ('M')
  // and 110, which becomes 11000 ('Y'). Five bytes fill eight symbols exactly.
  static const std::vector<Rfc4648Vector> rows = {{"", ""},
                                                  {"f", "MY"},
                                                  {"fo", "MZXQ"},
                                                  {"foo", "MZXW6"},
                                                  {"foob", "MZXW6YQ"},
                                                  {"fooba", "MZXW6YTB"},
                                                  {"foobar", "MZXW6YTBOI"}};
  return rows;
}

class Base32Vectors : public ::testing::TestWithParam<Rfc4648Vector> {};

TEST_P(Base32Vectors, Rfc4648VectorsWithoutPadding) {
  EXPECT_EQ(base32_encode_unpadded(to_bytes(GetParam().plain)), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Rows, Base32Vectors, ::testing::ValuesIn(base32_vectors()),
                         morva::test::row_names(base32_vectors(), plain_name));

}  // namespace
}  // namespace morva
