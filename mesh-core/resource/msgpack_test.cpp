/*
 * Checks the MessagePack writers against exact bytes or type bytes and reads their output back
 * through Reader, then gives Reader truncated, mistyped and deeply nested input. The parameterised
 * suites take their rows from functions that return a static table, used once for the parameters
 * and once for the test names, so both follow the same order. Failed reads are also checked for an
 * unchanged position, because callers rely on trying another read from the same place.
 */
#include "mesh-core/resource/msgpack.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::mesh::msgpack {
namespace {

struct UintCase {
  std::uint64_t value;
  Bytes bytes;
};

const std::vector<UintCase>& uint_cases() {
  // 127 is the last value that fits in one byte; each later row is the smallest value that needs
  // the next wider form. The table is built on the first call, so it is ready whenever the
  // registration below asks for it.
  static const std::vector<UintCase> rows = {
      {127, {0x7F}},
      {128, {0xCC, 0x80}},
      {256, {0xCD, 0x01, 0x00}},
      {65536, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {4294967296ULL, {0xCF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  return rows;
}

class MsgpackUint : public ::testing::TestWithParam<UintCase> {};

TEST_P(MsgpackUint, WriteUintSmallestForm) {
  const UintCase& c = GetParam();
  Bytes out;
  write_uint(out, c.value);
  EXPECT_EQ(out, c.bytes);
  Reader reader(out);
  EXPECT_EQ(reader.read_uint(), c.value);
  // Shows that the reader consumed the whole encoding, not just enough of it to get the value.
  EXPECT_TRUE(reader.at_end());
}

INSTANTIATE_TEST_SUITE_P(Rows, MsgpackUint, ::testing::ValuesIn(uint_cases()),
                         morva::test::row_names(uint_cases(),
                                                [](const UintCase& c) { return std::to_string(c.value); }));

using BinWidth = std::pair<std::size_t, std::uint8_t>;

const std::vector<BinWidth>& bin_widths() {
  // 255 is the largest size for a one-byte length, 256 the smallest for two bytes and 65536 the
  // smallest for four.
  static const std::vector<BinWidth> widths = {{255, 0xC4}, {256, 0xC5}, {65536, 0xC6}};
  return widths;
}

class MsgpackBinWidths : public ::testing::TestWithParam<BinWidth> {};

TEST_P(MsgpackBinWidths, WriteBinWidths) {
  const auto [size, type] = GetParam();
  Bytes out;
  write_bin(out, Bytes(size, 1));
  EXPECT_EQ(out[0], type);
  Reader reader(out);
  auto bin = reader.read_bin();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->size(), size);
}

INSTANTIATE_TEST_SUITE_P(Rows, MsgpackBinWidths, ::testing::ValuesIn(bin_widths()),
                         morva::test::row_names(bin_widths(), [](const BinWidth& w) {
                           return std::to_string(w.first) + " bytes";
                         }));

TEST(Msgpack, ReadsDoNotRunPastInput) {
  // The buffers are named variables because Reader keeps only a view; a temporary would be gone
  // before the reads below.
  const Bytes bin_bytes{0xC4, 0x05, 1, 2};
  const Bytes uint_bytes{0xCE, 0x00};
  const Bytes nil_bytes{0xC0};
  Reader truncated_bin(bin_bytes);
  EXPECT_FALSE(truncated_bin.read_bin());
  EXPECT_EQ(truncated_bin.position(), 0u);
  Reader truncated_uint(uint_bytes);
  EXPECT_FALSE(truncated_uint.read_uint());
  Reader wrong_type(nil_bytes);
  EXPECT_FALSE(wrong_type.read_uint());
  // Succeeds on the same reader only because the failed read_uint put the type byte back.
  EXPECT_TRUE(wrong_type.read_nil());
}

TEST(Msgpack, FloatsWidenAndRoundTrip) {
  Bytes out;
  write_f64(out, 0.25);
  // 0.25 is 2 to the power -2, so the biased exponent is 1023 - 2 = 1021, or 0x3FD, and the
  // fraction is zero.
  EXPECT_EQ(out, (Bytes{0xCB, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Reader(out).read_f64(), 0.25);
  const Bytes float32{0xCA, 0x3F, 0x80, 0x00, 0x00};
  EXPECT_EQ(Reader(float32).read_f64(), 1.0);
}

struct SkipValueCase {
  const char* name;
  Bytes value;
  bool ok;
};

const std::vector<SkipValueCase>& skip_value_cases() {
  static const std::vector<SkipValueCase> cases = {
      {"negative fixint", {0xFF}, true},
      {"int 16", {0xD1, 0x01, 0x02}, true},
      {"nested fixarray and fixmap", {0x92, 0x81, 0xA1, 'k', 0xC3, 0x90}, true},
      {"str 8", {0xD9, 0x02, 'a', 'b'}, true},
      {"array 16 unsupported", {0xDC, 0x00, 0x00}, false},
      {"map 16 unsupported", {0xDE, 0x00, 0x00}, false},
      {"truncated fixarray", {0x93, 0x01}, false},
      {"empty", {}, false},
  };
  return cases;
}

class MsgpackSkipValue : public ::testing::TestWithParam<SkipValueCase> {};

TEST_P(MsgpackSkipValue, SkipValueSupportedAndUnsupported) {
  const SkipValueCase& c = GetParam();
  Bytes input = c.value;
  // A skip that goes too far would swallow this byte, and the read_uint below would not return 7.
  if (c.ok) input.push_back(0x07);  // a following value stays unread
  Reader reader(input);
  auto slice = reader.read_value_slice();
  ASSERT_EQ(slice.has_value(), c.ok) << c.name;
  if (c.ok) {
    EXPECT_EQ(Bytes(slice->begin(), slice->end()), c.value) << c.name;
    EXPECT_EQ(reader.read_uint(), 7u) << c.name;
  } else {
    EXPECT_EQ(reader.position(), 0u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MsgpackSkipValue, ::testing::ValuesIn(skip_value_cases()),
                         morva::test::row_names(skip_value_cases(), &SkipValueCase::name));

TEST(Msgpack, DeepNestingNeedsNoRecursion) {
  // One hundred thousand one-element arrays, each holding the next, with a nil innermost. A
  // recursive skip would need a stack frame for each.
  Bytes deep(100000, 0x91);
  deep.push_back(0xC0);
  Reader reader(deep);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace morva::mesh::msgpack
