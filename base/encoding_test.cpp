#include "base/encoding.hpp"

#include "base/byte_strings.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x10}), "00ff10");
  EXPECT_EQ(*hex_decode("00FFaB"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_EQ(*hex_decode(""), Bytes{});
  using Kind = DecodeError::Kind;
  struct Case {
    std::string_view in, err;
    Kind kind;
  };
  for (auto [in, err, kind] : {Case{"abc", "Odd number of digits", Kind::OddDigits},
                               Case{"0g", "Invalid character 'g' at position 1", Kind::InvalidCharacter},
                               Case{"zzz", "Invalid character 'z' at position 0", Kind::InvalidCharacter},
                               Case{"00 1", "Invalid character ' ' at position 2", Kind::InvalidCharacter}}) {
    auto r = hex_decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), err) << in;
    EXPECT_EQ(r.error().kind, kind) << in;
  }
  EXPECT_EQ(hex_decode_array<2>("0001ff").error().message(), "Invalid string length");
  EXPECT_EQ(hex_decode_array<2>("0001ff").error().kind, Kind::InvalidLength);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  for (auto [plain, encoded] :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
        Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(to_bytes(plain)), encoded);
    EXPECT_EQ(*base64_decode(encoded), to_bytes(plain));
  }
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StrictDecodingRefusals) {
  struct Case {
    std::string_view in, err;
  };
  for (auto [in, err] : {Case{"Zg", "Invalid padding"},                       // padding required
                         Case{"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
                         Case{"Zm9=", "Invalid last symbol 57, offset 2."},
                         Case{"Zm 9v", "Invalid symbol 32, offset 2."},  // no whitespace
                         Case{"Zm9v\n", "Invalid symbol 10, offset 4."},
                         Case{"-_8=", "Invalid symbol 45, offset 0."},  // no URL-safe alphabet
                         Case{"Z===", "Invalid padding"}, Case{"Zg=a", "Invalid padding"},
                         Case{"Zm9vY", "Invalid input length."}}) {
    auto r = base64_decode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), err) << in;
  }
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  struct Case {
    std::string_view plain, encoded;
  };
  for (auto [plain, encoded] :
       {Case{"", ""}, Case{"f", "MY"}, Case{"fo", "MZXQ"}, Case{"foo", "MZXW6"}, Case{"foob", "MZXW6YQ"},
        Case{"fooba", "MZXW6YTB"}, Case{"foobar", "MZXW6YTBOI"}})
    EXPECT_EQ(base32_encode_unpadded(to_bytes(plain)), encoded);
}

}  // namespace
}  // namespace morva
