// H3 cell reading against cells built from the bit layout: each validity rule on its own, the
// text forms accepted, and resolution and ancestors.
#include "persist/store/directory/h3_cell.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {

// Layout from the top: reserved bit, mode (4), reserved (3), resolution (4), base cell (7),
// fifteen 3-bit digits (digits past the resolution are 7). The texts below were built from it.
struct H3CellCase {
  const char* name;
  // Read as hexadecimal. In "8001fffffffffff" the 8 sets the mode to 1, the next 0 is the
  // resolution, the following seven bits are base cell 0, and the 45 bits left are fifteen digits
  // of 7.
  const char* text;
  bool valid;
};

// Rows come in near pairs, so that a failure points at one rule: "80f3..." holds base cell 121 and
// passes, "80f5..." holds 122 and does not. For pentagons, "834c11..." has digits 0, 2, 1 and
// passes, while "83ea01..." has 0, 0, 1 and fails.
const std::vector<H3CellCase>& h3_cell_cases() {
  static const std::vector<H3CellCase> cases = {
      {"resolution 0, base cell 0", "8001fffffffffff", true},
      {"resolution 0, last base cell 121", "80f3fffffffffff", true},
      {"resolution 0, pentagon base cell 4", "8009fffffffffff", true},
      {"resolution 7, digits 0..6", "87280a72effffff", true},
      {"resolution 15, no unused digit", "8f5bb6db6db6db6", true},
      {"digit 1 first off a pentagon", "81047ffffffffff", true},
      {"pentagon 14, first non-zero digit 2", "831c02fffffffff", true},
      {"pentagon 24, only zero digits", "823007fffffffff", true},
      {"pentagon 38, digit 1 after a non-zero digit", "834c11fffffffff", true},
      {"upper case and a leading plus", "+8001FFFFFFFFFFF", true},
      {"leading zeros past sixteen digits", "0008001fffffffffff", true},
      {"base cell 122", "80f5fffffffffff", false},
      {"base cell 127", "80fffffffffffff", false},
      {"mode 0", "1fffffffffff", false},
      {"mode 2 (an edge, not a cell)", "10001fffffffffff", false},
      {"top reserved bit set", "88001fffffffffff", false},
      {"lowest mode-reserved bit set", "9001fffffffffff", false},
      {"highest mode-reserved bit set", "c001fffffffffff", false},
      {"digit 7 within the resolution", "8214fffffffffff", false},
      {"digit past the resolution not 7", "8114c7fffffffff", false},
      {"pentagon 4, first digit 1", "81087ffffffffff", false},
      {"pentagon 117, first non-zero digit 1 after zeros", "83ea01fffffffff", false},
      {"empty", "", false},
      {"a plus alone", "+", false},
      {"two plus signs", "++8001fffffffffff", false},
      {"0x prefix", "0x8001fffffffffff", false},
      {"minus sign", "-8001fffffffffff", false},
      {"leading blank", " 8001fffffffffff", false},
      {"trailing non-hex", "8001fffffffffffg", false},
      {"more than 64 bits", "18001fffffffffff0", false},
  };
  return cases;
}

class H3CellValidity : public ::testing::TestWithParam<H3CellCase> {};

TEST_P(H3CellValidity, ValidityRules) {
  const H3CellCase& c = GetParam();
  // Only acceptance is compared here, not the value read.
  EXPECT_EQ(parse_h3_cell(c.text).has_value(), c.valid) << c.name;
}

// Parameters and names are taken from the same table, so a new row needs no other change.
INSTANTIATE_TEST_SUITE_P(Rows, H3CellValidity, ::testing::ValuesIn(h3_cell_cases()),
                         morva::test::row_names(h3_cell_cases(), &H3CellCase::name));

// The expected ancestors are parsed from text and dereferenced unchecked, so each literal must
// itself be a valid cell.
TEST(H3Cell, ResolutionAndAncestors) {
  // Resolution 9 under base cell 40 with digits 1 2 3 4 5 6 0 1 2.
  const std::uint64_t cell = *parse_h3_cell("8950539702bffff");
  EXPECT_EQ(h3_resolution(cell), 9);
  // At the cell's own resolution nothing changes, as digits 10 to 15 are 7 already.
  EXPECT_EQ(h3_parent(cell, 9), cell);
  // One step up, the resolution goes from 9 to 8 and the ninth digit from 2 to 7, which turns
  // "02b" into "03f" in the text.
  EXPECT_EQ(h3_parent(cell, 8), *parse_h3_cell("8850539703fffff"));
  EXPECT_EQ(h3_parent(cell, 5), *parse_h3_cell("85505397fffffff"));
  // At resolution 0 only base cell 40 is left, with all fifteen digits 7.
  EXPECT_EQ(h3_parent(cell, 0), *parse_h3_cell("8051fffffffffff"));
  EXPECT_EQ(h3_resolution(h3_parent(cell, 5)), 5);
}

}  // namespace
}  // namespace morva::persist::store
